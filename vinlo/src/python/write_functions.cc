// The one-call write side for Python: write_morsel and migrate, and the
// conversion of write keywords into WriteOptions that the writer class shares.
#include "vinlo/src/format.h"
#include "vinlo/src/python/native_module.h"

namespace vinlo_py {

namespace {
// Made by the exec step, before any function of the module can be called: a
// static made on first use would take an initialisation guard, which a fork
// can leave held (tolvek/core/fork_safe_mutex.h).
WriteDefaults g_write_defaults;
}  // namespace

// Can be called again: codec_none is created last and marks completion. Each other object is made
// only when still null, so a retry after a partial failure reuses what exists. false_ and true_
// are the interpreter's own singletons.
bool make_write_defaults() {
  WriteDefaults& w = g_write_defaults;
  if (w.codec_none != nullptr) return true;
  w.false_ = Py_False;
  w.true_ = Py_True;
  if (w.zero == nullptr) w.zero = PyLong_FromLong(0);
  if (w.rate == nullptr) w.rate = PyFloat_FromDouble(0.05);
  if (w.empty_tag == nullptr) w.empty_tag = PyUnicode_InternFromString("");
  if (w.block_row_groups == nullptr) w.block_row_groups = PyLong_FromLong(4);
  if (w.zero == nullptr || w.rate == nullptr || w.empty_tag == nullptr || w.block_row_groups == nullptr) return false;
  // Created last so that a non-null codec_none means every other default exists.
  w.codec_none = PyUnicode_InternFromString("none");
  return w.codec_none != nullptr;
}

const WriteDefaults& write_defaults() { return g_write_defaults; }

namespace {

// 0 none, 1 zstd, 2 lz4, by Python equality; -1 with an error set.
int codec_of(PyObject* codec) {
  // Matches by Python equality against a fresh str each time, so a str subclass equal to 'zstd' is
  // accepted. The index is stored as options->codec: 'lz4' gives 2.
  static const char* const kNames[] = {"none", "zstd", "lz4"};
  for (int i = 0; i < 3; ++i) {
    PyObject* name = PyUnicode_FromString(kNames[i]);
    if (name == nullptr) return -1;
    const int equal = PyObject_RichCompareBool(codec, name, Py_EQ);
    Py_DECREF(name);
    // An __eq__ that raises propagates its error unchanged.
    if (equal < 0) return -1;
    if (equal) return i;
  }
  // Builds a ValueError message from the repr, e.g. codec='gzip' gives "unknown section codec
  // 'gzip'" plus the expected names. If building the message fails, that failure's error is what
  // remains set.
  PyObject* repr = PyObject_Repr(codec);
  if (repr == nullptr) return -1;
  PyObject* message = PyUnicode_FromFormat("unknown section codec %U", repr);
  Py_DECREF(repr);
  PyObject* tail = PyUnicode_FromString(" \xe2\x80\x94 expected 'none', 'zstd' or 'lz4'");
  PyObject* whole = message != nullptr && tail != nullptr ? PyUnicode_Concat(message, tail) : nullptr;
  Py_XDECREF(message);
  Py_XDECREF(tail);
  if (whole != nullptr) {
    PyErr_SetObject(PyExc_ValueError, whole);
    Py_DECREF(whole);
  }
  return -1;
}

template <class T>
bool push(std::vector<T>* list, T value) {
  try {
    list->push_back(std::move(value));
    return true;
  } catch (...) {
    set_error_from_exception(std::current_exception());
    return false;
  }
}

}  // namespace

bool fill_write_options(vinlo::WriteOptions* options, const WriteKeywords& kw) {
  // The codec is checked first, so it is reported before any other keyword. Fields are written as
  // they pass, so on failure `options` is partly filled, and both callers then discard it.
  const int codec = codec_of(kw.codec);
  if (codec < 0) return false;
  const int accelerate = PyObject_IsTrue(kw.read_acceleration);
  if (accelerate < 0) return false;
  options->read_acceleration = accelerate != 0;
  options->codec = static_cast<uint8_t>(codec);
  if (!to_int32(kw.zstd_level, &options->zstd_level)) return false;
  // Accepts anything with __float__. -1.0 is also a valid rate, so only -1.0 with an error set
  // counts as failure.
  const double rate = PyFloat_AsDouble(kw.bloom_false_positive_rate);
  if (rate == -1.0 && PyErr_Occurred()) return false;
  options->bloom_false_positive_rate = rate;
  if (!to_uint64(kw.created_at_unix_us, &options->created_at_unix_us)) return false;
  if (!encode_utf8(kw.writer_tag, &options->writer_tag)) return false;
  // write_morsel and migrate both pass null here, so the caller's default block_row_groups is
  // kept.
  if (kw.block_row_groups != nullptr && !to_uint32(kw.block_row_groups, &options->block_row_groups)) {
    return false;
  }
  if (kw.scratch_path != nullptr && kw.scratch_path != Py_None &&
      !encode_path(kw.scratch_path, &options->scratch_path)) {
    return false;
  }
  // Any iterable of names. A bare str would be iterated one character per name, as in read_morsel.
  if (kw.bloom_columns != Py_None && !for_each_item(kw.bloom_columns, [&](PyObject* item) {
        std::string name;
        return encode_utf8(item, &name) && push(&options->bloom_columns, std::move(name));
      })) {
    return false;
  }
  // Each id must fit uint32. The first bad item stops the loop, leaving earlier ids pushed.
  if (kw.field_ids != Py_None && !for_each_item(kw.field_ids, [&](PyObject* item) {
        uint32_t id = 0;
        return to_uint32(item, &id) && push(&options->field_ids, id);
      })) {
    return false;
  }
  return true;
}

namespace {

// Copies the finished image into a new bytes object; `out` is freed when the caller's scope ends.
PyObject* bytes_of(const std::vector<uint8_t>& image) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image.data()),
                                   static_cast<Py_ssize_t>(image.size()));
}

