// The argument matcher every method and constructor uses: it assigns the
// positional and keyword arguments of a call to a fixed parameter list and
// raises the interpreter's TypeErrors for missing, surplus, repeated and
// unknown arguments. Conversion of the matched objects is the caller's job,
// through `convert_arg`, which adds the "argument 'NAME': " prefix.
#pragma once

#include "ext/ref.h"

#include <array>
#include <cstddef>
#include <vector>

namespace varnel::ext {

// One call as the interpreter's fast-call convention hands it over: `nargs`
// positional arguments, then one value per name in `kwnames` (may be null).
struct FastArgs {
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;
};

// A call made with an argument tuple and a keyword dict (type slots), laid
// out as a fast call. Holds strong references to the keyword values: the dict
// may belong to the caller and be changed by code run during conversions.
class TupleDictArgs {
public:
    TupleDictArgs(PyObject* args, PyObject* kwargs);
    [[nodiscard]] FastArgs view() const noexcept;

private:
    PyObject* tuple_;
    std::vector<PyObject*> stack_;
    std::vector<Ref> owned_;
    Ref kwnames_;
};

struct SignatureView {
    const char* function;  // as shown in messages, e.g. "Program.copy"
    const char* const* names;
    std::size_t count;
    std::size_t required;
    std::size_t positional_only;
    std::size_t keyword_only;
};

// Fills out[0..count) with borrowed references, null for an absent optional.
void match_arguments(const SignatureView& sig, const FastArgs& call, PyObject** out);

// A parameter list. The first `required` parameters must be given; the first
// `positional_only` are passed by position only (before a `/`), the last
// `keyword_only` by keyword only (after a `*`). Keyword-only parameters are
// optional.
template <std::size_t N>
struct Signature {
    const char* function;
    std::array<const char*, N> names;
    std::size_t required = N;
    std::size_t positional_only = 0;
    std::size_t keyword_only = 0;

    std::array<PyObject*, N> match(const FastArgs& call) const {
        std::array<PyObject*, N> out{};
        match_arguments(SignatureView{function, names.data(), N, required, positional_only, keyword_only}, call,
                        out.data());
        return out;
    }
};

// Runs `convert` on an argument; a TypeError it raises gets the prefix
// "argument 'NAME': ". Other exceptions pass unchanged.
void prefix_type_error(const char* name) noexcept;

template <class F>
auto convert_arg(const char* name, F&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const PyErrorSet&) {
        prefix_type_error(name);
        throw;
    }
}

}  // namespace varnel::ext
