// The core pattern set: what the initialiser of KavrilCorePatterns assigns,
// in order.
#pragma once

#include "constants.hpp"
#include "line_table.hpp"

#include <iterator>

namespace kavril {

// Assigned in this order; the line each one reports is in line_table.hpp.
struct Assignment {
    Const name;
    Const text;
};

inline constexpr Assignment core_assignments[] = {
    {Const::useracess, Const::core_useracess},
    {Const::escape_char, Const::core_escape_char},
    {Const::username, Const::core_username},
    {Const::password, Const::core_password},
    {Const::bad_passwords, Const::core_bad_passwords},
    {Const::press_return, Const::core_press_return},
    {Const::press_enter, Const::core_press_enter},
    {Const::more_prompt, Const::core_more_prompt},
    {Const::connection_refused, Const::core_connection_refused},
    {Const::confirm_prompt, Const::core_confirm_prompt},
    {Const::confirm_prompt_y_n, Const::core_confirm_prompt_y_n},
    {Const::yes_no_prompt, Const::core_yes_no_prompt},
    {Const::permission_denied, Const::core_permission_denied},
    {Const::login_incorrect, Const::core_login_incorrect},
    {Const::rommon_prompt, Const::core_rommon_prompt},
    {Const::setup_dialog, Const::core_setup_dialog},
};
static_assert(std::size(core_assignments) == std::size(init_assignment_lines),
              "one source line per assignment");

// Makes the initialiser's code object (kept in the process-wide state).
// 0, or -1 with an exception set.
int make_init_code() noexcept;

// Module body: the class KavrilCorePatterns, stored in the module's dict.
// 0, or the source line of the failed step with an exception set.
int create_core_patterns_class() noexcept;

}  // namespace kavril
