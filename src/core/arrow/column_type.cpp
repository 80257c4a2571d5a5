/*
 * Turns an Arrow schema's format string and children into a ColumnType, or into a ColumnError that
 * names the place. Control enters at parse_column_type and goes to parse, which checks the
 * schema's own fields, then tries a dictionary, the fixed formats, timestamps, durations, decimals
 * and finally a struct. Dictionaries and structs call parse again for their parts with a greater
 * depth, and an error in a part is returned unchanged as the error of the whole. Nothing is shared
 * between calls, and no array data is looked at here.
 */
#include "core/arrow/column_type.h"

#include <charconv>
#include <cstring>
#include <system_error>

namespace varnel {
namespace {

struct FixedFormat {
    std::string_view format;
    Encoding encoding;
};

// A format must match an entry in full, so formats that carry parameters (a unit, a time zone, a
// precision) are not listed and are taken apart in parse.
constexpr FixedFormat kFixedFormats[] = {
    {"n", Encoding::Null},        {"b", Encoding::Bool},        {"c", Encoding::Int8},     {"C", Encoding::UInt8},
    {"s", Encoding::Int16},       {"S", Encoding::UInt16},      {"i", Encoding::Int32},    {"I", Encoding::UInt32},
    {"l", Encoding::Int64},       {"L", Encoding::UInt64},      {"e", Encoding::Float16},  {"f", Encoding::Float32},
    {"g", Encoding::Float64},     {"u", Encoding::Utf8},        {"U", Encoding::LargeUtf8}, {"vu", Encoding::Utf8View},
    {"tdD", Encoding::Date32},    {"tdm", Encoding::Date64},
};

std::optional<Encoding> fixed_encoding(std::string_view format) noexcept {
    for (const FixedFormat& f : kFixedFormats) {
        if (f.format == format) return f.encoding;
    }
    return std::nullopt;
}

std::optional<TimeUnit> time_unit(char c) noexcept {
    switch (c) {
        case 's': return TimeUnit::Second;
        case 'm': return TimeUnit::Milli;
        case 'u': return TimeUnit::Micro;
        case 'n': return TimeUnit::Nano;
        default: return std::nullopt;
    }
}

// Refusals come in two kinds: a schema that breaks its own structure is a Value error, while a
// well-formed type that is not accepted is a Type error, made by unsupported.
ColumnError malformed(const ColumnPlace& place, std::string_view what) {
    return column_error(ColumnErrorKind::Value, place, std::string("malformed Arrow schema: ").append(what));
}

ColumnError unsupported(const ColumnPlace& place, std::string_view type, std::string_view why = {}) {
    std::string what = "unsupported Arrow type '";
    what.append(type).append("'");
    if (!why.empty()) what.append(": ").append(why);
    return column_error(ColumnErrorKind::Type, place, what);
}

// "d:PRECISION,SCALE" (128 bits) or "d:PRECISION,SCALE,BITS", BITS 32, 64,
// 128 or 256; the scale may be negative or above the precision. A precision
// is at most the digits every integer of the width holds.
struct DecimalFormat {
    Encoding encoding;
    std::int32_t scale;
    int max_precision;
    // Kept as given, even when zero or negative; parse compares it with max_precision so that its
    // message can state the permitted range.
    int precision;
};

// Reads one integer from the front of `rest` and removes its characters, so successive calls walk
// along the format. A leading minus is accepted; no digits, or a number beyond 32 bits, gives
// nullopt and leaves `rest` as it was.
std::optional<std::int32_t> decimal_number(std::string_view& rest) noexcept {
    std::int32_t n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return n;
}

// For "d:10,2" the reads give precision 10 and scale 2, nothing remains, and the width stays 128.
// For "d:7,-2,32" the remainder ",32" sets the width to 32, hence Decimal32 with at most 9 digits.
// Any text left over, or another width, gives nullopt, which parse ends up reporting as an
// unsupported type.
std::optional<DecimalFormat> decimal_format(std::string_view f) noexcept {
    if (f.substr(0, 2) != "d:") return std::nullopt;
    std::string_view rest = f.substr(2);
    const std::optional<std::int32_t> precision = decimal_number(rest);
    if (!precision || rest.empty() || rest[0] != ',') return std::nullopt;
    rest.remove_prefix(1);
    const std::optional<std::int32_t> scale = decimal_number(rest);
    if (!scale) return std::nullopt;
    std::int32_t bits = 128;
    if (!rest.empty()) {
        if (rest[0] != ',' || rest.size() < 2 || rest[1] == '-') return std::nullopt;
        rest.remove_prefix(1);
        const std::optional<std::int32_t> given = decimal_number(rest);
        if (!given || !rest.empty()) return std::nullopt;
        bits = *given;
    }
    switch (bits) {
        // Nine digits because 999999999 fits in a signed 32-bit integer, whose greatest value is
        // 2147483647, while ten nines do not.
        case 32: return DecimalFormat{Encoding::Decimal32, *scale, 9, *precision};
        case 64: return DecimalFormat{Encoding::Decimal64, *scale, 18, *precision};
        case 128: return DecimalFormat{Encoding::Decimal128, *scale, 38, *precision};
        case 256: return DecimalFormat{Encoding::Decimal256, *scale, 76, *precision};
        default: return std::nullopt;
    }
}

// A missing name reads as empty, so it matches neither field name that parse_reference looks for.
std::string_view name_of(const ArrowSchema& s) noexcept { return s.name ? std::string_view(s.name) : std::string_view(); }

// A schema's own fields, before its format is interpreted.
std::optional<ColumnError> check_schema(const ArrowSchema& s, const ColumnPlace& place) {
    if (s.format == nullptr) return malformed(place, "no format string");
    if (s.n_children < 0) return malformed(place, "a negative number of children");
    if (s.n_children > 0 && s.children == nullptr) return malformed(place, "children announced but not given");
    // Later code dereferences children without testing them, so each pointer is checked here
    // first.
    for (std::int64_t i = 0; i < s.n_children; ++i) {
        if (s.children[i] == nullptr) return malformed(place, "a missing child");
    }
    return std::nullopt;
}

Checked<ColumnType> parse(const ArrowSchema& s, const ColumnPlace& place, int depth);

// The schema's own format describes the indices; the values' type comes from the schema it points
// to.
Checked<ColumnType> parse_dictionary(const ArrowSchema& s, const ColumnPlace& place, int depth) {
    ColumnType type;
    type.format = s.format;
    const std::optional<Encoding> index = fixed_encoding(type.format);
    if (!index || !is_integer(*index)) return malformed(place, "dictionary indices of format '" + type.format + "'");
    if (s.n_children != 0) return malformed(place, "dictionary indices with children");
    Checked<ColumnType> values = parse(*s.dictionary, place, depth + 1);
    if (!values.ok()) return values;
    // The index encoding has been looked up by now, so the format can become text for messages:
    // indices "i" over values "u" give "i (dictionary of 'u')".
    type.format.append(" (dictionary of '").append(values.value().format).append("')");
    if (!is_string(values.value().encoding)) return unsupported(place, type.format, "only strings may be dictionary-encoded");
    type.encoding = Encoding::Dictionary;
    type.index = *index;
    type.children.push_back(std::move(values.value()));
    return type;
}

// A struct column is a reference: a string field `name` and an integer field
// `id`, in either order.
Checked<ColumnType> parse_reference(const ArrowSchema& s, const ColumnPlace& place, int depth) {
    constexpr std::string_view kShape = "a struct column must have exactly two fields, 'name' (a string) and 'id' (an integer)";
    ColumnType type;
    type.format = s.format;
    type.encoding = Encoding::Reference;
    // Must come before the names are compared, since that reads children 0 and 1.
    if (s.n_children != 2) return unsupported(place, type.format, kShape);
    const bool name_first = name_of(*s.children[0]) == "name" && name_of(*s.children[1]) == "id";
    const bool id_first = name_of(*s.children[0]) == "id" && name_of(*s.children[1]) == "name";
    if (!name_first && !id_first) return unsupported(place, type.format, kShape);
    // These keep the positions in the producer's struct, whereas type.children holds the name
    // first and the id second. With the fields given as id, name, name_field is 1 and id_field is
    // 0, yet children[0] is still the name.
    type.name_field = name_first ? 0 : 1;
    type.id_field = name_first ? 1 : 0;
    for (std::int64_t field : {type.name_field, type.id_field}) {
        Checked<ColumnType> child = parse(*s.children[field], place, depth + 1);
        if (!child.ok()) return child;
        type.children.push_back(std::move(child.value()));
    }
    const Encoding name = type.children[0].encoding;
    if (!is_string(name) && name != Encoding::Dictionary) return unsupported(place, type.format, kShape);
    if (!is_integer(type.children[1].encoding)) return unsupported(place, type.format, kShape);
    return type;
}

// Nesting is bounded by the shapes accepted (a reference's name may be a
// dictionary of strings); `depth` only guards against a schema that lists
// itself among its own descendants.
Checked<ColumnType> parse(const ArrowSchema& s, const ColumnPlace& place, int depth) {
    // Runs before check_schema, so the format may still be null here. The deepest accepted shape,
    // a reference whose name is a dictionary of strings, reaches depth 2.
    if (depth > 3) return unsupported(place, s.format ? s.format : "", "nested too deeply");
    if (std::optional<ColumnError> error = check_schema(s, place)) return std::move(*error);
    // Tested before the format, because with a dictionary present the format alone would read as a
    // plain integer column.
    if (s.dictionary != nullptr) return parse_dictionary(s, place, depth);
    ColumnType type;
    type.format = s.format;
    const std::string_view f = type.format;
    if (std::optional<Encoding> fixed = fixed_encoding(f)) {
        if (s.n_children != 0) return malformed(place, "children of a type that has none");
        type.encoding = *fixed;
        return type;
    }
    if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':' && time_unit(f[2])) {
        // "tsu:" has four characters and no zone, so it is a timestamp in microseconds; "tsu:UTC"
        // has text after the colon and is refused.
        if (f.size() > 4) {
            return column_error(ColumnErrorKind::Value, place,
                                "Cannot pass a tz-aware datetime (Arrow type '" + type.format + "')");
        }
        type.encoding = Encoding::Timestamp;
        type.unit = *time_unit(f[2]);
        return type;
    }
    if (f.size() == 3 && f.substr(0, 2) == "tD" && time_unit(f[2])) {
        type.encoding = Encoding::Duration;
        type.unit = *time_unit(f[2]);
        return type;
    }
    if (std::optional<DecimalFormat> decimal = decimal_format(f)) {
        if (s.n_children != 0) return malformed(place, "children of a type that has none");
        if (decimal->precision < 1 || decimal->precision > decimal->max_precision) {
            return unsupported(place, f,
                               "a decimal's precision must be from 1 to " + std::to_string(decimal->max_precision) +
                                   " digits at its width");
        }
        type.encoding = decimal->encoding;
        type.scale = decimal->scale;
        return type;
    }
    // Only the column itself may be a struct; one inside a reference or a dictionary falls through
    // to the refusal below.
    if (f == "+s" && depth == 0) return parse_reference(s, place, depth);
    return unsupported(place, f);
}

}  // namespace

