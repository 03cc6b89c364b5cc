// Growable arrays of plain values on the interpreter's allocator, so that a
// failed allocation becomes a MemoryError rather than an abort, and shows in
// the interpreter's own accounting.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace kavril::engine {

// Keeps a contiguous buffer that grows through the interpreter's memory calls, and builds a bit
// set on top of it. Every growing call goes through reserve(), which alone allocates, so a false
// return means MemoryError is set and the elements are as they were. Growth may move the buffer,
// so pointers from data() do not outlast it. Bits stores 64 members to a word; its bulk operations
// take raw words and rely on the caller for equal length. Indices are not checked in either type.
template <typename T>
class Array {
    // Growth and append move elements as raw bytes, and no destructor runs on truncate or release.
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Array() noexcept = default;
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    Array(Array &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0))
    {
    }
    Array &operator=(Array &&other) noexcept
    {
        // Takes the old buffer first, to free it on return. In a self-move this empties `other`
        // too, so the array ends up empty.
        Array old(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }
    // A moved-from array holds null, which PyMem_Free ignores. The calling thread must hold the
    // interpreter's lock.
    ~Array() { PyMem_Free(data_); }

    T *data() noexcept { return data_; }
    const T *data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    size_t capacity() const noexcept { return capacity_; }
    T &operator[](size_t i) noexcept { return data_[i]; }
    const T &operator[](size_t i) const noexcept { return data_[i]; }
    // Needs a non-empty array: at size 0 the index would wrap round.
    T &back() noexcept { return data_[size_ - 1]; }

    // The reserving calls set MemoryError and return false when out of memory.
    bool reserve(size_t n) noexcept
    {
        if (n <= capacity_) {
            return true;
        }
        // Grows by half, so repeated pushes cost constant time on average: 8, 12, 18. A larger
        // request wins: from 12, reserve(100) gives 100.
        size_t grown = capacity_ < 8 ? 8 : capacity_ + capacity_ / 2;
        if (grown < n) {
            grown = n;
        }
        // The result stays apart from data_ because a failed realloc leaves the old block
        // allocated and still owned here.
        void *p = PyMem_Realloc(data_, grown * sizeof(T));
        if (p == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        data_ = static_cast<T *>(p);
        capacity_ = grown;
        return true;
    }
    // New elements are zero.
    bool resize(size_t n) noexcept
    {
        if (!reserve(n)) {
            return false;
        }
        if (n > size_) {
            // Also wipes what a truncate or clear left behind in the spare capacity.
            std::memset(static_cast<void *>(data_ + size_), 0, (n - size_) * sizeof(T));
        }
        size_ = n;
        return true;
    }
    // `values` must not point into this array, since reserve() may move the buffer before the
    // copy.
    bool append(const T *values, size_t n) noexcept
    {
        if (!reserve(size_ + n)) {
            return false;
        }
        // An empty append may come with null pointers, which memcpy does not allow even for zero
        // bytes.
        if (n != 0) {
            std::memcpy(static_cast<void *>(data_ + size_), values, n * sizeof(T));
        }
        size_ += n;
        return true;
    }
    bool push(T value) noexcept { return append(&value, 1); }
    // Takes the first n elements as written, after reserve(n).
    void set_size(size_t n) noexcept { size_ = n; }
    void truncate(size_t n) noexcept
    {
        if (n < size_) {
            size_ = n;
        }
    }
    void clear() noexcept { size_ = 0; }
    // Gives the memory back.
    void release() noexcept
    {
        PyMem_Free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    T *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A set of small integers (pattern or literal indices) as words of bits.
class Bits {
public:
    // Rounds up to whole words: 64 members take one word, 65 take two.
    bool resize(size_t count) noexcept { return words_.resize((count + 63) / 64); }
    size_t words() const noexcept { return words_.size(); }
    uint64_t *data() noexcept { return words_.data(); }
    const uint64_t *data() const noexcept { return words_.data(); }
    bool test(size_t i) const noexcept { return (words_[i / 64] >> (i % 64)) & 1; }
    // Member 70 is bit 6 of word 1.
    void set(size_t i) noexcept { words_[i / 64] |= uint64_t{1} << (i % 64); }
    void reset(size_t i) noexcept { words_[i / 64] &= ~(uint64_t{1} << (i % 64)); }
    void clear() noexcept
    {
        for (size_t w = 0; w < words_.size(); ++w) {
            words_[w] = 0;
        }
    }
    bool any() const noexcept
    {
        for (size_t w = 0; w < words_.size(); ++w) {
            if (words_[w]) {
                return true;
            }
        }
        return false;
    }
    void assign(const uint64_t *from) noexcept
    {
        for (size_t w = 0; w < words_.size(); ++w) {
            words_[w] = from[w];
        }
    }
    void merge(const uint64_t *from) noexcept
    {
        for (size_t w = 0; w < words_.size(); ++w) {
            words_[w] |= from[w];
        }
    }
    // Adds what `from` holds and `except` does not.
    void merge_except(const uint64_t *from, const uint64_t *except) noexcept
    {
        for (size_t w = 0; w < words_.size(); ++w) {
            words_[w] |= from[w] & ~except[w];
        }
    }
    void keep(const uint64_t *mask) noexcept
    {
        for (size_t w = 0; w < words_.size(); ++w) {
            words_[w] &= mask[w];
        }
    }
    // Calls f(i) for each member, in ascending order; f returns false to stop.
    template <typename F>
    bool each(F &&f) const noexcept
    {
        for (size_t w = 0; w < words_.size(); ++w) {
            // Works on a copy, so f may change the set: changes to the current word go unseen,
            // those to later words are visited.
            uint64_t word = words_[w];
            while (word) {
                size_t i = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
                // Clears the lowest set bit, as 1100 becomes 1000, and so ends the loop before ctz
                // could meet zero.
                word &= word - 1;
                if (!f(i)) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    Array<uint64_t> words_;
};

}  // namespace kavril::engine
