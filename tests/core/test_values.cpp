/*
 * Pins down the order of typed values, the conversion between calendar dates and microseconds, and
 * the arithmetic of results. Values compare by kind first and by payload within a kind, with NaN
 * equal to every number. The short helpers build one value of each kind, so that the expectations
 * read as plain comparisons.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/values/result.h"
#include "core/values/values.h"

namespace varnel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TypedValue num(double v) { return TypedValue::number(v); }
TypedValue str(const char* s) { return TypedValue::str(s); }
TypedValue dur(std::int64_t micros) { return TypedValue::duration(BareTimeDelta{micros}); }
TypedValue dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return TypedValue::datetime(from_civil({y, mo, d, h, mi, s, us}));
}
TypedValue ref(const char* name, std::uint64_t id) { return TypedValue::reference(ExternalObject{name, id}); }

// This equality is not transitive: NaN equals both 1 and 5, which differ. Code that sorts or looks
// up numbers has to handle NaN apart.
TEST(TypedValues, NaNIsEqualToEveryNumberAndOrderedByKind) {
    EXPECT_EQ(num(kNaN), num(5.0));
    EXPECT_FALSE(num(kNaN) < num(5.0));
    EXPECT_FALSE(num(5.0) < num(kNaN));
    EXPECT_LT(num(kNaN), str(""));
    EXPECT_EQ(num(-0.0), num(0.0));
    EXPECT_LT(num(-kInf), num(-1.0e308));
    EXPECT_EQ(num(kInf), num(kInf));
}

TEST(TypedValues, CrossKindOrder) {
    // Each of these sets a large value of one kind against a small one of the next, so an order by
    // payload alone would fail.
    EXPECT_LT(num(1.0e308), str(""));
    EXPECT_LT(str("zzz"), dur(-86400LL * 1000000));
    EXPECT_LT(dur(10000LL * 86400 * 1000000), dt(1970, 1, 1));
    EXPECT_LT(dt(9999, 12, 31, 23, 59, 59, 999999), ref("", 0));
    EXPECT_NE(num(1.0), str("1"));
}

TEST(TypedValues, PayloadOrder) {
    EXPECT_LT(str("B"), str("a"));
    EXPECT_LT(str("10"), str("9"));
    EXPECT_GT(str("ab"), str("a"));
    EXPECT_GT(str("\xc3\xa9"), str("z"));  // é after z: bytes compare unsigned
    EXPECT_LT(dur(-1), dur(0));
    EXPECT_LT(dur(0), dur(1));
    EXPECT_LT(ref("a", 2), ref("b", 1));
    EXPECT_LT(ref("a", 1), ref("a", 2));
    EXPECT_EQ(ref("a", 1), ref("a", 1));
    EXPECT_NE(ref("a", 1), ref("A", 1));
    EXPECT_GT(dt(2020, 1, 1, 0, 0, 0, 1), dt(2020, 1, 1));
}

TEST(DateTimes, CivilRoundTripOverTheWholeRange) {
    EXPECT_EQ(BareDateTime{}.micros, from_civil({1970, 1, 1, 0, 0, 0, 0}).micros);
    for (int year : {1, 2, 1600, 1899, 1969, 1970, 2000, 2024, 9999}) {
        for (int month : {1, 2, 3, 12}) {
            // The last microsecond of a day. Before 1970 the count is negative, and a division
            // rounding towards zero would land on the wrong day.
            CivilDateTime c{year, month, month == 2 ? 28 : 31, 23, 59, 59, 999999};
            CivilDateTime back = to_civil(from_civil(c));
            EXPECT_EQ(back.year, c.year);
            EXPECT_EQ(back.month, c.month);
            EXPECT_EQ(back.day, c.day);
            EXPECT_EQ(back.hour, 23);
            EXPECT_EQ(back.second, 59);
            EXPECT_EQ(back.microsecond, 999999);
        }
    }
}

TEST(Results, ArithmeticKeepsTheLeftUndefined) {
    using R = ProcessResult;
    EXPECT_EQ(R::value(2) + R::value(3), R::value(5));
    EXPECT_EQ(R::value(2) - R::value(3), R::value(-1));
    EXPECT_EQ(R::value(3) / R::value(2), R::value(1.5));
    EXPECT_EQ(R::value(1) / R::value(0), R::value(kInf));
    EXPECT_TRUE(std::isnan((R::value(0) / R::value(0)).number()));
    EXPECT_EQ(R::value(1) + R::annotated_undefined("a"), R::annotated_undefined("a"));
    EXPECT_EQ(R::annotated_undefined("a") + R::value(1), R::annotated_undefined("a"));
    EXPECT_EQ(R::annotated_undefined("a") - R::annotated_undefined("b"), R::annotated_undefined("a"));
    // The left operand wins even when it has no annotation and the right one has.
    EXPECT_EQ(R::undefined() * R::annotated_undefined("b"), R::undefined());
    // Negation must flip the sign bit; computing 0 - x would give +0 here.
    EXPECT_TRUE(std::signbit((-R::value(0.0)).number()));
    EXPECT_EQ(-R::annotated_undefined("t"), R::annotated_undefined("t"));
    EXPECT_NE(R::undefined(), R::annotated_undefined(""));
}

}  // namespace
}  // namespace varnel
