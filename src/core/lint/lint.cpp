/*
 * Finds the procedures that no chain of references from the entry point names, and the matrix rows
 * and branches that can never decide, and puts each finding into words. lint takes the slots in
 * order and turns each row or branch predicate of a table into a DemandSet, which is unused when
 * it is empty or lies within an earlier one. One Budget passes by reference through all the
 * tables, so comparisons spent on early slots are gone for later ones. A finding holds only slots
 * and positions, so finding_message needs the registry it was made from.
 */
#include "core/lint/lint.h"

#include <variant>

#include "core/lint/demand_set.h"
#include "core/model/kind_word.h"

namespace varnel {
namespace {

// Counts down the set comparisons left. Only first_cover draws on it; tests for an empty set are
// free.
class Budget {
public:
    explicit Budget(std::uint64_t comparisons) : left_(comparisons) {}
    [[nodiscard]] bool spent() const noexcept { return left_ == 0; }
    // Stops at zero, as a further decrement would wrap the unsigned count round to a huge
    // allowance.
    [[nodiscard]] bool take() noexcept { return left_ == 0 ? false : (--left_, true); }

private:
    std::uint64_t left_;
};

// The slots that a chain of references from `entry` names, whether or not
// they can run.
std::vector<bool> reached(const Registry& registry, ProcedureIndex entry) {
    std::vector<bool> seen(registry.size(), false);
    const std::optional<std::uint32_t> start = registry.slot_of(entry);
    // An entry without a slot reaches nothing, so lint then reports every slot as unreachable.
    if (!start) return seen;
    std::vector<std::uint32_t> pending{*start};
    seen[*start] = true;
    while (!pending.empty()) {
        const std::uint32_t slot = pending.back();
        pending.pop_back();
        for_each_subprocedure(registry.at_slot(slot), [&](const ProcRef& ref) {
            if (!seen[ref.slot]) {
                // Marked when pushed, not when popped, so a slot enters pending at most once and
                // procedures that refer to each other in a circle still end the walk.
                seen[ref.slot] = true;
                pending.push_back(ref.slot);
            }
        });
    }
    return seen;
}

// A row (branch) that never decides: it holds for no demand, or an earlier
// one, `by`, holds wherever it does.
struct Unused {
    std::size_t position;
    std::optional<std::size_t> by;
};

// The first earlier position whose set holds all of position j's, if any
// and if the budget lasts. Whatever covers j holds for every demand j holds
// for, so only the earlier positions that hold for one such demand, which
// the table's index gives in order, are compared (all of them if the
// made-up demand does not hold for j).
template <class Table>
std::optional<std::size_t> first_cover(const Table& table, const std::vector<DemandSet>& sets, std::size_t j,
                                       Budget& budget) {
    // Needs a non-empty set, which unused() checks first. The view reads its attributes out of
    // this object, so it must stay alive as long as the demand is in use.
    const MadeUpDemand example = sets[j].example();
    const DemandView demand = example.view();
    // Started at j, the cursor gives j first only if j holds for the demand. That also bounds the
    // loop below: the cursor from 0 reaches j at the latest. For example, if row 2 takes
    // quantities from 2 up to 5, the demand has quantity 2; row 0, taking 0 up to 10, is a
    // candidate and covers it, while a row starting at 3 is passed over.
    const bool narrowed = typename Table::Holding(table, demand, j).next() == j;
    typename Table::Holding holding(table, demand, 0);
    std::size_t i = narrowed ? holding.next() : 0;
    for (; i < j; i = narrowed ? holding.next() : i + 1) {
        // Running out looks the same as finding no cover: a shadowed position may go unreported,
        // but none is reported wrongly.
        if (!budget.take()) return std::nullopt;
        // Positions ascend, so this is the earliest cover. An empty earlier set is never named,
        // since a set that is not empty cannot lie within it.
        if (sets[j].within(sets[i])) return i;
    }
    return std::nullopt;
}

template <class Table>
std::vector<Unused> unused(const Table& table, const std::vector<DemandSet>& sets, bool covered_too, Budget& budget) {
    std::vector<Unused> out;
    for (std::size_t j = 0; j < sets.size(); ++j) {
        if (sets[j].empty()) {
            out.push_back({j, std::nullopt});
        } else if (covered_too && !budget.spent()) {
            // Once the budget is spent the loop still goes on, because later empty sets are found
            // without it.
            if (auto by = first_cover(table, sets, j, budget)) out.push_back({j, by});
        }
    }
    return out;
}

std::vector<Unused> unused_rows(const MatrixTable& table, Budget& budget) {
    std::vector<DemandSet> sets;
    sets.reserve(table.rows().size());
    for (const MatrixRowData& row : table.rows()) sets.push_back(DemandSet::of_row(row));
    return unused(table, sets, true, budget);
}

// With backtracking, a covered branch still runs when the one before gives up.
std::vector<Unused> unused_branches(const BranchTable& table, bool backtracking, Budget& budget) {
    std::vector<DemandSet> sets;
    sets.reserve(table.size());
    for (const Branch& branch : table) sets.push_back(DemandSet::of_predicate(branch.predicate));
    return unused(table, sets, !backtracking, budget);
}

void add(std::vector<Finding>& out, std::uint32_t slot, const std::vector<Unused>& found, FindingKind never,
         FindingKind covered) {
    // Tests whether `by` is present, not its value, so a cover at position 0 counts as covered.
    for (const Unused& u : found) out.push_back(Finding{slot, u.by ? covered : never, u.position, u.by});
}

const BranchTable* branches_of(const Procedure& procedure) noexcept {
    if (const auto* b = std::get_if<MatchBranch>(&procedure)) return &b->branches;
    if (const auto* b = std::get_if<MatchBacktrackingBranch>(&procedure)) return &b->branches;
    return nullptr;
}

}  // namespace

// With max_comparisons 0, only unreachable procedures and empty rows or branches are found.
std::vector<Finding> lint(const Registry& registry, ProcedureIndex entry, std::uint64_t max_comparisons) {
    Budget budget(max_comparisons);
    const std::vector<bool> used = reached(registry, entry);
    std::vector<Finding> out;
    for (std::uint32_t slot = 0; slot < registry.size(); ++slot) {
        if (!used[slot]) out.push_back(Finding{slot, FindingKind::Unreachable, std::nullopt, std::nullopt});
        // Unreachable procedures have their tables checked too, and draw on the same budget; their
        // own finding comes before those of their rows.
        const Procedure& procedure = registry.at_slot(slot);
        if (const auto* m = std::get_if<Matrix>(&procedure)) {
            add(out, slot, unused_rows(m->table, budget), FindingKind::RowNeverHolds, FindingKind::RowShadowed);
        } else if (const BranchTable* b = branches_of(procedure)) {
            const bool backtracking = std::holds_alternative<MatchBacktrackingBranch>(procedure);
            add(out, slot, unused_branches(*b, backtracking, budget), FindingKind::BranchNeverHolds,
                FindingKind::BranchShadowed);
        }
    }
    return out;
}

std::string_view finding_word(FindingKind kind) noexcept {
    switch (kind) {
        case FindingKind::Unreachable: return "unreachable";
        case FindingKind::RowNeverHolds: return "row_never_holds";
        case FindingKind::RowShadowed: return "row_shadowed";
        case FindingKind::BranchNeverHolds: return "branch_never_holds";
        case FindingKind::BranchShadowed: return "branch_shadowed";
    }
    return "";
}

std::string finding_message(const Registry& registry, ProcedureIndex entry, const Finding& finding) {
    const Procedure& procedure = registry.at_slot(finding.slot);
    const std::string index = std::to_string(registry.index_at(finding.slot));
    const std::string position = finding.position ? std::to_string(*finding.position) : "";
    const std::string by = finding.by ? std::to_string(*finding.by) : "";
    std::string branch = "Branch " + position;
    if (const BranchTable* b = branches_of(procedure); b != nullptr && finding.position) {
        // The builders add the otherwise procedure as a last branch that always holds.
        const std::size_t p = *finding.position;
        // Comparing with the size first keeps the element access in range. Of three branches, only
        // position 2 can be worded this way; an otherwise predicate further up stays "Branch" with
        // its number.
        if (p + 1 == b->size() && std::holds_alternative<OtherwisePredicate>((*b)[p].predicate)) {
            branch = "The otherwise branch (" + position + ")";
        }
    }
    switch (finding.kind) {
        case FindingKind::Unreachable:
            return "Procedure " + index + " (" + std::string(kind_word(procedure)) + ") is never used: the entry point " +
                   std::to_string(entry) + " does not lead to it.";
        case FindingKind::RowNeverHolds:
            return "Row " + position + " of matrix " + index + " never applies: its conditions hold for no demand.";
        case FindingKind::RowShadowed:
            return "Row " + position + " of matrix " + index + " never applies: it is covered by row " + by +
                   ", which comes first.";
        case FindingKind::BranchNeverHolds:
            return branch + " of branching procedure " + index + " never runs: its test holds for no demand.";
        case FindingKind::BranchShadowed:
            return branch + " of branching procedure " + index + " never runs: it is covered by branch " + by +
                   ", which comes first.";
    }
    return "";
}

}  // namespace varnel
