// Pricing as users run it, from several threads at once: a Program whose
// plan is compiled by whichever execution comes first and shared by copies,
// a copy extended while the original prices, batches on the worker pool that
// fail on several threads at the same moment, and one bound Arrow batch
// priced by several threads. Prices are checked against the tree walk run
// serially. The ThreadSanitizer build (tools/tsan.sh) runs these suites.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "../support/arrow_builder.h"
#include "core/arrow/table.h"
#include "core/batch.h"
#include "core/formula/ast.h"
#include "core/plan/plan.h"
#include "core/program.h"
#include "core/runtime/pool.h"
#include "core/runtime/stack_guard.h"
#include "core/values/titles.h"
#include "engine_fixture.h"

// Allocation failures on request. The only failure a batch meets in practice
// is a failed allocation, and the allocator is the one place to cause one:
// this binary's global operator new forwards to the one it replaces (so a
// sanitizer keeps its own bookkeeping of every block) except, while a test
// has armed it, for requests of the armed sizes (first, first + step, ...
// up to last). Those throw InjectedFailure, once `quorum` threads are failing
// together (or a deadline has passed), so that the failures of a batch
// really meet.
namespace {

struct InjectedFailure : std::bad_alloc {
    InjectedFailure(std::size_t bytes, std::uint64_t number) noexcept : size(bytes), serial(number) {}
    [[nodiscard]] const char* what() const noexcept override { return "injected allocation failure"; }
    std::size_t size;      // the request that failed
    std::uint64_t serial;  // one per failure thrown, from 0
};

struct FailureHook {
    std::atomic<std::size_t> first{0}, last{0}, step{1};  // armed while first != 0
    std::atomic<std::size_t> quorum{1};
    std::atomic<std::size_t> arrived{0};
    std::atomic<std::uint64_t> thrown{0};
};
FailureHook g_hook;  // constant-initialised: ready before the first allocation

[[noreturn]] void fail_allocation(std::size_t size) {
    const std::size_t quorum = g_hook.quorum.load();
    g_hook.arrived.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_hook.arrived.load() < quorum && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    throw InjectedFailure(size, g_hook.thrown.fetch_add(1));
}

static_assert(std::is_same_v<std::size_t, unsigned long>, "_Znwm is operator new(unsigned long)");
using OperatorNew = void* (*)(std::size_t);

OperatorNew next_operator_new() {
    static const auto next = reinterpret_cast<OperatorNew>(dlsym(RTLD_NEXT, "_Znwm"));
    if (next == nullptr) std::abort();
    return next;
}

// Arms the hook for its lifetime.
class ArmedFailures {
public:
    ArmedFailures(std::size_t first, std::size_t step, std::size_t count, std::size_t quorum) {
        g_hook.arrived.store(0);
        g_hook.quorum.store(quorum);
        g_hook.step.store(step);
        g_hook.last.store(first + step * (count - 1));
        g_hook.first.store(first);
    }
    ~ArmedFailures() { g_hook.first.store(0); }
    ArmedFailures(const ArmedFailures&) = delete;
    ArmedFailures& operator=(const ArmedFailures&) = delete;
};

}  // namespace

void* operator new(std::size_t size) {
    const std::size_t first = g_hook.first.load(std::memory_order_acquire);
    if (first != 0 && size >= first && size <= g_hook.last.load(std::memory_order_relaxed) &&
        (size - first) % g_hook.step.load(std::memory_order_relaxed) == 0) {
        fail_allocation(size);
    }
    return next_operator_new()(size);
}

