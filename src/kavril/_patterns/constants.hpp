// The module's constant table: every text the load, the module body and the
// initialiser use, made once per load attempt before the body runs.
#pragma once

#include "ref.hpp"

namespace kavril {

// The file that the initialiser's code object and every traceback entry name.
inline constexpr char source_file_name[] = "src/kavril/patterns";

enum class Const : int {
    // Names: interned.
    dunder_name,
    dunder_main,
    dunder_module,
    dunder_qualname,
    dunder_init,
    dunder_test,
    module_name,
    class_name,
    init_qualname,
    self,
    utils_module,
    AttributeDict,
    patterns,
    useracess,
    escape_char,
    username,
    password,
    bad_passwords,
    press_return,
    press_enter,
    more_prompt,
    connection_refused,
    confirm_prompt,
    confirm_prompt_y_n,
    yes_no_prompt,
    permission_denied,
    login_incorrect,
    rommon_prompt,
    setup_dialog,
    // Texts: not interned.
    dot,
    file_name,
    core_useracess,
    core_escape_char,
    core_username,
    core_password,
    core_bad_passwords,
    core_press_return,
    core_press_enter,
    core_more_prompt,
    core_connection_refused,
    core_confirm_prompt,
    core_confirm_prompt_y_n,
    core_yes_no_prompt,
    core_permission_denied,
    core_login_incorrect,
    core_rommon_prompt,
    core_setup_dialog,
    basic_escape_char,
    basic_username,
    basic_password,
    basic_bad_passwords,
    // Bytes.
    init_line_table,
    count
};

// Fills the table, replacing what an earlier, failed load attempt left.
// 0, or -1 with an exception set.
int prepare_constants() noexcept;

// Never released: the module definition has no free hook.
extern ProcessRef constant_table[static_cast<int>(Const::count)];

// A borrowed reference; valid once prepare_constants() has succeeded.
// Inline: the initialiser reads thirty-two of them per call.
inline PyObject *constant(Const c) noexcept
{
    return constant_table[static_cast<int>(c)].get();
}

}  // namespace kavril
