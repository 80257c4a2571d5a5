// Typed values and environments from and to Python objects.
#include "ext/typed_value.h"

#include "ext/convert.h"
#include "ext/datetime_convert.h"
#include "ext/dict_items.h"
#include "ext/errors.h"
#include "ext/external_object.h"

#include <utility>
#include <vector>

namespace varnel::ext {
namespace {

[[noreturn]] void raise_invalid_typed_value(PyObject* o) {
    Ref name = get_attribute(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__");
    // %U needs a str, so a __qualname__ of another type is dropped and an empty name used.
    // PyErr_Clear removes the error of a failed look-up, so that only the TypeError below is
    // reported.
    if (name && !PyUnicode_Check(name.get())) name = Ref();
    if (!name) {
        PyErr_Clear();
        name = Ref::steal(PyUnicode_FromString(""));
    }
    raise_format(PyExc_TypeError, "Invalid type as typed value in programs '%U'", name.get());
}

}  // namespace

ValueView to_value_view(PyObject* o) {
    // Exact floats and str are none of the kinds tested before them.
    if (PyFloat_CheckExact(o)) return ValueView::of_number(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_CheckExact(o)) return ValueView::of_str(to_string_view(o));
    if (PyTuple_Check(o)) return reference_view_from_tuple(o);
    if (is_external_object(o)) {
        const ExternalObject& reference = external_object_value(o);
        return ValueView::of_reference(reference.name, reference.id);
    }
    // bool is a subclass of int, so True and False are read as numbers. Float subclasses arrive
    // here too, having missed the exact test above.
    if (PyFloat_Check(o) || PyLong_Check(o)) return ValueView::of_number(to_f64(o));
    if (is_timedelta(o)) return ValueView::of_duration(to_timedelta(o).micros);
    if (is_datetime(o)) return ValueView::of_datetime(to_datetime(o).micros);
    // Only subclasses of str get this far; exact ones returned above.
    if (PyUnicode_Check(o)) return ValueView::of_str(to_string_view(o));
    raise_invalid_typed_value(o);
}

TypedValue to_typed_value(PyObject* o) { return value_of(to_value_view(o)); }

std::optional<TypedValue> to_optional_typed_value(PyObject* o) {
    // Must come first: None is none of the kinds to_value_view accepts and would raise TypeError
    // there.
    if (o == Py_None) return std::nullopt;
    return to_typed_value(o);
}

Ref value_view_to_py(const ValueView& value) {
    switch (value.kind) {
        case TypedKind::Number: return Ref::steal(PyFloat_FromDouble(value.number));
        case TypedKind::Str:
            // With "strict", text that is not valid UTF-8 raises UnicodeDecodeError rather than
            // coming back altered.
            return Ref::steal(PyUnicode_DecodeUTF8(value.text.data(), static_cast<Py_ssize_t>(value.text.size()), "strict"));
        case TypedKind::Duration: return timedelta_to_py({value.micros});
        case TypedKind::DateTime: return datetime_to_py({value.micros});
        case TypedKind::Reference: return external_object_to_py(ExternalObject{std::string(value.text), value.id});
    }
    // Reached only if kind holds a value with no case above; a new TypedKind needs its own case.
    raise(PyExc_SystemError, "unknown typed value kind");
}

Ref typed_value_to_py(const TypedValue& value) { return value_view_to_py(view_of(value)); }

Environment to_environment(PyObject* o) {
    if (!PyDict_Check(o)) raise_wrong_type(o, "dict");
    std::vector<std::pair<Symbol, double>> entries;
    for_each_dict_item(o, [&](PyObject* key, PyObject* value) {
        // A statement of its own, since C++ leaves the order of function arguments open: inside
        // the emplace_back call, a bad value could be reported before a bad key.
        const Symbol name = to_symbol(key);
        entries.emplace_back(name, to_f64(value));
    });
    return Environment(std::move(entries));
}

}  // namespace varnel::ext
