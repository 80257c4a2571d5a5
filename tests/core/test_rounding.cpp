// Decimal rounding: method names, the conversion of doubles into decimals
// (checked against a plain step-by-step transcription of the recipe), decimal
// rounding, the conversion back, and properties over many doubles.
#include "core/values/rounding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../support/rounding_reference.h"

namespace varnel {
namespace {

using namespace testing;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr RoundingMethod kUp = RoundingMethod::UP;
constexpr RoundingMethod kDown = RoundingMethod::DOWN;
constexpr RoundingMethod kHalfUp = RoundingMethod::HALF_UP;
constexpr RoundingMethod kMethods[] = {kUp, kDown, kHalfUp};

std::string describe(const std::optional<Decimal>& d) {
    if (!d) return "none";
    return std::string(d->negative ? "-" : "+") + digits(d->coefficient) + "e-" + std::to_string(d->scale);
}

double parsed(const std::string& text) {
    double v = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// Doubles of every kind: raw bit patterns over all exponents, prices with a
// few decimals, and values spread over the decades rounding sees.
std::vector<double> sample_doubles(std::size_t per_kind) {
    std::mt19937_64 gen(20240611);
    std::vector<double> out;
    for (std::size_t i = 0; i < per_kind; ++i) {
        out.push_back(std::bit_cast<double>(gen()));
        const auto cents = static_cast<double>(gen() % 100000000000ull);
        const int places = static_cast<int>(gen() % 9);
        out.push_back((gen() & 1 ? -1.0 : 1.0) * cents / std::pow(10.0, places));
        const double unit = static_cast<double>(gen() >> 11) * 0x1p-53;
        out.push_back(unit * std::pow(10.0, static_cast<int>(gen() % 60) - 31));
    }
    return out;
}

// --- names ---------------------------------------------------------------

TEST(RoundingMethodNames, ParsesTheThreeNamesExactly) {
    EXPECT_EQ(parse_method("UP"), kUp);
    EXPECT_EQ(parse_method("DOWN"), kDown);
    EXPECT_EQ(parse_method("HALF-UP"), kHalfUp);
    for (const char* refused : {"HALF_UP", "half-up", "up", " UP", "UP ", "", "HALF-UP "}) {
        EXPECT_EQ(parse_method(refused), std::nullopt) << '"' << refused << '"';
    }
    EXPECT_EQ(parse_method(std::string_view("UP\0", 3)), std::nullopt);
}

// --- whole rounding ------------------------------------------------------

struct RoundCase {
    double value;
    int places;
    RoundingMethod method;
    double expected;
};

TEST(RoundingValues, RoundsInDecimal) {
    const RoundCase cases[] = {
        {2.675, 2, kHalfUp, 2.68},
        {2.675, 3, kHalfUp, 2.675},
        {1.005, 2, kHalfUp, 1.01},
        {9.995, 2, kHalfUp, 10.0},
        {0.125, 2, kHalfUp, 0.13},
        {-0.125, 2, kHalfUp, -0.13},
        {1.231, 2, kUp, 1.24},
        {-1.231, 2, kUp, -1.24},
        {1.1, 2, kUp, 1.1},
        {2.5, 0, kDown, 2.0},
        {-2.5, 0, kDown, -2.0},
        {-2.5, 0, kHalfUp, -3.0},
        {0.1 + 0.2, 10, kUp, 0.3},
        {0.1 + 0.2, 30, kDown, 0.3},
        {123456789.12345679, 28, kDown, 123456789.1234568},
        {123456789.12345679, 255, kUp, 123456789.1234568},
        {1e-30, 2, kUp, 0.0},
        {1e-20, 2, kUp, 0.01},
        {1e-20, 20, kDown, 1e-20},
        {1e-20, 19, kHalfUp, 0.0},
        {1.0 + 0x1p-52, 0, kUp, 1.0},
        // Values with no decimal are left alone.
        {kInf, 2, kUp, kInf},
        {-kInf, 0, kHalfUp, -kInf},
        {0x1p96, 0, kUp, 0x1p96},
        {std::nextafter(0x1p96, kInf), 0, kDown, std::nextafter(0x1p96, kInf)},
        {-1e300, 2, kHalfUp, -1e300},
        {std::numeric_limits<double>::max(), 2, kUp, std::numeric_limits<double>::max()},
    };
    for (const auto& c : cases) {
        const double got = round_value(c.method, c.value, static_cast<std::uint8_t>(c.places));
        EXPECT_EQ(bits(got), bits(c.expected)) << c.value << " at " << c.places << " method "
                                               << static_cast<int>(c.method) << " gave " << got;
    }
}

// Digits cut one at a time round twice; carrying the decimal back through
// binary arithmetic misses by an ulp. Neither may show.
TEST(RoundingValues, NoDoubleRoundingAndExactReturn) {
    const RoundCase cases[] = {
        {4353293.98, 2, kUp, 4353293.98},
        {-4479764722.79106, 8, kDown, -4479764722.79106},
        {378808.53019451187, 10, kHalfUp, 378808.5301945119},
        {290020.5999723484, 12, kUp, 290020.5999723484},
    };
    for (const auto& c : cases) {
        const double got = round_value(c.method, c.value, static_cast<std::uint8_t>(c.places));
        EXPECT_EQ(bits(got), bits(c.expected)) << c.value << " at " << c.places << " gave " << got;
    }
}

// A price written with at most 15 significant digits is the decimal it was
// written as: the result is that decimal rounded in integers, parsed back.
TEST(RoundingValues, WrittenPricesRoundAsWritten) {
    std::mt19937_64 gen(5);
    int failures = 0;
    for (int i = 0; i < 5000; ++i) {
        const int digit_count = 1 + static_cast<int>(gen() % 15);
        const std::uint64_t coefficient = 1 + gen() % (static_cast<std::uint64_t>(pow10(digit_count)) - 1);
        const int scale = static_cast<int>(gen() % static_cast<std::uint64_t>(std::min(15, digit_count + 3)));
        const std::string written = std::to_string(coefficient) + "e-" + std::to_string(scale);
        const double price = (gen() & 1 ? -1.0 : 1.0) * parsed(written);
        for (int places = 0; places <= 15; ++places) {
            for (const auto method : kMethods) {
                std::uint64_t q = coefficient;
                int kept = scale;
                if (scale > places) {
                    const auto unit = static_cast<std::uint64_t>(pow10(scale - places));
                    const std::uint64_t r = coefficient % unit;
                    q = coefficient / unit;
                    if ((method == kUp && r != 0) || (method == kHalfUp && 2 * r >= unit)) ++q;
                    kept = places;
                }
                const double magnitude = parsed(std::to_string(q) + "e-" + std::to_string(kept));
                const double expected = q == 0 ? 0.0 : std::copysign(magnitude, price);
                const double got = round_value(method, price, static_cast<std::uint8_t>(places));
                if (bits(got) != bits(expected) && ++failures <= 10) {
                    ADD_FAILURE() << price << " at " << places << " method " << static_cast<int>(method) << " gave "
                                  << got << " instead of " << expected;
                }
            }
        }
    }
}

TEST(RoundingValues, ZeroResultsArePositive) {
    for (const auto& [value, places, method] : {std::tuple{-0.001, 2, kHalfUp}, std::tuple{-0.0, 2, kDown},
                                                std::tuple{-0.0, 0, kUp}, std::tuple{-1e-30, 5, kUp},
                                                std::tuple{-0.4, 0, kDown}, std::tuple{-0.004, 2, kHalfUp}}) {
        const double got = round_value(method, value, static_cast<std::uint8_t>(places));
        EXPECT_EQ(bits(got), bits(0.0)) << value << " at " << places;
    }
}

TEST(RoundingValues, NaNKeepsItsBits) {
    const double payload = std::bit_cast<double>(std::uint64_t{0xfff8'0000'dead'beefull});
    for (const double nan : {kNaN, -kNaN, payload}) {
        for (const auto method : kMethods) EXPECT_EQ(bits(round_value(method, nan, 2)), bits(nan));
    }
}

// --- conversion in -------------------------------------------------------

TEST(RoundingToDecimal, KeepsTheDigitsADoubleCarries) {
    struct Case {
        double value;
        std::optional<Decimal> expected;
    };
    const Case cases[] = {
        {2.675, Decimal{2675, 3, false}},
        {-2.675, Decimal{2675, 3, true}},
        {0.1 + 0.2, Decimal{3, 1, false}},
        {1.0 + 0x1p-52, Decimal{1, 0, false}},
        {1e-30, Decimal{0, 0, false}},
        {-1e-30, Decimal{0, 0, true}},
        {1e-20, Decimal{1, 20, false}},
        {123456789.12345679, Decimal{1234567891234568, 7, false}},
        {4353293.98, Decimal{435329398, 2, false}},
        {-0.0, Decimal{0, 0, true}},
        // Whole numbers keep every digit.
        {1e28, Decimal{static_cast<u128>(1e28), 0, false}},
        // Rounding once up to 2**52 takes one digit more...
        {0.4503599627370496, Decimal{45035996273705, 14, false}},
        // ...unless no digit is left to drop.
        {4503599627370495.5, Decimal{kTwo52, 0, false}},
        // An exact half of the last digit kept rounds up.
        {1e15 + 0.5, Decimal{1000000000000001, 0, false}},
        // Beyond 28 places: one digit left vanishes, a carry can keep it.
        {9e-29, Decimal{0, 0, false}},
        {0.9999999999e-28, Decimal{1, 28, false}},
        {1.5e-28, Decimal{2, 28, false}},
        // The largest magnitude with a decimal loses bits to the division by five.
        {0x1p96, Decimal{kTwo96 - 6, 0, false}},
        {0x1p95, Decimal{kTwo95, 0, false}},
        {std::nextafter(0x1p96, kInf), std::nullopt},
        {kInf, std::nullopt},
        {kNaN, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(to_decimal(c.value)), describe(c.expected)) << c.value;
    }
}

TEST(RoundingToDecimal, MatchesTheStepwiseConversion) {
    std::vector<double> values = sample_doubles(20000);
    // Every binade of subnormals and normals, at its edges.
    for (int e = -1074; e <= 97; ++e) {
        const double p = std::ldexp(1.0, e);
        for (const double v : {p, std::nextafter(p, 0.0), std::nextafter(p, kInf), p * 1.5}) {
            values.push_back(v);
            values.push_back(-v);
        }
    }
    // Tiny prices keep digits close to the 28th place, where the rounding one
    // digit at a time beyond it tips about one value in ten thousand.
    std::mt19937_64 gen(99);
    for (int i = 0; i < 200000; ++i) {
        const auto mantissa = static_cast<double>(gen() >> 11) * 0x1p-53 + 1.0;
        values.push_back(std::ldexp(mantissa, -30 + static_cast<int>(gen() % 4)));
    }
    // Where values start to vanish beyond 28 places.
    for (double v = 7.9e-29; v < 1.1e-28; v += 0.01e-29) {
        values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, kInf)});
    }
    for (std::uint64_t f = 1; f < 4096; f = f * 3 + 1) values.push_back(std::bit_cast<double>(f));
    values.push_back(std::numeric_limits<double>::denorm_min());
    values.push_back(std::numeric_limits<double>::max());
    int failures = 0;
    for (const double v : values) {
        const auto got = to_decimal(v);
        const auto want = stepwise_to_decimal(v);
        if (describe(got) != describe(want) && ++failures <= 10) {
            ADD_FAILURE() << std::hexfloat << v << ": " << describe(got) << " instead of " << describe(want);
        }
    }
}

// --- decimal rounding ----------------------------------------------------

TEST(RoundingDecimal, RoundsTheCoefficient) {
    struct Case {
        Decimal value;
        int places;
        RoundingMethod method;
        Decimal expected;
    };
    const Case cases[] = {
        {{1231, 3, false}, 2, kUp, {124, 2, false}},
        {{1231, 3, true}, 2, kUp, {124, 2, true}},
        {{1230, 3, false}, 2, kUp, {123, 2, false}},
        {{1239, 3, false}, 2, kDown, {123, 2, false}},
        {{1235, 3, false}, 2, kHalfUp, {124, 2, false}},
        {{123449999, 7, false}, 2, kHalfUp, {1234, 2, false}},
        {{25, 1, true}, 0, kDown, {2, 0, true}},
        {{25, 1, true}, 0, kHalfUp, {3, 0, true}},
        {{1, 3, true}, 2, kHalfUp, {0, 2, false}},
        {{1, 3, true}, 2, kUp, {1, 2, true}},
        {{1, 28, false}, 0, kUp, {1, 0, false}},
        {{5, 28, false}, 27, kHalfUp, {1, 27, false}},
        {{4, 28, false}, 27, kHalfUp, {0, 27, false}},
        // Few enough places already: unchanged, a negative zero included.
        {{1231, 3, false}, 3, kUp, {1231, 3, false}},
        {{1231, 3, false}, 28, kDown, {1231, 3, false}},
        {{0, 0, true}, 2, kDown, {0, 0, true}},
        // Coefficients beyond 64 bits.
        {{kTwo96 - 1, 28, false}, 0, kDown, {7, 0, false}},
        {{kTwo96 - 1, 28, false}, 0, kHalfUp, {8, 0, false}},
        {{kTwo96 - 1, 1, false}, 0, kUp, {(kTwo96 - 1) / 10 + 1, 0, false}},
    };
    for (const auto& c : cases) {
        const Decimal got = round_decimal(c.value, c.method, static_cast<std::uint8_t>(c.places));
        EXPECT_EQ(describe(got), describe(c.expected)) << describe(c.value) << " to " << c.places;
    }
}

// --- conversion out ------------------------------------------------------

TEST(RoundingToDouble, IsTheNearestDouble) {
    std::mt19937_64 gen(7);
    for (int i = 0; i < 50000; ++i) {
        const auto scale = static_cast<std::uint8_t>(gen() % 29);
        u128 c = gen() >> (gen() % 64);
        if (i % 4 == 0) c = (c << 32 | gen() >> 32) % kTwo96;
        const bool negative = gen() & 1;
        const double expected = parsed(digits(c) + "e-" + std::to_string(scale));
        const double got = to_double(Decimal{c, scale, negative});
        EXPECT_EQ(bits(got), bits(c == 0 ? 0.0 : negative ? -expected : expected))
            << digits(c) << "e-" << int{scale};
    }
    // Ties go to even.
    EXPECT_EQ(to_double(Decimal{(u128{1} << 53) + 1, 0, false}), 0x1p53);
    EXPECT_EQ(to_double(Decimal{(u128{1} << 53) + 3, 0, false}), 0x1p53 + 4);
    EXPECT_EQ(to_double(Decimal{kTwo96 - 6, 0, true}), -0x1p96);
}

// round_value takes a 64-bit shortcut for the magnitudes prices have; it must
// agree bit for bit with the stepwise decimal rounded in integers and parsed
// back, above all where the shortcut hands over: at the edges of its
// magnitudes, where the coefficient reaches 2**52 at one place more, at
// midpoints, and where the places it keeps leave the exact powers of ten.
TEST(RoundingValues, AgreesWithTheStepwiseDecimalRoundedAndParsed) {
    std::vector<double> values = sample_doubles(2000);
    auto around = [&](double v, int ulps) {
        double lo = v, hi = v;
        values.push_back(v);
        for (int i = 0; i < ulps; ++i) {
            lo = std::nextafter(lo, -kInf);
            hi = std::nextafter(hi, kInf);
            values.insert(values.end(), {lo, hi});
        }
    };
    for (int j = 0; j <= 26; ++j) {
        for (const double c : {0x1p52 - 0.5, 0x1p52, 0x1p52 + 0.5}) around(c / std::pow(10.0, j), 6);
    }
    for (int e = -32; e <= 52; ++e) around(std::ldexp(1.0, e), 2);
    for (const double tie : {0.125, 2.675, 1.005, 0.5, 1.5, 9.995, 123.4565, 0.045, 1e-9 * 5, 4503599627370495.5}) {
        around(tie, 2);
    }
    std::mt19937_64 gen(31);
    for (int i = 0; i < 3000; ++i) {  // prices and their products with rates, as a price list makes them
        const double cents = static_cast<double>(gen() % 10000000) / 100.0;
        values.push_back(cents * (1.0 + static_cast<double>(gen() % 10000) / 10000.0));
    }
    for (int i = 0; i < 1000; ++i) {  // scaled values just beyond the margin of the clear case, at every magnitude it takes
        const double units = static_cast<double>(gen() >> (28 + gen() % 36));
        for (const double offset : {0x1p-8, 0.5 - 0x1p-8, 0.5 + 0x1p-8, 1 - 0x1p-8, 0x1p-7, 0.5 + 0x1p-7}) {
            for (const double power : {1.0, 100.0, 1e4, 1e9}) values.push_back((units + offset) / power);
        }
    }
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i) values.push_back(-values[i]);
    values.insert(values.end(), {0.0, -0.0});

