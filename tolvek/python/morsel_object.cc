/*
 * Gives Python the Morsel type: a handle on a shared, immutable C++ batch of named columns of
 * equal length. A Vector wrapper for each column is made on first use and cached in a tuple, and
 * that tuple is dropped whenever the batch is replaced. Name and position lookups, the `in` test,
 * equality and repr all read the same batch. morsel_to_cxx and cxx_to_morsel, published to other
 * modules through capsules, convert a Morsel to a C++ batch and back. ready_morsel_type must fill
 * in and ready the type before any Morsel is made.
 */
#include "tolvek/python/morsel_object.h"

#include <cstddef>
#include <new>
#include <string>

#include "tolvek/python/type_names.h"
#include "tolvek/python/vector_object.h"
#include "tolvek/python/vector_values.h"

namespace tolvek_py {
namespace {

// The cast holds only for objects of MorselType or a subclass of it.
MorselObject* as_morsel(PyObject* self) { return reinterpret_cast<MorselObject*>(self); }

// With columns, the first column's length is the row count; the row_count field only counts rows
// for a morsel without columns. Morsel(row_count=7) gives 7 rows.
uint64_t rows_of(const CxxMorsel& m) {
  return m.columns.empty() ? m.row_count : m.columns.front().view.length;
}

// Column i as a Vector's core: the column's owner keeps its memory alive, or,
// when it has none, the whole batch does.
std::shared_ptr<const VectorCore> column_core(const std::shared_ptr<const CxxMorsel>& batch, size_t i) {
  // A column without an owner has a view into memory that the batch holds, so the anchor keeps the
  // whole batch alive for as long as the Vector lives.
  auto core = std::make_shared<VectorCore>();
  const CxxColumn& column = batch->columns[i];
  core->view = column.view;
  core->owner = column.owner;
  if (!column.owner) core->anchor = batch;
  return core;
}

// The result is a borrowed reference to the cache. If wrap_vector throws partway, the Ref frees
// the tuple, whose unfilled slots are still NULL, which tuple deallocation tolerates.
PyObject* vectors_of(MorselObject* self) {
  if (self->vectors == nullptr) {
    const CxxMorsel& m = *self->batch;
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(m.columns.size())));
    for (size_t i = 0; i < m.columns.size(); ++i) {
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), wrap_vector(column_core(self->batch, i)).release());
    }
    self->vectors = tuple.release();
  }
  return self->vectors;
}

// With surrogateescape, name bytes that are not valid UTF-8 survive the round trip: byte 0xff
// decodes to U+DCFF, and name_bytes encodes it back to 0xff.
Ref name_text(const std::string& name) {
  return check(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape"));
}

// Encoding with the same error handler as name_text means a name read from names can be used to
// look its column up again.
std::string name_bytes(PyObject* name) {
  if (!PyUnicode_Check(name)) {
    raisef(PyExc_TypeError, "column names must be str, not %.200s", Py_TYPE(name)->tp_name);
  }
  Ref encoded = check(PyUnicode_AsEncodedString(name, "utf-8", "surrogateescape"));
  return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
}

// Clearing the cache makes the next vectors_of rebuild the Vectors from the new batch; Py_CLEAR
// sets the field to null before dropping the reference.
void set_batch(MorselObject* self, std::shared_ptr<const CxxMorsel> batch) {
  self->batch = std::move(batch);
  Py_CLEAR(self->vectors);
}

// tp_alloc zeroes the object but constructs no C++ member, so the shared_ptr is built in place.
// Every morsel starts with an empty batch, so the getters never see a null batch, even when
// __init__ is skipped.
PyObject* morsel_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    Ref obj = check(type->tp_alloc(type, 0));
    auto* m = as_morsel(obj.get());
    new (&m->batch) std::shared_ptr<const CxxMorsel>(std::make_shared<CxxMorsel>());
    return obj.release();
  });
}

