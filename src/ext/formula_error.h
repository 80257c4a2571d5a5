// The ValueError of a formula that does not parse, raised the same way by
// every builder that takes a formula: the parser's exact message, and a note
// for the reader (the line, a caret under the position, the expected tokens
// in words) that tracebacks show under the message.
#pragma once

#include "core/formula/ast.h"

namespace varnel::ext {

// Sets the exception and throws PyErrorSet. `parsed` must have failed.
[[noreturn]] void raise_formula_error(const Formula::Parsed& parsed);

}  // namespace varnel::ext
