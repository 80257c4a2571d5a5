// Raising Python exceptions from binding code, and the one place where a
// native failure becomes a Python exception. Binding code signals failure by
// setting the interpreter's error indicator and throwing PyErrorSet; every
// entry point the interpreter calls goes through `guarded`, which catches
// everything so that no C++ exception reaches the interpreter.
#pragma once

#include "ext/ref.h"

#include <new>
#include <string_view>
#include <type_traits>

namespace varnel::ext {

// Sets an exception of `type` with `message` (UTF-8, may hold any byte the
// caller's text holds, NUL included) and throws PyErrorSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// The same with a message made by PyUnicode_FromFormat.
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// Sets the Python exception for the C++ exception being handled. Call only
// from a catch block.
void set_error_from_current_exception() noexcept;

// The error value an entry point returns to the interpreter.
template <class R>
constexpr R error_value() noexcept {
    if constexpr (std::is_pointer_v<R>) return nullptr;
    else return static_cast<R>(-1);
}

// Runs `body` and returns its result; on any failure returns the error value
// with a Python exception set.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return error_value<R>();
    }
}

}  // namespace varnel::ext
