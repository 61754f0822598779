"""Columns of rows."""
