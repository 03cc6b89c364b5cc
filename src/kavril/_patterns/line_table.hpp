// The source lines of the initialiser of KavrilCorePatterns, and its location
// table in the host's format, encoded at compile time. Kept below both the
// constant table, which holds the table's bytes, and the class, which reports
// the lines.
#pragma once

#include <array>
#include <cstddef>

namespace kavril {

inline constexpr int init_first_line = 16;  // also the line of argument errors

// One line per assignment, in the order the initialiser makes them.
inline constexpr int init_assignment_lines[] = {17, 18, 19, 20, 22, 23, 24, 26,
                                                27, 30, 33, 34, 35, 36, 37, 38};

// One code unit on the first line, then one on each assignment's line. Every
// entry is of the "no column" kind (13): a header byte, then the line delta
// as a signed varint.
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
    for (int line : init_assignment_lines) {
        table.add_line(line - previous);
        previous = line;
    }
    return table;
}

inline constexpr LineTable init_line_table = make_init_line_table();

}  // namespace kavril
