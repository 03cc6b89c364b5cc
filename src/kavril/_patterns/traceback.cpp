// Traceback entries for failures inside the module: each one a frame of an
// empty code object, so that the host prints the file, function and line.
#include "traceback.hpp"

#include "constants.hpp"
#include "ref.hpp"
#include "state.hpp"

#include <Python.h>
#include <frameobject.h>

namespace kavril {

void add_traceback_entry(const char *funcname, int line) noexcept
{
    PyThreadState *tstate = PyThreadState_GetUnchecked();
    // Out of the way while the code object is made, so that a failure there
    // is not mixed with the exception being reported.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) {
        return;
    }
    Ref code = Ref::steal(PyCode_NewEmpty(source_file_name, funcname, line));
    if (!code) {
        return;
    }
    PyErr_SetRaisedException(exc.release());
    Ref frame = Ref::steal(PyFrame_New(tstate, reinterpret_cast<PyCodeObject *>(code.get()),
                                       state.module_dict.get(), nullptr));
    if (!frame) {
        return;
    }
    // The frame's line comes from the code object's first line: 3.14 has no
    // public call that sets a frame's line outside a trace function.
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

}  // namespace kavril
