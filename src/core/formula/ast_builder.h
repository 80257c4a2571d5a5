// Appends nodes to one flat tree in postfix order. The parser reduces
// bottom-up, left to right, so every grammar action adds at most one node at
// the end (or folds the last one), and the operands of an operator are always
// the trees that end right before it. The Ast constructors use it too.
#pragma once

#include <string_view>
#include <utility>

#include "core/formula/ast.h"

namespace varnel {

class AstBuilder {
public:
    void variable(std::string_view name);
    void substep(std::uint64_t n);
    void literal(double x);
    // Combines the last two complete trees.
    void binary(BinaryOperator op);
    // Negates the last complete tree, folding a double negation and a literal.
    void negate_last();
    // Appends a whole tree.
    void append(Ast&& tree);

    [[nodiscard]] Ast take() && { return std::move(ast_); }

private:
    Ast ast_;
};

}  // namespace varnel