namespace varnel {
namespace {

using namespace varnel::testing;

void add(Program& program, ProcedureIndex index, Procedure procedure) {
    const std::optional<RegistryError> error = program.add(index, std::move(procedure));
    EXPECT_FALSE(error.has_value()) << "registering " << index;
}

bool same(const ProcessResult& a, const ProcessResult& b) {
    if (a.is_value() != b.is_value()) return false;
    if (a.is_value()) return std::bit_cast<std::uint64_t>(a.number()) == std::bit_cast<std::uint64_t>(b.number());
    return a.title() == b.title();
}

// The matrix prices the first ten colours; the last two find no row.
constexpr const char* kColours[] = {"red",    "orange", "yellow", "green", "blue", "indigo",
                                    "violet", "black",  "white",  "grey",  "pink", "teal"};
constexpr ProcedureIndex kEntry = 50;

// Values and every sort of title (text, none, missing attribute, wrong type,
// missing variable, no matrix row), reached through an indexed branch list
// and an indexed matrix, which a copied registry and the plan share.
Program pricing_program() {
    const Symbol colour = intern("colour"), size = intern("size"), base = intern("base"), rate = intern("rate");
    Program p;
    add(p, 1, GetAttribute("price"));
    add(p, 2, ReturnConstant{0.25});
    add(p, 3, FormulaProcedure{parse("#1 * rate + #2"), {1, 2}});
    add(p, 4, SetEnv{env({{"rate", 1.175}}), 3});
    add(p, 5, Round{2, RoundingMethod::HALF_UP, 4});
    std::vector<MatrixRowData> rows;
    for (int c = 0; c < 10; ++c) {
        rows.push_back(MatrixRowData::from_parts({.conditions = {AttributeIs{colour, TypedValue::str(kColours[c])},
                                                                 QuantityInRange{0, 10.0 * (c + 1)}},
                                                  .variables = {{base, c + 0.5}},
                                                  .defaults = {{rate, 1.0}}},
                                                 parse("base * 3 + rate")));
    }
    rows.push_back(MatrixRowData::from_parts(
        {.conditions = {AttributeInRange{size, TypedValue::number(0), TypedValue::number(4)}}}, 7.25));
    add(p, 6, Matrix{MatrixTable(std::move(rows))});
    add(p, 7, SetFallback{env({{"rate", 0.9}}), 6});
    add(p, 8, ReturnUndefined{"no price for this size"});
    add(p, 9, FormulaProcedure{parse("#1 + #2 / 4"), {5, 7}});
    add(p, 10, Ceil{9});
    add(p, 11, ReturnUndefined{std::nullopt});
    add(p, 12, FormulaProcedure{parse("#1 - missing"), {2}});
    auto size_is = [size](double v) { return MatchesAttributesPredicate{size, TypedValue::number(v)}; };
    add(p, kEntry,
        MatchBranch{{{size_is(0), 5},
                     {size_is(1), 7},
                     {size_is(2), 9},
                     {size_is(3), 10},
                     {size_is(4), 1},
                     {AttributeInRangePredicate{size, TypedValue::number(5), TypedValue::number(7)}, 11},
                     {size_is(7), 8},
                     {size_is(8), 12},
                     {QuantityPredicate{50.0, std::nullopt}, 10},
                     {OtherwisePredicate{}, 7}}});
    return p;
}

struct Row {
    std::optional<std::string> colour;
    std::optional<double> price;
    bool price_as_text = false;  // a demand's price of the wrong type (null in a column)
    std::optional<std::int32_t> size;
    double quantity = 1;
};

std::vector<Row> make_rows(std::size_t n) {
    std::uint64_t state = 0x2545f4914f6cdd1du;
    auto next = [&state](std::uint64_t bound) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % bound;
    };
    std::vector<Row> rows(n);
    for (Row& r : rows) {
        if (next(8) != 0) r.colour = kColours[next(std::size(kColours))];
        if (next(7) != 0) r.price = static_cast<double>(next(100000)) / 100.0;
        r.price_as_text = r.price && next(10) == 0;
        if (next(9) != 0) r.size = static_cast<std::int32_t>(next(10));
        r.quantity = static_cast<double>(next(120));
    }
    return rows;
}

UnitaryDemand demand_of(const Row& r) {
    std::vector<std::pair<std::string, TypedValue>> attrs;
    if (r.colour) attrs.emplace_back("colour", TypedValue::str(*r.colour));
    if (r.price) attrs.emplace_back("price", r.price_as_text ? TypedValue::str(std::to_string(*r.price)) : TypedValue::number(*r.price));
    if (r.size) attrs.emplace_back("size", TypedValue::number(*r.size));
    return demand_with(std::move(attrs), r.quantity);
}

std::vector<ProcessResult> reference(const Program& program, const std::vector<UnitaryDemand>& demands) {
    std::vector<ProcessResult> out;
    out.reserve(demands.size());
    for (const UnitaryDemand& d : demands) out.push_back(program.execute_reference(d.view()));
    return out;
}

struct Fixture {
    std::vector<Row> rows = make_rows(600);
    std::vector<UnitaryDemand> demands;
    std::vector<ProcessResult> expected;  // the tree walk of pricing_program, serially

