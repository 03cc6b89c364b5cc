#pragma once

namespace kavril {

// Module body: imports AttributeDict from kavril.utils and publishes
// `patterns`, AttributeDict called with the four basic pattern texts.
// 0, or the source line of the failed step with an exception set.
int load_basic_patterns() noexcept;

}  // namespace kavril
