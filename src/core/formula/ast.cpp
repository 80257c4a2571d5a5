// The flat formula tree: constructors, folding of negations, the queries the
// evaluator needs, equality and the test rendering. Everything walks the node
// vector in a loop; the depth of a tree never reaches the machine stack.
#include "core/formula/ast.h"

#include <algorithm>
#include <bit>
#include <charconv>

#include "core/formula/ast_builder.h"
#include "core/formula/parse_error.h"
#include "core/formula/parse_note.h"
#include "core/formula/parser.h"

namespace varnel {

// Builds, compares and prints formula trees kept as one vector in postfix order: operands come
// before their operator, so each subtree is an unbroken run of nodes ending at its root. The
// builder only works at the end of that vector, where a binary operator takes the last two
// subtrees and a negation the last one, so operands must be added first. Variable nodes refer to
// their text by position in a separate list of names, which has to be shifted when trees are
// joined. Parsing a formula's code yields either a tree kept with its text or a rendered error.
void AstBuilder::variable(std::string_view name) {
    AstNode node;
    node.tag = AstTag::Variable;
    node.name = static_cast<std::uint32_t>(ast_.names_.size());
    node.symbol = intern(name);
    ast_.names_.emplace_back(name);
    ast_.nodes_.push_back(node);
}

void AstBuilder::substep(std::uint64_t n) {
    AstNode node;
    node.tag = AstTag::Substep;
    node.substep = n;
    ast_.nodes_.push_back(node);
}

void AstBuilder::literal(double x) {
    AstNode node;
    node.tag = AstTag::LiteralNumber;
    node.literal = x;
    ast_.nodes_.push_back(node);
}

// Does not check its operands: the left and then the right subtree must already be the last two.
// The nodes a, b, Sub mean a - b.
void AstBuilder::binary(BinaryOperator op) {
    AstNode node;
    node.tag = AstTag::BinaryOperation;
    node.op = op;
    ast_.nodes_.push_back(node);
}

// Works on the last node because that is the root of the last subtree. Folding keeps a Negation
// from being put on top of a literal or another Negation: negating the literal 2 leaves the single
// node -2, while negating 2, 3, Add appends a Negation.
void AstBuilder::negate_last() {
    std::vector<AstNode>& nodes = ast_.nodes_;
    if (nodes.empty()) return;
    AstNode& last = nodes.back();
    if (last.tag == AstTag::Negation) {
        // Two negations cancel: removing the earlier one leaves its operand, which ends just
        // before it, as the last subtree.
        nodes.pop_back();
    } else if (last.tag == AstTag::LiteralNumber) {
        // IEEE negation: only the sign bit changes (0 becomes -0, a NaN keeps its payload).
        last.literal = std::bit_cast<double>(std::bit_cast<std::uint64_t>(last.literal) ^ (std::uint64_t{1} << 63));
    } else {
        AstNode node;
        node.tag = AstTag::Negation;
        nodes.push_back(node);
    }
}

// Places the tree's nodes after those already here, which keeps postfix order. An empty builder
// simply takes over the whole tree.
void AstBuilder::append(Ast&& tree) {
    if (ast_.nodes_.empty()) {
        ast_ = std::move(tree);
        return;
    }
    // Read before any names are added. With two names already here, the appended tree's name 0
    // becomes name 2. Symbols need no shift, as they do not refer to the list.
    const auto offset = static_cast<std::uint32_t>(ast_.names_.size());
    for (AstNode node : tree.nodes_) {
        if (node.tag == AstTag::Variable) node.name += offset;
        ast_.nodes_.push_back(node);
    }
    for (std::string& name : tree.names_) ast_.names_.push_back(std::move(name));
}

Ast Ast::new_var(std::string_view name) {
    AstBuilder b;
    b.variable(name);
    return std::move(b).take();
}

Ast Ast::new_substep(std::uint64_t n) {
    AstBuilder b;
    b.substep(n);
    return std::move(b).take();
}

Ast Ast::new_literal(double x) {
    AstBuilder b;
    b.literal(x);
    return std::move(b).take();
}

// Goes through negate_last(), so the same folding applies as when a tree is built step by step.
Ast Ast::negate(Ast node) {
    AstBuilder b;
    b.append(std::move(node));
    b.negate_last();
    return std::move(b).take();
}

Ast Ast::binary(BinaryOperator op, Ast left, Ast right) {
    AstBuilder b;
    // The left operand must go in first: the order of the nodes is all that tells the two sides of
    // Sub and Div apart.
    b.append(std::move(left));
    b.append(std::move(right));
    b.binary(op);
    return std::move(b).take();
}

// Gives 0 both when the highest index is 0 and when the tree has no Substep node.
std::uint64_t Ast::max_substep_index() const noexcept {
    std::uint64_t result = 0;
    for (const AstNode& node : nodes_) {
        if (node.tag == AstTag::Substep) result = std::max(result, node.substep);
    }
    return result;
}

// Counts the values an evaluator holds at once when it runs the nodes in order. For a, b, c, Mult,
// Add the depth goes 1, 2, 3, 2, 1, so the result is 3. It relies on each operator having its
// operands before it, as the depth is unsigned.
std::size_t Ast::max_stack_depth() const noexcept {
    std::size_t depth = 0;
    std::size_t result = 0;
    for (const AstNode& node : nodes_) {
        switch (node.tag) {
            case AstTag::Variable:
            case AstTag::Substep:
            case AstTag::LiteralNumber: result = std::max(result, ++depth); break;
            // Two operands are replaced by one result; a negation replaces its operand and leaves
            // the depth as it was.
            case AstTag::BinaryOperation: --depth; break;
            case AstTag::Negation: break;
        }
    }
    return result;
}

// Comparing node by node is enough: each operator has a fixed number of operands, so equal
// sequences in postfix order have the same shape.
bool operator==(const Ast& a, const Ast& b) noexcept {
    if (a.nodes_.size() != b.nodes_.size()) return false;
    for (std::size_t i = 0; i < a.nodes_.size(); ++i) {
        const AstNode& x = a.nodes_[i];
        const AstNode& y = b.nodes_[i];
        if (x.tag != y.tag) return false;
        switch (x.tag) {
            case AstTag::Variable:
                // Compared by text, because a name's position only has meaning within its own
                // tree.
                if (a.names_[x.name] != b.names_[y.name]) return false;
                break;
            case AstTag::Substep:
                if (x.substep != y.substep) return false;
                break;
            case AstTag::LiteralNumber:
                // Compares bits, so 0 and -0 differ, while a NaN equals another with the same
                // bits.
                if (std::bit_cast<std::uint64_t>(x.literal) != std::bit_cast<std::uint64_t>(y.literal)) return false;
                break;
            case AstTag::BinaryOperation:
                if (x.op != y.op) return false;
                break;
            case AstTag::Negation: break;
        }
    }
    return true;
}

namespace {

// Accepts an ASCII letter followed by ASCII letters, digits or underscores, whatever the locale.
// debug_string() puts other names in quotes.
bool is_bare_name(std::string_view name) noexcept {
    if (name.empty() || !((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

const char* operator_name(BinaryOperator op) noexcept {
    switch (op) {
        case BinaryOperator::Add: return "Add";
        case BinaryOperator::Sub: return "Sub";
        case BinaryOperator::Mult: return "Mult";
        case BinaryOperator::Div: return "Div";
    }
    return "?";
}

// For each node, the index of the first node of its subtree; empty when the
// nodes do not form one tree.
std::vector<std::size_t> subtree_starts(const std::vector<AstNode>& nodes) {
    std::vector<std::size_t> start(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        switch (nodes[i].tag) {
            case AstTag::Negation:
                if (i == 0) return {};
                start[i] = start[i - 1];
                break;
            case AstTag::BinaryOperation:
                // The right operand ends at i - 1, so the left one ends just before the right one
                // starts. If the right one starts at 0, there is no left operand.
                if (i == 0 || start[i - 1] == 0) return {};
                // For a, b, c, Mult, Add the starts are 0, 1, 2, 1, 0: Add finds its right operand
                // starting at 1, so its left one ends at 0 and starts there.
                start[i] = start[start[i - 1] - 1];
                break;
            default: start[i] = i;
        }
    }
    // The last node is the root and must cover all the nodes. Two variables with no operator give
    // starts 0 and 1, and are refused.
    if (start.empty() || start.back() != 0) return {};
    return start;
}

}  // namespace

std::string Ast::debug_string() const {
    const std::vector<std::size_t> start = subtree_starts(nodes_);
    if (start.empty()) return "<not a tree>";
    // Pre-order walk with an explicit stack: a node index to print, or a
    // piece of punctuation (kClose, kComma) still owed by an open node.
    constexpr std::size_t kClose = static_cast<std::size_t>(-1);
    // Like kClose, a value at the very top of the size_t range, which no node index reaches.
    constexpr std::size_t kComma = static_cast<std::size_t>(-2);
    std::string out;
    // In postfix order the root is the last node.
    std::vector<std::size_t> todo{nodes_.size() - 1};
    while (!todo.empty()) {
        const std::size_t i = todo.back();
        todo.pop_back();
        if (i == kClose) {
            out += ')';
            continue;
        }
        if (i == kComma) {
            out += ", ";
            continue;
        }
        const AstNode& node = nodes_[i];
        switch (node.tag) {
            case AstTag::Variable: {
                const std::string& name = names_[node.name];
                if (is_bare_name(name)) {
                    out += name;
                } else {
                    const char quote = name.find('"') == std::string::npos ? '"' : '\'';
                    out += quote;
                    out += name;
                    out += quote;
                }
                break;
            }
            case AstTag::Substep:
                out += '#';
                out += std::to_string(node.substep);
                break;
            case AstTag::LiteralNumber: {
                char buffer[32];
                // Writes the shortest text that reads back as the same double, which fits in the
                // buffer. to_chars adds no terminator, so result.ptr marks the end.
                const auto result = std::to_chars(buffer, buffer + sizeof buffer, node.literal);
                out.append(buffer, result.ptr);
                break;
            }
            case AstTag::BinaryOperation:
                out += operator_name(node.op);
                out += '(';
                // Pushed in reverse, since the last item is taken first: left operand, comma,
                // right operand, closing bracket. For a, b, Sub the left root is start[1] - 1 = 0
                // and the right root is 1, which prints Sub(a, b).
                todo.insert(todo.end(), {kClose, i - 1, kComma, start[i - 1] - 1});
                break;
            case AstTag::Negation:
                out += "Negation(";
                todo.insert(todo.end(), {kClose, i - 1});
                break;
        }
    }
    return out;
}

// On failure `ok` is not set and the error and note are rendered against the code given. On
// success the formula takes its own copy of the code, so the caller's text need not outlive it.
Formula::Parsed Formula::from_code(std::string_view code) {
    FormulaParser parser;
    ParseOutcome outcome = parser.parse(code);
    Parsed parsed;
    if (!outcome.ok) {
        parsed.error = render_parse_error(outcome.error, code);
        parsed.note = render_parse_note(outcome.error, code);
        return parsed;
    }
    parsed.ok = true;
    parsed.formula = Formula(std::string(code), std::move(outcome.ast));
    return parsed;
}

}  // namespace varnel
