// Decimal rounding of binary64 values: the conversion of a double into a
// decimal with a 96-bit coefficient, the rounding of that decimal, and the
// conversion back to the nearest double.
//
// The conversion in follows a fixed recipe whose truncations are part of the
// result (scaling by fives and twos inside 96 bits, digit-by-digit rounding
// beyond 28 places). It is evaluated here in batches over tables instead of
// one step per bit or digit, with the same outcome, and the final cut to the
// digits a double carries rounds once. For the magnitudes prices have, an
// exact computation gives the same decimal without walking the recipe, except
// near a rounding midpoint, where the recipe decides; rounding such a decimal
// and carrying it back then takes 64-bit integers and one exact division.
// Nothing allocates.
#include "core/values/rounding.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace varnel {

namespace {

using u128 = DecimalCoefficient;

constexpr int kMaxScale = 28;
constexpr u128 kTwo95 = u128{1} << 95;
constexpr u128 kFits96 = (u128{1} << 96) - 1;  // largest coefficient
constexpr std::uint64_t kTwo52 = std::uint64_t{1} << 52;
constexpr int kMaxFives = 41;                   // 5**41 < 2**96 < 5**42

constexpr int bit_length(u128 x) noexcept {
    const auto hi = static_cast<std::uint64_t>(x >> 64);
    if (hi != 0) return 128 - std::countl_zero(hi);
    return 64 - std::countl_zero(static_cast<std::uint64_t>(x));
}

// x must not be zero.
constexpr int trailing_zero_bits(u128 x) noexcept {
    const auto lo = static_cast<std::uint64_t>(x);
    if (lo != 0) return std::countr_zero(lo);
    return 64 + std::countr_zero(static_cast<std::uint64_t>(x >> 64));
}

// powers_of<N>(b)[k] is b**k.
template <std::size_t N>
constexpr std::array<u128, N> powers_of(u128 base) {
    std::array<u128, N> t{};
    u128 p = 1;
    for (auto& e : t) {
        e = p;
        p *= base;
    }
    return t;
}

constexpr auto kPow10 = powers_of<kMaxScale + 1>(10);
constexpr auto kPow5 = powers_of<kMaxFives + 1>(5);

// kFivesLimit[j]: the largest m with m * 5**j inside 96 bits (0 once none is).
constexpr auto kFivesLimit = [] {
    std::array<u128, kMaxFives + 2> t{};
    for (int j = 0; j <= kMaxFives; ++j) t[j] = kFits96 / kPow5[j];
    t[kMaxFives + 1] = 0;
    return t;
}();

// kSafeFives[b]: how many factors of five any m of b bits takes inside 96 bits.
constexpr auto kSafeFives = [] {
    std::array<int, 97> t{};
    for (int b = 1; b <= 96; ++b) {
        const u128 room = u128{1} << (96 - b);
        int j = 0;
        while (j < kMaxFives && kPow5[j + 1] <= room) ++j;
        t[b] = j;
    }
    return t;
}();

// kTensLimit[j]: the largest m with m * 10**j inside 96 bits.
constexpr auto kTensLimit = [] {
    std::array<u128, kMaxScale + 1> t{};
    for (int j = 0; j <= kMaxScale; ++j) t[j] = kFits96 / kPow10[j];
    return t;
}();

// kCarryFrom[j]: rounding j digits away one at a time, half-up each time, lets
// a carry out exactly when those digits are at least 44...45 (j digits).
constexpr auto kCarryFrom = [] {
    std::array<u128, kMaxScale> t{};
    t[0] = 1;  // no digits, no carry
    for (int j = 1; j < kMaxScale; ++j) t[j] = 4 * kPow10[j - 1] + t[j - 1];
    return t;
}();

// kDoubleDigits[k]: below this, dropping k digits leaves a coefficient under 2**52.
constexpr auto kDoubleDigits = [] {
    std::array<u128, 16> t{};
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = u128{kTwo52} * kPow10[k];
    return t;
}();

// Brings m * 10**p10 * 5**p5 (p5 > 0) to p5 = 0. A factor of five is taken
// into m when 5m fits in 96 bits and m is odd; otherwise m is halved (losing
// its low bit when odd) and ten taken into p10.
void take_fives(u128& m, int& p10, int p5) noexcept {
    constexpr int kFitsOneFiveBits = bit_length(kFivesLimit[1]);
    while (p5 > 0) {
        int shift = 0;
        if (m > kFivesLimit[1]) {
            shift = bit_length(m) - kFitsOneFiveBits;
            if ((m >> shift) > kFivesLimit[1]) ++shift;
        }
        shift += trailing_zero_bits(m >> shift);
        if (shift >= p5) {
            m >>= p5;
            p10 += p5;
            return;
        }
        m >>= shift;
        p10 += shift;
        p5 -= shift;

        int fives = kSafeFives[bit_length(m)];
        if (m <= kFivesLimit[fives + 1]) ++fives;
        if (fives > p5) fives = p5;
        m *= kPow5[fives];
        p5 -= fives;
    }
}

// Brings m * 10**p10 * 5**p5 (p5 < 0) to p5 = 0: m doubles (one ten less in
// p10) while below 2**95, and is divided by five, rounding down, otherwise.
void take_twos(u128& m, int& p10, int p5) noexcept {
    while (p5 < 0) {
        if (m < kTwo95) {
            int shift = 96 - bit_length(m);
            if (shift > -p5) shift = -p5;
            m <<= shift;
            p10 -= shift;
            p5 += shift;
        } else {
            m /= 5;
            ++p5;
        }
    }
}

// Drops the digits beyond 28 places as if one at a time, each rounded half-up,
// the value vanishing when it falls to a single digit on the way.
void drop_beyond_max_scale(u128& m, int& p10) noexcept {
    const int n = -kMaxScale - p10;
    // 2**96 has 29 digits, so 29 or more to drop always vanishes.
    if (n > kMaxScale) {
        m = 0;
        p10 = 0;
        return;
    }
    const u128 head = m / kPow10[n - 1];
    const bool carry = m - head * kPow10[n - 1] >= kCarryFrom[n - 1];
    if (head + carry <= 9) {
        m = 0;
        p10 = 0;
        return;
    }
    const u128 kept = head / 10;
    const auto digit = static_cast<unsigned>(head - kept * 10);
    m = kept + (digit + carry >= 5 ? 1 : 0);
    p10 = -kMaxScale;
}

u128 round_half_up(u128 m, int k) noexcept {
    const u128 q = m / kPow10[k];
    const u128 r = m - q * kPow10[k];
    return q + (r >= kPow10[k] / 2 ? 1 : 0);
}

// Keeps at most the digits a double carries: the fewest digits are dropped
// that leave a coefficient below 2**52, all at once, rounding half-up.
void keep_double_digits(u128& m, int& p10) noexcept {
    if (p10 >= 0 || m < kTwo52) return;
    // A lower bound on the digits to drop, from the bit length (1233 / 4096 < log10 2).
    int k = (((bit_length(m) - 53) * 1233) >> 12) + 1;
    while (m >= kDoubleDigits[k]) ++k;
    if (k > -p10) k = -p10;
    u128 q = round_half_up(m, k);
    // Rounding up to exactly 2**52 needs one digit more, again from m itself.
    if (q == kTwo52 && k < -p10) q = round_half_up(m, ++k);
    m = q;
    p10 += k;
}

// m is below 2**52 whenever p10 < 0 here.
void strip_trailing_zeros(u128& m, int& p10) noexcept {
    if (p10 >= 0 || m == 0) return;
    auto c = static_cast<std::uint64_t>(m);
    for (const int step : {8, 4, 2, 1}) {
        const auto p = static_cast<std::uint64_t>(kPow10[step]);
        if (-p10 >= step && c % p == 0) {
            c /= p;
            p10 += step;
        }
    }
    m = c;
}

// The nearest double to c / 10**scale, for the cases outside the exact
// quotient of two doubles: formatted on the stack and parsed, which rounds
// correctly.
double parse_decimal(u128 c, int scale) noexcept {
    // At most 29 digits, then "e-" and at most three more.
    constexpr std::size_t kDigitsRoom = 32;
    char buf[kDigitsRoom + 8];
    char* const digits_end = buf + kDigitsRoom;
    char* p = buf;
    constexpr u128 kTen19 = kPow10[19];
    if (c >= kTen19) {
        const u128 hi = c / kTen19;
        const auto lo = static_cast<std::uint64_t>(c - hi * kTen19);
        p = std::to_chars(p, digits_end - 19, static_cast<std::uint64_t>(hi)).ptr;
        char low_digits[20];
        char* end = std::to_chars(low_digits, low_digits + sizeof low_digits, lo).ptr;
        const auto len = static_cast<std::size_t>(end - low_digits);
        std::memset(p, '0', 19 - len);
        std::memcpy(p + (19 - len), low_digits, len);
        p += 19;
    } else {
        p = std::to_chars(p, digits_end, static_cast<std::uint64_t>(c)).ptr;
    }
    char* exponent = p;
    *exponent++ = 'e';
    *exponent++ = '-';
    exponent = std::to_chars(exponent, exponent + 4, scale).ptr;
    double v = 0.0;
    std::from_chars(buf, exponent, v);
    return v;
}

// Below this every value vanishes beyond 28 places: fewer than nine units of
// the 29th place never carry into a tenth.
constexpr double kVanishes = 8e-29;

// The fast conversion covers magnitudes in [2**kFastLowBits, 2**kFastHighBits).
constexpr int kFastLowBits = -30;
constexpr int kFastHighBits = 50;

// kFastScale[b - kFastLowBits]: the largest s with 10**s <= 2**(52 - b), so
// that x below 2**b keeps s or s + 1 places under 2**52.
constexpr auto kFastScale = [] {
    std::array<int, kFastHighBits - kFastLowBits + 1> t{};
    for (int b = kFastLowBits; b <= kFastHighBits; ++b) {
        const u128 room = u128{1} << (52 - b);
        int s = 0;
        while (kPow10[s + 1] <= room) ++s;
        t[b - kFastLowBits] = s;
    }
    return t;
}();

// kMidpointWindow[s]: in units of 2**-64 of the last kept digit, how far from
// one half the exact fraction must lie for the recipe to round the same way.
// The recipe's lost bits lower the value by less than 2**-87 of it (at most
// 2**-35 of a unit once below 2**52), and its digit-by-digit rounding beyond 28
// places moves it by less than one unit of the 28th place.
constexpr auto kMidpointWindow = [] {
    std::array<std::uint64_t, kMaxScale + 1> t{};
    for (int s = 0; s < kMaxScale; ++s) {
        t[s] = (std::uint64_t{1} << 32) + static_cast<std::uint64_t>((u128{1} << 64) / kPow10[kMaxScale - s]) + 2;
    }
    t[kMaxScale] = UINT64_MAX;
    return t;
}();

struct Rounded {
    std::uint64_t q;
    bool near_midpoint;
};

// m * 2**e2 * 10**s rounded half-up, exactly; m * 5**s must fit in 128 bits
// and -(e2 + s) lie in [1, 127].
Rounded scaled_half_up(std::uint64_t m, int e2, int s) noexcept {
    const u128 n = u128{m} * kPow5[s];
    const int shift = -(e2 + s);
    const u128 low = n & ((u128{1} << shift) - 1);
    const std::uint64_t fraction = shift >= 64 ? static_cast<std::uint64_t>(low >> (shift - 64))
                                               : static_cast<std::uint64_t>(low << (64 - shift));
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
    const std::uint64_t distance = fraction >= kHalf ? fraction - kHalf : kHalf - fraction;
    const auto q = static_cast<std::uint64_t>(n >> shift) + (fraction >= kHalf ? 1 : 0);
    return {q, distance <= kMidpointWindow[s]};
}

// Which places fast_digits takes, by binade (index b - kFastLowBits for
// magnitudes below 2**b, m the 53-bit significand): s + 1 places (s from
// kFastScale) when m is below kWideFrom, where the value at s + 1 places
// rounds half-up to less than 2**52; s places from kWiderFrom on, where it
// rounds to more; in between it rounds to exactly 2**52, the edge of that
// place, which the recipe decides. The value at s + 1 places is
// m * 5**(s+1) / 2**shift with shift = 52 - b - s, and it rounds to Q or more
// exactly when m >= (2Q - 1) * 2**(shift-1) / 5**(s+1).
constexpr u128 least_rounding_to(u128 target, int b) {
    const int s = kFastScale[b - kFastLowBits];
    const int shift = 52 - b - s;
    const u128 five = kPow5[s + 1];
    return (((2 * target - 1) << (shift - 1)) + five - 1) / five;
}
constexpr auto kWideFrom = [] {
    std::array<u128, kFastHighBits - kFastLowBits + 1> t{};
    for (int b = kFastLowBits; b <= kFastHighBits; ++b) t[b - kFastLowBits] = least_rounding_to(kTwo52, b);
    return t;
}();
constexpr auto kWiderFrom = [] {
    std::array<u128, kFastHighBits - kFastLowBits + 1> t{};
    for (int b = kFastLowBits; b <= kFastHighBits; ++b) t[b - kFastLowBits] = least_rounding_to(kTwo52 + 1, b);
    return t;
}();

// The digits of m * 2**e2 for magnitudes in the fast range: the coefficient
// (below 2**52) and its places, or false when the value lies too close to a
// midpoint to tell without the recipe.
bool fast_digits(std::uint64_t m, int e2, std::uint64_t& coefficient, int& scale) noexcept {
    const int b = e2 + 53;
    scale = kFastScale[b - kFastLowBits] + 1;
    if (m >= kWideFrom[b - kFastLowBits]) {
        if (m < kWiderFrom[b - kFastLowBits]) return false;
        --scale;
    }
    const Rounded r = scaled_half_up(m, e2, scale);
    coefficient = r.q;
    return !r.near_midpoint;
}

std::optional<Decimal> fast_decimal(std::uint64_t m, int e2) noexcept {
    std::uint64_t coefficient = 0;
    int scale = 0;
    if (!fast_digits(m, e2, coefficient, scale)) return std::nullopt;
    return Decimal{coefficient, static_cast<std::uint8_t>(scale), false};
}

// The recipe itself, for the magnitudes and midpoints the fast path leaves.
std::optional<Decimal> recipe_decimal(u128 m, int e2) noexcept {
    int p10 = e2;  // the value is m * 10**p10 * 5**p5
    const int p5 = -e2;
    if (p5 > 0) take_fives(m, p10, p5);
    if (p5 < 0) take_twos(m, p10, p5);
    if (p10 > 0) {
        if (p10 > kMaxScale || m > kTensLimit[p10]) return std::nullopt;
        m *= kPow10[p10];
        p10 = 0;
    }
    if (p10 < -kMaxScale) drop_beyond_max_scale(m, p10);
    keep_double_digits(m, p10);
    strip_trailing_zeros(m, p10);
    return Decimal{m, static_cast<std::uint8_t>(-p10), false};
}

constexpr int kTwo96Biased = 1023 + 96;  // the biased exponent of 2**96
constexpr int kFastLowBiased = 1023 + kFastLowBits;
constexpr int kFastHighBiased = 1023 + kFastHighBits;

// The decimal of `value`, possibly with trailing zeros: rounding and the
// conversion back do not need them removed.
std::optional<Decimal> decimal_of(double value) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & (kTwo52 - 1);

