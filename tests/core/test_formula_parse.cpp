// The formula front end: trees the parser builds, the exact error texts users
// see, the lexer's longest-match rule, the flat tree's own operations, and
// inputs far larger or stranger than any real formula.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/formula/ast.h"
#include "core/formula/lexer.h"
#include "core/values/symbols.h"

namespace varnel {
namespace {

// The names of the eight terminals that can start an operand, as listed in
// error messages.
const std::string kOperandStarts =
    R"x(["\"(\"", "\"-\"", "r#\"\\\"[^\\\"]+\\\"\"#", "r#\"#[1-9][0-9]*\"#", "r#\"'[^']+'\"#", )x"
    R"x("r#\"[a-zA-Z][a-zA-Z_0-9]*\"#", "r#\"\\\\$[1-9][0-9]*\"#", )x"
    R"x("r#\"\\\\d+(\\\\.\\\\d+)?([eE][\\\\-\\\\+]?\\\\d+)?\"#"])x";
// Entries stand in the order the messages print them, so these strings are compared byte for byte.
// This is the list given where an operand is complete and no parenthesis is open, as after the 1
// in "1 2".
const std::string kOperators = R"x(["\"*\"", "\"+\"", "\"-\"", "\"/\""])x";
// The same list inside an open parenthesis, where a closing one may follow too, as after the 1 in
// "(1 2". When the text ends there instead, the message lists the closing parenthesis alone.
const std::string kCloseOrOperators = R"x(["\")\"", "\"*\"", "\"+\"", "\"-\"", "\"/\""])x";

// Each part goes through string_view, so a std::string or string_view part keeps its NUL bytes,
// while a plain literal stops at its first NUL. A NUL therefore has to be passed as a string_view
// with its length.
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (out.append(std::string_view(parts)), ...);
    return out;
}

// Reserving the exact final size keeps the inputs of a million bytes from being copied over and
// over as they grow. A count of 0 gives an empty string.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// The expectation is not fatal: if the text parses after all, its tree is printed and the caller's
// comparison runs on whatever the error field holds. The tree text is built only when the
// expectation fails.
std::string error_of(std::string_view code) {
    Formula::Parsed parsed = Formula::from_code(code);
    EXPECT_FALSE(parsed.ok) << "parsed: " << parsed.formula.ast().debug_string();
    return parsed.error;
}

// Returns the tree by value, because the parse result it comes from dies with this call. A failed
// parse is recorded but does not stop the test, so a caller that indexes nodes has to check their
// number first.
Ast ast_of(std::string_view code) {
    Formula::Parsed parsed = Formula::from_code(code);
    EXPECT_TRUE(parsed.ok) << code << ": " << parsed.error;
    return parsed.formula.ast();
}

std::string tree_of(std::string_view code) { return ast_of(code).debug_string(); }

// Requires the whole tree to be one literal node, so "-3" passes only if the sign was folded into
// the number. On failure it returns NaN, which equals no expected value.
double literal_of(std::string_view code) {
    const Ast ast = ast_of(code);
    EXPECT_EQ(ast.nodes().size(), 1u);
    // EXPECT_EQ above does not leave the function, so the size is tested again before nodes()[0]
    // is read.
    if (ast.nodes().size() != 1 || ast.nodes()[0].tag != AstTag::LiteralNumber) {
        ADD_FAILURE() << code << " is not a literal: " << ast.debug_string();
        return std::nan("");
    }
    return ast.nodes()[0].literal;
}

// Comparing bit patterns tells 0.0 from -0.0, which == does not, and lets a NaN equal itself when
// sign and payload agree.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// `expected` is an error message in some tables and the tree's debug text in others, depending on
// which helper the test compares it with.
struct Case {
    std::string code;
    std::string expected;
};

