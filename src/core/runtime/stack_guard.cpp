#include "core/runtime/stack_guard.h"

#include <pthread.h>

namespace varnel {
namespace {

std::uintptr_t stack_address() noexcept { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// Kept free below the budget on a thread whose stack is smaller than the
// budget: room for the last step's frames, the guard page and signal handlers.
constexpr std::uintptr_t kStackReserve = 64u << 10;

// The lowest address of the calling thread's stack, 0 when unknown. Asked
// once per thread: for the main thread the C library reads /proc.
std::uintptr_t stack_low() noexcept {
    thread_local const std::uintptr_t low = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
        void* addr = nullptr;
        std::size_t size = 0;
        const bool known = pthread_attr_getstack(&attr, &addr, &size) == 0;
        pthread_attr_destroy(&attr);
        return known ? reinterpret_cast<std::uintptr_t>(addr) : std::uintptr_t{0};
    }();
    return low;
}

// The stack an execution starting at `here` may use: the budget, or less on
// a thread whose stack cannot hold it (a Python thread made after
// threading.stack_size(), a process with a small stack limit).
std::uintptr_t stack_allowance(std::uintptr_t here) noexcept {
    const std::uintptr_t low = stack_low();
    if (low == 0 || here <= low) return StackGuard::kBudget;
    const std::uintptr_t room = here - low;
    if (room >= StackGuard::kBudget + kStackReserve) return StackGuard::kBudget;
    return room > kStackReserve ? room - kStackReserve : 0;
}

}  // namespace

StackGuard::StackGuard() noexcept {
    const std::uintptr_t here = stack_address();
    base_ = here + (kBudget - stack_allowance(here));
}

bool StackGuard::thread_holds_budget() noexcept { return stack_allowance(stack_address()) == kBudget; }

}  // namespace varnel
