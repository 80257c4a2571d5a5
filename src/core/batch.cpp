#include "core/batch.h"

#include <atomic>
#include <mutex>

#include "core/plan/plan.h"
#include "core/pool.h"
#include "core/stack_guard.h"

namespace varnel {
namespace {

// The first failure of a batch; later ones are dropped.
class FirstFailure {
public:
    void record_current_exception() noexcept {
        std::lock_guard lock(mutex_);
        if (failed_.load(std::memory_order_relaxed)) return;
        outcome_.failure = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }
    [[nodiscard]] bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    [[nodiscard]] BatchOutcome take() noexcept { return std::move(outcome_); }

private:
    std::mutex mutex_;
    std::atomic<bool> failed_{false};
    BatchOutcome outcome_;
};

}  // namespace

BatchOutcome price_batch(const Program& program, std::size_t n, const void* demands, DemandAt at,
                         const BatchOutput& out) noexcept {
    FirstFailure failure;
    std::shared_ptr<const plan::Plan> plan;
    try {
        plan = program.plan();
    } catch (...) {
        failure.record_current_exception();
        return failure.take();
    }
    auto body = [&](std::size_t begin, std::size_t end) noexcept {
        for (std::size_t i = begin; i < end && !failure.failed(); ++i) {
            try {
                const plan::StepOutcome result = plan->run(at(demands, i));
                out.values[i] = result.is_value() ? result.number : 0.0;
                out.defined[i] = result.is_value() ? 1 : 0;
                if (out.titles != nullptr) out.titles[i] = result.render_title();
            } catch (...) {
                failure.record_current_exception();
            }
        }
    };
    // A caller with a small stack leaves the demands to the workers, so that
    // every demand is priced with the same stack budget.
    parallel_for(n, body, StackGuard::thread_holds_budget() ? Caller::Works : Caller::Waits);
    return failure.take();
}

}  // namespace varnel