PyObject* py_write_morsel(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"morsel", "read_acceleration", "codec", "zstd_level", "bloom_columns",
                             "bloom_false_positive_rate", "field_ids", "created_at_unix_us",
                             "writer_tag", nullptr};
  const WriteDefaults& d = write_defaults();
  PyObject* morsel = nullptr;
  // Borrowed defaults in WriteKeywords field order. The "O" parse format also stores borrowed
  // references, so nothing here needs releasing.
  WriteKeywords k{d.false_, d.codec_none, d.zero, Py_None, d.rate, Py_None, d.zero, d.empty_tag, nullptr, nullptr};
  // "$" makes every argument after morsel keyword-only.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOOO:write_morsel", const_cast<char**>(kw), &morsel,
                                   &k.read_acceleration, &k.codec, &k.zstd_level, &k.bloom_columns,
                                   &k.bloom_false_positive_rate, &k.field_ids, &k.created_at_unix_us,
                                   &k.writer_tag)) {
    return nullptr;
  }
  // Subclasses are accepted; the type check runs before any keyword is converted.
  if (!check_instance(morsel, state().morsel_type, "morsel")) return nullptr;
  // WriteOptions, the output vector and the conversions may throw; the catch turns any such
  // exception into a Python error.
  try {
    vinlo::WriteOptions options;
    std::vector<uint8_t> out;
    if (!fill_write_options(&options, k)) return nullptr;
    std::shared_ptr<CxxMorsel> cxx = state().morsel_to_cxx(morsel);
    // The conversion can signal failure with a set error, a null result, or both. Both are
    // checked, and an error takes precedence.
    if (PyErr_Occurred()) return nullptr;
    if (cxx == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "morsel_to_cxx returned no batch");
      return nullptr;
    }
    // The write runs with the lock released; only `out` is touched afterwards, with the lock back.
    if (!call_unlocked([&] { return vinlo::write_morsel(*cxx, options, &out); })) return nullptr;
    return bytes_of(out);
  } catch (...) {
    set_error_from_exception(std::current_exception());
    return nullptr;
  }
}

PyObject* py_migrate(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"file", "read_acceleration", "codec", "zstd_level", nullptr};
  const WriteDefaults& d = write_defaults();
  PyObject* file_obj = nullptr;
  // Differs from write_morsel in two ways: read_acceleration defaults to True, and only three
  // keywords are accepted. The rest keep the defaults set here.
  WriteKeywords k{d.true_, d.codec_none, d.zero, Py_None, d.rate, Py_None, d.zero, d.empty_tag, nullptr, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOO:migrate", const_cast<char**>(kw), &file_obj,
                                   &k.read_acceleration, &k.codec, &k.zstd_level)) {
    return nullptr;
  }
  BorrowedBytes file;
  // No empty-buffer check: a zero-length file goes straight to migrate_file, and its status is
  // reported through check().
  if (!file.acquire(file_obj, "file")) return nullptr;
  try {
    vinlo::WriteOptions options;
    std::vector<uint8_t> out;
    if (!fill_write_options(&options, k)) return nullptr;
    if (!call_unlocked([&] { return vinlo::migrate_file(file.data(), file.size(), options, &out); })) {
      return nullptr;
    }
    return bytes_of(out);
  } catch (...) {
    set_error_from_exception(std::current_exception());
    return nullptr;
  }
}

#define VINLO_DOC(sig, text) sig "\n--\n\n" text

// Same calling convention as the read table; every function goes through entry<f>.
PyMethodDef g_write_methods[] = {
    {"write_morsel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<py_write_morsel>)),
     METH_VARARGS | METH_KEYWORDS,
     VINLO_DOC("write_morsel(morsel, *, read_acceleration=False, codec='none', zstd_level=0, "
               "bloom_columns=None, bloom_false_positive_rate=0.05, field_ids=None, "
               "created_at_unix_us=0, writer_tag='')",
               "Serialize a tolvek Morsel to .vinlo bytes (one row group).\n"
               "\n"
               "read_acceleration=True turns on value ordering, statistics and zone maps \xe2\x80\x94 the\n"
               "writer's for_storage posture; the default False is the spill posture.\n"
               "codec picks the general-purpose compressor applied per section: 'none' (the\n"
               "default), 'zstd' (ratio first; the only codec zstd_level applies to) or 'lz4'\n"
               "(read first: about 70% of zstd's ratio, decoding about 2.7x faster).\n"
               "A zstd_level given without codec='zstd' is an error, not a silently ignored\n"
               "argument.")},
    {"migrate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<py_migrate>)),
     METH_VARARGS | METH_KEYWORDS,
     VINLO_DOC("migrate(file, *, read_acceleration=True, codec='none', zstd_level=0)",
               "Rewrite a version-(N-1) .vinlo file as version N, returning the bytes. One hop\n"
               "only, per the format's migration contract (format): a build migrates exactly\n"
               "its predecessor version. Provenance (file uuid, creation time, writer tag, field\n"
               "ids) is carried from the source file; the posture arguments here choose the\n"
               "REWRITE's encoding exactly as write_morsel's do. A file already at the current\n"
               "version is refused \xe2\x80\x94 there is nothing to migrate, and silently copying it\n"
               "would misreport what happened.")},
};

}  // namespace

bool add_write_functions(PyObject* module) {
  // Stops at the first failure; functions bound before it remain in the module.
  for (PyMethodDef& def : g_write_methods) {
    if (!add_function(module, &def)) return false;
  }
  return true;
}

}  // namespace vinlo_py
