// VinloWriter: one file written a row group at a time, to a buffer or to a
// path. Every rule about row groups, schemas and layout belongs to the
// library's FileWriter; this class chooses the output, guards delivery and
// converts Python arguments.
#include <cstring>
#include <new>

#include "vinlo/src/format.h"
#include "vinlo/src/python/native_module.h"

namespace vinlo_py {
namespace {

// Native state for one writer. The flags move in one direction: busy guards each entry, finished
// is set once the FileWriter completes, and delivered is set once the caller has the result.
struct WriterNative {
  vinlo::FileWriter writer;
  std::vector<uint8_t> image;  // buffer mode: the output, complete once finished
  bool path_mode = false;
  // The FileWriter finished: the image (or the file at path) is complete.
  bool finished = false;
  // The finished file reached the caller: finish() returned it, or write_to
  // wrote it. Only then is a further finish refused, so a failed write_to
  // keeps the image for a retry.
  bool delivered = false;
  // A method is running with the interpreter lock released.
  bool busy = false;
  uint64_t file_bytes = 0;  // path mode: what the writer wrote
};

// Allocated with tp_alloc, which zeroes it, so native and path start as null until writer_new
// fills them. path is kept as the caller's object so that write_to can show it in its message.
struct WriterObject {
  PyObject_HEAD
  WriterNative* native;
  PyObject* path;  // None in buffer mode
};

// Converts every argument and encodes the path before anything is allocated, so a bad argument
// creates nothing. It then allocates the object and the native state, and begins the FileWriter in
// the chosen mode.
PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"read_acceleration", "codec", "zstd_level", "bloom_columns",
                             "bloom_false_positive_rate", "field_ids", "created_at_unix_us",
                             "writer_tag", "block_row_groups", "path", "scratch_path", nullptr};
  const WriteDefaults& d = write_defaults();
  // Defaults for every keyword except path, which goes to a local because it picks the mode rather
  // than an option. The fields must stay in the same order as WriteKeywords' members.
  WriteKeywords k{d.false_, d.codec_none, d.zero, Py_None, d.rate, Py_None, d.zero, d.empty_tag,
                  d.block_row_groups, Py_None};
  PyObject* path = Py_None;
  // "|$" makes all eleven arguments optional and keyword-only; the eleven O's must match the
  // eleven names in kw.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOOOOOO:VinloWriter", const_cast<char**>(kw),
                                   &k.read_acceleration, &k.codec, &k.zstd_level, &k.bloom_columns,
                                   &k.bloom_false_positive_rate, &k.field_ids, &k.created_at_unix_us,
                                   &k.writer_tag, &k.block_row_groups, &path, &k.scratch_path)) {
    return nullptr;
  }
  vinlo::WriteOptions options;
  std::string path_string;
  // The conversions can throw C++ exceptions. These are turned into a Python error here so that
  // none crosses into the interpreter.
  try {
    if (!fill_write_options(&options, k)) return nullptr;
    if (path != Py_None && !encode_path(path, &path_string)) return nullptr;
  } catch (...) {
    set_error_from_exception(std::current_exception());
    return nullptr;
  }
  WriterObject* self = reinterpret_cast<WriterObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  // nothrow lets an allocation failure become MemoryError. Until then native stays null, and
  // dealloc's delete of a null pointer does nothing.
  self->native = new (std::nothrow) WriterNative;
  // The path reference is taken before the null check, so the Py_DECREF on the failure path runs
  // dealloc with a reference that Py_CLEAR can balance.
  Py_INCREF(path);
  self->path = path;
  if (self->native == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  WriterNative& n = *self->native;
  n.path_mode = path != Py_None;
  vinlo::Status status;
  try {
    // In buffer mode the FileWriter keeps a pointer to image. Both live in the same WriterNative,
    // so the pointer stays valid for as long as the writer does.
    status = n.path_mode ? n.writer.begin(options, path_string) : n.writer.begin(options, &n.image);
  } catch (...) {
    set_error_from_exception(std::current_exception());
    Py_DECREF(self);
    return nullptr;
  }
  if (!check(status)) {
    Py_DECREF(self);  // destroys the FileWriter and whatever it created on disk
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(self);
}

// Instances of a type made by PyType_FromSpec hold a reference to that type, so the collector is
// told of it along with path.
int writer_traverse(PyObject* obj, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(obj));
  Py_VISIT(reinterpret_cast<WriterObject*>(obj)->path);
  return 0;
}

