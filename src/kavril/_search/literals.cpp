/*
 * Builds the indexes that a scan for many literals reads. Adding puts the bytes into one buffer;
 * finish() then derives the pair bitmap with ids grouped by first byte, and, when the shortest
 * literal has two bytes or more, the shift table and sorted window list. A literal added after
 * finish() would be in none of these.
 */
#include "literals.hpp"

#include <algorithm>

namespace kavril::engine {

bool LiteralSet::add(const uint8_t *p, size_t n) noexcept
{
    // With a leading 0, literal id spans starts_[id] to starts_[id + 1]: after "ab" and "cde" the
    // offsets are 0, 2, 5.
    if (starts_.empty() && !starts_.push(0)) {
        return false;
    }
    if (!text_.append(p, n) || !starts_.push(static_cast<uint32_t>(text_.size()))) {
        return false;
    }
    if (n > longest_) {
        longest_ = n;
    }
    if (shortest_ == 0 || n < shortest_) {
        shortest_ = n;
    }
    return true;
}

bool LiteralSet::finish() noexcept
{
    if (!pairs_.resize(65536 / 64) || !by_first_.resize(count())) {
        return false;
    }
    uint32_t counts[256] = {};
    for (size_t id = 0; id < count(); ++id) {
        const uint8_t *b = bytes(id);
        ++counts[b[0]];
        if (size(id) == 1) {
            // Whatever follows it.
            for (uint32_t next = 0; next < 256; ++next) {
                uint32_t key = uint32_t{b[0]} << 8 | next;
                pairs_[key >> 6] |= uint64_t{1} << (key & 63);
            }
        } else {
            uint32_t key = uint32_t{b[0]} << 8 | b[1];
            pairs_[key >> 6] |= uint64_t{1} << (key & 63);
        }
    }
    first_begin_[0] = 0;
    for (int c = 0; c < 256; ++c) {
        first_begin_[c + 1] = first_begin_[c] + counts[c];
    }
    // Filling advances a copy, so first_begin_ keeps the group bounds that compare() reads.
    uint32_t fill[256];
    for (int c = 0; c < 256; ++c) {
        fill[c] = first_begin_[c];
    }
    for (size_t id = 0; id < count(); ++id) {
        by_first_[fill[bytes(id)[0]]++] = static_cast<uint32_t>(id);
    }
    if (shortest_ < 2) {
        return true;
    }
    // A window of the shortest length m ends in a pair; where that pair
    // stands in a literal's first m bytes says how far a literal can still
    // start; a pair in none lets the window move by m - 1.
    const size_t m = shortest_;
    // A step is stored in one byte; capping it at 255 only moves the window less, so no start is
    // passed over.
    size_t most = m - 1 < 255 ? m - 1 : 255;
    if (!shift_.resize(65536) || !window_ids_.resize(count())) {
        return false;
    }
    std::memset(shift_.data(), static_cast<int>(most), 65536);
    for (size_t id = 0; id < count(); ++id) {
        const uint8_t *b = bytes(id);
        // The smallest step over all literals wins: with m = 3, "abc" gives "ab" step 1 and "bc"
        // step 0, where the scan compares.
        for (size_t q = 1; q < m; ++q) {
            uint32_t key = uint32_t{b[q - 1]} << 8 | b[q];
            size_t step = m - 1 - q;
            if (step < shift_[key]) {
                shift_[key] = static_cast<uint8_t>(step);
            }
        }
        uint32_t key = uint32_t{b[m - 2]} << 8 | b[m - 1];
        window_ids_[id] = uint64_t{key} << 32 | id;
    }
    std::sort(window_ids_.data(), window_ids_.data() + window_ids_.size());
    return true;
}

size_t LiteralSet::find(const uint8_t *p, size_t n) const noexcept
{
    for (size_t id = 0; id < count(); ++id) {
        if (size(id) == n && std::memcmp(bytes(id), p, n) == 0) {
            return id;
        }
    }
    return count();
}

}  // namespace kavril::engine
