// The machine stack an execution may use. Builds that grow stack frames
// (sanitizers, no optimisation) stop at a fixed budget of stack instead of
// the nesting depth; threads whose stack is smaller than the budget stop
// earlier still, before they overflow. The amount used per level is fixed by
// the binary, so results do not depend on the thread an execution runs on.
#pragma once

#include <cstdint>

namespace varnel {

class StackGuard {
public:
    // Call where the execution starts.
    StackGuard() noexcept;

    // Whether the calling step is past the execution's stack allowance.
    [[gnu::always_inline]] [[nodiscard]] bool exhausted() const noexcept {
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        return base_ > here && base_ - here > kBudget;
    }

    // Whether the calling thread's stack holds the full budget.
    [[nodiscard]] static bool thread_holds_budget() noexcept;

    static constexpr std::uintptr_t kBudget = 4u << 20;

private:
    std::uintptr_t base_;  // placed so that exhausted() fires once the allowance is used up
};

}  // namespace varnel