    // NaN, infinities and everything above 2**96.
    if (biased > kTwo96Biased || (biased == kTwo96Biased && fraction != 0)) return std::nullopt;
    if (biased == 0 && fraction == 0) return Decimal{0, 0, negative};

    if (std::fabs(value) < kVanishes) return Decimal{0, 0, negative};

    const std::uint64_t m = biased != 0 ? fraction + kTwo52 : fraction;
    const int e2 = biased != 0 ? biased - 1075 : -1074;
    std::optional<Decimal> decimal;
    if (biased >= kFastLowBiased && biased < kFastHighBiased) decimal = fast_decimal(m, e2);
    if (!decimal) decimal = recipe_decimal(m, e2);
    if (decimal) decimal->negative = negative;
    return decimal;
}

// kPow10U64[k] is 10**k, for the divisions of the fast rounding.
constexpr auto kPow10U64 = [] {
    std::array<std::uint64_t, 20> t{};
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = static_cast<std::uint64_t>(kPow10[k]);
    return t;
}();

// round_value for the values prices have, in 64-bit integers: a magnitude
// whose decimal the fast conversion settles, and a result that is the exact
// quotient of two doubles. The steps and the arithmetic are those of
// decimal_of, round_decimal and to_double on that decimal, so the result is
// the same bit for bit; false for everything else, which goes the general way.
bool round_fast(RoundingMethod method, double value, std::uint8_t places, double& out) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased < kFastLowBiased || biased >= kFastHighBiased) return false;
    std::uint64_t q = 0;
    int scale = 0;
    if (!fast_digits((bits & (kTwo52 - 1)) + kTwo52, biased - 1075, q, scale)) return false;
    if (scale > places) {
        const int k = scale - places;
        if (k >= static_cast<int>(kPow10U64.size()) || places >= static_cast<int>(kExactPow10.size())) return false;
        const std::uint64_t unit = kPow10U64[k];
        const std::uint64_t r = q % unit;
        q /= unit;
        switch (method) {
            case RoundingMethod::UP:
                if (r != 0) ++q;
                break;
            case RoundingMethod::DOWN: break;
            case RoundingMethod::HALF_UP:
                if (r >= unit / 2) ++q;
                break;
        }
        scale = places;
    } else if (scale >= static_cast<int>(kExactPow10.size())) {
        return false;
    }
    // Below 2**53 (at most 2**52 / 10 + 1 after a division), so exact.
    const double v = q == 0 ? 0.0 : static_cast<double>(q) / kExactPow10[scale];
    out = (bits >> 63) != 0 && q != 0 ? -v : v;
    return true;
}

}  // namespace