std::optional<TypedKind> ColumnType::kind() const noexcept {
    switch (encoding) {
        // A column of nulls has no kind of its own.
        case Encoding::Null: return std::nullopt;
        case Encoding::Utf8:
        case Encoding::LargeUtf8:
        case Encoding::Utf8View:
        case Encoding::Dictionary: return TypedKind::Str;
        case Encoding::Date32:
        case Encoding::Date64:
        case Encoding::Timestamp: return TypedKind::DateTime;
        case Encoding::Duration: return TypedKind::Duration;
        case Encoding::Reference: return TypedKind::Reference;
        // Takes in booleans, integers, floats and decimals. A new encoding that is not a number
        // needs its own case above, or it would be treated as one.
        default: return TypedKind::Number;
    }
}

// This and the two range tests below depend on the order in which Encoding declares its members;
// inserting or moving one can change their answers.
bool is_integer(Encoding e) noexcept { return e >= Encoding::Int8 && e <= Encoding::UInt64; }

bool is_string(Encoding e) noexcept { return e >= Encoding::Utf8 && e <= Encoding::Utf8View; }

bool is_decimal(Encoding e) noexcept { return e >= Encoding::Decimal32 && e <= Encoding::Decimal256; }

Checked<ColumnType> parse_column_type(const ArrowSchema& schema, const ColumnPlace& place) {
    return parse(schema, place, 0);
}

}  // namespace varnel
