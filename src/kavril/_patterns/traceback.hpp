#pragma once

namespace kavril {

// Adds an entry for `funcname` at `line` (file "src/kavril/patterns") in front
// of the pending exception's traceback. Call only with an exception pending;
// if the entry cannot be made, the exception of that failure is left pending.
void add_traceback_entry(const char *funcname, int line) noexcept;

}  // namespace kavril
