// Strict UTF-8 decoding and look-ups in the generated range tables.
#include "core/text/unicode.h"

#include <algorithm>

#include "core/text/unicode_tables.h"

namespace varnel::text {
// Tests code points against sorted range tables and decodes strict UTF-8. The binary search finds
// the first range starting after c, so only the range before it can hold c; this needs the tables
// sorted and disjoint. The class functions below each pass their own table to it.
bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) noexcept {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](char32_t value, const CodePointRange& r) { return value < r.first; });
    return it != ranges.begin() && c <= std::prev(it)->last;
}

namespace {

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decode_utf8(std::string_view text, std::size_t pos) noexcept {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length;
    char32_t c;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        // Each lead byte also sets the smallest code point its length may encode, so that C0 80,
        // which decodes to 0, is refused below as overlong.
        length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
        return {};
    }
    // With pos inside the text the subtraction cannot wrap, and the loop below never reads past
    // the end.
    if (text.size() - pos < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(b)) return {};
        // Each continuation byte adds six low bits: C3 A9 starts with c = 3 and gives 3 << 6 |
        // 0x29 = 0xE9.
        c = (c << 6) | (b & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
    return {c, length};
}

bool is_decimal_digit_table(char32_t c) noexcept { return in_ranges(decimal_digit_ranges(), c); }

bool is_white_space_table(char32_t c) noexcept { return in_ranges(white_space_ranges(), c); }

bool is_word_char_table(char32_t c) noexcept { return in_ranges(word_ranges(), c); }

bool is_escaped_in_messages(char32_t c) noexcept {
    if (c >= 0x20 && c < 0x7F) return false;
    return in_ranges(escaped_ranges(), c);
}

}  // namespace varnel::text
