// The Python classes varnel.UnitaryDemand (an immutable native demand) and
// varnel.NullDemand (a demand that carries nothing).
//
// Demands never change after construction, so shared use of one is always
// granted and they carry no borrow counter; bulk execution reads them
// through strong references while the interpreter lock is released.
#pragma once

#include "ext/ref.h"

#include "core/demand/batch_attributes.h"
#include "core/demand/demand.h"
#include "core/demand/demand_view.h"

#include <cstddef>
#include <vector>

namespace varnel::ext {

[[nodiscard]] PyTypeObject* unitary_demand_type();
[[nodiscard]] PyTypeObject* null_demand_type();

[[nodiscard]] bool is_unitary_demand(PyObject* o);
// The native demand of a UnitaryDemand instance; TypeError for anything else.
[[nodiscard]] const UnitaryDemand& to_unitary_demand(PyObject* o);
// Without the check, for objects already known to be UnitaryDemand instances.
[[nodiscard]] const UnitaryDemand& unitary_demand_value(PyObject* o) noexcept;

// The demands of one bulk call: owned references keep the objects (and so
// their native demands) alive whatever other threads do to the sequence.
struct DemandBatch {
    std::vector<Ref> owners;
    std::vector<const UnitaryDemand*> demands;

    static DemandView at(const void* batch, std::size_t i) noexcept {
        return static_cast<const DemandBatch*>(batch)->demands[i]->view();
    }
    static void gather(const void* batch, std::size_t first, Symbol name, std::span<const std::uint32_t> rows,
                       std::optional<ValueView>* out) noexcept {
        UnitaryDemand::gather(static_cast<const DemandBatch*>(batch)->demands.data() + first, name, rows, out);
    }
    static std::size_t codes(const void* batch, std::size_t first, Symbol name, std::span<const std::uint32_t> rows,
                             std::uint16_t* codes, std::optional<ValueView>* entries, std::size_t max) noexcept {
        return UnitaryDemand::codes(static_cast<const DemandBatch*>(batch)->demands.data() + first, name, rows, codes,
                                    entries, max);
    }
    static constexpr ColumnAccess kAccess{&gather, &codes};
};

// The demands of a sequence of UnitaryDemand (TypeError for a str, a
// non-sequence or an item of another type).
[[nodiscard]] DemandBatch collect_demands(PyObject* sequence);

}  // namespace varnel::ext
