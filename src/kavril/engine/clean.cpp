#include "clean.hpp"

#include "../ref.hpp"
#include "array.hpp"
#include "line.hpp"

#include <cstring>

namespace kavril::engine {

// Control sequences, NUL, BEL and DEL removed, and each backspace with the
// character before it on its line (a line with backspaces is held as a line
// is: its head). A sequence not finished at the end of data is removed.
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
    size_t start = 0;
    while (true) {
        const uint8_t *feed = static_cast<const uint8_t *>(std::memchr(p + start, '\n', n - start));
        size_t end = feed ? static_cast<size_t>(feed - p) : n;
        const uint8_t *line = p + start;
        size_t size = end - start;
        if (std::memchr(line, backspace, size) != nullptr) {
            Line erased;
            if (erased.add_cleaned(line, size) < 0 || !out.append(erased.head.data(), erased.head.size())) {
                return nullptr;
            }
        } else if (!out.append(line, size)) {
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
