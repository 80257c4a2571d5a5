// The process-wide worker pool behind parallel_for.
//
// Invariants:
// - One pool per process image, started by the first call that needs it and
//   never destroyed: workers may still be asleep on its condition variable
//   while the process exits, so nothing of it may run a destructor.
// - A job lives on its caller's stack. Workers reach it only through the
//   pool's queue and count themselves in Job::helpers under the pool mutex;
//   the caller waits until every chunk is claimed and helpers == 0, then
//   unqueues it before returning.
// - After fork() the child forgets the parent's pool without touching it (its
//   threads do not exist there and its mutex may be held by one of them) and
//   starts a fresh one on first use. The old pool is leaked on purpose.
// - Calls from inside a body (nested use) run inline on the calling thread.
#include "core/runtime/pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

namespace varnel {
namespace {

// Several chunks per thread so that a few slow items do not leave the others
// idle, while a fast job still pays only a handful of atomic increments.
constexpr std::size_t kChunksPerThread = 8;
// Upper bound on VARNEL_NUM_THREADS, against typos that would ask for
// millions of 64 MiB stacks.
constexpr std::size_t kMaxConcurrency = 1024;

struct Job {
    RangeBody body;
    void* context;
    std::size_t n;
    std::size_t chunk;
    std::atomic<std::size_t> next{0};  // first index not yet claimed
    // Guarded by Pool::mutex.
    std::size_t helpers = 0;  // workers currently taking chunks of this job
    Job* older = nullptr;
    Job* newer = nullptr;
};

// Claims and runs chunks until none is left. n is far below SIZE_MAX / 2 (it
// counts objects in memory), so overshooting it by a few chunks cannot wrap.
void run_chunks(Job& job) noexcept {
    for (;;) {
        const std::size_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
        if (begin >= job.n) return;
        const std::size_t end = job.n - begin <= job.chunk ? job.n : begin + job.chunk;
        job.body(job.context, begin, end);
    }
}

struct Pool {
    std::mutex mutex;
    std::condition_variable work;  // a job was queued
    std::condition_variable idle;  // some job lost its last helper
    Job* oldest = nullptr;         // queue of running jobs, oldest first
    Job* newest = nullptr;
    std::size_t workers = 0;  // set before the pool is published, then constant

    void enqueue(Job& job) noexcept {
        job.older = newest;
        (newest ? newest->newer : oldest) = &job;
        newest = &job;
    }

    void unqueue(Job& job) noexcept {
        (job.older ? job.older->newer : oldest) = job.newer;
        (job.newer ? job.newer->older : newest) = job.older;
    }

    // The oldest job with chunks left to claim, or null.
    Job* pending() const noexcept {
        for (Job* job = oldest; job; job = job->newer)
            if (job->next.load(std::memory_order_relaxed) < job->n) return job;
        return nullptr;
    }
};

// True on pool workers, and on a caller while it runs its own job: a
// parallel_for from a body then runs inline instead of queueing behind itself.
thread_local bool t_inside_pool = false;

void* worker_main(void* arg) noexcept {
    Pool& pool = *static_cast<Pool*>(arg);
    t_inside_pool = true;
    std::unique_lock lock(pool.mutex);
    for (;;) {
        Job* job = pool.pending();
        if (!job) {
            pool.work.wait(lock);
            continue;
        }
        ++job->helpers;
        lock.unlock();
        run_chunks(*job);
        lock.lock();
        // The caller may return as soon as the lock is released: job is not
        // touched after this line.
        if (--job->helpers == 0) pool.idle.notify_all();
    }
}

std::size_t available_processors() noexcept {
    // The affinity mask, not the machine's processor count: a process pinned
    // to two processors gets two threads. The set grows for very large hosts.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const int rc = sched_getaffinity(0, size, set);
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
        if (err != EINVAL) break;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A positive decimal integer, surrounding blanks allowed; 0 for anything else.
std::size_t parse_thread_count(const char* text) noexcept {
    if (!text) return 0;
    while (is_space(*text)) ++text;
    std::size_t value = 0;
    const char* digits = text;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<std::size_t>(*text - '0');
        if (value > kMaxConcurrency) value = kMaxConcurrency + 1;  // saturate, no wrap
    }
    if (text == digits) return 0;
    while (is_space(*text)) ++text;
    if (*text != '\0') return 0;
    return value > kMaxConcurrency ? kMaxConcurrency : value;
}

// Total concurrency, the calling thread included.
std::size_t configured_concurrency() noexcept {
    if (const std::size_t wanted = parse_thread_count(std::getenv("VARNEL_NUM_THREADS"))) return wanted;
    const std::size_t cpus = available_processors();
    return cpus > kMaxConcurrency ? kMaxConcurrency : cpus;
}

// Workers take no asynchronous signals: those belong to the interpreter's
// threads. Fault signals stay open so that a crash in a worker is reported.
void block_async_signals(sigset_t& previous) noexcept {
    sigset_t set;
    sigfillset(&set);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, fault);
    pthread_sigmask(SIG_SETMASK, &set, &previous);
}

// Starts as many workers as wanted and possible; fewer (even none) is fine.
Pool* start_pool() noexcept {
    Pool* pool = new (std::nothrow) Pool;
    if (!pool) return nullptr;
    const std::size_t wanted = configured_concurrency() - 1;
    if (wanted == 0) return pool;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return pool;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    sigset_t previous;
    block_async_signals(previous);
    for (std::size_t i = 0; i < wanted; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, worker_main, pool) != 0) break;
        ++pool->workers;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    return pool;
}