    Fixture() {
        for (const Row& r : rows) demands.push_back(demand_of(r));
        expected = reference(pricing_program(), demands);
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// Demands [0, n) from `first`, counting the views asked for when `views` is set.
struct Slice {
    const UnitaryDemand* first;
    std::atomic<std::size_t>* views = nullptr;

    static DemandView at(const void* slice, std::size_t i) noexcept {
        const auto* s = static_cast<const Slice*>(slice);
        if (s->views != nullptr) s->views->fetch_add(1, std::memory_order_relaxed);
        return s->first[i].view();
    }
};

struct Priced {
    std::vector<double> values;
    std::vector<std::uint8_t> defined;
    std::vector<std::optional<std::string>> titles;  // empty when not asked for

    Priced(std::size_t n, bool with_titles) : values(n, -1.0), defined(n, 2), titles(with_titles ? n : 0) {}
    [[nodiscard]] BatchOutput output() {
        return {values.data(), defined.data(), titles.empty() ? nullptr : titles.data()};
    }
};

BatchOutcome price(const Program& program, const UnitaryDemand* first, std::size_t n, Priced& out,
                   std::atomic<std::size_t>* views = nullptr) {
    const Slice slice{first, views};
    return price_batch(program, n, &slice, &Slice::at, out.output());
}

// Demands of `out` that differ from expected[offset + i].
std::size_t mismatches(const Priced& out, const std::vector<ProcessResult>& expected, std::size_t offset) {
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < out.values.size(); ++i) {
        const ProcessResult& e = expected[offset + i];
        if (out.defined[i] != (e.is_value() ? 1 : 0)) {
            ++wrong;
        } else if (e.is_value()) {
            wrong += std::bit_cast<std::uint64_t>(out.values[i]) != std::bit_cast<std::uint64_t>(e.number());
        } else {
            wrong += out.values[i] != 0.0 || (!out.titles.empty() && out.titles[i] != e.title());
        }
    }
    return wrong;
}

TEST(ConcurrencyProgram, ThePricingProgramReachesEveryOutcomeThroughIndexes) {
    const Fixture& f = fixture();
    std::size_t values = 0, untitled = 0;
    std::vector<std::string> titles;
    for (const ProcessResult& r : f.expected) {
        if (r.is_value()) {
            ++values;
        } else if (!r.title()) {
            ++untitled;
        } else if (std::find(titles.begin(), titles.end(), *r.title()) == titles.end()) {
            titles.push_back(*r.title());
        }
    }
    EXPECT_GT(values, f.expected.size() / 3);
    EXPECT_GT(untitled, 0u);
    EXPECT_GE(titles.size(), 5u);

    const Program program = pricing_program();
    const Registry& registry = program.registry();
    EXPECT_TRUE(std::get<MatchBranch>(registry.at_slot(*registry.slot_of(kEntry))).branches.indexed());
    EXPECT_TRUE(std::get<Matrix>(registry.at_slot(*registry.slot_of(6))).table.indexed());
}

// Threads start on a program never executed: half ask for its plan, half
// execute a demand first; all then price batches of every size on the pool.
// They must all get the one plan compiled, and the serial prices. A copy
// made while they race prices alike, whether or not it got the plan.
TEST(ConcurrencyProgram, FirstExecutionsRaceToCompileOneSharedPlan) {
    const Fixture& f = fixture();
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kSizes[] = {0, 1, 2, 7, 64, 600};
    std::atomic<std::size_t> wrong{0}, incomplete{0};
    for (std::size_t round = 0; round < 8; ++round) {
        const Program program = pricing_program();
        std::vector<const plan::Plan*> seen(kThreads, nullptr);
        std::latch start(kThreads + 1);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                std::shared_ptr<const plan::Plan> plan;
                if (t % 2 == 0) {
                    plan = program.plan();
                } else {
                    const std::size_t i = (t * 37 + round) % f.demands.size();
                    wrong += !same(program.execute(f.demands[i].view()), f.expected[i]);
                    plan = program.plan();
                }
                seen[t] = plan.get();
                for (std::size_t k = 0; k < std::size(kSizes); ++k) {
                    const std::size_t n = kSizes[(k + t) % std::size(kSizes)];
                    const std::size_t offset = (k * 97 + t * 13 + round) % (f.demands.size() - n + 1);
                    Priced out(n, (k + t) % 2 == 0);
                    incomplete += !price(program, f.demands.data() + offset, n, out).complete();
                    wrong += mismatches(out, f.expected, offset);
                }
            });
        }
        start.arrive_and_wait();
        const Program copy(program);
        Priced out(f.demands.size(), true);
        incomplete += !price(copy, f.demands.data(), f.demands.size(), out).complete();
        wrong += mismatches(out, f.expected, 0);
        for (std::thread& t : threads) t.join();

