// The read side for Python: probe_version, footer_extent, read_metadata,
// read_row_group_metadata and read_morsel, and the conversion of the
// library's metadata records into plain dicts.
#include <cstring>
#include <initializer_list>

#include "vinlo/src/format.h"
#include "vinlo/src/python/native_module.h"

namespace vinlo_py {
namespace {

// Dict keys, interned once so that building a dict allocates no key strings.
enum Key {
  // Each enumerator indexes both kKeyText and g_keys, and kKeyCount (always last) sizes them. A
  // new key must go before kKeyCount, with its text at the same position in kKeyText.
  kVersion, kRowCount, kFileUuid, kCreatedAt, kWriterTag, kColumns, kRowGroups, kBlockRowGroups,
  kSketches, kName, kFieldId, kType, kLogical, kChildren, kKind, kUnit, kOffsetMinutes, kPrecision,
  kScale, kDimension, kFirstRow, kColumnStatistics, kFlags, kMinOrdinal, kMaxOrdinal, kNullCount,
  kSum, kNdv, kNdvExact, kHashFamily, kK, kHashes, kLength, kDataLength, kVectorFlags,
  kSelectionKind, kValueOrder, kByteOffset, kByteBytes, kStatistics, kZoneMap, kHasBloom,
  kChunkRows, kChunks, kKeyCount
};
// Order must match Key exactly: a shifted entry would put every later field under the wrong dict
// key.
constexpr const char* kKeyText[kKeyCount] = {
    "version", "row_count", "file_uuid", "created_at_unix_us", "writer_tag", "columns",
    "row_groups", "block_row_groups", "sketches", "name", "field_id", "type", "logical",
    "children", "kind", "unit", "offset_minutes", "precision", "scale", "dimension", "first_row",
    "column_statistics", "flags", "min_ordinal", "max_ordinal", "null_count", "sum", "ndv",
    "ndv_exact", "hash_family", "k", "hashes", "length", "data_length", "vector_flags",
    "selection_kind", "value_order", "byte_offset", "byte_bytes", "statistics", "zone_map",
    "has_bloom", "chunk_rows", "chunks"};
// Interned by add_read_functions before any read function is registered. A slot already filled is
// kept, and dict_of reads these keys without adding a reference.
PyObject* g_keys[kKeyCount] = {};

// A dict of (key, value) pairs in the given order, stealing every value;
// null (with the first error kept) when any value is null.
struct Item {
  Key key;
  // A new reference or null. dict_of takes ownership in both cases, so call sites pass converter
  // results straight in.
  PyObject* value;
};
// Builds the dict in two passes. The first pass only checks that every value exists, so no dict is
// created if any converter failed. The second pass always visits every item and drops its
// reference whether or not it was inserted. PyDict_SetItem takes its own reference, so every value
// is released exactly once on every path. Example: if the third of five values is null, no dict is
// made, the four real values are released, and the converter's error stays set.
PyObject* dict_of(std::initializer_list<Item> items) {
  PyObject* d = nullptr;
  bool ok = true;
  for (const Item& it : items) ok = ok && it.value != nullptr;
  // CPython's presized constructor reserves room for all items, so the inserts do not resize.
  if (ok) d = _PyDict_NewPresized(static_cast<Py_ssize_t>(items.size()));
  ok = d != nullptr;
  for (const Item& it : items) {
    // After the first failed insert, further inserts are skipped, but the loop keeps going to
    // release the remaining values.
    if (ok && PyDict_SetItem(d, g_keys[it.key], it.value) < 0) ok = false;
    Py_XDECREF(it.value);
  }
  // Releases the partly filled dict and nulls d, so the caller gets null with the insert's error
  // set.
  if (!ok) Py_CLEAR(d);
  return d;
}
PyObject* u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* i64(int64_t v) { return PyLong_FromLongLong(v); }
// Py_RETURN_NONE adds a reference, so None can be stolen by dict_of like any converted value.
PyObject* none() { Py_RETURN_NONE; }
PyObject* name_text(const std::string& name) {
  // Strict decoding: a column name that is not valid UTF-8 raises UnicodeDecodeError and fails the
  // whole result. writer_tag instead uses "replace".
  return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
}
// A list of convert(x) for x in items; null when any conversion failed.
template <class T, class Convert>
PyObject* list_of(const std::vector<T>& items, Convert convert) {
  // PyList_New leaves every slot null. If a conversion fails midway, releasing the list frees the
  // items already set and skips the null slots.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = convert(items[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // SET_ITEM steals item, and the slot is known to be empty, so no old value needs releasing.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* logical_to_dict(const LogicalType& t) {
  return dict_of({{kKind, u64(t.kind)},
                  {kUnit, u64(t.unit)},
                  {kOffsetMinutes, i64(t.offset_minutes)},
                  {kPrecision, u64(t.precision)},
                  {kScale, u64(t.scale)},
                  {kDimension, u64(t.dimension)}});
}

PyObject* schema_to_dict(const vinlo::ColumnSchema& c) {
  // Recurses once per nesting level. Children are converted before any value of this node, so a
  // failure deep in the tree returns before this node allocates anything.
  PyObject* children = list_of(c.children, schema_to_dict);
  if (children == nullptr) return nullptr;
  return dict_of({{kName, name_text(c.name)},
                  {kFieldId, u64(c.field_id)},
                  {kType, u64(c.type)},
                  {kLogical, c.has_logical ? logical_to_dict(c.logical) : none()},
                  {kChildren, children}});
}

// The exact signed 128-bit sum: (high as signed) * 2^64 + low.
PyObject* sum_of(const vinlo::ColumnStatistics& s) {
  // Python ints are unbounded, so the shift and add keep all 128 bits. Example: sum_hi = -1,
  // sum_lo = 2^64 - 5 gives (-1 << 64) + 2^64 - 5 = -5.
  PyObject* hi = i64(s.sum_hi);
  PyObject* shift = PyLong_FromLong(64);
  PyObject* lo = u64(s.sum_lo);
  // Each step runs only if its inputs exist. A failed allocation lets null flow to the end while
  // every intermediate is still released below.
  PyObject* shifted = hi != nullptr && shift != nullptr ? PyNumber_Lshift(hi, shift) : nullptr;
  PyObject* sum = shifted != nullptr && lo != nullptr ? PyNumber_Add(shifted, lo) : nullptr;
  Py_XDECREF(hi);
  Py_XDECREF(shift);
  Py_XDECREF(lo);
  Py_XDECREF(shifted);
  return sum;
}

PyObject* statistics_to_dict(const vinlo::ColumnStatistics& s) {
  // When STAT_NDV is clear, both ndv and ndv_exact become None. The other fields are emitted
  // whatever the flags say.
  const bool has_ndv = (s.flags & vinlo::STAT_NDV) != 0;
  return dict_of({{kFlags, u64(s.flags)},
                  {kMinOrdinal, i64(s.min_ordinal)},
                  {kMaxOrdinal, i64(s.max_ordinal)},
                  {kNullCount, u64(s.null_count)},
                  {kSum, sum_of(s)},
                  {kNdv, has_ndv ? u64(s.ndv) : none()},
                  {kNdvExact, has_ndv ? PyBool_FromLong((s.flags & vinlo::STAT_NDV_EXACT) != 0) : none()}});
}

PyObject* row_group_to_dict(const vinlo::RowGroupSummary& g) {
  PyObject* stats = list_of(g.column_statistics, [](const vinlo::RowGroupColumnStatistics& e) {
    // Absent entries become None rather than being dropped, so list position still matches column
    // position.
    if (e.present == 0) return none();
    const vinlo::ColumnStatistics copy = e.statistics;  // unaligned in the record
    return statistics_to_dict(copy);
  });
  if (stats == nullptr) return nullptr;
  return dict_of({{kRowCount, u64(g.row_count)}, {kFirstRow, u64(g.first_row)}, {kColumnStatistics, stats}});
}

PyObject* sketch_to_dict(const vinlo::ColumnSketch& s) {
  // A zero hash family yields None in place of a dict, which keeps the sketches list the same
  // length as the library's list.
  if (s.hash_family == 0) return none();
  // u64 doubles as the converter: each hash becomes a Python int.
  PyObject* hashes = list_of(s.hashes, u64);
  if (hashes == nullptr) return nullptr;
  return dict_of({{kHashFamily, u64(s.hash_family)}, {kK, u64(s.k)}, {kHashes, hashes}});
}

PyObject* zone_map_to_dict(const vinlo::ZoneMap& z) {
  PyObject* chunks = list_of(z.chunks, [](const vinlo::ZoneMapEntry& e) {
    // Each chunk becomes a (min_ordinal, max_ordinal) tuple of signed long longs.
    return Py_BuildValue("(LL)", static_cast<long long>(e.min_ordinal), static_cast<long long>(e.max_ordinal));
  });
  if (chunks == nullptr) return nullptr;
  return dict_of({{kChunkRows, u64(z.chunk_rows)}, {kChunks, chunks}});
}

PyObject* column_to_dict(const vinlo::ColumnMetadata& c) {
  // Recursive like schema_to_dict, but over full per-row-group column records.
  PyObject* children = list_of(c.children, column_to_dict);
  if (children == nullptr) return nullptr;
  PyObject* statistics = nullptr;
  if (c.has_statistics) {
    const vinlo::ColumnStatistics copy = c.statistics;  // unaligned in the record
    statistics = statistics_to_dict(copy);
  } else {
    statistics = none();
  }
  // A zone map needs both a nonzero chunk size and at least one chunk. For example, chunk_rows =
  // 1024 with no chunks yields None.
  const bool has_zone_map = c.zone_map.chunk_rows != 0 && !c.zone_map.chunks.empty();
  return dict_of({{kName, name_text(c.name)},
                  {kFieldId, u64(c.field_id)},
                  {kType, u64(c.type)},
                  {kLogical, c.has_logical ? logical_to_dict(c.logical) : none()},
                  {kLength, u64(c.length)},
                  {kDataLength, u64(c.data_length)},
                  {kVectorFlags, u64(c.vector_flags)},
                  {kSelectionKind, u64(c.selection_kind)},
                  {kValueOrder, u64(c.value_order)},
                  {kByteOffset, u64(c.byte_offset)},
                  {kByteBytes, u64(c.byte_bytes)},
                  {kStatistics, statistics},
                  {kZoneMap, has_zone_map ? zone_map_to_dict(c.zone_map) : none()},
                  {kHasBloom, PyBool_FromLong(!c.bloom.empty())},
                  {kChildren, children}});
}

PyObject* metadata_to_dict(const vinlo::FileMetadata& m) {
  // file_uuid is always 16 raw bytes. writer_tag is decoded with "replace", so bad bytes there
  // never fail the call. Any failed list_of result arrives as null and is handled by dict_of.
  return dict_of(
      {{kVersion, u64(m.version)},
       {kRowCount, u64(m.row_count)},
       {kFileUuid, PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.file_uuid), 16)},
       {kCreatedAt, u64(m.created_at_unix_us)},
       {kWriterTag, PyUnicode_DecodeUTF8(m.writer_tag.data(), static_cast<Py_ssize_t>(m.writer_tag.size()),
                                         "replace")},
       {kColumns, list_of(m.columns, schema_to_dict)},
       {kRowGroups, list_of(m.row_groups, row_group_to_dict)},
       {kBlockRowGroups, u64(m.block_row_groups)},
       {kSketches, list_of(m.sketches, sketch_to_dict)}});
}