// Locations count bytes and a token's end is exclusive. In the case with the two-byte letter, the
// quoted name takes bytes 0 to 3 and the plus byte 4, so the parenthesis is reported at 5. At the
// end of the text the location is the end of the last token, not the text's length: "a +   " gives
// 3, and white space alone gives 0. A closing parenthesis with none open gets an empty list,
// although a number in the same place gets the operators.
TEST(FormulaErrors, MessagesAreExact) {
    const std::vector<Case> cases = {
        {"1 2", R"x(UnrecognizedToken { token: (2, Token(5, "2"), 3), expected: )x" + kOperators + " }"},
        {"1 + 2)", R"x(UnrecognizedToken { token: (5, Token(7, ")"), 6), expected: [] })x"},
        {"2 * (3 + x", R"x(UnrecognizedEof { location: 10, expected: ["\")\""] })x"},
        {"#0", "InvalidToken { location: 0 }"},
        {"", "UnrecognizedEof { location: 0, expected: " + kOperandStarts + " }"},
        {" \t\n ", "UnrecognizedEof { location: 0, expected: " + kOperandStarts + " }"},
        {"+1", R"x(UnrecognizedToken { token: (0, Token(9, "+"), 1), expected: )x" + kOperandStarts + " }"},
        {"(1 + 2) 3", R"x(UnrecognizedToken { token: (8, Token(5, "3"), 9), expected: )x" + kOperators + " }"},
        {"a +   ", "UnrecognizedEof { location: 3, expected: " + kOperandStarts + " }"},
        {"'\xC3\xA9'+)", R"x(UnrecognizedToken { token: (5, Token(7, ")"), 6), expected: )x" + kOperandStarts + " }"},
        {"(1 2", R"x(UnrecognizedToken { token: (3, Token(5, "2"), 4), expected: )x" + kCloseOrOperators + " }"},
        {"((x) y", R"x(UnrecognizedToken { token: (5, Token(3, "y"), 6), expected: )x" + kCloseOrOperators + " }"},
        {"1 * (2 + 3", R"x(UnrecognizedEof { location: 10, expected: ["\")\""] })x"},
        {"-", "UnrecognizedEof { location: 1, expected: " + kOperandStarts + " }"},
        {"2 * / 3", R"x(UnrecognizedToken { token: (4, Token(11, "/"), 5), expected: )x" + kOperandStarts + " }"},
        {"()", R"x(UnrecognizedToken { token: (1, Token(7, ")"), 2), expected: )x" + kOperandStarts + " }"},
        {"x $2", R"x(UnrecognizedToken { token: (2, Token(4, "$2"), 4), expected: )x" + kOperators + " }"},
        {"x 'a b'", R"x(UnrecognizedToken { token: (2, Token(2, "'a b'"), 7), expected: )x" + kOperators + " }"},
        {"x (", R"x(UnrecognizedToken { token: (2, Token(6, "("), 3), expected: )x" + kOperators + " }"},
        {"x #12", R"x(UnrecognizedToken { token: (2, Token(1, "#12"), 5), expected: )x" + kOperators + " }"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.code), c.expected) << "formula: " << c.code;
}

// The location is the byte where no entry matches once the longest token before it is taken. In
// "1.5.2" the number 1.5 uses bytes 0 to 2, so the second point at 3 is reported; in "5." the 5
// stands alone and the point at 1 fails. Quoted names need at least one character, and a substep
// number cannot begin with 0.
TEST(FormulaErrors, WhereNoTokenMatches) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"1.5.2", 3}, {"#01", 0}, {"$0", 0}, {"_x", 0}, {".5", 0}, {"5.", 1}, {"1 + 5.e3", 5},
        {"\"\"", 0}, {"''", 0}, {"\"abc", 0}, {"x + 'abc", 4}, {"a ^ b", 2}, {"x = 1", 2},
        {std::string("1 +\0 2", 6), 3},  // NUL is not white space
        {"1\xE2\x80\x8B+2", 1},          // zero-width space is not white space either
        {"#", 0}, {"$", 0}, {"\\", 0}, {"1,5", 1},
    };
    for (const auto& [code, location] : cases) {
        EXPECT_EQ(error_of(code), "InvalidToken { location: " + std::to_string(location) + " }") << code;
    }
}

// A malformed byte is reported where the token that would contain it starts. For the quoted name
// holding a bad byte at 2 that is the opening quote at 0, while after a complete "1" it is the bad
// byte itself at 1.
TEST(FormulaErrors, MalformedUtf8IsAnInvalidToken) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"1 + \xFF", 4},
        {"\xC3", 0},                // truncated sequence
        {"x * \xC0\x80", 4},        // overlong NUL
        {"\xED\xA0\x80", 0},        // surrogate
        {"\xF4\x90\x80\x80", 0},    // above U+10FFFF
        {"\"a\xFF\" + 1", 0},       // a quoted name holds characters only
        {"1\xE3\x80", 1},           // truncated ideographic space
        {"\x80", 0},
    };
    for (const auto& [code, location] : cases) {
        EXPECT_EQ(error_of(code), "InvalidToken { location: " + std::to_string(location) + " }") << code;
    }
}

