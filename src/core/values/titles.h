// Every text the engine gives a user about a result it could not compute,
// and the nesting bound that one of them reports. The tree walk, the plan,
// explanations and the reason column all read their wording from here, so
// that a reason is spelled the same whichever path priced the demand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel {

// Nesting of procedures in one execution is bounded so that a chain of any
// length ends in a result instead of exhausting the machine stack. Past the
// bound the execution ends with an undefined result titled kTooDeepTitle. The
// bound fits an 8 MiB stack (the smallest stack an execution runs on).
inline constexpr std::uint32_t kMaxNestingDepth = 10000;

inline constexpr const char* kTooDeepTitle = "Maximum nesting depth exceeded";
inline constexpr const char* kErrorTitle = "An error occurred";
inline constexpr const char* kNoBranchMatchedTitle = "No branch matched";
inline constexpr const char* kNoMatchingBranchTitle = "No matching branch";
inline constexpr const char* kNotMatchedRowTitle = "Not matched row in matrix";

// The reason shown for an undefined result without a title, or with an empty one.
inline constexpr const char* kNoReasonGiven = "undefined, no reason given";

// Titles that name what was missing. May throw std::bad_alloc.
[[nodiscard]] inline std::string missing_attribute_title(std::string_view name) {
    return "Missing attribute " + std::string(name);
}
[[nodiscard]] inline std::string wrong_type_title(std::string_view name) {
    return "Attribute " + std::string(name) + " had the wrong type";
}
[[nodiscard]] inline std::string missing_variable_title(std::string_view name) {
    return "Varible " + std::string(name) + " is missing";
}
[[nodiscard]] inline std::string index_error_title(std::uint64_t substep) {
    return "IndexError " + std::to_string(substep);
}

}  // namespace varnel
