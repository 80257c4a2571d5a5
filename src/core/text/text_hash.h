// Hashing and comparing short texts (keys, codes, names) without a call:
// a text of up to 8 bytes is one word.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace varnel::text {

// A text of at most 8 bytes as one word: texts of one length are equal
// exactly when their words are.
[[nodiscard]] inline std::uint64_t short_text_word(const char* p, std::size_t n) noexcept {
    if (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    if (n >= 4) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return lo | std::uint64_t{hi} << 32;
    }
    if (n == 0) return 0;
    return std::uint64_t{static_cast<unsigned char>(p[0])} | std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
           std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
}

// A text of at most 8 bytes as one word, its bytes in order from the
// lowest and the rest zero: what a load of 8 bytes masked to the text's
// length gives, where those 8 bytes can be read (below).
[[nodiscard]] inline std::uint64_t padded_text_word(const char* p, std::size_t n) noexcept {
    if (n >= 8) return short_text_word(p, n);
    if (n >= 4) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return lo | std::uint64_t{hi} << (8 * (n - 4));
    }
    if (n == 0) return 0;
    return std::uint64_t{static_cast<unsigned char>(p[0])} |
           std::uint64_t{static_cast<unsigned char>(p[n / 2])} << (8 * (n / 2)) |
           std::uint64_t{static_cast<unsigned char>(p[n - 1])} << (8 * (n - 1));
}

// padded_text_word() of a text of at most 8 bytes that 8 readable bytes
// start, in one load; or that 8 readable bytes end, for the one below.
[[nodiscard]] inline std::uint64_t loaded_text_word(const char* p, std::size_t n) noexcept {
    static constexpr std::uint64_t kBytes[9] = {0, 0xff, 0xffff, 0xffffff, 0xffffffff, 0xffffffffff, 0xffffffffffff,
                                                0xffffffffffffff, ~std::uint64_t{0}};
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v & kBytes[n];
}
[[nodiscard]] inline std::uint64_t loaded_text_word_before(const char* end, std::size_t n) noexcept {
    std::uint64_t v;
    std::memcpy(&v, end - 8, sizeof v);
    return n == 0 ? 0 : v >> (64 - 8 * n);
}

[[nodiscard]] inline std::uint64_t text_hash(std::string_view text) noexcept {
    constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t h = (n + 1) * kMul;
    if (n > 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) h = std::rotl((h ^ short_text_word(p + i, 8)) * kMul, 29);
        return std::rotl((h ^ short_text_word(p + n - 8, 8)) * kMul, 29);
    }
    return std::rotl((h ^ short_text_word(p, n)) * kMul, 29);
}

// Texts equal byte for byte, short ones compared as words.
[[nodiscard]] inline bool same_text(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.size() <= 8) return short_text_word(a.data(), a.size()) == short_text_word(b.data(), b.size());
    return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace varnel::text
