#include "core/lint/demand_set.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace varnel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

ValueView at(BareDateTime d) noexcept { return ValueView::of_datetime(d.micros); }
ValueView number(double v) noexcept { return ValueView::of_number(v); }

std::optional<ValueView> at(const std::optional<BareDateTime>& d) noexcept {
    return d ? std::optional(at(*d)) : std::nullopt;
}
std::optional<ValueView> number(const std::optional<double>& v) noexcept {
    return v ? std::optional(number(*v)) : std::nullopt;
}

// Bounds are never NaN here, so compare is a total order on them.
void settle(ValueSet& s) noexcept {
    if (!s.lower || !s.upper) return;
    const auto c = compare(*s.lower, *s.upper);
    if (c > 0 || (c == 0 && !s.upper_included)) s.values = false;
}

ValueSet nothing() noexcept {
    ValueSet s;
    s.values = false;
    return s;
}

// lower <= x < upper.
ValueSet range(std::optional<ValueView> lower, std::optional<ValueView> upper, bool nan) noexcept {
    ValueSet s{lower, upper, false, true, nan};
    settle(s);
    return s;
}

ValueSet point(ValueView v, bool nan) noexcept { return ValueSet{v, v, true, true, nan}; }

// A NaN attribute equals every number; a number equals itself (-0 and +0
// are one) and NaN.
ValueSet equal_to(const TypedValue& value) noexcept {
    const ValueView v = view_of(value);
    if (is_nan(v)) return ValueSet{number(-kInf), number(kInf), true, true, true};
    return point(v, v.kind == TypedKind::Number);
}

// lower <= x < upper in the order of typed values, where nothing is less
// than NaN and NaN is less than nothing: a NaN lower bound holds for every
// value, a NaN upper bound for none, and a NaN attribute passes a number as
// its lower bound and fails it as its upper bound (it is less than any other
// kind).
ValueSet attribute_range(std::optional<ValueView> lower, std::optional<ValueView> upper) noexcept {
    if (upper && is_nan(*upper)) return nothing();
    const bool nan = (!lower || lower->kind == TypedKind::Number) && (!upper || upper->kind != TypedKind::Number);
    if (lower && is_nan(*lower)) lower.reset();
    return range(lower, upper, nan);
}

std::optional<ValueView> optional_view(const std::optional<TypedValue>& v) noexcept {
    return v ? std::optional(view_of(*v)) : std::nullopt;
}

// minimum <= q < maximum compared as doubles: a NaN bound holds for no
// quantity, and a NaN quantity for no bound.
ValueSet quantity_range(std::optional<double> minimum, std::optional<double> maximum) noexcept {
    if ((minimum && std::isnan(*minimum)) || (maximum && std::isnan(*maximum))) return nothing();
    return range(number(minimum), number(maximum), false);
}

// The greatest value below v in the order of typed values, where there is
// one: below the empty string the greatest number, below s + NUL the
// string s, and so on. A number's is the next double down, -inf's none.
std::optional<ValueView> value_before(const ValueView& v) noexcept {
    switch (v.kind) {
        case TypedKind::Number:
            if (v.number == -kInf) return std::nullopt;
            return number(std::nextafter(v.number, -kInf));
        case TypedKind::Str:
            if (v.text.empty()) return number(kInf);
            if (v.text.back() == '\0') return ValueView::of_str(v.text.substr(0, v.text.size() - 1));
            return std::nullopt;
        case TypedKind::Duration:
            if (v.micros == INT64_MIN) return std::nullopt;
            return ValueView::of_duration(v.micros - 1);
        case TypedKind::DateTime:
            return v.micros == INT64_MIN ? ValueView::of_duration(INT64_MAX) : ValueView::of_datetime(v.micros - 1);
        case TypedKind::Reference:
            if (v.id > 0) return ValueView::of_reference(v.text, v.id - 1);
            if (v.text.empty()) return ValueView::of_datetime(INT64_MAX);
            if (v.text.back() == '\0') return ValueView::of_reference(v.text.substr(0, v.text.size() - 1), UINT64_MAX);
            return std::nullopt;
    }
    return std::nullopt;
}

