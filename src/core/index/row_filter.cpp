#include "core/index/row_filter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <optional>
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
    // When every point is of one kind held as an integer (numbers, times) and
    // they are few: their ordinals, ascending, so that a value of that kind
    // finds its interval by counting those at or below it with a search
    // that takes no branch. Padded with INT64_MAX (above every value's
    // ordinal) to a power of two.
    std::optional<TypedKind> counted_kind;
    std::vector<std::int64_t> ordinals;
    // When the points below `floors.size()` are all whole numbers, a number
    // x from 0 up to there lies in the interval of floor(x): quantities and
    // bands of whole units find theirs in one look-up.
    std::vector<std::uint8_t> floors;

    [[nodiscard]] std::uint32_t interval(const ValueView& v) const noexcept {
        if (v.kind != counted_kind) return points.locate(v);
        if (const double x = v.number; v.kind == TypedKind::Number && x >= 0.0 && x < static_cast<double>(floors.size())) {
            return floors[static_cast<std::size_t>(x)];
        }
        const std::int64_t key = v.kind == TypedKind::Number ? number_ordinal(v.number) : v.micros;
        const std::int64_t* base = ordinals.data();
        for (std::size_t n = ordinals.size(); n > 1;) {
            const std::size_t half = n / 2;
            base += base[half - 1] <= key ? half : 0;
            n -= half;
        }
        return static_cast<std::uint32_t>(base - ordinals.data()) + (*base <= key ? 1 : 0);
    }
};

// Points counted one by one rather than searched: a count of this many
// costs about what the search does.
constexpr std::size_t kMaxCountedPoints = 32;

// The whole numbers a range dimension looks up by floor: a few cache lines.
constexpr std::size_t kMaxFloors = 4096;

// The interval of each whole number from 0 up to twice the last point
// (at least 256, at most kMaxFloors); none when the points are not numbers,
// or one below that end has a fraction.
std::vector<std::uint8_t> floors_of(const RangeDimension& d) {
    if (d.counted_kind != TypedKind::Number) return {};
    std::vector<double> points;
    for (const std::int64_t o : d.ordinals) {
        if (o != INT64_MAX) points.push_back(number_of_ordinal(o));  // not padding
    }
    double last = 0.0;
    for (const double p : points) {
        if (p >= 0.0 && p < static_cast<double>(kMaxFloors)) last = std::max(last, p);
    }
    const std::size_t size = std::min(kMaxFloors, std::max<std::size_t>(256, 2 * (static_cast<std::size_t>(last) + 1)));
    for (const double p : points) {
        if (p >= 0.0 && p < static_cast<double>(size) && p != std::floor(p)) return {};
    }
    std::vector<std::uint8_t> floors(size);
    for (std::size_t i = 0; i < size; ++i) floors[i] = static_cast<std::uint8_t>(d.interval(ValueView::of_number(static_cast<double>(i))));
    return floors;
}

std::int64_t ordinal_of(const ValueView& v) noexcept {
    return v.kind == TypedKind::Number ? number_ordinal(v.number) : v.micros;
}

// The points of `bounds` as ordinals, ascending, when they are all of one
// kind held as an integer and few; they must count as AxisPoints locates.
std::optional<TypedKind> counted(const std::vector<ValueView>& bounds, const AxisPoints& points,
                                 std::vector<std::int64_t>& ordinals) {
    if (bounds.empty()) return std::nullopt;
    const TypedKind kind = bounds.front().kind;
    if (kind == TypedKind::Str || kind == TypedKind::Reference) return std::nullopt;
    for (const ValueView& b : bounds) {
        if (b.kind != kind) return std::nullopt;
        ordinals.push_back(ordinal_of(b));
    }
    std::sort(ordinals.begin(), ordinals.end());
    ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
    if (ordinals.size() > kMaxCountedPoints) return std::nullopt;
    for (std::size_t i = 0; i < ordinals.size(); ++i) {
        ValueView v = bounds.front();
        if (kind == TypedKind::Number) {
            v = ValueView::of_number(number_of_ordinal(ordinals[i]));
        } else {
            v.micros = ordinals[i];
        }
        if (points.locate(v) != i + 1) return std::nullopt;
    }
    return kind;
}