TEST(FormulaErrors, TokenTextsAreQuotedAndEscaped) {
    // A single-quoted name can carry anything but an apostrophe into a message.
    const std::string name = cat("'a\"b\\c\td\re\nf", std::string_view("\0", 1),
                                 "g\xC3\xA9" "e\xCC\x81" "\xE2\x80\x8B" "\x7F" "\xC2\xA0" " z'");
    // The name starts at byte 2, after "1 ", so its end is 2 plus its length in bytes. The longer
    // escaped spelling in the message has no effect on the offsets.
    const std::string message = error_of(cat("1 ", name));
    EXPECT_EQ(message, R"x(UnrecognizedToken { token: (2, Token(2, "'a\"b\\c\td\re\nf\0gée\u{301}\u{200b}\u{7f}\u{a0} z'"), )x" +
                           std::to_string(2 + name.size()) + "), expected: " + kOperators + " }");
}

TEST(FormulaErrors, NumbersTheEngineCannotHoldAreRefused) {
    // Arabic-Indic digits one and two: a number token, but not one we convert.
    EXPECT_EQ(error_of("\xD9\xA1\xD9\xA2 + 1"),
              R"x(UnsupportedNumber { token: (0, Token(5, "١٢"), 4), reason: "only the ASCII digits 0-9 can be used in numbers" })x");
    // One non-ASCII digit is enough to refuse the number. The token starts at 4, and "1", "." and
    // a two-byte digit bring its end to 8.
    EXPECT_EQ(error_of("2 * 1.\xD9\xA1"),
              R"x(UnsupportedNumber { token: (4, Token(5, "1.١"), 8), reason: "only the ASCII digits 0-9 can be used in numbers" })x");
    // This is 2^64, one more than an unsigned 64-bit integer holds. NamesAndSubsteps checks that
    // the number just below it is accepted.
    EXPECT_EQ(error_of("#18446744073709551616"),
              R"x(UnsupportedNumber { token: (0, Token(1, "#18446744073709551616"), 21), reason: "substep numbers cannot exceed 18446744073709551615" })x");
    // The $ spelling has the same limit and reason but keeps its own token number, 4 instead of 1.
    EXPECT_EQ(error_of("1 + $99999999999999999999999"),
              R"x(UnsupportedNumber { token: (4, Token(4, "$99999999999999999999999"), 28), reason: "substep numbers cannot exceed 18446744073709551615" })x");
    // A grammar error earlier in the text still comes first.
    EXPECT_EQ(error_of(") \xD9\xA1"), R"x(UnrecognizedToken { token: (0, Token(7, ")"), 1), expected: )x" + kOperandStarts + " }");
}

// The debug text is written operator first, so its nesting shows the grouping directly. A minus
// sign binds tighter than * and merges into a literal but not into a name: "-2 * 3" holds the
// literal -2, "-x * y" a Negation node. Substeps print with # whichever sign they were written
// with. The last case separates tokens with U+2028, U+3000 and U+00A0, which count as white space.
TEST(FormulaParse, PrecedenceAndAssociativity) {
    const std::vector<Case> cases = {
        {"1 + 2 * 3", "Add(1, Mult(2, 3))"},
        {"a - b - c", "Sub(Sub(a, b), c)"},
        {"a / b / c", "Div(Div(a, b), c)"},
        {"a * b / c * d", "Mult(Div(Mult(a, b), c), d)"},
        {"a - b + c", "Add(Sub(a, b), c)"},
        {"a - (b + c)", "Sub(a, Add(b, c))"},
        {"(a + b) * c", "Mult(Add(a, b), c)"},
        {"2*x+1", "Add(Mult(2, x), 1)"},
        {"-2 * 3", "Mult(-2, 3)"},
        {"-x * y", "Mult(Negation(x), y)"},
        {"3--2", "Sub(3, -2)"},
        {"7 - -$3", "Sub(7, Negation(#3))"},
        {"2*-3", "Mult(2, -3)"},
        {"-(1+2)", "Negation(Add(1, 2))"},
        {"$2 + #10", "Add(#2, #10)"},
        {"price * (1 + rate) - #2", "Sub(Mult(price, Add(1, rate)), #2)"},
        {"(((x)))", "x"},
        {"1\n+\r\n2\t*\xE2\x80\xA8x\xE3\x80\x80-\xC2\xA0y ", "Sub(Add(1, Mult(2, x)), y)"},
    };
    for (const Case& c : cases) EXPECT_EQ(tree_of(c.code), c.expected) << "formula: " << c.code;
}

