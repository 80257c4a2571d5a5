// A sorted set of 64-bit integers, searched as a static tree of eight-way
// nodes of one cache line each: level 0 holds the members, each level above
// every eighth member of the one below. Counting the members at or below a
// key reads one line per level, and the levels above the bottom are an
// eighth of its size or less, so they stay in near caches; a binary search
// of a large array would read a far line at each of its last steps.
#pragma once

#include <cstdint>
#include <vector>

namespace varnel {

class OrdinalTree {
public:
    OrdinalTree() = default;
    // `members` ascending, without repeats. May throw std::bad_alloc.
    explicit OrdinalTree(std::vector<std::int64_t> members);

    [[nodiscard]] std::size_t size() const noexcept { return levels_.empty() ? 0 : levels_[0].size; }

    // How many members are at or below `key`.
    [[nodiscard]] std::size_t count_at_or_below(std::int64_t key) const noexcept;

private:
    static constexpr std::size_t kFanout = 8;
    // A node's unused keys (in the last node of a level) are INT64_MAX, so
    // that every node is searched the same way, without bounds.
    struct alignas(64) Node {
        std::int64_t keys[kFanout];
    };
    struct Level {
        std::vector<Node> nodes;
        std::size_t size = 0;
    };
    std::vector<Level> levels_;  // [0] holds every member; the last has one node
};

}  // namespace varnel
