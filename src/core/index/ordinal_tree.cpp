#include "core/index/ordinal_tree.h"

#include <algorithm>

namespace varnel {

OrdinalTree::OrdinalTree(std::vector<std::int64_t> members) {
    if (members.empty()) return;
    std::vector<std::int64_t> level = std::move(members);
    for (;;) {
        Level l;
        l.size = level.size();
        Node unused;
        std::fill(std::begin(unused.keys), std::end(unused.keys), INT64_MAX);
        l.nodes.resize((level.size() + kFanout - 1) / kFanout, unused);
        for (std::size_t i = 0; i < level.size(); ++i) l.nodes[i / kFanout].keys[i % kFanout] = level[i];
        levels_.push_back(std::move(l));
        if (level.size() <= kFanout) break;
        std::vector<std::int64_t> above;
        above.reserve(level.size() / kFanout + 1);
        for (std::size_t i = 0; i < level.size(); i += kFanout) above.push_back(level[i]);
        level = std::move(above);
    }
}

namespace {

// How many of a node's eight ascending keys are at or below `key`: a search
// in four steps without a branch.
inline std::size_t keys_at_or_below(const std::int64_t* keys, std::int64_t key) noexcept {
    std::size_t i = keys[3] <= key ? 4 : 0;
    i += keys[i + 1] <= key ? 2 : 0;
    i += keys[i] <= key ? 1 : 0;
    return i + (keys[i] <= key ? 1 : 0);
}

}  // namespace

std::size_t OrdinalTree::count_at_or_below(std::int64_t key) const noexcept {
    static_assert(kFanout == 8);
    if (levels_.empty()) return 0;
    if (key == INT64_MAX) return levels_[0].size;  // the unused keys would count
    // At each level, `last` is the index of the last key at or below `key`;
    // below it, that key opens node `last`, whose keys bound the search.
    std::size_t last = 0;
    for (std::size_t l = levels_.size(); l-- > 0;) {
        const std::size_t first = last * kFanout;
        const std::size_t at_or_below = keys_at_or_below(levels_[l].nodes[last].keys, key);
        if (at_or_below == 0) return 0;  // only at the top: every key below opens a node at or below `key`
        last = first + at_or_below - 1;
    }
    return last + 1;
}

}  // namespace varnel
