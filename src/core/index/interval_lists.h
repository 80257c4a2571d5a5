// For each elementary interval of an axis (see axis_points.h), the positions
// whose range covers it, in ascending order. Ranges that overlap little are
// listed at every interval they cover: one list per query. Ranges that
// overlap much would make those lists grow with the square of their number,
// so they are kept in a segment tree instead, which lists a range at no more
// than two nodes per level: memory stays O(n log n) whatever the overlap,
// and a query yields one list per level, on the path from its interval up.
// A position is listed at most once on any such path.
#pragma once

#include <cstdint>
#include <vector>

#include "core/index/candidate_spans.h"

namespace varnel {

class IntervalLists {
public:
    // `position` covers the intervals [first, last), first < last, by the
    // condition `tag`.
    struct Range {
        std::uint32_t position, tag, first, last;
    };

    IntervalLists() = default;
    // `ranges` in ascending position order, at most one per position, every
    // interval below `intervals`. May throw std::bad_alloc.
    IntervalLists(std::size_t intervals, const std::vector<Range>& ranges);

    // Adds the lists that hold the positions covering `interval`.
    void collect(std::uint32_t interval, CandidateSpans& spans) const noexcept;

    // The most lists collect() adds.
    [[nodiscard]] std::size_t max_lists() const noexcept;

private:
    void build_flat(std::size_t intervals, const std::vector<Range>& ranges);
    void build_tree(const std::vector<Range>& ranges);

    // Per interval: its first candidate in the cell itself, so that an
    // interval one range covers costs one look-up, and the others in items_.
    struct Cell {
        Candidate first;  // position kEnd when no range covers the interval
        std::uint32_t begin, end;
    };

    std::size_t leaves_ = 0;  // of the tree, a power of two; 0 when listed per interval
    std::vector<Cell> cells_;             // listed per interval
    std::vector<std::uint32_t> offsets_;  // tree: node i's list is items_[offsets_[i], offsets_[i + 1])
    std::vector<Candidate> items_;
};

}  // namespace varnel
