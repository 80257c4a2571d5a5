// An index over numbered positions (the rows of a matrix, the branches of a
// list), each with conditions on a demand, that gives for a demand the
// positions that may hold, in ascending order, and leaves out only positions
// that cannot hold. The caller tests the candidates in that order, so the
// first that holds is the one a scan of every position finds.
//
// The index knows two sorts of condition, called facets: an attribute equal
// to a value, and a value on an axis (date, start date, quantity, attribute)
// within a range. It is a few levels, each over the positions the earlier
// ones left: an equality level hashes an attribute's value to its positions
// (a large list gets range levels of its own), a range level locates the
// value among the axis points and takes the interval's positions. Positions
// no level took are candidates for every demand. Each level holds exactly the
// positions whose facet holds, so a candidate from a level needs no test of
// that facet: the candidate carries its tag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/demand/demand_view.h"
#include "core/index/axis.h"
#include "core/index/candidate_spans.h"
#include "core/values/value_view.h"

namespace varnel {

// The facets of positions; views borrow from storage that outlives the
// construction. `tag` is the caller's name for the condition a facet stands
// for (a matrix's condition position).
struct KeyFacet {
    std::uint32_t position;
    std::uint32_t tag;
    Symbol attr;
    ValueView value;  // not NaN
};
struct RangeFacet {
    std::uint32_t position;
    std::uint32_t tag;
    Axis axis;
    std::optional<ValueView> lower, upper;  // lower <= value < upper; absent: unbounded; neither NaN
    bool empty = false;                     // holds for no value at all
    bool holds_for_nan = false;             // holds for a NaN value
};
struct Facets {
    std::size_t positions = 0;
    std::vector<KeyFacet> keys;
    std::vector<RangeFacet> ranges;  // several on one axis and position: the first is indexed
};

// A demand whose quantity and every attribute are NaN: what a range facet's
// holds_for_nan is worked out on, with the condition's own test.
[[nodiscard]] DemandView nan_demand() noexcept;

class SelectionIndex {
public:
    // Fewer positions are scanned as fast. A segment tree lists a position
    // at up to two nodes a level, so with at most 2^24 positions its 32-bit
    // lists stay far below 2^32 entries.
    static constexpr std::size_t kMinPositions = 8;
    static constexpr std::size_t kMaxPositions = std::size_t{1} << 24;
    [[nodiscard]] static bool worth_building(std::size_t positions) noexcept {
        return positions >= kMinPositions && positions <= kMaxPositions;
    }

    SelectionIndex() = default;
    // Stays inactive where testing every position costs about as much. May
    // throw std::bad_alloc.
    explicit SelectionIndex(const Facets& facets);

    [[nodiscard]] bool active() const noexcept { return impl_ != nullptr; }

    // Adds the candidates for `demand`; only on an active index. Allocates
    // nothing and changes nothing: any number of threads may collect at once.
    void collect(const DemandView& demand, CandidateSpans& spans) const noexcept;

    struct Impl;  // the levels, defined where they are built

private:
    std::shared_ptr<const Impl> impl_;  // immutable, so copies share it
};

// The candidates of an index for one demand, from position `from` on, in
// ascending order; where the index is inactive, every position, untagged.
// The index must outlive it.
class CandidateCursor {
public:
    CandidateCursor(const SelectionIndex& index, std::size_t positions, const DemandView& demand,
                    std::size_t from) noexcept
        : scan_at_(from), positions_(positions), indexed_(index.active()) {
        if (!indexed_ || from >= positions) return;
        index.collect(demand, spans_);
        spans_.skip_below(static_cast<std::uint32_t>(from));
    }

    // The next candidate; position CandidateSpans::kEnd after the last.
    [[nodiscard]] Candidate next() noexcept {
        if (indexed_) return spans_.next();
        if (scan_at_ >= positions_) return {CandidateSpans::kEnd, Candidate::kNoTag};
        return {static_cast<std::uint32_t>(scan_at_++), Candidate::kNoTag};
    }

private:
    CandidateSpans spans_;
    std::size_t scan_at_, positions_;
    bool indexed_;
};

}  // namespace varnel
