// Fuzz target: decimal rounding on arbitrary doubles, precisions and methods.
//
// Each 10 bytes of input are one case: 8 bytes of a binary64 bit pattern, the
// precision, and the method (modulo 3). Checked for every bit pattern:
// - the conversion in equals a plain one-bit-one-digit-at-a-time conversion;
// - decimal rounding equals integer arithmetic on the coefficient;
// - the conversion out equals the C library's correctly rounded strtod;
// - round_value is the composition of the three, and values without a
//   decimal (NaN, infinities, magnitudes above 2**96) come back unchanged;
// - odd symmetry, zero results are +0.0, and rounding a result again to the
//   same precision returns it bit for bit; |DOWN| <= |HALF_UP| <= |UP|.
// The sanitizers watch every shift and multiplication on the way.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/values/rounding.h"
#include "fuzz_check.h"
#include "../support/rounding_reference.h"

namespace varnel {
namespace {

using namespace testing;

Decimal reference_round(Decimal d, RoundingMethod method, std::uint8_t places) {
    if (d.scale <= places) return d;
    const int k = d.scale - places;
    const u128 unit = pow10(k);
    u128 q = d.coefficient / unit;
    const u128 r = d.coefficient % unit;
    if (method == RoundingMethod::UP && r != 0) ++q;
    if (method == RoundingMethod::HALF_UP && r >= unit / 2) ++q;
    return Decimal{q, places, d.negative && q != 0};
}

// The nearest double, ties to even, by way of the C library's decimal parser.
double reference_to_double(Decimal d) {
    if (d.coefficient == 0) return 0.0;
    const std::string text = (d.negative ? "-" : "") + digits(d.coefficient) + "e-" + std::to_string(d.scale);
    return std::strtod(text.c_str(), nullptr);
}

bool same_decimal(const std::optional<Decimal>& a, const std::optional<Decimal>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

void check_case(double v, std::uint8_t places, RoundingMethod method) {
    const std::optional<Decimal> d = to_decimal(v);
    FUZZ_CHECK(same_decimal(d, stepwise_to_decimal(v)));
    const double r = round_value(method, v, places);
    if (!d) {
        FUZZ_CHECK(bits(r) == bits(v));
        return;
    }
    FUZZ_CHECK(d->coefficient < kTwo96 && d->scale <= 28);
    const Decimal rounded = round_decimal(*d, method, places);
    FUZZ_CHECK(rounded == reference_round(*d, method, places));
    const double back = to_double(rounded);
    FUZZ_CHECK(bits(back) == bits(reference_to_double(rounded)));
    FUZZ_CHECK(bits(r) == bits(back));

    const double mirrored = round_value(method, -v, places);
    FUZZ_CHECK(bits(mirrored) == bits(r == 0.0 ? 0.0 : -r));
    FUZZ_CHECK(bits(round_value(method, r, places)) == bits(r));

    const double up = std::fabs(round_value(RoundingMethod::UP, v, places));
    const double down = std::fabs(round_value(RoundingMethod::DOWN, v, places));
    const double half = std::fabs(round_value(RoundingMethod::HALF_UP, v, places));
    FUZZ_CHECK(down <= half && half <= up);
}

}  // namespace
}  // namespace varnel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    constexpr std::size_t kCase = 10;
    for (std::size_t at = 0; at < size || at == 0; at += kCase) {
        std::uint8_t bytes[kCase] = {};
        std::memcpy(bytes, data + at, std::min(kCase, size - at));
        double v;
        std::memcpy(&v, bytes, sizeof v);
        check_case(v, bytes[8], static_cast<RoundingMethod>(bytes[9] % 3));
        if (size == 0) break;
    }
    return 0;
}