std::atomic<Pool*> g_pool{nullptr};
// A spin lock around starting the pool rather than a mutex: the fork handler
// can simply reset it even if a parent thread was holding it.
std::atomic<bool> g_starting{false};
bool g_fork_handler_installed = false;  // guarded by g_starting; inherited by children

void forget_pool_in_child() noexcept {
    // The child has one thread: plain stores, and no access to the old pool.
    g_pool.store(nullptr, std::memory_order_relaxed);
    g_starting.store(false, std::memory_order_relaxed);
}

// The pool, started on first use; null only if it could not even be allocated.
Pool* the_pool() noexcept {
    if (Pool* pool = g_pool.load(std::memory_order_acquire)) return pool;
    while (g_starting.exchange(true, std::memory_order_acquire)) {
        sched_yield();
        if (Pool* pool = g_pool.load(std::memory_order_acquire)) return pool;
    }
    Pool* pool = g_pool.load(std::memory_order_acquire);
    if (!pool) {
        // Installed before any worker exists, so no fork can see workers
        // without the handler.
        if (!g_fork_handler_installed)
            g_fork_handler_installed = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
        pool = start_pool();
        g_pool.store(pool, std::memory_order_release);
    }
    g_starting.store(false, std::memory_order_release);
    return pool;
}

// Caller side of a job: queue it, wake enough workers, take chunks unless
// told to wait, then wait for the chunks that workers took.
void run_shared(Pool& pool, std::size_t n, RangeBody body, void* context, Caller caller) noexcept {
    const std::size_t threads = pool.workers + (caller == Caller::Works ? 1 : 0);
    std::size_t chunk = n / (threads * kChunksPerThread);
    if (chunk == 0) chunk = 1;
    Job job{body, context, n, chunk};
    const std::size_t chunks = (n - 1) / chunk + 1;
    const std::size_t for_workers = caller == Caller::Works ? chunks - 1 : chunks;
    const std::size_t helpers_wanted = for_workers < pool.workers ? for_workers : pool.workers;
    {
        std::lock_guard lock(pool.mutex);
        pool.enqueue(job);
    }
    if (helpers_wanted == pool.workers) {
        pool.work.notify_all();
    } else {
        for (std::size_t i = 0; i < helpers_wanted; ++i) pool.work.notify_one();
    }
    if (caller == Caller::Works) {
        t_inside_pool = true;
        run_chunks(job);
        t_inside_pool = false;
    }
    // Chunks are claimed by the caller (whose chunks are done by now) or by
    // helpers counted under the mutex, and the last helper to leave
    // notifies: every chunk claimed and no helper left means the job is done.
    std::unique_lock lock(pool.mutex);
    pool.idle.wait(lock, [&job] { return job.next.load(std::memory_order_relaxed) >= job.n && job.helpers == 0; });
    pool.unqueue(job);
}

}  // namespace

void parallel_for(std::size_t n, RangeBody body, void* context, Caller caller) noexcept {
    if (n == 0) return;
    if (t_inside_pool || (n < 2 && caller == Caller::Works)) {
        body(context, 0, n);
        return;
    }
    Pool* pool = the_pool();
    if (!pool || pool->workers == 0) {
        body(context, 0, n);
        return;
    }
    run_shared(*pool, n, body, context, caller);
}

std::size_t pool_concurrency() noexcept {
    if (Pool* pool = g_pool.load(std::memory_order_acquire)) return pool->workers + 1;
    return configured_concurrency();
}

}  // namespace varnel