PyObject* empty_buffer() {
  // Prepared at exec, so reporting an empty buffer allocates nothing. Returning null lets callers
  // write `return empty_buffer();`.
  raise_vinlo_error(state().empty_buffer_args);
  return nullptr;
}

// ------------------------------------------------------------ functions

PyObject* py_probe_version(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"head", nullptr};
  PyObject* head_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:probe_version", const_cast<char**>(kw), &head_obj)) return nullptr;
  BorrowedBytes head;
  if (!head.acquire(head_obj, "head")) return nullptr;
  // Every read function checks emptiness before calling the library, so a zero-length buffer is
  // always reported as Truncated. Argument type errors come first.
  if (head.size() == 0) return empty_buffer();
  uint16_t version = 0;
  // Runs with the interpreter lock held, unlike read_metadata, read_row_group_metadata and
  // read_morsel.
  if (!check(vinlo::probe_version(head.data(), head.size(), &version))) return nullptr;
  return PyLong_FromLong(version);
}

PyObject* py_footer_extent(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"tail", "file_bytes", nullptr};
  PyObject* tail_obj = nullptr;
  PyObject* size_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:footer_extent", const_cast<char**>(kw), &tail_obj,
                                   &size_obj)) {
    return nullptr;
  }
  BorrowedBytes tail;
  uint64_t file_bytes = 0;
  // Short-circuits: file_bytes is converted only after the buffer is exported, so a bad tail is
  // reported first.
  if (!tail.acquire(tail_obj, "tail") || !to_uint64(size_obj, &file_bytes)) return nullptr;
  if (tail.size() == 0) return empty_buffer();
  uint64_t offset = 0, nbytes = 0;
  if (!check(vinlo::footer_extent(tail.data(), tail.size(), file_bytes, &offset, &nbytes))) return nullptr;
  // "K" is unsigned long long, so offsets above 2^63 stay exact.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(offset), static_cast<unsigned long long>(nbytes));
}

