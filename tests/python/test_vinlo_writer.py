"""VinloWriter's lifecycle: output modes, properties, the one-shot delivery,
cleanup on release, and the refusals of the binding."""

import copy
import gc
import os
import pathlib
import pickle
import stat
import subprocess
import sys

import pytest

import vinlo.vinlo_native as native
from vinlo.vinlo_native import VinloError, VinloWriter
from vinlo_test_support import morsel_of, to_pydict, vector

ALREADY = "Malformed: this VinloWriter is already finished"


def group(n=4, start=0):
    return morsel_of({"a": vector(list(range(start, start + n)), "int64"),
                      "s": vector([f"v{i}" for i in range(n)], "varchar")})


def path_writer(tmp_path, name="out.vinlo", **kw):
    out = tmp_path / name
    return VinloWriter(path=str(out), scratch_path=str(tmp_path / (name + ".scratch")), **kw), out


def write_or_begin(how, target, scratch):
    """A buffer writer's write_to(target), or a path writer begun at target."""
    if how == "write_to":
        w = VinloWriter()
        w.add_row_group(group())
        w.write_to(str(target))
    else:
        VinloWriter(path=str(target), scratch_path=str(scratch))


def leftovers(tmp_path):
    return sorted(p.name for p in tmp_path.iterdir())


@pytest.mark.parametrize("kwargs, text", [
    ({"path": "x.vinlo"}, "scratch_path names none"),
    ({"scratch_path": "x.scratch"}, "scratch_path is set but the output is a buffer"),
    ({"block_row_groups": 0}, "block_row_groups is 0"),
    ({"codec": "zstd"}, "zstd_level is 0"),
])
def test_constructor_refusals(tmp_path, kwargs, text):
    kwargs = {k: str(tmp_path / v) if k.endswith("path") else v for k, v in kwargs.items()}
    with pytest.raises(VinloError) as info:
        VinloWriter(**kwargs)
    assert info.value.code == "Malformed" and text in str(info.value)
    assert leftovers(tmp_path) == []


def test_buffer_mode_properties_and_single_delivery():
    w = VinloWriter()
    assert w.row_group_count == 0 and w.nbytes == 0
    w.add_row_group(group())
    staged = w.nbytes
    assert w.row_group_count == 1 and staged > 0
    w.add_row_group(morsel=group(start=4))
    assert w.row_group_count == 2 and w.nbytes > staged
    data = w.finish()
    assert w.nbytes == len(data)
    assert native.read_metadata(data)["row_count"] == 8
    for again in (w.finish, lambda: w.write_to("/nonexistent/x")):
        with pytest.raises(VinloError) as info:
            again()
        assert str(info.value) == ALREADY
    with pytest.raises(VinloError, match="after finish"):
        w.add_row_group(group())


def test_finish_without_row_groups_leaves_the_writer_open():
    w = VinloWriter()
    with pytest.raises(VinloError, match="no row groups"):
        w.finish()
    w.add_row_group(group())
    assert native.read_metadata(w.finish())["row_count"] == 4


def test_a_refused_row_group_does_not_poison_the_writer():
    w = VinloWriter(field_ids=[1, 2])
    with pytest.raises(VinloError, match="field_ids"):
        w.add_row_group(morsel_of({"a": vector([1], "int64")}))
    w.add_row_group(group())
    assert w.row_group_count == 1
    with pytest.raises(VinloError):  # a divergent schema is the FileWriter's refusal
        w.add_row_group(morsel_of({"other": vector([1], "int64"), "s": vector(["x"], "varchar")}))


def test_write_to_then_nothing_more(tmp_path):
    w = VinloWriter(codec="lz4")
    w.add_row_group(group())
    target = tmp_path / "f.vinlo"
    n = w.write_to(str(target))
    assert n == target.stat().st_size == w.nbytes
    assert to_pydict(native.read_morsel(target.read_bytes(), 0))["a"] == [0, 1, 2, 3]
    assert leftovers(tmp_path) == ["f.vinlo"]
    with pytest.raises(VinloError) as info:
        w.finish()
    assert str(info.value) == ALREADY


def test_failed_write_to_keeps_the_finished_image(tmp_path):
    # A write that fails (here: no such directory) must not lose the file: it
    # can be written again elsewhere, or taken as bytes.
    w = VinloWriter()
    w.add_row_group(group())
    with pytest.raises(VinloError) as info:
        w.write_to(str(tmp_path / "missing" / "f.vinlo"))
    assert info.value.code == "Malformed"
    size = w.nbytes
    assert w.write_to(str(tmp_path / "f.vinlo")) == size
    with pytest.raises(VinloError, match="already finished"):
        w.write_to(str(tmp_path / "g.vinlo"))

    w = VinloWriter()
    w.add_row_group(group())
    with pytest.raises(VinloError):
        w.write_to(str(tmp_path / "missing" / "f.vinlo"))
    data = w.finish()
    assert data == (tmp_path / "f.vinlo").read_bytes()
    with pytest.raises(VinloError, match="already finished"):
        w.finish()