// The new batch is built apart and installed only at the end, so an __init__ that fails leaves the
// previous batch and its cached Vectors in place.
int morsel_init(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded<int>(-1, [&] {
    static const char* kw[] = {"columns", "row_count", nullptr};
    PyObject* columns = Py_None;
    PyObject* row_count = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O$O:Morsel", const_cast<char**>(kw), &columns, &row_count)) {
      throw PyErrorSet{};
    }
    auto batch = std::make_shared<CxxMorsel>();
    if (columns != Py_None) {
      Ref items;
      // PyDict_Items and PyMapping_Items both give a list of (name, value) pairs, which the loop
      // below reads without further checks.
      if (PyDict_Check(columns)) {
        items = check(PyDict_Items(columns));
      } else if (PyMapping_Check(columns) && PyObject_HasAttrString(columns, "items")) {
        items = check(PyMapping_Items(columns));
      } else {
        raisef(PyExc_TypeError, "columns must be a dict of name to Vector or values, not %.200s",
               Py_TYPE(columns)->tp_name);
      }
      const Py_ssize_t n = PyList_GET_SIZE(items.get());
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* name = PyTuple_GET_ITEM(pair, 0);
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        std::string text = name_bytes(name);
        Ref vector;
        // A Vector is used as it is; any other value is turned into one by calling the Vector type
        // with it.
        if (PyObject_TypeCheck(value, &VectorType)) {
          vector = Ref(Py_NewRef(value));
        } else {
          vector = check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&VectorType), value));
        }
        const std::shared_ptr<const VectorCore>& core = vector_core(vector.get(), "column");
        // Every column is checked against the first: a first column of 3 rows and a second of 4
        // raise ValueError naming both.
        if (!batch->columns.empty() && core->view.length != batch->columns.front().view.length) {
          raisef(PyExc_ValueError, "column %R has %u rows, column '%s' has %u", name, core->view.length,
                 batch->names.front().c_str(), batch->columns.front().view.length);
        }
        batch->columns.push_back(core->to_column(core));
        batch->names.push_back(std::move(text));
      }
    }
    // A negative or non-integer row_count makes the conversion fail with -1 and an error set. It
    // is stored only when there are no columns, because rows_of then reads the first column
    // instead.
    if (row_count != Py_None) {
      const unsigned long long rows = PyLong_AsUnsignedLongLong(row_count);
      if (rows == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
      if (rows > UINT32_MAX) raisef(PyExc_OverflowError, "row_count %R is above 4294967295", row_count);
      if (!batch->columns.empty() && rows != batch->columns.front().view.length) {
        raisef(PyExc_ValueError, "row_count %R differs from the columns' %u rows", row_count,
               batch->columns.front().view.length);
      }
      if (batch->columns.empty()) batch->row_count = static_cast<uint32_t>(rows);
    }
    set_batch(as_morsel(self), std::move(batch));
    return 0;
  });
}

// Only the Python references are visited; the C++ batch holds no Python objects.
int morsel_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_morsel(self)->vectors);
  Py_VISIT(as_morsel(self)->dict);
  return 0;
}

// The batch stays, so a cleared morsel still answers, and vectors_of rebuilds the cache on demand.
int morsel_clear(PyObject* self) {
  Py_CLEAR(as_morsel(self)->vectors);
  Py_CLEAR(as_morsel(self)->dict);
  return 0;
}

// The object is untracked before teardown so the collector never sees it half freed. The batch is
// destroyed by hand because tp_free runs no C++ destructors.
void morsel_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  MorselObject* m = as_morsel(self);
  if (m->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  morsel_clear(self);
  m->batch.~shared_ptr();
  // A subclass's own deallocation releases its heap type.
  type->tp_free(self);
}

// The index of a column named by str or by position; -1 with no error when a
// name is absent.
Py_ssize_t column_index(MorselObject* self, PyObject* key, bool raise_missing) {
  const CxxMorsel& m = *self->batch;
  if (PyUnicode_Check(key)) {
    const std::string name = name_bytes(key);
    for (size_t i = 0; i < m.names.size(); ++i) {
      if (m.names[i] == name) return static_cast<Py_ssize_t>(i);
    }
    if (raise_missing) {
      PyErr_SetObject(PyExc_KeyError, key);
      throw PyErrorSet{};
    }
    return -1;
  }
  if (PyIndex_Check(key) && !PyBool_Check(key)) {
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw PyErrorSet{};
    const Py_ssize_t n = static_cast<Py_ssize_t>(m.columns.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) raise(PyExc_IndexError, "column index out of range");
    return i;
  }
  raisef(PyExc_TypeError, "columns are looked up by name or index, not %.200s", Py_TYPE(key)->tp_name);
}

// The Vector comes from the cache, so the same column looked up twice gives the same object.
PyObject* morsel_getitem(PyObject* self, PyObject* key) {
  return guarded<PyObject*>(nullptr, [&] {
    const Py_ssize_t i = column_index(as_morsel(self), key, true);
    return Py_NewRef(PyTuple_GET_ITEM(vectors_of(as_morsel(self)), i));
  });
}

