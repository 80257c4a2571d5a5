// What a table of demands used of a program: how often each procedure ran
// and gave no number, which branch of each branching procedure and which row
// of each matrix decided, and which branches gave up. The counts are those
// of explain()'s steps summed over the demands (a step with a procedure's
// index is one run of it; its "ran", "abandoned" and "row" give the
// positions), without building any explanation: the batch executor counts
// as it prices (the reference walk, with a counter in place of explain's
// recorder, for a program nested deeper than the executor takes in batches),
// on the worker pool, each chunk of demands counted apart and the counts
// added at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "core/batch.h"
#include "core/model/usage.h"
#include "core/program.h"

namespace varnel {

// Runs `program` on demands [0, n) of `demands` and adds what they used to
// `out` (made for the program's registry); `plan` is the program's, resolved
// by the caller (see price_batch), and says whether a demand the walk could
// not finish has a price. On failure (an allocation, mostly) the counts are
// unspecified.
// Walk counts with the reference walk whatever the program's depth: what
// the batch executor's counts are tested against.
enum class CountBy : std::uint8_t { Fastest, Walk };
BatchOutcome cover(const Program& program, const plan::Plan& plan, std::size_t n, const void* demands, DemandAt at,
                   Coverage& out, GatherAttribute gather = nullptr, CountBy by = CountBy::Fastest) noexcept;

// The same for every row of a column batch, with bounded working memory.
BatchOutcome cover_columns(const Program& program, const plan::Plan& plan, const ColumnBatch& batch,
                           Coverage& out) noexcept;

}  // namespace varnel
