#include "core/model/branch_table.h"

#include <cmath>
#include <optional>

#include "core/index/candidate_spans.h"

namespace varnel {
namespace {

// The facet of one predicate, for the index. A predicate without bounds on
// the date or the quantity holds for every demand and gets none, nor does a
// NaN equality (it equals every number) or Otherwise. Bounds follow the
// predicates' own semantics: a NaN quantity bound holds for nothing; a NaN
// attribute bound is below every value as a lower bound and holds for
// nothing as an upper bound.
struct FacetOf {
    Facets& out;
    std::uint32_t position;
    const Predicate& predicate;

    void range(Axis axis, std::optional<ValueView> lower, std::optional<ValueView> upper, bool empty = false) const {
        out.ranges.push_back(RangeFacet{position, 0, axis, lower, upper, empty, execute_predicate(predicate, nan_demand())});
    }
    static std::optional<ValueView> date(const std::optional<BareDateTime>& d) noexcept {
        if (!d) return std::nullopt;
        return ValueView::of_datetime(d->micros);
    }
    void dates(AxisKind kind, const std::optional<BareDateTime>& start, const std::optional<BareDateTime>& end) const {
        if (start || end) range({kind}, date(start), date(end));
    }

    void operator()(const ValidityPredicate& p) const { dates(AxisKind::Date, p.start, p.end); }
    void operator()(const StartDatePredicate& p) const { dates(AxisKind::StartDate, p.start, p.end); }
    void operator()(const QuantityPredicate& p) const {
        if (!p.minimum && !p.maximum) return;
        if ((p.minimum && std::isnan(*p.minimum)) || (p.maximum && std::isnan(*p.maximum))) {
            return range({AxisKind::Quantity}, {}, {}, true);
        }
        auto number = [](const std::optional<double>& b) {
            return b ? std::optional(ValueView::of_number(*b)) : std::nullopt;
        };
        range({AxisKind::Quantity}, number(p.minimum), number(p.maximum));
    }
    void operator()(const AttributeInRangePredicate& p) const {
        const std::optional<ValueView> lower = p.lower ? std::optional(view_of(*p.lower)) : std::nullopt;
        const std::optional<ValueView> upper = p.upper ? std::optional(view_of(*p.upper)) : std::nullopt;
        const Axis axis{AxisKind::Attribute, p.attr};
        if (upper && is_nan(*upper)) return range(axis, {}, {}, true);
        range(axis, lower && is_nan(*lower) ? std::nullopt : lower, upper);
    }
    void operator()(const MatchesAttributesPredicate& p) const {
        const ValueView value = view_of(p.value);
        if (!is_nan(value)) out.keys.push_back(KeyFacet{position, 0, p.attr, value});
    }
    void operator()(const OtherwisePredicate&) const {}
};

}  // namespace

BranchTable::BranchTable(std::vector<Branch> branches) : branches_(std::move(branches)) {
    if (!SelectionIndex::worth_building(branches_.size())) return;
    Facets facets;
    facets.positions = branches_.size();
    for (std::uint32_t i = 0; i < branches_.size(); ++i) {
        std::visit(FacetOf{facets, i, branches_[i].predicate}, branches_[i].predicate);
    }
    index_ = SelectionIndex(facets);
}

std::size_t BranchTable::next_holding(const DemandView& demand, std::size_t from) const noexcept {
    return Holding(*this, demand, from).next();
}

BranchTable::Holding::Holding(const BranchTable& table, const DemandView& demand, std::size_t from) noexcept
    : table_(table), demand_(demand), candidates_(table.index_, table.branches_.size(), demand, from) {}

// A candidate with a tag holds: its facet is its whole predicate.
std::size_t BranchTable::Holding::next() noexcept {
    for (Candidate c = candidates_.next(); c.position != CandidateSpans::kEnd; c = candidates_.next()) {
        if (c.tag != Candidate::kNoTag || execute_predicate(table_.branches_[c.position].predicate, demand_)) return c.position;
    }
    return kNone;
}

}  // namespace varnel
