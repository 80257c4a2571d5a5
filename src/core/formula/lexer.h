// The formula lexer: cuts a text into tokens by longest match over a fixed
// list of entries, the higher entry winning a tie. Offsets are bytes into the
// UTF-8 text. Tokens are produced one at a time, on demand of the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnel {

// ORDER parser_tables.h kTerminalOfLexerEntry: the index of an entry is the
// kind printed in error messages and decides ties.
enum class LexerEntry : std::uint8_t {
    DoubleQuotedName = 0,
    HashSubstep = 1,
    SingleQuotedName = 2,
    Name = 3,
    DollarSubstep = 4,
    NumberToken = 5,
    LeftParen = 6,
    RightParen = 7,
    Star = 8,
    Plus = 9,
    Minus = 10,
    Slash = 11,
    Whitespace = 12,
};
inline constexpr int kLexerEntryCount = 13;

struct Token {
    std::size_t start = 0;
    LexerEntry entry = LexerEntry::Whitespace;
    std::size_t end = 0;  // exclusive
};

struct LexStep {
    enum class Kind : std::uint8_t { Token, End, Invalid };
    Kind kind = Kind::End;
    Token token;               // Kind::Token
    std::size_t location = 0;  // Kind::Invalid: where nothing matched
};

class Lexer {
public:
    explicit Lexer(std::string_view text) noexcept : text_(text) {}

    // The next token, the end of the text, or the position where no entry matches.
    [[nodiscard]] LexStep next() noexcept;

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The length of the longest match of `entry` at byte `pos` of `text`; 0 when
// it does not match (only Whitespace can match the empty text).
[[nodiscard]] std::size_t match_length(LexerEntry entry, std::string_view text, std::size_t pos) noexcept;

}  // namespace varnel
