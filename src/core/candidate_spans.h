// Candidates gathered from several ascending lists of positions (rows of a
// matrix, branches of a list) and visited in ascending order, on the stack,
// without allocating. No position is in two of the lists.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel {

class CandidateSpans {
public:
    // An index never needs more lists than this for one demand (it is built
    // within this bound), so add() cannot run out of room.
    static constexpr std::size_t kCapacity = 64;
    static constexpr std::uint32_t kEnd = UINT32_MAX;

    void add(const std::uint32_t* begin, const std::uint32_t* end) noexcept {
        if (begin != end) spans_[count_++] = Span{begin, end};
    }
    void add(const std::vector<std::uint32_t>& list) noexcept { add(list.data(), list.data() + list.size()); }

    // Leaves out the positions below `from`.
    void skip_below(std::uint32_t from) noexcept {
        for (std::size_t i = 0; i < count_; ++i) spans_[i].it = std::lower_bound(spans_[i].it, spans_[i].end, from);
    }

    // The smallest position not visited yet, or kEnd.
    std::uint32_t next() noexcept {
        std::uint32_t best = kEnd;
        std::size_t from = count_;
        for (std::size_t i = 0; i < count_; ++i) {
            if (spans_[i].it != spans_[i].end && *spans_[i].it < best) {
                best = *spans_[i].it;
                from = i;
            }
        }
        if (from != count_) ++spans_[from].it;
        return best;
    }

private:
    struct Span {
        const std::uint32_t* it;
        const std::uint32_t* end;
    };
    std::array<Span, kCapacity> spans_;
    std::size_t count_ = 0;
};

}  // namespace varnel
