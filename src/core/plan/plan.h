// The execution plan of a program: what pricing runs. It is compiled from a
// registry and its entry point and owns everything it needs, so a plan may
// outlive the registry it came from and be shared by copies of a program.
#pragma once

#include <memory>

#include "core/demand_view.h"
#include "core/result.h"
#include "core/vm.h"

namespace varnel::plan {

class Plan {
public:
    // May throw std::bad_alloc.
    [[nodiscard]] static std::shared_ptr<const Plan> compile(const VM& registry, ProcedureIndex entry);

    // Prices one demand. Any number of executions may run at once.
    [[nodiscard]] ProcessResult execute(const DemandView& demand) const;

    explicit Plan(VM registry, ProcedureIndex entry) : registry_(std::move(registry)), entry_(entry) {}

private:
    VM registry_;
    ProcedureIndex entry_;
};

}  // namespace varnel::plan
