// Executions under load: one registry holding every procedure kind, priced
// at once by several submitters sharing the worker pool (uneven work, batches
// from empty to large, nested calls, the calling thread taking chunks), by
// plain threads beside the pool, and while other threads build programs and
// intern new names. Every result must equal the serial run bit for bit. The
// ThreadSanitizer build (tools/tsan.sh) runs these suites.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/formula/ast.h"
#include "core/runtime/pool.h"
#include "engine_fixture.h"

namespace varnel {
namespace {

using namespace varnel::testing;

MatrixRowData row(const MatrixRowParts& parts, RowResult result) { return MatrixRowData::from_parts(parts, std::move(result)); }

MatrixCondition colour_is(const char* colour) { return AttributeIs{intern("colour"), TypedValue::str(colour)}; }

// Indices of the shared program. kEntry is the entry point.
constexpr ProcedureIndex kHeavyChainLength = 400;
constexpr ProcedureIndex kTooDeepChainLength = kMaxNestingDepth + 50;
constexpr ProcedureIndex kChainBase = 1000;
constexpr ProcedureIndex kTooDeepBase = 100000;
constexpr ProcedureIndex kEntry = 99;

// Every procedure kind, with results that depend on the demand: numbers,
// undefined results with several titles, backtracking out of a matrix, a
// slow path (a long chain and a long formula) and a path past the nesting bound.
Registry shared_program() {
    Registry registry;
    add(registry, 1, ReturnConstant{2.5});
    add(registry, 2, ReturnUndefined{"no price"});
    add(registry, 3, GetAttribute("price"));
    add(registry, 4, GetVariable{intern("rate"), 1.0});
    add(registry, 5, FormulaProcedure{parse("$1 * rate + #2 / 3 - 'net price'"), {3, 1}});
    add(registry, 6, Round{2, RoundingMethod::HALF_UP, 5});
    add(registry, 7, Ceil{5});
    add(registry, 8, Floor{5});
    add(registry, 9, SetEnv{env({{"rate", 1.175}, {"net price", 0.5}}), 6});
    add(registry, 10, SetFallback{env({{"rate", 0.9}, {"net price", 2}}), 7});
    add(registry, 11, Identity{4});
    add(registry, 12, Round{0, RoundingMethod::UP, 9});
    add(registry, 13, Round{3, RoundingMethod::DOWN, 10});

    std::vector<MatrixRowData> rows;
    const Symbol base = intern("base"), rate = intern("rate");
    rows.push_back(row({.conditions = {colour_is("red"), QuantityInRange{1, 10}},
                        .variables = {{base, 3}},
                        .defaults = {{rate, 1}}},
                       parse("base * 2 + rate")));
    rows.push_back(row({.conditions = {colour_is("red")}}, 4.0));
    rows.push_back(row({.conditions = {colour_is("blue"), QuantityIs{5}}}, parse("rate / 3")));
    rows.push_back(row({.conditions = {AttributeInRange{intern("size"), TypedValue::number(1), TypedValue::number(5)}}},
                       7.25));
    rows.push_back(row({.conditions = {colour_is("green")}, .variables = {{base, 1.5}}}, parse("base - missing")));
    rows.push_back(row({.conditions = {colour_is("grey")}}, parse("1 / 0")));
    add(registry, 20, Matrix{MatrixTable(std::move(rows))});

    // Backtracking: the matrix may find no row, which sends the inner branch
    // on to its next branch, or out of it to the outer one.
    const Symbol colour = intern("colour");
    add(registry, 21, MatchBacktrackingBranch{{{QuantityPredicate{std::nullopt, 50.0}, 20}, {OtherwisePredicate{}, 20}}});
    add(registry, 22, MatchBacktrackingBranch{{{MatchesAttributesPredicate{colour, TypedValue::str("red")}, 21},
                                         {QuantityPredicate{0.0, std::nullopt}, 21},
                                         {OtherwisePredicate{}, 13}}});
    add(registry, 23, SetEnv{env({{"rate", 2}}), 22});

    // The slow path: a chain of identities down to a long formula.
    std::string long_code = "price";
    for (int i = 0; i < 300; ++i) long_code += (i % 3 == 0 ? " + rate * " : (i % 3 == 1 ? " - " : " / 7 + ")) + std::to_string(i);
    add(registry, kChainBase, FormulaProcedure{parse(long_code), {}});
    for (ProcedureIndex i = 1; i <= kHeavyChainLength; ++i) add(registry, kChainBase + i, Identity{kChainBase + i - 1});
    // Past the nesting bound: the same undefined result on every thread.
    add(registry, kTooDeepBase, ReturnConstant{1});
    for (ProcedureIndex i = 1; i <= kTooDeepChainLength; ++i) add(registry, kTooDeepBase + i, Ceil{kTooDeepBase + i - 1});

    add(registry, 30, MatchBranch{{{QuantityPredicate{std::nullopt, 1000.0}, 23},
                             {QuantityPredicate{1000.0, 2000.0}, kChainBase + kHeavyChainLength},
                             {QuantityPredicate{2000.0, std::nullopt}, kTooDeepBase + kTooDeepChainLength}}});
    add(registry, 31, FormulaProcedure{parse("#1 * 2 - #2 + #3 * #4 + #5 - #6"), {6, 7, 8, 11, 12, 13}});
    add(registry, 32, FormulaProcedure{parse("#1 + #2 + #3"), {2, 3, 1}});
    add(registry, 33, FormulaProcedure{parse("#4"), {1}});  // a substep past the list

    const Symbol mode = intern("mode");
    add(registry, kEntry, MatchBranch{{{MatchesAttributesPredicate{mode, TypedValue::number(0)}, 30},
                                 {MatchesAttributesPredicate{mode, TypedValue::number(1)}, 31},
                                 {MatchesAttributesPredicate{mode, TypedValue::number(2)}, 32},
                                 {MatchesAttributesPredicate{mode, TypedValue::number(3)}, 33},
                                 {AttributeInRangePredicate{mode, TypedValue::number(4), TypedValue::number(6)}, 22},
                                 {OtherwisePredicate{}, 30}}});
    return registry;
}

// Deterministic demands: most are cheap, about one in 40 takes the slow
// path and one in 200 the path past the nesting bound.
std::vector<UnitaryDemand> demands(std::size_t n) {
    static const char* const kColours[] = {"red", "blue", "green", "grey", "white"};
    std::vector<UnitaryDemand> out;
    out.reserve(n);
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    auto next = [&state](std::uint64_t bound) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % bound;
    };
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::pair<std::string, TypedValue>> attrs;
        if (next(8) != 0) attrs.emplace_back("colour", TypedValue::str(kColours[next(5)]));
        switch (next(6)) {
            case 0: break;
            case 1: attrs.emplace_back("price", TypedValue::str("12.5")); break;
            default: attrs.emplace_back("price", TypedValue::number(static_cast<double>(next(100000)) / 100.0));
        }
        if (next(3) == 0) attrs.emplace_back("size", TypedValue::number(static_cast<double>(next(8))));
        attrs.emplace_back("mode", TypedValue::number(static_cast<double>(next(8))));
        double quantity = static_cast<double>(next(60));
        if (next(40) == 0) quantity = 1500;
        if (next(200) == 0) quantity = 2500;
        if (next(10) == 0) quantity = 5;
        out.push_back(demand_with(std::move(attrs), quantity));
    }
    return out;
}

