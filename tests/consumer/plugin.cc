// A module that a program loads and that carries its own copy of the library,
// as a plugin linked against the installed static libraries does: its entry
// points allocate and release through that copy.
#include <cstdint>

#include "tolvek/core/vector_alloc.h"

extern "C" void* plugin_alloc(uint64_t n) { return tolvek_malloc(n); }

extern "C" void plugin_free(void* p) { tolvek_free(p); }
