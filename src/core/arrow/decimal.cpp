#include "core/arrow/decimal.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace varnel {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr int kMaxWords = 4;
constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;
constexpr std::uint64_t kTen19 = 10'000'000'000'000'000'000u;

// The powers of ten that are doubles exactly.
constexpr std::array<double, 23> kExactPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The magnitude of a two's-complement integer, in place; true if it was negative.
bool take_magnitude(std::uint64_t* words, int count) noexcept {
    const bool negative = (words[count - 1] >> 63) != 0;
    if (!negative) return false;
    std::uint64_t carry = 1;
    for (int i = 0; i < count; ++i) {
        words[i] = ~words[i] + carry;
        carry = carry != 0 && words[i] == 0 ? 1 : 0;
    }
    return true;
}

// Divides the magnitude by 10**19 in place, giving the remainder.
std::uint64_t divide_by_ten19(std::uint64_t* words, int count) noexcept {
    u128 remainder = 0;
    for (int i = count - 1; i >= 0; --i) {
        const u128 current = (remainder << 64) | words[i];
        words[i] = static_cast<std::uint64_t>(current / kTen19);
        remainder = current % kTen19;
    }
    return static_cast<std::uint64_t>(remainder);
}

// The general case: the decimal digits of the magnitude and its exponent,
// read back by from_chars, which rounds correctly whatever the number of
// digits. It reports a result beyond the doubles without one; which side it
// fell off, the decimal's magnitude tells.
double parse_exactly(std::uint64_t* words, int count, std::int32_t scale) noexcept {
    // 2**256 has 78 digits: five chunks of 19.
    std::uint64_t chunks[5];
    int chunk_count = 0;
    bool more = true;
    while (more) {
        chunks[chunk_count++] = divide_by_ten19(words, count);
        more = false;
        for (int i = 0; i < count; ++i) more = more || words[i] != 0;
    }
    char text[5 * 19 + 16];
    char* p = std::to_chars(text, text + 19, chunks[chunk_count - 1]).ptr;
    for (int k = chunk_count - 2; k >= 0; --k) {
        char digits[19];
        char* end = std::to_chars(digits, digits + 19, chunks[k]).ptr;
        const auto length = static_cast<std::size_t>(end - digits);
        std::memset(p, '0', 19 - length);
        std::memcpy(p + (19 - length), digits, length);
        p += 19;
    }
    const auto digit_count = static_cast<std::int64_t>(p - text);
    const std::int64_t exponent = -std::int64_t{scale};
    *p++ = 'e';
    p = std::to_chars(p, text + sizeof text, exponent).ptr;
    double value = 0.0;
    if (std::from_chars(text, p, value).ec == std::errc::result_out_of_range) {
        // At least 10**(digits - 1 + exponent): overflow from 1 up, underflow below.
        value = digit_count - 1 + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return value;
}

}  // namespace

double decimal_to_double(const std::uint64_t* words, int count, std::int32_t scale) noexcept {
    std::uint64_t magnitude[kMaxWords];
    std::memcpy(magnitude, words, static_cast<std::size_t>(count) * sizeof(std::uint64_t));
    const bool negative = take_magnitude(magnitude, count);
    int used = count;
    while (used > 0 && magnitude[used - 1] == 0) --used;
    if (used == 0) return 0.0;
    double value = 0.0;
    if (used == 1 && magnitude[0] <= kTwo53 && scale >= -22 && scale <= 22) {
        // Both operands are exact, so the one IEEE operation rounds correctly.
        const auto exact = static_cast<double>(magnitude[0]);
        value = scale >= 0 ? exact / kExactPow10[static_cast<std::size_t>(scale)]
                           : exact * kExactPow10[static_cast<std::size_t>(-scale)];
    } else {
        value = parse_exactly(magnitude, used, scale);
    }
    return negative ? -value : value;
}

}  // namespace varnel
