#include "clean.hpp"

#include "ref.hpp"
#include "array.hpp"
#include "line.hpp"

#include <cstring>

namespace kavril::engine {

namespace {

// Appends the line p[0, n) with each backspace taken out together with the
// character before it (never past the line's start), however long the line
// is: unlike a line searched, nothing of it is cut.
bool append_erased(const uint8_t *p, size_t n, Array<uint8_t> &out) noexcept
{
    size_t start = out.size();
    const uint8_t *end = p + n;
    while (true) {
        const uint8_t *bs = static_cast<const uint8_t *>(std::memchr(p, backspace, static_cast<size_t>(end - p)));
        if (!out.append(p, static_cast<size_t>((bs ? bs : end) - p))) {
            return false;
        }
        if (bs == nullptr) {
            return true;
        }
        size_t size = out.size() - start;
        if (size != 0) {
            out.truncate(out.size() - last_character(out.data() + start, size));
        }
        p = bs + 1;
    }
}

}  // namespace

// Control sequences, NUL, BEL and DEL removed, and each backspace with the
// character before it on its line, the whole line kept. A sequence not
// finished at the end of data is removed.
PyObject *clean(PyObject *, PyObject *data) noexcept
{
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    const uint8_t *p = static_cast<const uint8_t *>(view.buf);
    size_t n = static_cast<size_t>(view.len);
    Array<uint8_t> cleaned, out;
    bool ok = remove_control(p, n, cleaned);
    PyBuffer_Release(&view);
    if (!ok) {
        return nullptr;
    }
    p = cleaned.data();
    n = cleaned.size();
    if (n == 0 || std::memchr(p, backspace, n) == nullptr) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(p), static_cast<Py_ssize_t>(n));
    }
    if (!out.reserve(n)) {
        return nullptr;
    }
    size_t start = 0;
    while (true) {
        const uint8_t *feed = static_cast<const uint8_t *>(std::memchr(p + start, '\n', n - start));
        size_t end = feed ? static_cast<size_t>(feed - p) : n;
        if (!append_erased(p + start, end - start, out)) {
            return nullptr;
        }
        if (feed == nullptr) {
            break;
        }
        if (!out.push('\n')) {
            return nullptr;
        }
        start = end + 1;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out.data()), static_cast<Py_ssize_t>(out.size()));
}

}  // namespace kavril::engine
