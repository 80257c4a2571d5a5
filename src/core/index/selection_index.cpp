#include "core/index/selection_index.h"

#include <algorithm>
#include <limits>
#include <map>
#include <variant>

#include "core/index/axis_points.h"
#include "core/index/interval_lists.h"
#include "core/index/value_table.h"

namespace varnel {
namespace {

constexpr std::size_t kMinPositions = SelectionIndex::kMinPositions;
constexpr std::size_t kMaxLevels = 3;      // at the top
constexpr std::size_t kMaxListLevels = 2;  // inside one value's list of an equality level
constexpr std::uint32_t kNoChild = UINT32_MAX;

// A level is kept when it spares a demand this much testing on average, in
// tests of a date or a quantity: below that, a scan is as fast.
constexpr double kMinSaving = 16;
// A test of an attribute looks the attribute up first.
constexpr double kAttributeTest = 4;

double test_cost(Axis axis) noexcept { return axis.kind == AxisKind::Attribute ? kAttributeTest : 1; }

// The positions of one axis's range facets, by interval of the axis.
struct RangeLevel {
    Axis axis;
    AxisPoints points;
    IntervalLists lists;
    std::vector<Candidate> nan_positions;

    void collect(const DemandView& demand, CandidateSpans& spans) const noexcept {
        const std::optional<ValueView> v = axis_value(demand, axis);
        if (!v) return;  // a missing attribute is in no range
        if (is_nan(*v)) spans.add(nan_positions);
        else lists.collect(points.locate(*v), spans);
    }
    [[nodiscard]] std::size_t max_spans() const noexcept { return lists.max_lists(); }
};

// A value's candidates: the first here, in the table's entry, so that a value
// of one position costs no further look-up; the others in `more`.
struct KeyEntry {
    Candidate first;    // position kEnd when the inner levels took them all
    std::uint32_t more;  // into KeyLevel::more, or kNoMore
};
// items [begin, end) and, for a large list, the range levels that took the
// rest of its positions.
struct KeyMore {
    std::uint32_t begin, end, child;
};
constexpr std::uint32_t kNoMore = UINT32_MAX;

// The positions of one attribute's equality facets, by value.
struct KeyLevel {
    Symbol attr = 0;
    ValueTable<KeyEntry> lists;
    std::vector<KeyMore> more;
    std::vector<Candidate> items;
    std::vector<std::vector<RangeLevel>> children;
    std::vector<Candidate> number_keyed;  // a NaN value equals each of their keys
    std::size_t spans = 2;

    void collect(const DemandView& demand, CandidateSpans& spans_out) const noexcept {
        const std::optional<ValueView> v = demand.attr(attr);
        if (!v) return;
        if (is_nan(*v)) {
            spans_out.add(number_keyed);
            return;
        }
        const KeyEntry* entry = lists.find(*v);
        if (entry == nullptr) return;
        if (entry->first.position != CandidateSpans::kEnd) spans_out.add(&entry->first, &entry->first + 1);
        if (entry->more == kNoMore) return;
        const KeyMore& m = more[entry->more];
        spans_out.add(items.data() + m.begin, items.data() + m.end);
        if (m.child == kNoChild) return;
        for (const RangeLevel& level : children[m.child]) level.collect(demand, spans_out);
    }
    [[nodiscard]] std::size_t max_spans() const noexcept { return spans; }
};

using Level = std::variant<KeyLevel, RangeLevel>;

// Drops from `open` (ascending) the positions in `taken` (ascending).
void remove_taken(std::vector<std::uint32_t>& open, const std::vector<std::uint32_t>& taken) {
    std::vector<std::uint32_t> left;
    left.reserve(open.size() - std::min(open.size(), taken.size()));
    std::set_difference(open.begin(), open.end(), taken.begin(), taken.end(), std::back_inserter(left));
    open.swap(left);
}

}  // namespace

struct SelectionIndex::Impl {
    std::vector<Level> levels;
    std::vector<Candidate> rest;  // candidates for every demand
};

namespace {

// Chooses and builds the levels. Facets are looked at per open position (one
// not taken by a level yet), the first of each axis or attribute only.
class Builder {
public:
    explicit Builder(const Facets& facets) : facets_(facets) {
        by_position(facets.ranges, range_begin_, range_order_);
        by_position(facets.keys, key_begin_, key_order_);
    }

