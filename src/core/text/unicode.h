// The character questions of the engine's text handling: strict UTF-8
// decoding (malformed bytes are reported, never guessed at) and the classes
// the formula lexer, its error messages and the reference-string search ask
// about, answered from the generated tables in unicode_tables.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnel::text {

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
[[nodiscard]] bool is_word_char_table(char32_t c) noexcept;

// ASCII is answered inline: the lexer and the reference-string search mostly
// see ASCII, in loops over every character.

// General category Nd: the digits a number token may be written with.
[[nodiscard]] inline bool is_decimal_digit(char32_t c) noexcept {
    if (c < 0x80) return c >= '0' && c <= '9';
    return is_decimal_digit_table(c);
}

// The White_Space property.
[[nodiscard]] inline bool is_white_space(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return is_white_space_table(c);
}

// Word characters as Unicode Technical Standard #18 defines them.
[[nodiscard]] inline bool is_word_char(char32_t c) noexcept {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    return is_word_char_table(c);
}

// Whether an error message writes `c` as \u{...} inside a quoted token text.
[[nodiscard]] bool is_escaped_in_messages(char32_t c) noexcept;

}  // namespace varnel::text
