// Running a plan on one demand: a recursive walk over the nodes, bounded in
// depth exactly as the tree walk is (kMaxNestingDepth levels, and the stack
// budget), with formula values on a per-thread stack.
#include <cmath>
#include <optional>
#include <vector>

#include "core/plan/frame.h"
#include "core/plan/plan.h"
#include "core/runtime/stack_guard.h"
#include "core/values/titles.h"

namespace varnel::plan {
namespace {

// Per thread, so that executions running at once do not share it; its capacity stays for the next
// demand.
thread_local std::vector<StepOutcome> t_values;

// The values a formula pushed, dropped when it ends however it ends.
struct ValueScope {
    std::vector<StepOutcome>& stack;
    std::size_t base;
    // Shrinks back to the size at entry, leaving the values of enclosing formulas, which lie below
    // base, untouched.
    ~ValueScope() { stack.resize(base); }
};

}  // namespace

// Made for a single execution. It holds the plan and the demand by reference, so both must outlive
// it.
class Executor {
public:
    Executor(const Plan& plan, const DemandView& demand) noexcept : plan_(plan), demand_(demand), values_(t_values) {}

    // May throw std::bad_alloc (a formula's value stack), as every step below.
    StepOutcome run(Edge edge, const Frame& frame) {
        // Tests the deepest level this edge would reach. At a depth of kMaxNestingDepth - 1 an
        // edge of one level still passes, while one that skips an identity costs two and is
        // refused.
        if (depth_ + edge.levels - 1 >= kMaxNestingDepth || stack_.exhausted()) {
            return StepOutcome::signal(Status::TooDeep);
        }
        depth_ += edge.levels;
        StepOutcome outcome = node(plan_.nodes_[edge.node], frame);
        // Restored so that the next sibling step starts from the same depth.
        depth_ -= edge.levels;
        return outcome;
    }

private:
    StepOutcome node(const Node& n, const Frame& frame) {
        switch (n.op) {
            case Op::Constant: return StepOutcome::value(n.number);
            case Op::Undefined:
                // The title points into the plan's texts, so the outcome must not be read after
                // the plan is gone.
                return n.item == 0 ? StepOutcome::undefined(TitleKind::None) : StepOutcome::undefined(TitleKind::Text, &plan_.texts_[n.item - 1]);
            case Op::Attribute: {
                const std::optional<ValueView> v = demand_.attr(n.symbol);
                if (!v) return StepOutcome::undefined(TitleKind::MissingAttribute, &plan_.texts_[n.item]);
                if (v->kind != TypedKind::Number) return StepOutcome::undefined(TitleKind::WrongType, &plan_.texts_[n.item]);
                return StepOutcome::value(v->number);
            }
            case Op::Variable: return StepOutcome::value(lookup(frame.environment, n.symbol).value_or(n.number));
            case Op::Round: {
                StepOutcome o = run(n.child, frame);
                // Only a number is rounded; undefined results and signals pass through as they
                // are.
                if (o.is_value()) o.number = round_value(n.method, o.number, n.digits);
                return o;
            }
            case Op::Ceil: {
                StepOutcome o = run(n.child, frame);
                if (o.is_value()) o.number = std::ceil(o.number);
                return o;
            }
            case Op::Floor: {
                StepOutcome o = run(n.child, frame);
                if (o.is_value()) o.number = std::floor(o.number);
                return o;
            }
            case Op::SetEnv: {
                // The child's frame points at this layer, so it must live here until the run
                // returns; outcomes never point to it.
                EnvLayer layer;
                return run(n.child, frame.with(plan_.environments_[n.item], layer, false));
            }
            case Op::SetFallback: {
                EnvLayer layer;
                return run(n.child, frame.with(plan_.environments_[n.item], layer, true));
            }
            case Op::Branches: return branches(plan_.branch_lists_[n.item], frame);
            case Op::BacktrackingBranches:
                // The list counts itself, so the outermost one runs at level 1 and ends undefined
                // when its branches run out, while one nested in it runs at level 2 and signals
                // Backtrack.
                return backtracking_branches(plan_.branch_lists_[n.item], Frame{frame.environment, frame.backtracking_level + 1});
            case Op::Formula: return formula(plan_.formulas_[n.item], frame);
            case Op::Matrix: return matrix(plan_.matrices_[n.item], frame);
            case Op::Missing: return StepOutcome::signal(Status::Error);
        }
        return StepOutcome::signal(Status::Error);
    }