// Breaks a cycle through path by setting it to None rather than null. native is left alone and is
// freed only by dealloc.
int writer_clear(PyObject* obj) {
  WriterObject* self = reinterpret_cast<WriterObject*>(obj);
  Py_INCREF(Py_None);
  Py_XSETREF(self->path, Py_None);
  return 0;
}

void writer_dealloc(PyObject* obj) {
  WriterObject* self = reinterpret_cast<WriterObject*>(obj);
  // Untracked first so that the collector never visits an object that is halfway through being
  // torn down.
  PyObject_GC_UnTrack(obj);
  // Destroying an unfinished FileWriter removes its partial and scratch
  // files; it touches no Python state, so a pending exception survives.
  delete self->native;
  self->native = nullptr;
  Py_CLEAR(self->path);
  // The type is read before tp_free because the object's memory is gone afterwards. The Py_DECREF
  // releases the reference every heap-type instance holds.
  PyTypeObject* type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

// Refuses a call while another thread is inside a method of this writer: the
// FileWriter has no lock of its own, and two threads in it at once would
// corrupt its state.
bool claim(WriterNative& n) {
  // busy is read and written only while the interpreter lock is held, so a plain bool is enough. A
  // second thread can only see it set while the first thread has the lock released.
  if (!n.busy) return true;
  PyErr_SetString(PyExc_RuntimeError, "this VinloWriter is in use by another thread");
  return false;
}

template <class Work>
bool call_writer_unlocked(WriterNative& n, Work&& work) {
  // busy is set before the lock is released and cleared after it is taken back. Any method called
  // in between is refused by claim.
  n.busy = true;
  const bool ok = call_unlocked(work);
  n.busy = false;
  return ok;
}

// Finishes the FileWriter unless it already finished; refuses once the file
// was delivered.
bool finish_once(WriterNative& n) {
  // Checked before finished, so a second finish or write_to after delivery raises even though the
  // FileWriter is already complete.
  if (n.delivered) {
    raise_vinlo_error(state().already_finished_args);
    return false;
  }
  // Finished but not delivered, for example after a failed write_to: the existing image is reused
  // rather than finishing again.
  if (n.finished) return true;
  if (!call_writer_unlocked(n, [&] { return n.writer.finish(); })) return false;
  n.finished = true;
  // Recorded once, so finish() in path mode reports what this writer wrote.
  n.file_bytes = n.writer.output_bytes();
  return true;
}

PyObject* writer_add_row_group(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"morsel", nullptr};
  WriterNative& n = *reinterpret_cast<WriterObject*>(obj)->native;
  PyObject* morsel = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_row_group", const_cast<char**>(kw), &morsel)) return nullptr;
  // Claimed before morsel_to_cxx runs any Python code, so a busy writer is refused early.
  if (!check_instance(morsel, state().morsel_type, "morsel") || !claim(n)) return nullptr;
  try {
    std::shared_ptr<CxxMorsel> cxx = state().morsel_to_cxx(morsel);
    // morsel_to_cxx can report failure by setting a Python error without throwing.
    if (PyErr_Occurred()) return nullptr;
    if (cxx == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "morsel_to_cxx returned no batch");
      return nullptr;
    }
    // A call made from morsel_to_cxx's Python code may have claimed it.
    if (!claim(n)) return nullptr;
    if (!call_writer_unlocked(n, [&] { return n.writer.add_row_group(*cxx); })) return nullptr;
  } catch (...) {
    set_error_from_exception(std::current_exception());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* writer_finish(PyObject* obj, PyObject*) {
  WriterObject* self = reinterpret_cast<WriterObject*>(obj);
  WriterNative& n = *self->native;
  // claim comes first so that finish_once never runs while another thread is inside the
  // FileWriter.
  if (!claim(n) || !finish_once(n)) return nullptr;
  PyObject* result = nullptr;
  if (n.path_mode) {
    // What this writer wrote, not whatever the path names by now.
    result = PyLong_FromUnsignedLongLong(n.file_bytes);
  } else {
    result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(n.image.data()),
                                       static_cast<Py_ssize_t>(n.image.size()));
  }
  // delivered is set only once the result exists. If building the bytes fails with MemoryError,
  // the image is kept and finish can be called again.
  if (result != nullptr) n.delivered = true;
  return result;
}

