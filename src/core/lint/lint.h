// What a program's structure shows without a demand: matrix rows and
// branches that never decide, and procedures the entry point never reaches.
// Every finding holds for every possible demand; where the analysis cannot
// be sure, it reports nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/registry.h"

namespace varnel {

enum class FindingKind : std::uint8_t {
    Unreachable,       // no chain of references from the entry point names the procedure
    RowNeverHolds,     // a matrix row whose conditions hold for no demand
    RowShadowed,       // a row that an earlier row of its matrix holds wherever it holds
    BranchNeverHolds,  // a branch whose predicate holds for no demand
    BranchShadowed,    // a branch, without backtracking, that an earlier branch holds wherever it holds
};

struct Finding {
    std::uint32_t slot = 0;                // the procedure's
    FindingKind kind = FindingKind::Unreachable;
    std::optional<std::uint64_t> position;  // the row or branch; none for the whole procedure
    std::optional<std::uint64_t> by;        // the first earlier row or branch that covers it

    friend bool operator==(const Finding&, const Finding&) = default;
};

// How many times lint may compare one row (branch) with another in one
// program. Rows and branches are compared only with the earlier ones that
// hold for a demand where they do, so a price list of keyed rows and bands
// takes a few comparisons a row; past the bound, in lists of many rows that
// overlap heavily, the remaining rows are not checked for being covered. A
// comparison costs about 0.1 us, so the bound keeps lint under a second.
inline constexpr std::uint64_t kMaxLintComparisons = std::uint64_t{1} << 22;

// The findings for the program of `registry` entered at `entry`, in the
// order of registration of their procedures; for one procedure, the finding
// on the whole procedure first, then by position. May throw std::bad_alloc.
[[nodiscard]] std::vector<Finding> lint(const Registry& registry, ProcedureIndex entry,
                                        std::uint64_t max_comparisons = kMaxLintComparisons);

// "unreachable", "row_never_holds", "row_shadowed", "branch_never_holds", "branch_shadowed".
[[nodiscard]] std::string_view finding_word(FindingKind kind) noexcept;

// One sentence for a price analyst, e.g. "Row 12 of matrix 7 never applies:
// it is covered by row 3, which comes first." May throw std::bad_alloc.
[[nodiscard]] std::string finding_message(const Registry& registry, ProcedureIndex entry, const Finding& finding);

}  // namespace varnel
