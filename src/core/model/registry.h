// The registry of one program: procedures by caller-chosen index, each
// referring only to procedures registered before it (so programs are acyclic).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/demand/demand.h"
#include "core/model/procedures.h"
#include "core/values/result.h"

namespace varnel {

// TooManyProcedures: the registry holds kMaxProcedures already.
enum class RegistryErrorKind : std::uint8_t { DuplicatedProcedure, MissingProcedure, TooManyProcedures };

struct RegistryError {
    RegistryErrorKind kind;
    ProcedureIndex index;
    friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

class Registry {
public:
    Registry() = default;
    // nullopt when `capacity` exceeds what a registry can ever hold.
    [[nodiscard]] static std::optional<Registry> with_capacity(std::uint64_t capacity);
    static constexpr std::uint64_t kMaxProcedures = UINT32_MAX;

    [[nodiscard]] std::optional<RegistryError> has_procedure(ProcedureIndex index) const;
    // MissingProcedure of the first unregistered sub-procedure, if any.
    [[nodiscard]] std::optional<RegistryError> has_subprocedures(const Procedure& procedure) const;

    // Registers `procedure` under `index`: the sub-procedure check first, then
    // the duplicate check, then room for one more. On failure nothing changes.
    [[nodiscard]] std::optional<RegistryError> add_procedure(ProcedureIndex index, Procedure procedure);

    [[nodiscard]] std::size_t size() const noexcept { return procedures_.size(); }
    [[nodiscard]] std::optional<std::uint32_t> slot_of(ProcedureIndex index) const;
    [[nodiscard]] const Procedure& at_slot(std::uint32_t slot) const noexcept { return procedures_[slot]; }
    // Slots are given in registration order; this is the index a slot was registered under.
    [[nodiscard]] ProcedureIndex index_at(std::uint32_t slot) const noexcept { return indices_[slot]; }

private:
    std::unordered_map<ProcedureIndex, std::uint32_t> slots_;
    std::vector<Procedure> procedures_;
    std::vector<ProcedureIndex> indices_;  // by slot
};

}  // namespace varnel
