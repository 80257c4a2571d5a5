/*
 * Builds the shared plan from a registry and entry point, and prices each demand with a Process of
 * its own.
 */
#include "core/plan/plan.h"

#include "core/process.h"

namespace varnel::plan {

std::shared_ptr<const Plan> Plan::compile(const VM& registry, ProcedureIndex entry) {
    return std::make_shared<const Plan>(registry, entry);
}

ProcessResult Plan::execute(const DemandView& demand) const {
    Process process(registry_, entry_);
    process.execute(demand);
    return std::move(process).take_result();
}

}  // namespace varnel::plan