def test_write_to_argument(tmp_path):
    w = VinloWriter()
    w.add_row_group(group())

    class S(str):
        pass

    for bad in (pathlib.Path(tmp_path / "x"), S(str(tmp_path / "x")), None, b"x"):
        with pytest.raises(TypeError, match="^Argument 'path' has incorrect type"):
            w.write_to(bad)
    with pytest.raises(UnicodeEncodeError):
        w.write_to(str(tmp_path / "\udc80"))
    assert leftovers(tmp_path) == []
    assert w.write_to(path=str(tmp_path / "x")) > 0  # the writer was not finished by the refusals


@pytest.mark.parametrize("where", ["path", "scratch_path", "write_to"])
def test_paths_with_a_nul_byte_are_refused(tmp_path, where):
    # Cut at the NUL, the path would name another file than the caller's.
    bad = str(tmp_path / "a\0b")
    if where == "write_to":
        w = VinloWriter()
        w.add_row_group(group())
        with pytest.raises(ValueError, match="^embedded null byte$"):
            w.write_to(bad)
        assert len(w.finish()) > 0
    else:
        kw = {"path": str(tmp_path / "out"), "scratch_path": str(tmp_path / "scratch")}
        kw[where] = bad
        with pytest.raises(ValueError, match="^embedded null byte$"):
            VinloWriter(**kw)
    assert leftovers(tmp_path) == []


def test_path_mode(tmp_path):
    w, out = path_writer(tmp_path, block_row_groups=1)
    w.add_row_group(group())
    w.add_row_group(group(start=4))
    staged = w.nbytes
    assert staged > 0 and w.row_group_count == 2
    with pytest.raises(VinloError) as info:
        w.write_to(str(tmp_path / "other"))
    assert str(info.value) == f"Malformed: this VinloWriter streams to {str(out)!r}; finish() completes it"
    size = w.finish()
    assert size == out.stat().st_size
    assert w.nbytes == staged  # path mode always reports staged bytes
    assert leftovers(tmp_path) == ["out.vinlo"]
    assert native.read_metadata(out.read_bytes())["row_count"] == 8
    with pytest.raises(VinloError, match="already finished"):
        w.finish()


