/*
 * Builds a dictionary-encoded string column batch by batch. append gives a title the next index
 * when it first appears, found again through index_of_, and finish turns the collected words into
 * offsets and text. finish also drops that map, so a later append would no longer recognise
 * earlier titles.
 */
#include "core/arrow/reason_column.h"

#include <limits>
#include <stdexcept>

#include "core/values/titles.h"

namespace varnel {
namespace {

constexpr std::size_t kMaxArrowLength = std::numeric_limits<std::int32_t>::max();

}  // namespace

void ReasonColumn::append(std::size_t n, const std::uint8_t* defined, const std::optional<std::string>* titles) {
    static const std::string no_reason(kNoReasonGiven);
    const std::size_t first = indices_.size();
    indices_.resize(first + n, 0);
    // Rounds up to whole bytes: 5 rows held and 6 more make 11, so (11 + 7) / 8 = 2 bytes. Fresh
    // slots are zero, so a priced row needs no write here.
    validity_.resize((first + n + 7) / 8, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (defined[i] != 0) {
            ++priced_;
            continue;
        }
        const std::string& title = titles[i] && !titles[i]->empty() ? *titles[i] : no_reason;
        auto found = index_of_.find(title);
        if (found == index_of_.end()) {
            if (words_.size() >= kMaxArrowLength) throw std::length_error("too many distinct reasons");
            words_.push_back(title);
            found = index_of_.emplace(title, static_cast<std::int32_t>(words_.size() - 1)).first;
        }
        const std::size_t row = first + i;
        indices_[row] = found->second;
        validity_[row >> 3] = static_cast<std::uint8_t>(validity_[row >> 3] | (1u << (row & 7)));
    }
}

void ReasonColumn::finish() {
    offsets_.assign(1, 0);
    offsets_.reserve(words_.size() + 1);
    for (const std::string& word : words_) {
        if (text_.size() + word.size() > kMaxArrowLength) throw std::length_error("reasons too long for utf8");
        text_ += word;
        offsets_.push_back(static_cast<std::int32_t>(text_.size()));
    }
    index_of_.clear();
}

}  // namespace varnel
