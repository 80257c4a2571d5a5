// What the engine prices: a demand's date, quantity and start date, and its
// attributes looked up by symbol. A native demand is one source of views, a
// row of a column batch another; the engine never needs to know which.
#pragma once

#include <optional>

#include "core/values/symbols.h"
#include "core/values/value_view.h"
#include "core/values/values.h"

namespace varnel {

class DemandView {
public:
    // The value stored under `name` in `source`, or nullopt when it has none.
    using Lookup = std::optional<ValueView> (*)(const void* source, Symbol name) noexcept;

    DemandView(BareDateTime date, double quantity, BareDateTime start_date, const void* source, Lookup lookup) noexcept
        : date_(date), quantity_(quantity), start_date_(start_date), source_(source), lookup_(lookup) {}

    [[nodiscard]] BareDateTime date() const noexcept { return date_; }
    [[nodiscard]] double quantity() const noexcept { return quantity_; }
    [[nodiscard]] BareDateTime start_date() const noexcept { return start_date_; }
    [[nodiscard]] std::optional<ValueView> attr(Symbol name) const noexcept { return lookup_(source_, name); }

private:
    BareDateTime date_;
    double quantity_;
    BareDateTime start_date_;
    const void* source_;
    Lookup lookup_;
};

}  // namespace varnel