// A value picks its key's set, `nan` when it is NaN (which equals every
// number key), else `other` (no key, or no value).
struct KeyDimension {
    Symbol attr;
    ValueTable<std::uint32_t> keys;
    std::uint32_t other, nan;
};

}  // namespace

// Where a dimension's classes stand among the sets (one set per class, in a
// block from `base`), and what a class counts for in a tuple.
struct DimensionClasses {
    std::uint32_t base, count, stride;
};

// Beyond this many tuples of classes, the filter keeps no first candidates:
// their table (two bytes each) would crowd the cache.
constexpr std::size_t kMaxTuples = 4096;

struct RowFilter::Impl {
    std::size_t words = 0;
    std::vector<std::uint64_t> all;   // every position
    std::vector<std::uint64_t> sets;  // `words` words per set
    std::vector<RangeDimension> ranges;
    std::vector<KeyDimension> keys;
    std::vector<DimensionClasses> classes;  // the ranges', then the keys', as the batch is filtered
    std::vector<std::int16_t> decided;      // the first candidate by tuple, -1 for none; empty: not kept

    // A tuple's candidates: the AND of its classes' sets.
    void tuple_set(std::uint32_t tuple, std::uint64_t* out) const noexcept {
        std::copy(all.begin(), all.end(), out);
        for (const DimensionClasses& d : classes) {
            const std::uint64_t* in = sets.data() + std::size_t{d.base + tuple / d.stride % d.count} * words;
            for (std::size_t w = 0; w < words; ++w) out[w] &= in[w];
        }
    }

    void decide() {
        std::size_t tuples = 1;
        for (DimensionClasses& d : classes) {
            d.stride = static_cast<std::uint32_t>(tuples);
            tuples *= d.count;
            if (tuples > kMaxTuples) return;
        }
        decided.resize(tuples);
        std::vector<std::uint64_t> set(words);
        for (std::size_t t = 0; t < tuples; ++t) {
            tuple_set(static_cast<std::uint32_t>(t), set.data());
            const auto w = static_cast<std::size_t>(std::find_if(set.begin(), set.end(), [](std::uint64_t b) { return b != 0; }) - set.begin());
            decided[t] = w == words ? std::int16_t{-1} : static_cast<std::int16_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(set[w])));
        }
    }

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
        RangeDimension d{axis, AxisPoints(bounds), 0, 0, 0, std::nullopt, {}, {}};
        d.counted_kind = counted(bounds, d.points, d.ordinals);
        if (!d.counted_kind) d.ordinals.clear();
        while (!d.ordinals.empty() && !std::has_single_bit(d.ordinals.size())) d.ordinals.push_back(INT64_MAX);
        d.floors = floors_of(d);
        const auto intervals = static_cast<std::uint32_t>(d.points.intervals());
        d.first = new_sets(intervals);
        d.missing = new_sets(1);
        d.nan = new_sets(1);
        classes.push_back({d.first, intervals + 2, 0});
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
        classes.push_back({d.other, static_cast<std::uint32_t>(values.size()) + 2, 0});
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
    if (impl->words <= kMaxWords) impl->decide();
    if (!impl->decided.empty()) decided_ = impl->decided.data();
    impl_ = std::move(impl);
}

std::size_t RowFilter::words() const noexcept { return impl_->words; }

