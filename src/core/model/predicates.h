// Branch predicates: tests on a demand that choose a branch.
#pragma once

#include <optional>
#include <type_traits>
#include <variant>

#include "core/demand/demand_view.h"
#include "core/values/values.h"

namespace varnel {

// Ranges include the start and exclude the end; an absent bound does not constrain.
struct ValidityPredicate {
    std::optional<BareDateTime> start, end;
};
struct StartDatePredicate {
    std::optional<BareDateTime> start, end;
};
struct QuantityPredicate {
    std::optional<double> minimum, maximum;
};
struct AttributeInRangePredicate {
    Symbol attr;
    std::optional<TypedValue> lower, upper;
};
struct MatchesAttributesPredicate {
    Symbol attr;
    TypedValue value;
};
struct OtherwisePredicate {};

using Predicate = std::variant<ValidityPredicate, StartDatePredicate, QuantityPredicate, AttributeInRangePredicate,
                               MatchesAttributesPredicate, OtherwisePredicate>;

[[nodiscard]] bool execute_predicate(const Predicate& predicate, const DemandView& demand) noexcept;

namespace detail {

// start <= x < end with absent bounds ignored; less(x, bound) is the order.
template <class X, class T, class Less>
bool in_range(const X& x, const std::optional<T>& start, const std::optional<T>& end, Less less) noexcept {
    if (start && less(x, *start)) return false;
    if (end && !less(x, *end)) return false;
    return true;
}

}  // namespace detail

// The test of execute_predicate for each kind of predicate, with the
// demand's attributes read through `attr` (Symbol -> std::optional<ValueView>),
// so that a caller testing several predicates may look an attribute up once.
// Inline, for the callers that test predicates in a loop; a caller testing
// one predicate on many demands calls the kind's test directly.
template <class AttrOf>
struct PredicateTest {
    const DemandView& demand;
    AttrOf& attr;

    static bool in_dates(BareDateTime x, const std::optional<BareDateTime>& start,
                         const std::optional<BareDateTime>& end) noexcept {
        return detail::in_range(x, start, end, [](BareDateTime a, BareDateTime b) { return a < b; });
    }
    bool operator()(const ValidityPredicate& p) const noexcept { return in_dates(demand.date(), p.start, p.end); }
    bool operator()(const StartDatePredicate& p) const noexcept { return in_dates(demand.start_date(), p.start, p.end); }
    bool operator()(const QuantityPredicate& p) const noexcept {
        // IEEE comparisons: a NaN quantity satisfies no present bound.
        const double q = demand.quantity();
        if (p.minimum && !(*p.minimum <= q)) return false;
        if (p.maximum && !(q < *p.maximum)) return false;
        return true;
    }
    bool operator()(const AttributeInRangePredicate& p) const noexcept {
        const std::optional<ValueView> v = attr(p.attr);
        return v && detail::in_range(*v, p.lower, p.upper,
                                     [](const ValueView& x, const TypedValue& bound) { return less(x, bound); });
    }
    bool operator()(const MatchesAttributesPredicate& p) const noexcept {
        const std::optional<ValueView> v = attr(p.attr);
        return v && equal(*v, p.value);
    }
    bool operator()(const OtherwisePredicate&) const noexcept { return true; }
};

template <class AttrOf>
bool predicate_holds(const Predicate& predicate, const DemandView& demand, AttrOf&& attr) noexcept {
    return std::visit(PredicateTest<std::remove_reference_t<AttrOf>>{demand, attr}, predicate);
}

// The attribute a predicate reads, if any. Every kind is named, so that a
// new kind cannot be missed here.
inline std::optional<Symbol> attribute_read_by(const Predicate& predicate) noexcept {
    struct Visitor {
        std::optional<Symbol> operator()(const ValidityPredicate&) const noexcept { return std::nullopt; }
        std::optional<Symbol> operator()(const StartDatePredicate&) const noexcept { return std::nullopt; }
        std::optional<Symbol> operator()(const QuantityPredicate&) const noexcept { return std::nullopt; }
        std::optional<Symbol> operator()(const AttributeInRangePredicate& p) const noexcept { return p.attr; }
        std::optional<Symbol> operator()(const MatchesAttributesPredicate& p) const noexcept { return p.attr; }
        std::optional<Symbol> operator()(const OtherwisePredicate&) const noexcept { return std::nullopt; }
    };
    return std::visit(Visitor{}, predicate);
}

}  // namespace varnel
