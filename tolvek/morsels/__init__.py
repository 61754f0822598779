"""Batches of named columns."""
