/*
 * Literals are packed end to end as they are added, then indexed by their first two bytes and
 * grouped by first byte, which is what the scan reads.
 */
#include "literals.hpp"

namespace kavril::engine {

bool LiteralSet::add(const uint8_t *p, size_t n) noexcept
{
    // The leading 0 lets each size be the difference of two neighbouring offsets, so there is one
    // more offset than literals.
    if (starts_.empty() && !starts_.push(0)) {
        return false;
    }
    if (!text_.append(p, n) || !starts_.push(static_cast<uint32_t>(text_.size()))) {
        return false;
    }
    if (n > longest_) {
        longest_ = n;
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
            // "ab" gives key 0x6162: word 389, bit 34.
            uint32_t key = uint32_t{b[0]} << 8 | b[1];
            pairs_[key >> 6] |= uint64_t{1} << (key & 63);
        }
    }
    // Counting sort by first byte: "ab", "b", "ac" put a's ids at 0 to 1 and b's at 2.
    first_begin_[0] = 0;
    for (int c = 0; c < 256; ++c) {
        first_begin_[c + 1] = first_begin_[c] + counts[c];
    }
    // A copy, since placing ids advances it while the scan needs the group starts intact.
    uint32_t fill[256];
    for (int c = 0; c < 256; ++c) {
        fill[c] = first_begin_[c];
    }
    for (size_t id = 0; id < count(); ++id) {
        by_first_[fill[bytes(id)[0]]++] = static_cast<uint32_t>(id);
    }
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
