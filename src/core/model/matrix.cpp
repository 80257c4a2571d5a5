#include "core/model/matrix.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/index/axis_points.h"

namespace varnel {

bool matches(const MatrixCondition& condition, const DemandView& demand) noexcept {
    return condition_holds(condition, demand, [&](Symbol name) { return demand.attr(name); });
}

namespace {

int condition_cost(const MatrixCondition& c) noexcept {
    if (std::holds_alternative<AttributeIs>(c)) return 1;
    if (std::holds_alternative<AttributeInRange>(c)) return 2;
    return 0;  // dates and quantities: one comparison or two
}

}  // namespace

MatrixRowData MatrixRowData::from_parts(const MatrixRowParts& parts, RowResult result) {
    MatrixRowData row{parts.conditions, std::move(result), Environment(parts.variables), Environment(parts.defaults)};
    // Conditions have no effects, so testing the cheap ones first chooses the
    // same row with less work.
    std::stable_sort(row.conditions.begin(), row.conditions.end(), [](const MatrixCondition& a, const MatrixCondition& b) {
        return condition_cost(a) < condition_cost(b);
    });
    return row;
}

namespace {

// Tests every condition but the one at `known` (already known to hold).
template <class AttrOf>
bool row_holds(const MatrixRowData& row, const DemandView& demand, std::size_t known, AttrOf& attr) noexcept {
    for (std::size_t i = 0; i < row.conditions.size(); ++i) {
        if (i != known && !condition_holds(row.conditions[i], demand, attr)) return false;
    }
    return true;
}

std::int64_t midpoint(std::int64_t lo, std::int64_t hi, bool upper) noexcept {
    const auto span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);  // hi >= lo, may pass 2^63
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + (span + (upper ? 1 : 0)) / 2);
}

}  // namespace

// x - q rounds monotonically in q, so the quantities are the doubles between
// two limits, searched for among the doubles in order.
std::optional<std::pair<double, double>> close_quantities(double x) noexcept {
    if (!std::isfinite(x)) return std::nullopt;
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::int64_t lo = number_ordinal(-inf), hi = number_ordinal(x);
    while (lo < hi) {  // the lowest that holds; x itself does
        const std::int64_t mid = midpoint(lo, hi, false);
        if (quantity_close(x, number_of_ordinal(mid))) hi = mid;
        else lo = mid + 1;
    }
    const double first = number_of_ordinal(lo);
    lo = number_ordinal(x), hi = number_ordinal(inf);
    while (lo < hi) {  // the highest that holds
        const std::int64_t mid = midpoint(lo, hi, true);
        if (quantity_close(x, number_of_ordinal(mid))) lo = mid;
        else hi = mid - 1;
    }
    return std::pair{first, number_of_ordinal(lo + 1)};
}

namespace {

// The facets of one condition, for the index. Bounds are turned into ranges
// of the axis order with the conditions' own semantics: a NaN quantity bound
// holds for nothing; a NaN attribute bound is below every value as a lower
// bound and holds for nothing as an upper bound (NaN is never less than a
// value, nor a value less than NaN).
struct FacetsOf {
    Facets& out;
    std::uint32_t row, tag;
    const MatrixCondition& condition;

    void range(Axis axis, std::optional<ValueView> lower, std::optional<ValueView> upper, bool empty = false) const {
        out.ranges.push_back(RangeFacet{row, tag, axis, lower, upper, empty, matches(condition, nan_demand())});
    }
    static ValueView at(BareDateTime d) noexcept { return ValueView::of_datetime(d.micros); }
    static std::optional<ValueView> after(BareDateTime d) noexcept {
        if (d.micros == INT64_MAX) return std::nullopt;
        return ValueView::of_datetime(d.micros + 1);
    }
    void dates(AxisKind kind, BareDateTime start, BareDateTime end) const { range({kind}, at(start), at(end)); }
    void date(AxisKind kind, BareDateTime d) const { range({kind}, at(d), after(d)); }

    void operator()(const DemandDateInRange& c) const { dates(AxisKind::Date, c.start, c.end); }
    void operator()(const DemandDateIs& c) const { date(AxisKind::Date, c.date); }
    void operator()(const StartDateInRange& c) const { dates(AxisKind::StartDate, c.start, c.end); }
    void operator()(const StartDateIs& c) const { date(AxisKind::StartDate, c.date); }
    void operator()(const QuantityInRange& c) const {
        if (std::isnan(c.minimum) || std::isnan(c.maximum)) return range({AxisKind::Quantity}, {}, {}, true);
        range({AxisKind::Quantity}, ValueView::of_number(c.minimum), ValueView::of_number(c.maximum));
    }
    void operator()(const QuantityIs& c) const {
        const auto close = close_quantities(c.quantity);
        if (!close) return range({AxisKind::Quantity}, {}, {}, true);
        range({AxisKind::Quantity}, ValueView::of_number(close->first), ValueView::of_number(close->second));
    }
    void operator()(const AttributeInRange& c) const {
        const ValueView lower = view_of(c.lower), upper = view_of(c.upper);
        const Axis axis{AxisKind::Attribute, c.attr};
        if (is_nan(upper)) return range(axis, {}, {}, true);
        range(axis, is_nan(lower) ? std::nullopt : std::optional(lower), upper);
    }
    void operator()(const AttributeIs& c) const {
        const ValueView value = view_of(c.value);
        if (!is_nan(value)) out.keys.push_back(KeyFacet{row, tag, c.attr, value});
    }
};

// The tag of a facet that is its row's only condition: a candidate it
// admits holds without a look at the row.
constexpr std::uint32_t kWholeRow = Candidate::kNoTag - 1;

Facets facets_of(const std::vector<MatrixRowData>& rows) {
    Facets out;
    out.positions = rows.size();
    for (std::uint32_t r = 0; r < rows.size(); ++r) {
        const auto& conditions = rows[r].conditions;
        for (std::uint32_t c = 0; c < conditions.size(); ++c) {
            const std::uint32_t tag = conditions.size() == 1 ? kWholeRow : c;
            std::visit(FacetsOf{out, r, tag, conditions[c]}, conditions[c]);
        }
    }
    return out;
}

}  // namespace

