// The shift/reduce loop over the generated tables, the grammar actions, and
// the lists of expected terminals in error messages.
#include "core/formula/parser.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/formula/ast_builder.h"
#include "core/formula/lexer.h"
#include "core/formula/parser_tables.h"

namespace varnel {
namespace {

namespace tables = formula_tables;

// One entry of the parser stack: the state, and the value of the symbol that
// led to it. Trees are not held here: they live, finished, in the builder.
struct StackEntry {
    std::uint64_t value = 0;  // a substep number, or the bits of a number token's value
    std::size_t start = 0;    // token span, for names
    std::size_t end = 0;
    std::uint8_t state = 0;
    BinaryOperator op = BinaryOperator::Add;  // AdditiveOperator, MultiplicativeOperator
};

// The next token as the parser sees it.
struct Lookahead {
    LexStep step;
    int terminal = tables::kEndOfInput;
};

Lookahead read(Lexer& lexer) {
    Lookahead la{lexer.next()};
    if (la.step.kind == LexStep::Kind::Token) {
        la.terminal = tables::kTerminalOfLexerEntry[static_cast<std::size_t>(la.step.token.entry)];
    }
    return la;
}

// Decimal text to the nearest binary64. Beyond the range of binary64 the
// conversion reports no value; the magnitude of the text then decides
// between +infinity and 0.
double number_value(std::string_view text) {
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc::result_out_of_range) return value;
    // Out of range means above the largest finite value or below the
    // smallest subnormal, so the value is >= 1 exactly when the decimal
    // exponent of its first significant digit is >= 0.
    std::size_t mantissa_end = text.find_first_of("eE");
    if (mantissa_end == std::string_view::npos) mantissa_end = text.size();
    const std::string_view mantissa = text.substr(0, mantissa_end);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return 0.0;
    // Decimal exponent of the first significant digit, before the exponent part.
    const long long lead = first < point ? static_cast<long long>(point - first - 1)
                                         : -static_cast<long long>(first - point);
    long long exponent = 0;
    if (mantissa_end < text.size()) {
        std::string_view digits = text.substr(mantissa_end + 1);
        const bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        constexpr long long kSaturated = 1'000'000'000'000LL;
        for (char c : digits) exponent = std::min(kSaturated, exponent * 10 + (c - '0'));
        if (negative) exponent = -exponent;
    }
    return lead + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

bool is_ascii(std::string_view text) noexcept {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

class Run {
public:
    explicit Run(std::string_view text) : text_(text), lexer_(text) { stack_.reserve(32); }

    ParseOutcome parse() {
        stack_.push_back(StackEntry{});
        Lookahead la = read(lexer_);
        for (;;) {
            if (la.step.kind == LexStep::Kind::Invalid) {
                return fail({ParseError::Kind::InvalidToken, la.step.location, {}, 0});
            }
            const int action = tables::kActions[stack_.back().state][la.terminal];
            if (action > 0) {
                if (std::optional<ParseError> error = shift(la.step.token, static_cast<std::uint8_t>(action))) {
                    return fail(*error);
                }
                last_end_ = la.step.token.end;
                la = read(lexer_);
            } else if (action < 0) {
                const auto production = static_cast<std::size_t>(-1 - action);
                if (production == 0) return ParseOutcome{true, std::move(builder_).take(), {}};
                reduce(tables::kProductions[production]);
            } else if (la.terminal == tables::kEndOfInput) {
                return fail({ParseError::Kind::UnrecognizedEof, last_end_, {}, expected()});
            } else {
                return fail({ParseError::Kind::UnrecognizedToken, 0, la.step.token, expected()});
            }
        }
    }

private:
    static ParseOutcome fail(const ParseError& error) { return ParseOutcome{false, {}, error}; }

    std::string_view token_text(const Token& token) const { return text_.substr(token.start, token.end - token.start); }

    // Pushes `state` for `token`, converting number and substep tokens to
    // their values now, so that a value the engine cannot hold is reported
    // at its own token.
    std::optional<ParseError> shift(const Token& token, std::uint8_t state) {
        StackEntry entry;
        entry.state = state;
        entry.start = token.start;
        entry.end = token.end;
        const std::string_view text = token_text(token);
        switch (token.entry) {
            case LexerEntry::NumberToken:
                if (!is_ascii(text)) return ParseError{ParseError::Kind::NonAsciiDigits, 0, token, 0};
                entry.value = std::bit_cast<std::uint64_t>(number_value(text));
                break;
            case LexerEntry::HashSubstep:
            case LexerEntry::DollarSubstep: {
                const auto result = std::from_chars(text.data() + 1, text.data() + text.size(), entry.value);
                if (result.ec != std::errc{}) return ParseError{ParseError::Kind::SubstepOverflow, 0, token, 0};
                break;
            }
            default: break;
        }
        stack_.push_back(entry);
        return std::nullopt;
    }

    void reduce(const tables::Production& production) {
        const std::size_t base = stack_.size() - production.length;
        StackEntry result = stack_[base];
        const StackEntry& first = stack_[base];
        switch (production.action) {
            case tables::ReduceAction::Accept:
            case tables::ReduceAction::Pass:
            case tables::ReduceAction::Parenthesis: break;
            case tables::ReduceAction::Binary: builder_.binary(stack_[base + 1].op); break;
            case tables::ReduceAction::Negate: builder_.negate_last(); break;
            case tables::ReduceAction::Literal: builder_.literal(std::bit_cast<double>(first.value)); break;
            case tables::ReduceAction::Substep: builder_.substep(first.value); break;
            case tables::ReduceAction::OperatorAdd: result.op = BinaryOperator::Add; break;
            case tables::ReduceAction::OperatorSub: result.op = BinaryOperator::Sub; break;
            case tables::ReduceAction::OperatorMult: result.op = BinaryOperator::Mult; break;
            case tables::ReduceAction::OperatorDiv: result.op = BinaryOperator::Div; break;
            case tables::ReduceAction::Name: builder_.variable(text_.substr(first.start, first.end - first.start)); break;
            case tables::ReduceAction::QuotedName:
                builder_.variable(text_.substr(first.start + 1, first.end - first.start - 2));
                break;
        }
        stack_.resize(base);
        result.state = tables::kGotos[stack_.back().state][static_cast<std::size_t>(production.lhs)];
        stack_.push_back(result);
    }

    // The terminals the parser could go on with from the current stack: for
    // each one, follow the reductions the table makes on it until it is
    // shifted (expected) or refused. The real stack is left alone; states
    // pushed by simulated reductions go on a small overlay instead.
    std::uint16_t expected() const {
        std::uint16_t result = 0;
        std::vector<std::uint8_t> overlay;
        for (int t = 0; t < tables::kTerminalCount; ++t) {
            std::size_t depth = stack_.size();  // real entries still under the overlay
            overlay.clear();
            for (;;) {
                const std::uint8_t top = overlay.empty() ? stack_[depth - 1].state : overlay.back();
                const int action = tables::kActions[top][t];
                if (action > 0) result = static_cast<std::uint16_t>(result | (1u << t));
                if (action >= 0) break;
                const auto production = static_cast<std::size_t>(-1 - action);
                if (production == 0) break;
                const tables::Production& p = tables::kProductions[production];
                for (std::size_t k = 0; k < p.length; ++k) {
                    if (overlay.empty()) {
                        --depth;
                    } else {
                        overlay.pop_back();
                    }
                }
                const std::uint8_t below = overlay.empty() ? stack_[depth - 1].state : overlay.back();
                overlay.push_back(tables::kGotos[below][static_cast<std::size_t>(p.lhs)]);
            }
        }
        return result;
    }

    std::string_view text_;
    Lexer lexer_;
    std::vector<StackEntry> stack_;
    AstBuilder builder_;
    std::size_t last_end_ = 0;  // end of the last token shifted
};

}  // namespace

ParseOutcome FormulaParser::parse(std::string_view text) const { return Run(text).parse(); }

}  // namespace varnel
