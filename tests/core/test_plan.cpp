// The execution plan against the tree walk: random programs of every kind,
// random demands, the same value bit for bit and the same undefined titles.
#include <algorithm>
#include <array>
#include <bit>
#include <random>

#include "core/plan/plan.h"
#include "engine_fixture.h"
#include "random_program.h"

namespace varnel::testing {
namespace {

bool same(const ProcessResult& a, const ProcessResult& b) {
    if (a.is_value() != b.is_value()) return false;
    if (a.is_value()) return std::bit_cast<std::uint64_t>(a.number()) == std::bit_cast<std::uint64_t>(b.number());
    return a.title() == b.title();
}

TEST(Plan, AgreesWithTheTreeWalkOnRandomProgramsAndDemands) {
    for (std::uint32_t seed = 0; seed < 400; ++seed) {
        RandomProgram random(seed);
        const Registry registry = random.build(30);
        const auto plan = plan::Plan::compile(registry, random.entry());
        for (int d = 0; d < 20; ++d) {
            const UnitaryDemand demand = random.demand();
            const ProcessResult planned = plan->execute(demand.view()), walked = walk(registry, demand, random.entry());
            ASSERT_TRUE(same(planned, walked)) << "seed " << seed << ": " << planned.number() << " "
                                               << planned.title().value_or("-") << " vs " << walked.number() << " "
                                               << walked.title().value_or("-");
        }
    }
}

ProcessResult rendered(const plan::StepOutcome& o) {
    return o.is_value() ? ProcessResult::value(o.number) : ProcessResult::undefined(o.render_title());
}

// A batch's demands read by column, as bulk pricing reads them: each
// name gathered (and coded) for many demands at once.
struct DemandColumns {
    static void gather(const void* source, std::size_t first, Symbol name, std::span<const std::uint32_t> rows,
                       std::optional<ValueView>* out) noexcept {
        UnitaryDemand::gather(static_cast<const UnitaryDemand* const*>(source) + first, name, rows, out);
    }
    static std::size_t codes(const void* source, std::size_t first, Symbol name, std::span<const std::uint32_t> rows,
                             std::uint16_t* codes, std::optional<ValueView>* entries, std::size_t max) noexcept {
        return UnitaryDemand::codes(static_cast<const UnitaryDemand* const*>(source) + first, name, rows, codes, entries, max);
    }
};

// Prices `demands` as one batch, in the order `order` gives them; with
// `by_column`, their attributes read by column.
std::vector<ProcessResult> priced_together(const plan::Plan& plan, const std::vector<UnitaryDemand>& demands,
                                           const std::vector<std::size_t>& order, bool by_column = false) {
    std::vector<DemandView> views;
    std::vector<const UnitaryDemand*> pointers;
    for (const std::size_t i : order) {
        views.push_back(demands[i].view());
        pointers.push_back(&demands[i]);
    }
    std::vector<plan::StepOutcome> out(views.size());
    const ColumnSource columns{pointers.data(), 0, ColumnAccess{&DemandColumns::gather, &DemandColumns::codes}};
    plan.run_batch(views, out.data(), by_column ? &columns : nullptr);
    std::vector<ProcessResult> results(demands.size(), ProcessResult::undefined());
    for (std::size_t k = 0; k < order.size(); ++k) results[order[k]] = rendered(out[k]);
    return results;
}

// Batches of every shape against the tree walk: rows that take different
// branches, matrix rows and formulas side by side, in any order.
TEST(Plan, PricesBatchesAsTheTreeWalkPricesEachDemand) {
    for (std::uint32_t seed = 0; seed < 400; ++seed) {
        RandomProgram random(seed);
        const Registry registry = random.build(30);
        const auto plan = plan::Plan::compile(registry, random.entry());
        const std::size_t size = seed < 6 ? std::array<std::size_t, 6>{1, 2, 7, 1023, 1024, 1025}[seed] : 64;
        std::vector<UnitaryDemand> demands;
        for (std::size_t d = 0; d < std::min<std::size_t>(size, 200); ++d) demands.push_back(random.demand());
        while (demands.size() < size) demands.push_back(demands[demands.size() % 200]);
        std::vector<std::size_t> order(size);
        for (std::size_t i = 0; i < size; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        const std::vector<ProcessResult> together = priced_together(*plan, demands, order);
        const std::vector<ProcessResult> by_column = priced_together(*plan, demands, order, true);
        for (std::size_t d = 0; d < size; ++d) {
            const ProcessResult walked = walk(registry, demands[d], random.entry());
            ASSERT_TRUE(same(together[d], walked)) << "seed " << seed << ", demand " << d << ": "
                                                   << together[d].number() << " "
                                                   << together[d].title().value_or("-") << " vs "
                                                   << walked.number() << " " << walked.title().value_or("-");
            ASSERT_TRUE(same(by_column[d], walked)) << "seed " << seed << ", demand " << d << ", by column: "
                                                    << by_column[d].number() << " "
                                                    << by_column[d].title().value_or("-");
        }
    }
}

// A sub-step's signal ends its formula for that row only, even behind an
// undefined left operand; the batch's other rows finish the formula.
TEST(Plan, ASignalEndsTheFormulaOfItsRowOnlyInABatch) {
    Registry registry;
    add(registry, 1, Matrix{MatrixTable({MatrixRowData::from_parts(
                         MatrixRowParts{.conditions = {QuantityInRange{0, 10}}}, 1.0)})});
    add(registry, 2, FormulaProcedure{Formula::from_code("missing + #1").formula, {ProcRef(1)}});
    add(registry, 3, ReturnConstant{7.0});
    add(registry, 4, MatchBacktrackingBranch{{{OtherwisePredicate{}, ProcRef(2)}, {OtherwisePredicate{}, ProcRef(3)}}});
    const auto plan = plan::Plan::compile(registry, 4);
    std::vector<UnitaryDemand> demands;
    for (const double quantity : {5.0, 50.0, 50.0, 5.0}) demands.emplace_back(BareDateTime{}, quantity, BareDateTime{}, std::vector<UnitaryDemand::Attribute>{});
    const std::vector<ProcessResult> together = priced_together(*plan, demands, {0, 1, 2, 3});
    for (std::size_t d = 0; d < demands.size(); ++d) {
        const ProcessResult expected = demands[d].quantity() < 10 ? titled("Varible missing is missing") : ProcessResult::value(7.0);
        EXPECT_TRUE(same(walk(registry, demands[d], 4), expected)) << d;
        EXPECT_TRUE(same(together[d], expected)) << d;
    }
}

// Rows whose formulas differ only in their variables and defaults share one
// code; each demand must still read the values of the row it chose, and a
// default only where the environment lacks the name.
TEST(Plan, RowsSharingAFormulaReadTheirOwnValuesInABatch) {
    const Symbol rate = intern("rate"), extra = intern("extra");
    std::vector<MatrixRowData> rows;
    for (int band = 0; band < 12; ++band) {
        MatrixRowParts parts{.conditions = {QuantityInRange{band * 10.0, band * 10.0 + 10}}};
        parts.variables.push_back({rate, 1.5 + band});
        parts.defaults.push_back({extra, 100.0 * band});
        rows.push_back(MatrixRowData::from_parts(parts, Formula::from_code("rate * 2 + extra - -rate").formula));
    }
    Registry registry;
    add(registry, 1, Matrix{MatrixTable(std::move(rows))});
    add(registry, 2, SetEnv{env({{"extra", 0.25}}), ProcRef(1)});
    add(registry, 3, MatchBranch{{{QuantityPredicate{60.0, std::nullopt}, ProcRef(2)}, {OtherwisePredicate{}, ProcRef(1)}}});
    const auto plan = plan::Plan::compile(registry, 3);
    std::vector<UnitaryDemand> demands;
    for (int i = 0; i < 300; ++i) demands.emplace_back(BareDateTime{}, (i * 37) % 130 + 0.5, BareDateTime{}, std::vector<UnitaryDemand::Attribute>{});
    std::vector<std::size_t> order(demands.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const std::vector<ProcessResult> together = priced_together(*plan, demands, order);
    for (std::size_t d = 0; d < demands.size(); ++d) {
        const ProcessResult walked = walk(registry, demands[d], 3);
        EXPECT_TRUE(same(together[d], walked)) << demands[d].quantity() << ": " << together[d].number() << " vs " << walked.number();
        EXPECT_TRUE(same(plan->execute(demands[d].view()), walked)) << demands[d].quantity();
    }
}

// A matrix too small to index, which the plan scans itself reading each
// attribute once: every condition of a row must count, whichever attribute
// it reads and wherever the cheapest-first order puts it.
TEST(Plan, ScansAShortMatrixTestingEveryConditionOfARow) {
    const Symbol colour = intern("colour"), weight = intern("weight");
    auto row = [](std::vector<MatrixCondition> conditions, double result) {
        return MatrixRowData::from_parts(MatrixRowParts{.conditions = std::move(conditions)}, result);
    };
    auto weighs = [&](double lower, double upper) {
        return AttributeInRange{weight, TypedValue::number(lower), TypedValue::number(upper)};
    };
    auto coloured = [&](const char* c) { return AttributeIs{colour, TypedValue::str(c)}; };
    Registry registry;
    add(registry, 1, Matrix{MatrixTable({
                   row({weighs(0, 5), coloured("red"), QuantityInRange{0, 10}}, 0),
                   row({coloured("blue"), weighs(5, 10)}, 1),
                   row({coloured("red"), weighs(0, 10)}, 2),
                   row({QuantityInRange{0, 10}}, 3),
               })});
    const auto plan = plan::Plan::compile(registry, 1);
    std::vector<int> chosen(4);
    for (const double quantity : {5.0, 50.0}) {
        for (const auto& c : {std::optional(TypedValue::str("red")), std::optional(TypedValue::str("blue")),
                              std::optional(TypedValue::number(3)), std::optional<TypedValue>()}) {
            for (const auto& w : {std::optional(TypedValue::number(1)), std::optional(TypedValue::number(7)),
                                  std::optional(TypedValue::number(20)), std::optional(TypedValue::str("x")),
                                  std::optional<TypedValue>()}) {
                std::vector<UnitaryDemand::Attribute> attrs;
                if (c) attrs.emplace_back(colour, *c);
                if (w) attrs.emplace_back(weight, *w);
                const UnitaryDemand demand({}, quantity, {}, std::move(attrs));
                const ProcessResult planned = plan->execute(demand.view()), walked = walk(registry, demand, 1);
                ASSERT_TRUE(same(planned, walked)) << quantity << " " << planned.number() << " vs " << walked.number();
                if (planned.is_value()) ++chosen[static_cast<std::size_t>(planned.number())];
            }
        }
    }
    for (int count : chosen) EXPECT_GT(count, 0);  // every row is somebody's first
}

// Expected outcomes, not the tree walk's: in sanitized builds the walk runs
// out of its stack budget on such a chain before the nesting bound, and the
// plan, which spends no stack on identities, does not.
TEST(Plan, CountsSkippedIdentitiesAgainstTheNestingBound) {
    for (const std::uint32_t length : {kMaxNestingDepth - 1, kMaxNestingDepth, kMaxNestingDepth + 1}) {
        Registry registry;
        add(registry, 0, ReturnConstant{2.0});
        for (ProcedureIndex i = 1; i < length; ++i) add(registry, i, Identity{i - 1});
        const auto plan = plan::Plan::compile(registry, length - 1);
        const ProcessResult expected = length <= kMaxNestingDepth ? ProcessResult::value(2.0) : titled(kTooDeepTitle);
        EXPECT_TRUE(same(plan->execute(UnitaryDemand().view()), expected)) << length;
        const std::vector<UnitaryDemand> demands(3);
        for (const ProcessResult& r : priced_together(*plan, demands, {2, 0, 1})) EXPECT_TRUE(same(r, expected)) << length;
    }
}

TEST(Plan, AnEmptyProgramAndAnUnknownEntryGiveTheErrorTitle) {
    Registry registry;
    EXPECT_TRUE(same(plan::Plan::compile(registry, 0)->execute(UnitaryDemand().view()), titled(kErrorTitle)));
    add(registry, 1, ReturnConstant{1.0});
    EXPECT_TRUE(same(plan::Plan::compile(registry, 7)->execute(UnitaryDemand().view()), titled(kErrorTitle)));
}

}  // namespace
}  // namespace varnel::testing