namespace {

// The set of each of `values` in a key dimension, as a row's value picks it
// below.
[[gnu::noinline]] void key_sets(const KeyDimension& d, std::span<const std::optional<ValueView>> values,
                                std::uint32_t* sets) noexcept {
    for (std::size_t e = 0; e < values.size(); ++e) {
        const std::optional<ValueView>& v = values[e];
        const std::uint32_t* key = v && !is_nan(*v) ? d.keys.find(*v) : nullptr;
        sets[e] = !v ? d.other : is_nan(*v) ? d.nan : key != nullptr ? *key : d.other;
    }
}

// For each dimension in turn, begin(dimension), then pick(k, set) with the
// set that the value of the batch's demand rows[k] picks in it.
template <class Begin, class Pick>
void pick_sets(const RowFilter::Impl& f, BatchAttributes& batch, std::span<const std::uint32_t> rows, Begin&& begin,
               Pick&& pick) noexcept {
    const std::span<const DemandView> demands = batch.demands();
    std::size_t dimension = 0;
    for (const RangeDimension& d : f.ranges) {
        begin(dimension++);
        if (d.axis.kind == AxisKind::Quantity) {
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const double q = demands[rows[k]].quantity();
                pick(k, std::isnan(q) ? d.nan : d.first + d.interval(ValueView::of_number(q)));
            }
        } else if (const double* numbers = d.axis.kind == AxisKind::Attribute ? batch.numbers(d.axis.attr) : nullptr) {
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const double x = numbers[rows[k]];
                pick(k, std::isnan(x) ? d.nan : d.first + d.interval(ValueView::of_number(x)));
            }
        } else if (const std::optional<ValueView>* column = d.axis.kind == AxisKind::Attribute ? batch.column(d.axis.attr, rows) : nullptr) {
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const std::optional<ValueView>& v = column[rows[k]];
                pick(k, !v ? d.missing : is_nan(*v) ? d.nan : d.first + d.interval(*v));
            }
        } else {
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const std::optional<ValueView> v = axis_value(demands[rows[k]], d.axis);
                pick(k, !v ? d.missing : is_nan(*v) ? d.nan : d.first + d.interval(*v));
            }
        }
    }
    for (const KeyDimension& d : f.keys) {
        begin(dimension++);
        if (const CodedColumn* coded = batch.coded(d.attr, rows)) {  // a look-up per entry
            std::uint32_t entry_sets[BatchAttributes::kMaxEntries];
            key_sets(d, std::span(coded->entries, coded->count), entry_sets);
            for (std::size_t k = 0; k < rows.size(); ++k) pick(k, entry_sets[coded->codes[rows[k]]]);
            continue;
        }
        const std::optional<ValueView>* column = batch.column(d.attr, rows);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const std::optional<ValueView> v = column != nullptr ? column[rows[k]] : batch.value(d.attr, rows[k]);
            std::uint32_t set = d.other;
            if (v) {
                if (is_nan(*v)) set = d.nan;
                else if (const std::uint32_t* key = d.keys.find(*v)) set = *key;
            }
            pick(k, set);
        }
    }
}

// The candidates of a batch with `Words` words per set (0: any number).
template <std::size_t Words>
void filter(const RowFilter::Impl& f, BatchAttributes& batch, std::span<const std::uint32_t> rows,
            std::uint64_t* sets) noexcept {
    const std::size_t words = Words != 0 ? Words : f.words;
    const std::uint64_t* pool = f.sets.data();
    bool first = true;  // the first dimension writes the sets, the others narrow them
    pick_sets(
        f, batch, rows, [&](std::size_t dimension) { first = dimension == 0; },
        [&](std::size_t k, std::uint32_t set) noexcept {
            std::uint64_t* out = sets + k * words;
            const std::uint64_t* in = pool + set * words;
            if (first) {
                for (std::size_t w = 0; w < words; ++w) out[w] = in[w];
            } else {
                for (std::size_t w = 0; w < words; ++w) out[w] &= in[w];
            }
        });
}

}  // namespace

void RowFilter::candidates(BatchAttributes& batch, std::span<const std::uint32_t> rows, std::uint64_t* sets) const noexcept {
    switch (impl_->words) {
        case 1: return filter<1>(*impl_, batch, rows, sets);
        case 2: return filter<2>(*impl_, batch, rows, sets);
        case 3: return filter<3>(*impl_, batch, rows, sets);
        case 4: return filter<4>(*impl_, batch, rows, sets);
        default: return filter<0>(*impl_, batch, rows, sets);
    }
}

void RowFilter::tuples(BatchAttributes& batch, std::span<const std::uint32_t> rows, std::uint32_t* tuples) const noexcept {
    bool first = true;  // the first dimension writes the tuples, the others add to them
    std::uint32_t base = 0, stride = 0;
    pick_sets(
        *impl_, batch, rows,
        [&](std::size_t dimension) {
            const DimensionClasses& d = impl_->classes[dimension];
            first = dimension == 0;
            base = d.base;
            stride = d.stride;
        },
        [&](std::size_t k, std::uint32_t set) noexcept { tuples[k] = (first ? 0 : tuples[k]) + (set - base) * stride; });
}

void RowFilter::candidates_of(std::uint32_t tuple, std::uint64_t* set) const noexcept { impl_->tuple_set(tuple, set); }

}  // namespace varnel