// Only str keys are looked up; any other key, an int included, answers False.
int morsel_contains(PyObject* self, PyObject* key) {
  return guarded<int>(-1, [&] {
    if (!PyUnicode_Check(key)) return 0;
    return column_index(as_morsel(self), key, false) >= 0 ? 1 : 0;
  });
}

Py_ssize_t morsel_len(PyObject* self) {
  return static_cast<Py_ssize_t>(rows_of(*as_morsel(self)->batch));
}

PyObject* morsel_column(PyObject* self, PyObject* key) { return morsel_getitem(self, key); }

// A name that appears twice keeps the rows of its last column.
PyObject* morsel_to_pydict(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    MorselObject* m = as_morsel(self);
    PyObject* vectors = vectors_of(m);
    Ref dict = check(PyDict_New());
    for (size_t i = 0; i < m->batch->names.size(); ++i) {
      Ref name = name_text(m->batch->names[i]);
      const auto* v = reinterpret_cast<VectorObject*>(PyTuple_GET_ITEM(vectors, static_cast<Py_ssize_t>(i)));
      Ref values = rows_list(*v->core);
      check_status(PyDict_SetItem(dict.get(), name.get(), values.get()));
    }
    return dict.release();
  });
}

PyObject* get_names(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    const CxxMorsel& m = *as_morsel(self)->batch;
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(m.names.size())));
    for (size_t i = 0; i < m.names.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name_text(m.names[i]).release());
    }
    return list.release();
  });
}

// Each call builds a new list over the cached Vectors, so changing the list leaves the morsel
// unchanged.
PyObject* get_columns(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] { return PySequence_List(vectors_of(as_morsel(self))); });
}

PyObject* get_row_count(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(rows_of(*as_morsel(self)->batch));
}

PyObject* get_num_columns(PyObject* self, void*) {
  return PyLong_FromSize_t(as_morsel(self)->batch->columns.size());
}

PyObject* get_aux_flag(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(as_morsel(self)->batch->aux_flag);
}

// Only == and != against another Morsel are answered; anything else gets NotImplemented. Names,
// column count and row count are checked first, then the columns in order, stopping at the first
// pair that differs.
PyObject* morsel_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &MorselType)) Py_RETURN_NOTIMPLEMENTED;
  return guarded<PyObject*>(nullptr, [&] {
    const CxxMorsel& a = *as_morsel(self)->batch;
    const CxxMorsel& b = *as_morsel(other)->batch;
    bool equal = a.names == b.names && a.columns.size() == b.columns.size() && rows_of(a) == rows_of(b);
    if (equal) {
      PyObject* va = vectors_of(as_morsel(self));
      PyObject* vb = vectors_of(as_morsel(other));
      for (Py_ssize_t i = 0; equal && i < PyTuple_GET_SIZE(va); ++i) {
        equal = columns_equal(*reinterpret_cast<VectorObject*>(PyTuple_GET_ITEM(va, i))->core,
                              *reinterpret_cast<VectorObject*>(PyTuple_GET_ITEM(vb, i))->core);
      }
    }
    return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
  });
}

// A type code without a name is shown as its number, and "replace" keeps a name that is not valid
// UTF-8 from failing the repr.
PyObject* morsel_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&] {
    const CxxMorsel& m = *as_morsel(self)->batch;
    std::string text = "<tolvek Morsel " + std::to_string(rows_of(m)) + " rows: ";
    for (size_t i = 0; i < m.columns.size(); ++i) {
      if (i > 0) text += ", ";
      const char* type = type_name(m.columns[i].view.type);
      text += m.names[i] + " " + (type != nullptr ? type : std::to_string(m.columns[i].view.type));
    }
    text += ">";
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  });
}

PyGetSetDef morsel_getset[] = {
    {"names", get_names, nullptr, "The column names, in order (a list).", nullptr},
    {"columns", get_columns, nullptr, "The columns as Vectors, in order (a list).", nullptr},
    {"row_count", get_row_count, nullptr, "Number of rows.", nullptr},
    {"num_columns", get_num_columns, nullptr, "Number of columns.", nullptr},
    {"aux_flag", get_aux_flag, nullptr, "The batch's auxiliary flag byte (carried, not interpreted).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef morsel_methods[] = {
    {"column", morsel_column, METH_O, "column(key)\n--\n\nThe column named `key` (str) or at position `key` (int)."},
    {"to_pydict", morsel_to_pydict, METH_NOARGS, "to_pydict()\n--\n\nA dict of column name to the column's rows as a list."},
    {nullptr, nullptr, 0, nullptr},
};

// With no assignment slot, m[name] = v raises; columns can only be read.
PyMappingMethods morsel_as_mapping = {morsel_len, morsel_getitem, nullptr};
// Only the contains slot is set, which gives the `in` test by column name.
PySequenceMethods morsel_as_sequence = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, morsel_contains, nullptr, nullptr,
};

}  // namespace

