// Owned references to Python objects. An owned reference releases itself; a
// raw PyObject* in class code is always borrowed. Every use needs the
// interpreter lock, destruction included.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace varnel::ext {

// Thrown when a Python exception is set and the current entry point must
// return its error value. Carries nothing: the exception lives in the
// interpreter's error indicator.
struct PyErrorSet {};

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference; null means the call that made it failed.
    [[nodiscard]] static Ref steal(PyObject* p) {
        if (p == nullptr) throw PyErrorSet{};
        return Ref(p);
    }
    // Takes over a new reference that may be null, without failing.
    [[nodiscard]] static Ref adopt(PyObject* p) noexcept { return Ref(p); }
    // Takes a new reference to an object the caller only borrows.
    [[nodiscard]] static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A new reference to None, the usual result of builders.
[[nodiscard]] inline Ref none() noexcept { return Ref::borrow(Py_None); }

}  // namespace varnel::ext