// The set with the bounds of its axis's values made explicit and an
// excluded upper bound replaced by the greatest value below it where there
// is one, so that equal sets have equal bounds and within() finds every
// subset but where a string has no greatest value below it. Dates are
// date-times, quantities numbers, attributes any value: a number at the
// least (NaN is apart).
ValueSet on_axis(AxisKind kind, ValueSet s) noexcept {
    if (!s.values) return s;
    const bool dates = kind == AxisKind::Date || kind == AxisKind::StartDate;
    if (!s.lower) s.lower = dates ? ValueView::of_datetime(INT64_MIN) : number(-kInf);
    if (!s.upper && kind != AxisKind::Attribute) {
        s.upper = dates ? ValueView::of_datetime(INT64_MAX) : number(kInf);
        s.upper_included = true;
    }
    if (s.upper && !s.upper_included) {
        const ValueView u = *s.upper;
        const bool least = (u.kind == TypedKind::Number && u.number == -kInf) ||
                           (dates && u.kind == TypedKind::DateTime && u.micros == INT64_MIN);
        if (least) {
            s.values = false;
            return s;
        }
        if (const std::optional<ValueView> before = value_before(u)) {
            s.upper = before;
            s.upper_included = true;
        }
    }
    settle(s);
    return s;
}

// Whether a set made by on_axis holds every value its axis can take: then
// it tests nothing. An attribute's set never does: it may be missing.
bool every_value(AxisKind kind, const ValueSet& s) noexcept {
    if (kind == AxisKind::Attribute || !s.values || !s.upper_included) return false;
    if (kind == AxisKind::Quantity) return s.nan && s.lower->number == -kInf && s.upper->number == kInf;
    return s.lower->micros == INT64_MIN && s.upper->micros == INT64_MAX;
}

std::optional<ValueView> attr_of(const void* source, Symbol name) noexcept {
    const auto& attrs = static_cast<const MadeUpDemand*>(source)->attrs;
    auto it = std::lower_bound(attrs.begin(), attrs.end(), name, [](const auto& a, Symbol s) { return a.first < s; });
    if (it == attrs.end() || it->first != name) return std::nullopt;
    return it->second;
}

}  // namespace

bool ValueSet::within(const ValueSet& other) const noexcept {
    if (nan && !other.nan) return false;
    if (!values) return true;
    if (!other.values) return false;
    if (other.lower && (!lower || compare(*lower, *other.lower) < 0)) return false;
    if (other.upper) {
        if (!upper) return false;
        const auto c = compare(*upper, *other.upper);
        if (c > 0 || (c == 0 && upper_included && !other.upper_included)) return false;
    }
    return true;
}

ValueSet ValueSet::meet(const ValueSet& other) const noexcept {
    ValueSet out;
    out.values = values && other.values;
    out.nan = nan && other.nan;
    out.lower = !lower ? other.lower : !other.lower ? lower : compare(*lower, *other.lower) < 0 ? other.lower : lower;
    if (!upper || !other.upper) {
        out.upper = upper ? upper : other.upper;
        out.upper_included = upper ? upper_included : other.upper_included;
    } else {
        const auto c = compare(*upper, *other.upper);
        out.upper = c <= 0 ? upper : other.upper;
        out.upper_included = c < 0 ? upper_included : c > 0 ? other.upper_included : upper_included && other.upper_included;
    }
    settle(out);
    return out;
}

DemandView MadeUpDemand::view() const noexcept { return DemandView(date, quantity, start_date, this, &attr_of); }

void DemandSet::add(Axis axis, const ValueSet& given) {
    const ValueSet values = on_axis(axis.kind, given);
    if (every_value(axis.kind, values)) return;
    auto it = std::lower_bound(axes_.begin(), axes_.end(), axis, [](const AxisSet& a, Axis b) { return a.axis < b; });
    if (it != axes_.end() && it->axis == axis) {
        it->values = it->values.meet(values);
    } else {
        axes_.insert(it, AxisSet{axis, values});
    }
}

