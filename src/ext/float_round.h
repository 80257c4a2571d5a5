// The Python face of decimal rounding: the module function float_round and
// the parsing of rounding method names, which add_round_procedure shares.
#pragma once

#include "ext/ref.h"

#include "core/values/rounding.h"

#include <string_view>

namespace varnel::ext {

// "UP", "DOWN" or "HALF-UP", matched exactly; otherwise raises ValueError
// "Invalid rounding method " followed by the name.
[[nodiscard]] RoundingMethod to_rounding_method(std::string_view name);

// The built-in function float_round, bound to `module`.
[[nodiscard]] Ref make_float_round(PyObject* module);

}  // namespace varnel::ext
