// Arrow decimals: their formats, and their values as the nearest double,
// checked against the C library's correctly rounded strtod of the same
// decimal text. (Python's float(Decimal) is the reference of the Python suite.)
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "core/arrow/column_type.h"
#include "core/arrow/decimal.h"

namespace varnel {
namespace {

// The decimal text of a 128-bit two's-complement integer times 10**-scale.
std::string text_of(__int128 n, std::int32_t scale) {
    const bool negative = n < 0;
    // Negating in the unsigned type keeps the lowest value defined: -2**127 has no positive
    // __int128, but wraps here to the magnitude 2**127.
    unsigned __int128 m = negative ? -static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
    std::string digits;
    // The body runs before the test so that zero still yields one digit, "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m != 0);
    // The scale is widened before it is negated, because the negative of -2147483648 does not fit
    // 32 bits. For n = -15 and scale 2 the text is "-15e-2".
    return (negative ? "-" : "") + digits + "e" + std::to_string(-std::int64_t{scale});
}

double converted(__int128 n, std::int32_t scale) {
    std::uint64_t words[2];
    std::memcpy(words, &n, sizeof words);
    return decimal_to_double(words, 2, scale);
}

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(Decimal, RandomValuesAreTheNearestDouble) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 200'000; ++i) {
        // Shifting by 0 to 126 places spreads the magnitudes from full width down to a couple of
        // bits; unshifted random words would nearly all be huge.
        const int shift = static_cast<int>(rng() % 127);
        auto n = static_cast<__int128>((static_cast<unsigned __int128>(rng()) << 64 | rng()) >> shift);
        if (rng() & 1) n = -n;
        // Scales run from -350 to 349, far enough to reach infinity at one end and subnormals and
        // zero at the other.
        const auto scale = static_cast<std::int32_t>(static_cast<int>(rng() % 700) - 350);
        const std::string text = text_of(n, scale);
        ASSERT_EQ(bits(converted(n, scale)), bits(std::strtod(text.c_str(), nullptr))) << text;
    }
}

TEST(Decimal, EdgesOfTheWidthsAndTheDoubles) {
    EXPECT_EQ(bits(converted(0, 5)), bits(0.0));
    // Zero has to stay zero even where the power of ten alone, 10**400, overflows a double.
    EXPECT_EQ(bits(converted(0, -400)), bits(0.0));
    EXPECT_EQ(converted(1, -309), HUGE_VAL);
    EXPECT_EQ(converted(-1, -309), -HUGE_VAL);
    // An underflowing negative keeps its sign, so this compares bits.
    EXPECT_EQ(bits(converted(-1, 400)), bits(-0.0));
    EXPECT_EQ(converted(1, 2'147'483'647), 0.0);
    EXPECT_EQ(converted(1, -2'147'483'647 - 1), HUGE_VAL);
    EXPECT_EQ(converted(5, 324), 5e-324);  // the smallest subnormal
    // 2e-324 is less than half the smallest subnormal (about 4.94e-324), so it rounds to zero,
    // while 5e-324 above rounds to that subnormal.
    EXPECT_EQ(converted(2, 324), 0.0);
    // 2**127 is out of range for the signed type, so -2**126 is doubled instead.
    const __int128 most_negative = -static_cast<__int128>(static_cast<unsigned __int128>(1) << 126) * 2;
    EXPECT_EQ(converted(most_negative, 0), -std::ldexp(1.0, 127));
    // Past 2**53, a quotient of doubles would be a unit off; 2**53 + 1 is a tie.
    EXPECT_EQ(converted((__int128{1} << 53) + 1, 0), 9007199254740992.0);
    // Also a tie, between 2**53 + 2 and 2**53 + 4; the even significand is the upper one, so this
    // tie goes up where the previous went down.
    EXPECT_EQ(converted((__int128{1} << 53) + 3, 0), 9007199254740996.0);
    // Four words: 2**255 - 1 and -2**255.
    std::uint64_t words[4] = {~0ull, ~0ull, ~0ull, ~0ull >> 1};
    // 255 one bits exceed a double's 53, so rounding carries into the next power of two.
    EXPECT_EQ(decimal_to_double(words, 4, 0), std::ldexp(1.0, 255));
    const std::uint64_t lowest[4] = {0, 0, 0, 1ull << 63};
    EXPECT_EQ(decimal_to_double(lowest, 4, 76), std::strtod("-57896044618658097711785492504343953926634992332820282019728792003956564819968e-76", nullptr));
    // A single word is signed too: all ones is -1, and scale 2 makes it -0.01.
    const std::uint64_t minus_one[1] = {~0ull};
    EXPECT_EQ(decimal_to_double(minus_one, 1, 2), -0.01);
}

TEST(Decimal, Formats) {
    struct Case {
        const char* format;
        Encoding encoding;  // Null: refused
        std::int32_t scale;
    };
    // The third number is the width in bits, 128 when left out. Pairs such as 9 and 10 digits at
    // 32 bits probe each precision limit; a scale may be negative or exceed the precision.
    const Case cases[] = {
        {"d:5,2", Encoding::Decimal128, 2},        {"d:38,-3", Encoding::Decimal128, -3},
        {"d:9,2,32", Encoding::Decimal32, 2},      {"d:18,40,64", Encoding::Decimal64, 40},
        {"d:76,0,256", Encoding::Decimal256, 0},   {"d:1,-2147483648,256", Encoding::Decimal256, -2147483647 - 1},
        {"d:10,2,32", Encoding::Null, 0},          {"d:39,2", Encoding::Null, 0},
        {"d:77,2,256", Encoding::Null, 0},         {"d:0,0", Encoding::Null, 0},
        {"d:5", Encoding::Null, 0},                {"d:5,", Encoding::Null, 0},
        {"d:5,2,", Encoding::Null, 0},             {"d:5,2,100", Encoding::Null, 0},
        {"d:5,2,128,", Encoding::Null, 0},         {"d:,2", Encoding::Null, 0},
        {"d:5,2x", Encoding::Null, 0},             {"d:5,2,-128", Encoding::Null, 0},
        {"d:5,99999999999", Encoding::Null, 0},    {"d5,2", Encoding::Null, 0},
    };
    for (const Case& c : cases) {
        const ArrowSchema schema{c.format, "x", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr};
        Checked<ColumnType> type = parse_column_type(schema, ColumnPlace{"x"});
        if (c.encoding == Encoding::Null) {
            // ASSERT stops here if the format was accepted, since the next lines read the error.
            ASSERT_FALSE(type.ok()) << c.format;
            EXPECT_EQ(type.error().kind, ColumnErrorKind::Type) << c.format;
            // rfind from position 0 can match only at the start, making this a prefix test that
            // leaves the rest of the message free.
            EXPECT_EQ(type.error().message.rfind(std::string("Column 'x': unsupported Arrow type '") + c.format + "'", 0), 0u)
                << type.error().message;
            continue;
        }
        ASSERT_TRUE(type.ok()) << c.format << ": " << type.error().message;
        EXPECT_EQ(type.value().encoding, c.encoding) << c.format;
        EXPECT_EQ(type.value().scale, c.scale) << c.format;
        EXPECT_EQ(type.value().kind(), TypedKind::Number);
    }
}

}  // namespace
}  // namespace varnel
