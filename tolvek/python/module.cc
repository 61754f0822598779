// tolvek._native: the Vector and Morsel types, the capsule table through which
// other extension modules convert batches, and the host runtime's memory
// counters. The Python packages re-export these under their public names.
#include <dlfcn.h>

#include "tolvek/core/vector_alloc.h"
#include "tolvek/python/cxx_thread_state.h"
#include "tolvek/python/morsel_object.h"
#include "tolvek/python/py_support.h"
#include "tolvek/python/testing_batches.h"
#include "tolvek/python/type_names.h"
#include "tolvek/python/vector_build.h"
#include "tolvek/python/vector_numpy.h"
#include "tolvek/python/vector_object.h"
#include "tolvek/runtime/mem_hooks.h"

namespace tolvek_py {
namespace {

// The allocator finds the accounting hooks by name in the process's global
// scope, but the interpreter loads extension modules (and so the runtime they
// link) with local scope. Promote the runtime once, before anything allocates.
void publish_runtime_hooks() {
  // dladdr finds the shared object that defines tolvek_runtime_charged_bytes. RTLD_NOLOAD reopens
  // that object only if it is already loaded, and RTLD_GLOBAL moves its symbols into the global
  // scope. If dladdr fails or reports no file name, nothing is promoted.
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&tolvek_runtime_charged_bytes), &info) != 0 && info.dli_fname != nullptr) {
    // Kept open for the life of the process, like the module.
    (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
  }
}

// Each counter is read by its own call, so the result is not one snapshot. The outstanding values
// are differences of the unsigned counts, cast to signed: 200 bytes charged and 64 uncharged give
// outstanding_bytes 136.
PyObject* memory_stats(PyObject*, PyObject*) {
  const unsigned long long charged = tolvek_runtime_charged_bytes();
  const unsigned long long uncharged = tolvek_runtime_uncharged_bytes();
  const unsigned long long charges = tolvek_runtime_charge_calls();
  const unsigned long long uncharges = tolvek_runtime_uncharge_calls();
  return Py_BuildValue("{s:K,s:K,s:K,s:K,s:L,s:L}", "charged_bytes", charged, "uncharged_bytes", uncharged,
                       "charge_calls", charges, "uncharge_calls", uncharges, "outstanding_bytes",
                       static_cast<long long>(charged - uncharged), "outstanding_blocks",
                       static_cast<long long>(charges - uncharges));
}

