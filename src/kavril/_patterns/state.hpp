// Process-wide state. The module keeps no per-module state: whichever module
// object is being executed or was executed last is the one the state is for.
// Nothing here is released at exit, because the definition has no free hook.
#pragma once

#include "ref.hpp"

namespace kavril {

struct ProcessState {
    ProcessRef held_module;      // the module under execution or executed; dropped on a failed load
    ProcessRef module_dict;      // its namespace: where attributes go, globals of our frames
    ProcessRef builtins_module;  // consulted for names missing from module_dict
    ProcessRef empty_tuple;      // bases of the class, empty fields of the code object
    ProcessRef empty_bytes;      // the code object's exception table
    ProcessRef init_code;        // code object of KavrilCorePatterns.__init__
};

extern ProcessState state;

}  // namespace kavril
