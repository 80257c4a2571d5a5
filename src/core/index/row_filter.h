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

    struct Impl;  // the dimensions, defined where they are built

private:
    std::shared_ptr<const Impl> impl_;  // immutable, so copies share it
};

}  // namespace varnel