    std::shared_ptr<SelectionIndex::Impl> build() {
        auto impl = std::make_shared<SelectionIndex::Impl>();
        std::vector<std::uint32_t> open(facets_.positions);
        for (std::uint32_t i = 0; i < open.size(); ++i) open[i] = i;
        std::size_t budget = CandidateSpans::kCapacity - 1;  // one for the rest
        while (impl->levels.size() < kMaxLevels && open.size() >= kMinPositions) {
            std::optional<RangePlan> range = best_range_plan(open);
            std::optional<KeyPlan> key = best_key_plan(open);
            if (range && (!key || range->saving >= key->saving)) {
                RangeLevel level = build_range_level(*range);
                if (level.max_spans() > budget) break;
                budget -= level.max_spans();
                remove_taken(open, positions_of(range->facets));
                impl->levels.emplace_back(std::move(level));
            } else if (key) {
                KeyLevel level = build_key_level(*key, budget);
                if (level.max_spans() > budget) break;
                budget -= level.max_spans();
                remove_taken(open, positions_of(key->facets));
                impl->levels.emplace_back(std::move(level));
            } else {
                break;
            }
        }
        if (impl->levels.empty()) return nullptr;
        for (std::uint32_t p : open) impl->rest.push_back(Candidate{p, Candidate::kNoTag});
        return impl;
    }

private:
    struct RangePlan {
        Axis axis;
        std::vector<const RangeFacet*> facets;
        AxisPoints points;
        std::vector<IntervalLists::Range> ranges;
        double saving = 0;
    };
    struct KeyPlan {
        Symbol attr;
        std::vector<const KeyFacet*> facets;
        std::vector<std::uint64_t> hashes;  // of the facets' values
        double saving = 0;
    };

    // A stable counting sort of facet numbers by position.
    template <class Facet>
    void by_position(const std::vector<Facet>& list, std::vector<std::uint32_t>& begin, std::vector<std::uint32_t>& order) {
        begin.assign(facets_.positions + 1, 0);
        for (const Facet& f : list) ++begin[f.position + 1];
        for (std::size_t i = 1; i < begin.size(); ++i) begin[i] += begin[i - 1];
        order.resize(list.size());
        std::vector<std::uint32_t> fill(begin.begin(), begin.end() - 1);
        for (std::uint32_t i = 0; i < list.size(); ++i) order[fill[list[i].position]++] = i;
    }

    // Per axis (or attribute), the first facet of each open position, in
    // ascending position order.
    template <class Facet, class Group, class GroupOf>
    std::map<Group, std::vector<const Facet*>> groups(const std::vector<std::uint32_t>& open, const std::vector<Facet>& list,
                                                      const std::vector<std::uint32_t>& begin,
                                                      const std::vector<std::uint32_t>& order, GroupOf group_of) const {
        std::map<Group, std::vector<const Facet*>> out;
        for (std::uint32_t p : open) {
            for (std::uint32_t i = begin[p]; i < begin[p + 1]; ++i) {
                const Facet& f = list[order[i]];
                auto& g = out[group_of(f)];
                if (g.empty() || g.back()->position != p) g.push_back(&f);
            }
        }
        return out;
    }

    static RangePlan plan_range(Axis axis, std::vector<const RangeFacet*> facets) {
        std::vector<ValueView> bounds;
        for (const RangeFacet* f : facets) {
            if (f->empty) continue;
            if (f->lower) bounds.push_back(*f->lower);
            if (f->upper) bounds.push_back(*f->upper);
        }
        RangePlan plan{axis, std::move(facets), AxisPoints(bounds), {}, 0};
        const auto intervals = static_cast<std::uint32_t>(plan.points.intervals());
        std::uint64_t covered = 0;
        for (const RangeFacet* f : plan.facets) {
            if (f->empty) continue;
            const std::uint32_t first = f->lower ? plan.points.locate(*f->lower) : 0;
            const std::uint32_t last = f->upper ? plan.points.locate(*f->upper) : intervals;
            if (first >= last) continue;
            plan.ranges.push_back({f->position, f->tag, first, last});
            covered += last - first;
        }
        // Candidates spared per demand, for a demand in an interval chosen at random.
        plan.saving = (static_cast<double>(plan.facets.size()) - static_cast<double>(covered) / intervals) * test_cost(axis);
        return plan;
    }

