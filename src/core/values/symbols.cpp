#include "core/values/symbols.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnel {
namespace {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct SymbolTable {
    std::mutex mutex;
    std::unordered_map<std::string, Symbol, StringHash, std::equal_to<>> ids;
    std::vector<const std::string*> names;  // by symbol: the map's keys, whose nodes never move
};

SymbolTable& table() {
    static SymbolTable* t = new SymbolTable;  // never destroyed: workers may outlive static destruction
    return *t;
}

}  // namespace

Symbol intern(std::string_view name) {
    SymbolTable& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.ids.find(name); it != t.ids.end()) return it->second;
    const Symbol id = static_cast<Symbol>(t.ids.size());
    t.names.reserve(t.names.size() + 1);  // so that the push below cannot fail after the insertion
    auto inserted = t.ids.emplace(std::string(name), id).first;
    t.names.push_back(&inserted->first);
    return id;
}

std::optional<Symbol> find_symbol(std::string_view name) {
    SymbolTable& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.ids.find(name); it != t.ids.end()) return it->second;
    return std::nullopt;
}

std::string_view symbol_name(Symbol symbol) {
    SymbolTable& t = table();
    std::lock_guard lock(t.mutex);
    return symbol < t.names.size() ? std::string_view(*t.names[symbol]) : std::string_view();
}

}  // namespace varnel
