/*
 * Implements the Python Vector type as a thin holder of a shared_ptr to an immutable VectorCore.
 * The Vector() constructor and the static methods constant, dictionary, array and nulls parse
 * their arguments and pass them to the build_* functions. core_from_owner then moves the resulting
 * VectorOwner into a shared owner, and wrap_vector places that core in a new object. Every reader
 * (len, indexing, comparison, repr, the getters, to_pylist and to_numpy) works from core->view and
 * never changes it. child and to_column hand out further cores or columns that share ownership
 * with the original, so the buffers outlive the Python object. ready_vector_type must fill
 * VectorType before any of this runs.
 */
#include "tolvek/python/vector_object.h"

#include <cstddef>
#include <new>
#include <string>

#include "tolvek/python/type_names.h"
#include "tolvek/python/vector_build.h"
#include "tolvek/python/vector_numpy.h"
#include "tolvek/python/vector_values.h"

namespace tolvek_py {

// Returns null when the core has no owner or the owner has no element owner. Otherwise it returns
// a new core viewing the elements.
std::shared_ptr<const VectorCore> VectorCore::child() const {
  if (!owner || !owner->child) return nullptr;
  auto c = std::make_shared<VectorCore>();
  c->view = owner->child->view;
  // Shares the array's owner, which owns the element owner.
  c->owner = std::shared_ptr<VectorOwner>(owner, owner->child.get());
  // The anchor is copied, so whatever the parent core kept alive also stays alive for the child.
  c->anchor = anchor;
  return c;
}

// An owned core shares its owner with the column. A core without one gets a borrowing owner whose
// keep_alive holds `self`, so the column's view stays valid for as long as the column lives, even
// after the Vector is gone.
CxxColumn VectorCore::to_column(const std::shared_ptr<const VectorCore>& self) const {
  CxxColumn column;
  column.view = view;
  if (owner) {
    column.owner = owner;
  } else {
    // const_pointer_cast is needed because `keep` is a shared_ptr<void>, which a pointer to const
    // cannot convert to.
    column.owner = std::shared_ptr<VectorOwner>(
        borrowing_owner(view, nullptr, std::const_pointer_cast<VectorCore>(self)));
  }
  return column;
}

// Builds an owner that copies only views, never buffers. `like`, when given, supplies the logical
// type and a matching child chain, with every level holding the same `keep`; with a null `like` no
// logical type or child is copied.
std::unique_ptr<VectorOwner> borrowing_owner(const TolvekVector& view, const VectorOwner* like,
                                             std::shared_ptr<void> keep) {
  auto owner = std::make_unique<VectorOwner>();
  owner->view = view;
  if (like != nullptr) {
    owner->logical = like->logical;
    // The recursion follows the element chain of `like` to any depth, so nested arrays get a
    // borrowing owner at every level.
    if (like->child) owner->child = borrowing_owner(like->child->view, like->child.get(), keep);
  }
  owner->keep_alive = std::move(keep);
  return owner;
}

// The owner is moved into shared storage first and the view is copied afterwards, so the core's
// view is read from the owner object it will actually share.
std::shared_ptr<const VectorCore> core_from_owner(VectorOwner&& owner) {
  auto core = std::make_shared<VectorCore>();
  core->owner = std::make_shared<VectorOwner>(std::move(owner));
  core->view = core->owner->view;
  return core;
}

Ref wrap_vector(std::shared_ptr<const VectorCore> core) {
  // tp_alloc gives raw memory, so `core` is constructed with placement new and weakrefs is set
  // explicitly; vector_dealloc undoes both.
  Ref obj = check(VectorType.tp_alloc(&VectorType, 0));
  auto* v = reinterpret_cast<VectorObject*>(obj.get());
  new (&v->core) std::shared_ptr<const VectorCore>(std::move(core));
  v->weakrefs = nullptr;
  return obj;
}

// Any non-Vector raises TypeError naming `what`; PyObject_TypeCheck also accepts subclasses. The
// returned reference is valid only while obj is alive.
const std::shared_ptr<const VectorCore>& vector_core(PyObject* obj, const char* what) {
  if (!PyObject_TypeCheck(obj, &VectorType)) {
    raisef(PyExc_TypeError, "%s must be a Vector, not %.200s", what, Py_TYPE(obj)->tp_name);
  }
  return reinterpret_cast<VectorObject*>(obj)->core;
}

namespace {

// Unchecked cast, used only on self or on objects already type-checked as Vectors.
const VectorCore& core_of(PyObject* self) { return *reinterpret_cast<VectorObject*>(self)->core; }

uint64_t as_length(PyObject* length) {
  // bool passes here because it subclasses int.
  if (PyFloat_Check(length) || !PyIndex_Check(length)) {
    raisef(PyExc_TypeError, "length must be an int, not %.200s", Py_TYPE(length)->tp_name);
  }
  Ref index = check(PyNumber_Index(length));
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // A result of -1 with no error set is a genuine -1 and is left for the range check below to
  // reject.
  if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
  // The bound is inclusive: 2^31 is accepted, while 2^31 + 1, negatives and anything past long
  // long (overflow set) raise ValueError.
  if (overflow != 0 || n < 0 || static_cast<uint64_t>(n) > kMaxRows) {
    raisef(PyExc_ValueError, "length %R is outside 0 to %llu", length,
           static_cast<unsigned long long>(kMaxRows));
  }
  return static_cast<uint64_t>(n);
}

// `values` is required and `type` may be positional, while `logical` and `mask` are keyword-only;
// omitted ones stay None. A parse failure has already set a Python exception, so throwing
// PyErrorSet only unwinds out of the lambda.
PyObject* vector_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
  return guarded<PyObject*>(nullptr, [&] {
    static const char* kw[] = {"values", "type", "logical", "mask", nullptr};
    PyObject* values = nullptr;
    PyObject* type = Py_None;
    PyObject* logical = Py_None;
    PyObject* mask = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O$OO:Vector", const_cast<char**>(kw), &values,
                                     &type, &logical, &mask)) {
      throw PyErrorSet{};
    }
    const std::optional<TypeSpec> spec = parse_type(type);
    // release hands the new reference to Python as the return value.
    return wrap_vector(core_from_owner(build_from_values(values, spec, parse_logical(logical), mask)))
        .release();
  });
}

