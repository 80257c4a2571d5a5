// Matching call arguments to parameter lists, with the interpreter's wording
// and order of checks: keyword problems first, then surplus positional
// arguments, then missing ones (surplus positional arguments first where
// there are keyword-only parameters).
#include "ext/args.h"

#include "ext/errors.h"

#include <string>
#include <utility>

namespace varnel::ext {
namespace {

// The type test comes first because PyUnicode_CompareWithASCIIString requires a str object.
bool is_named(PyObject* keyword, const char* name) {
    return PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, name) == 0;
}

// Index of the parameter named `keyword` among those that accept keywords, or -1.
Py_ssize_t find_keyword(const SignatureView& sig, PyObject* keyword) {
    // Skips the positional-only names at the front. With names a, b and positional_only 1, the
    // keyword b gives 1 and the keyword a gives -1.
    for (std::size_t i = sig.positional_only; i < sig.count; ++i) {
        if (is_named(keyword, sig.names[i])) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

// Consulted once find_keyword has given -1, to tell a positional-only name from an unknown one, as
// the two get different messages.
bool names_positional_only(const SignatureView& sig, PyObject* keyword) {
    for (std::size_t i = 0; i < sig.positional_only; ++i) {
        if (is_named(keyword, sig.names[i])) return true;
    }
    return false;
}

// Goes through all keywords again rather than reporting the first hit, so a call with a=1, b=2 on
// two positional-only parameters ends in 'a, b' within one pair of quotes.
[[noreturn]] void raise_positional_only_as_keyword(const SignatureView& sig, const FastArgs& call) {
    std::string names;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(call.kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(call.kwnames, k);
        if (names_positional_only(sig, keyword)) {
            if (!names.empty()) names += ", ";
            names += PyUnicode_AsUTF8(keyword);
        }
    }
    raise_format(PyExc_TypeError, "%s() got some positional-only arguments passed as keyword arguments: '%s'",
                 sig.function, names.c_str());
}

// Keyword-only parameters come last in the names, so with 5 parameters of which 2 are
// keyword-only, slots 0 to 2 can be filled by position.
Py_ssize_t positional_count(const SignatureView& sig) { return static_cast<Py_ssize_t>(sig.count - sig.keyword_only); }

[[noreturn]] void raise_too_many_positional(const SignatureView& sig, Py_ssize_t given) {
    const Py_ssize_t most = positional_count(sig);
    const auto least = static_cast<Py_ssize_t>(sig.required);
    const char* verb = given == 1 ? "was" : "were";
    // With 1 required, 3 positional and 4 given, the text reads "takes from 1 to 3 positional
    // arguments but 4 were given". When the two limits agree, a single number is named.
    if (least != most) {
        raise_format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given", sig.function,
                     least, most, given, verb);
    }
    raise_format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", sig.function, most,
                 most == 1 ? "" : "s", given, verb);
}

// Expects at least one empty slot among the first `required` entries of `out`, and lists every
// such parameter, not just the first.
[[noreturn]] void raise_missing(const SignatureView& sig, PyObject* const* out) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (out[i] == nullptr) missing.push_back(sig.names[i]);
    }
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        // Gives 'a' for one name, 'a' and 'b' for two, and 'a', 'b', and 'c' for three, with a
        // comma before the last "and" only from three names on.
        if (i > 0) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        list += '\'';
        list += missing[i];
        list += '\'';
    }
    raise_format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", sig.function,
                 static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", list.c_str());
}

}  // namespace

// Turns a tuple and dict call into the flat layout of match_arguments: positional values, then
// keyword values, with the keyword names in a separate tuple. Either pointer may be null. Without
// keywords nothing is copied, and view() points into the tuple itself.
TupleDictArgs::TupleDictArgs(PyObject* args, PyObject* kwargs) : tuple_(args) {
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return;
    stack_.reserve(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) stack_.push_back(PyTuple_GET_ITEM(args, i));
    kwnames_ = Ref::steal(PyTuple_New(nkw));
    owned_.reserve(static_cast<std::size_t>(nkw));
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    // The slot bound matters because PyTuple_SET_ITEM does not check its index. Name k always
    // belongs to the value at stack_[nargs + k].
    while (k < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
        // PyTuple_SET_ITEM takes over a reference, while PyDict_Next only lends the key, so a new
        // one is made and handed on.
        PyTuple_SET_ITEM(kwnames_.get(), k, Ref::borrow(key).release());
        // Keeps the value alive even if the dict is changed while the arguments are in use.
        owned_.push_back(Ref::borrow(value));
        stack_.push_back(value);
        ++k;
    }
}

