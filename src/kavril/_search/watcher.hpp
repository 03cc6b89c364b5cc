// One stream's state: the line not yet ended, what has fired on it, and the
// table of patterns it is searched with.
#pragma once

#include <Python.h>

namespace kavril::engine {

extern PyType_Spec watcher_spec;

// The table type, which a Watcher's table must be; set by the module.
extern PyTypeObject *table_type;

// Names the searches' results are asked for; set by the module.
bool intern_names() noexcept;

}  // namespace kavril::engine
