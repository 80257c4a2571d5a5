// The argument matcher every method and constructor uses: it assigns the
// positional and keyword arguments of a call to a fixed parameter list and
// raises the interpreter's TypeErrors for missing, surplus, repeated and
// unknown arguments. Conversion of the matched objects is the caller's job,
// through `convert_arg`, which adds the "argument 'NAME': " prefix.
//
// The same parameter list gives the text signature of a docstring
// (`method_doc` and its kin below), so that what `inspect.signature` shows
// is what the matcher accepts.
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
// optional. `defaults` serves the text signature alone: what an absent
// optional parameter stands for, shown as None where it is null.
template <std::size_t N>
struct Signature {
    const char* function;
    std::array<const char*, N> names;
    std::size_t required = N;
    std::size_t positional_only = 0;
    std::size_t keyword_only = 0;
    std::array<const char*, N> defaults{};

    std::array<PyObject*, N> match(const FastArgs& call) const {
        std::array<PyObject*, N> out{};
        match_arguments(SignatureView{function, names.data(), N, required, positional_only, keyword_only}, call,
                        out.data());
        return out;
    }

    // The method's own name: `function` after its last '.'.
    [[nodiscard]] constexpr const char* name() const noexcept {
        const char* last = function;
        for (const char* p = function; *p != '\0'; ++p) {
            if (*p == '.') last = p + 1;
        }
        return last;
    }

    [[nodiscard]] constexpr bool well_formed() const noexcept {
        const std::size_t positional = N - keyword_only;
        return keyword_only <= N && required <= positional && positional_only <= positional;
    }
};

// A string literal as a template argument.
template <std::size_t N>
struct Literal {
    char text[N];
    consteval Literal(const char (&s)[N]) noexcept {  // implicit: a literal converts
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

namespace text_signature {

// What comes before the parameters: the bound instance of a method, the
// class of a class method, nothing for a constructor or a module function.
enum class Receiver { none, self, cls };

// Writes into `out`, or only counts when it is null.
class Writer {
public:
    constexpr explicit Writer(char* out) noexcept : out_(out) {}
    constexpr void put(const char* text) noexcept {
        for (; *text != '\0'; ++text, ++size_) {
            if (out_ != nullptr) out_[size_] = *text;
        }
    }
    [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }

private:
    char* out_;
    std::size_t size_ = 0;
};

// "NAME($self, a, b=None, /, *, c='c')\n--\n\nBODY": the form the interpreter
// takes a text signature from.
template <std::size_t N>
constexpr void write(Writer& w, const Signature<N>& sig, Receiver receiver, const char* body) noexcept {
    const char* separator = "";
    auto item = [&](const char* text) {
        w.put(separator);
        w.put(text);
        separator = ", ";
    };
    w.put(sig.name());
    w.put("(");
    if (receiver == Receiver::self) item("$self");
    if (receiver == Receiver::cls) item("$cls");
    for (std::size_t i = 0; i < N; ++i) {
        if (sig.keyword_only > 0 && i == N - sig.keyword_only) item("*");
        item(sig.names[i]);
        if (i >= sig.required) {
            w.put("=");
            w.put(sig.defaults[i] != nullptr ? sig.defaults[i] : "None");
        }
        if (i + 1 == sig.positional_only) item("/");
    }
    w.put(")\n--\n\n");
    w.put(body);
}

template <const auto& Sig, Receiver R, Literal Body>
constexpr auto make() noexcept {
    static_assert(Sig.well_formed());
    constexpr std::size_t size = [] {
        Writer counter(nullptr);
        write(counter, Sig, R, Body.text);
        return counter.size();
    }();
    std::array<char, size + 1> text{};
    Writer writer(text.data());
    write(writer, Sig, R, Body.text);
    return text;
}

template <const auto& Sig, Receiver R, Literal Body>
inline constexpr auto doc = make<Sig, R, Body>();

}  // namespace text_signature

// Docstrings whose text signature is made from the parameter list `Sig`,
// followed by `Body`: of a method, a class method, and a constructor or
// module function.
template <const auto& Sig, Literal Body = "">
inline constexpr const char* method_doc = text_signature::doc<Sig, text_signature::Receiver::self, Body>.data();
template <const auto& Sig, Literal Body = "">
inline constexpr const char* class_method_doc = text_signature::doc<Sig, text_signature::Receiver::cls, Body>.data();
template <const auto& Sig, Literal Body = "">
inline constexpr const char* function_doc = text_signature::doc<Sig, text_signature::Receiver::none, Body>.data();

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
