// The prices of a table: a float64 column with a validity bitmap laid out as
// Arrow lays them (bit i set where row i has a price), and NaN in the values
// where there is none, so that the values alone read as floats. The column
// grows batch by batch with realloc, which moves large blocks by remapping
// their pages instead of copying them: its peak is about its final size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel {

class PriceColumn {
public:
    PriceColumn() = default;
    PriceColumn(PriceColumn&& other) noexcept;
    PriceColumn& operator=(PriceColumn&& other) noexcept;
    PriceColumn(const PriceColumn&) = delete;
    PriceColumn& operator=(const PriceColumn&) = delete;
    ~PriceColumn();

    // Room for `more` rows past size(); false when memory runs out (the
    // column is unchanged then).
    [[nodiscard]] bool reserve(std::size_t more) noexcept;
    // Where the prices of the next rows go, up to the room reserved.
    [[nodiscard]] double* next_values() noexcept { return values_ + size_; }
    // Takes rows [size(), size() + n) as priced: defined[i] says whether row
    // size() + i has a price; a row without one gets NaN.
    void append(std::size_t n, const std::uint8_t* defined) noexcept;
    // Gives back the room reserved beyond size().
    void shrink_to_fit() noexcept;

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t null_count() const noexcept { return nulls_; }
    [[nodiscard]] const double* values() const noexcept { return values_; }
    [[nodiscard]] const std::uint8_t* validity() const noexcept { return validity_; }
    [[nodiscard]] bool is_valid(std::size_t i) const noexcept { return (validity_[i >> 3] >> (i & 7)) & 1; }

private:
    double* values_ = nullptr;
    std::uint8_t* validity_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t nulls_ = 0;
};

}  // namespace varnel
