#include "core/index/row_filter.h"

#include <algorithm>
#include <map>
#include <vector>

#include "core/index/axis.h"
#include "core/index/axis_points.h"
#include "core/index/value_table.h"

namespace varnel {
namespace {

// A value on the axis picks one of the sets from `first` on by its interval,
// `missing` when the demand lacks the attribute, `nan` when it is NaN.
struct RangeDimension {
    Axis axis;
    AxisPoints points;
    std::uint32_t first, missing, nan;
};

// A value picks its key's set, `nan` when it is NaN (which equals every
// number key), else `other` (no key, or no value).
struct KeyDimension {
    Symbol attr;
    ValueTable<std::uint32_t> keys;
    std::uint32_t other, nan;
};

}  // namespace

struct RowFilter::Impl {
    std::size_t words = 0;
    std::vector<std::uint64_t> all;   // every position
    std::vector<std::uint64_t> sets;  // `words` words per set
    std::vector<RangeDimension> ranges;
    std::vector<KeyDimension> keys;

    // A new set of every position; returns its number.
    std::uint32_t new_sets(std::size_t count) {
        const auto first = static_cast<std::uint32_t>(sets.size() / words);
        for (std::size_t i = 0; i < count; ++i) sets.insert(sets.end(), all.begin(), all.end());
        return first;
    }
    void clear(std::uint32_t set, std::uint32_t position) noexcept {
        sets[set * words + position / 64] &= ~(std::uint64_t{1} << (position % 64));
    }

    void add_ranges(Axis axis, const std::vector<const RangeFacet*>& facets) {
        std::vector<ValueView> bounds;
        for (const RangeFacet* f : facets) {
            if (f->empty) continue;
            if (f->lower) bounds.push_back(*f->lower);
            if (f->upper) bounds.push_back(*f->upper);
        }
        RangeDimension d{axis, AxisPoints(bounds), 0, 0, 0};
        const auto intervals = static_cast<std::uint32_t>(d.points.intervals());
        d.first = new_sets(intervals);
        d.missing = new_sets(1);
        d.nan = new_sets(1);
        for (const RangeFacet* f : facets) {
            clear(d.missing, f->position);  // a missing attribute is in no range
            if (!f->holds_for_nan) clear(d.nan, f->position);
            const std::uint32_t lower = f->empty || !f->lower ? 0 : d.points.locate(*f->lower);
            const std::uint32_t upper = f->empty ? 0 : f->upper ? d.points.locate(*f->upper) : intervals;
            for (std::uint32_t i = 0; i < intervals; ++i) {
                if (i < lower || i >= upper) clear(d.first + i, f->position);
            }
        }
        ranges.push_back(std::move(d));
    }

    void add_keys(Symbol attr, const std::vector<const KeyFacet*>& facets) {
        std::vector<ValueView> values;  // distinct, in order of first use
        std::vector<std::uint32_t> value_of(facets.size());
        for (std::size_t i = 0; i < facets.size(); ++i) {
            auto it = std::find_if(values.begin(), values.end(), [&](const ValueView& v) { return equal(v, facets[i]->value); });
            value_of[i] = static_cast<std::uint32_t>(it - values.begin());
            if (it == values.end()) values.push_back(facets[i]->value);
        }
        KeyDimension d{attr, {}, 0, 0};
        d.other = new_sets(1);
        d.nan = new_sets(1);
        const std::uint32_t first = new_sets(values.size());
        // Facets come grouped by position: a position holds for the one key
        // all its facets name, if they name one.
        for (std::size_t begin = 0; begin < facets.size();) {
            const std::uint32_t position = facets[begin]->position;
            std::size_t end = begin;
            bool one_key = true, numbers = true;
            for (; end < facets.size() && facets[end]->position == position; ++end) {
                one_key = one_key && value_of[end] == value_of[begin];
                numbers = numbers && facets[end]->value.kind == TypedKind::Number;
            }
            clear(d.other, position);
            if (!numbers) clear(d.nan, position);
            for (std::uint32_t v = 0; v < values.size(); ++v) {
                if (!one_key || v != value_of[begin]) clear(first + v, position);
            }
            begin = end;
        }
        std::vector<std::pair<ValueView, std::uint32_t>> entries;
        entries.reserve(values.size());
        for (std::uint32_t v = 0; v < values.size(); ++v) entries.emplace_back(values[v], first + v);
        d.keys = ValueTable<std::uint32_t>(entries);
        keys.push_back(std::move(d));
    }
};

RowFilter::RowFilter(const Facets& facets) {
    if (!worth_building(facets.positions) || (facets.keys.empty() && facets.ranges.empty())) return;
    auto impl = std::make_shared<Impl>();
    impl->words = (facets.positions + 63) / 64;
    impl->all.assign(impl->words, ~std::uint64_t{0});
    if (facets.positions % 64 != 0) impl->all.back() = (std::uint64_t{1} << (facets.positions % 64)) - 1;
    // Grouped by dimension, each group in position order (stable sorts).
    std::map<Axis, std::vector<const RangeFacet*>> by_axis;
    for (const RangeFacet& f : facets.ranges) by_axis[f.axis].push_back(&f);
    std::map<Symbol, std::vector<const KeyFacet*>> by_attr;
    for (const KeyFacet& f : facets.keys) by_attr[f.attr].push_back(&f);
    auto by_position = [](const auto* a, const auto* b) { return a->position < b->position; };
    for (auto& [axis, list] : by_axis) {
        std::stable_sort(list.begin(), list.end(), by_position);
        impl->add_ranges(axis, list);
    }
    for (auto& [attr, list] : by_attr) {
        std::stable_sort(list.begin(), list.end(), by_position);
        impl->add_keys(attr, list);
    }
    impl_ = std::move(impl);
}

std::size_t RowFilter::words() const noexcept { return impl_->words; }

void RowFilter::candidates(std::span<const DemandView> demands, std::span<const std::uint32_t> rows,
                           std::uint64_t* sets) const noexcept {
    const Impl& f = *impl_;
    const std::size_t words = f.words;
    const std::uint64_t* pool = f.sets.data();
    for (std::size_t k = 0; k < rows.size(); ++k) std::copy_n(f.all.data(), words, sets + k * words);
    auto narrow = [&](std::size_t k, std::uint32_t set) noexcept {
        std::uint64_t* out = sets + k * words;
        const std::uint64_t* in = pool + set * words;
        for (std::size_t w = 0; w < words; ++w) out[w] &= in[w];
    };
    for (const RangeDimension& d : f.ranges) {
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const std::optional<ValueView> v = axis_value(demands[rows[k]], d.axis);
            narrow(k, !v ? d.missing : is_nan(*v) ? d.nan : d.first + d.points.locate(*v));
        }
    }
    for (const KeyDimension& d : f.keys) {
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const std::optional<ValueView> v = demands[rows[k]].attr(d.attr);
            std::uint32_t set = d.other;
            if (v) {
                if (is_nan(*v)) set = d.nan;
                else if (const std::uint32_t* key = d.keys.find(*v)) set = *key;
            }
            narrow(k, set);
        }
    }
}

}  // namespace varnel