void vector_dealloc(PyObject* self) {
  auto* v = reinterpret_cast<VectorObject*>(self);
  // Weak references are cleared before the core is destroyed, while the object is still whole.
  if (v->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  // `core` was built with placement new, so its destructor is run by hand before tp_free releases
  // the memory.
  v->core.~shared_ptr();
  Py_TYPE(self)->tp_free(self);
}

// `value` and `length` are required; `length` goes through as_length, so a constant vector has at
// most kMaxRows rows.
PyObject* vector_constant(PyObject*, PyObject* args, PyObject* kwds) {
  return guarded<PyObject*>(nullptr, [&] {
    static const char* kw[] = {"value", "length", "type", "logical", nullptr};
    PyObject* value = nullptr;
    PyObject* length = nullptr;
    PyObject* type = Py_None;
    PyObject* logical = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O$O:constant", const_cast<char**>(kw), &value,
                                     &length, &type, &logical)) {
      throw PyErrorSet{};
    }
    const std::optional<TypeSpec> spec = parse_type(type);
    return wrap_vector(core_from_owner(build_constant(value, as_length(length), spec, parse_logical(logical))))
        .release();
  });
}

// `codes` and `dictionary` are required; `type` may be positional, while `logical` and `mask` are
// keyword-only.
PyObject* vector_dictionary(PyObject*, PyObject* args, PyObject* kwds) {
  return guarded<PyObject*>(nullptr, [&] {
    static const char* kw[] = {"codes", "dictionary", "type", "logical", "mask", nullptr};
    PyObject* codes = nullptr;
    PyObject* dictionary = nullptr;
    PyObject* type = Py_None;
    PyObject* logical = Py_None;
    PyObject* mask = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O$OO:dictionary", const_cast<char**>(kw), &codes,
                                     &dictionary, &type, &logical, &mask)) {
      throw PyErrorSet{};
    }
    const std::optional<TypeSpec> spec = parse_type(type);
    return wrap_vector(core_from_owner(build_dictionary(codes, dictionary, spec, parse_logical(logical), mask)))
        .release();
  });
}

// There is no `type` argument; `mask` and `logical` are keyword-only and are passed straight to
// build_array.
PyObject* vector_array(PyObject*, PyObject* args, PyObject* kwds) {
  return guarded<PyObject*>(nullptr, [&] {
    static const char* kw[] = {"offsets", "elements", "mask", "logical", nullptr};
    PyObject* offsets = nullptr;
    PyObject* elements = nullptr;
    PyObject* mask = Py_None;
    PyObject* logical = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|$OO:array", const_cast<char**>(kw), &offsets,
                                     &elements, &mask, &logical)) {
      throw PyErrorSet{};
    }
    return wrap_vector(core_from_owner(build_array(offsets, elements, mask, parse_logical(logical)))).release();
  });
}

// METH_O delivers the single argument, the row count, which as_length checks.
PyObject* vector_nulls(PyObject*, PyObject* length) {
  return guarded<PyObject*>(nullptr, [&] {
    return wrap_vector(core_from_owner(build_nulls(as_length(length)))).release();
  });
}

PyObject* vector_to_pylist(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] { return rows_list(core_of(self)).release(); });
}

