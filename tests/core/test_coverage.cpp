// What a table used of a program, counted by the batch executor as it
// prices, against the reference walk's steps counted one by one.
#include <vector>

#include "core/coverage.h"
#include "core/plan/plan.h"
#include "engine_fixture.h"
#include "random_program.h"

namespace varnel::testing {
namespace {

struct Demands {
    std::vector<UnitaryDemand> items;
    static DemandView at(const void* d, std::size_t i) noexcept { return static_cast<const Demands*>(d)->items[i].view(); }
};

Coverage counted(const Program& program, const Demands& demands, CountBy by) {
    Coverage out(program.registry());
    const auto plan = program.plan();
    EXPECT_TRUE(cover(program.registry(), program.entry(), *plan, demands.items.size(), &demands, &Demands::at, out, {}, by).complete());
    return out;
}

void expect_same(const Coverage& a, const Coverage& b, std::uint32_t seed) {
    EXPECT_EQ(a.demands, b.demands) << seed;
    EXPECT_EQ(a.priced, b.priced) << seed;
    ASSERT_EQ(a.procedures.size(), b.procedures.size()) << seed;
    for (std::size_t s = 0; s < a.procedures.size(); ++s) {
        const ProcedureUse &x = a.procedures[s], &y = b.procedures[s];
        EXPECT_EQ(x.runs, y.runs) << "seed " << seed << " slot " << s;
        EXPECT_EQ(x.undefined, y.undefined) << "seed " << seed << " slot " << s;
        EXPECT_EQ(x.decided, y.decided) << "seed " << seed << " slot " << s;
        EXPECT_EQ(x.abandoned, y.abandoned) << "seed " << seed << " slot " << s;
        EXPECT_EQ(x.none, y.none) << "seed " << seed << " slot " << s;
    }
}

// Random programs of every kind (indexed and scanned branch lists and
// matrices, backtracking, identities, formulas over sub-steps), demands in
// batches that split every way through them.
TEST(Coverage, TheExecutorCountsWhatTheWalkCounts) {
    for (std::uint32_t seed = 0; seed < 300; ++seed) {
        RandomProgram random(seed);
        const Program program = random.build<Program>(30);
        Demands demands;
        for (int d = 0; d < (seed % 10 == 0 ? 1500 : 60); ++d) demands.items.push_back(random.demand());
        ASSERT_LT(program.plan()->max_levels(), plan::kBatchLevels) << seed;
        expect_same(counted(program, demands, CountBy::Fastest), counted(program, demands, CountBy::Walk), seed);
        if (::testing::Test::HasFailure()) return;
    }
}

// A chain deeper than the executor takes in batches is walked; the counts
// still say what ran.
TEST(Coverage, ADeepChainIsCountedByTheWalk) {
    Program program;
    ASSERT_FALSE(program.add(1, ReturnConstant{2.5}).has_value());
    for (ProcedureIndex i = 2; i <= 100; ++i) {
        ASSERT_FALSE(program.add(i, i % 2 ? Procedure{Identity{ProcRef(i - 1)}} : Procedure{Ceil{ProcRef(i - 1)}}).has_value());
    }
    ASSERT_GE(program.plan()->max_levels(), plan::kBatchLevels);
    Demands demands;
    demands.items.resize(5);
    const Coverage c = counted(program, demands, CountBy::Fastest);
    EXPECT_EQ(c.demands, 5u);
    EXPECT_EQ(c.priced, 5u);
    for (const ProcedureUse& use : c.procedures) EXPECT_EQ(use.runs, 5u);
}

}  // namespace
}  // namespace varnel::testing
