// The axes that conditions and predicates test on a demand: its date, its
// start date, its quantity, or one attribute. A demand shows at most one value
// on an axis, as a ValueView, so that every axis is ordered the one way
// attribute values are: dates as date-times, quantities as numbers (for
// numbers other than NaN that order is IEEE order).
#pragma once

#include <cmath>
#include <compare>
#include <cstdint>
#include <optional>

#include "core/demand/demand_view.h"
#include "core/values/symbols.h"
#include "core/values/value_view.h"

namespace varnel {

enum class AxisKind : std::uint8_t { Date, StartDate, Quantity, Attribute };

struct Axis {
    AxisKind kind = AxisKind::Date;
    Symbol attr = 0;  // the attribute of an Attribute axis; 0 otherwise

    friend auto operator<=>(const Axis&, const Axis&) = default;
};

// The demand's value on `axis`; nullopt when it lacks the attribute.
[[nodiscard]] inline std::optional<ValueView> axis_value(const DemandView& demand, Axis axis) noexcept {
    switch (axis.kind) {
        case AxisKind::Date: return ValueView::of_datetime(demand.date().micros);
        case AxisKind::StartDate: return ValueView::of_datetime(demand.start_date().micros);
        case AxisKind::Quantity: return ValueView::of_number(demand.quantity());
        case AxisKind::Attribute: return demand.attr(axis.attr);
    }
    return std::nullopt;
}

// A NaN number equals every number, so it has no place in an axis order.
[[nodiscard]] inline bool is_nan(const ValueView& v) noexcept {
    return v.kind == TypedKind::Number && std::isnan(v.number);
}

}  // namespace varnel
