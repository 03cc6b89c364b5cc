// Output cleaned as clean mode cleans it, for callers that need the bytes
// themselves (a command's echo and output, the secrets' masking, the
// transcript): each line whole, where a search holds only its head.
#pragma once

#include <Python.h>

namespace kavril::engine {

// clean(data, /) -> bytes
PyObject *clean(PyObject *module, PyObject *data) noexcept;

}  // namespace kavril::engine
