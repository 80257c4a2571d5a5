/*
 * Builds sorted maps from symbol to number with one entry per name, and finds values in them. Both
 * ways of building end in the sorting constructor, whose order and uniqueness the look-up relies
 * on.
 */
#include "core/model/environment.h"

#include <algorithm>

namespace varnel {

Environment::Environment(std::vector<std::pair<Symbol, double>> entries) : entries_(std::move(entries)) {
    // Stability matters: equal names stay in the order given, so the merge below meets the last
    // one last. With a < b, (b,1), (a,2), (b,3) becomes (a,2), (b,3).
    std::stable_sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Keep the last of equal names.
    std::vector<std::pair<Symbol, double>> unique;
    unique.reserve(entries_.size());
    for (const auto& e : entries_) {
        if (!unique.empty() && unique.back().first == e.first) {
            unique.back().second = e.second;
        } else {
            unique.push_back(e);
        }
    }
    entries_ = std::move(unique);
}

Environment Environment::from_names(const std::vector<std::pair<std::string, double>>& entries) {
    std::vector<std::pair<Symbol, double>> symbols;
    symbols.reserve(entries.size());
    for (const auto& [name, value] : entries) symbols.emplace_back(intern(name), value);
    return Environment(std::move(symbols));
}

// The pointer returned points into entries_, so it must not outlive this environment; an absent
// name gives null.
const double* Environment::find(Symbol name) const noexcept {
    // Environments are small: a linear scan beats a binary search below a few dozen entries.
    if (entries_.size() <= 16) {
        for (const auto& e : entries_) {
            if (e.first == name) return &e.second;
        }
        return nullptr;
    }
    // The search stops at the first symbol not below the name, which may be the end or a larger
    // symbol, hence both checks.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name, [](const auto& e, Symbol s) { return e.first < s; });
    return it != entries_.end() && it->first == name ? &it->second : nullptr;
}

}  // namespace varnel
