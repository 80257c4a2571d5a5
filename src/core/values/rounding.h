// Decimal rounding of binary64 values: the value is carried into a decimal
// with a 96-bit coefficient, rounded to a number of places, and carried back.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel {

enum class RoundingMethod : std::uint8_t { UP = 0, DOWN = 1, HALF_UP = 2 };

// "UP", "DOWN" and "HALF-UP", matched exactly; anything else is nullopt.
[[nodiscard]] std::optional<RoundingMethod> parse_method(std::string_view name) noexcept;

// A decimal with a 96-bit coefficient: coefficient / 10**scale, negated when
// `negative`. Only the rounding below makes and consumes these.
__extension__ typedef unsigned __int128 DecimalCoefficient;

struct Decimal {
    DecimalCoefficient coefficient = 0;  // below 2**96
    std::uint8_t scale = 0;              // 0 to 28
    bool negative = false;

    friend bool operator==(const Decimal&, const Decimal&) = default;
};

// The decimal that stands for a binary64: at most the 15 to 16 significant
// digits the double carries (coefficient below 2**52 whenever scale > 0),
// trailing zeros removed. NaN, infinities and magnitudes above 2**96 have none.
[[nodiscard]] std::optional<Decimal> to_decimal(double value) noexcept;

// `value` rounded to `places` decimal places by `method`; a zero left by the
// rounding is positive. Decimals with `places` or fewer places come back
// unchanged.
[[nodiscard]] Decimal round_decimal(Decimal value, RoundingMethod method, std::uint8_t places) noexcept;

// The binary64 nearest to the decimal (ties to even); zero is +0.0.
[[nodiscard]] double to_double(Decimal value) noexcept;

// `value` rounded to `precision` decimal places. Values without a decimal
// (NaN, infinities, magnitudes above 2**96) come back unchanged; zero
// results are +0.0.
[[nodiscard]] double round_value(RoundingMethod method, double value, std::uint8_t precision) noexcept;
// 10**k for k = 0 to 22: every one a double exactly.
inline constexpr std::array<double, 23> kExactPow10 = [] {
    std::array<double, 23> t{};
    double p = 1.0;
    for (auto& e : t) {
        e = p;
        p *= 10.0;
    }
    return t;
}();

// round_clear (below) with the method fixed and 10**places as `scale`,
// places at most 15: for a loop over values rounded alike.
template <RoundingMethod kMethod>
[[nodiscard]] inline bool round_clear_scaled(double value, double scale, double& out) noexcept {
    const double scaled = std::fabs(value) * scale;
    if (!(scaled < 0x1p36)) return false;  // NaN too
    // Below 2**36 and not negative: truncation is the floor, without a call.
    const double whole = static_cast<double>(static_cast<std::int64_t>(scaled));
    const double fraction = scaled - whole;  // exact
    constexpr double kMargin = 0x1p-8;  // far wider than the value's distance from its decimal
    double q = whole;
    if constexpr (kMethod == RoundingMethod::HALF_UP) {
        if (std::fabs(fraction - 0.5) < kMargin) return false;
        if (fraction > 0.5) q += 1;
    } else {
        if (fraction < kMargin || fraction > 1 - kMargin) return false;
        if (kMethod == RoundingMethod::UP) q += 1;
    }
    // The value's sign; adding +0 makes a zero result +0 whatever the sign.
    out = std::copysign(q / scale, value) + 0.0;
    return true;
}

// round_value where the value scaled to the places kept lies clearly inside
// one step of the rounding: the decimal of the value differs from the value
// by about 1e-15 of it, far less than the margin below at these magnitudes,
// so it rounds to the same whole number of units as the value itself, and
// the result is that number over the power of ten. False near a step (an
// integer for UP and DOWN, a half for HALF_UP), where the decimal decides,
// and for values too large or places too many. Inline, so that a loop over
// values pays no call for the values it settles.
[[nodiscard]] inline bool round_clear(RoundingMethod method, double value, std::uint8_t places, double& out) noexcept {
    if (places > 15) return false;
    const double scale = kExactPow10[places];
    switch (method) {
        case RoundingMethod::UP: return round_clear_scaled<RoundingMethod::UP>(value, scale, out);
        case RoundingMethod::DOWN: return round_clear_scaled<RoundingMethod::DOWN>(value, scale, out);
        case RoundingMethod::HALF_UP: return round_clear_scaled<RoundingMethod::HALF_UP>(value, scale, out);
    }
    return false;
}

}  // namespace varnel
