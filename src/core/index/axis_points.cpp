/*
 * Sorts the bounds of one axis into distinct points and counts how many lie at or below a value.
 * The constructor splits the points by kind, sorts and dedupes each kind, and records in its run
 * how many points of lower kinds precede it. A look-up then searches only the run of the value's
 * own kind and adds that number.
 */
#include "core/index/axis_points.h"

#include <algorithm>
#include <bit>

namespace varnel {
namespace {

bool has_text(TypedKind kind) noexcept { return kind == TypedKind::Str || kind == TypedKind::Reference; }

std::int64_t ordinal(const ValueView& v) noexcept {
    return v.kind == TypedKind::Number ? number_ordinal(v.number) : v.micros;
}

}  // namespace

AxisPoints::AxisPoints(const std::vector<ValueView>& points) {
    // Kinds order before values, so each kind's points are sorted apart.
    std::array<std::vector<std::int64_t>, 5> ordinals;
    std::array<std::vector<ValueView>, 5> texts;
    for (const ValueView& p : points) {
        const auto kind = static_cast<std::size_t>(p.kind);
        if (has_text(p.kind)) texts[kind].push_back(p);
        else ordinals[kind].push_back(ordinal(p));
    }
    for (std::size_t kind = 0; kind < runs_.size(); ++kind) {
        Run& run = runs_[kind];
        // Taken before this kind's points are added to the total, so it counts lower kinds only.
        run.before = count_;
        if (has_text(static_cast<TypedKind>(kind))) {
            auto& run_points = texts[kind];
            std::sort(run_points.begin(), run_points.end(), [](const ValueView& a, const ValueView& b) { return compare(a, b) < 0; });
            run_points.erase(std::unique(run_points.begin(), run_points.end(),
                                         [](const ValueView& a, const ValueView& b) { return equal(a, b); }),
                             run_points.end());
            run.begin = static_cast<std::uint32_t>(texts_.size());
            for (const ValueView& p : run_points) texts_.push_back(value_of(p));
            run.end = static_cast<std::uint32_t>(texts_.size());
        } else {
            auto& run_points = ordinals[kind];
            std::sort(run_points.begin(), run_points.end());
            run_points.erase(std::unique(run_points.begin(), run_points.end()), run_points.end());
            // The size is read before the vector is moved from; begin stays 0, so end - begin is
            // the point count for these kinds too.
            run.end = static_cast<std::uint32_t>(run_points.size());
            ordinals_[kind] = OrdinalTree(std::move(run_points));
        }
        count_ += run.end - run.begin;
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
        at_or_below = ordinals_[static_cast<std::size_t>(v.kind)].count_at_or_below(ordinal(v));
    }
    // With number points 10, 20 and 20, the run keeps two: 15 gives before + 1, and 20 gives
    // before + 2. A kind without points gives before alone.
    return run.before + static_cast<std::uint32_t>(at_or_below);
}

}  // namespace varnel