DemandSet DemandSet::of_row(const MatrixRowData& row) {
    struct Add {
        DemandSet& set;
        void operator()(const DemandDateInRange& c) const { set.add({AxisKind::Date}, range(at(c.start), at(c.end), false)); }
        void operator()(const DemandDateIs& c) const { set.add({AxisKind::Date}, point(at(c.date), false)); }
        void operator()(const StartDateInRange& c) const {
            set.add({AxisKind::StartDate}, range(at(c.start), at(c.end), false));
        }
        void operator()(const StartDateIs& c) const { set.add({AxisKind::StartDate}, point(at(c.date), false)); }
        void operator()(const QuantityInRange& c) const { set.add({AxisKind::Quantity}, quantity_range(c.minimum, c.maximum)); }
        void operator()(const QuantityIs& c) const {
            const auto close = close_quantities(c.quantity);
            set.add({AxisKind::Quantity}, close ? range(number(close->first), number(close->second), false) : nothing());
        }
        void operator()(const AttributeInRange& c) const {
            set.add({AxisKind::Attribute, c.attr}, attribute_range(view_of(c.lower), view_of(c.upper)));
        }
        void operator()(const AttributeIs& c) const { set.add({AxisKind::Attribute, c.attr}, equal_to(c.value)); }
    };
    DemandSet set;
    for (const MatrixCondition& condition : row.conditions) std::visit(Add{set}, condition);
    return set;
}

DemandSet DemandSet::of_predicate(const Predicate& predicate) {
    DemandSet set;
    struct Add {
        DemandSet& set;
        void dates(AxisKind kind, const std::optional<BareDateTime>& start, const std::optional<BareDateTime>& end) const {
            set.add({kind}, range(at(start), at(end), false));
        }
        void operator()(const ValidityPredicate& p) const { dates(AxisKind::Date, p.start, p.end); }
        void operator()(const StartDatePredicate& p) const { dates(AxisKind::StartDate, p.start, p.end); }
        void operator()(const QuantityPredicate& p) const {
            // Without bounds it holds for a NaN quantity too.
            const bool any = !p.minimum && !p.maximum;
            set.add({AxisKind::Quantity}, any ? range(std::nullopt, std::nullopt, true) : quantity_range(p.minimum, p.maximum));
        }
        void operator()(const AttributeInRangePredicate& p) const {
            set.add({AxisKind::Attribute, p.attr}, attribute_range(optional_view(p.lower), optional_view(p.upper)));
        }
        void operator()(const MatchesAttributesPredicate& p) const { set.add({AxisKind::Attribute, p.attr}, equal_to(p.value)); }
        void operator()(const OtherwisePredicate&) const {}
    };
    std::visit(Add{set}, predicate);
    return set;
}

bool DemandSet::empty() const noexcept {
    return std::any_of(axes_.begin(), axes_.end(), [](const AxisSet& a) { return a.values.empty(); });
}

bool DemandSet::within(const DemandSet& other) const noexcept {
    auto mine = axes_.begin();
    for (const AxisSet& theirs : other.axes_) {
        while (mine != axes_.end() && mine->axis < theirs.axis) ++mine;
        // An axis this set does not test takes every value (an attribute
        // may be missing), which no set of `other` holds.
        if (mine == axes_.end() || mine->axis != theirs.axis || !mine->values.within(theirs.values)) return false;
    }
    return true;
}

MadeUpDemand DemandSet::example() const {
    MadeUpDemand demand{{0}, {0}, std::numeric_limits<double>::quiet_NaN(), {}};
    for (const AxisSet& a : axes_) {
        const bool dates = a.axis.kind == AxisKind::Date || a.axis.kind == AxisKind::StartDate;
        ValueView v = number(std::numeric_limits<double>::quiet_NaN());
        if (a.values.values) v = a.values.lower ? *a.values.lower : dates ? ValueView::of_datetime(INT64_MIN) : number(-kInf);
        switch (a.axis.kind) {
            case AxisKind::Date:
                if (v.kind == TypedKind::DateTime) demand.date = {v.micros};
                break;
            case AxisKind::StartDate:
                if (v.kind == TypedKind::DateTime) demand.start_date = {v.micros};
                break;
            case AxisKind::Quantity: demand.quantity = v.number; break;
            case AxisKind::Attribute: demand.attrs.emplace_back(a.axis.attr, v); break;
        }
    }
    return demand;
}

}  // namespace varnel
