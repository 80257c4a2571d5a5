// The use discipline of mutable native objects: many readers or one writer.
// The counter is touched only with the interpreter lock held, so it needs no
// atomics; a use may outlive a release of the lock (bulk execution keeps its
// shared use while workers run) because every other user must take the lock
// before it can look at the counter.
#pragma once

#include "ext/errors.h"

namespace varnel::ext {

class BorrowFlag {
public:
    [[nodiscard]] bool try_shared() noexcept {
        if (count_ < 0) return false;
        ++count_;
        return true;
    }
    void release_shared() noexcept { --count_; }
    [[nodiscard]] bool try_exclusive() noexcept {
        if (count_ != 0) return false;
        count_ = -1;
        return true;
    }
    void release_exclusive() noexcept { count_ = 0; }

private:
    long count_ = 0;  // > 0: shared uses; -1: one exclusive use
};

class SharedUse {
public:
    explicit SharedUse(BorrowFlag& flag) : flag_(flag) {
        if (!flag_.try_shared()) raise(PyExc_RuntimeError, "Already mutably borrowed");
    }
    ~SharedUse() { flag_.release_shared(); }
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;

private:
    BorrowFlag& flag_;
};

class ExclusiveUse {
public:
    explicit ExclusiveUse(BorrowFlag& flag) : flag_(flag) {
        if (!flag_.try_exclusive()) raise(PyExc_RuntimeError, "Already borrowed");
    }
    ~ExclusiveUse() { flag_.release_exclusive(); }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

private:
    BorrowFlag& flag_;
};

}  // namespace varnel::ext
