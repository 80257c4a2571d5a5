#include "core/index/interval_lists.h"

#include <bit>

namespace varnel {
namespace {

// Calls f(node) for the tree nodes that together cover [first, last) exactly.
template <class F>
void for_each_cover(std::size_t leaves, std::size_t first, std::size_t last, F f) {
    for (std::size_t l = first + leaves, r = last + leaves; l < r; l >>= 1, r >>= 1) {
        if (l & 1) f(l++);
        if (r & 1) f(--r);
    }
}

// Counts into offsets (one slot per list, plus one), then turns the counts
// into the start of each list.
void starts_from_counts(std::vector<std::uint32_t>& offsets) {
    std::uint32_t sum = 0;
    for (std::uint32_t& o : offsets) {
        const std::uint32_t count = o;
        o = sum;
        sum += count;
    }
}

}  // namespace

IntervalLists::IntervalLists(std::size_t intervals, const std::vector<Range>& ranges) {
    const std::size_t leaves = std::bit_ceil(intervals);
    std::uint64_t flat = 0, tree = 0;
    for (const Range& r : ranges) {
        flat += r.last - r.first;
        for_each_cover(leaves, r.first, r.last, [&](std::size_t) { ++tree; });
    }
    // Per-interval lists are the faster to query; they are kept while they
    // hold no more than twice what the tree holds.
    if (flat <= 2 * tree) build_flat(intervals, ranges);
    else {
        leaves_ = leaves;
        build_tree(ranges);
    }
}

void IntervalLists::build_flat(std::size_t intervals, const std::vector<Range>& ranges) {
    // Counts by difference: +1 where a range starts, -1 where it ends; the
    // first range of an interval goes into its cell, the others to items_.
    std::vector<std::int64_t> delta(intervals + 1, 0);
    for (const Range& r : ranges) {
        ++delta[r.first];
        --delta[r.last];
    }
    cells_.resize(intervals);
    std::int64_t covering = 0;
    std::uint32_t begin = 0;
    for (std::size_t i = 0; i < intervals; ++i) {
        covering += delta[i];
        const auto others = static_cast<std::uint32_t>(covering > 1 ? covering - 1 : 0);
        cells_[i] = Cell{Candidate{CandidateSpans::kEnd, Candidate::kNoTag}, begin, begin};
        begin += others;
    }
    items_.resize(begin);
    for (const Range& r : ranges) {
        for (std::uint32_t i = r.first; i < r.last; ++i) {
            Cell& cell = cells_[i];
            if (cell.first.position == CandidateSpans::kEnd) cell.first = Candidate{r.position, r.tag};
            else items_[cell.end++] = Candidate{r.position, r.tag};
        }
    }
}

void IntervalLists::build_tree(const std::vector<Range>& ranges) {
    offsets_.assign(2 * leaves_ + 1, 0);
    for (const Range& r : ranges) for_each_cover(leaves_, r.first, r.last, [&](std::size_t node) { ++offsets_[node]; });
    starts_from_counts(offsets_);
    items_.resize(offsets_.back());
    std::vector<std::uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (const Range& r : ranges) {
        for_each_cover(leaves_, r.first, r.last, [&](std::size_t node) { items_[fill[node]++] = Candidate{r.position, r.tag}; });
    }
}

void IntervalLists::collect(std::uint32_t interval, CandidateSpans& spans) const noexcept {
    const Candidate* items = items_.data();
    if (leaves_ == 0) {
        const Cell& cell = cells_[interval];
        if (cell.first.position == CandidateSpans::kEnd) return;
        spans.add(&cell.first, &cell.first + 1);
        spans.add(items + cell.begin, items + cell.end);
        return;
    }
    for (std::size_t node = leaves_ + interval; node != 0; node >>= 1) {
        spans.add(items + offsets_[node], items + offsets_[node + 1]);
    }
}

std::size_t IntervalLists::max_lists() const noexcept {
    return leaves_ == 0 ? 2 : static_cast<std::size_t>(std::bit_width(leaves_));
}

}  // namespace varnel
