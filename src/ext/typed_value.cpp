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
    if (name && !PyUnicode_Check(name.get())) name = Ref();
    if (!name) {
        PyErr_Clear();
        name = Ref::steal(PyUnicode_FromString(""));
    }
    raise_format(PyExc_TypeError, "Invalid type as typed value in programs '%U'", name.get());
}

}  // namespace

TypedValue to_typed_value(PyObject* o) {
    if (PyTuple_Check(o)) return TypedValue::reference(external_object_from_tuple(o));
    if (is_external_object(o)) return TypedValue::reference(external_object_value(o));
    if (PyFloat_Check(o) || PyLong_Check(o)) return TypedValue::number(to_f64(o));
    if (is_timedelta(o)) return TypedValue::duration(to_timedelta(o));
    if (is_datetime(o)) return TypedValue::datetime(to_datetime(o));
    if (PyUnicode_Check(o)) return TypedValue::str(to_string(o));
    raise_invalid_typed_value(o);
}

std::optional<TypedValue> to_optional_typed_value(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return to_typed_value(o);
}

Ref typed_value_to_py(const TypedValue& value) {
    switch (value.kind()) {
        case TypedKind::Number: return Ref::steal(PyFloat_FromDouble(value.as_number()));
        case TypedKind::Str: {
            const std::string& s = value.as_str();
            return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
        }
        case TypedKind::Duration: return timedelta_to_py(value.as_duration());
        case TypedKind::DateTime: return datetime_to_py(value.as_datetime());
        case TypedKind::Reference: return external_object_to_py(value.as_reference());
    }
    raise(PyExc_SystemError, "unknown typed value kind");
}

Environment to_environment(PyObject* o) {
    if (!PyDict_Check(o)) raise_wrong_type(o, "dict");
    std::vector<std::pair<Symbol, double>> entries;
    for_each_dict_item(o, [&](PyObject* key, PyObject* value) {
        const Symbol name = to_symbol(key);
        entries.emplace_back(name, to_f64(value));
    });
    return Environment(std::move(entries));
}

}  // namespace varnel::ext
