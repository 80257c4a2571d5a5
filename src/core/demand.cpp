#include "core/demand.h"

#include <algorithm>

namespace varnel {

UnitaryDemand::UnitaryDemand(BareDateTime date, double quantity, BareDateTime start_date, std::vector<Attribute> attrs)
    : date_(date), quantity_(quantity), start_date_(start_date), attrs_(std::move(attrs)) {
    // Both sorts keep insertion order among equal names, of which the last one
    // wins; the insertion sort spares the common short list an allocation.
    if (attrs_.size() <= 16) {
        for (std::size_t i = 1; i < attrs_.size(); ++i) {
            for (std::size_t j = i; j > 0 && attrs_[j].first < attrs_[j - 1].first; --j) std::swap(attrs_[j], attrs_[j - 1]);
        }
    } else {
        std::stable_sort(attrs_.begin(), attrs_.end(), [](const Attribute& a, const Attribute& b) { return a.first < b.first; });
    }
    auto out = attrs_.begin();
    for (auto it = attrs_.begin(); it != attrs_.end(); ++it) {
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
    // Demands carry a handful of attributes: a scan beats a binary search there.
    if (attrs_.size() <= 8) {
        for (const Attribute& a : attrs_) {
            if (a.first == name) return &a.second;
        }
        return nullptr;
    }
    auto it = std::lower_bound(attrs_.begin(), attrs_.end(), name, [](const Attribute& a, Symbol s) { return a.first < s; });
    return it != attrs_.end() && it->first == name ? &it->second : nullptr;
}

const TypedValue* UnitaryDemand::attr(std::string_view name) const {
    auto symbol = find_symbol(name);
    return symbol ? attr(*symbol) : nullptr;
}

UnitaryDemand UnitaryDemand::replace_attr(Symbol name, TypedValue value) const {
    UnitaryDemand copy = *this;
    auto it = std::lower_bound(copy.attrs_.begin(), copy.attrs_.end(), name, [](const Attribute& a, Symbol s) { return a.first < s; });
    if (it != copy.attrs_.end() && it->first == name) {
        it->second = std::move(value);
    } else {
        copy.attrs_.insert(it, Attribute{name, std::move(value)});
    }
    return copy;
}

}  // namespace varnel
