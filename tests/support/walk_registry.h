// Pricing one demand with the tree walk straight over a registry, for tests
// and fuzzers that build registries without a Program around them.
#pragma once

#include <utility>

#include "core/demand/demand.h"
#include "core/model/registry.h"
#include "core/walk/tree_walk.h"

namespace varnel::testing {

[[nodiscard]] inline ProcessResult walk(const Registry& registry, const UnitaryDemand& demand, ProcedureIndex index) {
    TreeWalk walk(registry, index);
    walk.execute(demand.view());
    return std::move(walk).take_result();
}

}  // namespace varnel::testing
