// The Unicode range tables of the formula lexer, generated into
// unicode_tables.cpp by tools/gen_unicode_tables.py. Each list is sorted and
// its ranges are disjoint and inclusive. The binding's reference-string
// search reads the digits and white space here too, and looks its own word
// characters up with in_ranges.
#pragma once

#include <span>

namespace varnel::unicode {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// General category Nd: the digits a number token may be written with.
[[nodiscard]] std::span<const CodePointRange> decimal_digit_ranges() noexcept;
// The White_Space property: what the lexer skips between tokens.
[[nodiscard]] std::span<const CodePointRange> white_space_ranges() noexcept;
// Non-printable characters and combining marks, written as \u{...} when a
// token text is quoted in an error message.
[[nodiscard]] std::span<const CodePointRange> escaped_ranges() noexcept;

// Whether `c` lies in one of `ranges` (sorted, disjoint, inclusive).
[[nodiscard]] bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) noexcept;

}  // namespace varnel::unicode
