// Pickling and copying of the module's objects, through their saved form
// (core/serialize/saved.h). Every class reduces to the module function
// _lowlevel._reconstruct and the object's saved bytes: the classes name a
// package (`varnel`) that need not be importable where a pickle is loaded,
// while `_lowlevel` is, and _reconstruct is found there by its own module
// and name.
#pragma once

#include "ext/ref.h"

#include <string>
#include <string_view>

namespace varnel::ext {

// The function _reconstruct(data), bound to `module`; later reductions refer
// to the object made by the last call.
[[nodiscard]] Ref make_reconstruct(PyObject* module);

// (_reconstruct, (bytes,)): what __reduce__ returns.
[[nodiscard]] Ref reduce_to(const std::string& saved);

// A bytes-like object's contents, held while this lives.
class BytesArg {
public:
    explicit BytesArg(PyObject* o);
    ~BytesArg() { PyBuffer_Release(&view_); }
    BytesArg(const BytesArg&) = delete;
    BytesArg& operator=(const BytesArg&) = delete;

    [[nodiscard]] std::string_view bytes() const noexcept {
        return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_;
};

// Raises ValueError with the loader's message.
[[noreturn]] void raise_load_error(const std::string& message);

// The __reduce__ entries of the classes' method tables.
[[nodiscard]] PyMethodDef unitary_demand_reduce_method();
[[nodiscard]] PyMethodDef null_demand_reduce_method();
[[nodiscard]] PyMethodDef external_object_reduce_method();
[[nodiscard]] PyMethodDef matrix_procedure_reduce_method();
[[nodiscard]] PyMethodDef matrix_row_reduce_method();

}  // namespace varnel::ext
