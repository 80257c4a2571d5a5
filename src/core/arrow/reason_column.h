// Why each row of a table has no price: a dictionary-encoded string column
// as Arrow lays one out (int32 indices into a list of distinct reasons, a
// validity bitmap with bit i set where row i has no price), so that counting
// the reasons of a million rows is one group-by over a handful of strings.
// A reason is the undefined result's title, or kNoReasonGiven where it has
// none, worded as Program.explain words it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnel {

class ReasonColumn {
public:
    // Takes n more rows: defined[i] says whether the row has a price,
    // titles[i] the title of its undefined result. May throw std::bad_alloc,
    // or std::length_error past 2**31 - 1 distinct reasons or text bytes.
    void append(std::size_t n, const std::uint8_t* defined, const std::optional<std::string>* titles);
    // Lays out the dictionary's offsets and text; call once, after the last append.
    void finish();

    [[nodiscard]] std::size_t size() const noexcept { return indices_.size(); }
    // Rows with a price, null in this column.
    [[nodiscard]] std::size_t null_count() const noexcept { return priced_; }
    [[nodiscard]] const std::int32_t* indices() const noexcept { return indices_.data(); }
    [[nodiscard]] const std::uint8_t* validity() const noexcept { return validity_.data(); }
    [[nodiscard]] bool is_valid(std::size_t i) const noexcept { return (validity_[i >> 3] >> (i & 7)) & 1; }

    [[nodiscard]] std::size_t reasons() const noexcept { return words_.size(); }
    [[nodiscard]] const std::string& reason(std::size_t k) const noexcept { return words_[k]; }
    // The dictionary as Arrow utf8 buffers, valid after finish().
    [[nodiscard]] const std::int32_t* offsets() const noexcept { return offsets_.data(); }
    [[nodiscard]] const char* text() const noexcept { return text_.data(); }

private:
    std::vector<std::int32_t> indices_;
    std::vector<std::uint8_t> validity_;
    std::size_t priced_ = 0;
    std::vector<std::string> words_;
    std::unordered_map<std::string, std::int32_t> index_of_;
    std::vector<std::int32_t> offsets_;
    std::string text_;
};

}  // namespace varnel
