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

namespace varnel {

// How cover counts: Fastest through the batch executor wherever the
// program's depth allows, Walk with the reference walk always (what the
// executor's counts are tested against).
enum class CountBy : std::uint8_t { Fastest, Walk };

// Runs the program of `registry` and `entry` on demands [0, n) of `demands`
// and adds what they used to `out` (made for `registry`). `plan` is theirs,
// resolved by the caller (see price_batch); it also says whether a demand
// the walk could not finish has a price. On failure (an allocation, mostly)
// the counts are unspecified.
BatchOutcome cover(const Registry& registry, ProcedureIndex entry, const plan::Plan& plan, std::size_t n,
                   const void* demands, DemandAt at, Coverage& out, ColumnAccess columns = {},
                   CountBy by = CountBy::Fastest) noexcept;

// The same for every row of a column batch, with bounded working memory.
BatchOutcome cover_columns(const Registry& registry, ProcedureIndex entry, const plan::Plan& plan,
                           const ColumnBatch& batch, Coverage& out) noexcept;

}  // namespace varnel
