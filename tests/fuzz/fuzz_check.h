// The check the fuzz targets use: a failed property prints where and what,
// then aborts, which the fuzzer reports as a crash with the input saved.
// Also the comparison of results that the program targets share.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/values/result.h"

#define FUZZ_CHECK(condition)                                                                        \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);       \
            std::abort();                                                                            \
        }                                                                                            \
    } while (false)

// Two results agree bit for bit, title included.
inline bool same_result(const varnel::ProcessResult& a, const varnel::ProcessResult& b) {
    if (a.is_value() != b.is_value()) return false;
    if (a.is_value()) return std::bit_cast<std::uint64_t>(a.number()) == std::bit_cast<std::uint64_t>(b.number());
    return a.title() == b.title();
}
