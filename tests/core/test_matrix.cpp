/*
 * Pins down which row a matrix chooses and what the chosen row's formula then yields. The
 * condition checks evaluate single conditions against a demand, while the selection and formula
 * tests put numbered procedures into a local Registry, run one by its number and compare the value
 * or the undefined title. Procedures name each other by those numbers, so a wrapper such as SetEnv
 * or a backtracking branch must carry the number of the procedure it is meant to exercise. The
 * last test leaves the registry out and compares MatrixTable::select with a plain scan over
 * generated rows.
 */
#include <gtest/gtest.h>

#include <limits>

#include "engine_fixture.h"

namespace varnel {
namespace {

using namespace varnel::testing;

bool holds(const MatrixCondition& c, const UnitaryDemand& d) { return matches(c, d.view()); }

TEST(MatrixConditions, Boundaries) {
    EXPECT_TRUE(holds(QuantityInRange{1, 10}, demand_with({}, 1)));
    EXPECT_TRUE(holds(QuantityInRange{1, 10}, demand_with({}, 9.5)));
    // The upper bound is exclusive: 9.5 is inside 1 to 10, but 10 itself is not.
    EXPECT_FALSE(holds(QuantityInRange{1, 10}, demand_with({}, 10)));
    // NaN compares false with both bounds, so a range must reject it rather than let it through.
    EXPECT_FALSE(holds(QuantityInRange{1, 10}, demand_with({}, std::numeric_limits<double>::quiet_NaN())));
    // Equality allows a small tolerance: a difference of about 1e-10 still matches 3, while 1e-8
    // on the next line does not.
    EXPECT_TRUE(holds(QuantityIs{3}, demand_with({}, 3.0000000001)));
    EXPECT_FALSE(holds(QuantityIs{3}, demand_with({}, 3.00000001)));
    // A difference of exactly kQuantityTolerance no longer matches, so the comparison has to be
    // strict.
    EXPECT_FALSE(holds(QuantityIs{0}, demand_with({}, kQuantityTolerance)));
    EXPECT_FALSE(holds(QuantityIs{std::numeric_limits<double>::quiet_NaN()}, demand_with({}, 1)));

    DemandDateInRange january{day(2024, 1, 1), day(2024, 2, 1)};
    // One minute before midnight on the last day of January is inside, while the first instant of
    // February is the exclusive end.
    EXPECT_TRUE(holds(january, demand_with({}, 1, day(2024, 1, 31, 23, 59))));
    EXPECT_FALSE(holds(january, demand_with({}, 1, day(2024, 2, 1))));
    StartDateInRange exec{day(2024, 1, 1), day(2024, 2, 1)};
    // The two dates are swapped between this check and the next, so a condition that read the
    // demand date in place of the start date would fail both.
    EXPECT_TRUE(holds(exec, demand_with({}, 1, day(2020, 1, 1), day(2024, 1, 1))));
    EXPECT_FALSE(holds(exec, demand_with({}, 1, day(2024, 1, 1), day(2020, 1, 1))));
    EXPECT_TRUE(holds(DemandDateIs{day(2024, 1, 1)}, demand_with({}, 1, day(2024, 1, 1))));
    EXPECT_FALSE(holds(StartDateIs{day(2024, 1, 1)}, demand_with({}, 1, day(2024, 1, 1))));

    const Symbol colour = intern("colour");
    // A demand without the attribute fails the condition; absence is not an error here.
    EXPECT_FALSE(holds(AttributeIs{colour, TypedValue::str("red")}, UnitaryDemand()));
    EXPECT_TRUE(holds(AttributeIs{colour, TypedValue::str("red")}, demand_with({{"colour", TypedValue::str("red")}})));
    AttributeInRange a_to_m{colour, TypedValue::str("a"), TypedValue::str("m")};
    // Text bounds compare as text: "blue" sorts between "a" and "m", "red" sorts after "m".
    EXPECT_TRUE(holds(a_to_m, demand_with({{"colour", TypedValue::str("blue")}})));
    EXPECT_FALSE(holds(a_to_m, demand_with({{"colour", TypedValue::str("red")}})));
    // A number does not satisfy a range with text bounds, whatever its size.
    EXPECT_FALSE(holds(a_to_m, demand_with({{"colour", TypedValue::number(1)}})));
}

Formula formula_of(Ast ast) { return Formula("", std::move(ast)); }

// x + y * 0 + z * 0 ... reading one variable: the formula `name`.
Formula read(const char* name) { return formula_of(Ast::new_var(name)); }

TEST(MatrixSelection, FirstMatchingRowDecides) {
    Registry registry;
    std::vector<MatrixRowData> rows;
    // The ranges overlap on purpose. Quantity 3 satisfies all three rows and must give 5, 30 fails
    // only the first and gives 6, and 300 is left with the last row.
    rows.push_back(MatrixRowData::from_parts({.conditions = {QuantityInRange{1, 10}}}, 5.0));
    rows.push_back(MatrixRowData::from_parts({.conditions = {QuantityInRange{1, 100}}}, 6.0));
    // A row without conditions holds for every demand, so it acts as the fallback and has to come
    // last.
    rows.push_back(MatrixRowData::from_parts({}, 7.0));
    add(registry, 1, Matrix{MatrixTable(std::move(rows))});
    EXPECT_EQ(run(registry, 1, demand_with({}, 3)), ProcessResult::value(5));
    EXPECT_EQ(run(registry, 1, demand_with({}, 30)), ProcessResult::value(6));
    EXPECT_EQ(run(registry, 1, demand_with({}, 300)), ProcessResult::value(7));
}

TEST(MatrixSelection, VariablesOverrideTheEnvironmentAndDefaultsFillIt) {
    const Symbol x = intern("x");
    Registry registry;
    // Builds a matrix of one unconditional row whose formula is just x, so the result shows
    // directly which source supplied x.
    auto matrix_with = [&](const MatrixRowParts& parts) {
        std::vector<MatrixRowData> rows;
        rows.push_back(MatrixRowData::from_parts(parts, read("x")));
        return Matrix{MatrixTable(std::move(rows))};
    };
    add(registry, 1, matrix_with({.variables = {{x, 2}}}));
    // The environment sets x to 5 before procedure 1 runs, yet the row's own variable 2 must win.
    add(registry, 2, SetEnv{env({{"x", 5}}), 1});
    EXPECT_EQ(run(registry, 2), ProcessResult::value(2));
    add(registry, 3, matrix_with({.defaults = {{x, 2}}}));
    // Here the row has x only as a default, so the environment's 5 stands; run without SetEnv,
    // procedure 3 falls back to 2.
    add(registry, 4, SetEnv{env({{"x", 5}}), 3});
    EXPECT_EQ(run(registry, 4), ProcessResult::value(5));
    EXPECT_EQ(run(registry, 3), ProcessResult::value(2));
    // When a row lists the same variable twice, the later entry counts.
    add(registry, 5, matrix_with({.variables = {{x, 1}, {x, 3}}}));
    EXPECT_EQ(run(registry, 5), ProcessResult::value(3));
    add(registry, 6, matrix_with({}));
    // With x in neither the row nor the environment, the result is undefined and its title names
    // the variable.
    EXPECT_EQ(run(registry, 6), titled("Varible x is missing"));
    // A row's literal result ignores its variables.
    std::vector<MatrixRowData> literal;
    literal.push_back(MatrixRowData::from_parts({.variables = {{x, 1}}}, 7.0));
    add(registry, 7, Matrix{MatrixTable(std::move(literal))});
    EXPECT_EQ(run(registry, 7), ProcessResult::value(7));
}

TEST(MatrixSelection, NoRowSignalsBelowABacktrackingBranch) {
    Registry registry;
    add(registry, 1, Matrix{});
    add(registry, 2, ReturnConstant{5});
    EXPECT_EQ(run(registry, 1), titled("Not matched row in matrix"));
    // Both predicates accept any demand, so the second entry is reached only because the empty
    // matrix in the first signals that no row matched. Run directly, as above, the same signal
    // appears as an undefined title.
    add(registry, 3, MatchBacktrackingBranch{{{OtherwisePredicate{}, 1}, {OtherwisePredicate{}, 2}}});
    EXPECT_EQ(run(registry, 3), ProcessResult::value(5));
    // Through a formula: #1 + 1 where #1 is the empty matrix.
    add(registry, 4, FormulaProcedure{formula_of(Ast::binary(BinaryOperator::Add, Ast::new_substep(1), Ast::new_literal(1))), {1}});
    // The signal has to pass through the addition unchanged; if the formula turned it into an
    // ordinary undefined result, the branch would stop at procedure 4 instead of giving 5.
    add(registry, 5, MatchBacktrackingBranch{{{OtherwisePredicate{}, 4}, {OtherwisePredicate{}, 2}}});
    EXPECT_EQ(run(registry, 5), ProcessResult::value(5));
}

TEST(Formulas, EvaluationOrderAndTitles) {
    Registry registry;
    add(registry, 1, GetAttribute("n"));
    // a * #1 with `a` missing still runs #1, and keeps the left title.
    add(registry, 2, FormulaProcedure{formula_of(Ast::binary(BinaryOperator::Mult, Ast::new_var("a"), Ast::new_substep(1))), {1}});
    EXPECT_EQ(run(registry, 2), titled("Varible a is missing"));
    // The list holds two sub-steps and numbering starts at 1, so #3 is out of range; the title
    // repeats the number written in the formula.
    add(registry, 3, FormulaProcedure{formula_of(Ast::new_substep(3)), {1, 1}});
    EXPECT_EQ(run(registry, 3), titled("IndexError 3"));
    // #1 and #2 are positions in the sub-step list, not registry numbers. Both lead to procedure 1
    // here, giving 4 - 4.
    add(registry, 4, FormulaProcedure{formula_of(Ast::binary(BinaryOperator::Sub, Ast::new_substep(1), Ast::new_substep(2))), {1, 1}});
    EXPECT_EQ(run(registry, 4, demand_with({{"n", TypedValue::number(4)}})), ProcessResult::value(0));
    add(registry, 5, FormulaProcedure{formula_of(Ast::negate(Ast::new_substep(1))), {1}});
    EXPECT_EQ(run(registry, 5, demand_with({{"n", TypedValue::number(4)}})), ProcessResult::value(-4));
    // An undefined operand passes through the negation with its title intact.
    EXPECT_EQ(run(registry, 5), titled("Missing attribute n"));
}

TEST(Formulas, RowVariablesThenEnvironmentThenDefaults) {
    Registry registry;
    const Symbol x = intern("x"), y = intern("y"), z = intern("z");
    // Computes x * 100 + y * 10 + z, which gives each single-digit variable its own decimal place,
    // so one number reveals where all three came from.
    auto sum = Ast::binary(BinaryOperator::Add,
                           Ast::binary(BinaryOperator::Mult, Ast::new_var("x"), Ast::new_literal(100)),
                           Ast::binary(BinaryOperator::Add, Ast::binary(BinaryOperator::Mult, Ast::new_var("y"), Ast::new_literal(10)),
                                       Ast::new_var("z")));
    std::vector<MatrixRowData> rows;
    rows.push_back(
        MatrixRowData::from_parts({.variables = {{x, 2}}, .defaults = {{x, 5}, {y, 1}, {z, 7}}}, formula_of(sum)));
    add(registry, 1, Matrix{MatrixTable(std::move(rows))});
    add(registry, 2, SetEnv{env({{"x", 3}, {"y", 4}}), 1});
    // x is 2 from the row, beating 3 and 5; y is 4 from the environment, beating the default 1; z
    // is 7 because only the defaults have it.
    EXPECT_EQ(run(registry, 2), ProcessResult::value(247));
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

using namespace varnel::testing;

// The indexed selection must choose exactly the row a scan of every row chooses.
TEST(MatrixSelection, IndexChoosesTheFirstHoldingRow) {
    const Symbol brand = intern("brand"), size = intern("size");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Includes the keys most likely to separate a lookup from a comparison: 0.0 and -0.0 are equal
    // but differ in their bits, and NaN is not equal to itself.
    const std::vector<TypedValue> keys = {TypedValue::str("a"), TypedValue::str("b"), TypedValue::number(0.0),
                                          TypedValue::number(-0.0), TypedValue::number(nan), TypedValue::number(1),
                                          TypedValue::reference(ExternalObject{"m", 1})};
    // The fixed start value repeats the same rows and demands on each run, so the round and demand
    // numbers in a failure message are enough to reproduce it.
    std::uint64_t state = 42;
    auto next = [&](std::uint64_t n) {
        // Unsigned overflow wraps by definition. The shift discards the low bits, which repeat
        // with short periods in a generator of this kind. The argument n must not be zero.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % n;
    };
    for (int round = 0; round < 50; ++round) {
        std::vector<MatrixRowData> rows;
        const std::size_t count = 16 + next(40);
        for (std::size_t r = 0; r < count; ++r) {
            MatrixRowParts parts;
            auto& conditions = parts.conditions;
            // The lower bound is 0 to 4 and the upper 5 to 9, so the range is never empty. Braces
            // evaluate left to right, which keeps the order of the draws fixed.
            if (next(4) != 0) conditions.push_back(QuantityInRange{double(next(5)), double(5 + next(5))});
            if (next(5) != 0) conditions.push_back(AttributeIs{brand, keys[next(keys.size())]});
            if (next(3) == 0) conditions.push_back(AttributeIs{size, TypedValue::number(double(next(2)))});
            rows.push_back(MatrixRowData::from_parts(parts, double(r)));
        }
        MatrixTable table(rows);
        for (int d = 0; d < 200; ++d) {
            std::vector<std::pair<std::string, TypedValue>> attrs;
            attrs.reserve(2);  // also spares g++ 12 a false stringop-overflow warning at -O3
            // About one demand in six lacks the brand, so rows that do not test it must still be
            // found.
            if (next(6) != 0) attrs.emplace_back("brand", keys[next(keys.size())]);
            if (next(2) != 0) attrs.emplace_back("size", TypedValue::number(double(next(2))));
            UnitaryDemand demand = demand_with(attrs, double(next(10)));
            // Stays null when no row holds, and select must then return null as well.
            const MatrixRowData* expected = nullptr;
            // Scans the table's own rows, not the local vector, because the check below compares
            // addresses.
            for (const MatrixRowData& row : table.rows()) {
                bool all = true;
                for (const MatrixCondition& c : row.conditions) all = all && matches(c, demand.view());
                if (all) {
                    expected = &row;
                    break;
                }
            }
            ASSERT_EQ(table.select(demand.view()), expected) << "round " << round << " demand " << d;
        }
    }
}

}  // namespace
}  // namespace varnel