def special_target(tmp_path, kind, name=None):
    """A non-regular file in the test's own directory (named `kind` unless
    `name` is given); the device is a private node with the null device's
    numbers, a FIFO when not root."""
    target = tmp_path / (name or kind)
    if kind == "device":
        try:
            os.mknod(target, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            return target, "character device"
        except PermissionError:
            kind = "fifo"
    if kind == "fifo":
        os.mkfifo(target)
        return target, "FIFO"
    target.mkdir()
    (target / "inside").mkdir()
    return target, "directory"


@pytest.mark.parametrize("how", ["write_to", "path"])
@pytest.mark.parametrize("kind", ["device", "fifo", "directory", "link"])
def test_a_target_that_is_not_a_regular_file_is_refused(tmp_path, how, kind):
    if kind == "link":  # judged by what it names
        named, what = special_target(tmp_path, "device")
        target = tmp_path / "link"
        target.symlink_to(named)
    else:
        target, what = special_target(tmp_path, kind)
    before = leftovers(tmp_path)
    mode = os.lstat(target).st_mode
    with pytest.raises(VinloError) as info:
        write_or_begin(how, target, tmp_path / (target.name + ".scratch"))
    assert str(info.value) == (f"Malformed: cannot replace '{target}': it is a {what}, "
                               "not a regular file")
    assert leftovers(tmp_path) == before and os.lstat(target).st_mode == mode


# The write runs in a child process: a partial name that made the writer wait
# (a FIFO opened for writing waits for a reader) fails the test at the timeout
# instead of hanging the session.
WRITE_IN_CHILD = r"""
import sys
from tolvek.morsels.morsel import Morsel
from tolvek.vectors.vector import Vector
from vinlo.vinlo_native import VinloError, VinloWriter

how, target, scratch = sys.argv[1:]
batch = Morsel({"a": Vector([1, 2, 3], type="int64")})
try:
    if how == "write_to":
        w = VinloWriter()
        w.add_row_group(batch)
        w.write_to(target)
    else:
        VinloWriter(path=target, scratch_path=scratch)
except VinloError as e:
    print(e.code, str(e), sep="\n", end="")
"""


@pytest.mark.parametrize("how", ["write_to", "path"])
@pytest.mark.parametrize("kind", ["fifo", "device", "directory", "link"])
def test_a_partial_name_that_is_not_a_regular_file_is_refused_unopened(tmp_path, how, kind):
    target = tmp_path / "out.vinlo"
    partial = tmp_path / "out.vinlo.vinlo-partial"
    if kind == "link":
        (tmp_path / "named").write_bytes(b"keep")
        partial.symlink_to(tmp_path / "named")
        what = "symbolic link"
    else:
        _, what = special_target(tmp_path, kind, name=partial.name)
    before = leftovers(tmp_path)
    mode = os.lstat(partial).st_mode
    child = subprocess.run([sys.executable, "-P", "-c", WRITE_IN_CHILD, how, str(target),
                            str(tmp_path / "scratch")],
                           capture_output=True, text=True, timeout=30)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split("\n") == [
        "Malformed",
        f"Malformed: cannot create '{partial}': it is a {what}, not a regular file"]
    assert leftovers(tmp_path) == before and os.lstat(partial).st_mode == mode
    if kind == "link":
        assert (tmp_path / "named").read_bytes() == b"keep"


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_target_swapped_before_finish_is_refused_at_the_rename(tmp_path, kind):
    (tmp_path / "out.vinlo").write_bytes(b"old")
    w, out = path_writer(tmp_path)
    w.add_row_group(group())
    out.unlink()
    _, what = special_target(tmp_path, kind, name=out.name)
    planted = os.lstat(out)
    with pytest.raises(VinloError) as info:
        w.finish()
    assert info.value.code == "Malformed"
    assert str(info.value) == f"Malformed: cannot replace '{out}': it is a {what}, not a regular file"
    after = os.lstat(out)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (planted.st_ino, planted.st_mode,
                                                            planted.st_rdev)
    assert leftovers(tmp_path) == [out.name]  # the partial and scratch files went at once
    del w
    gc.collect()
    assert leftovers(tmp_path) == [out.name]


# The rename moves whatever the partial name holds by then: a partial file
# renamed away and replaced is refused at finish, and what replaced it is left
# alone (neither renamed into place nor deleted).
@pytest.mark.parametrize("kind", ["fifo", "link", "stale", "device"])
def test_a_partial_name_swapped_before_finish_is_refused_at_the_rename(tmp_path, kind):
    if kind == "device" and os.geteuid() != 0:
        pytest.skip("only root makes device nodes")
    (tmp_path / "out.vinlo").write_bytes(b"old")
    (tmp_path / "named").write_bytes(b"keep")
    w, out = path_writer(tmp_path)
    partial = tmp_path / "out.vinlo.vinlo-partial"
    w.add_row_group(group())
    partial.rename(tmp_path / "moved")
    if kind == "link":
        partial.symlink_to(tmp_path / "named")
    elif kind == "stale":
        partial.write_bytes(b"stale")
    else:
        special_target(tmp_path, kind, name=partial.name)
    planted = os.lstat(partial)
    with pytest.raises(VinloError) as info:
        w.finish()
    assert info.value.code == "Malformed"
    assert str(info.value) == (f"Malformed: cannot rename into place '{out}': the partial file "
                               f"'{partial}' was replaced while it was written")
    left = ["moved", "named", "out.vinlo", "out.vinlo.vinlo-partial"]
    assert leftovers(tmp_path) == left  # the scratch file went at once
    del w
    gc.collect()
    assert leftovers(tmp_path) == left
    after = os.lstat(partial)
    assert (after.st_ino, after.st_mode) == (planted.st_ino, planted.st_mode)
    assert out.read_bytes() == b"old" and (tmp_path / "named").read_bytes() == b"keep"


# A regular file at the partial name is emptied and becomes the target, so a
# leftover is reused only when this user owns it under one name: a hard link
# to the target would be emptied with the target, and a file another user
# planted in a sticky folder would make the target theirs.
@pytest.mark.parametrize("how", ["write_to", "path"])
@pytest.mark.parametrize("leftover", ["hard_link", "other_user"])
def test_a_leftover_partial_file_is_reused_only_when_this_user_owns_it_alone(tmp_path, how,
                                                                            leftover):
    shared = tmp_path / "shared"  # tmp_path is private; its sticky folder is not
    shared.mkdir()
    shared.chmod(0o1777)
    target = shared / "out.vinlo"
    partial = shared / "out.vinlo.vinlo-partial"
    target.write_bytes(b"the old table")
    if leftover == "hard_link":  # to the target
        os.link(target, partial)
        reason = "it has 2 links, and emptying it would empty the file under its other names too"
    else:
        if os.geteuid() != 0:
            pytest.skip("only root gives a file away")
        partial.write_bytes(b"planted")
        os.chown(partial, 65534, 65534)
        reason = "it is owned by uid 65534, not by this writer (uid 0)"
    before, planted = os.lstat(target), os.lstat(partial)
    with pytest.raises(VinloError) as info:
        write_or_begin(how, target, tmp_path / "scratch")
    assert str(info.value) == f"Malformed: cannot create '{partial}': {reason}"
    gc.collect()
    after = os.lstat(target)
    assert (after.st_ino, after.st_uid) == (before.st_ino, before.st_uid)
    assert target.read_bytes() == b"the old table"
    after = os.lstat(partial)
    assert (after.st_ino, after.st_size) == (planted.st_ino, planted.st_size)
    assert leftovers(tmp_path) == ["shared"]


@pytest.mark.parametrize("how", ["write_to", "path"])
def test_a_symlink_to_a_regular_file_is_replaced(tmp_path, how):
    named = tmp_path / "named"
    named.write_bytes(b"old")
    target = tmp_path / "out.vinlo"
    target.symlink_to(named)
    if how == "write_to":
        w = VinloWriter()
        w.add_row_group(group())
        w.write_to(str(target))
    else:
        w, _ = path_writer(tmp_path)
        w.add_row_group(group())
        w.finish()
    assert not target.is_symlink() and native.read_metadata(target.read_bytes())["row_count"] == 4
    assert named.read_bytes() == b"old"


def test_path_mode_finish_reports_what_it_wrote(tmp_path):
    # The size comes from the writer, not from a later look at whatever the
    # path object names: here the object's text names a decoy file.
    decoy = tmp_path / "decoy"
    decoy.write_bytes(b"x" * 3)

    class Redirected(str):
        def encode(self, *args):
            return str(tmp_path / "real.vinlo").encode()

    w = VinloWriter(path=Redirected(str(decoy)), scratch_path=str(tmp_path / "scratch"))
    w.add_row_group(group())
    size = w.finish()
    assert size == (tmp_path / "real.vinlo").stat().st_size != 3


def test_release_without_finish_removes_partial_and_scratch(tmp_path):
    w, out = path_writer(tmp_path)
    w.add_row_group(group())
    assert len(leftovers(tmp_path)) == 2  # the partial file and the scratch file
    del w
    gc.collect()
    assert leftovers(tmp_path) == []

    w = VinloWriter()
    w.add_row_group(group())
    del w  # a buffer writer simply drops its image


def test_release_keeps_a_finished_file(tmp_path):
    w, out = path_writer(tmp_path)
    w.add_row_group(group())
    w.finish()
    del w
    gc.collect()
    assert leftovers(tmp_path) == ["out.vinlo"]


def test_release_in_a_cycle_and_with_a_pending_exception(tmp_path):
    # The stored path object refers back to its writer: only the cycle
    # collector can release them, and releasing still removes the files.
    class Path(str):
        pass

    p = Path(str(tmp_path / "out.vinlo"))
    w = VinloWriter(path=p, scratch_path=str(tmp_path / "scratch"))
    w.add_row_group(group())
    p.writer = w
    del w, p
    gc.collect()
    assert leftovers(tmp_path) == []

    def drop_while_raising():
        w2, _ = path_writer(tmp_path, name="second")
        w2.add_row_group(group())
        raise KeyError("kept")

    with pytest.raises(KeyError, match="kept"):
        drop_while_raising()
    gc.collect()
    assert leftovers(tmp_path) == []


def test_subclass_and_no_instance_dict():
    class Mine(VinloWriter):
        pass

    m = Mine(codec="lz4")
    m.add_row_group(group())
    assert native.read_metadata(m.finish())["row_count"] == 4
    with pytest.raises(AttributeError):
        VinloWriter().extra = 1
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(VinloWriter())


def test_pickle_and_copy_are_refused():
    w = VinloWriter()
    for attempt in (lambda: pickle.dumps(w), lambda: copy.copy(w), lambda: copy.deepcopy(w),
                    w.__reduce__, lambda: w.__setstate__(None)):
        with pytest.raises(TypeError, match="__reduce__"):
            attempt()


def test_methods_take_exactly_their_arguments():
    w = VinloWriter()
    with pytest.raises(TypeError):
        w.finish(1)
    with pytest.raises(TypeError):
        w.add_row_group()
    with pytest.raises(TypeError):
        w.add_row_group(group(), group())
    with pytest.raises(TypeError):
        w.write_to()
    assert w.row_group_count == 0


def test_library_exceptions_never_escape_as_crashes(tmp_path):
    # A scratch path in a directory that does not exist fails at begin with a
    # file error, raised as VinloError with nothing left behind.
    with pytest.raises(VinloError):
        VinloWriter(path=str(tmp_path / "o"), scratch_path=str(tmp_path / "no" / "scratch"))
    assert leftovers(tmp_path) == []
    assert not os.path.exists(tmp_path / "o")
