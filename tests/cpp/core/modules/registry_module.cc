// A separately built shared object that interns descriptors through its own
// copy of the registry code.
#include "tolvek/core/logical_type.h"

extern "C" __attribute__((visibility("default"))) const LogicalType* REGISTRY_ENTRY(const LogicalType* d) {
  return logical_type_intern(*d);
}