PyObject* py_read_metadata(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"file", nullptr};
  PyObject* file_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:read_metadata", const_cast<char**>(kw), &file_obj)) return nullptr;
  BorrowedBytes file;
  if (!file.acquire(file_obj, "file")) return nullptr;
  if (file.size() == 0) return empty_buffer();
  std::unique_ptr<vinlo::FileMetadata> metadata;
  // The record is built inside try so an allocation failure becomes a Python exception instead of
  // crossing the C API.
  try {
    metadata = std::make_unique<vinlo::FileMetadata>();
  } catch (...) {
    set_error_from_exception(std::current_exception());
    return nullptr;
  }
  // The lock is dropped only while parsing into the plain C++ record. Dict building happens after,
  // with the lock back, because it creates Python objects. `file` stays exported throughout.
  if (!call_unlocked([&] { return vinlo::read_metadata(file.data(), file.size(), metadata.get()); })) {
    return nullptr;
  }
  return metadata_to_dict(*metadata);
}

PyObject* py_read_row_group_metadata(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"file", "row_group", nullptr};
  PyObject* file_obj = nullptr;
  PyObject* group_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:read_row_group_metadata", const_cast<char**>(kw),
                                   &file_obj, &group_obj)) {
    return nullptr;
  }
  BorrowedBytes file;
  uint32_t row_group = 0;
  if (!file.acquire(file_obj, "file") || !to_uint32(group_obj, &row_group)) return nullptr;
  if (file.size() == 0) return empty_buffer();
  std::unique_ptr<vinlo::RowGroupMetadata> metadata;
  try {
    metadata = std::make_unique<vinlo::RowGroupMetadata>();
  } catch (...) {
    set_error_from_exception(std::current_exception());
    return nullptr;
  }
  if (!call_unlocked([&] {
        return vinlo::read_row_group_metadata(file.data(), file.size(), row_group, metadata.get());
      })) {
    return nullptr;
  }
  // If list_of fails, dict_of receives null, releases the row count and returns null.
  return dict_of({{kRowCount, u64(metadata->row_count)}, {kColumns, list_of(metadata->columns, column_to_dict)}});
}

