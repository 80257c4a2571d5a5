// The positions that may hold for each demand of a batch, as bit sets, for a
// few hundred positions (the rows of a matrix). Each facet dimension (one
// attribute's equalities, or one axis's ranges) sorts the values a demand
// may show into classes (an interval of the axis, a key, missing, NaN) and
// keeps, per class, the set of positions whose facets in that dimension all
// hold for it, positions without such facets included. A demand's
// candidates are the AND of its classes' sets over the dimensions: a
// superset of the positions that hold, exact for the positions whose every
// condition is a facet. The lowest candidate that holds is the first
// position that holds, as in a scan.
//
// A batch is filtered dimension by dimension: the dimension's kind and its
// tables are looked at once, and each demand costs one look-up of its value
// and a few word ANDs.
//
// When the dimensions' classes combine into few tuples, the filter keeps the
// lowest candidate of every tuple: a demand's first candidate is then one
// look-up of its tuple, with no set built.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/demand/batch_attributes.h"
#include "core/demand/demand_view.h"
#include "core/index/selection_index.h"

namespace varnel {

class RowFilter {
public:
    // Beyond this, a demand's candidate set costs more than the index's
    // look-up of its few candidates.
    static constexpr std::size_t kMaxPositions = 256;
    [[nodiscard]] static bool worth_building(std::size_t positions) noexcept {
        return positions >= SelectionIndex::kMinPositions && positions <= kMaxPositions;
    }

    RowFilter() = default;
    // Inactive when not worth building. May throw std::bad_alloc.
    explicit RowFilter(const Facets& facets);

    [[nodiscard]] bool active() const noexcept { return impl_ != nullptr; }

    // 64-bit words in one demand's set of candidates; only on an active filter.
    [[nodiscard]] std::size_t words() const noexcept;

    // For each k, writes the candidates of the batch's demand rows[k] to
    // sets[k * words(), (k + 1) * words()). Only on an active filter;
    // allocates nothing, and any number of threads may filter at once.
    void candidates(BatchAttributes& batch, std::span<const std::uint32_t> rows, std::uint64_t* sets) const noexcept;

    // Whether the filter keeps the first candidate of every tuple of
    // classes (only on an active filter; then words() is at most kMaxWords).
    [[nodiscard]] bool decides() const noexcept { return decided_ != nullptr; }
    static constexpr std::size_t kMaxWords = kMaxPositions / 64;
    static constexpr std::uint32_t kNone = UINT32_MAX;
    // For each k, the tuple of classes of the batch's demand rows[k]. Only
    // when decides().
    void tuples(BatchAttributes& batch, std::span<const std::uint32_t> rows, std::uint32_t* tuples) const noexcept;
    // The lowest candidate of a tuple, or kNone. Only when decides().
    [[nodiscard]] std::uint32_t first_of(std::uint32_t tuple) const noexcept {
        return static_cast<std::uint32_t>(std::int32_t{decided_[tuple]});  // kNone is kept as -1
    }
    // The candidates of a tuple, words() words. Only when decides().
    void candidates_of(std::uint32_t tuple, std::uint64_t* set) const noexcept;

    struct Impl;  // the dimensions, defined where they are built

private:
    std::shared_ptr<const Impl> impl_;  // immutable, so copies share it
    const std::int16_t* decided_ = nullptr;  // impl_'s first candidate by tuple, when it keeps them
};

}  // namespace varnel