bool same(const ProcessResult& a, const ProcessResult& b) {
    if (a.is_value() != b.is_value()) return false;
    if (a.is_value()) return std::bit_cast<std::uint64_t>(a.number()) == std::bit_cast<std::uint64_t>(b.number());
    return a.title() == b.title();
}

struct Fixture {
    Registry registry = shared_program();
    std::vector<UnitaryDemand> input = demands(3000);
    std::vector<ProcessResult> serial;

    Fixture() {
        serial.reserve(input.size());
        for (const UnitaryDemand& d : input) serial.push_back(walk(registry, d, kEntry));
    }

    // Prices input[offset, offset + n) on the pool; counts the results that
    // differ from the serial run and the chunks the calling thread ran.
    std::size_t mismatches(std::size_t offset, std::size_t n, bool nested, std::size_t& own_chunks) const {
        std::vector<ProcessResult> results(n, ProcessResult::undefined());
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<std::size_t> mine{0};
        auto body = [&](std::size_t b, std::size_t e) {
            if (std::this_thread::get_id() == caller) mine.fetch_add(1, std::memory_order_relaxed);
            auto price = [&](std::size_t ib, std::size_t ie) {
                for (std::size_t i = ib; i < ie; ++i) results[i] = walk(registry, input[offset + i], kEntry);
            };
            if (nested) {
                auto inner = [&, b](std::size_t ib, std::size_t ie) { price(b + ib, b + ie); };
                parallel_for(e - b, inner);
            } else {
                price(b, e);
            }
        };
        parallel_for(n, body);
        own_chunks += mine.load();
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < n; ++i) wrong += !same(results[i], serial[offset + i]);
        return wrong;
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

TEST(ConcurrencyEngine, TheSharedProgramCoversEveryKindAndOutcome) {
    const Fixture& f = fixture();
    std::vector<bool> kinds(std::variant_size_v<Procedure>);
    for (std::uint32_t s = 0; s < f.registry.size(); ++s) kinds[f.registry.at_slot(s).index()] = true;
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), false), 0);

    std::size_t values = 0, too_deep = 0;
    std::vector<std::string> titles;
    for (const ProcessResult& r : f.serial) {
        if (r.is_value()) {
            ++values;
        } else if (r.title() == std::optional<std::string>(kTooDeepTitle)) {
            ++too_deep;
        } else if (r.title() && std::find(titles.begin(), titles.end(), *r.title()) == titles.end()) {
            titles.push_back(*r.title());
        }
    }
    EXPECT_GT(values, f.serial.size() / 3);
    EXPECT_GT(too_deep, 0u);
    EXPECT_GE(titles.size(), 4u);
}