// The interpreter lock is dropped while blocks go back to the system, so other Python threads keep
// running; nothing between the two macros may touch a Python object.
PyObject* release_unused(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  tolvek_release_unused();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

// The count comes straight from the allocator, with no Python state involved.
PyObject* kept_bytes(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(tolvek_kept_bytes());
}

// The address of the registry entry for a descriptor: equal across modules
// exactly when they share one registry.
PyObject* intern_address(PyObject*, PyObject* logical) {
  // parse_logical resolves the descriptor to its registry entry, and that entry's address becomes
  // a Python int, so tests can compare the numbers across modules.
  return guarded<PyObject*>(nullptr, [&] {
    const LogicalType* entry = parse_logical(logical);
    return PyLong_FromVoidPtr(const_cast<LogicalType*>(entry));
  });
}

// Each capsule carries a function pointer under its signature string as the capsule name, and a
// reader must give the same name to get the pointer back. With no destructor, the capsules never
// free what they point at. If any step fails, the Refs drop what was already built.
Ref capsule_table() {
  Ref table = check(PyDict_New());
  Ref to_cxx = check(PyCapsule_New(reinterpret_cast<void*>(&morsel_to_cxx), kMorselToCxxSignature, nullptr));
  Ref to_morsel = check(PyCapsule_New(reinterpret_cast<void*>(&cxx_to_morsel), kCxxToMorselSignature, nullptr));
  check_status(PyDict_SetItemString(table.get(), "morsel_to_cxx", to_cxx.get()));
  check_status(PyDict_SetItemString(table.get(), "cxx_to_morsel", to_morsel.get()));
  return table;
}

// The all-null entry ends the table. The "name(args)\n--\n\n" docstring form gives the text
// signature that inspect reads.
PyMethodDef module_methods[] = {
    {"memory_stats", memory_stats, METH_NOARGS,
     "memory_stats()\n--\n\nThe host runtime's accounting counters (blocks of 64 KiB or more)."},
    {"release_unused", release_unused, METH_NOARGS,
     "release_unused()\n--\n\nGives every block the vector allocator keeps for reuse back to the system."},
    {"kept_bytes", kept_bytes, METH_NOARGS,
     "kept_bytes()\n--\n\nThe bytes of the released blocks the vector allocator keeps for reuse, process-wide."},
    {"_capsule_round_trip", capsule_round_trip, METH_O,
     "_capsule_round_trip(morsel)\n--\n\nmorsel_to_cxx then cxx_to_morsel through the published capsules "
     "(for tests)."},
    {"_intern_address", intern_address, METH_O,
     "_intern_address(logical)\n--\n\nThe address of the interned descriptor (for tests)."},
    {"_testing_batch", testing_batch, METH_O,
     "_testing_batch(name)\n--\n\nA Morsel of a batch built in C++ the way the file reader builds them "
     "(for tests)."},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 gives the module no per-module state; everything it exposes lives in globals.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tolvek._native",
    "Native core of the tolvek packages: the Vector and Morsel types (public as\n"
    "tolvek.vectors.vector.Vector and tolvek.morsels.morsel.Morsel), TYPE_CODES, the\n"
    "capsule table __pyx_capi__ through which other extension modules convert a Morsel to\n"
    "a C++ batch and back, memory_stats(), the host runtime's accounting counters\n"
    "(public as tolvek.memory.stats()), release_unused(), which gives the allocator's kept\n"
    "blocks back (tolvek.memory.release_unused()), kept_bytes(), the bytes those blocks hold\n"
    "(tolvek.memory.kept_bytes()), and CXX_THREAD_STATE_STATIC, whether\n"
    "the C++ runtime's per-thread state is static (tolvek.memory.CXX_THREAD_STATE_STATIC).",
    -1,
    module_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tolvek_py

// The order matters. The hooks are promoted before anything allocates, and the static block is
// tried before guarded, whose throws and catches would use libstdc++'s thread-locals and make the
// loader refuse it.
PyMODINIT_FUNC PyInit__native() {
  using namespace tolvek_py;
  publish_runtime_hooks();
  make_cxx_thread_state_static();
  return guarded<PyObject*>(nullptr, [&] {
    // ready_morsel_type passes on PyType_Ready's failure, which leaves a Python error set;
    // throwing PyErrorSet reports that error.
    if (!ready_vector_type() || !ready_morsel_type() || !ready_buffer_type() || !ready_datetime_api()) {
      throw PyErrorSet{};
    }
    Ref module = check(PyModule_Create(&module_def));
    // PyModule_AddObjectRef takes a reference of its own, so the static type objects keep theirs,
    // and each Ref here still drops its own at scope end.
    check_status(PyModule_AddObjectRef(module.get(), "Vector", reinterpret_cast<PyObject*>(&VectorType)));
    check_status(PyModule_AddObjectRef(module.get(), "Morsel", reinterpret_cast<PyObject*>(&MorselType)));
    Ref table = capsule_table();
    check_status(PyModule_AddObjectRef(module.get(), "__pyx_capi__", table.get()));
    Ref codes = type_code_dict();
    check_status(PyModule_AddObjectRef(module.get(), "TYPE_CODES", codes.get()));
    // The flag is read only after make_cxx_thread_state_static above has had its chance to set it.
    check_status(PyModule_AddObjectRef(module.get(), "CXX_THREAD_STATE_STATIC",
                                       g_cxx_thread_state_static ? Py_True : Py_False));
    return module.release();
  });
}
