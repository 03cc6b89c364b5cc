// The core pattern set: what the initialiser of KavrilCorePatterns assigns,
// in order, and the source lines its code object and traceback entries report.
#pragma once

#include "constants.hpp"

#include <array>
#include <cstddef>

namespace kavril {

struct Assignment {
    Const name;
    Const text;
    int line;  // reported when this assignment fails
};

inline constexpr int init_first_line = 16;  // also the line of argument errors

inline constexpr Assignment core_assignments[] = {
    {Const::useracess, Const::core_useracess, 17},
    {Const::escape_char, Const::core_escape_char, 18},
    {Const::username, Const::core_username, 19},
    {Const::password, Const::core_password, 20},
    {Const::bad_passwords, Const::core_bad_passwords, 22},
    {Const::press_return, Const::core_press_return, 23},
    {Const::press_enter, Const::core_press_enter, 24},
    {Const::more_prompt, Const::core_more_prompt, 26},
    {Const::connection_refused, Const::core_connection_refused, 27},
    {Const::confirm_prompt, Const::core_confirm_prompt, 30},
    {Const::confirm_prompt_y_n, Const::core_confirm_prompt_y_n, 33},
    {Const::yes_no_prompt, Const::core_yes_no_prompt, 34},
    {Const::permission_denied, Const::core_permission_denied, 35},
    {Const::login_incorrect, Const::core_login_incorrect, 36},
    {Const::rommon_prompt, Const::core_rommon_prompt, 37},
    {Const::setup_dialog, Const::core_setup_dialog, 38},
};

// The initialiser's location table in the host's format: one code unit on
// the first line, then one on each assignment's line. Every entry is of the
// "no column" kind (13): a header byte, then the line delta as a signed varint.
struct LineTable {
    std::array<char, 128> bytes{};
    std::size_t size = 0;
    std::size_t code_units = 0;

    constexpr void add_line(int delta)
    {
        bytes[size++] = static_cast<char>(0x80 | (13 << 3) | 0);  // one code unit
        unsigned v = delta < 0 ? (unsigned(-delta) << 1) | 1u : unsigned(delta) << 1;
        while (v >= 0x40) {
            bytes[size++] = static_cast<char>(0x40 | (v & 0x3f));
            v >>= 6;
        }
        bytes[size++] = static_cast<char>(v);
        ++code_units;
    }
};

constexpr LineTable make_init_line_table()
{
    LineTable table;
    int previous = init_first_line;
    table.add_line(0);
    for (const Assignment &a : core_assignments) {
        table.add_line(a.line - previous);
        previous = a.line;
    }
    return table;
}

inline constexpr LineTable init_line_table = make_init_line_table();

// Makes the initialiser's code object (kept in the process-wide state).
// 0, or -1 with an exception set.
int make_init_code() noexcept;

// Module body: the class KavrilCorePatterns, stored in the module's dict.
// 0, or the source line of the failed step with an exception set.
int create_core_patterns_class() noexcept;

}  // namespace kavril