// The view owns nothing: it is valid only while this object and the argument tuple live.
FastArgs TupleDictArgs::view() const noexcept {
    const Py_ssize_t nargs = tuple_ ? PyTuple_GET_SIZE(tuple_) : 0;
    if (!kwnames_) return FastArgs{tuple_ ? &PyTuple_GET_ITEM(tuple_, 0) : nullptr, nargs, nullptr};
    return FastArgs{stack_.data(), nargs, kwnames_.get()};
}

// `out` needs one entry per parameter, all null on entry, since null is how an unfilled slot is
// recognised. The pointers stored are borrowed from the call, and optional parameters that were
// not given stay null.
void match_arguments(const SignatureView& sig, const FastArgs& call, PyObject** out) {
    const Py_ssize_t positional = positional_count(sig);
    // Where some parameters are keyword-only, surplus positional arguments
    // are refused before any keyword is looked at.
    if (sig.keyword_only > 0 && call.nargs > positional) raise_too_many_positional(sig, call.nargs);
    // Surplus arguments are left out here, which keeps the writes within the positional slots
    // until the count is refused further down.
    for (Py_ssize_t i = 0; i < call.nargs && i < positional; ++i) out[i] = call.args[i];
    if (call.kwnames != nullptr && PyTuple_GET_SIZE(call.kwnames) > 0) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(call.kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(call.kwnames, k);
            const Py_ssize_t j = find_keyword(sig, keyword);
            if (j < 0) {
                if (names_positional_only(sig, keyword)) raise_positional_only_as_keyword(sig, call);
                raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.function, keyword);
            }
            // The slot may have been filled by position, as when f(1, a=2) gives `a` twice, or by
            // an earlier keyword of the same name.
            if (out[j] != nullptr) {
                raise_format(PyExc_TypeError, "%s() got multiple values for argument '%S'", sig.function, keyword);
            }
            // Keyword values start after all positional ones given: with nargs 2, the second
            // keyword (k = 1) has its value at args[3].
            out[j] = call.args[call.nargs + k];
        }
    }
    if (call.nargs > positional) raise_too_many_positional(sig, call.nargs);
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (out[i] == nullptr) raise_missing(sig, out);
    }
}

namespace {

// Taking the exception being raised out of the error indicator, as an
// exception object, and putting one back.
#if PY_VERSION_HEX >= 0x030C0000
Ref take_exception() noexcept { return Ref::adopt(PyErr_GetRaisedException()); }
// PyErr_SetRaisedException takes over the reference, hence release().
void restore_exception(Ref error) noexcept { PyErr_SetRaisedException(error.release()); }
#else
Ref take_exception() noexcept {
    PyObject *raw_type, *raw_value, *raw_traceback;
    PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
    // A fetched value may not be an exception object yet; normalizing makes it one, so that the
    // value alone can stand for the whole error.
    PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
    Ref type = Ref::adopt(raw_type), value = Ref::adopt(raw_value), traceback = Ref::adopt(raw_traceback);
    // Only the value is returned, so the traceback has to be attached to it or it would be lost.
    if (value && traceback) PyException_SetTraceback(value.get(), traceback.get());
    return value;
}
void restore_exception(Ref error) noexcept {
    // PyErr_Restore takes over three references, so the type needs one of its own. The traceback
    // may be null, which PyErr_Restore accepts.
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.get())));
    Ref traceback = Ref::adopt(PyException_GetTraceback(error.get()));
    PyErr_Restore(type.release(), error.release(), traceback.release());
}
#endif

}  // namespace

// Needs an exception to be set. A plain TypeError "must be str" for the parameter x becomes
// "argument 'x': must be str"; errors of other types stay as they are.
void prefix_type_error(const char* name) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    Ref error = take_exception();
    if (!error) return;
    // Subclasses of TypeError keep their identity and message.
    PyObject* text = Py_IS_TYPE(error.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))
                         ? PyObject_Str(error.get())
                         : nullptr;
    // Null means either a subclass or a failed str(). In the second case the new error is cleared
    // first, and both ways the original exception goes back.
    if (text == nullptr) {
        PyErr_Clear();
        restore_exception(std::move(error));
        return;
    }
    Ref message = Ref::adopt(text);
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, message.get());
}

}  // namespace varnel::ext
