// Working memory of the batch executor. Its steps nest, so what a step takes
// it gives back before its caller does: memory is taken from blocks in
// stack order and given back by restoring a mark, and a thread keeps its
// blocks from batch to batch. Spans are not initialised; they hold plain
// values (indices, pointers, outcomes).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace varnel::plan {

class Scratch {
public:
    // Gives back, when it ends, everything taken since it began.
    class Mark {
    public:
        explicit Mark(Scratch& s) noexcept : s_(s), block_(s.block_), used_(s.used_) {}
        ~Mark() {
            s_.block_ = block_;
            s_.used_ = used_;
        }
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;

    private:
        Scratch& s_;
        std::size_t block_, used_;
    };

    // May throw std::bad_alloc.
    template <class T>
    [[nodiscard]] std::span<T> take(std::size_t n) {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        static_assert(alignof(T) <= kAlign);
        const std::size_t bytes = (n * sizeof(T) + kAlign - 1) / kAlign * kAlign;
        if (block_ >= blocks_.size() || blocks_[block_].size - used_ < bytes) next_block(bytes);
        T* at = reinterpret_cast<T*>(blocks_[block_].bytes.get() + used_);
        used_ += bytes;
        return {at, n};
    }

private:
    static constexpr std::size_t kAlign = 16;
    static constexpr std::size_t kBlockBytes = std::size_t{256} << 10;

    struct Block {
        std::unique_ptr<std::byte[]> bytes;
        std::size_t size;
    };

    // The first block after the current one that holds `bytes`: a block too
    // small for them is passed over (it is used again once a mark restores
    // an earlier position).
    void next_block(std::size_t bytes) {
        std::size_t b = block_ < blocks_.size() && used_ == 0 ? block_ : block_ + 1;
        while (b < blocks_.size() && blocks_[b].size < bytes) ++b;
        if (b >= blocks_.size()) {
            const std::size_t size = std::max(bytes, kBlockBytes);
            blocks_.push_back(Block{std::unique_ptr<std::byte[]>(new std::byte[size]), size});
            b = blocks_.size() - 1;
        }
        block_ = b;
        used_ = 0;
    }

    std::vector<Block> blocks_;
    std::size_t block_ = 0;  // the block being taken from; blocks_.size() before the first
    std::size_t used_ = 0;
};

}  // namespace varnel::plan
