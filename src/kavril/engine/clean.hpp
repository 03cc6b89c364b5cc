// Output cleaned as clean mode searches it, for callers that need the bytes
// themselves (a command's echo and output, the secrets' masking).
#pragma once

#include <Python.h>

namespace kavril::engine {

// clean(data, /) -> bytes
PyObject *clean(PyObject *module, PyObject *data) noexcept;

}  // namespace kavril::engine
