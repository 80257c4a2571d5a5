// Tests of the worker pool: coverage of every index, concurrent callers,
// dynamic splitting, nested use, fork() and the VARNEL_NUM_THREADS setting.
#include "core/runtime/pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace varnel {
namespace {

// GCC names the sanitizers by macro, clang by feature.
#if defined(__has_feature)
#define VARNEL_HAS_FEATURE(x) __has_feature(x)
#else
#define VARNEL_HAS_FEATURE(x) 0
#endif
constexpr bool kThreadSanitizer =
#if defined(__SANITIZE_THREAD__) || VARNEL_HAS_FEATURE(thread_sanitizer)
    true;
#else
    false;
#endif
constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__) || VARNEL_HAS_FEATURE(address_sanitizer)
    true;
#else
    false;
#endif

using Clock = std::chrono::steady_clock;

// Runs parallel_for over n indices and counts the visits of each one; any
// empty or out-of-bounds range counts as a fault.
struct Coverage {
    explicit Coverage(std::size_t n) : visits(n) {}
    std::vector<std::atomic<unsigned>> visits;
    std::atomic<unsigned> bad_ranges{0};
    std::atomic<unsigned> ranges_on_caller{0};

    void run(Caller caller = Caller::Works) {
        const std::size_t n = visits.size();
        const auto caller_id = std::this_thread::get_id();
        auto body = [&](std::size_t b, std::size_t e) {
            if (std::this_thread::get_id() == caller_id) ranges_on_caller.fetch_add(1);
            if (b >= e || e > n) {
                bad_ranges.fetch_add(1);
                return;
            }
            for (std::size_t i = b; i < e; ++i) visits[i].fetch_add(1, std::memory_order_relaxed);
        };
        parallel_for(n, body, caller);
    }

    // The number of indices not visited exactly once, bad ranges included.
    std::size_t faults() const {
        std::size_t wrong = bad_ranges.load();
        for (const auto& v : visits) wrong += v.load() != 1;
        return wrong;
    }
};

TEST(PoolCoverage, EveryIndexExactlyOnce) {
    for (std::size_t n : {0, 1, 2, 3, 15, 16, 17, 1000, 4099, 1'000'000}) {
        Coverage c(n);
        c.run();
        EXPECT_EQ(c.faults(), 0u) << "n = " << n;
    }
    EXPECT_GE(pool_concurrency(), 1u);
}

TEST(PoolCoverage, WaitingCallerLeavesEveryRangeToTheWorkers) {
    if (pool_concurrency() < 2) GTEST_SKIP() << "needs at least one worker";
    for (std::size_t n : {1, 2, 17, 1000, 100'000}) {
        Coverage c(n);
        c.run(Caller::Waits);
        EXPECT_EQ(c.faults(), 0u) << "n = " << n;
        EXPECT_EQ(c.ranges_on_caller.load(), 0u) << "n = " << n;
    }
}

TEST(PoolConcurrency, WaitingAndWorkingCallersShareThePool) {
    std::atomic<std::size_t> faults{0};
    std::vector<std::thread> submitters;
    for (std::size_t s = 0; s < 4; ++s) {
        submitters.emplace_back([s, &faults] {
            for (std::size_t round = 0; round < 25; ++round) {
                Coverage c(300 + 97 * s + 13 * round);
                c.run(s % 2 ? Caller::Waits : Caller::Works);
                faults += c.faults();
            }
        });
    }
    for (auto& t : submitters) t.join();
    EXPECT_EQ(faults.load(), 0u);
}

TEST(PoolCoverage, EmptyRangeNeverCallsTheBody) {
    int calls = 0;
    auto body = [&](std::size_t, std::size_t) { ++calls; };
    parallel_for(0, body);
    EXPECT_EQ(calls, 0);
}

TEST(PoolConcurrency, EachSubmitterGetsExactlyItsOwnWork) {
    constexpr std::size_t kSubmitters = 4;
    constexpr std::size_t kRounds = 25;
    std::atomic<std::size_t> faults{0};
    std::vector<std::thread> submitters;
    for (std::size_t s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([s, &faults] {
            for (std::size_t round = 0; round < kRounds; ++round) {
                Coverage c(500 + 131 * s + 17 * round);
                c.run();
                faults += c.faults();
            }
        });
    }
    for (auto& t : submitters) t.join();
    EXPECT_EQ(faults.load(), 0u);
}

// One item blocks until every item outside its own range is done, which can
// only happen if other threads take the rest of the work meanwhile. False if
// it waited in vain for `patience`.
bool others_take_the_work(std::chrono::seconds patience) {
    constexpr std::size_t n = 64;
    std::atomic<std::size_t> done{0};
    std::atomic<bool> starved{false};
    auto body = [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            if (i == 0) {
                const auto deadline = Clock::now() + patience;
                while (done.load() < n - (e - b) && !starved.load()) {
                    if (Clock::now() > deadline) starved = true;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            done.fetch_add(1);
        }
    };
    parallel_for(n, body);
    return !starved.load() && done.load() == n;
}

TEST(PoolScheduling, SlowItemDoesNotHoldBackTheOthers) {
    if (pool_concurrency() < 2) GTEST_SKIP() << "needs at least two threads";
    EXPECT_TRUE(others_take_the_work(std::chrono::seconds(20)));
}

// Forks, runs check in the child under an alarm (a deadlock kills it) and
// returns the child's wait status.
int status_of_child(const std::function<bool()>& check) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(check() ? 0 : 1);
    }
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    return status;
}

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

bool covers(std::size_t n) {
    Coverage c(n);
    c.run();
    return c.faults() == 0;
}

