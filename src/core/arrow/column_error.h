// Why a table cannot be priced: the outcome of reading Arrow columns when they
// do not hold what a demand can take, or break the layout rules. The message
// names the column (and the row, counted from the first row of the table);
// the kind tells the binding which exception to raise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace varnel {

enum class ColumnErrorKind : std::uint8_t {
    Type,      // a column of a type that cannot be read as what it is used for
    Value,     // a value refused, a null where one is needed, a malformed structure
    Overflow,  // a value outside the range a demand accepts, as integer conversions report it
};

struct ColumnError {
    ColumnErrorKind kind;
    std::string message;
};

// Where in the table a column reader is: for messages only.
struct ColumnPlace {
    std::string_view column;
    std::int64_t first_row = 0;  // rows of the table before this batch
    bool whole_table = false;    // the table's own struct rather than a column
};

// "Column 'NAME': WHAT", or "Table: WHAT"
[[nodiscard]] ColumnError column_error(ColumnErrorKind kind, const ColumnPlace& place, std::string_view what);
// "Column 'NAME', row N: WHAT", or "Table, row N: WHAT"; N counted from the
// first row of the table.
[[nodiscard]] ColumnError row_error(ColumnErrorKind kind, const ColumnPlace& place, std::int64_t row,
                                    std::string_view what);

// A T, or the error that kept it from being made.
template <class T>
class [[nodiscard]] Checked {
public:
    Checked(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Checked(ColumnError error) : v_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
    [[nodiscard]] T& value() noexcept { return std::get<0>(v_); }
    [[nodiscard]] ColumnError& error() noexcept { return std::get<1>(v_); }

private:
    std::variant<T, ColumnError> v_;
};

}  // namespace varnel
