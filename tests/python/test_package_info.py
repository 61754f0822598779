"""The installed packages' version and module documentation."""

import importlib
import importlib.metadata

import pytest

import tolvek
import vinlo


def test_version_is_the_distributions():
    assert tolvek.__version__ == vinlo.__version__ == importlib.metadata.version("vinlo")


@pytest.mark.parametrize(
    "name",
    ["tolvek", "tolvek._native", "tolvek.vectors", "tolvek.vectors.vector", "tolvek.morsels",
     "tolvek.morsels.morsel", "tolvek.memory", "vinlo", "vinlo.vinlo_native"],
)
def test_every_module_is_documented(name):
    assert importlib.import_module(name).__doc__
