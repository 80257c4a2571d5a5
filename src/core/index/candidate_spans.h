// Candidates gathered from several lists, each in ascending position order
// (rows of a matrix, branches of a list), and visited in ascending order, on
// the stack, without allocating. No position is in two of the lists.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel {

// A position and the tag of the condition that made it a candidate, which
// then holds for the demand; kNoTag when it is a candidate for every demand.
struct Candidate {
    static constexpr std::uint32_t kNoTag = UINT32_MAX;
    std::uint32_t position;
    std::uint32_t tag;
};

class CandidateSpans {
public:
    // An index never needs more lists than this for one demand (it is built
    // within this bound), so add() cannot run out of room.
    static constexpr std::size_t kCapacity = 64;
    static constexpr std::uint32_t kEnd = UINT32_MAX;

    void add(const Candidate* begin, const Candidate* end) noexcept {
        if (begin != end) spans_[count_++] = Span{begin, end};
    }
    void add(const std::vector<Candidate>& list) noexcept { add(list.data(), list.data() + list.size()); }

    // Leaves out the positions below `from`.
    void skip_below(std::uint32_t from) noexcept {
        for (std::size_t i = 0; i < count_; ++i) {
            spans_[i].it = std::lower_bound(spans_[i].it, spans_[i].end, from,
                                            [](const Candidate& c, std::uint32_t p) { return c.position < p; });
        }
    }

    // The candidate of smallest position not visited yet; position kEnd
    // when there is none.
    Candidate next() noexcept {
        Candidate best{kEnd, Candidate::kNoTag};
        std::size_t from = count_;
        for (std::size_t i = 0; i < count_; ++i) {
            if (spans_[i].it != spans_[i].end && spans_[i].it->position < best.position) {
                best = *spans_[i].it;
                from = i;
            }
        }
        if (from != count_) ++spans_[from].it;
        return best;
    }

private:
    struct Span {
        const Candidate* it;
        const Candidate* end;
    };
    std::array<Span, kCapacity> spans_;
    std::size_t count_ = 0;
};

}  // namespace varnel
