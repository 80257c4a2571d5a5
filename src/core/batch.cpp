/*
 * Prices rows by feeding them to a plan in batches and writing a value, a mark and optionally a
 * title for each row. The general price_batch spreads the rows over a pool, where each range has
 * its own PlanBatches to turn rows into views and run the plan. Column tables take the same path:
 * price_column_batch cuts them into windows, and the static functions of ColumnRows translate
 * window positions into batch rows. Exceptions come back inside a BatchOutcome, since the pricing
 * functions are noexcept.
 */
#include "core/batch.h"

#include <algorithm>
#include <exception>
#include <new>
#include <vector>

#include "core/plan/plan.h"

namespace varnel {
// The returned span points into outcomes_, which the next run overwrites, so results must be used
// before then. Keeping both vectors as members lets later batches reuse their storage.
std::span<const plan::StepOutcome> PlanBatches::run(std::size_t first, std::size_t m, std::vector<ProcedureUse>* uses) {
    views_.clear();
    if (columns_.views != nullptr) {
        columns_.views(demands_, first, m, views_);
    } else {
        for (std::size_t i = 0; i < m; ++i) views_.push_back(at_(demands_, first + i));
    }
    outcomes_.resize(m);
    const ColumnSource columns{demands_, first, columns_};
    const ColumnSource* source = columns_.gather != nullptr ? &columns : nullptr;
    if (uses != nullptr) {
        plan_.count_batch(views_, outcomes_.data(), source, *uses);
    } else {
        plan_.run_batch(views_, outcomes_.data(), source);
    }
    return outcomes_;
}

BatchOutcome price_batch(const plan::Plan& plan, std::size_t n, const void* demands, DemandAt at,
                         const BatchOutput& out, ColumnAccess columns) noexcept {
    return on_pool(n, [&](std::size_t begin, std::size_t end, const FirstFailure& failure) {
        PlanBatches batches(plan, demands, at, columns);
        // The failure flag is read between batches, so after a failure elsewhere this range
        // finishes its current batch and stops. Output past that point is left unwritten, and the
        // arrays count as results only when the outcome is complete.
        for (std::size_t first = begin; first < end && !failure.failed(); first += kPlanBatchRows) {
            const std::span<const plan::StepOutcome> results = batches.run(first, std::min(kPlanBatchRows, end - first));
            // Locals: the marks are bytes, whose stores would have every
            // pointer loaded again for each row.
            double* const values = out.values + first;
            std::uint8_t* const defined = out.defined + first;
            const plan::StepOutcome* const result = results.data();
            for (std::size_t i = 0; i < results.size(); ++i) {
                // An undefined result stores 0.0, which looks like a real price of zero; the mark
                // in defined is what tells them apart.
                values[i] = result[i].is_value() ? result[i].number : 0.0;
                defined[i] = result[i].is_value() ? 1 : 0;
            }
            if (out.titles != nullptr) {
                for (std::size_t i = 0; i < results.size(); ++i) out.titles[first + i] = result[i].render_title();
            }
        }
    });
}

BatchOutcome price_batch(const Program& program, std::size_t n, const void* demands, DemandAt at,
                         const BatchOutput& out) noexcept {
    try {
        return price_batch(*program.plan(), n, demands, at, out);
    } catch (...) {
        return BatchOutcome{std::current_exception()};
    }
}

// Position i counts from the start of the window, for the anchor as well as the row: in a window
// starting at row 1000, i = 3 writes anchors[3] and reads row 1003.
DemandView ColumnRows::at(const void* rows, std::size_t i) noexcept {
    const auto* r = static_cast<const ColumnRows*>(rows);
    ColumnBatch::Anchor& anchor = r->anchors[i];
    anchor = ColumnBatch::Anchor{r->batch, static_cast<std::int64_t>(r->first + i)};
    return r->batch->view(anchor);
}

// Two starts add up here, the window's in the batch and the plan batch's in the window. With 10000
// and 512, an entry 7 of which means row 10519 and goes to out[7].
void ColumnRows::gather(const void* rows, std::size_t first, Symbol name, std::span<const std::uint32_t> which,
                        std::optional<ValueView>* out) noexcept {
    const auto* r = static_cast<const ColumnRows*>(rows);
    r->batch->gather(static_cast<std::int64_t>(r->first + first), name, which, out);
}

void ColumnRows::views(const void* rows, std::size_t first, std::size_t n, std::vector<DemandView>& out) {
    const auto* r = static_cast<const ColumnRows*>(rows);
    // Shifting the anchors by first gives each row the same slot that at would use, so batches at
    // different places in a window do not overwrite each other's anchors.
    r->batch->views(static_cast<std::int64_t>(r->first + first), n, r->anchors + first, out);
}

std::size_t ColumnRows::codes(const void* rows, std::size_t first, Symbol name, std::span<const std::uint32_t> which,
                              std::uint16_t* codes, std::optional<ValueView>* entries, std::size_t max) noexcept {
    const auto* r = static_cast<const ColumnRows*>(rows);
    return r->batch->codes(static_cast<std::int64_t>(r->first + first), name, which, codes, entries, max);
}

bool ColumnRows::numbers(const void* rows, std::size_t first, Symbol name, std::size_t n, double* out) noexcept {
    const auto* r = static_cast<const ColumnRows*>(rows);
    return r->batch->numbers(static_cast<std::int64_t>(r->first + first), name, n, out);
}

BatchOutcome price_column_batch(const plan::Plan& plan, const ColumnBatch& batch, PriceColumn& out,
                                 ReasonColumn* reasons) noexcept {
    try {
        const std::size_t n = batch.size();
        if (!out.reserve(n)) return BatchOutcome{std::make_exception_ptr(std::bad_alloc())};
        // The marks and titles are scratch for one window and are reused by the next, so their
        // size is bounded by the window rather than by the table.
        const std::size_t window = std::min(n, kColumnWindowRows);
        std::vector<std::uint8_t> defined(window);
        std::vector<std::optional<std::string>> titles(reasons != nullptr ? window : 0);
        return for_each_column_window(batch, [&](const ColumnRows& rows, std::size_t m) {
            BatchOutcome outcome = price_batch(plan, m, &rows, &ColumnRows::at,
                                               BatchOutput{out.next_values(), defined.data(),
                                                           reasons != nullptr ? titles.data() : nullptr},
                                               ColumnRows::kAccess);
            // Prices are written straight into the space at next_values but join the column at
            // out.append. Returning first keeps a failed window out of both columns, while windows
            // appended earlier stay.
            if (!outcome.complete()) return outcome;
            if (reasons != nullptr) reasons->append(m, defined.data(), titles.data());
            out.append(m, defined.data());
            return BatchOutcome{};
        });
    } catch (...) {
        return BatchOutcome{std::current_exception()};
    }
}

BatchOutcome price_column_batch(const Program& program, const ColumnBatch& batch, PriceColumn& out,
                                 ReasonColumn* reasons) noexcept {
    // Fetching the plan happens inside the try as well, so an exception from it becomes an outcome
    // instead of ending the process at the noexcept boundary.
    try {
        return price_column_batch(*program.plan(), batch, out, reasons);
    } catch (...) {
        return BatchOutcome{std::current_exception()};
    }
}

}  // namespace varnel