PyObject* py_read_morsel(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"file", "row_group", "columns", nullptr};
  PyObject* file_obj = nullptr;
  PyObject* group_obj = nullptr;
  // Borrowed default. None leaves options->columns empty, and no name is passed to read_morsel.
  PyObject* columns = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:read_morsel", const_cast<char**>(kw), &file_obj,
                                   &group_obj, &columns)) {
    return nullptr;
  }
  std::shared_ptr<CxxMorsel> morsel;
  std::unique_ptr<vinlo::ReadOptions> options;
  // Both objects are allocated before the buffer is exported, so an allocation failure raises
  // before `file` is touched.
  try {
    morsel = std::make_shared<CxxMorsel>();
    options = std::make_unique<vinlo::ReadOptions>();
  } catch (...) {
    set_error_from_exception(std::current_exception());
    return nullptr;
  }
  BorrowedBytes file;
  uint32_t row_group = 0;
  if (!file.acquire(file_obj, "file") || !to_uint32(group_obj, &row_group)) return nullptr;
  if (file.size() == 0) return empty_buffer();
  // A bare str is an iterable of one-character names, like any other
  // iterable; callers pass a list for one column.
  if (columns != Py_None && !for_each_item(columns, [&](PyObject* item) {
        std::string name;
        // Each name goes to the library as UTF-8 bytes. The first item that fails conversion stops
        // the iteration with its error.
        if (!encode_utf8(item, &name)) return false;
        try {
          // push_back may throw. The exception is turned into a Python error here, because it must
          // not unwind through for_each_item and the C API.
          options->columns.push_back(std::move(name));
        } catch (...) {
          set_error_from_exception(std::current_exception());
          return false;
        }
        return true;
      })) {
    return nullptr;
  }
  if (!call_unlocked([&] {
        return vinlo::read_morsel(file.data(), file.size(), row_group, *options, morsel.get());
      })) {
    return nullptr;
  }
  try {
    // Hands the filled shared morsel to the sibling module's capsule conversion. That conversion
    // is C++ and may throw, hence the try.
    return state().cxx_to_morsel(morsel);
  } catch (...) {
    set_error_from_exception(std::current_exception());
    return nullptr;
  }
}