PyObject* writer_write_to(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"path", nullptr};
  WriterObject* self = reinterpret_cast<WriterObject*>(obj);
  WriterNative& n = *self->native;
  PyObject* path = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:write_to", const_cast<char**>(kw), &path)) return nullptr;
  // Only an exact str is accepted; str subclasses and path-like objects get the same TypeError as
  // a wrong type.
  if (!PyUnicode_CheckExact(path)) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "path",
                 "str", Py_TYPE(path)->tp_name);
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(path, &size);
  if (utf8 == nullptr) return nullptr;
  // An embedded NUL would cut the path short once it is handed on as a C string.
  if (std::memchr(utf8, '\0', static_cast<std::size_t>(size)) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return nullptr;
  }
  // Refused before claim and before any finishing, so a path-mode writer is left unchanged.
  if (n.path_mode) {
    PyObject* message = PyUnicode_FromFormat("this VinloWriter streams to %R; finish() completes it", self->path);
    if (message != nullptr) {
      raise_malformed(message);
      Py_DECREF(message);
    }
    return nullptr;
  }
  if (!claim(n)) return nullptr;
  try {
    const std::string target(utf8, static_cast<std::size_t>(size));
    if (!finish_once(n)) return nullptr;
    // If write_file fails, finished stays true and delivered stays false. write_to can then be
    // retried, or finish can return the same image as bytes.
    if (!call_writer_unlocked(n, [&] { return vinlo::write_file(target, n.image); })) return nullptr;
  } catch (...) {
    set_error_from_exception(std::current_exception());
    return nullptr;
  }
  n.delivered = true;
  // Returns the size of the image that was written, which is the finished file's exact size.
  return PyLong_FromSize_t(n.image.size());
}

// Serves both __reduce__ and __setstate__, so an attempt to pickle or restore this type raises
// TypeError.
PyObject* writer_no_reduce(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial native constructor");
  return nullptr;
}

// Even a getter claims the writer, because reading the FileWriter while another thread is inside
// it would race with that thread.
PyObject* writer_row_group_count(PyObject* obj, void*) {
  WriterNative& n = *reinterpret_cast<WriterObject*>(obj)->native;
  if (!claim(n)) return nullptr;
  return PyLong_FromUnsignedLongLong(n.writer.row_group_count());
}

PyObject* writer_nbytes(PyObject* obj, void*) {
  WriterNative& n = *reinterpret_cast<WriterObject*>(obj)->native;
  if (!claim(n)) return nullptr;
  // After finish in buffer mode the image is the whole file, so its size is exact. In path mode,
  // even after finish, the staged count is returned; finish itself returns the file size.
  if (n.finished && !n.path_mode) return PyLong_FromSize_t(n.image.size());
  return PyLong_FromUnsignedLongLong(n.writer.staged_bytes());
}