TEST(ConcurrencyEngine, SubmittersSharingThePoolGetTheSerialResults) {
    const Fixture& f = fixture();
    constexpr std::size_t kSizes[] = {0, 1, 2, 3, 7, 64, 500, 3000};
    constexpr std::size_t kSubmitters = 4;
    std::atomic<std::size_t> wrong{0}, own_chunks{0};
    std::vector<std::thread> threads;
    for (std::size_t s = 0; s < kSubmitters; ++s) {
        threads.emplace_back([&, s] {
            std::size_t mine = 0;
            for (std::size_t round = 0; round < 12; ++round) {
                const std::size_t n = kSizes[(s * 3 + round) % std::size(kSizes)];
                const std::size_t offset = (round * 97 + s * 13) % (f.input.size() - n + 1);
                wrong += f.mismatches(offset, n, (round + s) % 4 == 0, mine);
            }
            own_chunks += mine;
        });
    }
    // Plain threads beside the pool, on the same registry.
    for (std::size_t t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < f.input.size(); i += 3) wrong += !same(walk(f.registry, f.input[i], kEntry), f.serial[i]);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    if (pool_concurrency() > 1) {
        EXPECT_GT(own_chunks.load(), 0u) << "the calling threads never took a chunk";
    }
}

// Parsing, interning and registering elsewhere while the shared registry is
// priced: the symbol table grows under the readers' feet.
TEST(ConcurrencyEngine, BuildingOtherProgramsDoesNotDisturbExecutions) {
    const Fixture& f = fixture();
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> wrong{0}, built{0};
    std::vector<std::thread> builders;
    for (int b = 0; b < 2; ++b) {
        builders.emplace_back([&, b] {
            for (int round = 0; !stop.load() || round < 20; ++round) {
                Registry registry;
                const std::string name = "fresh_" + std::to_string(b) + "_" + std::to_string(round);
                if (registry.add_procedure(1, GetVariable{intern(name), 2.0})) ++wrong;
                if (registry.add_procedure(2, FormulaProcedure{parse("#1 * '" + name + "'"), {1}}))
                    ++wrong;
                if (registry.add_procedure(3, SetEnv{env({{name, 3.0}}), 2})) ++wrong;
                const ProcessResult r = walk(registry, demand_with({{name, TypedValue::number(1)}}), 3);
                wrong += !same(r, ProcessResult::value(9.0));
                ++built;
            }
        });
    }
    std::size_t own = 0;
    for (int round = 0; round < 4; ++round) wrong += f.mismatches(0, f.input.size(), round % 2 == 1, own);
    stop = true;
    for (auto& t : builders) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GE(built.load(), 40u);
}

}  // namespace
}  // namespace varnel
