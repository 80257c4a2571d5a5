/*
 * Runs one predicate through predicate_holds, reading any attribute straight from the demand.
 */
#include "core/model/predicates.h"

namespace varnel {

bool execute_predicate(const Predicate& predicate, const DemandView& demand) noexcept {
    return predicate_holds(predicate, demand, [&](Symbol name) { return demand.attr(name); });
}

}  // namespace varnel
