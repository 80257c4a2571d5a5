// The stable word that names a procedure's kind wherever a program is shown
// to its users: the steps of an explanation, the findings of lint.
#pragma once

#include <iterator>
#include <string_view>
#include <variant>

#include "core/model/procedures.h"

namespace varnel {

// ORDER: Procedure (procedures.h).
inline constexpr std::string_view kKindWords[] = {
    "constant", "undefined", "attribute", "variable", "round",   "ceil",    "floor",
    "setenv",   "setfallback", "branch",  "backtracking_branch", "formula", "identity", "matrix",
};
static_assert(std::size(kKindWords) == std::variant_size_v<Procedure>);

[[nodiscard]] inline std::string_view kind_word(const Procedure& procedure) noexcept {
    return kKindWords[procedure.index()];
}

}  // namespace varnel
