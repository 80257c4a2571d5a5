#include "core/process.h"

#include <pthread.h>

#include <cmath>
#include <string>

#include "core/formula_eval.h"
#include "core/vm.h"

namespace varnel {
namespace {

// A second guard beside kMaxNestingDepth: builds that grow stack frames
// (sanitizers, no optimisation) stop at this much stack instead of the depth.
// The amount used per level is fixed by the binary, so results do not depend
// on the thread an execution runs on.
constexpr std::uintptr_t kStackBudget = 4u << 20;

std::uintptr_t stack_address() noexcept {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// Kept free below the budget on a thread whose stack is smaller than the
// budget: room for the last step's frames, the guard page and signal handlers.
constexpr std::uintptr_t kStackReserve = 64u << 10;

// The lowest address of the calling thread's stack, 0 when unknown. Asked
// once per thread: for the main thread the C library reads /proc.
std::uintptr_t stack_low() noexcept {
    thread_local const std::uintptr_t low = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
        void* addr = nullptr;
        std::size_t size = 0;
        const bool known = pthread_attr_getstack(&attr, &addr, &size) == 0;
        pthread_attr_destroy(&attr);
        return known ? reinterpret_cast<std::uintptr_t>(addr) : std::uintptr_t{0};
    }();
    return low;
}

// The stack an execution starting at `here` may use: the budget, or less on
// a thread whose stack cannot hold it (a Python thread made after
// threading.stack_size(), a process with a small stack limit). Such a thread
// ends deep executions early instead of overflowing its stack.
std::uintptr_t stack_allowance(std::uintptr_t here) noexcept {
    const std::uintptr_t low = stack_low();
    if (low == 0 || here <= low) return kStackBudget;
    const std::uintptr_t room = here - low;
    if (room >= kStackBudget + kStackReserve) return kStackBudget;
    return room > kStackReserve ? room - kStackReserve : 0;
}

// One formula value stack per thread, reused by every execution on it.
thread_local std::vector<ProcessResult> t_values;

}  // namespace

bool thread_stack_holds_budget() noexcept { return stack_allowance(stack_address()) == kStackBudget; }

void Process::execute(const DemandView& demand) {
    state_ = ProcessState::Running;
    // The base is placed so that the check against kStackBudget in
    // execute_in_frame fires once the allowance is used up.
    const std::uintptr_t here = stack_address();
    stack_base_ = here + (kStackBudget - stack_allowance(here));
    values_ = &t_values;
    const ProcessFrame top{};
    std::optional<std::uint32_t> slot = vm_.slot_of(procedure_);
    if (!slot) {
        result_ = ProcessResult::annotated_undefined(kErrorTitle);
    } else {
        ProcRef ref(procedure_);
        ref.slot = *slot;
        Outcome outcome = execute_in_frame(top, demand, ref);
        if (!outcome.failed()) {
            result_ = std::move(outcome).take_result();
        } else if (outcome.error().kind == ProcessError::Kind::TooDeep) {
            result_ = ProcessResult::annotated_undefined(kTooDeepTitle);
        } else {
            result_ = ProcessResult::annotated_undefined(kErrorTitle);
        }
    }
    state_ = ProcessState::Finished;
}

Outcome Process::execute_in_frame(const ProcessFrame& frame, const DemandView& demand, const ProcRef& ref) {
    const std::uintptr_t here = stack_address();
    if (depth_ >= kMaxNestingDepth || (stack_base_ > here && stack_base_ - here > kStackBudget)) {
        return ProcessError{ProcessError::Kind::TooDeep};
    }
    ++depth_;
    Outcome outcome = dispatch(frame, demand, vm_.at_slot(ref.slot));
    --depth_;
    return outcome;
}

namespace {

template <class F>
Outcome map_value(Outcome outcome, F f) {
    if (outcome.failed() || outcome.result().is_undefined()) return outcome;
    return ProcessResult::value(f(outcome.result().number()));
}

}  // namespace

Outcome Process::dispatch(const ProcessFrame& frame, const DemandView& demand, const Procedure& procedure) {
    switch (procedure.index()) {
        case 0: return ProcessResult::value(std::get<ReturnConstant>(procedure).value);
        case 1: return ProcessResult::undefined(std::get<ReturnUndefined>(procedure).title);
        case 2: {
            const auto& p = std::get<GetAttribute>(procedure);
            const std::optional<ValueView> v = demand.attr(p.symbol);
            if (!v) return ProcessResult::annotated_undefined("Missing attribute " + p.name);
            if (v->kind != TypedKind::Number) return ProcessResult::annotated_undefined("Attribute " + p.name + " had the wrong type");
            return ProcessResult::value(v->number);
        }
        case 3: {
            const auto& p = std::get<GetVariable>(procedure);
            return ProcessResult::value(frame.variable(p.name).value_or(p.default_value));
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
            return run_backtracking_branches(frame.spawn_backtracking_frame(), demand,
                                             std::get<MatchBacktrackingBranch>(procedure).branches);
        case 11: {
            const auto& p = std::get<FormulaProcedure>(procedure);
            return FormulaEvaluator::execute_in_frame(p.formula, *this, frame, demand, p.procedures);
        }
        case 12: return execute_in_frame(frame, demand, std::get<Identity>(procedure).proc);
        case 13: return run_matrix(frame, demand, std::get<Matrix>(procedure).table);
    }
    return ProcessResult::annotated_undefined(kErrorTitle);
}

Outcome Process::run_branches(const ProcessFrame& frame, const DemandView& demand, std::span<const Branch> branches) {
    for (const Branch& b : branches) {
        if (execute_predicate(b.predicate, demand)) return execute_in_frame(frame, demand, b.proc);
    }
    return ProcessResult::annotated_undefined("No branch matched");
}

Outcome Process::run_backtracking_branches(const ProcessFrame& frame, const DemandView& demand,
                                           std::span<const Branch> branches) {
    for (const Branch& b : branches) {
        if (!execute_predicate(b.predicate, demand)) continue;
        Outcome outcome = execute_in_frame(frame, demand, b.proc);
        if (!outcome.failed() || outcome.error().kind != ProcessError::Kind::BacktrackingSignal) return outcome;
    }
    if (frame.backtracking_level > 1) return ProcessError::backtracking_signal();
    return ProcessResult::annotated_undefined("No matching branch");
}

Outcome Process::run_matrix(const ProcessFrame& frame, const DemandView& demand, const MatrixTable& table) {
    const MatrixRowData* row = table.select(demand);
    if (row == nullptr) {
        if (frame.backtracking_level > 0) return ProcessError::backtracking_signal();
        return ProcessResult::annotated_undefined("Not matched row in matrix");
    }
    if (const double* literal = std::get_if<double>(&row->result)) return ProcessResult::value(*literal);
    return FormulaEvaluator::execute_with_envs(std::get<Formula>(row->result), row->variables, row->defaults, *this,
                                               frame, demand, {});
}

}  // namespace varnel
