// The plain conversion of a double into a decimal that the rounding tests and
// the rounding fuzzer check the engine's fast one against, with the small
// helpers both need. Written for plainness, not speed: one bit and one digit
// at a time, on 128-bit integers.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "core/values/rounding.h"

namespace varnel::testing {

using u128 = DecimalCoefficient;
inline constexpr u128 kTwo52 = u128{1} << 52;
inline constexpr u128 kTwo95 = u128{1} << 95;
inline constexpr u128 kTwo96 = u128{1} << 96;

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

inline u128 pow10(int k) {
    u128 p = 1;
    while (k-- > 0) p *= 10;
    return p;
}

inline u128 round_half_up(u128 m, int k) {
    const u128 unit = pow10(k);
    return m / unit + (m % unit >= unit / 2 ? 1 : 0);
}

inline std::string digits(u128 c) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(c % 10)));
        c /= 10;
    } while (c != 0);
    return s;
}

// The conversion in, one step at a time. Only the cut to the digits a double
// carries rounds once: it drops the fewest digits whose rounding leaves a
// coefficient below 2**52.
inline std::optional<Decimal> stepwise_to_decimal(double value) {
    const std::uint64_t b = bits(value);
    const bool negative = (b >> 63) != 0;
    const int biased = static_cast<int>((b >> 52) & 0x7ff);
    const std::uint64_t fraction = b & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0x7ff) return std::nullopt;
    if (biased == 0 && fraction == 0) return Decimal{0, 0, negative};
    u128 m = biased != 0 ? fraction + (std::uint64_t{1} << 52) : fraction;
    const int e2 = biased != 0 ? biased - 1075 : -1074;
    int p5 = -e2;
    int p10 = e2;
    for (; p5 > 0; --p5) {
        if (m % 2 == 0) {
            m /= 2;
            ++p10;
        } else if (5 * m < kTwo96) {
            m *= 5;
        } else {
            m /= 2;
            ++p10;
        }
    }
    for (; p5 < 0; ++p5) {
        if (m < kTwo95) {
            m *= 2;
            --p10;
        } else {
            m /= 5;
        }
    }
    for (; p10 > 0; --p10) {
        if (10 * m >= kTwo96) return std::nullopt;
        m *= 10;
    }
    while (p10 < -28) {
        const u128 r = m % 10;
        m /= 10;
        ++p10;
        if (m == 0) {
            p10 = 0;
            break;
        }
        if (r >= 5) ++m;
    }
    if (p10 < 0 && m >= kTwo52) {
        int k = 1;
        while (k < -p10 && round_half_up(m, k) >= kTwo52) ++k;
        m = round_half_up(m, k);
        p10 += k;
    }
    while (p10 < 0 && m % 10 == 0) {
        m /= 10;
        ++p10;
    }
    return Decimal{m, static_cast<std::uint8_t>(-p10), negative};
}

}  // namespace varnel::testing
