// A function object for a C function that binds like a Python function:
// looked up on an instance it gives a bound method, on its class itself.
#pragma once

#include "ref.hpp"

namespace kavril {

// `def` must use METH_FASTCALL | METH_KEYWORDS; its C function receives the
// function object first and every argument, a bound instance included, in
// the vector. New reference, or empty with an exception set.
Ref new_function(PyMethodDef *def, PyObject *name, PyObject *qualname, PyObject *module,
                 PyObject *globals, PyObject *code) noexcept;

}  // namespace kavril
