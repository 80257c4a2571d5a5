// Decimal rounding of binary64 values: the value is carried into a decimal
// with a 96-bit coefficient, rounded to a number of places, and carried back.
#pragma once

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
// round_value of each of values[0, n), in place.
void round_values(RoundingMethod method, std::uint8_t precision, double* values, std::size_t n) noexcept;

}  // namespace varnel
