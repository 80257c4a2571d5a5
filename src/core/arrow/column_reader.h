// One column of one batch, checked against its type and then read row by row
// straight from the producer's buffers: strings are views into them, nothing
// is copied.
//
// Invariants: bind() refuses every structure that would make a read go out
// of the extents the Arrow layout gives the buffers (negative or overflowing
// lengths and offsets, missing buffers, string offsets that decrease, views
// naming a buffer or a range that does not exist, dictionary indices out of
// range), and every value a demand could not hold; so the readers below are
// total over rows [0, rows) and never fail. The producer must keep the
// buffers alive and unchanged while the reader is used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/arrow/arrow_abi.h"
#include "core/arrow/column_error.h"
#include "core/arrow/column_type.h"
#include "core/values/value_view.h"

namespace varnel {

// Checks the fields of a table's own struct array (a validity bitmap and one
// child per column) before its columns are bound.
[[nodiscard]] std::optional<ColumnError> check_table_array(const ArrowArray& array, std::int64_t columns,
                                                           const ColumnPlace& place);

class ColumnReader {
public:
    // Reads rows [0, rows) of `array`, whose row r is the array's logical
    // item `start + r` (`start` is the offset of the struct the array is a
    // field of). `type` must outlive the reader.
    [[nodiscard]] static Checked<ColumnReader> bind(const ColumnType& type, const ArrowArray& array, std::int64_t start,
                                                    std::int64_t rows, const ColumnPlace& place);

    [[nodiscard]] const ColumnType& type() const noexcept { return *type_; }
    [[nodiscard]] bool is_null(std::int64_t row) const noexcept;
    // The first null row below `rows`, if any.
    [[nodiscard]] std::optional<std::int64_t> first_null(std::int64_t rows) const noexcept;

    // The value of a row; nullopt for a null. Any encoding.
    [[nodiscard]] std::optional<ValueView> value(std::int64_t row) const noexcept { return read_(*this, row); }
    // out[rows[k]] = value(first + rows[k]) for every k.
    void gather(std::int64_t first, std::span<const std::uint32_t> rows, std::optional<ValueView>* out) const noexcept {
        gather_(*this, first, rows, out);
    }
    // The value of a non-null row of a Number, DateTime or Duration encoding.
    [[nodiscard]] double number(std::int64_t row) const noexcept;
    [[nodiscard]] std::int64_t micros(std::int64_t row) const noexcept;
    // The same for rows [first, first + n), the encoding chosen once.
    void numbers(std::int64_t first, std::size_t n, double* out) const noexcept;
    // numbers() of rows [first, first + n) of a column of plain numbers
    // (integers or floats, no other encoding) without nulls in its window,
    // and true; false for any other column.
    [[nodiscard]] bool plain_numbers(std::int64_t first, std::size_t n, double* out) const noexcept;
    void micros(std::int64_t first, std::size_t n, std::int64_t* out) const noexcept;

    // For a dictionary-encoded column whose dictionary has fewer than `max`
    // entries: writes the code of row first + rows[k] to codes[rows[k]] (its
    // index in the dictionary, or the dictionary's size for a null row) and
    // to `entries` the dictionary's values followed by nullopt, so that
    // entries[codes[r]] is value(r); returns the number of entries. For a
    // column of texts with offsets and at least ValueCoder::kMinRows rows:
    // the same with the rows' distinct texts (and null) as entries, in the
    // order the rows show them, or SIZE_MAX when they are more than `max`. 0
    // for any other column.
    [[nodiscard]] std::size_t codes(std::int64_t first, std::span<const std::uint32_t> rows, std::uint16_t* codes,
                                    std::optional<ValueView>* entries, std::size_t max) const noexcept;

private:
    friend struct ColumnReads;  // the readers of each encoding
    using Read = std::optional<ValueView> (*)(const ColumnReader& reader, std::int64_t row) noexcept;
    using Gather = void (*)(const ColumnReader& reader, std::int64_t first, std::span<const std::uint32_t> rows,
                            std::optional<ValueView>* out) noexcept;

    explicit ColumnReader(const ColumnType& type) noexcept : type_(&type) {}

    [[nodiscard]] std::optional<ColumnError> bind_buffers(const ArrowArray& array, std::int64_t rows,
                                                          const ColumnPlace& place);
    [[nodiscard]] std::optional<ColumnError> check_values(std::int64_t rows, const ColumnPlace& place) const;
    // Whether every row is valid and its time within [low, high]: a fast
    // check; false means the rows must be checked one by one.
    [[nodiscard]] bool times_in_range(std::int64_t rows, std::int64_t low, std::int64_t high) const noexcept;
    // The greatest index of a dictionary-encoded column without nulls, as
    // integer_at reads it (UINT64_MAX: unknown).
    [[nodiscard]] std::uint64_t greatest_index(std::int64_t rows) const noexcept;
    [[nodiscard]] std::string_view text(std::int64_t row) const noexcept;
    [[nodiscard]] std::uint64_t integer(std::int64_t row) const noexcept;  // as stored, sign-extended
    [[nodiscard]] std::int64_t dictionary_index(std::int64_t row) const noexcept;
    [[nodiscard]] bool valid_bit(std::int64_t row) const noexcept;

    const ColumnType* type_;
    Read read_ = nullptr;                     // value(), chosen by encoding at bind time
    Gather gather_ = nullptr;                 // gather(), likewise
    const std::uint8_t* validity_ = nullptr;  // null: every row valid
    std::int64_t first_ = 0;                  // the physical item of row 0
    const void* values_ = nullptr;            // values, bits, offsets or views
    const char* data_ = nullptr;              // Utf8, LargeUtf8: the characters
    std::int64_t text_end_ = 0;               // Utf8, LargeUtf8: the bytes of data_ the bound rows' offsets reach
    const void* const* variadic_ = nullptr;   // Utf8View: the data buffers
    std::vector<ColumnReader> children_;      // Dictionary: {values}; Reference: {name, id}
    std::int64_t dictionary_size_ = 0;        // Dictionary: the values' length
};

}  // namespace varnel
