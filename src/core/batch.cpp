#include "core/batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <vector>
#include <mutex>

#include "core/plan/plan.h"
#include "core/runtime/pool.h"
#include "core/runtime/stack_guard.h"

namespace varnel {
namespace {

// Demands the plan prices together: enough that dispatch and every decision
// that does not depend on the demand are paid rarely, few enough that the
// outcomes stay in the cache.
constexpr std::size_t kPlanBatchRows = 1024;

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

BatchOutcome price_batch(const plan::Plan& plan, std::size_t n, const void* demands, DemandAt at,
                         const BatchOutput& out, GatherAttribute gather) noexcept {
    FirstFailure failure;
    auto body = [&](std::size_t begin, std::size_t end) noexcept {
        try {
            std::vector<DemandView> views;
            std::vector<plan::StepOutcome> results(std::min(end - begin, kPlanBatchRows));
            views.reserve(results.size());
            for (std::size_t first = begin; first < end && !failure.failed(); first += kPlanBatchRows) {
                const std::size_t m = std::min(kPlanBatchRows, end - first);
                views.clear();
                for (std::size_t i = 0; i < m; ++i) views.push_back(at(demands, first + i));
                const ColumnSource columns{demands, first, gather};
                plan.run_batch(views, results.data(), gather != nullptr ? &columns : nullptr);
                for (std::size_t i = 0; i < m; ++i) {
                    const plan::StepOutcome& result = results[i];
                    out.values[first + i] = result.is_value() ? result.number : 0.0;
                    out.defined[first + i] = result.is_value() ? 1 : 0;
                    if (out.titles != nullptr) out.titles[first + i] = result.render_title();
                }
            }
        } catch (...) {
            failure.record_current_exception();
        }
    };
    // A caller with a small stack leaves the demands to the workers, so that
    // every demand is priced with the same stack budget.
    parallel_for(n, body, StackGuard::thread_holds_budget() ? Caller::Works : Caller::Waits);
    return failure.take();
}

BatchOutcome price_batch(const Program& program, std::size_t n, const void* demands, DemandAt at,
                         const BatchOutput& out) noexcept {
    try {
        return price_batch(*program.plan(), n, demands, at, out);
    } catch (...) {
        return BatchOutcome{std::current_exception()};
    }
}

DemandView ColumnRows::at(const void* rows, std::size_t i) noexcept {
    const auto* r = static_cast<const ColumnRows*>(rows);
    ColumnBatch::Anchor& anchor = r->anchors[i];
    anchor = ColumnBatch::Anchor{r->batch, static_cast<std::int64_t>(r->first + i)};
    return r->batch->view(anchor);
}

void ColumnRows::gather(const void* rows, std::size_t first, Symbol name, std::span<const std::uint32_t> which,
                        std::optional<ValueView>* out) noexcept {
    const auto* r = static_cast<const ColumnRows*>(rows);
    r->batch->gather(static_cast<std::int64_t>(r->first + first), name, which, out);
}

BatchOutcome price_column_batch(const plan::Plan& plan, const ColumnBatch& batch, PriceColumn& out,
                                 ReasonColumn* reasons) noexcept {
    try {
        const std::size_t n = batch.size();
        if (!out.reserve(n)) return BatchOutcome{std::make_exception_ptr(std::bad_alloc())};
        const std::size_t window = std::min(n, kColumnWindowRows);
        std::vector<ColumnBatch::Anchor> anchors(window);
        std::vector<std::uint8_t> defined(window);
        std::vector<std::optional<std::string>> titles(reasons != nullptr ? window : 0);
        for (std::size_t first = 0; first < n; first += window) {
            const std::size_t m = std::min(window, n - first);
            const ColumnRows rows{&batch, first, anchors.data()};
            BatchOutcome outcome = price_batch(plan, m, &rows, &ColumnRows::at,
                                               BatchOutput{out.next_values(), defined.data(),
                                                           reasons != nullptr ? titles.data() : nullptr},
                                               &ColumnRows::gather);
            if (!outcome.complete()) return outcome;
            if (reasons != nullptr) reasons->append(m, defined.data(), titles.data());
            out.append(m, defined.data());
        }
        return BatchOutcome{};
    } catch (...) {
        return BatchOutcome{std::current_exception()};
    }
}

BatchOutcome price_column_batch(const Program& program, const ColumnBatch& batch, PriceColumn& out,
                                 ReasonColumn* reasons) noexcept {
    try {
        return price_column_batch(*program.plan(), batch, out, reasons);
    } catch (...) {
        return BatchOutcome{std::current_exception()};
    }
}

}  // namespace varnel
