// Conversions between Python objects and typed values (demand attributes,
// predicate and condition bounds), and of the environment dicts of builders.
#pragma once

#include "ext/ref.h"

#include "core/model/environment.h"
#include "core/values/value_view.h"
#include "core/values/values.h"

#include <optional>

namespace varnel::ext {

// Tests in a fixed order: tuple (a reference), ExternalObject, float or int,
// timedelta, datetime, str; anything else is a TypeError naming the type.
[[nodiscard]] TypedValue to_typed_value(PyObject* o);
// The same as a view; its text is borrowed from `o`, valid while `o` lives.
[[nodiscard]] ValueView to_value_view(PyObject* o);
// None gives an absent value.
[[nodiscard]] std::optional<TypedValue> to_optional_typed_value(PyObject* o);
// A new Python object: float, str, timedelta, naive datetime or ExternalObject.
[[nodiscard]] Ref typed_value_to_py(const TypedValue& value);
[[nodiscard]] Ref value_view_to_py(const ValueView& value);

// A dict (or subclass) of str keys and float-convertible values. Entries are
// converted in iteration order, key before value.
[[nodiscard]] Environment to_environment(PyObject* o);

}  // namespace varnel::ext
