// A growable array of trivially copyable items that keeps its first N items
// inline, so that building something small allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

namespace varnel {

// Stores items in inline_ until one more than N arrives, then copies them all to spill_, which
// from then on holds the whole sequence. size_ alone tells data() which array is current, so it
// must change in step with the storage. Pointers from data() go stale at that move and whenever
// spill_ regrows.
template <class T, std::size_t N>
class InlineBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    InlineBuffer() = default;
    InlineBuffer(const InlineBuffer&) = delete;
    InlineBuffer& operator=(const InlineBuffer&) = delete;

    void push_back(const T& item) {
        if (size_ < N) {
            inline_[size_++] = item;
            return;
        }
        // True only on the first push past N; size_ grows last, so an allocation that throws
        // leaves the inline items current.
        if (spill_.empty()) {
            spill_.reserve(2 * N);
            spill_.assign(inline_.begin(), inline_.end());
        }
        spill_.push_back(item);
        ++size_;
    }
    // Appends `count` items copied from `items`.
    void append(const T* items, std::size_t count) {
        if (size_ + count <= N) {
            if (count > 0) std::memcpy(inline_.data() + size_, items, count * sizeof(T));
            size_ += count;
            return;
        }
        // May cross over midway: with N = 4 and 3 items held, appending 3 puts one inline, and the
        // next push moves four to spill_.
        for (std::size_t i = 0; i < count; ++i) push_back(items[i]);
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    // Exactly N items are still inline, hence <= and not <.
    [[nodiscard]] T* data() noexcept { return size_ <= N ? inline_.data() : spill_.data(); }
    [[nodiscard]] const T* data() const noexcept { return size_ <= N ? inline_.data() : spill_.data(); }
    [[nodiscard]] T& operator[](std::size_t i) noexcept { return data()[i]; }
    [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return data()[i]; }

private:
    std::array<T, N> inline_;
    std::vector<T> spill_;
    std::size_t size_ = 0;
};

}  // namespace varnel