    std::optional<RangePlan> best_range_plan(const std::vector<std::uint32_t>& open) const {
        std::optional<RangePlan> best;
        auto grouped = groups<RangeFacet, Axis>(open, facets_.ranges, range_begin_, range_order_,
                                                [](const RangeFacet& f) { return f.axis; });
        for (auto& [axis, facets] : grouped) {
            if (static_cast<double>(facets.size()) * test_cost(axis) < kMinSaving) continue;
            RangePlan plan = plan_range(axis, std::move(facets));
            if (plan.saving >= kMinSaving && (!best || plan.saving > best->saving)) best = std::move(plan);
        }
        return best;
    }

    std::optional<KeyPlan> best_key_plan(const std::vector<std::uint32_t>& open) const {
        std::optional<KeyPlan> best;
        auto grouped = groups<KeyFacet, Symbol>(open, facets_.keys, key_begin_, key_order_,
                                                [](const KeyFacet& f) { return f.attr; });
        for (auto& [attr, facets] : grouped) {
            KeyPlan plan{attr, std::move(facets), {}, 0};
            plan.hashes.reserve(plan.facets.size());
            for (const KeyFacet* f : plan.facets) plan.hashes.push_back(value_hash(f->value));
            // Distinct hashes stand for distinct values: this is an estimate.
            std::vector<std::uint64_t> sorted = plan.hashes;
            std::sort(sorted.begin(), sorted.end());
            const auto distinct = static_cast<double>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
            const auto count = static_cast<double>(plan.facets.size());
            plan.saving = (count - count / distinct) * kAttributeTest;
            if (plan.saving >= kMinSaving && (!best || plan.saving > best->saving)) best = std::move(plan);
        }
        return best;
    }

    static RangeLevel build_range_level(RangePlan& plan) {
        IntervalLists lists(plan.points.intervals(), plan.ranges);
        RangeLevel level{plan.axis, std::move(plan.points), std::move(lists), {}};
        if (plan.axis.kind == AxisKind::Date || plan.axis.kind == AxisKind::StartDate) return level;  // never NaN
        for (const RangeFacet* f : plan.facets) {
            if (f->holds_for_nan) level.nan_positions.push_back(Candidate{f->position, f->tag});
        }
        return level;
    }

    // Range levels over `positions` (ascending), best first; drops from
    // `positions` the ones they take. Uses no more than `budget` spans.
    std::vector<RangeLevel> range_levels(std::vector<std::uint32_t>& positions, std::size_t budget) const {
        std::vector<RangeLevel> out;
        while (out.size() < kMaxListLevels && positions.size() >= kMinPositions) {
            std::optional<RangePlan> plan = best_range_plan(positions);
            if (!plan) break;
            RangeLevel level = build_range_level(*plan);
            if (level.max_spans() > budget) break;
            budget -= level.max_spans();
            remove_taken(positions, positions_of(plan->facets));
            out.push_back(std::move(level));
        }
        return out;
    }

