// The demand a program is priced for. Attributes are stored by interned
// symbol, sorted, so a look-up is a binary search over integers.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "core/demand_view.h"
#include "core/symbols.h"
#include "core/values.h"

namespace varnel {

class UnitaryDemand {
public:
    using Attribute = std::pair<Symbol, TypedValue>;

    UnitaryDemand() = default;
    // Later entries for the same name replace earlier ones.
    UnitaryDemand(BareDateTime date, double quantity, BareDateTime start_date, std::vector<Attribute> attrs);

    [[nodiscard]] BareDateTime date() const noexcept { return date_; }
    [[nodiscard]] double quantity() const noexcept { return quantity_; }
    [[nodiscard]] BareDateTime start_date() const noexcept { return start_date_; }

    // The value stored under exactly this name, or nullptr.
    [[nodiscard]] const TypedValue* attr(Symbol name) const noexcept;
    [[nodiscard]] const TypedValue* attr(std::string_view name) const;

    // The view the engine prices; valid while this demand lives.
    [[nodiscard]] DemandView view() const noexcept;

    [[nodiscard]] UnitaryDemand replace_attr(Symbol name, TypedValue value) const;

private:
    BareDateTime date_{};
    double quantity_ = 1.0;
    BareDateTime start_date_{};
    // Unique names. Up to kShortList attributes are kept in the order given
    // and scanned; longer lists are sorted by symbol and searched.
    static constexpr std::size_t kShortList = 8;
    std::vector<Attribute> attrs_;
};

}  // namespace varnel
