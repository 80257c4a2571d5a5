// The sorted distinct points of one axis, which cut the axis into elementary
// intervals: interval i holds the values that have exactly i points at or
// below them. A range whose bounds are points covers whole intervals, from
// the interval of its lower bound up to, not including, the interval of its
// upper bound, so the interval of a value tells which ranges hold it.
//
// Points are kept by kind in the kind order of typed values: numbers,
// durations and date-times as integers that order like them, strings and
// references as values. No point is NaN: a NaN equals every number, so it
// has no place in the order, and callers treat NaN values apart.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "core/index/ordinal_tree.h"
#include "core/values/value_view.h"
#include "core/values/values.h"

namespace varnel {

// An integer that orders like `v` among numbers: -0 and +0 are one point.
// `v` is not NaN.
[[nodiscard]] inline std::int64_t number_ordinal(double v) noexcept {
    // Non-negative doubles order like their bits; negative ones order like
    // their bits with the magnitude reversed.
    const auto bits = std::bit_cast<std::int64_t>(v == 0.0 ? 0.0 : v);
    return bits >= 0 ? bits : bits ^ INT64_MAX;
}

// The number whose ordinal is `ordinal` (+0 for the ordinal of zero).
[[nodiscard]] inline double number_of_ordinal(std::int64_t ordinal) noexcept {
    return std::bit_cast<double>(ordinal >= 0 ? ordinal : ordinal ^ INT64_MAX);
}

class AxisPoints {
public:
    AxisPoints() = default;
    // `points` in any order, repeats allowed, none NaN; their text is copied.
    // May throw std::bad_alloc.
    explicit AxisPoints(const std::vector<ValueView>& points);

    [[nodiscard]] std::size_t intervals() const noexcept { return count_ + 1; }

    // The interval of `v`, which is not NaN: how many points are at or below it.
    [[nodiscard]] std::uint32_t locate(const ValueView& v) const noexcept;

private:
    // The points of one kind, preceded in the order by `before` points of
    // lower kinds: numbers, durations and date-times in ordinals[kind],
    // strings and references in texts_ [begin, end).
    struct Run {
        std::uint32_t before = 0, begin = 0, end = 0;
    };
    std::array<OrdinalTree, 5> ordinals_;  // by TypedKind
    std::vector<TypedValue> texts_;
    std::array<Run, 5> runs_{};
    std::uint32_t count_ = 0;
};

}  // namespace varnel
