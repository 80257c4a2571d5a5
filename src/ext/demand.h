// The Python classes varnel.UnitaryDemand (an immutable native demand) and
// varnel.NullDemand (a demand that carries nothing).
//
// Demands never change after construction, so shared use of one is always
// granted and they carry no borrow counter; bulk execution reads them
// through strong references while the interpreter lock is released.
#pragma once

#include "ext/ref.h"

#include "core/demand/demand.h"

namespace varnel::ext {

[[nodiscard]] PyTypeObject* unitary_demand_type();
[[nodiscard]] PyTypeObject* null_demand_type();

[[nodiscard]] bool is_unitary_demand(PyObject* o);
// The native demand of a UnitaryDemand instance; TypeError for anything else.
[[nodiscard]] const UnitaryDemand& to_unitary_demand(PyObject* o);
// Without the check, for objects already known to be UnitaryDemand instances.
[[nodiscard]] const UnitaryDemand& unitary_demand_value(PyObject* o) noexcept;

}  // namespace varnel::ext
