"""Loading vinlo.vinlo_native: namespace, re-import, the sibling-module checks
made at import, VinloError and the status-to-exception mapping."""

import importlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

import vinlo.vinlo_native as native
from vinlo.vinlo_native import VinloError

ORIGIN = native.__spec__.origin

MORSEL_TO_CXX = "std::shared_ptr<CxxMorsel>  (struct __pyx_obj_6tolvek_7morsels_6morsel_Morsel *)"
CXX_TO_MORSEL = "struct __pyx_obj_6tolvek_7morsels_6morsel_Morsel *(std::shared_ptr<CxxMorsel> )"


def test_namespace_and_function_identity():
    public = {n for n in vars(native) if not n.startswith("__")}
    assert native.__builtins__["len"] is len
    assert public == {
        "VinloWriter", "VinloError", "_CODE_NAMES", "probe_version", "footer_extent",
        "read_metadata", "read_row_group_metadata", "read_morsel", "write_morsel", "migrate",
    }
    for name in ("probe_version", "read_morsel", "write_morsel", "migrate"):
        fn = getattr(native, name)
        assert fn.__module__ == "vinlo.vinlo_native"
        assert fn.__qualname__ == name
        assert fn.__doc__
    assert native.VinloWriter.finish.__qualname__ == "VinloWriter.finish"
    assert native.VinloWriter.__module__ == "vinlo.vinlo_native"
    assert native.VinloWriter.__qualname__ == "VinloWriter"


def test_reimport_yields_the_same_module_object():
    again = importlib.import_module("vinlo.vinlo_native")
    assert again is native
    saved = sys.modules.pop("vinlo.vinlo_native")
    try:
        fresh = importlib.import_module("vinlo.vinlo_native")
        assert fresh is native
        assert fresh.VinloError is VinloError
    finally:
        sys.modules["vinlo.vinlo_native"] = saved


def test_code_names_table():
    assert native._CODE_NAMES == {
        1: "NotVinlo", 2: "Truncated", 3: "UnsupportedVersion", 4: "WrongEndianness",
        5: "UnknownChecksum", 6: "ChecksumMismatch", 7: "Malformed", 8: "UnsupportedSection",
        9: "UnsupportedEncoding", 10: "UnsupportedType", 11: "OutOfMemory",
    }
    assert type(native._CODE_NAMES) is dict


def test_vinlo_error_shape():
    assert VinloError.__bases__ == (Exception,)
    assert VinloError.__module__ == "vinlo.vinlo_native"
    assert VinloError.__qualname__ == "VinloError"
    assert VinloError.__doc__ == "A vinlo read or write failed. `code` is the Status code name."
    e = VinloError("Malformed", "this VinloWriter is already finished")
    assert e.code == "Malformed"
    assert str(e) == "Malformed: this VinloWriter is already finished"
    assert e.args == ("Malformed: this VinloWriter is already finished",)
    assert not hasattr(e, "message")
    e = VinloError(code=7, message=3.5)
    assert e.code == 7 and str(e) == "7: 3.5"
    for args in [("Malformed",), ("a", "b", "c"), ()]:
        with pytest.raises(TypeError):
            VinloError(*args)


def test_status_code_goes_through_the_live_table():
    # The table is consulted at each failure: a code without a name comes out
    # as its decimal number.
    saved = native._CODE_NAMES.pop(2)
    try:
        with pytest.raises(VinloError) as info:
            native.probe_version(b"abcd")
        assert info.value.code == "2"
    finally:
        native._CODE_NAMES[2] = saved
    with pytest.raises(VinloError) as info:
        native.probe_version(b"abcd")
    assert info.value.code == "Truncated"
    assert str(info.value) == "Truncated: probe_version: need at least 8 bytes, got 4"


# ---------------------------------------------------------------- import failures
#
# A fake pure-Python tolvek package stands in for the sibling modules: a class
# with __slots__ of n names has instances of 16 + 8n bytes, and ctypes makes
# capsules with any name.

FAKE_VECTOR = """
class Vector:
    __slots__ = tuple("abcdefghijklmnop"[:{vector_slots}])
"""

FAKE_MORSEL = """
import ctypes
class Morsel:
    __slots__ = tuple("abcdefghijklmnop"[:{morsel_slots}])
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_anchor = ctypes.create_string_buffer(8)
_names = {names!r}
__pyx_capi__ = {{name: _new(ctypes.addressof(_anchor), sig, None) for name, sig in _names.items()}}
{extra}
"""


def make_fake_tolvek(root, vector_slots=3, morsel_slots=8, names=None, extra="", with_vector=True):
    if names is None:
        names = {"morsel_to_cxx": MORSEL_TO_CXX.encode(), "cxx_to_morsel": CXX_TO_MORSEL.encode()}
    pkg = root / "tolvek"
    (pkg / "vectors").mkdir(parents=True)
    (pkg / "morsels").mkdir()
    for init in [pkg, pkg / "vectors", pkg / "morsels"]:
        (init / "__init__.py").write_text("")
    if with_vector:
        (pkg / "vectors" / "vector.py").write_text(FAKE_VECTOR.format(vector_slots=vector_slots))
    (pkg / "morsels" / "morsel.py").write_text(
        FAKE_MORSEL.format(morsel_slots=morsel_slots, names=names, extra=extra))


