// Uses held across fork().
#include "ext/borrow.h"

namespace varnel::ext {

void retake_uses_after_fork() noexcept {
    // The child runs only the forking thread: its own uses are all that can
    // still end, so every counter starts again from them.
    ++g_fork_generation;
    for (const HeldUse* use = t_newest_use; use != nullptr; use = use->older) use->flag->retake(use->exclusive);
}

}  // namespace varnel::ext