        ASSERT_NE(seen[0], nullptr);
        for (std::size_t t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << "round " << round << ", thread " << t;
        EXPECT_EQ(program.plan().get(), seen[0]) << "round " << round;
    }
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(incomplete.load(), 0u);
}

// One thread prices the original over and over while another copies it and
// adds three procedures to the copy, each a new entry point over the last,
// pricing the copy after each. The original keeps its registry, its entry
// point and its plan; the copy prices with its own registry.
TEST(ConcurrencyProgram, ACopyExtendedWhileTheOriginalPricesKeepsBothRight) {
    const Fixture& f = fixture();
    const std::size_t n = f.demands.size();
    for (const bool compiled_first : {true, false}) {
        SCOPED_TRACE(compiled_first ? "plan compiled before the copy" : "plan not compiled before the copy");
        const Program original = pricing_program();
        const std::shared_ptr<const plan::Plan> before = compiled_first ? original.plan() : nullptr;
        std::latch pricing(1);
        std::atomic<bool> extended{false};
        std::atomic<std::size_t> wrong_original{0}, rounds{0};
        std::thread pricer([&] {
            for (std::size_t round = 0; round < 3 || !extended.load(); ++round) {
                if (round == 0) pricing.count_down();
                Priced out(n, round % 2 == 0);
                wrong_original += !price(original, f.demands.data(), n, out).complete();
                wrong_original += mismatches(out, f.expected, 0);
                ++rounds;
            }
        });
        pricing.wait();
        Program copy(original);
        const bool shared_until_added = !compiled_first || copy.plan() == before;
        std::size_t wrong_copy = 0, changed = 0;
        for (ProcedureIndex k = 1; k <= 3; ++k) {
            add(copy, kEntry + k, FormulaProcedure{parse("#1 * 2 + 1"), {kEntry + k - 1}});
            const std::vector<ProcessResult> expected = reference(copy, f.demands);
            Priced out(n, true);
            wrong_copy += !price(copy, f.demands.data(), n, out).complete();
            wrong_copy += mismatches(out, expected, 0);
            for (std::size_t i = 0; i < n; ++i) changed += out.defined[i] == 1 && !same(expected[i], f.expected[i]);
        }
        extended = true;
        pricer.join();

        EXPECT_TRUE(shared_until_added);
        EXPECT_EQ(wrong_original.load(), 0u) << "over " << rounds.load() << " rounds";
        EXPECT_EQ(wrong_copy, 0u);
        EXPECT_GT(changed, n / 3) << "the copy priced as the original";
        EXPECT_EQ(original.entry(), kEntry);
        EXPECT_EQ(copy.entry(), kEntry + 3);
        EXPECT_EQ(copy.registry().size(), original.registry().size() + 3);
        if (compiled_first) {
            EXPECT_EQ(original.plan(), before);
        }
        EXPECT_NE(copy.plan(), original.plan());
    }
}