// Negating a literal flips its sign, negating a Negation removes it, and anything else gains one
// node. Parentheses leave no node behind, so they do not keep two minus signs from cancelling.
TEST(FormulaParse, NegationsFold) {
    const std::vector<Case> cases = {
        {"-3", "-3"}, {"--x", "x"}, {"-(-(x))", "x"}, {"- -3", "3"}, {"---x", "Negation(x)"},
        {"-#1", "Negation(#1)"}, {"--#1", "#1"}, {"-(-(1+2))", "Add(1, 2)"}, {"-(-2)", "2"}, {"-0", "-0"},
    };
    for (const Case& c : cases) EXPECT_EQ(tree_of(c.code), c.expected) << "formula: " << c.code;
    // -0.0 == 0.0 is true, so the sign bit has to be looked at as well. Two minus signs flip it
    // back, which the "--0" check confirms.
    const double negative_zero = literal_of("-0");
    EXPECT_TRUE(negative_zero == 0.0 && std::signbit(negative_zero));
    EXPECT_FALSE(std::signbit(literal_of("--0")));
}

TEST(FormulaParse, NamesAndSubsteps) {
    const Ast ast = ast_of("x_1 * \"net price\" + '#1' - \"it's\" / 'say \"hi\"' + \"x_1\"");
    // A name prints bare when it could be written that way, so the quoted "x_1" loses its quotes,
    // while one containing a double quote prints in single quotes. The quoted '#1' is a variable
    // with an odd name, not substep 1, and keeps its quotes to show it.
    EXPECT_EQ(ast.debug_string(), R"x(Add(Sub(Add(Mult(x_1, "net price"), "#1"), Div("it's", 'say "hi"')), x_1))x");
    std::vector<std::string> names;
    // A variable node holds an index into the tree's names as well as the interned symbol; the two
    // have to denote the same text.
    for (const AstNode& node : ast.nodes()) {
        if (node.tag != AstTag::Variable) continue;
        names.push_back(ast.names()[node.name]);
        EXPECT_EQ(node.symbol, intern(ast.names()[node.name]));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"x_1", "net price", "#1", "it's", "say \"hi\"", "x_1"}));

    // Trees compare by meaning, not spelling: how a name is quoted, or whether a substep is
    // written with # or $, makes no difference.
    EXPECT_EQ(ast_of("x"), ast_of("\"x\""));
    EXPECT_EQ(ast_of("x"), ast_of("'x'"));
    EXPECT_EQ(ast_of("#7"), ast_of("$7"));
    // 2^64 - 1 is the largest substep number accepted and must come through without rounding.
    EXPECT_EQ(ast_of("#18446744073709551615").max_substep_index(), 18446744073709551615u);
    // Doubling the apostrophe does not escape it: the first name ends at byte 3 and a second one
    // starts there, which is a grammar error.
    EXPECT_EQ(error_of("'a''b'"), R"x(UnrecognizedToken { token: (3, Token(2, "'b'"), 6), expected: )x" + kOperators + " }");
}