PyObject* vector_to_numpy(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded<PyObject*>(nullptr, [&] {
    static const char* kw[] = {"zero_copy_only", nullptr};
    int zero_copy_only = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|$p:to_numpy", const_cast<char**>(kw), &zero_copy_only)) {
      throw PyErrorSet{};
    }
    // The shared_ptr itself is passed so that any view to_numpy makes can hold the core.
    return to_numpy(reinterpret_cast<VectorObject*>(self)->core, zero_copy_only != 0).release();
  });
}

// The row count, not data_length.
Py_ssize_t vector_len(PyObject* self) { return core_of(self).view.length; }

PyObject* vector_item(PyObject* self, Py_ssize_t i) {
  return guarded<PyObject*>(nullptr, [&] {
    const VectorCore& core = core_of(self);
    // Python's sequence protocol adds len to a negative index before calling here, so only indices
    // still out of range reach IndexError, which also ends plain iteration.
    if (i < 0 || static_cast<uint64_t>(i) >= core.view.length) raise(PyExc_IndexError, "Vector index out of range");
    return row_value(core, static_cast<uint32_t>(i)).release();
  });
}

PyObject* vector_richcompare(PyObject* self, PyObject* other, int op) {
  // Only == and != between two Vectors are handled; anything else returns NotImplemented, so
  // Python tries the reflected operation or its default.
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &VectorType)) Py_RETURN_NOTIMPLEMENTED;
  return guarded<PyObject*>(nullptr, [&] {
    const bool equal = columns_equal(core_of(self), core_of(other));
    // True exactly when equality matches the operator, e.g. equal columns compared with != give
    // False.
    return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
  });
}

// The order of checks matters. Example: length 5 with data_length 1 is constant, length 5 with
// data_length 3 is dictionary, and length 3 with data_length 5, or length 1 with data_length 1
// without identity, is gathered.
const char* shape_name(const TolvekVector& v) {
  if ((v.flags & SEL_IDENTITY) != 0) return "dense";
  if (v.data_length == 1 && v.length != 1) return "constant";
  if (v.data_length > 0 && v.data_length < v.length) return "dictionary";
  return "gathered";
}

PyObject* vector_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&] {
    const TolvekVector& v = core_of(self).view;
    const char* name = type_name(v.type);
    // A code with no name prints as "code N".
    std::string type = name != nullptr ? name : "code " + std::to_string(v.type);
    return PyUnicode_FromFormat("<tolvek Vector %s, %u rows, %s>", type.c_str(), v.length, shape_name(v));
  });
}

PyObject* get_type(PyObject* self, void*) {
  const uint32_t code = core_of(self).view.type;
  const char* name = type_name(code);
  // A code with no name comes back as an int instead of a string.
  if (name == nullptr) return PyLong_FromUnsignedLong(code);
  return PyUnicode_FromString(name);
}
PyObject* get_type_code(PyObject* self, void*) { return PyLong_FromUnsignedLong(core_of(self).view.type); }
PyObject* get_data_length(PyObject* self, void*) { return PyLong_FromUnsignedLong(core_of(self).view.data_length); }
PyObject* get_flags(PyObject* self, void*) { return PyLong_FromUnsignedLong(core_of(self).view.flags); }
PyObject* get_shape(PyObject* self, void*) { return PyUnicode_FromString(shape_name(core_of(self).view)); }
PyObject* get_null_count(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(null_count(core_of(self).view));
}
PyObject* get_logical(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] { return logical_to_dict(core_of(self).logical()).release(); });
}
// Each access wraps a new Vector sharing ownership with this one, or returns None when there is no
// element owner.
PyObject* get_child(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    std::shared_ptr<const VectorCore> child = core_of(self).child();
    if (!child) return Py_NewRef(Py_None);
    return wrap_vector(std::move(child)).release();
  });
}
PyObject* get_offsets(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    const TolvekVector& v = core_of(self).view;
    if (v.type != ARRAY) return Py_NewRef(Py_None);
    // One offset per physical value, and the end of the last.
    const uint64_t count = v.data == nullptr ? 0 : uint64_t{v.data_length} + 1;
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(count)));
    const auto* offsets = static_cast<const int32_t*>(v.data);
    for (uint64_t i = 0; i < count; ++i) {
      // PyList_SET_ITEM steals the reference, hence release; each of the count preallocated slots
      // is filled exactly once.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromLong(offsets[i])).release());
    }
    return list.release();
  });
}
PyObject* get_codes(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    const TolvekVector& v = core_of(self).view;
    // One entry per row, read from the selection.
    Ref list = check(PyList_New(v.length));
    for (uint32_t i = 0; i < v.length; ++i) {
      PyList_SET_ITEM(list.get(), i, check(PyLong_FromUnsignedLong(v.selection[i])).release());
    }
    return list.release();
  });
}