// Title s has kTitleLength + kTitleStep * s characters, so that a copy of it
// asks for one byte more: an odd size of some kilobytes, which no buffer of
// wider elements has and no other text priced in these tests reaches. The
// first failure test checks that such a copy is what fails.
constexpr std::size_t kTitleLength = 6000;
constexpr std::size_t kTitleStep = 100;
constexpr ProcedureIndex kFailEntry = 100;

std::string long_title(std::size_t s) { return std::string(kTitleLength + kTitleStep * s, static_cast<char>('a' + s)); }

// Fails the copies of the first `titles` long titles.
struct ArmedTitles : ArmedFailures {
    ArmedTitles(std::size_t titles, std::size_t quorum) : ArmedFailures(kTitleLength + 1, kTitleStep, titles, quorum) {}
};

// Demands with fail = s get the long title number s; the others the price.
Program failing_program(std::size_t titles) {
    Program p;
    add(p, 1, GetAttribute("price"));
    std::vector<Branch> branches;
    const Symbol fail = intern("fail");
    for (std::size_t s = 0; s < titles; ++s) {
        add(p, 10 + s, ReturnUndefined{long_title(s)});
        branches.push_back({MatchesAttributesPredicate{fail, TypedValue::number(static_cast<double>(s))}, 10 + s});
    }
    branches.push_back({OtherwisePredicate{}, 1});
    add(p, kFailEntry, MatchBranch{std::move(branches)});
    (void)p.plan();  // the plan copies the titles: compiled before failures are armed
    return p;
}

