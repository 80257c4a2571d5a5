// The reference-string search.
//
// Why one pass suffices: a name character is never white space or a comma.
// So a name cannot end before the end of its run of name characters (the
// next character would be a name character where `\s*,` needs white space or
// a comma), and every start inside one run meets the same tail after the
// run. Backtracking can therefore only ever retry the same run end: the
// leftmost match, if any, starts at the first run whose tail is
// "white space, comma, white space, digit", and the greedy id takes every
// digit that follows. Each character is looked at a bounded number of times.
#include "core/text/reference_string.h"

#include "core/text/unicode.h"

namespace varnel::text {
namespace {

bool is_name_char(char32_t c) noexcept { return c == '.' || c == '-' || is_word_char(c); }

template <class Unit>
std::size_t skip_white_space(const Unit* text, std::size_t i, std::size_t end) noexcept {
    while (i < end && is_white_space(text[i])) ++i;
    return i;
}

}  // namespace

template <class Unit>
std::optional<ReferenceMatch> find_reference(const Unit* text, std::size_t begin, std::size_t end) noexcept {
    std::size_t i = begin;
    while (i < end) {
        if (!is_name_char(text[i])) {
            ++i;
            continue;
        }
        const std::size_t name_begin = i;
        while (i < end && is_name_char(text[i])) ++i;
        const std::size_t name_end = i;
        std::size_t j = skip_white_space(text, name_end, end);
        if (j == end || text[j] != ',') continue;
        j = skip_white_space(text, j + 1, end);
        if (j == end || !is_decimal_digit(text[j])) continue;
        const std::size_t id_begin = j;
        while (j < end && is_decimal_digit(text[j])) ++j;
        return ReferenceMatch{name_begin, name_end, id_begin, j};
    }
    return std::nullopt;
}

template std::optional<ReferenceMatch> find_reference(const std::uint8_t*, std::size_t, std::size_t) noexcept;
template std::optional<ReferenceMatch> find_reference(const std::uint16_t*, std::size_t, std::size_t) noexcept;
template std::optional<ReferenceMatch> find_reference(const std::uint32_t*, std::size_t, std::size_t) noexcept;

}  // namespace varnel::text
