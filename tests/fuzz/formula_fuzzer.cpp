// Fuzz target: the formula lexer and parser on arbitrary bytes.
//
// Every input must end in a well-formed tree or in one of the error forms,
// with every byte offset inside the text. The lexer's tokens must tile the
// text between skipped white space, parsing must be deterministic, the
// message must be the one Formula::from_code reports, and a parsed tree must
// evaluate without touching anything outside it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/formula/ast.h"
#include "core/formula/lexer.h"
#include "core/formula/parse_error.h"
#include "core/formula/parser.h"
#include "../support/walk_registry.h"
#include "fuzz_check.h"

namespace varnel {
namespace {

void check_tokens(std::string_view text) {
    Lexer lexer(text);
    std::size_t last_end = 0;
    for (std::size_t steps = 0;; ++steps) {
        FUZZ_CHECK(steps <= text.size() + 1);  // every step consumes at least one byte
        const LexStep step = lexer.next();
        if (step.kind == LexStep::Kind::End) return;
        if (step.kind == LexStep::Kind::Invalid) {
            FUZZ_CHECK(step.location >= last_end && step.location < text.size());
            for (int e = 0; e < kLexerEntryCount; ++e)
                FUZZ_CHECK(match_length(static_cast<LexerEntry>(e), text, step.location) == 0);
            return;
        }
        const Token& t = step.token;
        FUZZ_CHECK(t.start >= last_end && t.start < t.end && t.end <= text.size());
        FUZZ_CHECK(t.entry != LexerEntry::Whitespace);
        FUZZ_CHECK(match_length(t.entry, text, t.start) == t.end - t.start);
        // Only white space lies between two tokens.
        if (t.start > last_end) FUZZ_CHECK(match_length(LexerEntry::Whitespace, text, last_end) == t.start - last_end);
        last_end = t.end;
    }
}

// The tree is postfix: every operator finds its operands, one value is left.
void check_tree(const Ast& ast) {
    FUZZ_CHECK(!ast.nodes().empty());
    std::size_t depth = 0, deepest = 0;
    for (const AstNode& node : ast.nodes()) {
        switch (node.tag) {
            case AstTag::Variable: FUZZ_CHECK(node.name < ast.names().size()); [[fallthrough]];
            case AstTag::LiteralNumber:
            case AstTag::Substep:
                if (node.tag == AstTag::Substep) FUZZ_CHECK(node.substep >= 1);
                deepest = std::max(deepest, ++depth);
                break;
            case AstTag::BinaryOperation:
                FUZZ_CHECK(depth >= 2);
                --depth;
                break;
            case AstTag::Negation: FUZZ_CHECK(depth >= 1); break;
        }
    }
    FUZZ_CHECK(depth == 1);
    FUZZ_CHECK(deepest == ast.max_stack_depth());
    FUZZ_CHECK(!ast.debug_string().empty());
}

void check_error(const ParseError& error, std::string_view text, const std::string& message) {
    const std::string_view m = message;
    switch (error.kind) {
        case ParseError::Kind::InvalidToken:
            FUZZ_CHECK(error.location < text.size());
            FUZZ_CHECK(m == "InvalidToken { location: " + std::to_string(error.location) + " }");
            return;
        case ParseError::Kind::UnrecognizedEof:
            FUZZ_CHECK(error.location <= text.size());
            FUZZ_CHECK(error.expected != 0);
            FUZZ_CHECK(m.starts_with("UnrecognizedEof { location: " + std::to_string(error.location) + ", expected: ["));
            return;
        case ParseError::Kind::UnrecognizedToken:
            FUZZ_CHECK(m.starts_with("UnrecognizedToken { token: (" + std::to_string(error.token.start) + ", Token("));
            break;
        case ParseError::Kind::NonAsciiDigits:
            FUZZ_CHECK(error.token.entry == LexerEntry::NumberToken);
            FUZZ_CHECK(m.starts_with("UnsupportedNumber { token: ("));
            break;
        case ParseError::Kind::SubstepOverflow:
            FUZZ_CHECK(error.token.entry == LexerEntry::HashSubstep || error.token.entry == LexerEntry::DollarSubstep);
            FUZZ_CHECK(m.starts_with("UnsupportedNumber { token: ("));
            break;
        default: FUZZ_CHECK(!"an error kind outside the known ones");
    }
    FUZZ_CHECK(error.token.start < error.token.end && error.token.end <= text.size());
    FUZZ_CHECK(m.ends_with(" }"));
}

// A text that is one ASCII number, optionally negated, is that number
// correctly rounded to binary64.
void check_number(const Ast& ast, std::string_view text) {
    if (ast.nodes().size() != 1 || ast.nodes()[0].tag != AstTag::LiteralNumber) return;
    const std::size_t first = text.find_first_not_of(" \t\n\r\v\f");
    const std::size_t last = text.find_last_not_of(" \t\n\r\v\f");
    if (first == std::string_view::npos) return;
    std::string trimmed(text.substr(first, last - first + 1));
    if (trimmed.find_first_not_of("0123456789.eE+-") != std::string::npos) return;
    if (trimmed.find("--") != std::string::npos || trimmed.find("- ") != std::string::npos) return;
    char* end = nullptr;
    const double want = std::strtod(trimmed.c_str(), &end);
    if (end != trimmed.c_str() + trimmed.size()) return;
    const double got = ast.nodes()[0].literal;
    FUZZ_CHECK(std::memcmp(&got, &want, sizeof got) == 0);
}

// Evaluates the tree with one sub-procedure and no variables: whatever the
// shape, the outcome is a result.
void check_evaluation(const Formula& formula) {
    Registry registry;
    if (registry.add_procedure(1, ReturnConstant{1.5})) FUZZ_CHECK(!"registering a constant failed");
    if (registry.add_procedure(2, FormulaProcedure{formula, {1}})) FUZZ_CHECK(!"registering the formula failed");
    const ProcessResult r = testing::walk(registry, UnitaryDemand(), 2);
    if (r.is_undefined()) FUZZ_CHECK(r.title().has_value());
}

}  // namespace
}  // namespace varnel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_tokens(text);
    const FormulaParser parser;
    const ParseOutcome first = parser.parse(text);
    const ParseOutcome again = parser.parse(text);
    FUZZ_CHECK(first.ok == again.ok);
    const Formula::Parsed parsed = Formula::from_code(text);
    FUZZ_CHECK(parsed.ok == first.ok);
    if (first.ok) {
        FUZZ_CHECK(first.ast == again.ast);
        check_tree(first.ast);
        check_number(first.ast, text);
        FUZZ_CHECK(parsed.formula.code() == text);
        check_evaluation(parsed.formula);
    } else {
        const std::string message = render_parse_error(first.error, text);
        FUZZ_CHECK(message == render_parse_error(again.error, text));
        FUZZ_CHECK(message == parsed.error);
        check_error(first.error, text, message);
    }
    return 0;
}
