// The attributes of a batch of demands as columns by row of the batch: each
// demand's value of a name is read once, however many steps of a program
// test it, and a source that holds its demands in columns reads them in one
// call per name and step instead of one call per value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/demand/demand_view.h"
#include "core/demand/value_coder.h"

namespace varnel {

// Reads attribute `name` of demand first + rows[k] of a source into
// out[rows[k]], for every k.
using GatherAttribute = void (*)(const void* source, std::size_t first, Symbol name, std::span<const std::uint32_t> rows,
                                 std::optional<ValueView>* out) noexcept;

// A kept name's values for a batch as codes into a list of entries, as a
// dictionary-encoded column holds them: entry codes[row] is the row's value
// (nullopt: the demand lacks the name). A test that reads only this value
// gives a row the result it gives the row's entry, so tests run once per
// entry instead of once per row. Entries may repeat a value. A source
// without codes has its values coded here by their representation (kind
// and bits, not equality: -0 and +0, and each NaN, are entries of their
// own).
struct CodedColumn {
    const std::uint16_t* codes = nullptr;  // by row of the batch, for the rows asked
    const std::optional<ValueView>* entries = nullptr;
    std::size_t count = 0;
};

// For a source that codes attribute `name` (a dictionary-encoded column
// with fewer than `max` entries, or values it codes by value for at least
// ValueCoder::kMinRows rows): writes the code of demand first + rows[k] to
// codes[rows[k]] and the entries (a code's value), and returns their
// number. 0 where the source does not code the name; kTooManyEntries where
// it codes by value and found more than `max` values, so that coding them
// elsewhere would fail too. A batch asks once per name, for all its rows.
// See CodedColumn.
inline constexpr std::size_t kTooManyEntries = SIZE_MAX;
using CodeAttribute = std::size_t (*)(const void* source, std::size_t first, Symbol name,
                                      std::span<const std::uint32_t> rows, std::uint16_t* codes,
                                      std::optional<ValueView>* entries, std::size_t max) noexcept;

// For a source that holds attribute `name` of demands [first, first + n)
// as numbers, none missing: writes them to out[0, n) and returns true (as
// gather would read them, the numbers of its values). False, writing
// nothing useful, for any other column.
using NumberAttribute = bool (*)(const void* source, std::size_t first, Symbol name, std::size_t n,
                                 double* out) noexcept;

// Appends the views of demands [first, first + n) of a source to `out`.
// May throw std::bad_alloc.
using ViewDemands = void (*)(const void* source, std::size_t first, std::size_t n, std::vector<DemandView>& out);

// How a collection of demands reads its attributes by column; a null
// `gather`: through each demand's view.
struct ColumnAccess {
    GatherAttribute gather = nullptr;
    CodeAttribute codes = nullptr;  // null: the source codes no attribute
    ViewDemands views = nullptr;    // null: one demand at a time
    NumberAttribute numbers = nullptr;  // null: no attribute is read as bare numbers
};

// A batch's demands by column: the batch is demands [first, first + n) of
// `source`.
struct ColumnSource {
    const void* source = nullptr;
    std::size_t first = 0;
    ColumnAccess access;  // its gather is not null
};

class BatchAttributes {
public:
    // Up to this many names are kept as columns; others are read each time.
    static constexpr std::size_t kMaxNames = 16;

    // Up to this many names are coded, each with at most kMaxEntries
    // entries; a column with more is not coded.
    static constexpr std::size_t kCodedNames = 4;
    static constexpr std::size_t kMaxEntries = ValueCoder::kMaxEntries;
    // Values are coded here for batches of at least this many rows.
    static constexpr std::size_t kMinCodedRows = ValueCoder::kMinRows;

    // Room for one coded name: `codes` of n entries for a batch of n
    // demands, `entries` of kMaxEntries, `keys` of kKeyWords * kMaxEntries,
    // `table` of kTableSize (keys and table: used when values are coded
    // here).
    static constexpr std::size_t kTableSize = ValueCoder::kTableSize;
    static constexpr std::size_t kKeyWords = ValueCoder::kKeyWords;
    struct CodedStorage {
        std::uint16_t* codes;
        std::optional<ValueView>* entries;
        std::uint64_t* keys;
        std::uint16_t* table;
    };

    // Room for the columns: `values` and `known` of kept_names(n) * n
    // entries and `missing` of n, for a batch of n demands; without
    // `coded`, no name is coded; without `numbers` (kept_names(n) * n), no
    // name is read as bare numbers. Nothing needs to be initialised but
    // `every_row`: 0, 1, ..., n - 1 (only read with a column source).
    struct Storage {
        std::optional<ValueView>* values;
        std::uint8_t* known;
        std::uint32_t* missing;
        const std::uint32_t* every_row = nullptr;
        const CodedStorage* coded = nullptr;  // kCodedNames of them
        double* numbers = nullptr;
    };
    [[nodiscard]] static std::size_t kept_names(std::span<const Symbol> names) noexcept {
        return std::min(names.size(), kMaxNames);
    }

    // `names`: the names the program may read, without repeats; `columns`
    // may be null (each value is then read through its demand's view).
    BatchAttributes(std::span<const DemandView> demands, const ColumnSource* columns, std::span<const Symbol> names,
                    const Storage& storage) noexcept
        : demands_(demands), columns_(columns), names_(names.first(kept_names(names))), values_(storage.values),
          known_(storage.known), missing_(storage.missing), every_row_(storage.every_row),
          coded_storage_(storage.coded), numbers_(storage.numbers) {}

