/*
 * Walks a program recursively for one demand. Each step passes through execute_in_frame, which
 * bounds the nesting, and then dispatch, which picks the code for the procedure's kind; that code
 * comes back to execute_in_frame for its sub-procedures. Undefined results travel up as normal
 * results, whereas a WalkError skips the enclosing steps until something handles it. The
 * backtracking signal is handled by the nearest enclosing backtracking step, and the other errors
 * become undefined results in execute.
 */
#include "core/walk/tree_walk.h"

#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "core/model/registry.h"
#include "core/walk/formula_eval.h"

namespace varnel {
namespace {

// One formula value stack per thread, reused by every execution on it.
thread_local std::vector<ProcessResult> t_values;

}  // namespace

// Must run before take_result, which reads result_ without a test; each path here sets it. It also
// sets values_, which formula evaluation dereferences.
void TreeWalk::execute(const DemandView& demand) {
    values_ = &t_values;
    const WalkFrame top{};
    std::optional<std::uint32_t> slot = registry_.slot_of(procedure_);
    if (!slot) {
        result_ = ProcessResult::annotated_undefined(kErrorTitle);
    } else {
        ProcRef ref(procedure_);
        // Steps find their procedure by slot, not by index, so a reference built by hand needs its
        // slot filled in.
        ref.slot = *slot;
        Outcome outcome = execute_in_frame(top, demand, ref);
        if (!outcome.failed()) {
            result_ = std::move(outcome).take_result();
        } else if (outcome.error().kind == WalkError::Kind::TooDeep) {
            // Only the nesting error has its own title. A backtracking signal does not get this
            // far, because it is raised only below a backtracking step and the outermost of those
            // consumes it.
            result_ = ProcessResult::annotated_undefined(kTooDeepTitle);
        } else {
            result_ = ProcessResult::annotated_undefined(kErrorTitle);
        }
    }
}

Outcome TreeWalk::execute_in_frame(const WalkFrame& frame, const DemandView& demand, const ProcRef& ref) {
    // The depth is tested first, so the flag below is set only when the stack budget ran out while
    // depth_ was still under the bound. Once set, it stays set for the life of the walk.
    if (depth_ >= kMaxNestingDepth || stack_.exhausted()) [[unlikely]] {
        out_of_stack_ = out_of_stack_ || depth_ < kMaxNestingDepth;
        return WalkError{WalkError::Kind::TooDeep};
    }
    if (tracer_ != nullptr) [[unlikely]] return traced_in_frame(frame, demand, ref);
    ++depth_;
    Outcome outcome = dispatch(frame, demand, registry_.at_slot(ref.slot));
    --depth_;
    return outcome;
}

// Apart from execute_in_frame so that the walk without a tracer keeps its
// stack frames: the nesting a thread's stack allows does not change.
Outcome TreeWalk::traced_in_frame(const WalkFrame& frame, const DemandView& demand, const ProcRef& ref) {
    // A step refused for depth never gets here, so the tracer sees no enter for it. A step that
    // fails later still gets its leave, with the failed outcome, which keeps the two calls paired.
    ++depth_;
    tracer_->enter(ref.slot);
    Outcome outcome = dispatch(frame, demand, registry_.at_slot(ref.slot));
    tracer_->leave(outcome);
    --depth_;
    return outcome;
}

namespace {

template <class F>
Outcome map_value(Outcome outcome, F f) {
    // Errors and undefined results pass through unchanged, so an undefined value keeps its title
    // through rounding; only a number reaches `f`.
    if (outcome.failed() || outcome.result().is_undefined()) return outcome;
    return ProcessResult::value(f(outcome.result().number()));
}

// The cases of dispatch() name the kinds by their position in Procedure:
// these fail to compile when the kinds and the cases part.
template <std::size_t N, class Kind>
constexpr bool kind_at = std::is_same_v<std::variant_alternative_t<N, Procedure>, Kind>;
// The size check catches a kind added at the end, which would move no other position but would
// have no case in dispatch().
static_assert(kind_at<0, ReturnConstant> && kind_at<1, ReturnUndefined> && kind_at<2, GetAttribute> &&
              kind_at<3, GetVariable> && kind_at<4, Round> && kind_at<5, Ceil> && kind_at<6, Floor> &&
              kind_at<7, SetEnv> && kind_at<8, SetFallback> && kind_at<9, MatchBranch> &&
              kind_at<10, MatchBacktrackingBranch> && kind_at<11, FormulaProcedure> && kind_at<12, Identity> &&
              kind_at<13, Matrix> && std::variant_size_v<Procedure> == 14);

}  // namespace

// Frames are passed down and never changed, so what a step adds to its environment or backtracking
// level is seen only by the steps it runs.
Outcome TreeWalk::dispatch(const WalkFrame& frame, const DemandView& demand, const Procedure& procedure) {
    switch (procedure.index()) {
        case 0: return ProcessResult::value(std::get<ReturnConstant>(procedure).value);
        case 1: return ProcessResult::undefined(std::get<ReturnUndefined>(procedure).title);
        case 2: {
            const auto& p = std::get<GetAttribute>(procedure);
            const std::optional<ValueView> v = demand.attr(p.symbol);
            // Reported before the checks, so the tracer also sees an attribute that is absent or
            // of the wrong type.
            if (tracer_ != nullptr) [[unlikely]] tracer_->attribute(v);
            if (!v) return ProcessResult::annotated_undefined(missing_attribute_title(p.name));
            if (v->kind != TypedKind::Number) return ProcessResult::annotated_undefined(wrong_type_title(p.name));
            return ProcessResult::value(v->number);
        }
        case 3: {
            const auto& p = std::get<GetVariable>(procedure);
            const std::optional<double> v = frame.variable(p.name);
            if (tracer_ != nullptr) [[unlikely]] tracer_->variable(p.name, v);
            // An unset variable takes the procedure's default here, while the same lookup inside a
            // formula gives an undefined result.
            return ProcessResult::value(v.value_or(p.default_value));
        }
        case 4: {
            const auto& p = std::get<Round>(procedure);
            return map_value(execute_in_frame(frame, demand, p.proc),
                             [&](double v) { return round_value(p.method, v, p.digits); });
        }
        case 5: return map_value(execute_in_frame(frame, demand, std::get<Ceil>(procedure).proc), [](double v) { return std::ceil(v); });
        case 6: return map_value(execute_in_frame(frame, demand, std::get<Floor>(procedure).proc), [](double v) { return std::floor(v); });
        case 7: {
            const auto& p = std::get<SetEnv>(procedure);
            // The derived frame points to this layer, so it has to outlive the nested call; the
            // same holds for SetFallback below.
            EnvLayer layer;
            return execute_in_frame(frame.spawn_with_variables(p.env, layer), demand, p.proc);
        }
        case 8: {
            const auto& p = std::get<SetFallback>(procedure);
            EnvLayer layer;
            return execute_in_frame(frame.spawn_with_defaults(p.env, layer), demand, p.proc);
        }
        case 9: return run_branches(frame, demand, std::get<MatchBranch>(procedure).branches);
        case 10:
            // Raises the level by one for everything under these branches, which tells a matrix
            // deeper down that someone will catch its signal.
            return run_backtracking_branches(frame.spawn_backtracking_frame(), demand,
                                             std::get<MatchBacktrackingBranch>(procedure).branches);
        case 11: {
            const auto& p = std::get<FormulaProcedure>(procedure);
            return FormulaEvaluator::execute_in_frame(p.formula, *this, frame, demand, p.procedures);
        }
        case 12: return execute_in_frame(frame, demand, std::get<Identity>(procedure).proc);
        case 13: return run_matrix(frame, demand, std::get<Matrix>(procedure).table);
    }
    // Reached only when the index matches no case, as with a variant left valueless by an
    // exception.
    return ProcessResult::annotated_undefined(kErrorTitle);
}

// The first branch whose predicate holds decides alone. Whatever it gives is returned, even a
// failure or a backtracking signal, and later branches are not tried.
Outcome TreeWalk::run_branches(const WalkFrame& frame, const DemandView& demand, std::span<const Branch> branches) {
    for (const Branch& b : branches) {
        if (!execute_predicate(b.predicate, demand)) continue;
        if (tracer_ != nullptr) [[unlikely]] tracer_->branch(b);
        return execute_in_frame(frame, demand, b.proc);
    }
    return ProcessResult::annotated_undefined(kNoBranchMatchedTitle);
}

Outcome TreeWalk::run_backtracking_branches(const WalkFrame& frame, const DemandView& demand,
                                           std::span<const Branch> branches) {
    for (const Branch& b : branches) {
        if (!execute_predicate(b.predicate, demand)) continue;
        if (tracer_ != nullptr) [[unlikely]] tracer_->branch(b);
        Outcome outcome = execute_in_frame(frame, demand, b.proc);
        // Only the signal moves on to the next branch. An undefined result counts as an answer and
        // is returned, and so is any other error, such as too deep a nesting.
        if (!outcome.failed() || outcome.error().kind != WalkError::Kind::BacktrackingSignal) return outcome;
    }
    // The level already counts this step, so the outermost one sees 1 and must answer itself. At 2
    // or more another backtracking step encloses this one and can try its next branch.
    if (frame.backtracking_level > 1) return WalkError::backtracking_signal();
    return ProcessResult::annotated_undefined(kNoMatchingBranchTitle);
}

Outcome TreeWalk::run_matrix(const WalkFrame& frame, const DemandView& demand, const MatrixTable& table) {
    const MatrixRowData* row = table.select(demand);
    if (tracer_ != nullptr) [[unlikely]] tracer_->row(row);
    if (row == nullptr) {
        // Without an enclosing backtracking step nobody would catch the signal, so at level 0 a
        // missing row is an undefined result instead.
        if (frame.backtracking_level > 0) return WalkError::backtracking_signal();
        return ProcessResult::annotated_undefined(kNotMatchedRowTitle);
    }
    if (const double* literal = std::get_if<double>(&row->result)) return ProcessResult::value(*literal);
    // A row has no sub-procedures: with the empty span, any substep in its formula gives the index
    // error as an undefined result.
    return FormulaEvaluator::execute_with_envs(std::get<Formula>(row->result), row->variables, row->defaults, *this,
                                               frame, demand, {});
}

}  // namespace varnel
