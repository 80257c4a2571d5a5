/*
 * Checks the registry of procedures, their execution and the demands they read. Most tests
 * register small procedures under chosen indices, with subprocedures before the procedures that
 * refer to them, then run one index and compare the result, which is either a number or undefined
 * with an optional title. The demand tests need no registry: they look attributes up by name after
 * replacement, copy and move. Registration reports an error as an optional, so an empty return
 * means success.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "engine_fixture.h"

namespace varnel {
namespace {

using namespace varnel::testing;

TEST(Registry, ChecksSubproceduresBeforeDuplicates) {
    Registry registry;
    EXPECT_FALSE(registry.add_procedure(0, ReturnConstant{1.0}).has_value());
    // Index 7 is not registered yet when its own reference is checked, so a procedure cannot refer
    // to itself.
    EXPECT_EQ(registry.add_procedure(7, Identity{7}), (RegistryError{RegistryErrorKind::MissingProcedure, 7}));
    EXPECT_EQ(registry.add_procedure(0, ReturnConstant{2.0}), (RegistryError{RegistryErrorKind::DuplicatedProcedure, 0}));
    // Both faults at once, a taken index and an unknown subprocedure: the missing one is reported.
    EXPECT_EQ(registry.add_procedure(0, Identity{9}), (RegistryError{RegistryErrorKind::MissingProcedure, 9}));
    EXPECT_EQ(run(registry, 0), ProcessResult::value(1.0));
    // The three refused additions left neither an entry nor a changed procedure 0.
    EXPECT_EQ(registry.size(), 1u);
}

TEST(Registry, ReportsTheFirstMissingSubprocedureInKindOrder) {
    Registry registry;
    add(registry, 3, ReturnConstant{3});
    // Only 3 exists. Of the missing 9 and 8, the one met first in the list is reported, not the
    // smaller.
    EXPECT_EQ(registry.add_procedure(1, FormulaProcedure{Formula(), {3, 9, 3, 8}}), (RegistryError{RegistryErrorKind::MissingProcedure, 9}));
    std::vector<Branch> branches{{OtherwisePredicate{}, 3}, {OtherwisePredicate{}, 5}, {OtherwisePredicate{}, 6}};
    EXPECT_EQ(registry.add_procedure(1, MatchBranch{branches}), (RegistryError{RegistryErrorKind::MissingProcedure, 5}));
    // With no subprocedures there is nothing to miss, so empty procedures are accepted.
    EXPECT_FALSE(registry.add_procedure(2, MatchBranch{}).has_value());
    EXPECT_FALSE(registry.add_procedure(4, FormulaProcedure{}).has_value());
    EXPECT_FALSE(registry.add_procedure(5, Matrix{}).has_value());
}

TEST(Registry, CopiesAreIndependent) {
    Registry registry;
    add(registry, 10, ReturnConstant{1});
    add(registry, 2000, Identity{10});
    Registry copy = registry;
    add(copy, 4, ReturnConstant{4});
    // `has_procedure` returns an error when the index is missing, so a value here means that
    // procedure 4 is absent from the original.
    EXPECT_TRUE(registry.has_procedure(4).has_value());
    EXPECT_FALSE(copy.has_procedure(4).has_value());
    // Added after the copy was made: 5 leads through 2000 to 10, which the original must still
    // hold.
    add(registry, 5, Identity{2000});
    EXPECT_EQ(run(copy, 2000), ProcessResult::value(1));
    EXPECT_EQ(run(registry, 5), ProcessResult::value(1));
}

TEST(Registry, CapacityBeyondAnyRegistryIsRefused) {
    EXPECT_TRUE(Registry::with_capacity(1000).has_value());
    // An impossible size gives an empty result that the caller can test.
    EXPECT_FALSE(Registry::with_capacity(std::numeric_limits<std::uint64_t>::max()).has_value());
}

TEST(Execution, UnregisteredEntryPointIsUndefined) {
    Registry registry;
    EXPECT_EQ(run(registry, 0), titled("An error occurred"));
}

TEST(Execution, SimpleKindsAndTheirTitles) {
    Registry registry;
    add(registry, 1, ReturnConstant{2.5});
    add(registry, 2, ReturnUndefined{});
    add(registry, 3, ReturnUndefined{"why"});
    add(registry, 4, GetAttribute("price"));
    add(registry, 5, GetAttribute("colour"));
    // No environment sets `x` in this test, so the reading falls back on its own default, 2.5.
    add(registry, 6, GetVariable{intern("x"), 2.5});
    add(registry, 7, Ceil{4});
    add(registry, 8, Floor{4});
    add(registry, 9, Identity{4});
    // `price` is a number and `colour` a string, so reading `colour` as a number gives the
    // wrong-type title.
    UnitaryDemand d = demand_with({{"colour", TypedValue::str("red")}, {"price", TypedValue::number(-0.5)}});
    UnitaryDemand bare;
    EXPECT_EQ(run(registry, 1), ProcessResult::value(2.5));
    EXPECT_EQ(run(registry, 2), ProcessResult::undefined());
    EXPECT_EQ(run(registry, 3), titled("why"));
    EXPECT_EQ(run(registry, 4, bare), titled("Missing attribute price"));
    EXPECT_EQ(run(registry, 5, d), titled("Attribute colour had the wrong type"));
    EXPECT_EQ(run(registry, 6), ProcessResult::value(2.5));
    // The ceiling of -0.5 is -0.0, which compares equal to 0.0; only the sign bit shows that the
    // sign was kept.
    EXPECT_TRUE(std::signbit(run(registry, 7, d).number()));
    EXPECT_EQ(run(registry, 8, d), ProcessResult::value(-1.0));
    // The title set by procedure 4 passes unchanged through each procedure wrapped around it.
    for (ProcedureIndex p : {7, 8, 9}) EXPECT_EQ(run(registry, p, bare), titled("Missing attribute price"));
}

TEST(Execution, EnvironmentNearestToTheReadingWins) {
    Registry registry;
    const Symbol x = intern("x"), y = intern("y");
    add(registry, 1, GetVariable{x, 0});
    add(registry, 2, SetEnv{env({{"x", 2}}), 1});
    // Run from 3, `x` is set to 1, then to 2 by procedure 2 just before the reading, which gives
    // 2.
    add(registry, 3, SetEnv{env({{"x", 1}}), 2});
    EXPECT_EQ(run(registry, 3), ProcessResult::value(2));
    // No outer environment sets `x`, so the fallback's 1 applies, ahead of the reading's default
    // of 0.
    add(registry, 4, SetFallback{env({{"x", 1}}), 1});
    EXPECT_EQ(run(registry, 4), ProcessResult::value(1));
    add(registry, 5, SetFallback{env({}), 1});
    EXPECT_EQ(run(registry, 5), ProcessResult::value(0));
    // SetEnv x=2 around SetFallback {x=1, y=7}: x stays 2, y is filled.
    add(registry, 6, GetVariable{y, 0});
    add(registry, 7, SetFallback{env({{"x", 1}, {"y", 7}}), 1});
    add(registry, 8, SetFallback{env({{"x", 1}, {"y", 7}}), 6});
    add(registry, 9, SetEnv{env({{"x", 2}}), 7});
    add(registry, 10, SetEnv{env({{"x", 2}}), 8});
    EXPECT_EQ(run(registry, 9), ProcessResult::value(2));
    EXPECT_EQ(run(registry, 10), ProcessResult::value(7));
    // Fallbacks nest: the one nearest the root fills first.
    add(registry, 11, SetFallback{env({{"x", 3}}), 4});
    EXPECT_EQ(run(registry, 11), ProcessResult::value(3));
}

TEST(Execution, ConstantsPassSpecialValuesUnchanged) {
    Registry registry;
    add(registry, 1, ReturnConstant{std::numeric_limits<double>::infinity()});
    add(registry, 2, ReturnConstant{std::numeric_limits<double>::quiet_NaN()});
    add(registry, 3, Floor{2});
    EXPECT_EQ(run(registry, 1).number(), std::numeric_limits<double>::infinity());
    // NaN differs from itself, so equality could not check it; it must come through Floor still
    // NaN.
    EXPECT_TRUE(std::isnan(run(registry, 3).number()));
}

// Runs `f` on a thread with an ordinary 8 MiB stack, as a Python thread has.
template <class F>
void on_8mib_stack(F f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 8 << 20 is 8,388,608 bytes. The size is set through pthreads because std::thread has no way
    // to choose it.
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    auto trampoline = [](void* p) -> void* {
        (*static_cast<F*>(p))();
        return nullptr;
    };
    // The thread gets the address of the local `f`, which stays valid because the join comes
    // before the return.
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &f), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(Execution, DeepChainsEndInAnUndefinedResult) {
    Registry registry;
    add(registry, 0, GetVariable{intern("x"), 1.0});
    for (ProcedureIndex i = 1; i <= 100000; ++i) {
        // Each procedure calls the one below it, so running index i goes through i + 1 procedures.
        // Alternating the kinds puts both plain calls and environment changes on the stack.
        if (i % 2) {
            add(registry, i, Identity{i - 1});
        } else {
            add(registry, i, SetEnv{env({{"x", double(i)}}), i - 1});
        }
    }
    on_8mib_stack([&] {
        EXPECT_EQ(run(registry, 100000), titled(kTooDeepTitle));
        // The even procedures set `x` to 1000, 998 and so on down to 2. Procedure 2 is the nearest
        // to the reading, hence 2.0.
        EXPECT_EQ(run(registry, 1000), ProcessResult::value(2.0));  // well inside the bound
    });
}

TEST(Execution, ConcurrentExecutionsAgree) {
    Registry registry;
    add(registry, 1, GetAttribute("q"));
    add(registry, 2, SetEnv{env({{"x", 2}}), 1});
    // Sized before the threads start: each one writes only its own element, so they need no lock.
    // The registry is shared and only read, while each thread builds its own demand.
    std::vector<double> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            UnitaryDemand d = demand_with({{"q", TypedValue::number(t)}});
            for (int i = 0; i < 1000; ++i) results[t] = run(registry, 2, d).number();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(results, (std::vector<double>{0, 1, 2, 3}));
}

TEST(Demands, ReplaceAttrLeavesTheOriginalUnchanged) {
    UnitaryDemand d = demand_with({{"a", TypedValue::number(1)}, {"b", TypedValue::str("x")}}, 3.0, day(2024, 1, 1));
    // The name is new here, so the attribute is added; the next line replaces one that exists.
    // Both return a new demand, and quantity and date carry over.
    UnitaryDemand e = d.replace_attr(intern("colour"), TypedValue::str("red"));
    UnitaryDemand f = e.replace_attr(intern("a"), TypedValue::number(2));
    EXPECT_FALSE(d.attr("colour"));
    EXPECT_EQ(value_of(*e.attr("colour")), TypedValue::str("red"));
    EXPECT_EQ(value_of(*f.attr("a")), TypedValue::number(2));
    EXPECT_EQ(value_of(*e.attr("a")), TypedValue::number(1));
    EXPECT_EQ(f.quantity(), 3.0);
    EXPECT_EQ(f.date(), day(2024, 1, 1));
    EXPECT_FALSE(d.attr("Colour"));
}

std::string key(int i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'k');  // not "k" + ...: g++ 12 warns falsely (-Wrestrict) on that at -O3
    return name;
}

TEST(Demands, LongAndShortAttributeListsAgree) {
    // The same lookups must hold at each length, from no attributes to 40.
    for (int count : {0, 1, 8, 9, 40}) {
        std::vector<std::pair<std::string, TypedValue>> attrs;
        attrs.reserve(count + 1);
        for (int i = 0; i < count; ++i) attrs.emplace_back(key(i), TypedValue::number(i));
        if (count > 0) attrs.emplace_back("k0", TypedValue::str("last"));  // a repeated name: the last wins
        UnitaryDemand d = demand_with(attrs);
        // Starts at 1 because `k0` was given twice and now holds the string.
        for (int i = 1; i < count; ++i) ASSERT_EQ(value_of(*d.attr(key(i))), TypedValue::number(i)) << count;
        if (count > 0) {
            EXPECT_EQ(value_of(*d.attr("k0")), TypedValue::str("last"));
        }
        EXPECT_FALSE(d.attr("absent"));
        // With a count of 0 or 1 there is no `k1` yet, so this adds it instead of replacing it.
        UnitaryDemand e = d.replace_attr(intern("k1"), TypedValue::number(-1)).replace_attr(intern("new"), TypedValue::number(7));
        EXPECT_EQ(value_of(*e.attr("new")), TypedValue::number(7));
        // `k2` exists only from a count of 3 up; it shows that replacing `k1` left its neighbour
        // alone.
        if (count > 2) {
            EXPECT_EQ(value_of(*e.attr("k1")), TypedValue::number(-1));
            EXPECT_EQ(value_of(*e.attr("k2")), TypedValue::number(2));
        }
    }
}

TEST(Demands, ValuesOfEveryKindSurviveCopyAndMove) {
    // One value of each kind, with awkward contents: a string with a zero byte inside, given with
    // its length because a plain C string would end there, an empty string, a negative duration
    // and the largest 64-bit id.
    const std::vector<std::pair<std::string, TypedValue>> attrs = {
        {"n", TypedValue::number(-0.5)},
        {"s", TypedValue::str(std::string("a\0b long enough to leave the small-string buffer", 49))},
        {"empty", TypedValue::str("")},
        {"d", TypedValue::duration({-7})},
        {"t", TypedValue::datetime(day(1999, 12, 31))},
        {"r", TypedValue::reference({"product.product", UINT64_MAX})},
    };
    const UnitaryDemand original = demand_with(attrs);
    UnitaryDemand copy = original;
    // `copy` is not read after the move; the original must be unaffected by both steps.
    const UnitaryDemand moved = std::move(copy);
    for (const UnitaryDemand* d : {&original, &moved}) {
        ASSERT_EQ(d->size(), attrs.size());
        for (const auto& [name, value] : attrs) EXPECT_EQ(value_of(*d->attr(name)), value) << name;
    }
}

}  // namespace
}  // namespace varnel
