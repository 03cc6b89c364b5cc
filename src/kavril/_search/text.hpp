// Bytes to the text a line is searched as: UTF-8, with U+FFFD where the
// bytes are not UTF-8, exactly as the interpreter's "replace" decoder gives
// it, and no more than `line_limit` characters.
#pragma once

#include "ref.hpp"
#include "array.hpp"

#include <cstddef>
#include <cstdint>

namespace kavril::engine {

// The text of raw; not final: raw is the head of a longer line, and a
// character cut in two at its end is left out rather than replaced. Sets
// *replaced when the text holds a replacement; *cut when raw was not final or
// held more than line_limit characters.
Ref decode(const uint8_t *raw, size_t n, bool final, bool *replaced, bool *cut = nullptr) noexcept;

// The text searched for a complete line whose content (with the carriage
// returns of its end) is p[0, n): content and one line feed, or the head of
// a line longer than head_limit, or of a line cut at it. feed_follows: p[n]
// is its line feed; else the text is put together in scratch.
Ref line_text(const uint8_t *p, size_t n, bool feed_follows, bool cut, Array<uint8_t> &scratch,
              bool *replaced, bool *text_cut = nullptr) noexcept;

bool is_ascii(const uint8_t *p, size_t n) noexcept;

}  // namespace kavril::engine
