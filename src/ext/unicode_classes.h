// The Unicode character classes of reference strings (word character,
// decimal digit, white space, as Unicode Technical Standard #18 defines
// them). ASCII is answered inline; the rest from generated range tables.
#pragma once

#include <cstddef>

namespace varnel::ext::unicode {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

[[nodiscard]] bool is_word_char_table(char32_t c) noexcept;
[[nodiscard]] bool is_decimal_digit_table(char32_t c) noexcept;
[[nodiscard]] bool is_white_space_table(char32_t c) noexcept;

[[nodiscard]] inline bool is_decimal_digit(char32_t c) noexcept {
    if (c < 0x80) return c >= '0' && c <= '9';
    return is_decimal_digit_table(c);
}

[[nodiscard]] inline bool is_word_char(char32_t c) noexcept {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    return is_word_char_table(c);
}

[[nodiscard]] inline bool is_white_space(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return is_white_space_table(c);
}

}  // namespace varnel::ext::unicode