std::optional<RoundingMethod> parse_method(std::string_view name) noexcept {
    if (name == "UP") return RoundingMethod::UP;
    if (name == "DOWN") return RoundingMethod::DOWN;
    if (name == "HALF-UP") return RoundingMethod::HALF_UP;
    return std::nullopt;
}

std::optional<Decimal> to_decimal(double value) noexcept {
    std::optional<Decimal> decimal = decimal_of(value);
    if (decimal) {
        int p10 = -decimal->scale;
        strip_trailing_zeros(decimal->coefficient, p10);
        decimal->scale = static_cast<std::uint8_t>(-p10);
    }
    return decimal;
}

Decimal round_decimal(Decimal value, RoundingMethod method, std::uint8_t places) noexcept {
    if (value.scale <= places) return value;
    const int k = value.scale - places;
    if (k > kMaxScale) {
        // 10**k exceeds any coefficient: only a non-zero UP leaves a unit.
        const bool up = method == RoundingMethod::UP && value.coefficient != 0;
        return Decimal{up ? 1u : 0u, places, value.negative && up};
    }
    const u128 unit = kPow10[k];
    u128 q = 0;
    u128 r = 0;
    if (value.coefficient <= UINT64_MAX && k <= 19) {
        const auto c = static_cast<std::uint64_t>(value.coefficient);
        const auto p = static_cast<std::uint64_t>(unit);
        q = c / p;
        r = c - (c / p) * p;
    } else {
        q = value.coefficient / unit;
        r = value.coefficient - q * unit;
    }
    switch (method) {
        case RoundingMethod::UP:  // away from zero
            if (r != 0) ++q;
            break;
        case RoundingMethod::DOWN:  // toward zero
            break;
        case RoundingMethod::HALF_UP:  // midpoints away from zero
            if (r >= unit / 2) ++q;
            break;
    }
    return Decimal{q, places, value.negative && q != 0};
}

double to_double(Decimal value) noexcept {
    const u128 c = value.coefficient;
    if (c == 0) return 0.0;
    double v = 0.0;
    if (c <= (u128{1} << 53) && std::size_t{value.scale} < kExactPow10.size()) {
        // Both operands are exact, so the one IEEE division rounds correctly.
        v = static_cast<double>(static_cast<std::uint64_t>(c)) / kExactPow10[value.scale];
    } else {
        v = parse_decimal(c, value.scale);
    }
    return value.negative ? -v : v;
}

namespace {

// Out of line, so that the common case does not pay for its registers.
[[gnu::noinline]] double round_general(RoundingMethod method, double value, std::uint8_t precision) noexcept {
    const std::optional<Decimal> decimal = decimal_of(value);
    if (!decimal) return value;
    return to_double(round_decimal(*decimal, method, precision));
}

}  // namespace

double round_value(RoundingMethod method, double value, std::uint8_t precision) noexcept {
    if (double clear = 0.0; round_clear(method, value, precision, clear)) return clear;
    if (double fast = 0.0; round_fast(method, value, precision, fast)) return fast;
    return round_general(method, value, precision);
}

}  // namespace varnel
