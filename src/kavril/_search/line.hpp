// A line as it is read, before its line feed: cleaned of terminal control
// (clean mode), its first `head_limit` bytes held. Carriage returns after
// those are counted, not held, while they may still be the line's end; any
// other byte there cuts the line, which then stays as it is until its line
// feed.
#pragma once

#include "array.hpp"

#include <cstddef>
#include <cstdint>

namespace kavril::engine {

// Text searched per line, in characters, and the bytes held for it: enough
// for that many characters of UTF-8.
constexpr size_t line_limit = 4096;
constexpr size_t head_limit = 4 * line_limit;

constexpr uint8_t escape = 0x1b;
constexpr uint8_t backspace = 0x08;

// Where the escape sequence that starts at p[at] (an ESC) ends: CSI, OSC (to
// BEL), DCS, SOS, PM and APC (to the ESC of their ST), the other escapes. No
// sequence reaches past a line feed.
size_t sequence_end(const uint8_t *p, size_t at, size_t n) noexcept;

// Whether clean mode removes the byte outside a sequence: NUL, BEL, DEL.
constexpr bool is_control(uint8_t c) noexcept { return c == 0x00 || c == 0x07 || c == 0x7f; }

// Appends p[0, n) less its sequences and control bytes; a backspace stays.
bool remove_control(const uint8_t *p, size_t n, Array<uint8_t> &out) noexcept;

// Whether clean mode changes anything in p[0, n) but its backspaces.
bool has_control(const uint8_t *p, size_t n) noexcept;

struct Line {
    Array<uint8_t> head;
    size_t crs = 0;
    bool cut = false;
    // The start of a sequence the next bytes complete: its introducer.
    uint8_t held[2] = {0, 0};
    uint8_t held_size = 0;

    void reset() noexcept;
    // Adds bytes that hold no line feed; the lowest index of the head that
    // changed (its old length when bytes were only appended), or -1 when out
    // of memory. `scratch` is working space.
    ptrdiff_t add(const uint8_t *p, size_t n, bool clean, Array<uint8_t> &scratch) noexcept;
    // The same for bytes cleaned already but for their backspaces.
    ptrdiff_t add_cleaned(const uint8_t *p, size_t n) noexcept;
    // The head without the carriage returns at its end, as an unfinished
    // line's text is taken (a cut line keeps them: they are its content).
    size_t text_size() const noexcept;

private:
    bool put(const uint8_t *p, size_t n) noexcept;
};

// The length of the character at the end of a non-empty head: a UTF-8
// sequence, or one byte that is not UTF-8.
size_t last_character(const uint8_t *head, size_t n) noexcept;

}  // namespace kavril::engine
