#include "core/arrow/price_column.h"

#include <cstdlib>
#include <limits>
#include <utility>

namespace varnel {
namespace {

constexpr std::size_t bitmap_bytes(std::size_t rows) noexcept { return (rows + 7) / 8; }

// realloc that leaves `block` as it was when it fails.
template <class T>
bool resize(T*& block, std::size_t bytes) noexcept {
    void* moved = std::realloc(block, bytes == 0 ? 1 : bytes);
    if (moved == nullptr) return false;
    block = static_cast<T*>(moved);
    return true;
}

}  // namespace

PriceColumn::PriceColumn(PriceColumn&& other) noexcept
    : values_(std::exchange(other.values_, nullptr)), validity_(std::exchange(other.validity_, nullptr)),
      size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)),
      nulls_(std::exchange(other.nulls_, 0)) {}

PriceColumn& PriceColumn::operator=(PriceColumn&& other) noexcept {
    if (this != &other) {
        PriceColumn gone(std::move(*this));
        values_ = std::exchange(other.values_, nullptr);
        validity_ = std::exchange(other.validity_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        nulls_ = std::exchange(other.nulls_, 0);
    }
    return *this;
}

PriceColumn::~PriceColumn() {
    std::free(values_);
    std::free(validity_);
}

bool PriceColumn::reserve(std::size_t more) noexcept {
    if (more <= capacity_ - size_) return true;
    if (more > std::numeric_limits<std::size_t>::max() / sizeof(double) - size_) return false;
    // Geometric growth for streams of many small batches; a single batch
    // gets exactly its size.
    std::size_t capacity = size_ + more;
    if (size_ > 0 && capacity < capacity_ + capacity_ / 2 &&
        capacity_ + capacity_ / 2 <= std::numeric_limits<std::size_t>::max() / sizeof(double)) {
        capacity = capacity_ + capacity_ / 2;
    }
    if (!resize(values_, capacity * sizeof(double)) || !resize(validity_, bitmap_bytes(capacity))) return false;
    capacity_ = capacity;
    return true;
}

void PriceColumn::append(std::size_t n, const std::uint8_t* defined) noexcept {
    // Locals: the stores to the bitmap are bytes, which may alias the
    // members, and would have them loaded again for every row.
    std::uint8_t* const validity = validity_;
    double* const values = values_;
    const std::size_t size = size_;
    std::size_t nulls = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = size + k;
        const auto mask = static_cast<std::uint8_t>(1u << (i & 7));
        if (defined[k]) {
            validity[i >> 3] |= mask;
        } else {
            validity[i >> 3] &= static_cast<std::uint8_t>(~mask);
            values[i] = std::numeric_limits<double>::quiet_NaN();
            ++nulls;
        }
    }
    nulls_ += nulls;
    size_ = size + n;
}

void PriceColumn::shrink_to_fit() noexcept {
    if (capacity_ == size_) return;
    // A failed shrink keeps a larger block, which serves as well.
    if (!resize(values_, size_ * sizeof(double))) return;
    capacity_ = size_;
    (void)resize(validity_, bitmap_bytes(size_));
}

}  // namespace varnel
