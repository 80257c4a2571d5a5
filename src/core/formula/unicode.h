// Character questions the formula lexer and its error messages ask: strict
// UTF-8 decoding (malformed bytes are reported, never guessed at) and
// membership in the generated Unicode tables. The binding's reference-string
// search asks the digit and white space questions too.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnel::unicode {

struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;  // bytes consumed; 0 when the bytes at `pos` are not valid UTF-8
};

// Decodes the character starting at byte `pos` (< text.size()). Overlong
// forms, surrogates, values above U+10FFFF and truncated sequences are invalid.
[[nodiscard]] Decoded decode_utf8(std::string_view text, std::size_t pos) noexcept;

// Table look-ups for what lies beyond ASCII.
[[nodiscard]] bool is_decimal_digit_table(char32_t c) noexcept;
[[nodiscard]] bool is_white_space_table(char32_t c) noexcept;

// ASCII is answered inline: the lexer and the reference-string search mostly
// see ASCII, in loops over every character.
[[nodiscard]] inline bool is_decimal_digit(char32_t c) noexcept {
    if (c < 0x80) return c >= '0' && c <= '9';
    return is_decimal_digit_table(c);
}

[[nodiscard]] inline bool is_white_space(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return is_white_space_table(c);
}

// Whether an error message writes `c` as \u{...} inside a quoted token text.
[[nodiscard]] bool is_escaped_in_messages(char32_t c) noexcept;

}  // namespace varnel::unicode
