// Why a program gives what it gives for one demand: the reference walk run
// with a recorder, its steps kept as a plain list that a caller can show,
// beside the result pricing gives. An explanation
// stays bounded whatever the execution: at most kMaxExplainedSteps steps are
// listed (the rest are counted), and each list or text in a step is cut at a
// fixed size (the step says so).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/demand/demand_view.h"
#include "core/program.h"
#include "core/values/result.h"
#include "core/values/titles.h"

namespace varnel {

inline constexpr std::size_t kMaxExplainedSteps = 10000;
inline constexpr std::size_t kMaxExplainedEntries = 100;  // per list of a step
inline constexpr std::size_t kMaxExplainedText = 1000;    // bytes of a formula shown

// A variable name and its value; nullopt where the variable had none.
struct NamedNumber {
    std::string_view name;
    std::optional<double> value;
};

// A detail of a step: none, a number, a count or position, a text, an
// attribute value, positions, or variables.
using ExplainedDetail = std::variant<std::monostate, double, std::uint64_t, std::string_view, ValueView,
                                     std::vector<std::uint64_t>, std::vector<NamedNumber>>;

struct ExplainedStep {
    ProcedureIndex index = 0;
    std::string_view kind;          // a stable word: "constant", "formula", "matrix", ...
    std::uint32_t level = 0;        // nesting: 0 for the entry point, its sub-steps 1, ...
    std::optional<double> result;   // the number the step gave, if any
    std::string reason;             // why it gave none; empty when it gave one
    std::vector<std::pair<std::string_view, ExplainedDetail>> details;  // in display order
    std::uint64_t omitted = 0;      // steps below this one past the step limit, not listed
    bool truncated = false;         // a list or text in the details was cut
};

struct Explanation {
    ProcessResult result = ProcessResult::undefined();  // what pricing gives
    // Execution order: a step is followed by its sub-steps (levels one
    // higher), each followed by its own, before the step's next sibling.
    std::vector<ExplainedStep> steps;
    std::uint64_t omitted = 0;  // steps that ran but are not listed
};

// The reason an undefined result gives: its title, or kNoReasonGiven where
// it has none or an empty one, so that a reason is never empty.
[[nodiscard]] std::string undefined_reason(const ProcessResult& result);

// Prices `demand` and runs the program's entry point on it with the tree
// walk, recording every step. The walk takes more stack per level than
// pricing: within reach of the nesting bound, or on a thread with a small
// stack, its steps may end in kTooDeepTitle where pricing found a result.
// The explanation borrows texts from the program and the demand:
// use it before either changes. May throw std::bad_alloc.
[[nodiscard]] Explanation explain(const Program& program, const DemandView& demand);
// The same with the program's plan resolved by the caller (see price_batch):
// takes no lock, so it may run on the pool while the caller's process forks.
[[nodiscard]] Explanation explain(const Program& program, const plan::Plan& plan, const DemandView& demand);

}  // namespace varnel