// Filled in field by field when the module loads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject MorselType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Py_TPFLAGS_HAVE_GC needs the traverse and clear slots set below, and the two offsets give each
// morsel weak references and an instance dict.
bool ready_morsel_type() {
  MorselType.tp_name = "tolvek.morsels.morsel.Morsel";
  MorselType.tp_basicsize = sizeof(MorselObject);
  MorselType.tp_dealloc = morsel_dealloc;
  MorselType.tp_repr = morsel_repr;
  MorselType.tp_as_sequence = &morsel_as_sequence;
  MorselType.tp_as_mapping = &morsel_as_mapping;
  MorselType.tp_hash = PyObject_HashNotImplemented;
  MorselType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  MorselType.tp_doc =
      "Morsel(columns=None, *, row_count=None)\n--\n\n"
      "A batch of rows: named columns of equal length. `columns` is a dict of name to Vector\n"
      "(or to values, turned into a Vector). A morsel without columns has `row_count` rows.\n"
      "len() is the number of rows; m[name] or m[i] is a column.";
  MorselType.tp_traverse = morsel_traverse;
  MorselType.tp_clear = morsel_clear;
  MorselType.tp_richcompare = morsel_richcompare;
  MorselType.tp_weaklistoffset = offsetof(MorselObject, weakrefs);
  MorselType.tp_dictoffset = offsetof(MorselObject, dict);
  MorselType.tp_methods = morsel_methods;
  MorselType.tp_getset = morsel_getset;
  MorselType.tp_init = morsel_init;
  MorselType.tp_new = morsel_new;
  return PyType_Ready(&MorselType) == 0;
}

// The new batch copies the names, row count, flag and column descriptions. A column without an
// owner gets a borrowing owner that holds the source batch, so its memory outlives the Morsel.
std::shared_ptr<CxxMorsel> morsel_to_cxx(MorselObject* morsel) {
  return guarded<std::shared_ptr<CxxMorsel>>(nullptr, [&]() -> std::shared_ptr<CxxMorsel> {
    PyObject* obj = reinterpret_cast<PyObject*>(morsel);
    if (obj == nullptr || !PyObject_TypeCheck(obj, &MorselType)) {
      raisef(PyExc_TypeError, "expected a Morsel, got %.200s", obj == nullptr ? "NULL" : Py_TYPE(obj)->tp_name);
    }
    const std::shared_ptr<const CxxMorsel>& source = morsel->batch;
    // A batch of its own, so the caller may keep or change it freely; the
    // columns share their owners.
    auto out = std::make_shared<CxxMorsel>();
    out->columns.reserve(source->columns.size());
    for (const CxxColumn& column : source->columns) {
      CxxColumn copy = column;
      if (!copy.owner) {
        copy.owner = std::shared_ptr<VectorOwner>(
            borrowing_owner(column.view, nullptr, std::const_pointer_cast<CxxMorsel>(source)));
      }
      out->columns.push_back(std::move(copy));
    }
    out->names = source->names;
    out->row_count = source->row_count;
    out->aux_flag = source->aux_flag;
    return out;
  });
}

// The morsel takes the caller's batch as it is, without a copy. Its Vector cache and dict start
// null from tp_alloc and are made on first use.
MorselObject* cxx_to_morsel(std::shared_ptr<CxxMorsel> batch) {
  return guarded<MorselObject*>(nullptr, [&]() -> MorselObject* {
    if (!batch) raise(PyExc_ValueError, "cxx_to_morsel was given no batch");
    if (batch->names.size() != batch->columns.size()) {
      raisef(PyExc_ValueError, "the batch has %zu columns but %zu names", batch->columns.size(), batch->names.size());
    }
    Ref obj = check(MorselType.tp_alloc(&MorselType, 0));
    auto* m = as_morsel(obj.get());
    new (&m->batch) std::shared_ptr<const CxxMorsel>(std::move(batch));
    return as_morsel(obj.release());
  });
}

}  // namespace tolvek_py
