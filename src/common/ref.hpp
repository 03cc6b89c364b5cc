// Counted references as values, so that every temporary is released on
// every path by scope alone.
//
// Rules of use:
// - A function that hands out a new reference returns `Ref`.
// - `Ref::steal` takes over a reference that a C-API call returned;
//   `Ref::borrow` takes a new reference to a borrowed pointer.
// - `release()` is the one way to hand ownership back to CPython.
// - `Ref` does not convert to `PyObject*` implicitly, so it cannot be passed
//   to Py_INCREF/Py_DECREF by mistake; use `get()` to lend the pointer.
#pragma once

#include <Python.h>

#include <utility>

namespace kavril {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.release()) {}
    Ref &operator=(Ref &&other) noexcept
    {
        Ref old(std::move(*this));
        p_ = other.release();
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    template <typename T>
    static Ref steal(T *p) noexcept { return Ref(reinterpret_cast<PyObject *>(p)); }
    static Ref borrow(PyObject *p) noexcept { return Ref(Py_XNewRef(p)); }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

// A reference kept for the life of the process. Replacing it releases the
// old one; it is never released at exit, because the interpreter may be gone
// by the time static destructors run.
class ProcessRef {
public:
    constexpr ProcessRef() noexcept = default;
    ProcessRef(const ProcessRef &) = delete;
    ProcessRef &operator=(const ProcessRef &) = delete;

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void set(Ref value) noexcept
    {
        PyObject *old = std::exchange(p_, value.release());
        Py_XDECREF(old);
    }
    void clear() noexcept { set(Ref()); }

private:
    PyObject *p_ = nullptr;
};

}  // namespace kavril
