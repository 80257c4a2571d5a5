// The branches of a branching procedure, with an index over their predicates
// (core/index/selection_index.h) so that finding the branches that hold for a
// demand does not test every predicate: equality predicates are hashed by
// value, range predicates located among their sorted bounds. Branches come
// out in list order, so the first holding branch and the order in which
// backtracking tries the others are those of a scan.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "core/demand/demand_view.h"
#include "core/index/candidate_spans.h"
#include "core/index/selection_index.h"
#include "core/model/predicates.h"
#include "core/model/proc_ref.h"

namespace varnel {

struct Branch {
    Predicate predicate;
    ProcRef proc;
};

class BranchTable {
public:
    static constexpr std::size_t kNone = SIZE_MAX;

    BranchTable() = default;
    BranchTable(std::vector<Branch> branches);  // NOLINT: a table is made from its branches
    BranchTable(std::initializer_list<Branch> branches) : BranchTable(std::vector<Branch>(branches)) {}

    [[nodiscard]] std::size_t size() const noexcept { return branches_.size(); }
    [[nodiscard]] bool empty() const noexcept { return branches_.empty(); }
    [[nodiscard]] const Branch& operator[](std::size_t i) const noexcept { return branches_[i]; }
    [[nodiscard]] auto begin() const noexcept { return branches_.cbegin(); }
    [[nodiscard]] auto end() const noexcept { return branches_.cend(); }

    // The target of branch i, for the registry to resolve; the predicates,
    // which the index depends on, cannot be changed.
    [[nodiscard]] ProcRef& target(std::size_t i) noexcept { return branches_[i].proc; }
    [[nodiscard]] const ProcRef& target(std::size_t i) const noexcept { return branches_[i].proc; }

    // Whether next_holding asks an index; without one it is scan_from.
    [[nodiscard]] bool indexed() const noexcept { return index_.active(); }

    // The first branch at or after `from` whose predicate holds, or kNone.
    // Allocates nothing; any number of threads may ask at once.
    [[nodiscard]] std::size_t next_holding(const DemandView& demand, std::size_t from) const noexcept;

    // The branches whose predicates hold for `demand`, from position `from`
    // on, in order: next() gives each position, then kNone. One look at the
    // index serves them all. The table and the demand must outlive it.
    class Holding {
    public:
        Holding(const BranchTable& table, const DemandView& demand, std::size_t from) noexcept;
        [[nodiscard]] std::size_t next() noexcept;

    private:
        const BranchTable& table_;
        const DemandView& demand_;
        CandidateCursor candidates_;
    };

    // next_holding without the index: every predicate from `from` on, the
    // demand's attributes read through `attr` (see predicate_holds), so that
    // a caller may share look-ups between predicates. Inline, for the plan.
    template <class AttrOf>
    [[nodiscard]] std::size_t scan_from(const DemandView& demand, std::size_t from, AttrOf&& attr) const noexcept {
        for (std::size_t i = from; i < branches_.size(); ++i) {
            if (predicate_holds(branches_[i].predicate, demand, attr)) return i;
        }
        return kNone;
    }

private:
    std::vector<Branch> branches_;
    SelectionIndex index_;
};

}  // namespace varnel
