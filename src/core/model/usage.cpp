/*
 * Sizes usage counters to a registry's procedures and sums two sets of them. Entries go by slot
 * and, within one, by branch or matrix row, so sums mean something only between coverages of the
 * same registry.
 */
#include "core/model/usage.h"

namespace varnel {
namespace {

std::size_t positions_of(const Procedure& procedure) noexcept {
    if (const auto* p = std::get_if<MatchBranch>(&procedure)) return p->branches.size();
    if (const auto* p = std::get_if<MatchBacktrackingBranch>(&procedure)) return p->branches.size();
    if (const auto* p = std::get_if<Matrix>(&procedure)) return p->table.rows().size();
    return 0;
}

}  // namespace

Coverage::Coverage(const Registry& registry) {
    procedures.resize(registry.size());
    for (std::uint32_t slot = 0; slot < registry.size(); ++slot) {
        const Procedure& procedure = registry.at_slot(slot);
        procedures[slot].decided.assign(positions_of(procedure), 0);
        // Only backtracking branches get counters here, one per branch.
        if (std::holds_alternative<MatchBacktrackingBranch>(procedure)) procedures[slot].abandoned.assign(positions_of(procedure), 0);
    }
}

void Coverage::add(const Coverage& other) noexcept {
    demands += other.demands;
    priced += other.priced;
    // Stops at the shorter side: with 3 slots here and 5 in `other`, its last 2 are left out,
    // though its demands and priced totals count in full.
    for (std::size_t s = 0; s < procedures.size() && s < other.procedures.size(); ++s) {
        ProcedureUse& a = procedures[s];
        const ProcedureUse& b = other.procedures[s];
        a.runs += b.runs;
        a.undefined += b.undefined;
        a.none += b.none;
        for (std::size_t i = 0; i < a.decided.size() && i < b.decided.size(); ++i) a.decided[i] += b.decided[i];
        for (std::size_t i = 0; i < a.abandoned.size() && i < b.abandoned.size(); ++i) a.abandoned[i] += b.abandoned[i];
    }
}

}  // namespace varnel
