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

    // Calls hit(id, at) for each literal found at p[at], at ascending.
    template <typename F>
    void scan(const uint8_t *p, size_t n, F &&hit) const noexcept
    {
        if (n == 0 || count() == 0) {
            return;
        }
        const uint64_t *pairs = pairs_.data();
        uint32_t key = p[0];
        for (size_t at = 0; at < n; ++at) {
            key = (key << 8 | (at + 1 < n ? p[at + 1] : 0)) & 0xffff;
            if (!((pairs[key >> 6] >> (key & 63)) & 1)) {
                continue;
            }
            uint8_t first = p[at];
            for (uint32_t k = first_begin_[first]; k < first_begin_[first + 1]; ++k) {
                uint32_t id = by_first_[k];
                size_t size = this->size(id);
                if (size <= n - at && std::memcmp(p + at, bytes(id), size) == 0) {
                    hit(static_cast<size_t>(id), at);
                }
            }
        }
    }

private:
    Array<uint8_t> text_;
    Array<uint32_t> starts_;
    Array<uint64_t> pairs_;  // 65,536 bits
    Array<uint32_t> by_first_;
    uint32_t first_begin_[257] = {};
    size_t longest_ = 0;
};

}  // namespace kavril::engine