// The injected failure an outcome carries; nullopt for none or another failure.
std::optional<InjectedFailure> injected(const BatchOutcome& outcome) {
    if (outcome.complete()) return std::nullopt;
    try {
        std::rethrow_exception(outcome.failure);
    } catch (const InjectedFailure& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

bool from_title(const InjectedFailure& e, std::size_t s) { return e.size == kTitleLength + kTitleStep * s + 1; }

// The threads that price a batch submitted by this thread.
std::size_t batch_threads() {
    const std::size_t workers = pool_concurrency() - 1;
    return workers + (workers == 0 || StackGuard::thread_holds_budget() ? 1 : 0);
}

// Every demand fails, and every thread pricing the batch fails on its first
// group of demands at the same moment. The batch reports one of those
// failures, and stops short of the demands no thread had started.
TEST(ConcurrencyBatch, FailuresOnEveryThreadAtOnceReportOneOfThem) {
    const Program program = failing_program(1);
    {
        const std::string title = long_title(0), longer = title + "x";
        const ArmedTitles armed(1, 1);
        volatile char sink = 0;
        EXPECT_THROW(
            {
                const std::string copy(title);
                sink = copy.back();
            },
            InjectedFailure);
        EXPECT_NO_THROW({
            const std::string copy(longer);
            sink = copy.back();
        });
        (void)sink;
    }
    constexpr std::size_t kDemands = 4096;
    const std::vector<UnitaryDemand> demands(kDemands, demand_with({{"fail", TypedValue::number(0)}}));
    const std::size_t threads = batch_threads();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<std::size_t> views{0};
        Priced out(kDemands, true);
        BatchOutcome outcome;
        const std::uint64_t first = g_hook.thrown.load();
        {
            const ArmedTitles armed(1, threads);
            outcome = price(program, demands.data(), kDemands, out, &views);
        }
        const std::uint64_t thrown = g_hook.thrown.load() - first;
        const std::optional<InjectedFailure> failure = injected(outcome);
        ASSERT_TRUE(failure.has_value()) << (outcome.complete() ? "complete" : "another failure");
        EXPECT_TRUE(from_title(*failure, 0)) << failure->size;
        EXPECT_GE(failure->serial, first);
        EXPECT_LT(failure->serial, first + thrown);
        EXPECT_EQ(thrown, threads);
        EXPECT_LT(views.load(), kDemands);
    }
}

// Several batches fail side by side on the shared pool, each on its own
// title: every other demand, one in 37, or a single demand in the middle
// (while the other threads go on pricing), beside a batch that never fails.
// Each reports a failure of its own demands, the clean one its prices; once
// disarmed, the same batches price completely.
TEST(ConcurrencyBatch, FailingBatchesSideBySideEachReportTheirOwn) {
    constexpr std::size_t kFailing = 3, kDemands = 300;
    constexpr std::size_t kFailEvery[kFailing] = {2, 37, kDemands};
    const Program program = failing_program(kFailing);
    std::vector<std::vector<UnitaryDemand>> batches(kFailing + 1);
    std::vector<std::vector<ProcessResult>> expected;
    for (std::size_t s = 0; s <= kFailing; ++s) {
        for (std::size_t i = 0; i < kDemands; ++i) {
            std::vector<std::pair<std::string, TypedValue>> attrs;
            if (i % 5 != 0) attrs.emplace_back("price", TypedValue::number(static_cast<double>(i) / 4));
            if (s < kFailing && i % kFailEvery[s] == kFailEvery[s] / 2) attrs.emplace_back("fail", TypedValue::number(static_cast<double>(s)));
            batches[s].push_back(demand_with(std::move(attrs)));
        }
        expected.push_back(reference(program, batches[s]));
    }
    std::atomic<std::size_t> wrong{0};
    {
        const ArmedTitles armed(kFailing, 1);
        std::latch start(kFailing + 1);
        std::vector<std::thread> submitters;
        for (std::size_t s = 0; s <= kFailing; ++s) {
            submitters.emplace_back([&, s] {
                start.arrive_and_wait();
                for (int round = 0; round < 10; ++round) {
                    Priced out(kDemands, true);
                    const BatchOutcome outcome = price(program, batches[s].data(), kDemands, out);
                    if (s == kFailing) {
                        wrong += !outcome.complete() + mismatches(out, expected[s], 0);
                    } else {
                        const std::optional<InjectedFailure> failure = injected(outcome);
                        wrong += !failure || !from_title(*failure, s);
                    }
                }
            });
        }
        for (std::thread& t : submitters) t.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
    for (std::size_t s = 0; s <= kFailing; ++s) {
        Priced out(kDemands, true);
        EXPECT_TRUE(price(program, batches[s].data(), kDemands, out).complete()) << "batch " << s;
        EXPECT_EQ(mismatches(out, expected[s], 0), 0u) << "batch " << s;
    }
}

// The rows as an Arrow table: date, quantity and start date, and colour
// (utf8), price (float64) and size (int32) with nulls where a row has none.
struct ArrowTable {
    ArrowBuilder b;
    ArrowSchema* schema = nullptr;
    ArrowArray* root = nullptr;

    explicit ArrowTable(const std::vector<Row>& rows) {
        const auto n = static_cast<std::int64_t>(rows.size());
        std::vector<std::int64_t> dates(rows.size(), day(2024, 3, 1).micros);
        std::vector<std::int32_t> starts(rows.size(), 19'000);
        std::vector<double> quantities, prices;
        std::vector<std::int32_t> offsets{0}, sizes;
        std::string text;
        std::vector<bool> has_colour, has_price, has_size;
        for (const Row& r : rows) {
            quantities.push_back(r.quantity);
            has_colour.push_back(r.colour.has_value());
            text += r.colour.value_or("");
            offsets.push_back(static_cast<std::int32_t>(text.size()));
            has_price.push_back(r.price && !r.price_as_text);
            prices.push_back(r.price.value_or(0));
            has_size.push_back(r.size.has_value());
            sizes.push_back(r.size.value_or(0));
        }
        auto nulls = [](const std::vector<bool>& valid) {
            return static_cast<std::int64_t>(std::count(valid.begin(), valid.end(), false));
        };
        ArrowArray* colour = b.array(n, {b.bitmap(has_colour), b.buffer(offsets), b.buffer(text.data(), text.size())});
        colour->null_count = nulls(has_colour);
        ArrowArray* price = b.array(n, {b.bitmap(has_price), b.buffer(prices)});
        price->null_count = nulls(has_price);
        ArrowArray* size = b.array(n, {b.bitmap(has_size), b.buffer(sizes)});
        size->null_count = nulls(has_size);
        root = b.array(n, {nullptr}, {b.array(n, {nullptr, b.buffer(dates)}), b.array(n, {nullptr, b.buffer(quantities)}),
                                      b.array(n, {nullptr, b.buffer(starts)}), colour, price, size});
        schema = b.schema("+s", "", {b.schema("tsu:", "date"), b.schema("g", "quantity"), b.schema("tdD", "start_date"),
                                     b.schema("u", "colour"), b.schema("g", "price"), b.schema("i", "size")});
    }
};

// Threads price one bound batch at once with a program never executed (one
// through a copy made as they start), two of them asking for the reasons,
// each twice into its own columns. Every row equals the serial tree walk.
TEST(ConcurrencyColumns, ThreadsPricingOneBoundBatchGetTheSerialPrices) {
    const Fixture& f = fixture();
    const Program program = pricing_program();
    ArrowTable table(f.rows);
    Checked<TableSchema> schema = TableSchema::bind(*table.schema, DemandColumns{});
    ASSERT_TRUE(schema.ok()) << schema.error().message;
    Checked<ColumnBatch> bound = ColumnBatch::bind(schema.value(), *table.root, 0);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    const ColumnBatch& batch = bound.value();
    ASSERT_EQ(batch.size(), f.rows.size());
    std::vector<ProcessResult> serial;
    std::size_t priced_serially = 0;
    for (std::size_t r = 0; r < batch.size(); ++r) {
        serial.push_back(program.execute_reference(batch.view(ColumnBatch::Anchor{&batch, static_cast<std::int64_t>(r)})));
        priced_serially += serial.back().is_value();
    }
    ASSERT_GT(priced_serially, serial.size() / 3);

    constexpr std::size_t kThreads = 4, kRounds = 2;
    std::vector<PriceColumn> prices(kThreads);
    std::vector<ReasonColumn> reasons(kThreads);
    std::atomic<std::size_t> incomplete{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            const std::optional<Program> copy = t == kThreads - 1 ? std::optional<Program>(program) : std::nullopt;
            for (std::size_t round = 0; round < kRounds; ++round) {
                incomplete += !price_column_batch(copy ? *copy : program, batch, prices[t], t < 2 ? &reasons[t] : nullptr)
                                   .complete();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(incomplete.load(), 0u);

    for (std::size_t t = 0; t < kThreads; ++t) {
        ASSERT_EQ(prices[t].size(), kRounds * serial.size()) << "thread " << t;
        const bool with_reasons = t < 2;
        if (with_reasons) {
            ASSERT_EQ(reasons[t].size(), prices[t].size()) << "thread " << t;
        }
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < prices[t].size(); ++i) {
            const ProcessResult& e = serial[i % serial.size()];
            const double v = prices[t].values()[i];
            if (e.is_value()) {
                wrong += !prices[t].is_valid(i) || std::bit_cast<std::uint64_t>(v) != std::bit_cast<std::uint64_t>(e.number());
                if (with_reasons) wrong += reasons[t].is_valid(i);
            } else {
                wrong += prices[t].is_valid(i) || !std::isnan(v);
                if (with_reasons) {
                    const std::optional<std::string> title = e.title();
                    const std::string reason = title && !title->empty() ? *title : kNoReasonGiven;
                    wrong += !reasons[t].is_valid(i) || reasons[t].reason(static_cast<std::size_t>(reasons[t].indices()[i])) != reason;
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << "thread " << t;
    }
}

}  // namespace
}  // namespace varnel
