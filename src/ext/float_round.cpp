// The module function float_round(value, precision_digits, rounding_method).
// Its documentation shows defaults that the function does not have: every
// argument is required, as callers of the package have always relied on.
#include "ext/float_round.h"

#include "ext/convert.h"
#include "ext/errors.h"
#include "ext/native.h"

#include <string>

namespace varnel::ext {

RoundingMethod to_rounding_method(std::string_view name) {
    if (auto method = parse_method(name)) return *method;
    raise(PyExc_ValueError, "Invalid rounding method " + std::string(name));
}

namespace {

Ref float_round(PyObject* /*module*/, const FastArgs& call) {
    static const Signature<3> sig{"float_round", {"value", "precision_digits", "rounding_method"}};
    auto [value, precision_digits, rounding_method] = sig.match(call);
    const double v = convert_arg("value", [&] { return to_f64(value); });
    const std::uint8_t precision = convert_arg("precision_digits", [&] { return to_u8(precision_digits); });
    const std::string_view name = convert_arg("rounding_method", [&] { return to_string_view(rounding_method); });
    return Ref::steal(PyFloat_FromDouble(round_value(to_rounding_method(name), v, precision)));
}

PyMethodDef float_round_def = fastcall_method<float_round>(
    "float_round",
    "float_round(value, precision_digits=2, rounding_method='HALF-UP')\n--\n\n"
    "Rounds the 'value' with as many precision digits (after the decimal point)\n"
    "using a rounding method (one of \"UP\", \"DOWN\", \"HALF-UP\").");

}  // namespace

Ref make_float_round(PyObject* module) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    return Ref::steal(PyCMethod_New(&float_round_def, module, name.get(), nullptr));
}

}  // namespace varnel::ext
