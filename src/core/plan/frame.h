// What both executors of a plan share: the frame a step runs in, the memo of
// a demand's attributes for scanned lists and matrices, result arithmetic,
// and the per-row executor as an entry point for the batch executor's deep
// steps.
#pragma once

#include <cstdint>
#include <optional>

#include "core/demand/demand_view.h"
#include "core/model/environment.h"
#include "core/plan/outcome.h"
#include "core/plan/plan.h"

namespace varnel::plan {

struct Frame {
    const EnvLayer* environment = nullptr;
    std::uint32_t backtracking_level = 0;  // backtracking branches enclosing the step

    [[nodiscard]] Frame with(const Environment& env, EnvLayer& storage, bool fallback) const noexcept {
        storage = EnvLayer{&env, environment, fallback};
        return {&storage, backtracking_level};
    }
};

// The demand's attributes as the predicates of a scanned branch list, or the
// conditions of a scanned matrix, read them: the demand does not change
// during an execution, so consecutive tests of one attribute (a list of
// equalities, a column of a matrix) share its look-up.
class AttributeMemo {
public:
    explicit AttributeMemo(const DemandView& demand) noexcept : demand_(demand) {}
    std::optional<ValueView> operator()(Symbol name) noexcept {
        if (!known_ || name != name_) {
            value_ = demand_.attr(name);
            name_ = name;
            known_ = true;
        }
        return value_;
    }

private:
    const DemandView& demand_;
    std::optional<ValueView> value_;
    Symbol name_ = 0;
    bool known_ = false;
};

// Arithmetic on two results keeps the left undefined operand, then the right.
[[nodiscard]] inline StepOutcome combine(BinaryOperator op, const StepOutcome& l, const StepOutcome& r) noexcept {
    if (!l.is_value()) return l;
    if (!r.is_value()) return r;
    return StepOutcome::value(apply_operator(op, l.number, r.number));
}

// The first branch of `list` at or after `from` whose predicate holds for
// `demand`, or BranchTable::kNone.
[[nodiscard]] inline std::size_t next_holding(const BranchList& list, const DemandView& demand, std::size_t from,
                                              AttributeMemo& attrs) noexcept {
    if (list.table.indexed()) return list.table.next_holding(demand, from);
    return list.table.scan_from(demand, from, attrs);
}

// The first row of `m` whose conditions all hold for `demand`, or nullptr.
[[nodiscard]] inline const MatrixRowData* select_row(const MatrixPlan& m, const DemandView& demand) noexcept {
    if (m.table.indexed()) return m.table.select(demand);
    AttributeMemo attrs(demand);
    return m.table.scan(demand, attrs);
}

// The outcome of a branch list when no (further) branch holds, and of a
// matrix when no row holds.
[[nodiscard]] inline StepOutcome no_branch_left(const Frame& backtracking_frame) noexcept {
    if (backtracking_frame.backtracking_level > 1) return StepOutcome::signal(Status::Backtrack);
    return StepOutcome::undefined(TitleKind::NoMatchingBranch);
}
[[nodiscard]] inline StepOutcome no_row_holds(const Frame& frame) noexcept {
    if (frame.backtracking_level > 0) return StepOutcome::signal(Status::Backtrack);
    return StepOutcome::undefined(TitleKind::NotMatchedRow);
}

// The outcome a whole execution reports: signals that reach the top become
// undefined results.
[[nodiscard]] inline StepOutcome at_top(const StepOutcome& o) noexcept {
    switch (o.status) {
        case Status::Value:
        case Status::Undefined: return o;
        case Status::TooDeep: return StepOutcome::undefined(TitleKind::TooDeep);
        default: return StepOutcome::undefined(TitleKind::Error);
    }
}

}  // namespace varnel::plan