// CPython's docstring convention: the part before "\n--\n\n" becomes the function's
// __text_signature__, and the rest is the docstring.
#define VINLO_DOC(sig, text) sig "\n--\n\n" text

// Each pointer goes through void(*)() to PyCFunction because the functions take keyword arguments.
// METH_KEYWORDS tells CPython to call them with (self, args, kwargs). Registering entry<f> makes
// the thread state first.
PyMethodDef g_read_methods[] = {
    {"probe_version", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<py_probe_version>)),
     METH_VARARGS | METH_KEYWORDS,
     VINLO_DOC("probe_version(head)",
               "Format/version probe on the first bytes of a file (needs >= 8 bytes). Succeeds for\n"
               "versions this build cannot read \xe2\x80\x94 dispatch on the result. Raises\n"
               "VinloError(NotVinlo) when the bytes are not a vinlo file.")},
    {"footer_extent", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<py_footer_extent>)),
     METH_VARARGS | METH_KEYWORDS,
     VINLO_DOC("footer_extent(tail, file_bytes)",
               "Given the last kFileTailBytes of an object and its total size, return\n"
               "(offset, nbytes) of the footer \xe2\x80\x94 the tail-then-footer remote read path.")},
    {"read_metadata", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<py_read_metadata>)),
     METH_VARARGS | METH_KEYWORDS,
     VINLO_DOC("read_metadata(file)",
               "Parse the FILE footer only \xe2\x80\x94 cheap; touches no data region and no row group\n"
               "footer. Returns a dict: version, row_count (the file TOTAL), file_uuid,\n"
               "created_at_unix_us, writer_tag, columns (the schema: identity and type),\n"
               "block_row_groups (v3; 0 for v2, which recorded none), sketches (one per column\n"
               "node, depth first \xe2\x80\x94 whole-file KMV with its hash family, or None), and\n"
               "row_groups \xe2\x80\x94 each carrying its row count and its per-column statistics.\n"
               "Those statistics are what makes this the pruning call: a reader decides which\n"
               "row groups it wants from this one read, then pays for only their directories\n"
               "via read_row_group_metadata().")},
    {"read_row_group_metadata",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<py_read_row_group_metadata>)),
     METH_VARARGS | METH_KEYWORDS,
     VINLO_DOC("read_row_group_metadata(file, row_group)",
               "Parse ONE row group's own footer: per-column lengths, encoding shape, byte\n"
               "extents, zone maps and blooms. Separate from read_metadata() because it is the\n"
               "expensive half \xe2\x80\x94 a row group directory is tens of kilobytes on a wide\n"
               "schema, and a pruning reader should never pay it for a row group it has already\n"
               "excluded.")},
    {"read_morsel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<py_read_morsel>)),
     METH_VARARGS | METH_KEYWORDS,
     VINLO_DOC("read_morsel(file, row_group, columns=None)",
               "Reconstruct ONE row group as a Morsel. `columns` narrows to those identities (a\n"
               "missing name is an error, not a silently absent column). `row_group` is required\n"
               "and has no default: a default of 0 would silently read one row group of a packed\n"
               "file and hand back a perfectly well-formed morsel holding a fraction of the data.\n"
               "\n"
               "`columns` is iterated, so a bare str asks for one column per character; pass a\n"
               "list for a single column.")},
};

}  // namespace

bool add_read_functions(PyObject* module) {
  // Keys are interned before any function is bound, so no registered function can run dict_of
  // against null keys.
  for (int i = 0; i < kKeyCount; ++i) {
    if (g_keys[i] == nullptr && (g_keys[i] = PyUnicode_InternFromString(kKeyText[i])) == nullptr) return false;
  }
  for (PyMethodDef& def : g_read_methods) {
    // Stops at the first failure with its error set; functions already bound stay in the module.
    if (!add_function(module, &def)) return false;
  }
  return true;
}

}  // namespace vinlo_py