    int failures = 0;
    for (const double v : values) {
        const std::optional<Decimal> d = stepwise_to_decimal(v);
        for (const int places : {0, 1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 19, 20, 22, 23, 25, 28, 255}) {
            for (const auto method : kMethods) {
                double expected = v;
                if (d) {
                    Decimal r = *d;
                    if (r.scale > places) {
                        const u128 unit = pow10(r.scale - places);
                        const u128 rest = r.coefficient % unit;
                        r.coefficient /= unit;
                        if ((method == kUp && rest != 0) || (method == kHalfUp && 2 * rest >= unit)) ++r.coefficient;
                        r.scale = static_cast<std::uint8_t>(places);
                    }
                    const double magnitude = parsed(digits(r.coefficient) + "e-" + std::to_string(r.scale));
                    expected = r.coefficient == 0 ? 0.0 : r.negative ? -magnitude : magnitude;
                }
                const double got = round_value(method, v, static_cast<std::uint8_t>(places));
                if (bits(got) != bits(expected) && ++failures <= 10) {
                    ADD_FAILURE() << std::hexfloat << v << " at " << places << " method " << static_cast<int>(method)
                                  << " gave " << got << " instead of " << expected;
                }
            }
        }
    }
}

// Built without fused multiply-adds: a fused a * b + c rounds once, and
// here gives -2**-60 instead of 0.
TEST(RoundingValues, ProductsAndSumsRoundEachOnItsOwn) {
    volatile double a = 1 + 0x1p-30, b = 1 - 0x1p-30, c = -1;
    const double x = a, y = b, z = c;
    EXPECT_EQ(x * y + z, 0.0);
}

// --- properties ----------------------------------------------------------

TEST(RoundingProperties, SymmetricAndIdempotent) {
    const std::vector<double> values = sample_doubles(3000);
    int failures = 0;
    auto fail = [&](double v, int places, RoundingMethod m, const char* what, double got, double want) {
        if (++failures <= 10) {
            ADD_FAILURE() << what << ": " << std::hexfloat << v << " at " << places << " method "
                          << static_cast<int>(m) << " gave " << got << " instead of " << want;
        }
    };
    for (const double v : values) {
        for (int places = 0; places <= 30; ++places) {
            const auto p = static_cast<std::uint8_t>(places);
            double magnitude[3] = {};
            for (const auto method : kMethods) {
                const double r = round_value(method, v, p);
                const double r_neg = round_value(method, -v, p);
                const double mirrored = r == 0.0 ? 0.0 : -r;
                if (bits(r_neg) != bits(mirrored)) fail(v, places, method, "odd symmetry", r_neg, mirrored);
                const double again = round_value(method, r, p);
                if (bits(again) != bits(r)) fail(v, places, method, "idempotence", again, r);
                if (!to_decimal(v) && bits(r) != bits(v)) fail(v, places, method, "no decimal", r, v);
                magnitude[static_cast<int>(method)] = std::fabs(r);
            }
            const double up = magnitude[0], down = magnitude[1], half = magnitude[2];
            if (std::isfinite(v) && !(down <= half && half <= up)) fail(v, places, kHalfUp, "order", half, up);
        }
    }
}

TEST(RoundingProperties, SubnormalsAndExtremes) {
    const double denorm_min = std::numeric_limits<double>::denorm_min();
    const double norm_min = std::numeric_limits<double>::min();
    for (const double v : {denorm_min, 2 * denorm_min, std::nextafter(norm_min, 0.0), norm_min, 1e-300, 1e-29}) {
        for (const auto method : kMethods) {
            for (const int places : {0, 2, 28, 255}) {
                EXPECT_EQ(bits(round_value(method, v, static_cast<std::uint8_t>(places))), bits(0.0)) << v;
                EXPECT_EQ(bits(round_value(method, -v, static_cast<std::uint8_t>(places))), bits(0.0)) << -v;
            }
        }
    }
    // Just above one unit of the 28th place the value is kept, UP then keeps a unit of any place.
    EXPECT_EQ(round_value(kUp, 1e-28, 28), 1e-28);
    EXPECT_EQ(round_value(kUp, 1e-28, 0), 1.0);
    EXPECT_EQ(round_value(kUp, -1e-28, 3), -0.001);
    // Large integers are already whole: no places to cut.
    for (const double v : {0x1p53, 0x1p53 + 2, 0x1p64, 0x1p95, 0x1p96 - 0x1p43, 0x1p96}) {
        for (const auto method : kMethods) EXPECT_EQ(round_value(method, v, 0), v) << std::hexfloat << v;
    }
}

}  // namespace
}  // namespace varnel
