"""The Morsel type: a batch of named columns of equal length.

__pyx_capi__ holds the two capsule functions through which other extension
modules turn a Morsel into a std::shared_ptr<CxxMorsel> and back:
"morsel_to_cxx" and "cxx_to_morsel", each named by its C++ signature text.
"""

from tolvek._native import Morsel, __pyx_capi__

__all__ = ["Morsel"]
