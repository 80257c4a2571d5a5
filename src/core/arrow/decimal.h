// Arrow decimals as numbers: a decimal column stores a two's-complement
// integer per row (32, 64, 128 or 256 bits, little-endian), whose value is
// that integer times 10**-scale. A demand holds it as the binary64 nearest to
// that exact value, ties to even, as Python's float(Decimal(...)) gives it:
// never a product or quotient of doubles where either is inexact, which
// misses the nearest double by one unit in the last place for many values.
#pragma once

#include <cstdint>

namespace varnel {

// `words` little-endian 64-bit words of a two's-complement integer (1 to 4
// of them); the nearest double to it times 10**-scale, +-inf beyond the
// largest double, +-0 below the smallest. A zero integer gives +0.0.
[[nodiscard]] double decimal_to_double(const std::uint64_t* words, int count, std::int32_t scale) noexcept;

}  // namespace varnel
