// The Python class varnel.ExternalObject: a (name, id) reference to an object
// of an external namespace, and the conversions that produce one.
#pragma once

#include "ext/ref.h"

#include "core/values/value_view.h"
#include "core/values/values.h"

namespace varnel::ext {

[[nodiscard]] PyTypeObject* external_object_type();
[[nodiscard]] bool is_external_object(PyObject* o);
[[nodiscard]] const ExternalObject& external_object_value(PyObject* o) noexcept;
[[nodiscard]] Ref external_object_to_py(ExternalObject value);

// A tuple (or subclass) of a str and an index. TypeError for a non-tuple,
// ValueError for another length.
[[nodiscard]] ExternalObject external_object_from_tuple(PyObject* o);
// The same as a view borrowed from the tuple's str: valid while `o` lives.
[[nodiscard]] ValueView reference_view_from_tuple(PyObject* o);
// "name, id", optionally in parentheses; ValueError when no reference is found.
[[nodiscard]] ExternalObject external_object_from_reference_string(PyObject* o);

}  // namespace varnel::ext