    KeyLevel build_key_level(const KeyPlan& plan, std::size_t budget) const {
        KeyLevel level;
        level.attr = plan.attr;
        // Lists the facets by value, each list in ascending position order:
        // a stable sort by hash, then the values of each hash apart (two
        // values of one hash are rare, but possible).
        std::vector<std::uint32_t> order(plan.facets.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return plan.hashes[a] < plan.hashes[b]; });
        std::vector<ValueView> values;
        std::vector<std::uint32_t> begin;  // of each value's facets in by_value
        std::vector<const KeyFacet*> by_value;
        by_value.reserve(order.size());
        for (std::size_t run = 0; run < order.size();) {
            std::size_t end = run;
            while (end < order.size() && plan.hashes[order[end]] == plan.hashes[order[run]]) ++end;
            std::size_t left = end - run;
            while (left > 0) {
                const ValueView value = plan.facets[order[run]]->value;
                values.push_back(value);
                begin.push_back(static_cast<std::uint32_t>(by_value.size()));
                // Takes this value's facets out of the run, keeping the others in order.
                std::size_t kept = run;
                for (std::size_t i = run; i < run + left; ++i) {
                    const KeyFacet* f = plan.facets[order[i]];
                    if (equal(f->value, value)) by_value.push_back(f);
                    else order[kept++] = order[i];
                }
                left = kept - run;
            }
            run = end;
        }
        begin.push_back(static_cast<std::uint32_t>(by_value.size()));
        for (const KeyFacet* f : plan.facets) {
            if (f->value.kind == TypedKind::Number) level.number_keyed.push_back(Candidate{f->position, f->tag});
        }

        std::vector<std::pair<ValueView, KeyEntry>> entries;
        entries.reserve(values.size());
        std::vector<std::uint32_t> positions;
        std::vector<Candidate> list;
        for (std::uint32_t v = 0; v < values.size(); ++v) {
            const auto first = by_value.begin() + begin[v], last = by_value.begin() + begin[v + 1];
            KeyMore m{0, 0, kNoChild};
            std::size_t spans = 2;
            if (last - first >= static_cast<std::ptrdiff_t>(kMinPositions) && budget > 2) {
                positions.clear();
                for (auto f = first; f != last; ++f) positions.push_back((*f)->position);
                std::vector<RangeLevel> inner = range_levels(positions, budget - 2);
                if (!inner.empty()) {
                    for (const RangeLevel& l : inner) spans += l.max_spans();
                    m.child = static_cast<std::uint32_t>(level.children.size());
                    level.children.push_back(std::move(inner));
                }
            }
            list.clear();
            for (auto f = first; f != last; ++f) {
                // What the inner levels left, in order.
                if (m.child != kNoChild && !std::binary_search(positions.begin(), positions.end(), (*f)->position)) continue;
                list.push_back(Candidate{(*f)->position, (*f)->tag});
            }
            KeyEntry entry{Candidate{CandidateSpans::kEnd, Candidate::kNoTag}, kNoMore};
            if (!list.empty()) entry.first = list.front();
            if (list.size() > 1 || m.child != kNoChild) {
                m.begin = static_cast<std::uint32_t>(level.items.size());
                level.items.insert(level.items.end(), list.begin() + (list.empty() ? 0 : 1), list.end());
                m.end = static_cast<std::uint32_t>(level.items.size());
                entry.more = static_cast<std::uint32_t>(level.more.size());
                level.more.push_back(m);
            }
            entries.emplace_back(values[v], entry);
            level.spans = std::max(level.spans, spans);
        }
        level.lists = ValueTable<KeyEntry>(entries);
        return level;
    }

    template <class Facet>
    static std::vector<std::uint32_t> positions_of(const std::vector<const Facet*>& facets) {
        std::vector<std::uint32_t> out;
        out.reserve(facets.size());
        for (const Facet* f : facets) out.push_back(f->position);
        return out;
    }

    const Facets& facets_;
    std::vector<std::uint32_t> range_begin_, range_order_, key_begin_, key_order_;
};

std::optional<ValueView> nan_attribute(const void*, Symbol) noexcept {
    return ValueView::of_number(std::numeric_limits<double>::quiet_NaN());
}

}  // namespace

DemandView nan_demand() noexcept {
    return DemandView(BareDateTime{}, std::numeric_limits<double>::quiet_NaN(), BareDateTime{}, nullptr, nan_attribute);
}

SelectionIndex::SelectionIndex(const Facets& facets) {
    if (!worth_building(facets.positions)) return;
    impl_ = Builder(facets).build();
}

void SelectionIndex::collect(const DemandView& demand, CandidateSpans& spans) const noexcept {
    for (const Level& level : impl_->levels) std::visit([&](const auto& l) { l.collect(demand, spans); }, level);
    spans.add(impl_->rest);
}

}  // namespace varnel
