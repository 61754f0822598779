// Vectors as numpy arrays: zero-copy read-only views of dense fixed-width
// buffers, one copy for every other shape.
#pragma once
#include "tolvek/python/py_support.h"

#include "tolvek/python/vector_object.h"

namespace tolvek_py {

Ref to_numpy(const std::shared_ptr<const VectorCore>& core, bool zero_copy_only);
bool ready_buffer_type();

}  // namespace tolvek_py
