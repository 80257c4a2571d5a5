/*
 * Builds the error values of the column readers: both functions start the message with the place
 * and append what went wrong.
 */
#include "core/arrow/column_error.h"

namespace varnel {

namespace {

std::string subject(const ColumnPlace& place) {
    if (place.whole_table) return "Table";
    std::string s = "Column '";
    s.append(place.column).append("'");
    return s;
}

}  // namespace

ColumnError column_error(ColumnErrorKind kind, const ColumnPlace& place, std::string_view what) {
    std::string message = subject(place);
    message.append(": ").append(what);
    return ColumnError{kind, std::move(message)};
}

ColumnError row_error(ColumnErrorKind kind, const ColumnPlace& place, std::int64_t row, std::string_view what) {
    std::string message = subject(place);
    // `row` counts within the batch: with first_row 1000, row 5 is reported as row 1005.
    message.append(", row ").append(std::to_string(place.first_row + row)).append(": ").append(what);
    return ColumnError{kind, std::move(message)};
}

}  // namespace varnel
