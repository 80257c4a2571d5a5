/*
 * Turns the optional keyword arguments of the Arrow methods into engine settings, and an engine
 * ColumnError into a Python exception. Conversions go through convert_arg, so a TypeError names
 * the argument at fault.
 */
#include "ext/arrow_args.h"

#include "ext/args.h"
#include "ext/convert.h"
#include "ext/errors.h"

namespace varnel::ext {
namespace {

// Null means the argument was not passed; an explicit None is not null and is converted like any
// other object.
std::string_view column_name_arg(const char* parameter, PyObject* o, std::string_view absent) {
    if (o == nullptr) return absent;
    return convert_arg(parameter, [&] { return to_string_view(o); });
}

}  // namespace

DemandColumns demand_columns_args(PyObject* date, PyObject* quantity, PyObject* start_date) {
    DemandColumns names;
    // Each member's initial value is its own fallback, so an absent argument leaves it unchanged.
    names.date = column_name_arg("date", date, names.date);
    names.quantity = column_name_arg("quantity", quantity, names.quantity);
    names.start_date = column_name_arg("start_date", start_date, names.start_date);
    return names;
}

bool holds_arrow_data(PyObject* data) {
    // Only looks the methods up without calling them, so true does not promise that the export
    // succeeds.
    return PyObject_HasAttrString(data, "__arrow_c_stream__") || PyObject_HasAttrString(data, "__arrow_c_array__");
}

bool reasons_arg(PyObject* reasons) {
    return reasons != nullptr && convert_arg("reasons", [&] { return to_bool(reasons); });
}

// Invalid bytes are escaped instead of failing the decode: a 0xFF byte in a column name shows as
// \xff, and the chosen exception type survives.
void raise_column_error(const ColumnError& error) {
    PyObject* type = error.kind == ColumnErrorKind::Type       ? PyExc_TypeError
                     : error.kind == ColumnErrorKind::Overflow ? PyExc_OverflowError
                                                               : PyExc_ValueError;
    // Column names come from the producer and need not be valid UTF-8.
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()),
                                                  "backslashreplace"));
    // The error indicator keeps its own reference, so `message` can be released as the throw
    // unwinds.
    PyErr_SetObject(type, message.get());
    throw PyErrorSet{};
}

}  // namespace varnel::ext
