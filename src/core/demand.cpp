/*
 * Builds a demand's attribute list without duplicate names and looks values up in it. The
 * constructor fixes the form of the list: lists of up to kShortList entries keep their order,
 * longer ones are sorted by symbol. attr() picks scan or binary search from the size left after
 * duplicates are dropped, and the view reads through attr() as well.
 */
#include "core/demand.h"

#include <algorithm>

namespace varnel {

namespace {

bool by_symbol(const UnitaryDemand::Attribute& a, const UnitaryDemand::Attribute& b) noexcept { return a.first < b.first; }

}  // namespace

UnitaryDemand::UnitaryDemand(BareDateTime date, double quantity, BareDateTime start_date, std::vector<Attribute> attrs)
    : date_(date), quantity_(quantity), start_date_(start_date) {
    // The last of several entries for one name wins.
    if (attrs.size() <= kShortList) {
        attrs_.reserve(attrs.size());
        for (Attribute& a : attrs) {
            auto same = std::find_if(attrs_.begin(), attrs_.end(), [&](const Attribute& b) { return b.first == a.first; });
            if (same != attrs_.end()) same->second = std::move(a.second);
            else attrs_.push_back(std::move(a));
        }
        return;
    }
    attrs_ = std::move(attrs);
    // Stable, so entries with one name stay in the order given and the last of each run is the one
    // to keep.
    std::stable_sort(attrs_.begin(), attrs_.end(), by_symbol);
    auto out = attrs_.begin();
    for (auto it = attrs_.begin(); it != attrs_.end(); ++it) {
        // Everything before out is kept and unique: sorted names 3, 3, 5 leave the second 3 and
        // then 5.
        if (out != attrs_.begin() && std::prev(out)->first == it->first) {
            *std::prev(out) = std::move(*it);
        } else {
            if (out != it) *out = std::move(*it);
            ++out;
        }
    }
    attrs_.erase(out, attrs_.end());
}

const TypedValue* UnitaryDemand::attr(Symbol name) const noexcept {
    if (attrs_.size() <= kShortList) {
        for (const Attribute& a : attrs_) {
            if (a.first == name) return &a.second;
        }
        return nullptr;
    }
    // More than kShortList names can only have come through the sorting branch, so the order
    // needed here holds.
    auto it = std::lower_bound(attrs_.begin(), attrs_.end(), name, [](const Attribute& a, Symbol s) { return a.first < s; });
    return it != attrs_.end() && it->first == name ? &it->second : nullptr;
}

const TypedValue* UnitaryDemand::attr(std::string_view name) const {
    auto symbol = find_symbol(name);
    return symbol ? attr(*symbol) : nullptr;
}

// The view holds a plain pointer to this demand.
DemandView UnitaryDemand::view() const noexcept {
    auto lookup = [](const void* source, Symbol name) noexcept -> std::optional<ValueView> {
        const TypedValue* v = static_cast<const UnitaryDemand*>(source)->attr(name);
        if (v == nullptr) return std::nullopt;
        return view_of(*v);
    };
    return DemandView(date_, quantity_, start_date_, this, lookup);
}

UnitaryDemand UnitaryDemand::replace_attr(Symbol name, TypedValue value) const {
    // Replacing one of 8 names passes 9 entries, so the result comes out sorted.
    std::vector<Attribute> attrs = attrs_;
    attrs.emplace_back(name, std::move(value));  // the constructor lets this last entry win
    return UnitaryDemand(date_, quantity_, start_date_, std::move(attrs));
}

}  // namespace varnel
