#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace varnel {
namespace {

bool same_value(const std::optional<ValueView>& a, const std::optional<ValueView>& b) {
    if (!a || !b) return !a && !b;
    return a->kind == b->kind && compare(*a, *b) == std::strong_ordering::equal && a->text == b->text;
}

// Reading a name for many demands at once gives what each demand's own
// look-up gives, whatever order each keeps its names in: alike, shuffled,
// missing the name, or long enough to be kept sorted.
TEST(DemandGather, EachRowGetsItsOwnValue) {
    std::vector<UnitaryDemand> demands;
    for (int i = 0; i < 40; ++i) {
        std::vector<std::pair<std::string, TypedValue>> attrs{{"brand", TypedValue::str(std::string(1 + i % 3, static_cast<char>('a' + i % 7)))},
                                                              {"weight", TypedValue::number(i * 0.5)},
                                                              {"size", TypedValue::number(i)}};
        if (i % 5 == 1) std::swap(attrs[0], attrs[2]);
        if (i % 5 == 2) attrs.erase(attrs.begin());
        if (i % 5 == 3) {
            for (int extra = 0; extra < 10; ++extra) attrs.emplace_back(std::string(1, static_cast<char>('k' + extra)), TypedValue::number(extra));
        }
        demands.push_back(testing::demand_with(attrs));
    }
    std::vector<const UnitaryDemand*> pointers;
    for (const UnitaryDemand& d : demands) pointers.push_back(&d);
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < demands.size(); r += 1 + r % 2) rows.push_back(r);
    for (const char* name : {"brand", "weight", "size", "o", "absent"}) {
        // Raw memory, as a batch's working memory is: every row asked is written whole.
        std::vector<unsigned char> raw(sizeof(std::optional<ValueView>) * demands.size(), 0xbe);
        auto* out = reinterpret_cast<std::optional<ValueView>*>(raw.data());
        UnitaryDemand::gather(pointers.data(), intern(name), rows, out);
        for (const std::uint32_t r : rows) {
            EXPECT_TRUE(same_value(out[r], demands[r].attr(intern(name)))) << name << " row " << r;
        }
    }
}

}  // namespace
}  // namespace varnel
