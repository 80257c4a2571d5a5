/*
 * Evaluates a formula by running its postfix nodes over a value stack: operands push, operators
 * replace their operands with one result. The stack belongs to the walk, and a substep goes back
 * into the walk, which may start another formula on the same stack. Each evaluation therefore
 * works above a base it records on entry and cuts the stack back to it on leaving. Undefined
 * results are ordinary stack values, while a failed substep ends the evaluation at once.
 */
#include "core/walk/formula_eval.h"

#include <string>
#include <vector>

namespace varnel {
namespace {

// Drops whatever lies above `base` on every way out, including the early return of a failed
// substep, so the calling formula finds its own operands on top again.
struct StackFrame {
    std::vector<ProcessResult>& stack;
    std::size_t base;
    ~StackFrame() { stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end()); }
};

// The slow path, taken when at least one operand is undefined; ProcessResult's own operators
// decide what the combination gives.
ProcessResult apply(BinaryOperator op, ProcessResult l, ProcessResult r) noexcept {
    switch (op) {
        case BinaryOperator::Add: return std::move(l) + std::move(r);
        case BinaryOperator::Sub: return std::move(l) - std::move(r);
        case BinaryOperator::Mult: return std::move(l) * std::move(r);
        case BinaryOperator::Div: return std::move(l) / std::move(r);
    }
    return l;
}

}  // namespace

// Apart from the loop so that evaluation without a tracer keeps its stack frame.
void FormulaEvaluator::trace_variable(TreeWalk& walk, const WalkFrame& frame, Symbol name) {
    walk.tracer_->variable(name, frame.variable(name));
}

Outcome FormulaEvaluator::execute_in_frame(const Formula& formula, TreeWalk& walk, const WalkFrame& frame,
                                           const DemandView& demand, std::span<const ProcRef> procedures) {
    const Ast& ast = formula.ast();
    // Nested evaluations share the walk's stack: a substep's formula works
    // above the entries of the formula that called it.
    std::vector<ProcessResult>& stack = *walk.values_;
    // With two entries left by a calling formula, base is 2 and a complete evaluation ends at size
    // 3.
    StackFrame guard{stack, stack.size()};
    for (const AstNode& node : ast.nodes()) {
        switch (node.tag) {
            case AstTag::Variable: {
                if (walk.tracer_ != nullptr) [[unlikely]] trace_variable(walk, frame, node.symbol);
                if (std::optional<double> v = frame.variable(node.symbol)) {
                    stack.push_back(ProcessResult::value(*v));
                } else {
                    stack.push_back(ProcessResult::annotated_undefined(missing_variable_title(ast.names()[node.name])));
                }
                break;
            }
            case AstTag::Substep: {
                // Substeps count from 1. A substep of 0 wraps to a huge number here, so the one
                // bound check below refuses it too.
                const std::uint64_t i = node.substep - 1;
                if (i < procedures.size()) {
                    // The nested run may grow the shared vector and move its elements, so no
                    // reference to an element may be held across this call.
                    Outcome outcome = walk.execute_in_frame(frame, demand, procedures[i]);
                    if (outcome.failed()) return outcome;
                    stack.push_back(std::move(outcome).take_result());
                } else {
                    stack.push_back(ProcessResult::annotated_undefined(index_error_title(node.substep)));
                }
                break;
            }
            case AstTag::LiteralNumber: stack.push_back(ProcessResult::value(node.literal)); break;
            case AstTag::BinaryOperation: {
                // The right operand was pushed last: for 7 3 - the left is 7, the right is 3, and
                // 4 replaces the 7 before the 3 is popped.
                ProcessResult& left = stack[stack.size() - 2];
                ProcessResult& right = stack.back();
                if (left.is_value() && right.is_value()) {
                    left = ProcessResult::value(apply_operator(node.op, left.number(), right.number()));
                } else {
                    left = apply(node.op, std::move(left), std::move(right));
                }
                stack.pop_back();
                break;
            }
            case AstTag::Negation: stack.back() = -std::move(stack.back()); break;
        }
    }
    if (stack.size() != guard.base + 1) return WalkError{WalkError::Kind::Error};  // malformed tree: cannot come from the parser
    return std::move(stack.back());
}

Outcome FormulaEvaluator::execute_with_envs(const Formula& formula, const Environment& variables,
                                            const Environment& defaults, TreeWalk& walk, const WalkFrame& frame,
                                            const DemandView& demand, std::span<const ProcRef> procedures) {
    // The frames below point into these two layers, so both must live until the evaluation
    // returns.
    EnvLayer over, under;
    const WalkFrame with_variables = frame.spawn_with_variables(variables, over);
    const WalkFrame with_defaults = with_variables.spawn_with_defaults(defaults, under);
    return execute_in_frame(formula, walk, with_defaults, demand, procedures);
}

}  // namespace varnel
