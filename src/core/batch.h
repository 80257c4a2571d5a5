// Pricing a batch of demands on the worker pool: the entry resolved once per
// batch, the stack policy, and each demand's outcome written into buffers
// the caller owns. Nothing here touches Python; a caller releases its
// interpreter lock around price_batch.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/arrow/price_column.h"
#include "core/arrow/reason_column.h"
#include "core/arrow/table.h"
#include "core/demand/batch_attributes.h"
#include "core/demand/demand_view.h"
#include "core/model/usage.h"
#include "core/plan/outcome.h"
#include "core/program.h"
#include "core/runtime/pool.h"
#include "core/runtime/stack_guard.h"

namespace varnel {

// The view of demand `i` of a caller's collection; a collection that holds
// its demands in columns also gives price_batch a GatherAttribute, which
// reads one attribute of many of its demands at once.
using DemandAt = DemandView (*)(const void* demands, std::size_t i) noexcept;

struct BatchOutput {
    double* values = nullptr;          // per demand: the price (0.0 where there is none)
    std::uint8_t* defined = nullptr;   // per demand: 1 where priced, else 0
    std::optional<std::string>* titles = nullptr;  // optional: per demand, the title of an undefined result
};

// How a batch ended: complete, or the first failure of any demand (an
// allocation failure, mostly), kept as it was raised so that the caller
// reports it as what it is. Pricing stops at the first failure.
struct [[nodiscard]] BatchOutcome {
    std::exception_ptr failure;
    [[nodiscard]] bool complete() const noexcept { return !failure; }
};

// The first failure of work on the pool; later ones are dropped.
class FirstFailure {
public:
    void record_current_exception() noexcept {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }
    [[nodiscard]] bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    [[nodiscard]] BatchOutcome take() noexcept { return BatchOutcome{std::move(failure_)}; }

private:
    std::mutex mutex_;
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;
};

// Calls body(begin, end, failure) for ranges covering [0, n) on the worker
// pool, with pricing's stack policy: a caller with a small stack leaves the
// ranges to the workers, so that every demand runs with the same stack
// budget. The first exception a range throws is the outcome; a body may stop
// early once `failure.failed()`.
template <class Body>
BatchOutcome on_pool(std::size_t n, Body&& body) noexcept {
    FirstFailure failure;
    auto range = [&](std::size_t begin, std::size_t end) noexcept {
        try {
            body(begin, end, std::as_const(failure));
        } catch (...) {
            failure.record_current_exception();
        }
    };
    if (n > 0) parallel_for(n, range, StackGuard::thread_holds_budget() ? Caller::Works : Caller::Waits);
    return failure.take();
}

// Demands the plan prices together: enough that dispatch and every decision
// that does not depend on the demand are paid rarely, few enough that the
// outcomes stay in the cache.
inline constexpr std::size_t kPlanBatchRows = 1024;

// A collection's demands handed to a plan kPlanBatchRows at a time, the
// views and outcomes kept from batch to batch (one per thread of the pool).
class PlanBatches {
public:
    PlanBatches(const plan::Plan& plan, const void* demands, DemandAt at, ColumnAccess columns) noexcept
        : plan_(plan), demands_(demands), at_(at), columns_(columns) {}

    // Runs the plan on demands [first, first + m), m at most kPlanBatchRows,
    // and with `uses` counts what ran; the outcomes, in order, hold until the
    // next call. May throw std::bad_alloc.
    std::span<const plan::StepOutcome> run(std::size_t first, std::size_t m,
                                           std::vector<ProcedureUse>* uses = nullptr);

private:
    const plan::Plan& plan_;
    const void* demands_;
    DemandAt at_;
    ColumnAccess columns_;
    std::vector<DemandView> views_;
    std::vector<plan::StepOutcome> outcomes_;
};

// Prices demands [0, n) of `demands` with `plan`. When the batch is not
// complete, the outputs are unspecified.
BatchOutcome price_batch(const plan::Plan& plan, std::size_t n, const void* demands, DemandAt at,
                         const BatchOutput& out, ColumnAccess columns = {}) noexcept;

// The same with `program`'s plan, compiled here if it is not yet. A caller
// that may fork resolves the plan itself, on the thread that forks: the plan
// is guarded by a mutex that a child forked while another thread held it
// could never take.
BatchOutcome price_batch(const Program& program, std::size_t n, const void* demands, DemandAt at,
                         const BatchOutput& out) noexcept;

// Rows per window of a column batch: bounds the working memory of pricing
// it, whatever its length.
inline constexpr std::size_t kColumnWindowRows = std::size_t{1} << 16;

// Rows [first, first + n) of a column batch as a collection of demands for
// price_batch. Each view points at its own anchor, written by the thread
// that takes the row.
struct ColumnRows {
    const ColumnBatch* batch;
    std::size_t first;
    ColumnBatch::Anchor* anchors;

    static DemandView at(const void* rows, std::size_t i) noexcept;
    static void gather(const void* rows, std::size_t first, Symbol name, std::span<const std::uint32_t> which,
                       std::optional<ValueView>* out) noexcept;
    static std::size_t codes(const void* rows, std::size_t first, Symbol name, std::span<const std::uint32_t> which,
                             std::uint16_t* codes, std::optional<ValueView>* entries, std::size_t max) noexcept;
    static void views(const void* rows, std::size_t first, std::size_t n, std::vector<DemandView>& out);
    static bool numbers(const void* rows, std::size_t first, Symbol name, std::size_t n, double* out) noexcept;
    static constexpr ColumnAccess kAccess{&gather, &codes, &views, &numbers};
};

// Calls window(rows, m) for the rows of `batch` in order, at most
// kColumnWindowRows at a time: `rows` gives the window's m rows as a
// collection of demands (ColumnRows::at, ColumnRows::gather). Stops at the
// first window whose outcome is not complete. May throw std::bad_alloc.
template <class Window>
BatchOutcome for_each_column_window(const ColumnBatch& batch, Window&& window) {
    const std::size_t n = batch.size();
    std::vector<ColumnBatch::Anchor> anchors(std::min(n, kColumnWindowRows));
    for (std::size_t first = 0; first < n; first += kColumnWindowRows) {
        const ColumnRows rows{&batch, first, anchors.data()};
        BatchOutcome outcome = window(rows, std::min(kColumnWindowRows, n - first));
        if (!outcome.complete()) return outcome;
    }
    return BatchOutcome{};
}

// Prices every row of `batch` with `plan` (or `program`'s plan) on the worker
// pool and appends the outcomes to `out`, in order. The working memory is
// bounded whatever the batch's length. When the outcome is not complete,
// `out` may hold some of the rows. With `reasons`, also appends why each row has no price.
BatchOutcome price_column_batch(const plan::Plan& plan, const ColumnBatch& batch, PriceColumn& out,
                                 ReasonColumn* reasons = nullptr) noexcept;
BatchOutcome price_column_batch(const Program& program, const ColumnBatch& batch, PriceColumn& out,
                                 ReasonColumn* reasons = nullptr) noexcept;

}  // namespace varnel
