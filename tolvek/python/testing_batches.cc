/*
 * Builds small batches by hand in C++ and hands them to Python as Morsel objects through
 * cxx_to_morsel, and runs a Morsel through the two capsule functions fetched from the morsel
 * module's `__pyx_capi__` table. Each builder fills a VectorOwner with buffers made by
 * values_buffer or validity_of, sets its view to point into those buffers, and wraps it with
 * share. add then appends the column and its name in parallel, so `columns[i]` always pairs with
 * `names[i]`. Both entry points run inside guarded, so a failure reaches Python as a set exception
 * and a null result.
 */
#include "tolvek/python/testing_batches.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvek/core/sentinels.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/python/morsel_object.h"
#include "tolvek/python/vector_build.h"

namespace tolvek_py {
namespace {

using MorselToCxx = std::shared_ptr<CxxMorsel> (*)(MorselObject*);
using CxxToMorsel = MorselObject* (*)(std::shared_ptr<CxxMorsel>);

// The dict lookup gives a borrowed reference, so nothing is released here. A missing entry raises
// ImportError. PyCapsule_GetPointer fails with an exception set when the capsule's name differs
// from `signature`, so the signature texts must match byte for byte.
void* capsule_pointer(PyObject* table, const char* name, const char* signature) {
  PyObject* capsule = PyDict_GetItemString(table, name);  // borrowed
  if (capsule == nullptr) raisef(PyExc_ImportError, "no capsule %s", name);
  void* p = PyCapsule_GetPointer(capsule, signature);
  if (p == nullptr) throw PyErrorSet{};
  return p;
}

template <class T>
TolvekBuffer values_buffer(const std::vector<T>& values) {
  // The buffer is zeroed and sized `values.size() * sizeof(T)`; for example, the four int64 values
  // of flagged_int64 take 32 bytes. The copy is skipped for an empty vector, whose `data()` need
  // not be a usable pointer.
  TolvekBuffer b = alloc_zeroed(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(b.get(), values.data(), values.size() * sizeof(T));
  return b;
}

TolvekBuffer validity_of(const std::vector<bool>& valid) {
  TolvekBuffer b = alloc_zeroed(validity_bytes(valid.size()));
  for (size_t i = 0; i < valid.size(); ++i) {
    // Row i sets bit `i & 7` of byte `i >> 3`, least significant bit first. For example, `{true,
    // false, true, true}` sets bits 0, 2 and 3 of byte 0, giving 0x0D.
    if (valid[i]) b[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  }
  return b;
}

std::shared_ptr<VectorOwner> share(VectorOwner&& owner) {
  return std::make_shared<VectorOwner>(std::move(owner));
}

void add(CxxMorsel& m, const char* name, std::shared_ptr<VectorOwner> owner) {
  CxxColumn column;
  // The view is copied before the next line moves `owner`; after that move, `owner` is empty.
  column.view = owner->view;
  column.owner = std::move(owner);
  m.columns.push_back(std::move(column));
  m.names.push_back(name);
}

// Dense int64 with every flag bit a file can carry.
std::shared_ptr<VectorOwner> flagged_int64() {
  VectorOwner o;
  o.data_buf = values_buffer<int64_t>({-5, 0, 7, 9});
  o.validity_buf = validity_of({true, false, true, true});
  o.view = TolvekVector{o.data_buf.get(), tolvek_identity_sel(4), 4, 4, o.validity_buf.get(), INT64, 0xFF};
  return share(std::move(o));
}

// A stored selection over three ascending, all-referenced values.
std::shared_ptr<VectorOwner> stored_selection() {
  VectorOwner o;
  o.data_buf = values_buffer<int32_t>({10, 20, 30});
  o.selection_buf = values_buffer<uint32_t>({2, 0, 1, 2});
  // Three stored values are read through four selection entries `{2, 0, 1, 2}`. Every index from 0
  // to 2 appears at least once, and the values 10, 20, 30 rise, which is what the flags on the
  // next line state.
  o.view = TolvekVector{o.data_buf.get(), reinterpret_cast<const uint32_t*>(o.selection_buf.get()), 3, 4,
                        nullptr, INT32, DATA_ASCENDING | DATA_ALL_REFERENCED | 0x30};
  return share(std::move(o));
}

// A constant string whose block's validity is the vector's.
std::shared_ptr<VectorOwner> constant_string() {
  VectorOwner o;
  o.data_buf = build_string_block({std::string_view("a string longer than twelve bytes")}, VARCHAR);
  // A single stored string serves four rows through tolvek_zero_sel(4); the count field is 1
  // against 4 rows.
  o.view = TolvekVector{o.data_buf.get(), tolvek_zero_sel(4), 1, 4, nullptr, VARCHAR, 0};
  return share(std::move(o));
}

// NULL_TYPE with null data and no validity buffer.
std::shared_ptr<VectorOwner> null_column() {
  VectorOwner o;
  o.view = TolvekVector{nullptr, tolvek_identity_sel(4), 4, 4, nullptr, NULL_TYPE, 3};
  return share(std::move(o));
}

// An interned descriptor on a type that needs one.
std::shared_ptr<VectorOwner> qualified() {
  VectorOwner o;
  LogicalType d;
  d.kind = 3;
  d.unit = 2;
  d.offset_minutes = -90;
  o.logical = logical_type_intern(d);
  o.data_buf = values_buffer<int64_t>({1, 2, 3, 4});
  o.view = TolvekVector{o.data_buf.get(), tolvek_identity_sel(4), 4, 4, nullptr, INT64_ALIAS_40, 3};
  return share(std::move(o));
}

// ARRAY of int16 whose element owner was moved out of its own shared owner.
std::shared_ptr<VectorOwner> array_column() {
  auto elements = std::make_shared<VectorOwner>();
  elements->data_buf = values_buffer<int16_t>({1, 2, 3, 4, 5});
  elements->view = TolvekVector{elements->data_buf.get(), tolvek_identity_sel(5), 5, 5, nullptr, INT16, 3};
  VectorOwner o;
  o.data_buf = values_buffer<int32_t>({0, 2, 2, 5, 5});
  o.validity_buf = validity_of({true, false, true, true});
  // The element owner is built behind a shared_ptr, and its contents are then moved into a unique
  // child. The shared object is left moved-from and is released when the function returns.
  o.child = std::make_unique<VectorOwner>(std::move(*elements));
  o.view = TolvekVector{o.data_buf.get(), tolvek_identity_sel(4), 4, 4, o.validity_buf.get(), ARRAY, 3};
  return share(std::move(o));
}

std::shared_ptr<CxxMorsel> reader_shapes() {
  auto m = std::make_shared<CxxMorsel>();
  add(*m, "flags", flagged_int64());
  add(*m, "stored", stored_selection());
  add(*m, "constant", constant_string());
  add(*m, "nulls", null_column());
  add(*m, "qualified", qualified());
  add(*m, "array", array_column());
  return m;
}

// A column without an owner whose memory another column's owner keeps alive.
std::shared_ptr<CxxMorsel> no_owner() {
  // The "kept" column gets a new owner with no buffers of its own, which holds `holder` through
  // keep_alive. The "borrowed" column views the same buffers with no owner. Once `holder` leaves
  // scope, keeper's keep_alive is the only thing keeping that memory alive.
  auto m = std::make_shared<CxxMorsel>();
  std::shared_ptr<VectorOwner> holder = flagged_int64();
  CxxColumn borrowed;
  borrowed.view = holder->view;
  auto keeper = std::make_shared<VectorOwner>();
  keeper->view = holder->view;
  keeper->keep_alive = holder;
  add(*m, "kept", keeper);
  // This column is pushed directly rather than through add, because add dereferences the owner and
  // this column has none.
  m->columns.push_back(borrowed);
  m->names.push_back("borrowed");
  return m;
}

std::shared_ptr<CxxMorsel> no_columns() {
  auto m = std::make_shared<CxxMorsel>();
  // There are no columns, so the row count and the auxiliary flag are the only state that crosses
  // the conversion.
  m->row_count = 7;
  m->aux_flag = 1;
  return m;
}

// Strings read for their lengths only: long slots carry the trap offset.
std::shared_ptr<CxxMorsel> elided() {
  auto m = std::make_shared<CxxMorsel>();
  VectorOwner o;
  o.data_buf = build_string_block({"short", "a string of more than 12 bytes"}, VARCHAR);
  auto* block = reinterpret_cast<TolvekStringBuffer*>(o.data_buf.get());
  // Only slot 1, the string longer than 12 bytes, gets the trap offset; slot 0, "short", stays as
  // built. The arena is then detached and the block is marked as having elided payloads.
  block->slots[1].offset = kStringElidedOffset;
  block->arena = nullptr;
  block->arena_used = 0;
  block->arena_capacity = 0;
  block->payloads_elided = 1;
  o.view = TolvekVector{o.data_buf.get(), tolvek_identity_sel(2), 2, 2, nullptr, VARCHAR, 3};
  add(*m, "lengths", share(std::move(o)));
  return m;
}

}  // namespace

PyObject* capsule_round_trip(PyObject*, PyObject* morsel) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Ref module = check(PyImport_ImportModule("tolvek.morsels.morsel"));
    Ref table = check(PyObject_GetAttrString(module.get(), "__pyx_capi__"));
    auto to_cxx = reinterpret_cast<MorselToCxx>(capsule_pointer(table.get(), "morsel_to_cxx", kMorselToCxxSignature));
    auto to_morsel =
        reinterpret_cast<CxxToMorsel>(capsule_pointer(table.get(), "cxx_to_morsel", kCxxToMorselSignature));
    // No type check is made on `morsel` before the cast. The capsule functions are called exactly
    // as another extension module would call them.
    std::shared_ptr<CxxMorsel> batch = to_cxx(reinterpret_cast<MorselObject*>(morsel));
    // morsel_to_cxx reports failure through a set exception, so the check is on the error
    // indicator, and to_morsel is never reached after a failure.
    if (PyErr_Occurred()) return nullptr;
    return reinterpret_cast<PyObject*>(to_morsel(batch));
  });
}

PyObject* testing_batch(PyObject*, PyObject* name) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // A non-str argument fails here with the exception already set. The UTF-8 text is copied into
    // a std::string before it is compared.
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) throw PyErrorSet{};
    const std::string which = text;
    std::shared_ptr<CxxMorsel> batch;
    if (which == "reader_shapes") batch = reader_shapes();
    else if (which == "no_owner") batch = no_owner();
    else if (which == "no_columns") batch = no_columns();
    else if (which == "elided") batch = elided();
    else raisef(PyExc_ValueError, "no testing batch %R", name);
    return reinterpret_cast<PyObject*>(cxx_to_morsel(std::move(batch)));
  });
}

}  // namespace tolvek_py
