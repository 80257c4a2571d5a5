// How one procedure refers to another: by the caller's index, resolved by the
// registry to the slot of the referred procedure when it registers the
// referring one, so that execution never hashes an index.
#pragma once

#include <cstdint>

namespace varnel {

using ProcedureIndex = std::uint64_t;

struct ProcRef {
    ProcedureIndex index = 0;
    std::uint32_t slot = 0;  // filled in by Registry::add_procedure

    ProcRef() = default;
    ProcRef(ProcedureIndex i) : index(i) {}  // NOLINT: a reference is made from an index
};

}  // namespace varnel
