// The parsed form of a formula. A tree is stored flat, in postfix order
// (children before their parent, the root last), so copying or destroying a
// tree of any depth is a vector operation and evaluation is a loop over the
// nodes with a value stack: no recursion on the machine stack anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/values/symbols.h"

namespace varnel {

enum class BinaryOperator : std::uint8_t { Add = 0, Sub = 1, Mult = 2, Div = 3 };

// The operation on two numbers, as every evaluator of formulas computes it.
[[nodiscard]] inline double apply_operator(BinaryOperator op, double l, double r) noexcept {
    switch (op) {
        case BinaryOperator::Add: return l + r;
        case BinaryOperator::Sub: return l - r;
        case BinaryOperator::Mult: return l * r;
        case BinaryOperator::Div: return l / r;
    }
    return l;
}

enum class AstTag : std::uint8_t { Variable = 0, Substep = 1, LiteralNumber = 2, BinaryOperation = 3, Negation = 4 };

struct AstNode {
    AstTag tag = AstTag::LiteralNumber;
    BinaryOperator op = BinaryOperator::Add;  // BinaryOperation
    std::uint32_t name = 0;                   // Variable: index into Ast::names()
    Symbol symbol = 0;                        // Variable: the interned name (the environment key)
    std::uint64_t substep = 0;                // Substep: 1 names the first sub-procedure
    double literal = 0.0;                     // LiteralNumber
};

class Ast {
public:
    static Ast new_var(std::string_view name);
    static Ast new_substep(std::uint64_t n);
    static Ast new_literal(double x);
    // Folds a double negation away and a negated literal into the literal.
    static Ast negate(Ast node);
    static Ast binary(BinaryOperator op, Ast left, Ast right);

    [[nodiscard]] const std::vector<AstNode>& nodes() const noexcept { return nodes_; }
    [[nodiscard]] const std::vector<std::string>& names() const noexcept { return names_; }
    [[nodiscard]] std::uint64_t max_substep_index() const noexcept;
    // The depth of value stack that evaluating the nodes in order needs.
    [[nodiscard]] std::size_t max_stack_depth() const noexcept;

    // Structural equality (names compared as text, literals bit for bit).
    friend bool operator==(const Ast& a, const Ast& b) noexcept;

    // Renders the tree for tests, e.g. "Add(1, Mult(x, #2))", "Negation(#1)".
    [[nodiscard]] std::string debug_string() const;

    Ast() = default;

private:
    friend class AstBuilder;
    std::vector<AstNode> nodes_;
    std::vector<std::string> names_;
};

class Formula {
public:
    // Parses `code` with a fresh parser: the formula, or the parse error text.
    struct Parsed;
    static Parsed from_code(std::string_view code);

    [[nodiscard]] const std::string& code() const noexcept { return code_; }
    [[nodiscard]] const Ast& ast() const noexcept { return ast_; }
    [[nodiscard]] std::uint64_t max_substep_index() const noexcept { return ast_.max_substep_index(); }

    Formula() = default;
    Formula(std::string code, Ast ast) : code_(std::move(code)), ast_(std::move(ast)) {}

private:
    std::string code_;
    Ast ast_;
};

struct Formula::Parsed {
    bool ok = false;
    Formula formula;    // when ok
    std::string error;  // when !ok: the parse error text
    std::string note;   // when !ok: the same for a reader: the line, a caret, the words
};

}  // namespace varnel
