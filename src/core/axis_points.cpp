/*
 * Sorts and deduplicates the points of an axis, then splits them into one run per value kind,
 * texts in one array and 64-bit ordinals in another. locate searches just the run of the value's
 * kind and adds the number of points before it, giving the count of points at or below the value.
 */
#include "core/axis_points.h"

#include <algorithm>
#include <bit>

namespace varnel {
namespace {

bool has_text(TypedKind kind) noexcept { return kind == TypedKind::Str || kind == TypedKind::Reference; }

std::int64_t ordinal(const ValueView& v) noexcept {
    return v.kind == TypedKind::Number ? number_ordinal(v.number) : v.micros;
}

}  // namespace

std::int64_t number_ordinal(double v) noexcept {
    // Non-negative doubles order like their bits; negative ones order like
    // their bits with the magnitude reversed.
    const auto bits = std::bit_cast<std::int64_t>(v == 0.0 ? 0.0 : v);
    // A negative double keeps its sign bit and has its other bits flipped, so -2.0 lands below
    // -1.0. Folding -0.0 into 0.0 beforehand gives both zeros ordinal 0.
    return bits >= 0 ? bits : bits ^ INT64_MAX;
}

AxisPoints::AxisPoints(std::vector<ValueView> points) {
    // unique removes adjacent equals, so it needs the sort first; the runs below also rely on
    // points of one kind lying together.
    std::sort(points.begin(), points.end(), [](const ValueView& a, const ValueView& b) { return compare(a, b) < 0; });
    points.erase(std::unique(points.begin(), points.end(), [](const ValueView& a, const ValueView& b) { return equal(a, b); }),
                 points.end());
    count_ = static_cast<std::uint32_t>(points.size());
    std::uint32_t seen = 0;
    for (const ValueView& p : points) {
        Run& run = runs_[static_cast<std::size_t>(p.kind)];
        if (run.begin == run.end) {
            run.before = seen;
            run.begin = run.end = static_cast<std::uint32_t>(has_text(p.kind) ? texts_.size() : ordinals_.size());
        }
        if (has_text(p.kind)) texts_.push_back(value_of(p));
        else ordinals_.push_back(ordinal(p));
        ++run.end;
        ++seen;
    }
    // A kind without points sits after every point of lower kinds.
    std::uint32_t before = 0;
    // With three numbers and no point of the next kind, that kind gets before = 3, so locating
    // such a value yields 3 from an empty search.
    for (Run& run : runs_) {
        if (run.begin == run.end) run.before = before;
        else before = run.before + (run.end - run.begin);
    }
}

std::uint32_t AxisPoints::locate(const ValueView& v) const noexcept {
    const Run& run = runs_[static_cast<std::size_t>(v.kind)];
    std::size_t at_or_below = 0;
    if (has_text(v.kind)) {
        const auto first = texts_.begin() + run.begin, last = texts_.begin() + run.end;
        at_or_below = std::upper_bound(first, last, v, [](const ValueView& x, const TypedValue& p) {
                          return compare(x, view_of(p)) < 0;
                      }) - first;
    } else {
        const auto first = ordinals_.begin() + run.begin, last = ordinals_.begin() + run.end;
        at_or_below = std::upper_bound(first, last, ordinal(v)) - first;
    }
    return run.before + static_cast<std::uint32_t>(at_or_below);
}

}  // namespace varnel
