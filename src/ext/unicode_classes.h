// The word characters of reference strings, as Unicode Technical Standard #18
// defines them. ASCII is answered inline; the rest from a generated range
// table. Decimal digits and white space are the engine's classes
// (core/formula/unicode.h): one table each serves the lexer and the search.
#pragma once

namespace varnel::ext::unicode {

[[nodiscard]] bool is_word_char_table(char32_t c) noexcept;

[[nodiscard]] inline bool is_word_char(char32_t c) noexcept {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    return is_word_char_table(c);
}

}  // namespace varnel::ext::unicode
