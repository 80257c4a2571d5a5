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

// The keys of a node at or below `key`: a search of its ascending keys in
// four steps without a branch.
std::size_t OrdinalTree::keys_at_or_below(const Node& node, std::int64_t key) noexcept {
    static_assert(kFanout == 8);
    std::size_t i = node.keys[3] <= key ? 4 : 0;
    i += node.keys[i + 1] <= key ? 2 : 0;
    i += node.keys[i] <= key ? 1 : 0;
    return i + (node.keys[i] <= key ? 1 : 0);
}

std::size_t OrdinalTree::count_at_or_below(std::int64_t key) const noexcept {
    if (levels_.empty()) return 0;
    if (key == INT64_MAX) return levels_[0].size;  // the unused keys would count
    // At each level, `last` is the index of the last key at or below `key`;
    // below it, that key opens node `last`, whose keys bound the search.
    std::size_t last = 0;
    for (std::size_t l = levels_.size(); l-- > 0;) {
        const std::size_t first = last * kFanout;
        const std::size_t at_or_below = keys_at_or_below(levels_[l].nodes[last], key);
        if (at_or_below == 0) return 0;  // only at the top: every key below opens a node at or below `key`
        last = first + at_or_below - 1;
    }
    return last + 1;
}

}  // namespace varnel