MatrixTable::MatrixTable(std::vector<MatrixRowData> rows) : rows_(std::move(rows)) {
    if (!SelectionIndex::worth_building(rows_.size())) return;
    const Facets facets = facets_of(rows_);
    index_ = SelectionIndex(facets);
    filter_ = RowFilter(facets);
    if (!filter_.active()) return;
    // Each condition gives one facet, but an equality with NaN (which the
    // filter cannot key): a row with as many facets as conditions is decided
    // by the filter alone.
    std::vector<std::size_t> count(rows_.size());
    for (const KeyFacet& f : facets.keys) ++count[f.position];
    for (const RangeFacet& f : facets.ranges) ++count[f.position];
    whole_.assign(filter_.words(), 0);
    all_whole_ = true;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        if (count[r] == rows_[r].conditions.size()) {
            whole_[r / 64] |= std::uint64_t{1} << (r % 64);
        } else {
            all_whole_ = false;
        }
    }
}

void MatrixTable::select_batch(BatchAttributes& batch, std::span<const std::uint32_t> rows, std::uint64_t* sets,
                               std::uint32_t* first) const noexcept {
    const std::size_t words = filter_.words();
    if (filter_.decides()) {
        // Each row's tuple of classes in `first`, then its first candidate.
        static_assert(RowFilter::kNone == kNoRow);
        filter_.tuples(batch, rows, first);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const std::uint32_t tuple = first[k];
            const std::uint32_t r = filter_.first_of(tuple);
            first[k] = r;
            if (all_whole_ || r == kNoRow || (whole_[r / 64] >> (r % 64) & 1) != 0) continue;
            std::uint64_t set[RowFilter::kMaxWords];
            filter_.candidates_of(tuple, set);
            first[k] = first_holding(set, words, batch, rows[k]);
        }
        return;
    }
    filter_.candidates(batch, rows, sets);
    if (all_whole_) {
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const std::uint64_t* set = sets + k * words;
            first[k] = kNoRow;
            for (std::size_t w = 0; w < words; ++w) {
                if (set[w] != 0) {
                    first[k] = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(set[w])));
                    break;
                }
            }
        }
        return;
    }
    for (std::size_t k = 0; k < rows.size(); ++k) first[k] = first_holding(sets + k * words, words, batch, rows[k]);
}

std::uint32_t MatrixTable::first_holding(const std::uint64_t* set, std::size_t words, BatchAttributes& batch,
                                         std::uint32_t row) const noexcept {
    const DemandView& demand = batch.demands()[row];
    auto attr = [&](Symbol name) noexcept { return batch.value(name, row); };
    for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t bits = set[w]; bits != 0; bits &= bits - 1) {
            const auto r = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
            if ((whole_[w] >> (r % 64) & 1) != 0 || row_holds(rows_[r], demand, rows_[r].conditions.size(), attr)) return r;
        }
    }
    return kNoRow;
}

MatrixTable::Holding::Holding(const MatrixTable& table, const DemandView& demand, std::size_t from) noexcept
    : table_(table), demand_(demand), candidates_(table.index_, table.rows_.size(), demand, from) {}

std::size_t MatrixTable::Holding::next() noexcept {
    auto attr = [&](Symbol name) { return demand_.attr(name); };
    for (Candidate c = candidates_.next(); c.position != CandidateSpans::kEnd; c = candidates_.next()) {
        if (c.tag == kWholeRow || row_holds(table_.rows_[c.position], demand_, c.tag, attr)) return c.position;
    }
    return kNone;
}

const MatrixRowData* MatrixTable::select(const DemandView& demand) const noexcept {
    if (!index_.active()) return scan(demand, [&](Symbol name) { return demand.attr(name); });
    CandidateSpans candidates;
    index_.collect(demand, candidates);
    // The candidates of one demand mostly test the same attribute: it is
    // looked up again only when another one is asked for.
    std::optional<ValueView> value;
    Symbol name = 0;
    bool known = false;
    auto attr = [&](Symbol wanted) noexcept {
        if (!known || wanted != name) value = demand.attr(wanted), name = wanted, known = true;
        return value;
    };
    for (Candidate c = candidates.next(); c.position != CandidateSpans::kEnd; c = candidates.next()) {
        if (c.tag == kWholeRow || row_holds(rows_[c.position], demand, c.tag, attr)) return &rows_[c.position];
    }
    return nullptr;
}

}  // namespace varnel
