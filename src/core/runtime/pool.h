// The process-wide worker pool of bulk execution. Work is split dynamically
// (idle workers take the next chunk), the calling thread works too, several
// callers may share the pool at once, and a forked child gets a fresh pool.
#pragma once

#include <cstddef>

namespace varnel {

// Stack size of every worker thread. The engine's depth bounds are sized
// against it; a body may also run on a calling thread that works.
inline constexpr std::size_t kWorkerStackBytes = std::size_t{64} << 20;

using RangeBody = void (*)(void* context, std::size_t begin, std::size_t end) noexcept;

// Whether the calling thread takes ranges of its own job. A caller that waits
// leaves every range to the workers (when there are any): bodies then all run
// on stacks of the same size, which a caller with a small stack cannot offer.
enum class Caller : bool { Works, Waits };

// Calls body(context, b, e) for disjoint ranges covering [0, n) and returns
// when every range is done. body must not throw.
// A call made from inside a body runs inline, on that body's thread.
void parallel_for(std::size_t n, RangeBody body, void* context, Caller caller = Caller::Works) noexcept;

template <class F>
void parallel_for(std::size_t n, F& f, Caller caller = Caller::Works) noexcept {
    parallel_for(
        n, [](void* c, std::size_t b, std::size_t e) noexcept { (*static_cast<F*>(c))(b, e); }, &f, caller);
}

// Workers the pool runs (or will run) besides the calling thread, plus one.
[[nodiscard]] std::size_t pool_concurrency() noexcept;

}  // namespace varnel
