/*
 * Decodes a line's bytes into the string that the patterns are searched on. line_text() settles
 * which bytes count and whether the line is complete, then decode() tries strict UTF-8 and falls
 * back to replacement only on an error. That way a U+FFFD already present in valid input is not
 * reported as a replacement.
 */
#include "text.hpp"

#include "line.hpp"

#include <cstring>

namespace kavril::engine {

// The bytes are ORed together and their top bits tested once at the end; empty input counts as
// ASCII.
bool is_ascii(const uint8_t *p, size_t n) noexcept
{
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        any |= word;
    }
    for (; i < n; ++i) {
        any |= p[i];
    }
    return (any & 0x8080808080808080u) == 0;
}

namespace {

Ref decode_replace(const char *raw, Py_ssize_t n, bool final) noexcept
{
    if (final) {
        return Ref::steal(PyUnicode_DecodeUTF8(raw, n, "replace"));
    }
    // Passing `consumed` makes the decoder stop before an unfinished last character instead of
    // replacing it.
    Py_ssize_t consumed = 0;
    return Ref::steal(PyUnicode_DecodeUTF8Stateful(raw, n, "replace", &consumed));
}

}  // namespace

Ref decode(const uint8_t *raw, size_t size, bool final, bool *replaced, bool *cut) noexcept
{
    const char *s = reinterpret_cast<const char *>(raw);
    Py_ssize_t n = static_cast<Py_ssize_t>(size);
    Ref text;
    Py_ssize_t bad = -1;  // characters before the first replacement
    // *replaced is only ever set, not cleared, so once it is true the strict attempt has nothing
    // to tell.
    if (*replaced || is_ascii(raw, size)) {
        text = decode_replace(s, n, final);
    } else {
        Py_ssize_t consumed = 0;
        text = Ref::steal(final ? PyUnicode_DecodeUTF8(s, n, "strict")
                                : PyUnicode_DecodeUTF8Stateful(s, n, "strict", &consumed));
        if (!text) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
                return Ref();
            }
            // Taking the exception also clears it, so the second decoding starts with none
            // pending.
            Ref error = Ref::steal(PyErr_GetRaisedException());
            Py_ssize_t start = 0;
            if (PyUnicodeDecodeError_GetStart(error.get(), &start) < 0) {
                return Ref();
            }
            // What comes before the error is UTF-8: a character per lead byte.
            bad = 0;
            // For the bytes c3 a9 ff the error starts at 2, and one lead byte before it gives bad
            // = 1.
            for (Py_ssize_t i = 0; i < start; ++i) {
                bad += (raw[i] & 0xc0) != 0x80;
            }
            text = decode_replace(s, n, final);
        }
    }
    if (!text) {
        return Ref();
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    if (cut != nullptr) {
        *cut = !final || length > static_cast<Py_ssize_t>(line_limit);
    }
    if (length > static_cast<Py_ssize_t>(line_limit)) {
        text = Ref::steal(PyUnicode_Substring(text.get(), 0, static_cast<Py_ssize_t>(line_limit)));
        if (!text) {
            return Ref();
        }
        length = static_cast<Py_ssize_t>(line_limit);
    }
    // A replacement past the shortened text does not count: bad = 4096 with length 4096 leaves the
    // flag alone.
    if (bad >= 0 && bad < length) {
        *replaced = true;
    }
    return text;
}

Ref line_text(const uint8_t *p, size_t n, bool feed_follows, bool cut, Array<uint8_t> &scratch,
              bool *replaced, bool *text_cut) noexcept
{
    if (cut) {
        return decode(p, n < head_limit ? n : head_limit, false, replaced, text_cut);
    }
    size_t end = n;
    while (end > 0 && p[end - 1] == '\r') {
        --end;
    }
    // Measured without the trailing carriage returns, so they alone do not make a line too long.
    if (end > head_limit) {
        return decode(p, head_limit, false, replaced, text_cut);
    }
    // Nothing was stripped and p[end] is the line feed, so the bytes are decoded in place.
    if (end == n && feed_follows) {
        return decode(p, end + 1, true, replaced, text_cut);
    }
    // Otherwise the content is copied to get its line feed right after it: "ab\r\r" becomes
    // "ab\n".
    scratch.clear();
    if (!scratch.reserve(end + 1) || !scratch.append(p, end) || !scratch.push('\n')) {
        return Ref();
    }
    return decode(scratch.data(), end + 1, true, replaced, text_cut);
}

}  // namespace kavril::engine