TEST(FormulaParse, NumberValues) {
    // Bits are compared to show that parsing rounds to exactly the double the C++ compiler picks
    // for the same digits.
    EXPECT_EQ(bits(literal_of("0.1")), bits(0.1));
    EXPECT_EQ(literal_of("2.5E+2"), 250.0);
    EXPECT_EQ(literal_of("25e-1"), 2.5);
    EXPECT_EQ(literal_of("007"), 7.0);
    EXPECT_EQ(literal_of("123456789012345678901234567890"), 123456789012345678901234567890.0);
    // 2^53 + 1 lies halfway between the doubles 2^53 and 2^53 + 2; the tie goes to the even one,
    // 2^53.
    EXPECT_EQ(literal_of("9007199254740993"), 9007199254740992.0) << "ties round to even";
    EXPECT_EQ(literal_of("1.7976931348623157e308"), std::numeric_limits<double>::max());
    EXPECT_EQ(literal_of("4.9e-324"), std::numeric_limits<double>::denorm_min());
    // Values too large for a double become infinity and are not refused. The next case is 1e395
    // behind leading zeros, and the one after has an exponent too long for a 64-bit integer.
    EXPECT_EQ(literal_of("1e400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(literal_of("0.00001e400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(literal_of("1e99999999999999999999999"), std::numeric_limits<double>::infinity());
    // Lies beyond the midpoint between the largest double and 2^1024, so it rounds up to infinity,
    // while the ...157e308 above rounds to the largest double.
    EXPECT_EQ(literal_of("1.7976931348623159e308"), std::numeric_limits<double>::infinity());
    // Half the smallest subnormal is about 2.47032822920623272e-324. This literal is just above
    // that and rounds up; the next, ending in 7, is just below and rounds to zero.
    EXPECT_EQ(literal_of("2.4703282292062328e-324"), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(bits(literal_of("2.4703282292062327e-324")), bits(0.0));
    EXPECT_EQ(bits(literal_of("1e-400")), bits(0.0));
    EXPECT_EQ(bits(literal_of("100000e-400")), bits(0.0));
    // A zero mantissa stays zero whatever its exponent; looking at the exponent alone would give
    // infinity.
    EXPECT_EQ(bits(literal_of("0e99999")), bits(0.0));
    EXPECT_EQ(literal_of("-1e400"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(tree_of("1e400"), "inf");
}

TEST(FormulaParse, FormulaKeepsItsCode) {
    Formula::Parsed parsed = Formula::from_code("  1 + 2 ");
    // Fatal, because the lines below read the formula.
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.formula.code(), "  1 + 2 ");
    // 0 stands for a formula that uses no substep; numbering starts at 1.
    EXPECT_EQ(parsed.formula.max_substep_index(), 0u);

    // The formula and its tree are copied and the source destroyed before either copy is read. A
    // copy that still referred to the source's text, names or nodes would be reading released
    // memory.
    std::optional<Formula> source = Formula::from_code("a * #3 - \"b c\"").formula;
    const Formula copy = *source;
    const Ast ast_copy = source->ast();
    source.reset();
    EXPECT_EQ(copy.code(), "a * #3 - \"b c\"");
    EXPECT_EQ(copy.ast(), ast_copy);
    EXPECT_EQ(copy.ast().debug_string(), R"x(Sub(Mult(a, #3), "b c"))x");
    EXPECT_EQ(copy.max_substep_index(), 3u);
}

// Stops at the first step that is not a token, so the end of the text and an invalid byte look
// alike. Expected lists therefore have to account for the whole text.
std::vector<std::pair<LexerEntry, std::string>> tokens_of(std::string_view text) {
    std::vector<std::pair<LexerEntry, std::string>> out;
    Lexer lexer(text);
    for (LexStep step = lexer.next(); step.kind == LexStep::Kind::Token; step = lexer.next()) {
        out.emplace_back(step.token.entry, std::string(text.substr(step.token.start, step.token.end - step.token.start)));
    }
    return out;
}

TEST(FormulaLexer, LongestMatchAndItsLimits) {
    using E = LexerEntry;
    using Tokens = std::vector<std::pair<LexerEntry, std::string>>;
    // An exponent counts only with digits after it. The lexer falls back to the last complete
    // match, 1.5, and the "e" becomes a name; in "1e+" the sign then stands alone as well.
    EXPECT_EQ(tokens_of("1.5e"), (Tokens{{E::NumberToken, "1.5"}, {E::Name, "e"}}));
    EXPECT_EQ(tokens_of("1e+"), (Tokens{{E::NumberToken, "1"}, {E::Name, "e"}, {E::Plus, "+"}}));
    EXPECT_EQ(tokens_of("12E-3x"), (Tokens{{E::NumberToken, "12E-3"}, {E::Name, "x"}}));
    EXPECT_EQ(tokens_of("x1_2y3"), (Tokens{{E::Name, "x1_2y3"}}));
    EXPECT_EQ(tokens_of("#12a"), (Tokens{{E::HashSubstep, "#12"}, {E::Name, "a"}}));
    EXPECT_EQ(tokens_of("'a''b'"), (Tokens{{E::SingleQuotedName, "'a'"}, {E::SingleQuotedName, "'b'"}}));
    EXPECT_EQ(tokens_of("\"it's\"'say \"x\"'"),
              (Tokens{{E::DoubleQuotedName, "\"it's\""}, {E::SingleQuotedName, "'say \"x\"'"}}));
    // A quoted name may run across a line break.
    EXPECT_EQ(tokens_of("\"a\nb\""), (Tokens{{E::DoubleQuotedName, "\"a\nb\""}}));
    // Decimal digits of any script form numbers: Devanagari, fullwidth, and
    // mathematical bold (four bytes each).
    EXPECT_EQ(tokens_of("\xE0\xA5\xA7.\xEF\xBC\x95" "e\xF0\x9D\x9F\x8E"),
              (Tokens{{E::NumberToken, "\xE0\xA5\xA7.\xEF\xBC\x95" "e\xF0\x9D\x9F\x8E"}}));
    EXPECT_EQ(tokens_of("()*+-/"), (Tokens{{E::LeftParen, "("}, {E::RightParen, ")"}, {E::Star, "*"},
                                           {E::Plus, "+"}, {E::Minus, "-"}, {E::Slash, "/"}}));
}

// The lexer only tries the entries that can start with the current byte; it
// must pick the same token as trying every entry would.
TEST(FormulaLexer, FirstByteShortcutPicksWhatTryingEveryEntryPicks) {
    // The tails complete some first bytes and break others. 0xE0 with A5 A7 is a Devanagari digit,
    // 0xC2 with A0 a no-break space, 0xE3 with 80 80 an ideographic space, and 0x80 after an ASCII
    // byte is malformed.
    const std::vector<std::string> tails = {"", "1", "x", "a'", "\"", "\x80", "\xA0", "\x80\x80", "\xA5\xA7", "\x80\x80x"};
    for (int b = 0; b < 256; ++b) {
        for (const std::string& tail : tails) {
            const std::string text = std::string(1, static_cast<char>(b)) + tail;
            LexerEntry winner = LexerEntry::Whitespace;
            std::size_t longest = 0;
            for (int e = 0; e < kLexerEntryCount; ++e) {
                const std::size_t length = match_length(static_cast<LexerEntry>(e), text, 0);
                // With >=, the later entry wins a tie. While nothing matches, `winner` changes at
                // zero length, which does no harm because `longest` is tested first below.
                if (length >= longest) winner = static_cast<LexerEntry>(e), longest = length;
            }
            const LexStep step = Lexer(text).next();
            if (longest == 0) {
                EXPECT_EQ(step.kind, LexStep::Kind::Invalid) << "byte " << b << " tail " << tail;
            } else if (winner == LexerEntry::Whitespace) {
                // The lexer does not return white space as a token, so the step after it is
                // checked instead: the end of the text, or a token or invalid byte exactly where
                // the white space stopped.
                const bool skipped = step.kind == LexStep::Kind::End ||
                                     (step.kind == LexStep::Kind::Token && step.token.start == longest) ||
                                     (step.kind == LexStep::Kind::Invalid && step.location == longest);
                EXPECT_TRUE(skipped) << "byte " << b << " tail " << tail;
            } else {
                // Fatal, since the next two lines read step.token, which has a meaning only for a
                // token step.
                ASSERT_EQ(step.kind, LexStep::Kind::Token) << "byte " << b << " tail " << tail;
                EXPECT_EQ(step.token.entry, winner) << "byte " << b << " tail " << tail;
                EXPECT_EQ(step.token.end, longest) << "byte " << b << " tail " << tail;
            }
        }
    }
}

TEST(FormulaAst, Constructors) {
    EXPECT_EQ(Ast::negate(Ast::new_literal(0.0)), Ast::new_literal(-0.0));
    // Equality of trees tells the two zeros apart, unlike == on doubles, and it takes NaN as equal
    // to itself, as checked below.
    EXPECT_FALSE(Ast::new_literal(0.0) == Ast::new_literal(-0.0));
    EXPECT_EQ(Ast::negate(Ast::negate(Ast::new_var("x"))), Ast::new_var("x"));
    EXPECT_EQ(Ast::negate(Ast::new_substep(1)).debug_string(), "Negation(#1)");
    const double nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
    // Negation flips the top bit alone: 0x7FF8... becomes 0xFFF8..., and the payload 0x123 stays.
    EXPECT_EQ(bits(Ast::negate(Ast::new_literal(nan)).nodes()[0].literal), 0xFFF8000000000123u);
    EXPECT_EQ(Ast::new_literal(nan), Ast::new_literal(nan));

    // Trees put together from parts equal the parsed tree, names included.
    const Ast built = Ast::binary(
        BinaryOperator::Sub,
        Ast::binary(BinaryOperator::Add, Ast::new_var("a"), Ast::binary(BinaryOperator::Mult, Ast::new_var("b"), Ast::new_literal(2))),
        Ast::negate(Ast::binary(BinaryOperator::Div, Ast::new_var("c"), Ast::new_substep(4))));
    EXPECT_EQ(built, ast_of("a + b * 2 - -(c / #4)"));
    EXPECT_EQ(built.debug_string(), "Sub(Add(a, Mult(b, 2)), Negation(Div(c, #4)))");
    // Same shape with one name changed, so equality has to look at the names and not just at the
    // nodes' tags. The next line changes one operator.
    EXPECT_FALSE(built == ast_of("a + b * 2 - -(d / #4)"));
    EXPECT_FALSE(built == ast_of("a + b * 2 + -(c / #4)"));
}

TEST(FormulaAst, SubstepIndexAndStackDepth) {
    EXPECT_EQ(ast_of("x * 2").max_substep_index(), 0u);
    // The result is the highest number used, not the last one met: 7, although #2 comes after it.
    EXPECT_EQ(ast_of("#3 * (#7 - #2)").max_substep_index(), 7u);
    EXPECT_EQ(ast_of("-#4").max_substep_index(), 4u);

    // The depth counts the values held at once when operands are evaluated left to right, which
    // for a binary node is the larger of left and 1 + right. "(a + b) * (c + d)" needs 3, as a + b
    // is kept while c and d are loaded; a chain grouped to the left stays at 2.
    const std::vector<std::pair<std::string, std::size_t>> depths = {
        {"1", 1}, {"-x", 1}, {"a + b", 2}, {"a * b + c", 2}, {"a + b * c", 3}, {"a - b - c - d", 2},
        {"a - (b - (c - d))", 4}, {"(a + b) * (c + d)", 3},
    };
    for (const auto& [code, depth] : depths) EXPECT_EQ(ast_of(code).max_stack_depth(), depth) << code;
}

TEST(FormulaLimits, LongChainsAndDeepNesting) {
    // 200,000 variables joined by 199,999 operators make 399,999 nodes. They group to the left, so
    // evaluation still needs two stack places.
    const std::string chain = cat("x", repeated("+x", 199'999));
    const Ast sum = ast_of(chain);
    EXPECT_EQ(sum.nodes().size(), 399'999u);
    EXPECT_EQ(sum.max_stack_depth(), 2u);

    const std::size_t depth = 100'000;
    EXPECT_EQ(tree_of(cat(repeated("(", depth), "1", repeated(")", depth))), "1");
    // Each level adds a literal and an Add, and the innermost 1 makes the total odd. The pending
    // left operands pile up, so the stack grows with the nesting.
    const Ast nested = ast_of(cat(repeated("(1+", depth), "1", repeated(")", depth)));
    EXPECT_EQ(nested.nodes().size(), 2 * depth + 1);
    EXPECT_EQ(nested.max_stack_depth(), depth + 1);
    const std::string text = nested.debug_string();
    // Each level prints "Add(1, " and a closing parenthesis, 8 characters, and the innermost 1
    // adds one.
    EXPECT_EQ(text.size(), depth * 8 + 1);
    EXPECT_EQ(text.substr(0, 16), "Add(1, Add(1, Ad");
    Ast copy = nested;
    EXPECT_EQ(copy, nested);

    // An even number of minus signs cancels out; the odd count on the next line leaves a single
    // Negation, and on a literal 0 it leaves the sign bit set.
    EXPECT_EQ(tree_of(repeated("-", depth) + "x"), "x");
    EXPECT_EQ(tree_of(repeated("-", depth + 1) + "x"), "Negation(x)");
    EXPECT_TRUE(std::signbit(literal_of(repeated("-", depth + 1) + "0")));
    EXPECT_EQ(tree_of(cat(repeated("-(", depth), "y", repeated(")", depth))), "y");
    // Here a product stands between any two minus signs, so they cannot cancel and the tree stays
    // deep.
    EXPECT_EQ(ast_of(cat(repeated("-(#1*", depth), "2", repeated(")", depth))).max_substep_index(), 1u);
}

TEST(FormulaLimits, DeepErrors) {
    const std::size_t depth = 100'000;
    EXPECT_EQ(error_of(repeated("(", depth)),
              "UnrecognizedEof { location: " + std::to_string(depth) + ", expected: " + kOperandStarts + " }");
    // The 1 is at byte 100,000 and the 2 at 100,002, after the space. The innermost parenthesis is
    // still open, hence the list that includes the closing one.
    EXPECT_EQ(error_of(repeated("(", depth) + "1 2"),
              R"x(UnrecognizedToken { token: (100002, Token(5, "2"), 100003), expected: )x" + kCloseOrOperators + " }");
    EXPECT_EQ(error_of(repeated("(1+", depth)),
              "UnrecognizedEof { location: " + std::to_string(3 * depth) + ", expected: " + kOperandStarts + " }");
    // Parsing stops at the first surplus parenthesis, at byte 1, however many follow.
    EXPECT_EQ(error_of(cat("1", repeated(")", depth))), R"x(UnrecognizedToken { token: (1, Token(7, ")"), 2), expected: [] })x");
}

TEST(FormulaLimits, MillionCharacterTokens) {
    const std::size_t size = 1'000'000;
    EXPECT_EQ(literal_of(repeated("9", size)), std::numeric_limits<double>::infinity());
    // The value is far below the smallest subnormal, so it becomes positive zero. The line after
    // it has as many zeros after a 1 and must stay exactly 1.
    EXPECT_EQ(bits(literal_of(cat("0.", repeated("0", size), "1"))), bits(0.0));
    EXPECT_EQ(literal_of(cat("1.", repeated("0", size))), 1.0);
    const Ast name = ast_of(cat("'", repeated("n", size), "' + ", repeated(" ", size), "1"));
    // The stored name leaves out its two quotes, so it is exactly `size` bytes long.
    EXPECT_EQ(name.names().at(0).size(), size);
    // The quote never closes, so the search runs to the end of the text and the error still points
    // at the opening quote.
    EXPECT_EQ(error_of(cat("1 + \"", repeated("open quote ", size / 10))), "InvalidToken { location: 4 }");
    EXPECT_EQ(error_of(repeated("\xE3\x80\x80", size / 3)),
              "UnrecognizedEof { location: 0, expected: " + kOperandStarts + " }");
}

// A deterministic sweep over short texts drawn from pieces that stress the
// lexer and parser: every text must parse or fail with one of the known
// messages, and the outcome must not depend on the run.
TEST(FormulaLimits, ArbitraryTextsParseOrFailCleanly) {
    // Many pieces mean something only next to others: "2.5", "e", "-" and "1" in a row form one
    // number, and a lone quote opens a name that a later one may close.
    const std::vector<std::string> pieces = {
        "1", "2.5", "e", "E", "+", "-", "*", "/", "(", ")", "x", "_", "#", "$", "#1", "$9", "'", "\"", " ",
        "\n", std::string("\0", 1), "\xFF", "\xC3", "\xC3\xA9", "\xCC\x81", "\xD9\xA1", "\xE3\x80\x80",
        "\xF0\x9D\x9F\x8E", ".", "0",
    };
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state] {
        // A xorshift step maps zero to zero, so the fixed starting state must not be zero.
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    int parsed = 0;
    for (int round = 0; round < 20'000; ++round) {
        std::string text;
        // Lengths run from 0 to 11 pieces, so the empty text comes up too.
        const std::uint64_t length = next() % 12;
        for (std::uint64_t i = 0; i < length; ++i) text += pieces[next() % pieces.size()];
        const Formula::Parsed outcome = Formula::from_code(text);
        if (outcome.ok) {
            ++parsed;
            EXPECT_GE(outcome.formula.ast().max_stack_depth(), 1u);
            continue;
        }
        const std::string& e = outcome.error;
        const bool known = e.starts_with("InvalidToken { location: ") || e.starts_with("UnrecognizedEof { location: ") ||
                           e.starts_with("UnrecognizedToken { token: (") || e.starts_with("UnsupportedNumber { token: (");
        EXPECT_TRUE(known && e.ends_with(" }")) << e;
        // Parsing the same text again must give the same message, which would fail if one parse
        // left state behind for the next.
        EXPECT_EQ(Formula::from_code(text).error, e);
    }
    // Guards the sweep itself: if nearly every text were refused, the checks on parsed formulas
    // would hardly run.
    EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace varnel
