/*
 * Builds demands and small registries in memory and checks which predicates hold and which branch
 * ends up answering. The predicate tests call the evaluator directly, while the branching tests
 * register procedures by index and run one of them as the root. Two kinds of undefined outcome are
 * kept apart: an ordinary undefined result, which ends the search, and the exhausted signal of a
 * matrix or backtracking branch, which sends an enclosing backtracking branch on to its next
 * choice. Procedures refer to each other by index, and each test adds the callees before their
 * callers.
 */
#include <gtest/gtest.h>

#include <limits>

#include "engine_fixture.h"

namespace varnel {
namespace {

using namespace varnel::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool holds(const Predicate& p, const UnitaryDemand& d) { return execute_predicate(p, d.view()); }

TEST(Predicates, RangesIncludeTheStartAndExcludeTheEnd) {
    ValidityPredicate january{day(2024, 1, 1), day(2024, 2, 1)};
    EXPECT_TRUE(holds(january, demand_with({}, 1, day(2024, 1, 1))));
    EXPECT_FALSE(holds(january, demand_with({}, 1, day(2024, 2, 1))));
    // Execution tests the start date, not the date.
    StartDatePredicate exec{day(2024, 1, 1), day(2024, 2, 1)};
    EXPECT_FALSE(holds(exec, demand_with({}, 1, day(2024, 1, 5), day(2023, 1, 1))));
    EXPECT_TRUE(holds(exec, demand_with({}, 1, day(2023, 1, 5), day(2024, 1, 1))));

    // The same bound of 10 rejects a quantity of 10 as an end and accepts it as a start, so
    // adjoining ranges share no quantity and leave no gap.
    EXPECT_TRUE(holds(QuantityPredicate{std::nullopt, 10.0}, demand_with({}, 9.99)));
    EXPECT_FALSE(holds(QuantityPredicate{std::nullopt, 10.0}, demand_with({}, 10)));
    EXPECT_TRUE(holds(QuantityPredicate{10.0, std::nullopt}, demand_with({}, 10)));
    // With neither bound set nothing is compared, so even NaN passes. One bound is enough to
    // reject it, because ordered comparisons with NaN are false.
    EXPECT_TRUE(holds(QuantityPredicate{}, demand_with({}, kNaN)));
    EXPECT_FALSE(holds(QuantityPredicate{std::nullopt, 10.0}, demand_with({}, kNaN)));
    EXPECT_FALSE(holds(QuantityPredicate{0.0, std::nullopt}, demand_with({}, kNaN)));
}

TEST(Predicates, AttributesCompareAcrossKinds) {
    const Symbol size = intern("size");
    UnitaryDemand number = demand_with({{"size", TypedValue::number(3)}});
    UnitaryDemand text = demand_with({{"size", TypedValue::str("3")}});
    UnitaryDemand none;
    // A range without bounds still requires the attribute to be present.
    EXPECT_FALSE(holds(AttributeInRangePredicate{size, {}, {}}, none));
    EXPECT_TRUE(holds(AttributeInRangePredicate{size, {}, {}}, text));
    AttributeInRangePredicate one_to_five{size, TypedValue::number(1), TypedValue::number(5)};
    EXPECT_TRUE(holds(one_to_five, number));
    // Text "3" is not converted to the number 3, which would lie between 1 and 5. It fails here on
    // the upper bound and passes below with the lower bound alone, so text orders after these
    // numbers.
    EXPECT_FALSE(holds(one_to_five, text));
    EXPECT_TRUE(holds(AttributeInRangePredicate{size, TypedValue::number(1), {}}, text));
    EXPECT_TRUE(holds(MatchesAttributesPredicate{size, TypedValue::number(3)}, number));
    EXPECT_FALSE(holds(MatchesAttributesPredicate{size, TypedValue::number(3)}, text));
    EXPECT_FALSE(holds(MatchesAttributesPredicate{size, TypedValue::number(3)}, none));
}

// A program with constants 1 (5.0), 2 (6.0), an exhausted nested backtracking
// branch 3 and a matrix without rows 4.
Registry base_program() {
    // Tests number their own procedures from 10 up, clear of the indices 1 to 4 taken here.
    Registry registry;
    add(registry, 1, ReturnConstant{5});
    add(registry, 2, ReturnConstant{6});
    add(registry, 3, MatchBacktrackingBranch{});
    add(registry, 4, Matrix{});
    return registry;
}

TEST(Branching, FirstMatchingBranchDecidesWithoutBacktracking) {
    Registry registry = base_program();
    // Quantity 10 falls outside the excluded end of the first branch, so procedure 2 answers 6.
    add(registry, 10, MatchBranch{{{QuantityPredicate{std::nullopt, 10.0}, 1}, {OtherwisePredicate{}, 2}}});
    EXPECT_EQ(run(registry, 10, demand_with({}, 10)), ProcessResult::value(6));
    add(registry, 11, ReturnUndefined{"first"});
    // Both branches match, but the first commits: its undefined result stands although procedure 1
    // would give 5.
    add(registry, 12, MatchBranch{{{OtherwisePredicate{}, 11}, {OtherwisePredicate{}, 1}}});
    EXPECT_EQ(run(registry, 12), titled("first"));
    add(registry, 13, MatchBranch{});
    EXPECT_EQ(run(registry, 13), titled("No branch matched"));
    // With no backtracking branch above it, the matrix's signal surfaces as an undefined result
    // under the matrix's own title.
    add(registry, 14, MatchBranch{{{OtherwisePredicate{}, 4}}});
    EXPECT_EQ(run(registry, 14), titled("Not matched row in matrix"));
}

TEST(Branching, BacktrackingTriesTheNextMatchingBranch) {
    Registry registry = base_program();
    add(registry, 10, MatchBacktrackingBranch{{{OtherwisePredicate{}, 4}, {OtherwisePredicate{}, 1}}});
    EXPECT_EQ(run(registry, 10), ProcessResult::value(5));
    add(registry, 11, MatchBacktrackingBranch{{{OtherwisePredicate{}, 4}, {OtherwisePredicate{}, 4}}});
    // Once its choices run out, the branch answers with its own title, not that of the matrix it
    // tried last.
    EXPECT_EQ(run(registry, 11), titled("No matching branch"));
    // An exhausted nested backtracking branch signals its parent.
    add(registry, 12, MatchBacktrackingBranch{{{OtherwisePredicate{}, 3}, {OtherwisePredicate{}, 2}}});
    EXPECT_EQ(run(registry, 12), ProcessResult::value(6));
    // A committing branch below gives its undefined result; no backtracking.
    add(registry, 13, MatchBranch{});
    add(registry, 14, MatchBacktrackingBranch{{{OtherwisePredicate{}, 13}, {OtherwisePredicate{}, 1}}});
    EXPECT_EQ(run(registry, 14), titled("No branch matched"));
    // The signal passes through every other kind on its way up.
    add(registry, 15, SetEnv{env({{"x", 1}}), 4});
    add(registry, 16, Identity{15});
    add(registry, 17, Round{2, RoundingMethod::HALF_UP, 16});
    add(registry, 18, MatchBranch{{{OtherwisePredicate{}, 17}}});
    // The path is 19, 18, 17, 16, 15, 4. The rounding, identity, environment and committing branch
    // must all hand the signal on unchanged, or procedure 2 would never be tried.
    add(registry, 19, MatchBacktrackingBranch{{{OtherwisePredicate{}, 18}, {OtherwisePredicate{}, 2}}});
    EXPECT_EQ(run(registry, 19), ProcessResult::value(6));
    // Branches whose predicate fails are skipped.
    add(registry, 20, MatchBacktrackingBranch{{{QuantityPredicate{100.0, {}}, 1}, {OtherwisePredicate{}, 2}}});
    EXPECT_EQ(run(registry, 20), ProcessResult::value(6));
}

TEST(Branching, DeepBacktrackingDoesNotWrapTheLevel) {
    // 1,000 nested backtracking branches, each of which first tries an
    // exhausted matrix; the innermost finally answers.
    Registry registry = base_program();
    // Each pass wraps the previous procedure, so the last one added, 1099, is the outermost, and
    // the value 5 can come from the bottom alone.
    ProcedureIndex inner = 1;
    for (ProcedureIndex i = 100; i < 1100; ++i) {
        add(registry, i, MatchBacktrackingBranch{{{OtherwisePredicate{}, 4}, {OtherwisePredicate{}, inner}}});
        inner = i;
    }
    EXPECT_EQ(run(registry, inner), ProcessResult::value(5));
    // The same chain, with an exhausted bottom: the top answers "No matching branch".
    inner = 4;
    // Numbering restarts at 2000 because 100 to 1099 are taken in this registry. Each level has a
    // single choice, so the failure of procedure 4 exhausts 2000, then 2001, and so on up to 2999.
    for (ProcedureIndex i = 2000; i < 3000; ++i) {
        add(registry, i, MatchBacktrackingBranch{{{OtherwisePredicate{}, inner}}});
        inner = i;
    }
    EXPECT_EQ(run(registry, inner), titled("No matching branch"));
}

}  // namespace
}  // namespace varnel
