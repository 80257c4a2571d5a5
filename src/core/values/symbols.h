// Process-wide interning of attribute and variable names. A program and the
// demands it runs on refer to names by symbol, so a look-up during execution
// compares integers instead of hashing strings. Symbols are never freed: the
// table grows with the number of distinct names ever seen, not with traffic.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel {

using Symbol = std::uint32_t;

// The symbol of `name`, created on first use. Thread-safe.
[[nodiscard]] Symbol intern(std::string_view name);

// The symbol of `name` if it was ever interned. Thread-safe.
[[nodiscard]] std::optional<Symbol> find_symbol(std::string_view name);

// The name of a symbol that intern() returned. The text lives as long as the
// process (symbols are never freed). Thread-safe.
[[nodiscard]] std::string_view symbol_name(Symbol symbol);

}  // namespace varnel
