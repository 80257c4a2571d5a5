// Searching text for a reference "NAME , ID": the leftmost match of
//     (?P<name>[\w\._\-\d]+)\s*,\s*(?P<id>\d+)
// with greedy repetition and the Unicode classes of unicode.h. Hand-written
// over code points, in one linear pass. The text comes as an array of code
// units of one width, as the interpreter stores strings, so the binding
// searches a str in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace varnel::text {

struct ReferenceMatch {
    std::size_t name_begin, name_end;  // code point offsets
    std::size_t id_begin, id_end;
};

// `Unit` is the storage unit of the text: 1, 2 or 4 bytes per code point.
template <class Unit>
[[nodiscard]] std::optional<ReferenceMatch> find_reference(const Unit* text, std::size_t begin, std::size_t end) noexcept;

extern template std::optional<ReferenceMatch> find_reference(const std::uint8_t*, std::size_t, std::size_t) noexcept;
extern template std::optional<ReferenceMatch> find_reference(const std::uint16_t*, std::size_t, std::size_t) noexcept;
extern template std::optional<ReferenceMatch> find_reference(const std::uint32_t*, std::size_t, std::size_t) noexcept;

}  // namespace varnel::text