// Methods that take keywords have a three-argument signature, so they are cast through a generic
// function pointer to fit PyCFunction.
PyMethodDef g_writer_methods[] = {
    {"add_row_group", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<writer_add_row_group>)),
     METH_VARARGS | METH_KEYWORDS, "add_row_group($self, /, morsel)\n--\n\n"},
    {"finish", entry<writer_finish>, METH_NOARGS,
     "finish($self, /)\n--\n\n"
     "Complete the file. Buffer mode: returns it as bytes. This COPIES the whole image \xe2\x80\x94 prefer\n"
     "write_to() for anything large. Path mode: the file is now at `path`; returns its size in bytes."},
    {"write_to", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<writer_write_to>)),
     METH_VARARGS | METH_KEYWORDS,
     "write_to($self, /, path)\n--\n\n"
     "Buffer mode: complete the file and write it to `path`, with no intermediate copy, via a\n"
     "temporary renamed into place so a concurrent reader never observes a half-written file.\n"
     "A failed write leaves `path` as it was and keeps the finished file in memory:\n"
     "write_to() may be retried, or finish() return it as bytes."},
    {"__reduce__", writer_no_reduce, METH_NOARGS, nullptr},
    {"__setstate__", writer_no_reduce, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_writer_getset[] = {
    {"row_group_count", entry<writer_row_group_count>, nullptr, nullptr, nullptr},
    {"nbytes", entry<writer_nbytes>, nullptr,
     "Section bytes staged so far \xe2\x80\x94 what a caller watches to decide a file is big enough. The\n"
     "finished file adds directories, padding and the footer; after finish() in buffer mode, this\n"
     "is the file's exact size.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kWriterDoc[] =
    "VinloWriter(*, read_acceleration=False, codec='none', zstd_level=0, bloom_columns=None, "
    "bloom_false_positive_rate=0.05, field_ids=None, created_at_unix_us=0, writer_tag='', "
    "block_row_groups=4, path=None, scratch_path=None)\n--\n\n"
    "Builds a .vinlo file of one or more row groups, a row group at a time.\n"
    "\n"
    "v3 writes in TWO PASSES: add_row_group() encodes and STAGES each row group, and finish()\n"
    "lays the whole file out column-major (FORMAT.md \xc2\xa7" "3). Two output modes, chosen by the\n"
    "constructor:\n"
    "\n"
    "buffer (default) \xe2\x80\x94 stages in memory; finish() returns the bytes, or write_to(path)\n"
    "writes them.\n"
    "\n"
    "    w = VinloWriter(read_acceleration=True, codec=\"lz4\")\n"
    "    for m in row_groups:\n"
    "        w.add_row_group(m)\n"
    "    w.write_to(\"part-0000.vinlo\")\n"
    "\n"
    "path \xe2\x80\x94 VinloWriter(path=..., scratch_path=...) streams the file to `path` and stages in\n"
    "the scratch file, so memory stays at one row group of plans whatever the file's size.\n"
    "finish() completes it and returns its size; there is no write_to(). The scratch path is\n"
    "required \xe2\x80\x94 the writer does not choose where it may write \xe2\x80\x94 and is removed when the\n"
    "writer finishes.\n"
    "\n"
    "Every row group must share one schema; a divergent one is rejected rather than written\n"
    "into a file whose index does not describe it.";

// Py_TPFLAGS_HAVE_GC requires both traverse and clear, which are registered alongside dealloc.
PyType_Slot g_writer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(entry<writer_dealloc>)},
    {Py_tp_traverse, reinterpret_cast<void*>(writer_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(writer_clear)},
    {Py_tp_methods, g_writer_methods},
    {Py_tp_getset, g_writer_getset},
    {Py_tp_new, reinterpret_cast<void*>(entry<writer_new>)},
    {Py_tp_doc, const_cast<char*>(kWriterDoc)},
    {0, nullptr},
};

// BASETYPE allows Python subclasses; writer_new allocates through the given type's tp_alloc, so
// subclass instances are sized correctly.
PyType_Spec g_writer_spec = {
    "vinlo.vinlo_native.VinloWriter",
    sizeof(WriterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    g_writer_slots,
};

PyObject* g_writer_type = nullptr;

}  // namespace

bool ready_writer_type(PyObject* module) {
  // The type is created once and cached. Each call takes a new reference because
  // PyModule_AddObject steals one on success, while the cache keeps its own.
  if (g_writer_type == nullptr && (g_writer_type = PyType_FromSpec(&g_writer_spec)) == nullptr) return false;
  Py_INCREF(g_writer_type);
  if (PyModule_AddObject(module, "VinloWriter", g_writer_type) < 0) {
    // On failure PyModule_AddObject steals nothing, so the reference just added is dropped here
    // and the cached one remains.
    Py_DECREF(g_writer_type);
    return false;
  }
  return true;
}

}  // namespace vinlo_py