// What a forked child checks: the work is covered and, with two threads or
// more, really shared with live workers.
bool child_pool_works() {
    if (!covers(10'000) || !covers(3)) return false;
    return pool_concurrency() < 2 || others_take_the_work(std::chrono::seconds(5));
}

// Starting threads in the child of a threaded process is not supported under
// ThreadSanitizer: the fork tests skip themselves there.
#define SKIP_FORK_UNDER_TSAN() \
    if (kThreadSanitizer) GTEST_SKIP() << "threads after fork are not supported under ThreadSanitizer"

// Inline: each inner call makes a single call of its body, with the whole
// range, on the thread of the outer body that asked. Outer items are slowed
// down so that workers surely take some of them.
bool nested_calls_stay_inline() {
    constexpr std::size_t outer_n = 32;
    constexpr std::size_t inner_n = 100;
    std::vector<std::atomic<unsigned>> inner_calls(outer_n);
    std::atomic<unsigned> faults{0};
    auto outer = [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto self = std::this_thread::get_id();
            auto inner = [&, i](std::size_t ib, std::size_t ie) {
                if (std::this_thread::get_id() != self || ib != 0 || ie != inner_n) faults.fetch_add(1);
                inner_calls[i].fetch_add(1);
            };
            parallel_for(inner_n, inner);
        }
    };
    parallel_for(outer_n, outer);
    bool ok = faults.load() == 0;
    for (const auto& calls : inner_calls) ok = ok && calls.load() == 1;
    return ok;
}

TEST(PoolNesting, InnerCallRunsInlineOnTheBodysThread) {
    EXPECT_TRUE(nested_calls_stay_inline());
}

// The same with several workers, which could take inner chunks if inner jobs
// were shared.
TEST(PoolNesting, InnerCallRunsInlineWithABiggerPool) {
    SKIP_FORK_UNDER_TSAN();
    const int status = status_of_child([] {
        setenv("VARNEL_NUM_THREADS", "4", 1);
        return nested_calls_stay_inline() && pool_concurrency() == 4;
    });
    EXPECT_TRUE(exited_cleanly(status)) << "wait status " << status;
}

TEST(PoolFork, ChildStartsAFreshPool) {
    SKIP_FORK_UNDER_TSAN();
    // ASan's allocator and thread registry (GCC 12) are not fork-safe: a
    // child forked just after the pool's threads went idle may find one of
    // their locks held and never start its own workers (it did in most runs
    // on a quiet machine). The plain suites run this test.
    if (kAddressSanitizer) GTEST_SKIP() << "a child's threads may hang on AddressSanitizer's locks after fork";
    ASSERT_TRUE(covers(10'000));  // the parent's pool is running
    const std::size_t parent_threads = pool_concurrency();
    const int status = status_of_child([parent_threads] {
        return child_pool_works() && pool_concurrency() == parent_threads;
    });
    EXPECT_TRUE(exited_cleanly(status)) << "wait status " << status;
    EXPECT_TRUE(covers(10'000));
}

TEST(PoolFork, ForkWhileAJobRuns) {
    SKIP_FORK_UNDER_TSAN();
    std::atomic<bool> released{false};
    std::atomic<std::size_t> running{0};
    std::atomic<bool> stuck{false};
    std::thread submitter([&] {
        auto body = [&](std::size_t, std::size_t) {
            running.fetch_add(1);
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (!released.load()) {
                if (Clock::now() > deadline) {
                    stuck = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        };
        parallel_for(pool_concurrency() * 16, body);
    });
    // Fork once every thread of the pool is inside a body: a worker still
    // starting up may hold a lock of the allocator (the sanitizers' allocator
    // is not fork-safe), which the child would then never see released.
    while (running.load() < pool_concurrency()) std::this_thread::yield();
    const int status = status_of_child(child_pool_works);
    released = true;
    submitter.join();
    EXPECT_TRUE(exited_cleanly(status)) << "wait status " << status;
    EXPECT_FALSE(stuck.load());
}

std::size_t affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

bool pin_to_one_processor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        return sched_setaffinity(0, sizeof set, &set) == 0;
    }
    return false;
}

// The setting is read when the pool starts, so each case runs in a child
// whose pool starts after the environment is set.
TEST(PoolConfig, ThreadCountFromEnvironmentAndAffinity) {
    SKIP_FORK_UNDER_TSAN();
    const std::size_t cpus = affinity_count();
    ASSERT_GT(cpus, 0u);
    struct Case {
        const char* value;  // null: unset
        bool pin_one;
        std::size_t expected;  // total concurrency; 0 for the processor count
    };
    const Case cases[] = {
        {"3", false, 3},     {"1", false, 1},  {" 2\n", false, 2}, {nullptr, false, 0},
        {"0", false, 0},     {"-2", false, 0}, {"abc", false, 0},  {"", false, 0},
        {"2x", false, 0},    {nullptr, true, 1}, {"3", true, 3},
    };
    for (const Case& c : cases) {
        const std::size_t expected = c.expected ? c.expected : cpus;
        const int status = status_of_child([&c, expected] {
            if (c.value) {
                setenv("VARNEL_NUM_THREADS", c.value, 1);
            } else {
                unsetenv("VARNEL_NUM_THREADS");
            }
            if (c.pin_one && !pin_to_one_processor()) return false;
            if (pool_concurrency() != expected) return false;
            // With one thread the caller runs the whole range in one call.
            std::size_t calls = 0;
            auto body = [&calls](std::size_t, std::size_t) { ++calls; };
            if (expected == 1) {
                parallel_for(1000, body);
                if (calls != 1) return false;
            }
            return child_pool_works() && pool_concurrency() == expected;
        });
        EXPECT_TRUE(exited_cleanly(status))
            << "VARNEL_NUM_THREADS=" << (c.value ? c.value : "(unset)") << (c.pin_one ? ", pinned" : "");
    }
}

}  // namespace
}  // namespace varnel
