// Pricing a batch of demands on the worker pool: the entry resolved once per
// batch, the stack policy, and each demand's outcome written into buffers
// the caller owns. Nothing here touches Python; a caller releases its
// interpreter lock around price_batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/arrow/price_column.h"
#include "core/arrow/reason_column.h"
#include "core/arrow/table.h"
#include "core/demand/batch_attributes.h"
#include "core/demand/demand_view.h"
#include "core/program.h"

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

// Prices demands [0, n) of `demands` with `plan`. When the batch is not
// complete, the outputs are unspecified.
BatchOutcome price_batch(const plan::Plan& plan, std::size_t n, const void* demands, DemandAt at,
                         const BatchOutput& out, GatherAttribute gather = nullptr) noexcept;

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
};

// Prices every row of `batch` with `plan` (or `program`'s plan) on the worker
// pool and appends the outcomes to `out`, in order. The working memory is
// bounded whatever the batch's length. When the outcome is not complete, `out` may hold some of
// the rows. With `reasons`, also appends why each row has no price.
BatchOutcome price_column_batch(const plan::Plan& plan, const ColumnBatch& batch, PriceColumn& out,
                                 ReasonColumn* reasons = nullptr) noexcept;
BatchOutcome price_column_batch(const Program& program, const ColumnBatch& batch, PriceColumn& out,
                                 ReasonColumn* reasons = nullptr) noexcept;

}  // namespace varnel
