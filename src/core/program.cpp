/*
 * Keeps a registry, an entry index and a lazily compiled plan in step. Adding a procedure clears
 * the cached plan, and the next plan() call compiles it again while holding the mutex, so
 * concurrent first callers share one result. execute runs through that plan, while
 * execute_reference walks the registry and never touches it.
 */
#include "core/program.h"

#include "core/plan/plan.h"
#include "core/walk/tree_walk.h"

namespace varnel {

std::optional<Program> Program::with_capacity(std::uint64_t capacity) {
    std::optional<Registry> registry = Registry::with_capacity(capacity);
    if (!registry) return std::nullopt;
    Program program;
    program.registry_ = std::move(*registry);
    return program;
}

// Only the plan is read under the lock: a const call on `other` may be filling it in at that
// moment.
Program::Program(const Program& other) : registry_(other.registry_), entry_(other.entry_) {
    std::lock_guard lock(other.plan_mutex_);
    plan_ = other.plan_;
}

Program& Program::operator=(const Program& other) {
    // The copy is complete before anything here changes, so a throw while copying leaves this
    // program as it was.
    if (this != &other) *this = Program(other);
    return *this;
}

Program::Program(Program&& other) noexcept
    : registry_(std::move(other.registry_)), entry_(other.entry_), plan_(std::move(other.plan_)) {}

Program& Program::operator=(Program&& other) noexcept {
    registry_ = std::move(other.registry_);
    entry_ = other.entry_;
    plan_ = std::move(other.plan_);
    return *this;
}

Program::~Program() = default;

std::optional<RegistryError> Program::add(ProcedureIndex index, Procedure procedure) {
    if (auto error = registry_.add_procedure(index, std::move(procedure))) return error;
    entry_ = index;
    std::lock_guard lock(plan_mutex_);
    plan_.reset();
    return std::nullopt;
}

std::shared_ptr<const plan::Plan> Program::plan() const {
    std::lock_guard lock(plan_mutex_);
    if (!plan_) plan_ = plan::Plan::compile(registry_, entry_);
    return plan_;
}

// The temporary shared pointer keeps the plan alive until the call returns.
ProcessResult Program::execute(const DemandView& demand) const { return plan()->execute(demand); }

ProcessResult Program::execute_reference(const DemandView& demand) const {
    TreeWalk walk(registry_, entry_);
    walk.execute(demand);
    return std::move(walk).take_result();
}

}  // namespace varnel