# Loads the extension from its file (not through the vinlo package, whose
# __init__ may import more) in a fresh interpreter whose tolvek is the fake.
LOADER = """
import importlib.util, json, sys, warnings
def load():
    spec = importlib.util.spec_from_file_location("vinlo.vinlo_native", {origin!r})
    module = importlib.util.module_from_spec(spec)
    sys.modules["vinlo.vinlo_native"] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules["vinlo.vinlo_native"]
        raise
    return module
results = []
for attempt in range({attempts}):
    if attempt:
        exec({between!r})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            m = load()
            outcome = ["ok", sorted(n for n in vars(m) if not n.startswith("__"))]
        except BaseException as e:
            outcome = [type(e).__name__, str(e)]
    outcome.append([[w.category.__name__, str(w.message)] for w in caught])
    results.append(outcome)
print(json.dumps(results))
"""


def load_with_fake(tmp_path, attempts=1, between="", **fake):
    make_fake_tolvek(tmp_path, **fake)
    code = LOADER.format(origin=ORIGIN, attempts=attempts, between=between)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(tmp_path)), cwd=tmp_path, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


SIZE_TEXT = "size changed, may indicate binary incompatibility"


@pytest.mark.parametrize("fake, kind, text", [
    ({}, "ok", None),
    ({"morsel_slots": 7}, "ValueError",
     f"tolvek.morsels.morsel.Morsel {SIZE_TEXT}. Expected 80 from C header, got 72 from PyObject"),
    ({"vector_slots": 2}, "ValueError",
     f"tolvek.vectors.vector.Vector {SIZE_TEXT}. Expected 40 from C header, got 32 from PyObject"),
    ({"with_vector": False}, "ModuleNotFoundError", "No module named 'tolvek.vectors.vector'"),
    ({"extra": "Morsel = 5"}, "TypeError", "tolvek.morsels.morsel.Morsel is not a type object"),
    ({"extra": "del __pyx_capi__"}, "AttributeError", "__pyx_capi__"),
    ({"names": {"morsel_to_cxx": MORSEL_TO_CXX.replace("  (", " (").encode(),
                "cxx_to_morsel": CXX_TO_MORSEL.encode()}},
     "TypeError",
     "C function tolvek.morsels.morsel.morsel_to_cxx has wrong signature (expected "
     f"{MORSEL_TO_CXX}, got {MORSEL_TO_CXX.replace('  (', ' (')})"),
    ({"names": {"morsel_to_cxx": MORSEL_TO_CXX.encode()}}, "ImportError",
     "tolvek.morsels.morsel does not export expected C function cxx_to_morsel"),
    ({"extra": "__pyx_capi__['cxx_to_morsel'] = len"}, "TypeError",
     "C function tolvek.morsels.morsel.cxx_to_morsel has wrong signature"),
])
def test_sibling_checks_at_import(tmp_path, fake, kind, text):
    [outcome] = load_with_fake(tmp_path, **fake)
    assert outcome[0] == kind, outcome
    if kind == "ok":
        assert "write_morsel" in outcome[1] and "VinloWriter" in outcome[1]
    else:
        assert text in outcome[1]


def test_larger_sibling_type_only_warns(tmp_path):
    [outcome] = load_with_fake(tmp_path, morsel_slots=9)
    assert outcome[0] == "ok"
    assert outcome[2] == [["RuntimeWarning", f"tolvek.morsels.morsel.Morsel {SIZE_TEXT}. "
                                             "Expected 80 from C header, got 88 from PyObject"]]


def test_failed_import_starts_over_on_the_next_attempt(tmp_path):
    # The first attempt finds no Vector module; once it exists, a second
    # import in the same process builds the module afresh.
    between = textwrap.dedent(f"""
        import pathlib, importlib
        pathlib.Path({str(tmp_path / 'tolvek' / 'vectors' / 'vector.py')!r}).write_text(
            "class Vector:\\n    __slots__ = ('a', 'b', 'c')\\n")
        importlib.invalidate_caches()
    """)
    first, second = load_with_fake(tmp_path, attempts=2, between=between, with_vector=False)
    assert first[0] == "ModuleNotFoundError"
    assert second[0] == "ok"


def test_second_interpreter_is_refused(tmp_path):
    code = textwrap.dedent(f"""
        import importlib.util, sys
        def load():
            spec = importlib.util.spec_from_file_location("vinlo.vinlo_native", {ORIGIN!r})
            m = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(m)
        load()
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            import _interpreters as interpreters
        interp = interpreters.create()
        script = ("import importlib.util\\n"
                  "spec = importlib.util.spec_from_file_location('vinlo.vinlo_native', %r)\\n"
                  "importlib.util.module_from_spec(spec)\\n" % {ORIGIN!r})
        try:
            result = interpreters.run_string(interp, script)
        except Exception as e:
            result = e
        print(result)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    # Isolated sub-interpreters (3.12 on) refuse the module before it runs,
    # since it declares no support for them; older ones reach its own check.
    assert ("ImportError" in proc.stdout and
            ("Interpreter change detected - this module can only be loaded into one "
             "interpreter per process." in proc.stdout
             or "does not support loading in subinterpreters" in proc.stdout)), proc.stdout
