// The registry of one program: procedures by caller-chosen index, each
// referring only to procedures registered before it (so programs are acyclic).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/demand.h"
#include "core/procedures.h"
#include "core/result.h"

namespace varnel {

// TooManyProcedures: the registry holds kMaxProcedures already.
enum class VMErrorKind : std::uint8_t { DuplicatedProcedure, MissingProcedure, TooManyProcedures };

struct VMError {
    VMErrorKind kind;
    ProcedureIndex index;
    friend bool operator==(const VMError&, const VMError&) = default;
};

class VM {
public:
    VM() = default;
    // nullopt when `capacity` exceeds what a registry can ever hold.
    [[nodiscard]] static std::optional<VM> with_capacity(std::uint64_t capacity);
    static constexpr std::uint64_t kMaxProcedures = UINT32_MAX;

    [[nodiscard]] std::optional<VMError> has_procedure(ProcedureIndex index) const;
    // MissingProcedure of the first unregistered sub-procedure, if any.
    [[nodiscard]] std::optional<VMError> has_subprocedures(const Procedure& procedure) const;

    // Registers `procedure` under `index`: the sub-procedure check first, then
    // the duplicate check, then room for one more. On failure nothing changes.
    [[nodiscard]] std::optional<VMError> add_procedure(ProcedureIndex index, Procedure procedure);

    // Runs the procedure under `index` on one demand. Any number of executions
    // may run at once; none may overlap a registration.
    [[nodiscard]] ProcessResult execute(const UnitaryDemand& demand, ProcedureIndex index) const;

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
