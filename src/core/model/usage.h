// Counts of what pricing used of a registry: per procedure, how often it ran
// and gave no number, and which branch or matrix row decided. Filled by the
// executor that prices (or the reference walk) and added up across threads.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/registry.h"

namespace varnel {

struct ProcedureUse {
    std::uint64_t runs = 0;
    std::uint64_t undefined = 0;  // runs that gave no number
    // Branching procedures: by branch position, the runs that branch
    // decided; backtracking ones also how often each branch gave up.
    // Matrices: by row position, the runs that row decided.
    std::vector<std::uint64_t> decided;
    std::vector<std::uint64_t> abandoned;
    std::uint64_t none = 0;  // runs in which no branch or row decided
};

struct Coverage {
    std::uint64_t demands = 0;
    std::uint64_t priced = 0;
    std::vector<ProcedureUse> procedures;  // by registry slot

    // Zero counts for every procedure of `registry`, with room for its
    // branches and rows. May throw std::bad_alloc.
    explicit Coverage(const Registry& registry);
    void add(const Coverage& other) noexcept;
};

}  // namespace varnel
