// Variable environments. A frame's environment is a chain of immutable
// layers living on the machine stack of the steps that made them, so deriving
// a frame copies nothing. A layer either overrides what lies below it (set by
// SetEnv and a matrix row's variables) or only fills gaps (SetFallback and a
// row's defaults).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/values/symbols.h"

namespace varnel {

// A map from variable name to value, sorted by symbol; the last entry given
// for a name wins.
class Environment {
public:
    Environment() = default;
    explicit Environment(std::vector<std::pair<Symbol, double>> entries);
    static Environment from_names(const std::vector<std::pair<std::string, double>>& entries);

    [[nodiscard]] const double* find(Symbol name) const noexcept;
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    [[nodiscard]] const std::vector<std::pair<Symbol, double>>& entries() const noexcept { return entries_; }

private:
    std::vector<std::pair<Symbol, double>> entries_;
};

struct EnvLayer {
    const Environment* entries;
    const EnvLayer* parent;
    bool fallback;  // true: only fills names that nothing below defines
};

// Look-up through a chain: the first overriding layer (from the top) that
// defines the name wins; failing that, the deepest filling layer that does.
[[nodiscard]] inline std::optional<double> lookup(const EnvLayer* layer, Symbol name) noexcept {
    const double* filled = nullptr;
    for (; layer != nullptr; layer = layer->parent) {
        if (const double* v = layer->entries->find(name)) {
            if (!layer->fallback) return *v;
            filled = v;
        }
    }
    if (filled) return *filled;
    return std::nullopt;
}

}  // namespace varnel
