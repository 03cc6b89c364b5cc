#include "line.hpp"

#include <cstring>

namespace kavril::engine {

size_t sequence_end(const uint8_t *p, size_t at, size_t n) noexcept
{
    size_t j = at + 1;
    if (j == n) {
        return j;
    }
    uint8_t kind = p[j];
    if (kind == '[') {
        ++j;
        while (j < n && p[j] >= 0x20 && p[j] <= 0x3f) {
            ++j;
        }
        if (j < n && p[j] >= 0x40 && p[j] <= 0x7e) {
            ++j;
        }
        return j;
    }
    if (kind == ']') {
        ++j;
        while (j < n && p[j] != 0x07 && p[j] != escape && p[j] != '\n') {
            ++j;
        }
        if (j < n && p[j] == 0x07) {
            ++j;
        }
        return j;
    }
    if (kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        ++j;
        while (j < n && p[j] != escape && p[j] != '\n') {
            ++j;
        }
        return j;
    }
    while (j < n && p[j] >= 0x20 && p[j] <= 0x2f) {
        ++j;
    }
    if (j < n && p[j] >= 0x30 && p[j] <= 0x7e) {
        ++j;
    }
    return j;
}

namespace {

// What stands for a sequence cut short by the end of the bytes so far, to be
// completed by the next: its introducer (what a string or a CSI holds is
// removed anyway), or nothing if the sequence is complete.
size_t unfinished_sequence(const uint8_t *seq, size_t n, uint8_t *held) noexcept
{
    held[0] = escape;
    if (n == 1) {
        return 1;
    }
    uint8_t kind = seq[1];
    uint8_t last = seq[n - 1];
    if (kind == '[') {
        held[1] = '[';
        return n == 2 || !(last >= 0x40 && last <= 0x7e) ? 2 : 0;
    }
    if (kind == ']') {
        held[1] = ']';
        return n > 2 && last == 0x07 ? 0 : 2;
    }
    if (kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        held[1] = 'P';  // ends at its ST's ESC, which has not come
        return 2;
    }
    held[1] = ' ';
    return last >= 0x30 && last <= 0x7e ? 0 : 2;
}

}  // namespace

bool has_control(const uint8_t *p, size_t n) noexcept
{
    return std::memchr(p, escape, n) || std::memchr(p, 0x00, n) || std::memchr(p, 0x07, n) ||
           std::memchr(p, 0x7f, n);
}

namespace {

// Whether any of the 8 bytes of w is NUL, BEL or DEL.
bool word_has_control(uint64_t w) noexcept
{
    constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    auto zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
    return zero(w) | zero(w ^ (ones * 0x07)) | zero(w ^ (ones * 0x7f));
}

// Copies p[0, n), which holds no escape, less its control bytes.
uint8_t *copy_run(const uint8_t *p, size_t n, uint8_t *o) noexcept
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (word_has_control(w)) {
            break;
        }
        std::memcpy(o, p + i, 8);
        o += 8;
    }
    for (; i < n; ++i) {
        if (!is_control(p[i])) {
            *o++ = p[i];
        }
    }
    return o;
}

}  // namespace

bool remove_control(const uint8_t *p, size_t n, Array<uint8_t> &out) noexcept
{
    if (!out.reserve(out.size() + n)) {
        return false;
    }
    uint8_t *o = out.data() + out.size();
    size_t i = 0;
    // The runs between escapes are copied a word at a time; the sequences
    // (which BEL may end) are skipped whole.
    while (i < n) {
        const uint8_t *e = static_cast<const uint8_t *>(std::memchr(p + i, escape, n - i));
        size_t end = e ? static_cast<size_t>(e - p) : n;
        o = copy_run(p + i, end - i, o);
        if (e == nullptr) {
            break;
        }
        i = sequence_end(p, end, n);
    }
    out.set_size(static_cast<size_t>(o - out.data()));
    return true;
}

