// The use discipline of mutable native objects: many readers or one writer.
// The counter is touched only with the interpreter lock held, so it needs no
// atomics; a use may outlive a release of the lock (bulk execution keeps its
// shared use while workers run) because every other user must take the lock
// before it can look at the counter.
//
// A forked child has only the thread that forked: uses held by the parent's
// other threads would never end there. Each thread keeps a list of the uses it
// holds; in the child every counter starts again from the forking thread's
// uses alone (see borrow.cpp).
#pragma once

#include "ext/errors.h"

namespace varnel::ext {

// Advanced in every forked child; a counter last set in an older generation
// counts no use.
inline unsigned long g_fork_generation = 0;

class BorrowFlag {
public:
    [[nodiscard]] bool try_shared() noexcept {
        refresh();
        if (count_ < 0) return false;
        ++count_;
        return true;
    }
    void release_shared() noexcept { --count_; }
    [[nodiscard]] bool try_exclusive() noexcept {
        refresh();
        if (count_ != 0) return false;
        count_ = -1;
        return true;
    }
    void release_exclusive() noexcept { count_ = 0; }

    // In a forked child, before anything else runs: counts again a use that
    // the forking thread still holds.
    void retake(bool exclusive) noexcept {
        refresh();
        if (exclusive) {
            count_ = -1;
        } else {
            ++count_;
        }
    }

private:
    void refresh() noexcept {
        if (generation_ == g_fork_generation) return;
        generation_ = g_fork_generation;
        count_ = 0;
    }

    long count_ = 0;  // > 0: shared uses; -1: one exclusive use
    unsigned long generation_ = g_fork_generation;
};

// One use held by the current thread. Uses are scoped, so each thread's list
// is a stack: the newest use ends first.
struct HeldUse {
    BorrowFlag* flag;
    bool exclusive;
    HeldUse* older;
};

inline thread_local HeldUse* t_newest_use = nullptr;

// Counts uses again in a forked child; installed once, at module initialisation.
void retake_uses_after_fork() noexcept;

template <bool Exclusive>
class Use {
public:
    explicit Use(BorrowFlag& flag) : held_{&flag, Exclusive, t_newest_use} {
        const bool taken = Exclusive ? flag.try_exclusive() : flag.try_shared();
        if (!taken) raise(PyExc_RuntimeError, Exclusive ? "Already borrowed" : "Already mutably borrowed");
        t_newest_use = &held_;
    }
    ~Use() {
        t_newest_use = held_.older;
        if (Exclusive) {
            held_.flag->release_exclusive();
        } else {
            held_.flag->release_shared();
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    HeldUse held_;
};

using SharedUse = Use<false>;
using ExclusiveUse = Use<true>;

}  // namespace varnel::ext
