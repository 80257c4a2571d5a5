// One execution of a program on one demand: frames, the dispatch over the
// procedure kinds and the errors that travel up out of band.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/demand/demand_view.h"
#include "core/model/environment.h"
#include "core/model/procedures.h"
#include "core/runtime/stack_guard.h"
#include "core/values/result.h"
#include "core/values/titles.h"

namespace varnel {

class Registry;
struct RegistryError;

struct WalkError {
    enum class Kind : std::uint8_t { Error, BacktrackingSignal, TooDeep };
    Kind kind;

    static WalkError backtracking_signal() noexcept { return {Kind::BacktrackingSignal}; }
};

// A step's outcome: a result, or an error that ends every enclosing step.
class [[nodiscard]] Outcome {
public:
    Outcome(ProcessResult r) noexcept : result_(std::move(r)) {}  // NOLINT: results convert implicitly
    Outcome(WalkError e) noexcept : result_(ProcessResult::undefined()), error_(e), failed_(true) {}  // NOLINT

    [[nodiscard]] bool failed() const noexcept { return failed_; }
    [[nodiscard]] WalkError error() const noexcept { return error_; }
    [[nodiscard]] const ProcessResult& result() const noexcept { return result_; }
    [[nodiscard]] ProcessResult take_result() && noexcept { return std::move(result_); }

private:
    ProcessResult result_;
    WalkError error_{WalkError::Kind::Error};
    bool failed_ = false;
};

// The context a procedure runs in. Frames are never changed; deriving one
// pushes a layer that lives in the caller's stack storage.
struct WalkFrame {
    const EnvLayer* environment = nullptr;
    // Backtracking branches enclosing the step. Bounded by kMaxNestingDepth,
    // so it cannot wrap.
    std::uint32_t backtracking_level = 0;

    [[nodiscard]] WalkFrame spawn_with_variables(const Environment& env, EnvLayer& storage) const noexcept {
        storage = EnvLayer{&env, environment, false};
        return {&storage, backtracking_level};
    }
    [[nodiscard]] WalkFrame spawn_with_defaults(const Environment& env, EnvLayer& storage) const noexcept {
        storage = EnvLayer{&env, environment, true};
        return {&storage, backtracking_level};
    }
    [[nodiscard]] WalkFrame spawn_backtracking_frame() const noexcept { return {environment, backtracking_level + 1}; }

    [[nodiscard]] std::optional<double> variable(Symbol name) const noexcept { return lookup(environment, name); }
};

// Told each step of an execution as it happens, so that a caller can show why
// a program gives what it gives. Executions without one (pricing) pay a null
// test per step and nothing else. The reports between an enter and its leave
// belong to that step, not to the steps it runs.
class Tracer {
public:
    virtual void enter(std::uint32_t slot) = 0;  // the procedure in `slot` starts
    virtual void leave(const Outcome& outcome) = 0;
    virtual void attribute(const std::optional<ValueView>& value) = 0;  // what a GetAttribute found
    virtual void variable(Symbol name, std::optional<double> value) = 0;  // a variable looked up, nullopt: unset
    virtual void branch(const Branch& branch) = 0;  // this branch of the running list runs
    virtual void row(const MatrixRowData* row) = 0;  // the matrix row that decides, or nullptr

protected:
    ~Tracer() = default;
};

class TreeWalk {
public:
    TreeWalk(const Registry& registry, ProcedureIndex procedure, Tracer* tracer = nullptr) noexcept
        : registry_(registry), procedure_(procedure), tracer_(tracer) {}

    void execute(const DemandView& demand);
    [[nodiscard]] ProcessResult take_result() && { return std::move(*result_); }
    // Whether a step stopped on the stack budget before the nesting bound:
    // where frames are large (sanitized builds), the walk stops earlier than
    // the execution plan, whose frames are smaller.
    [[nodiscard]] bool ran_out_of_stack() const noexcept { return out_of_stack_; }

    // Runs the procedure `ref` refers to in `frame`.
    Outcome execute_in_frame(const WalkFrame& frame, const DemandView& demand, const ProcRef& ref);

private:
    [[gnu::noinline]] Outcome traced_in_frame(const WalkFrame& frame, const DemandView& demand, const ProcRef& ref);
    Outcome dispatch(const WalkFrame& frame, const DemandView& demand, const Procedure& procedure);
    Outcome run_branches(const WalkFrame& frame, const DemandView& demand, std::span<const Branch> branches);
    Outcome run_backtracking_branches(const WalkFrame& frame, const DemandView& demand, std::span<const Branch> branches);
    Outcome run_matrix(const WalkFrame& frame, const DemandView& demand, const MatrixTable& table);

    const Registry& registry_;
    ProcedureIndex procedure_;
    Tracer* tracer_;
    std::optional<ProcessResult> result_;
    std::uint32_t depth_ = 0;
    bool out_of_stack_ = false;
    StackGuard stack_;
    std::vector<ProcessResult>* values_ = nullptr;  // the thread's formula value stack

    friend class FormulaEvaluator;
};

}  // namespace varnel