    StepOutcome branches(const BranchList& list, const Frame& frame) {
        AttributeMemo attrs(demand_);
        const std::size_t i = next_holding(list, demand_, 0, attrs);
        // Commits to the first branch that holds: a Backtrack from it goes on to the enclosing
        // step, and later branches are not tried.
        if (i != BranchTable::kNone) return run(list.targets[i], frame);
        return StepOutcome::undefined(TitleKind::NoBranchMatched);
    }

    StepOutcome backtracking_branches(const BranchList& list, const Frame& frame) {
        AttributeMemo attrs(demand_);
        for (std::size_t i = next_holding(list, demand_, 0, attrs); i != BranchTable::kNone; i = next_holding(list, demand_, i + 1, attrs)) {
            StepOutcome o = run(list.targets[i], frame);
            // Only Backtrack moves on to the next branch. An undefined result ends the search just
            // as a number does.
            if (o.status != Status::Backtrack) return o;
        }
        return no_branch_left(frame);
    }

    StepOutcome matrix(const MatrixPlan& m, const Frame& frame) {
        const MatrixRowData* row = select_row(m, demand_);
        if (row == nullptr) return no_row_holds(frame);
        // Results are kept by row position, which is recovered from the row's address within the
        // table.
        const RowResultPlan& result = m.rows[static_cast<std::size_t>(row - m.table.rows().data())];
        if (!result.has_formula) return StepOutcome::value(result.literal);
        return formula(plan_.formulas_[result.formula], frame, m.values.data() + result.values);
    }

    // `row_values`: a matrix row's values, for a row's formula.
    StepOutcome formula(const FormulaCode& f, const Frame& frame, const double* row_values = nullptr) {
        // Without `row_values` the code must hold no row reads; compiling with a null row
        // guarantees that.
        std::vector<StepOutcome>& stack = values_;
        ValueScope scope{stack, stack.size()};
        for (const Instruction& in : f.code) {
            switch (in.code) {
                case Code::Literal: stack.push_back(StepOutcome::value(in.number)); break;
                case Code::Variable: {
                    const std::optional<double> v = lookup(frame.environment, in.symbol);
                    stack.push_back(v ? StepOutcome::value(*v)
                                      : StepOutcome::undefined(TitleKind::MissingVariable, &plan_.texts_[in.text]));
                    break;
                }
                case Code::RowVariable: stack.push_back(StepOutcome::value(row_values[in.row_value])); break;
                case Code::VariableOrRowDefault:
                    stack.push_back(StepOutcome::value(
                        lookup(frame.environment, in.symbol).value_or(row_values[in.row_value])));
                    break;
                case Code::Substep: {
                    StepOutcome o = run(in.edge, frame);
                    // A signal ends the formula at once, and the scope drops what was pushed. An
                    // undefined result is pushed like a number, so the steps after it still run
                    // and may yet signal.
                    if (o.is_signal()) return o;
                    stack.push_back(o);
                    break;
                }
                case Code::MissingSubstep: stack.push_back(StepOutcome::index_error(in.substep)); break;
                // For an undefined operand this changes only a number nobody reads; its status and
                // title remain.
                case Code::Negate: stack.back().number = -stack.back().number; break;
                case Code::Binary: {
                    // The reference holds because nothing is pushed before the pop; a push could
                    // move the stack.
                    StepOutcome& left = stack[stack.size() - 2];
                    left = combine(in.op, left, stack.back());
                    stack.pop_back();
                    break;
                }
            }
        }
        if (stack.size() != scope.base + 1) return StepOutcome::signal(Status::Error);  // cannot come from the parser
        // Copied out before the scope shrinks the stack.
        return stack.back();
    }

    const Plan& plan_;
    const DemandView& demand_;
    std::vector<StepOutcome>& values_;  // the thread's formula value stack, looked up once per execution
    std::uint32_t depth_ = 0;
    StackGuard stack_;
};

StepOutcome Plan::run(const DemandView& demand) const {
    Executor executor(*this, demand);
    return at_top(executor.run(entry_, Frame{}));
}

ProcessResult Plan::execute(const DemandView& demand) const {
    const StepOutcome o = run(demand);
    // at_top has turned signals into undefined results, so anything but a number has a title to
    // render.
    if (o.is_value()) return ProcessResult::value(o.number);
    return ProcessResult::undefined(o.render_title());
}

}  // namespace varnel::plan
