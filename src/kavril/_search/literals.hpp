// The literals that the patterns need, found in one pass over the bytes: a
// table of the byte pairs that start a literal says where one may start, and
// only there are the literals with that first byte compared.
#pragma once

#include "array.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavril::engine {

class LiteralSet {
public:
    // Adds a literal (non-empty, not added before); its id is the count so
    // far. finish() once all are in, before any scan.
    bool add(const uint8_t *p, size_t n) noexcept;
    bool finish() noexcept;

    size_t count() const noexcept { return starts_.empty() ? 0 : starts_.size() - 1; }
    size_t size(size_t id) const noexcept { return starts_[id + 1] - starts_[id]; }
    const uint8_t *bytes(size_t id) const noexcept { return text_.data() + starts_[id]; }
    size_t longest() const noexcept { return longest_; }
    // The id of these bytes, or count() if they are no literal of the set.
    size_t find(const uint8_t *p, size_t n) const noexcept;

    // Calls hit(id, at) for each literal found at p[at].
    template <typename F>
    void scan(const uint8_t *p, size_t n, F &&hit) const noexcept
    {
        if (n == 0 || count() == 0) {
            return;
        }
        if (shortest_ >= 2) {
            skip_scan(p, n, hit);
            return;
        }
        const uint64_t *pairs = pairs_.data();
        // The pair at each position but the last, whose second byte is none.
        for (size_t at = 0; at + 1 < n; ++at) {
            uint32_t key = uint32_t{p[at]} << 8 | p[at + 1];
            if ((pairs[key >> 6] >> (key & 63)) & 1) {
                compare(p, n, at, hit);
            }
        }
        uint32_t key = uint32_t{p[n - 1]} << 8;
        if ((pairs[key >> 6] >> (key & 63)) & 1) {
            compare(p, n, n - 1, hit);
        }
    }

private:
    // With every literal two bytes long or more: a window as long as the
    // shortest slides over the bytes, and the pair at its end says how far
    // it may move before a literal can start in it (0: one may start at
    // the window's start, and the literals that end their first window
    // with that pair are compared there).
    template <typename F>
    void skip_scan(const uint8_t *p, size_t n, F &hit) const noexcept
    {
        const size_t m = shortest_;
        const uint8_t *shift = shift_.data();
        for (size_t end = m - 1; end < n;) {
            uint32_t key = uint32_t{p[end - 1]} << 8 | p[end];
            uint8_t step = shift[key];
            if (step != 0) {
                end += step;
                continue;
            }
            size_t at = end + 1 - m;
            for (uint32_t k = window_begin(key); k < window_ids_.size() && (window_ids_[k] >> 32) == key; ++k) {
                size_t id = static_cast<size_t>(window_ids_[k] & 0xffffffffu);
                size_t size = this->size(id);
                if (size <= n - at && std::memcmp(p + at, bytes(id), size) == 0) {
                    hit(id, at);
                }
            }
            ++end;
        }
    }

    uint32_t window_begin(uint32_t key) const noexcept
    {
        // The first entry of the sorted (pair << 32 | id) list with this pair.
        uint32_t low = 0, high = static_cast<uint32_t>(window_ids_.size());
        uint64_t want = uint64_t{key} << 32;
        while (low < high) {
            uint32_t mid = low + (high - low) / 2;
            if (window_ids_[mid] < want) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return low;
    }

    template <typename F>
    void compare(const uint8_t *p, size_t n, size_t at, F &hit) const noexcept
    {
        uint8_t first = p[at];
        for (uint32_t k = first_begin_[first]; k < first_begin_[first + 1]; ++k) {
            uint32_t id = by_first_[k];
            size_t size = this->size(id);
            if (size <= n - at && std::memcmp(p + at, bytes(id), size) == 0) {
                hit(static_cast<size_t>(id), at);
            }
        }
    }

    Array<uint8_t> text_;
    Array<uint32_t> starts_;
    Array<uint64_t> pairs_;  // 65,536 bits
    Array<uint32_t> by_first_;
    uint32_t first_begin_[257] = {};
    size_t longest_ = 0;
    size_t shortest_ = 0;
    Array<uint8_t> shift_;          // per byte pair, for skip_scan
    Array<uint64_t> window_ids_;    // sorted: the pair ending a literal's first window << 32 | its id
};

}  // namespace kavril::engine
