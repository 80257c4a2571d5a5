// Conversions of plain Python scalars to engine values.
#include "ext/convert.h"

#include "ext/errors.h"

#include <cstdint>
#include <iterator>

namespace varnel::ext {

void raise_wrong_type(PyObject* o, const char* expected) {
    raise_format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(o)->tp_name, expected);
}

std::uint64_t to_u64(PyObject* o) {
    Ref index = PyLong_Check(o) ? Ref::borrow(o) : Ref::steal(PyNumber_Index(o));
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
    return v;
}

std::uint8_t to_u8(PyObject* o) {
    Ref index = PyLong_Check(o) ? Ref::borrow(o) : Ref::steal(PyNumber_Index(o));
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PyErrorSet{};
        PyErr_Clear();  // negative, or too large for 64 bits: both out of range below
    } else if (v <= 255) {
        return static_cast<std::uint8_t>(v);
    }
    raise(PyExc_OverflowError, "int out of range for an 8-bit unsigned integer (0 to 255)");
}

double to_f64(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return v;
}

std::string_view to_string_view(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_wrong_type(o, "str");
    // ASCII text is its own UTF-8.
    if (PyUnicode_IS_COMPACT_ASCII(o)) {
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(o)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) throw PyErrorSet{};
    return std::string_view(data, static_cast<std::size_t>(size));
}

std::string to_string(PyObject* o) { return std::string(to_string_view(o)); }

namespace {

// The same key objects come back demand after demand, so a direct-mapped
// table by object address sits in front of the dict. Each entry holds a
// reference to its key: an address in the table always means that str.
struct RecentName {
    PyObject* key = nullptr;
    Symbol symbol = 0;
};
RecentName recent_names[256];

RecentName& recent_slot(PyObject* o) noexcept {
    return recent_names[(reinterpret_cast<std::uintptr_t>(o) >> 4) % std::size(recent_names)];
}

}  // namespace

Symbol to_symbol(PyObject* o) {
    // Keys are exact str objects only: their hashing and equality run no
    // Python code. The cache lives as long as the symbol table it mirrors.
    static PyObject* cache = nullptr;
    if (!PyUnicode_CheckExact(o)) return intern(to_string_view(o));
    RecentName& recent = recent_slot(o);
    if (recent.key == o) return recent.symbol;
    if (cache == nullptr && (cache = PyDict_New()) == nullptr) throw PyErrorSet{};
    Symbol symbol;
    if (PyObject* known = PyDict_GetItemWithError(cache, o)) {
        symbol = static_cast<Symbol>(PyLong_AsUnsignedLong(known));
    } else {
        if (PyErr_Occurred()) throw PyErrorSet{};
        symbol = intern(to_string_view(o));
        Ref value = Ref::steal(PyLong_FromUnsignedLong(symbol));
        if (PyDict_SetItem(cache, o, value.get()) < 0) throw PyErrorSet{};
    }
    PyObject* evicted = recent.key;
    recent = RecentName{Ref::borrow(o).release(), symbol};
    Py_XDECREF(evicted);  // an exact str: its deallocation runs no Python code
    return symbol;
}

Ref get_attribute(PyObject* o, const char* name) {
    Ref key = Ref::adopt(PyUnicode_InternFromString(name));
    if (!key) return key;
    return Ref::adopt(PyObject_GetAttr(o, key.get()));
}

bool to_bool(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    raise_wrong_type(o, "bool");
}

}  // namespace varnel::ext