// Every attribute is read-only: none has a setter.
PyGetSetDef vector_getset[] = {
    {"type", get_type, nullptr, "The physical type's name (its code when it has no name).", nullptr},
    {"type_code", get_type_code, nullptr, "The physical type code.", nullptr},
    {"data_length", get_data_length, nullptr, "Number of physical values.", nullptr},
    {"flags", get_flags, nullptr, "The vector flag bits.", nullptr},
    {"shape", get_shape, nullptr, "'dense', 'constant', 'dictionary' or 'gathered'.", nullptr},
    {"null_count", get_null_count, nullptr, "Number of null rows.", nullptr},
    {"logical", get_logical, nullptr, "The logical type as a dict, or None.", nullptr},
    {"child", get_child, nullptr, "The element Vector of an array vector, or None.", nullptr},
    {"offsets", get_offsets, nullptr, "The offsets of an array vector (a list), or None.", nullptr},
    {"codes", get_codes, nullptr, "Per row, the index of its physical value (a list).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions that take keywords are cast through void(*)() to PyCFunction. METH_STATIC makes them
// callable on the class, e.g. Vector.constant(0, 3).
PyMethodDef vector_methods[] = {
    {"constant", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vector_constant)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "constant(value, length, type=None, *, logical=None)\n--\n\n"
     "A vector whose rows all hold `value` (None: every row null); one physical value."},
    {"dictionary", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vector_dictionary)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "dictionary(codes, dictionary, type=None, *, logical=None, mask=None)\n--\n\n"
     "Rows that pick values of `dictionary` (a dense Vector, or values) by code. A None code,\n"
     "a true mask entry or a null dictionary value makes a null row. Codes are checked."},
    {"array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vector_array)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "array(offsets, elements, *, mask=None, logical=None)\n--\n\n"
     "An array vector: row i holds elements[offsets[i]:offsets[i + 1]]. Offsets are checked\n"
     "(non-negative, non-decreasing, within the elements)."},
    {"nulls", vector_nulls, METH_O | METH_STATIC, "nulls(length)\n--\n\nA null-type vector of `length` rows."},
    {"to_pylist", vector_to_pylist, METH_NOARGS, "to_pylist()\n--\n\nEvery row as a Python value (None for null)."},
    {"to_numpy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vector_to_numpy)),
     METH_VARARGS | METH_KEYWORDS,
     "to_numpy(*, zero_copy_only=False)\n--\n\n"
     "The rows as a numpy array. A dense fixed-width vector is a read-only view of its buffer\n"
     "(no copy); other shapes and bool vectors are one copy. Nulls give a numpy.ma.MaskedArray\n"
     "(values still a view when dense). Strings, arrays and null vectors give object arrays.\n"
     "zero_copy_only=True raises ValueError where a copy would be needed."},
    {nullptr, nullptr, 0, nullptr},
};

// Only the length and item slots are filled; there are no slicing, assignment or containment
// slots.
PySequenceMethods vector_as_sequence = {
    vector_len, nullptr, nullptr, vector_item, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// Filled in field by field when the module loads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject VectorType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Must run once at module load, before wrap_vector is used. tp_hash set to
// PyObject_HashNotImplemented makes Vectors unhashable, since they define == by content.
bool ready_vector_type() {
  VectorType.tp_name = "tolvek.vectors.vector.Vector";
  VectorType.tp_basicsize = sizeof(VectorObject);
  VectorType.tp_itemsize = 0;
  VectorType.tp_dealloc = vector_dealloc;
  VectorType.tp_repr = vector_repr;
  VectorType.tp_as_sequence = &vector_as_sequence;
  VectorType.tp_hash = PyObject_HashNotImplemented;
  VectorType.tp_flags = Py_TPFLAGS_DEFAULT;
  VectorType.tp_doc =
      "Vector(values, type=None, *, logical=None, mask=None)\n--\n\n"
      "One column of rows. `values` is a sequence (None is a null row) or a numpy array\n"
      "(copied once into the vector's own buffers); `type` a type name or code (inferred when\n"
      "None); `logical` a dict of kind, unit, offset_minutes, precision, scale, dimension;\n"
      "`mask` marks null rows with true entries. Vectors are immutable.";
  VectorType.tp_richcompare = vector_richcompare;
  // Lets Python keep weak references in the weakrefs field, which vector_dealloc clears.
  VectorType.tp_weaklistoffset = offsetof(VectorObject, weakrefs);
  VectorType.tp_methods = vector_methods;
  VectorType.tp_getset = vector_getset;
  // tp_new is the only construction hook; no tp_init is set.
  VectorType.tp_new = vector_new;
  return PyType_Ready(&VectorType) == 0;
}

}  // namespace tolvek_py
