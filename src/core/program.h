// A program as its users hold it: the registry of procedures, the entry
// point (the index of the last procedure added) and the execution plan
// compiled from them on first use. Adding a procedure drops the plan; a copy
// shares it until either side adds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/demand/demand_view.h"
#include "core/model/registry.h"
#include "core/values/result.h"

namespace varnel {

namespace plan {
class Plan;
}

class Program {
public:
    Program() = default;
    // nullopt when `capacity` exceeds what a registry can ever hold.
    [[nodiscard]] static std::optional<Program> with_capacity(std::uint64_t capacity);

    Program(const Program& other);
    Program& operator=(const Program& other);
    Program(Program&& other) noexcept;
    Program& operator=(Program&& other) noexcept;
    ~Program();

    // Registers `procedure` under `index` and makes it the entry point. On
    // failure nothing changes. Must not overlap an execution.
    [[nodiscard]] std::optional<RegistryError> add(ProcedureIndex index, Procedure procedure);

    [[nodiscard]] ProcedureIndex entry() const noexcept { return entry_; }
    [[nodiscard]] const Registry& registry() const noexcept { return registry_; }

    // The plan of the registry as it stands, compiled on the first call after
    // the last add. Thread-safe; may throw std::bad_alloc.
    [[nodiscard]] std::shared_ptr<const plan::Plan> plan() const;

    // Prices one demand with the plan.
    [[nodiscard]] ProcessResult execute(const DemandView& demand) const;

    // Prices one demand with the tree walk over the registry, the reference
    // the plan is tested against.
    [[nodiscard]] ProcessResult execute_reference(const DemandView& demand) const;

private:
    Registry registry_;
    ProcedureIndex entry_ = 0;
    mutable std::mutex plan_mutex_;
    mutable std::shared_ptr<const plan::Plan> plan_;
};

}  // namespace varnel