    [[nodiscard]] std::span<const DemandView> demands() const noexcept { return demands_; }

    // The values of `name` by row of the batch, read for every row of
    // `rows` not read before. Null when `name` is not kept: read it with
    // value(). A source by column reads the name for every row of the batch
    // at once: reading a row it reads anyway costs less than finding the
    // rows not read yet at every step.
    const std::optional<ValueView>* column(Symbol name, std::span<const std::uint32_t> rows) noexcept {
        const std::size_t slot = slot_of(name);
        if (slot == kNotKept) return nullptr;
        std::optional<ValueView>* values = values_ + slot * demands_.size();
        if (whole_ >> slot & 1) return values;
        if (columns_ != nullptr) {
            columns_->access.gather(columns_->source, columns_->first, name, {every_row_, demands_.size()}, values);
            whole_ |= std::uint32_t{1} << slot;
            return values;
        }
        std::uint8_t* known = known_ + slot * demands_.size();
        const std::span<const std::uint32_t> missing = rows_without(known, kValueKnown, rows);
        for (const std::uint32_t row : missing) values[row] = demands_[row].attr(name);
        for (const std::uint32_t row : missing) known[row] |= kValueKnown;
        return values;
    }

    // The codes of `name`, read for every row of `rows` not read before (for
    // every row of the batch with a column source, as column() reads them).
    // Null when the source does not code it (or it is not kept, or other
    // names hold every coded place), and when it has many more entries than
    // `rows` has rows: testing each entry would cost more than each row.
    const CodedColumn* coded(Symbol name, std::span<const std::uint32_t> rows) noexcept;

    // The values of `name` by row of the batch as bare numbers, read for
    // every row at once, when the source holds them so (a column of
    // numbers, none missing); else null: read column(). A step that wants
    // only numbers then reads them without a value's kind and presence.
    const double* numbers(Symbol name) noexcept {
        if (numbers_ == nullptr || columns_ == nullptr || columns_->access.numbers == nullptr) return nullptr;
        const std::size_t slot = slot_of(name);
        if (slot == kNotKept) return nullptr;
        double* values = numbers_ + slot * demands_.size();
        const std::uint32_t bit = std::uint32_t{1} << slot;
        if (!(numbers_asked_ & bit)) {
            numbers_asked_ |= bit;
            if (columns_->access.numbers(columns_->source, columns_->first, name, demands_.size(), values)) numbers_held_ |= bit;
        }
        return numbers_held_ & bit ? values : nullptr;
    }

    // The value of `name` for one row of the batch.
    std::optional<ValueView> value(Symbol name, std::uint32_t row) noexcept {
        const std::size_t slot = slot_of(name);
        if (slot == kNotKept) return demands_[row].attr(name);
        std::optional<ValueView>& v = values_[slot * demands_.size() + row];
        std::uint8_t& known = known_[slot * demands_.size() + row];
        if (!(whole_ >> slot & 1) && !(known & kValueKnown)) {
            v = demands_[row].attr(name);
            known |= kValueKnown;
        }
        return v;
    }

private:
    static constexpr std::size_t kNotKept = SIZE_MAX;
    // known_: whether a row's value is read, and whether it is coded.
    static constexpr std::uint8_t kValueKnown = 1;
    static constexpr std::uint8_t kCodeKnown = 2;

    struct Coding {
        std::size_t slot = kNotKept;  // the kept name's
        CodedColumn column;           // no entries: not coded
    };

    // Codes the rows of `rows` not coded yet by their values; false once
    // they show more than kMaxEntries values.
    bool code_values(Symbol name, Coding& coding, const CodedStorage& room, std::span<const std::uint32_t> rows) noexcept;

    // The rows of `rows` whose `known` lacks `flag`, in `missing_` (which the
    // next call overwrites).
    std::span<const std::uint32_t> rows_without(const std::uint8_t* known, std::uint8_t flag,
                                                std::span<const std::uint32_t> rows) noexcept {
        std::size_t count = 0;
        for (const std::uint32_t row : rows) {
            if (!(known[row] & flag)) missing_[count++] = row;
        }
        return {missing_, count};
    }

    std::size_t slot_of(Symbol name) noexcept {
        for (std::size_t s = 0; s < names_.size(); ++s) {
            if (names_[s] != name) continue;
            if (!(ready_ >> s & 1)) {
                std::fill_n(known_ + s * demands_.size(), demands_.size(), std::uint8_t{0});
                ready_ |= std::uint32_t{1} << s;
            }
            return s;
        }
        return kNotKept;
    }

    std::span<const DemandView> demands_;
    const ColumnSource* columns_;
    std::span<const Symbol> names_;
    std::optional<ValueView>* values_;
    std::uint8_t* known_;
    std::uint32_t* missing_;
    const std::uint32_t* every_row_;
    std::uint32_t ready_ = 0;  // slots whose `known` flags are cleared
    std::uint32_t whole_ = 0;  // slots read for every row
    const CodedStorage* coded_storage_;
    double* numbers_;
    std::uint32_t numbers_asked_ = 0;  // slots whose source was asked for bare numbers
    std::uint32_t numbers_held_ = 0;   // of them, those it gave
    Coding codings_[kCodedNames];
    std::size_t codings_used_ = 0;
};

}  // namespace varnel
