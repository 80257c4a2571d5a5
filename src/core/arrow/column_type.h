// The Arrow types a column may have, read from its ArrowSchema: the closed set
// of physical encodings the reader knows, each giving values of one TypedKind.
// Anything else is refused here, before any data is looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/arrow/arrow_abi.h"
#include "core/arrow/column_error.h"
#include "core/values/values.h"

namespace varnel {

enum class Encoding : std::uint8_t {
    Null,  // every value null
    Bool,
    Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64,
    Float16, Float32, Float64,
    Utf8, LargeUtf8, Utf8View,
    Date32, Date64,
    Timestamp, Duration,  // naive timestamps only
    Dictionary,           // integer indices into a dictionary of strings
    Reference,            // a struct of a string `name` and an integer `id`
    Decimal32, Decimal64, Decimal128, Decimal256,  // integers of that width times 10**-scale
};

enum class TimeUnit : std::uint8_t { Second, Milli, Micro, Nano };

struct ColumnType {
    Encoding encoding = Encoding::Null;
    TimeUnit unit = TimeUnit::Micro;  // Timestamp, Duration
    Encoding index = Encoding::Null;  // Dictionary: the integer encoding of the indices
    std::int32_t scale = 0;           // decimals
    // Dictionary: {values}. Reference: {name, id}, found among the struct's
    // fields at positions name_field and id_field.
    std::vector<ColumnType> children;
    std::int64_t name_field = 0;
    std::int64_t id_field = 1;
    std::string format;  // as the producer wrote it, for messages

    // The kind of the values; nullopt for Null.
    [[nodiscard]] std::optional<TypedKind> kind() const noexcept;
};

[[nodiscard]] bool is_integer(Encoding e) noexcept;
[[nodiscard]] bool is_string(Encoding e) noexcept;  // Utf8, LargeUtf8, Utf8View
[[nodiscard]] bool is_decimal(Encoding e) noexcept;

// The type of a column from its schema. Refuses, naming the column: an
// unsupported type (Type, with its format string; a decimal whose precision
// its width cannot hold among them), a time-zone-aware
// timestamp (Value, "Cannot pass a tz-aware datetime"), a schema that breaks
// the layout rules (Value).
[[nodiscard]] Checked<ColumnType> parse_column_type(const ArrowSchema& schema, const ColumnPlace& place);

}  // namespace varnel
