// What a table of demands used of a program: how often each procedure ran
// and gave no number, which branch of each branching procedure and which row
// of each matrix decided, and which branches gave up. The counts are those
// of explain()'s steps summed over the demands (a step with a procedure's
// index is one run of it; its "ran", "abandoned" and "row" give the
// positions), without building any explanation: the reference walk runs with
// a counter in place of the recorder, on the worker pool, each chunk of
// demands counted apart and the counts added at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "core/batch.h"
#include "core/program.h"

namespace varnel {

struct ProcedureUse {
    std::uint64_t runs = 0;
    std::uint64_t undefined = 0;  // runs that gave no number
    // Branching procedures: by branch position, the runs that branch
    // decided; backtracking ones also how often each branch gave up.
    // Matrices: by row position, the runs that row decided.
    std::vector<std::uint64_t> decided;
    std::vector<std::uint64_t> abandoned;
    std::uint64_t none = 0;  // runs in which no branch or row decided
};

struct Coverage {
    std::uint64_t demands = 0;
    std::uint64_t priced = 0;
    std::vector<ProcedureUse> procedures;  // by registry slot

    // Zero counts for every procedure of `registry`, with room for its
    // branches and rows. May throw std::bad_alloc.
    explicit Coverage(const Registry& registry);
    void add(const Coverage& other) noexcept;
};

// Runs `program` on demands [0, n) of `demands` and adds what they used to
// `out` (made for the program's registry); `plan` is the program's, resolved
// by the caller (see price_batch), and says whether a demand the walk could
// not finish has a price. On failure (an allocation, mostly) the counts are
// unspecified.
BatchOutcome cover(const Program& program, const plan::Plan& plan, std::size_t n, const void* demands, DemandAt at,
                   Coverage& out) noexcept;

// The same for every row of a column batch, with bounded working memory.
BatchOutcome cover_columns(const Program& program, const plan::Plan& plan, const ColumnBatch& batch,
                           Coverage& out) noexcept;

}  // namespace varnel
