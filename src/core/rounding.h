// Decimal rounding of binary64 values: the value is carried into a decimal
// with a 96-bit coefficient, rounded to a number of places, and carried back.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel {

enum class RoundingMethod : std::uint8_t { UP = 0, DOWN = 1, HALF_UP = 2 };

enum class RoundingStrategy : std::uint8_t { AwayFromZero, TowardZero, MidpointAwayFromZero };

[[nodiscard]] RoundingStrategy strategy(RoundingMethod method) noexcept;

// "UP", "DOWN" and "HALF-UP", matched exactly; anything else is nullopt.
[[nodiscard]] std::optional<RoundingMethod> parse_method(std::string_view name) noexcept;

// `value` rounded to `precision` decimal places. Values without a decimal
// (NaN, infinities, magnitudes above 2**96) come back unchanged; zero
// results are +0.0.
[[nodiscard]] double round_value(RoundingMethod method, double value, std::uint8_t precision) noexcept;

}  // namespace varnel