size_t last_character(const uint8_t *head, size_t n) noexcept
{
    if (head[n - 1] < 0x80) {
        return 1;
    }
    size_t start = n - 1;
    while (start + 4 > n && start > 0 && head[start] >= 0x80 && head[start] < 0xc0) {
        --start;
    }
    // One character exactly, strictly UTF-8, or the byte alone.
    size_t size = n - start;
    uint8_t lead = head[start];
    size_t want;
    uint8_t low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        want = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        want = 3;
        if (lead == 0xe0) {
            low = 0xa0;
        } else if (lead == 0xed) {
            high = 0x9f;
        }
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        want = 4;
        if (lead == 0xf0) {
            low = 0x90;
        } else if (lead == 0xf4) {
            high = 0x8f;
        }
    } else {
        return 1;
    }
    if (size != want || head[start + 1] < low || head[start + 1] > high) {
        return 1;
    }
    return size;
}

void Line::reset() noexcept
{
    // A long line's buffer is given back; a short one is kept for the next.
    if (head.capacity() > 1024) {
        head.release();
    }
    head.clear();
    crs = 0;
    cut = false;
    held_size = 0;
}

size_t Line::text_size() const noexcept
{
    size_t n = head.size();
    if (!cut) {
        while (n > 0 && head[n - 1] == '\r') {
            --n;
        }
    }
    return n;
}

bool Line::put(const uint8_t *p, size_t n) noexcept
{
    if (n == 0 || cut) {
        return true;
    }
    if (crs == 0) {
        size_t room = head_limit - head.size();
        if (n <= room) {
            return head.append(p, n);
        }
        if (!head.append(p, room)) {
            return false;
        }
        p += room;
        n -= room;
    }
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != '\r') {
            cut = true;
            return true;
        }
    }
    crs += n;
    return true;
}

ptrdiff_t Line::add_cleaned(const uint8_t *p, size_t n) noexcept
{
    ptrdiff_t changed = static_cast<ptrdiff_t>(head.size());
    const uint8_t *bs = static_cast<const uint8_t *>(std::memchr(p, backspace, n));
    if (bs == nullptr) {
        return put(p, n) ? changed : -1;
    }
    const uint8_t *end = p + n;
    if (!put(p, static_cast<size_t>(bs - p))) {
        return -1;
    }
    while (bs != nullptr) {
        if (cut) {
            break;
        }
        if (crs) {
            --crs;
        } else if (!head.empty()) {
            head.truncate(head.size() - last_character(head.data(), head.size()));
            if (static_cast<ptrdiff_t>(head.size()) < changed) {
                changed = static_cast<ptrdiff_t>(head.size());
            }
        }
        const uint8_t *piece = bs + 1;
        bs = static_cast<const uint8_t *>(std::memchr(piece, backspace, static_cast<size_t>(end - piece)));
        if (!put(piece, static_cast<size_t>((bs ? bs : end) - piece))) {
            return -1;
        }
    }
    return changed;
}

ptrdiff_t Line::add(const uint8_t *p, size_t n, bool clean, Array<uint8_t> &scratch) noexcept
{
    if (cut) {
        return static_cast<ptrdiff_t>(head.size());
    }
    if (!clean) {
        ptrdiff_t start = static_cast<ptrdiff_t>(head.size());
        return put(p, n) ? start : -1;
    }
    const uint8_t *data = p;
    if (held_size) {
        scratch.clear();
        if (!scratch.append(held, held_size) || !scratch.append(p, n)) {
            return -1;
        }
        held_size = 0;
        data = scratch.data();
        n = scratch.size();
    }
    // Only the last escape can reach the end: no sequence holds an ESC.
    const uint8_t *last = static_cast<const uint8_t *>(memrchr(data, escape, n));
    if (last != nullptr) {
        size_t at = static_cast<size_t>(last - data);
        if (sequence_end(data, at, n) == n) {
            uint8_t held_now[2] = {0, 0};
            size_t size = unfinished_sequence(data + at, n - at, held_now);
            if (size) {
                held[0] = held_now[0];
                held[1] = held_now[1];
                held_size = static_cast<uint8_t>(size);
                n = at;
            }
        }
    }
    if (!has_control(data, n)) {
        return add_cleaned(data, n);
    }
    // The cleaned bytes go after what the scratch holds, not over it.
    Array<uint8_t> cleaned;
    if (!remove_control(data, n, cleaned)) {
        return -1;
    }
    return add_cleaned(cleaned.data(), cleaned.size());
}

}  // namespace kavril::engine
