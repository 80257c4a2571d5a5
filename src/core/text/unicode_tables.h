// The Unicode range tables, generated into unicode_tables.cpp by
// tools/gen_unicode_tables.py. Each list is sorted and its ranges are
// disjoint and inclusive. Only unicode.cpp reads them; the rest of the
// engine asks the questions of unicode.h.
#pragma once

#include <span>

namespace varnel::text {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// General category Nd.
[[nodiscard]] std::span<const CodePointRange> decimal_digit_ranges() noexcept;
// The White_Space property.
[[nodiscard]] std::span<const CodePointRange> white_space_ranges() noexcept;
// Word characters: Alphabetic, general categories M, Nd and Pc, Join_Control.
[[nodiscard]] std::span<const CodePointRange> word_ranges() noexcept;
// Non-printable characters and combining marks, written as \u{...} when a
// token text is quoted in an error message.
[[nodiscard]] std::span<const CodePointRange> escaped_ranges() noexcept;

// Whether `c` lies in one of `ranges` (sorted, disjoint, inclusive).
[[nodiscard]] bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) noexcept;

}  // namespace varnel::text
