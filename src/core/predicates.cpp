/*
 * Decides whether one demand satisfies one branch predicate. A visitor picks the test by the
 * variant's alternative; date and attribute ranges share in_range, which takes the ordering as a
 * callable. No state is kept between calls.
 */
#include "core/predicates.h"

namespace varnel {
namespace {

// start <= x < end with absent bounds ignored; less(x, bound) is the order.
template <class X, class T, class Less>
bool in_range(const X& x, const std::optional<T>& start, const std::optional<T>& end, Less less) noexcept {
    // For bounds 10 and 20, x = 10 passes since less(10, 10) is false, while x = 20 fails the end
    // test since less(20, 20) is false.
    if (start && less(x, *start)) return false;
    if (end && !less(x, *end)) return false;
    return true;
}

bool in_date_range(BareDateTime x, const std::optional<BareDateTime>& start, const std::optional<BareDateTime>& end) noexcept {
    return in_range(x, start, end, [](BareDateTime a, BareDateTime b) { return a < b; });
}

}  // namespace

bool execute_predicate(const Predicate& predicate, const DemandView& demand) noexcept {
    struct Visitor {
        const DemandView& demand;
        bool operator()(const ValidityPredicate& p) const noexcept { return in_date_range(demand.date(), p.start, p.end); }
        bool operator()(const ExecutionPredicate& p) const noexcept { return in_date_range(demand.start_date(), p.start, p.end); }
        bool operator()(const QuantityPredicate& p) const noexcept {
            // IEEE comparisons: a NaN quantity satisfies no present bound.
            const double q = demand.quantity();
            // The negated form matters: rewritten as q < *p.minimum, the test would let NaN
            // through.
            if (p.minimum && !(*p.minimum <= q)) return false;
            if (p.maximum && !(q < *p.maximum)) return false;
            return true;
        }
        bool operator()(const AttributeInRangePredicate& p) const noexcept {
            const std::optional<ValueView> v = demand.attr(p.attr);
            // A missing attribute fails even when both bounds are absent.
            return v && in_range(*v, p.lower, p.upper, [](const ValueView& x, const TypedValue& bound) { return less(x, bound); });
        }
        bool operator()(const MatchesAttributesPredicate& p) const noexcept {
            const std::optional<ValueView> v = demand.attr(p.attr);
            return v && equal(*v, p.value);
        }
        // In run_branches no later branch is tried after this one; run_backtracking_branches goes
        // on only if its procedure signals backtracking.
        bool operator()(const OtherwisePredicate&) const noexcept { return true; }
    };
    return std::visit(Visitor{demand}, predicate);
}

}  // namespace varnel
