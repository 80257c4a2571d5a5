// FormulaParser: the table-driven LALR(1) parser of formula texts. It pulls
// tokens from the lexer, shifts and reduces on an explicit stack, and builds
// the flat tree as it reduces. It stops at the first problem from the left.
#pragma once

#include <string_view>

#include "core/formula/ast.h"
#include "core/formula/parse_error.h"

namespace varnel {

struct [[nodiscard]] ParseOutcome {
    bool ok = false;
    Ast ast;           // when ok
    ParseError error;  // when !ok
};

class FormulaParser {
public:
    // The tables are static constants, so a parser costs nothing to make and
    // one parser may serve any number of parses, one at a time.
    [[nodiscard]] ParseOutcome parse(std::string_view text) const;
};

}  // namespace varnel
