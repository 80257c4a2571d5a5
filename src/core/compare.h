// Two versions of a program over the same demands: which demands each
// prices differently, and why. Both versions price every demand in batches
// on the worker pool, as execute_arrow does; only the demands whose
// outcomes differ are explained, with both versions, and each is put in the
// group of its cause: the first position at which the two explanations'
// step lists (execution order) differ in a step's signature. A step's
// signature is the step less what reports an outcome or the layout (its
// result, reason, level, omitted count, truncation flag), except that a
// constant keeps its result and an undefined procedure its reason: those
// are what the procedures are. Prices and numbers in signatures compare
// bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/batch.h"
#include "core/explain.h"
#include "core/program.h"

namespace varnel {

// An explained step that owns the texts it shows, so that it outlives the
// demand (an Arrow batch, mostly) it was explained with.
class OwnedStep {
public:
    explicit OwnedStep(const ExplainedStep& step);
    [[nodiscard]] const ExplainedStep& step() const noexcept { return step_; }

private:
    std::string_view keep(std::string_view text);

    ExplainedStep step_;
    std::vector<std::unique_ptr<std::string>> texts_;  // each at a fixed address
};

// Bytes that are equal exactly when two steps' signatures are equal: the
// details in key order, a variable list in name order (both compare as
// dicts do), numbers by their bits.
[[nodiscard]] std::string signature_key(const ExplainedStep& step);

// The demands that share a cause. The delta of a changed demand is the new
// price less the old; min and max are NaN once any delta is.
struct CauseGroup {
    std::optional<OwnedStep> old_step;  // none where the old list had ended
    std::optional<OwnedStep> new_step;
    std::uint64_t demands = 0;
    std::uint64_t changed = 0;
    std::uint64_t gained = 0;
    std::uint64_t lost = 0;
    std::uint64_t first = 0;  // the row of its first demand
    double delta_min = 0.0;   // over its changed demands; meaningful when changed > 0
    double delta_max = 0.0;
    double delta_sum = 0.0;   // added in row order
};

// What a comparison found so far; rows are numbered across every call that
// added to it.
struct Comparison {
    std::uint64_t demands = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t changed = 0;  // both price, differently
    std::uint64_t gained = 0;   // only the new version prices
    std::uint64_t lost = 0;     // only the old version prices
    std::vector<CauseGroup> groups;  // in the order of their first demands
    std::unordered_map<std::string, std::size_t> group_of;  // by the cause's key

    // The groups largest first; between equal sizes, the one whose first
    // demand comes first.
    [[nodiscard]] std::vector<const CauseGroup*> ranked() const;
};

// The two versions, each with its plan resolved by the caller (see
// price_batch): `before` is the version in force, `after` the candidate.
struct ComparedPrograms {
    const Program& before;
    const plan::Plan& before_plan;
    const Program& after;
    const plan::Plan& after_plan;
};

// Compares demands [0, n) of `demands` and adds them to `out`, in windows
// of kColumnWindowRows demands (bounded working memory). On failure (an
// allocation, mostly) `out` is unspecified.
BatchOutcome compare(const ComparedPrograms& programs, std::size_t n, const void* demands, DemandAt at,
                     Comparison& out, ColumnAccess columns = {}) noexcept;

// The same for every row of a column batch.
BatchOutcome compare_columns(const ComparedPrograms& programs, const ColumnBatch& batch, Comparison& out) noexcept;

}  // namespace varnel
