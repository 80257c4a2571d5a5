// Branch predicates: tests on a demand that choose a branch.
#pragma once

#include <optional>
#include <variant>

#include "core/demand_view.h"
#include "core/values.h"

namespace varnel {

// Ranges include the start and exclude the end; an absent bound does not constrain.
struct ValidityPredicate {
    std::optional<BareDateTime> start, end;
};
struct ExecutionPredicate {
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

using Predicate = std::variant<ValidityPredicate, ExecutionPredicate, QuantityPredicate, AttributeInRangePredicate,
                               MatchesAttributesPredicate, OtherwisePredicate>;

[[nodiscard]] bool execute_predicate(const Predicate& predicate, const DemandView& demand) noexcept;

}  // namespace varnel
