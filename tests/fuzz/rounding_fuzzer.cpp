// Fuzz target: decimal rounding on arbitrary doubles, precisions and methods.
//
// Each 10 bytes of input are one case: 8 bytes of a binary64 bit pattern, the
// precision, and the method (modulo 3). Checked for every bit pattern:
// - the conversion in equals a plain one-bit-one-digit-at-a-time conversion;
// - decimal rounding equals integer arithmetic on the coefficient;
// - the conversion out equals the C library's correctly rounded strtod;
// - round_value is the composition of the three, and values without a
//   decimal (NaN, infinities, magnitudes above 2**96) come back unchanged;
// - odd symmetry, zero results are +0.0, and rounding a result again to the
//   same precision returns it bit for bit; |DOWN| <= |HALF_UP| <= |UP|.
// The sanitizers watch every shift and multiplication on the way.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/rounding.h"
#include "fuzz_check.h"

namespace varnel {
namespace {

__extension__ typedef unsigned __int128 u128;
constexpr u128 kTwo52 = u128{1} << 52;
constexpr u128 kTwo95 = u128{1} << 95;
constexpr u128 kTwo96 = u128{1} << 96;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

u128 pow10(int k) {
    u128 p = 1;
    while (k-- > 0) p *= 10;
    return p;
}

u128 round_half_up(u128 m, int k) {
    const u128 unit = pow10(k);
    return m / unit + (m % unit >= unit / 2 ? 1 : 0);
}

// The conversion in, one step at a time. The cut to the digits a double
// carries rounds once: it drops the fewest digits whose rounding leaves a
// coefficient below 2**52.
std::optional<Decimal> reference_to_decimal(double value) {
    const std::uint64_t b = bits(value);
    const bool negative = (b >> 63) != 0;
    const int biased = static_cast<int>((b >> 52) & 0x7ff);
    const std::uint64_t fraction = b & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0x7ff) return std::nullopt;
    if (biased == 0 && fraction == 0) return Decimal{0, 0, negative};
    u128 m = biased != 0 ? fraction + (std::uint64_t{1} << 52) : fraction;
    const int e2 = biased != 0 ? biased - 1075 : -1074;
    int p5 = -e2, p10 = e2;
    for (; p5 > 0; --p5) {
        if (m % 2 == 0 || 5 * m >= kTwo96) {
            m /= 2;
            ++p10;
        } else {
            m *= 5;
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

Decimal reference_round(Decimal d, RoundingMethod method, std::uint8_t places) {
    if (d.scale <= places) return d;
    const int k = d.scale - places;
    const u128 unit = pow10(k);
    u128 q = d.coefficient / unit;
    const u128 r = d.coefficient % unit;
    if (method == RoundingMethod::UP && r != 0) ++q;
    if (method == RoundingMethod::HALF_UP && r >= unit / 2) ++q;
    return Decimal{q, places, d.negative && q != 0};
}

std::string digits(u128 c) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(c % 10)));
        c /= 10;
    } while (c != 0);
    return s;
}

// The nearest double, ties to even, by way of the C library's decimal parser.
double reference_to_double(Decimal d) {
    if (d.coefficient == 0) return 0.0;
    const std::string text = (d.negative ? "-" : "") + digits(d.coefficient) + "e-" + std::to_string(d.scale);
    return std::strtod(text.c_str(), nullptr);
}

bool same_decimal(const std::optional<Decimal>& a, const std::optional<Decimal>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

void check_case(double v, std::uint8_t places, RoundingMethod method) {
    const std::optional<Decimal> d = to_decimal(v);
    FUZZ_CHECK(same_decimal(d, reference_to_decimal(v)));
    const double r = round_value(method, v, places);
    if (!d) {
        FUZZ_CHECK(bits(r) == bits(v));
        return;
    }
    FUZZ_CHECK(d->coefficient < kTwo96 && d->scale <= 28);
    const Decimal rounded = round_decimal(*d, method, places);
    FUZZ_CHECK(rounded == reference_round(*d, method, places));
    const double back = to_double(rounded);
    FUZZ_CHECK(bits(back) == bits(reference_to_double(rounded)));
    FUZZ_CHECK(bits(r) == bits(back));

    const double mirrored = round_value(method, -v, places);
    FUZZ_CHECK(bits(mirrored) == bits(r == 0.0 ? 0.0 : -r));
    FUZZ_CHECK(bits(round_value(method, r, places)) == bits(r));

    const double up = std::fabs(round_value(RoundingMethod::UP, v, places));
    const double down = std::fabs(round_value(RoundingMethod::DOWN, v, places));
    const double half = std::fabs(round_value(RoundingMethod::HALF_UP, v, places));
    FUZZ_CHECK(down <= half && half <= up);
}

}  // namespace
}  // namespace varnel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    constexpr std::size_t kCase = 10;
    for (std::size_t at = 0; at < size || at == 0; at += kCase) {
        std::uint8_t bytes[kCase] = {};
        std::memcpy(bytes, data + at, std::min(kCase, size - at));
        double v;
        std::memcpy(&v, bytes, sizeof v);
        check_case(v, bytes[8], static_cast<RoundingMethod>(bytes[9] % 3));
        if (size == 0) break;
    }
    return 0;
}
