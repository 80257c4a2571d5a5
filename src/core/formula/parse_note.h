// A reader's account of a parse error, shown beside its exact message: the
// line of the formula where the error lies, a caret under the position, and
// what was found and expected, in words. For example, for "2 ** 3":
//
//     2 ** 3
//        ^ unexpected "*": expected a number, a name, a sub-step such as #1, "(" or "-"
//
// Long lines are shown as a window around the position, so the note stays
// short whatever the formula's length.
#pragma once

#include <string>
#include <string_view>

#include "core/formula/parse_error.h"

namespace varnel {

[[nodiscard]] std::string render_parse_note(const ParseError& error, std::string_view text);

}  // namespace varnel
