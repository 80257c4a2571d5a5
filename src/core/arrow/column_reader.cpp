/*
 * Binds Arrow arrays to column types, then reads their rows as numbers, texts, times and
 * references. Binding checks the array's shape, then its buffers, then its values, and recurses
 * into the two fields of a reference and the entries of a dictionary; a reader comes out only when
 * each step passes. The reads that follow, one row at a time or many, index the buffers without
 * testing again, so they count on rows within the bound window. A reader points into the array's
 * buffers, which must outlive it.
 */
#include "core/arrow/column_reader.h"

#include "core/arrow/decimal.h"
#include "core/demand/value_coder.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace varnel {
namespace {

// Items an array may announce. Far above any real table, and low enough that
// no byte position computed from an item count overflows.
constexpr std::int64_t kMaxItems = std::int64_t{1} << 48;
// A string view is four 32-bit items: the length, then either up to 12 bytes of text in place, or
// a 4-byte prefix, a buffer number and an offset into that buffer.
constexpr std::int64_t kViewBytes = 16;
constexpr std::int32_t kInlineViewBytes = 12;

constexpr std::int64_t kMicrosPerDay = std::int64_t{86'400'000'000};
// The naive datetimes a demand can hold: 0001-01-01 00:00:00 to
// 9999-12-31 23:59:59.999999, in microseconds since 1970-01-01.
constexpr std::int64_t kMinDateTime = -62'135'596'800'000'000;
constexpr std::int64_t kMaxDateTime = 253'402'300'799'999'999;
// The durations a demand can hold: whole seconds (days * 86400, then plus
// the seconds of the day, each step in 32 bits) within a signed 32-bit
// integer, so from -24,855 days to 2**31 seconds less one microsecond.
constexpr std::int64_t kMinDuration = std::int64_t{-24'855} * kMicrosPerDay;
// The low end comes from the first step: -24,855 * 86400 = -2,147,472,000 fits 32 bits, while
// -24,856 * 86400 = -2,147,558,400 does not.
constexpr std::int64_t kMaxDuration = (std::int64_t{1} << 31) * 1'000'000 - 1;

// Loads item i of a buffer of T. Producers need not align their buffers.
template <class T>
T load(const void* base, std::int64_t i) noexcept {
    T v;
    std::memcpy(&v, static_cast<const char*>(base) + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
    return v;
}

// Arrow bitmaps count from the least significant bit: item 10 is bit 2 of byte 1.
bool bit(const void* bits, std::int64_t i) noexcept {
    return ((static_cast<const std::uint8_t*>(bits)[i >> 3] >> (i & 7)) & 1) != 0;
}

// Whether every bit of [from, from + n) is set: a byte at a time between
// the ends.
bool all_set(const std::uint8_t* bits, std::int64_t from, std::int64_t n) noexcept {
    // For from = 5 and n = 20, bits 5 to 7 are tested singly, then bytes 1 and 2 whole, then bit
    // 24 singly. An empty range counts as set.
    std::int64_t i = from;
    const std::int64_t end = from + n;
    for (; i < end && (i & 7) != 0; ++i) {
        if (!bit(bits, i)) return false;
    }
    for (; i + 8 <= end; i += 8) {
        if (bits[i >> 3] != 0xff) return false;
    }
    for (; i < end; ++i) {
        if (!bit(bits, i)) return false;
    }
    return true;
}

// An IEEE half as a double: exact, NaN payloads kept.
double half_to_double(std::uint16_t h) noexcept {
    const std::uint64_t sign = static_cast<std::uint64_t>(h >> 15) << 63;
    const int exponent = (h >> 10) & 0x1f;
    const std::uint64_t mantissa = h & 0x3ff;
    // Infinity and NaN: the exponent becomes all ones in the double, and the 10 mantissa bits move
    // up by 52 - 10 = 42 to the top of its mantissa.
    if (exponent == 0x1f) return std::bit_cast<double>(sign | (std::uint64_t{0x7ff} << 52) | (mantissa << 42));
    // Exponent 0 holds zero and the subnormals, which have no implicit leading bit. Otherwise
    // 0x400 restores that bit: 0x3c00 has exponent 15 and mantissa 0, so 1024 * 2**-10 = 1.
    const double magnitude = exponent == 0 ? std::ldexp(static_cast<double>(mantissa), -24)
                                           : std::ldexp(static_cast<double>(mantissa | 0x400), exponent - 25);
    // Negating the magnitude, rather than multiplying or subtracting, also turns a zero into -0.0.
    return sign ? -magnitude : magnitude;
}

// Integers are read as Python reads them: signed ones sign-extended.
std::uint64_t integer_at(Encoding e, const void* values, std::int64_t i) noexcept {
    // A negative value comes out as a huge unsigned one, Int8 -1 as 2**64 - 1, so a single
    // unsigned comparison with a dictionary's size also refuses negative indices.
    switch (e) {
        case Encoding::Int8: return static_cast<std::uint64_t>(std::int64_t{load<std::int8_t>(values, i)});
        case Encoding::UInt8: return load<std::uint8_t>(values, i);
        case Encoding::Int16: return static_cast<std::uint64_t>(std::int64_t{load<std::int16_t>(values, i)});
        case Encoding::UInt16: return load<std::uint16_t>(values, i);
        case Encoding::Int32: return static_cast<std::uint64_t>(std::int64_t{load<std::int32_t>(values, i)});
        case Encoding::UInt32: return load<std::uint32_t>(values, i);
        case Encoding::Int64: return static_cast<std::uint64_t>(load<std::int64_t>(values, i));
        default: return load<std::uint64_t>(values, i);
    }
}

// A stored decimal's value: its integer, sign-extended to whole 64-bit words.
template <int Bytes>
double decimal_at(const void* values, std::int64_t i, std::int32_t scale) noexcept {
    // A 4-byte decimal still takes one whole word; 8, 16 and 32 bytes take one, two and four.
    constexpr int kWords = Bytes < 8 ? 1 : Bytes / 8;
    std::uint64_t words[kWords];
    if constexpr (Bytes == 4) {
        // Only this width is narrower than a word, so only it needs its sign extended; the others
        // fill their words exactly.
        words[0] = static_cast<std::uint64_t>(std::int64_t{load<std::int32_t>(values, i)});
    } else {
        std::memcpy(words, static_cast<const char*>(values) + i * Bytes, Bytes);
    }
    return decimal_to_double(words, kWords, scale);
}

bool is_signed(Encoding e) noexcept {
    return e == Encoding::Int8 || e == Encoding::Int16 || e == Encoding::Int32 || e == Encoding::Int64;
}

// Rounds towards minus infinity, where `/` rounds towards zero. A Date64 of -1 millisecond lies in
// 1969-12-31: -1 / 86,400,000 is 0, and the correction makes it day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Overflow here means that the microseconds do not fit 64 bits. Whether a demand can hold them is
// a separate, narrower test in check_values.
enum class TimeCheck : std::uint8_t { Ok, NotWholeMicros, Overflow };

// A stored date, timestamp or duration in microseconds.
TimeCheck to_micros(const ColumnType& type, std::int64_t raw, std::int64_t& out) noexcept {
    std::int64_t scale = 1;
    switch (type.encoding) {
        case Encoding::Date32: scale = kMicrosPerDay; break;
        case Encoding::Date64:
            raw = floor_div(raw, 86'400'000);  // midnight of its day
            scale = kMicrosPerDay;
            break;
        // Timestamps and durations take their scale from the unit; the two date encodings above
        // ignore it.
        default:
            switch (type.unit) {
                case TimeUnit::Second: scale = 1'000'000; break;
                case TimeUnit::Milli: scale = 1'000; break;
                case TimeUnit::Micro: break;
                case TimeUnit::Nano:
                    // The remainder is nonzero for negative values too (-1,500 leaves -500), so
                    // the division below is exact and its rounding direction does not matter.
                    if (raw % 1'000 != 0) return TimeCheck::NotWholeMicros;
                    out = raw / 1'000;
                    return TimeCheck::Ok;
            }
    }
    // On overflow `out` receives the wrapped product, so it means nothing unless the result is Ok.
    // For example 10**13 seconds would be 10**19 microseconds, above the 64-bit limit of about
    // 9.22 * 10**18.
    return __builtin_mul_overflow(raw, scale, &out) ? TimeCheck::Overflow : TimeCheck::Ok;
}

// Date32 is the one time encoding stored in 32 bits; the others are read as 64.
std::int64_t stored_time(const ColumnType& type, const void* values, std::int64_t i) noexcept {
    return type.encoding == Encoding::Date32 ? std::int64_t{load<std::int32_t>(values, i)} : load<std::int64_t>(values, i);
}

// For faults of the layout rather than of one value, so the message names the column without a
// row.
ColumnError malformed(const ColumnPlace& place, std::string_view what) {
    return column_error(ColumnErrorKind::Value, place, std::string("malformed Arrow data: ").append(what));
}

// What an array of a type holds, apart from its buffers' contents.
struct Shape {
    // The defaults describe a fixed-width column: a validity bitmap and a buffer of values.
    std::int64_t buffers = 2;
    bool more_buffers = false;  // string views: their data buffers follow
    std::int64_t children = 0;
    bool dictionary = false;
    // Whether buffer 0 is a validity bitmap.
    bool validity = true;
};

// A reference is a struct, with a bitmap and two children but no values. Offset texts have a
// bitmap, offsets and data. String views have at least a bitmap, the views and a closing buffer of
// sizes, with the data buffers between the last two.
Shape shape_of(Encoding e) noexcept {
    switch (e) {
        case Encoding::Null: return Shape{0, false, 0, false, false};
        case Encoding::Reference: return Shape{1, false, 2, false, true};
        case Encoding::Utf8:
        case Encoding::LargeUtf8: return Shape{3, false, 0, false, true};
        case Encoding::Utf8View: return Shape{3, true, 0, false, true};
        case Encoding::Dictionary: return Shape{2, false, 0, true, true};
        default: return Shape{};
    }
}

// The fields of an ArrowArray that say nothing of its values.
std::optional<ColumnError> check_shape(const ArrowArray& a, const Shape& shape, std::int64_t start, std::int64_t rows,
                                       const ColumnPlace& place) {
    // The order of the tests matters: each pointer list is read only after its count and the list
    // itself have been checked. A null release is Arrow's mark of an array already released.
    if (a.release == nullptr) return malformed(place, "a released array");
    // Written as a subtraction, since offset + length could overflow; the offset is known not to
    // be negative by then.
    if (a.length < 0 || a.offset < 0 || a.length > kMaxItems - a.offset) {
        return malformed(place, "a negative or oversized length or offset");
    }
    // Arrow uses -1 for a null count that was not computed.
    if (a.null_count < -1 || a.null_count > a.length) return malformed(place, "a null count outside the length");
    // Rows [start, start + rows) must lie within the array: with length 10 and 4 rows, a start of
    // 6 passes and 7 is refused.
    if (start < 0 || rows < 0 || start > a.length - rows) return malformed(place, "an array shorter than its parent");
    if (shape.more_buffers ? a.n_buffers < shape.buffers : a.n_buffers != shape.buffers) {
        return malformed(place, "a number of buffers that does not fit the type");
    }
    if (a.n_buffers > 0 && a.buffers == nullptr) return malformed(place, "no buffer list");
    if (a.n_children != shape.children) return malformed(place, "a number of children that does not fit the type");
    if (shape.children > 0 && a.children == nullptr) return malformed(place, "no child list");
    for (std::int64_t i = 0; i < shape.children; ++i) {
        if (a.children[i] == nullptr) return malformed(place, "a missing child");
    }
    // Refuses both a missing dictionary and one on a type that has none.
    if (shape.dictionary != (a.dictionary != nullptr)) return malformed(place, "a dictionary that does not fit the type");
    // An uncounted null count (-1) without a bitmap passes, and the rows are then all read as
    // valid.
    if (shape.validity && a.buffers[0] == nullptr && a.null_count > 0) {
        return malformed(place, "nulls counted without a validity bitmap");
    }
    return std::nullopt;
}

// Offsets of rows [0, rows] must not decrease and must start at 0 or more;
// the data then holds at least the last offset's bytes.
template <class Offset>
std::optional<ColumnError> check_offsets(const void* offsets, const char* data, std::int64_t first, std::int64_t rows,
                                         const ColumnPlace& place) {
    // Reads rows + 1 offsets, so the caller must have checked that the buffer is there. The first
    // being 0 or more and none decreasing, the later ones cannot be negative either.
    const Offset start = load<Offset>(offsets, first);
    if (start < 0) return malformed(place, "a negative string offset");
    // One test for the window: a row of a well-formed column costs no branch.
    bool decreasing = false;
#pragma GCC unroll 4
    // Offsets 0, 3, 3, 7 give texts of 3, 0 and 4 bytes and pass; 0, 5, 3 would give a negative
    // length and is refused. Equal neighbours are empty texts.
    for (std::int64_t i = 1; i <= rows; ++i) decreasing |= load<Offset>(offsets, first + i) < load<Offset>(offsets, first + i - 1);
    if (decreasing) return malformed(place, "string offsets that decrease");
    // A column of nothing but empty texts may come without a data buffer, so a missing one is
    // refused only when some byte would be needed.
    if (load<Offset>(offsets, first + rows) > 0 && data == nullptr) return malformed(place, "no string data");
    return std::nullopt;
}

}  // namespace

// The table is a struct with one child per column and a bitmap as its only buffer. With start and
// rows at 0 the window test lets any length through; the rows are checked when each column is
// bound.
std::optional<ColumnError> check_table_array(const ArrowArray& array, std::int64_t columns, const ColumnPlace& place) {
    return check_shape(array, Shape{1, false, columns, false, true}, 0, 0, place);
}

// value() for each encoding: the look-up of every attribute of every row
// goes through one of these, so each is a validity test and a load.
struct ColumnReads {
    using Value = std::optional<ValueView>;

    // No bitmap means that each row of the window is valid: bind drops a bitmap that has no clear
    // bit there.
    static bool null_at(const ColumnReader& r, std::int64_t row) noexcept {
        return r.validity_ != nullptr && !bit(r.validity_, r.first_ + row);
    }
    // Bind sets no bitmap for the Null encoding, so null_at would call its rows valid; this read
    // answers without asking.
    static Value null(const ColumnReader&, std::int64_t) noexcept { return std::nullopt; }
    template <class T>
    static Value stored_number(const ColumnReader& r, std::int64_t row) noexcept {
        if (null_at(r, row)) return std::nullopt;
        // Integers beyond 2**53 are rounded to the nearest double: 2**53 + 1 reads as 2**53.
        return ValueView::of_number(static_cast<double>(load<T>(r.values_, r.first_ + row)));
    }
    static Value other_number(const ColumnReader& r, std::int64_t row) noexcept {  // booleans, halves, decimals
        if (null_at(r, row)) return std::nullopt;
        return ValueView::of_number(r.number(row));
    }
    template <class Offset>
    static Value offset_text(const ColumnReader& r, std::int64_t row) noexcept {
        if (null_at(r, row)) return std::nullopt;
        const std::int64_t begin = load<Offset>(r.values_, r.first_ + row);
        const std::int64_t end = load<Offset>(r.values_, r.first_ + row + 1);
        // An empty text is built without touching data_, which may be null when the column holds
        // no text bytes.
        if (begin == end) return ValueView::of_str({});
        return ValueView::of_str(std::string_view(r.data_ + begin, static_cast<std::size_t>(end - begin)));
    }
    static Value view_text(const ColumnReader& r, std::int64_t row) noexcept {
        if (null_at(r, row)) return std::nullopt;
        return ValueView::of_str(r.text(row));
    }
    static Value dictionary(const ColumnReader& r, std::int64_t row) noexcept {
        if (null_at(r, row)) return std::nullopt;
        // A row can be null in two ways: its index is null, tested above, or it points to a null
        // entry, for which the child's read gives the null.
        return r.children_[0].value(r.dictionary_index(row));
    }
    static Value datetime(const ColumnReader& r, std::int64_t row) noexcept {
        if (null_at(r, row)) return std::nullopt;
        return ValueView::of_datetime(r.micros(row));
    }
    static Value duration(const ColumnReader& r, std::int64_t row) noexcept {
        if (null_at(r, row)) return std::nullopt;
        return ValueView::of_duration(r.micros(row));
    }
    static Value reference(const ColumnReader& r, std::int64_t row) noexcept {
        if (null_at(r, row)) return std::nullopt;
        // Child 0 is the name and child 1 the id, whatever their order in the struct. Both were
        // bound at this reader's first item, so the same row number serves all three.
        return ValueView::of_reference(r.children_[0].text(row), r.children_[1].integer(row));
    }

    // gather() for each encoding: the read inlined into the loop.
    template <Value (*Read)(const ColumnReader&, std::int64_t) noexcept>
    static void rows_of(const ColumnReader& r, std::int64_t first, std::span<const std::uint32_t> rows, Value* out) noexcept {
        // Results go to the row's own place, not packed: rows {2, 5} fill out[2] and out[5] and
        // leave the others alone.
        for (const std::uint32_t row : rows) out[row] = Read(r, first + row);
    }
    // A dictionary no longer than the rows has its entries read once.
    static void dictionary_rows(const ColumnReader& r, std::int64_t first, std::span<const std::uint32_t> rows,
                                Value* out) noexcept {
        constexpr std::size_t kMaxRead = 256;
        const auto size = static_cast<std::size_t>(r.dictionary_size_);
        // Reading the entries first pays only when there are no more of them than rows, and they
        // must fit the fixed array below. Otherwise each row looks up its own entry.
        if (size > rows.size() || size > kMaxRead) return rows_of<&dictionary>(r, first, rows, out);
        Value entries[kMaxRead];
        for (std::size_t e = 0; e < size; ++e) entries[e] = r.children_[0].value(static_cast<std::int64_t>(e));
        for (const std::uint32_t row : rows) {
            // The null test must come first: the index of a null row was never checked at binding
            // and could point past the entries.
            out[row] = null_at(r, first + row) ? std::nullopt : entries[r.dictionary_index(first + row)];
        }
    }

    struct Reads {
        ColumnReader::Read read;
        ColumnReader::Gather gather;
    };
    // Makes the one-row read and the loop from the same function, so that the two cannot give
    // different values for a row.
    template <Value (*Read)(const ColumnReader&, std::int64_t) noexcept>
    static constexpr Reads both() noexcept {
        return {Read, &rows_of<Read>};
    }

    // Chosen once per bound column, so that reading a row needs no switch on the encoding for most
    // types of column.
    static Reads for_encoding(Encoding e) noexcept {
        switch (e) {
            case Encoding::Null: return both<&null>();
            case Encoding::Int8: return both<&stored_number<std::int8_t>>();
            case Encoding::UInt8: return both<&stored_number<std::uint8_t>>();
            case Encoding::Int16: return both<&stored_number<std::int16_t>>();
            case Encoding::UInt16: return both<&stored_number<std::uint16_t>>();
            case Encoding::Int32: return both<&stored_number<std::int32_t>>();
            case Encoding::UInt32: return both<&stored_number<std::uint32_t>>();
            case Encoding::Int64: return both<&stored_number<std::int64_t>>();
            case Encoding::UInt64: return both<&stored_number<std::uint64_t>>();
            case Encoding::Float32: return both<&stored_number<float>>();
            case Encoding::Float64: return both<&stored_number<double>>();
            // These need more than a load and a cast, so they go through number(), which switches
            // on the encoding again.
            case Encoding::Bool:
            case Encoding::Float16:
            case Encoding::Decimal32:
            case Encoding::Decimal64:
            case Encoding::Decimal128:
            case Encoding::Decimal256: return both<&other_number>();
            case Encoding::Utf8: return both<&offset_text<std::int32_t>>();
            case Encoding::LargeUtf8: return both<&offset_text<std::int64_t>>();
            case Encoding::Utf8View: return both<&view_text>();
            // The one encoding with a loop of its own, which may read the entries ahead of the
            // rows.
            case Encoding::Dictionary: return {&dictionary, &dictionary_rows};
            case Encoding::Date32:
            case Encoding::Date64:
            case Encoding::Timestamp: return both<&datetime>();
            case Encoding::Duration: return both<&duration>();
            case Encoding::Reference: return both<&reference>();
        }
        return both<&null>();
    }
};

// Makes a reader of items [start, start + rows) of the array, after its own offset; row 0 of the
// reader is item `start`. The first failing check ends the binding with its error.
Checked<ColumnReader> ColumnReader::bind(const ColumnType& type, const ArrowArray& array, std::int64_t start,
                                         std::int64_t rows, const ColumnPlace& place) {
    // Comes before anything else because the steps below index the buffer and child lists without
    // looking at their counts.
    if (std::optional<ColumnError> error = check_shape(array, shape_of(type.encoding), start, rows, place)) {
        return std::move(*error);
    }
    ColumnReader reader(type);
    const ColumnReads::Reads reads = ColumnReads::for_encoding(type.encoding);
    reader.read_ = reads.read;
    reader.gather_ = reads.gather;
    // With an array offset of 5 and a start of 100, row 2 of the reader is item 107 of the
    // buffers.
    reader.first_ = array.offset + start;
    // A Null array has no buffers at all, so its list may be null and must not be read.
    if (type.encoding != Encoding::Null) reader.validity_ = static_cast<const std::uint8_t*>(array.buffers[0]);
    if (std::optional<ColumnError> error = reader.bind_buffers(array, rows, place)) return std::move(*error);
    // A bitmap whose rows here are all valid is dropped: the reads and
    // checks then test no bit.
    if (reader.validity_ != nullptr && all_set(reader.validity_, reader.first_, rows)) reader.validity_ = nullptr;
    // Must follow the dropping of the bitmap: the quick range test for times works only without
    // one.
    if (std::optional<ColumnError> error = reader.check_values(rows, place)) return std::move(*error);
    return reader;
}

std::optional<ColumnError> ColumnReader::bind_buffers(const ArrowArray& array, std::int64_t rows,
                                                      const ColumnPlace& place) {
    const Encoding e = type_->encoding;
    if (e == Encoding::Null) return std::nullopt;
    if (e == Encoding::Reference) {
        // The name is bound first, then the id, so children_ has a fixed order that the other
        // methods rely on; children_.size() is 0 in the first round and 1 in the second.
        for (std::int64_t field : {type_->name_field, type_->id_field}) {
            const ColumnType& child_type = type_->children[children_.size()];
            // A struct's offset applies to its children on top of their own: with 3 on the struct
            // and 2 on the child, row 0 of a window starting at 0 is the child's item 5.
            Checked<ColumnReader> child = bind(child_type, *array.children[field], first_, rows, place);
            if (!child.ok()) return std::move(child.error());
            children_.push_back(std::move(child.value()));
        }
        // Returns before buffers[1] is read, since a struct's list has the bitmap only.
        return std::nullopt;
    }
    if (e == Encoding::Dictionary) {
        const ArrowArray& values = *array.dictionary;
        // Rows in messages about the dictionary count its own entries, so they start at 0 and not
        // at the batch's first row.
        const ColumnPlace dictionary_place{place.column, 0};
        // The whole dictionary is bound, not a window of it, since an index may point to any
        // entry.
        Checked<ColumnReader> dictionary = bind(type_->children[0], values, 0, values.length, dictionary_place);
        if (!dictionary.ok()) return std::move(dictionary.error());
        children_.push_back(std::move(dictionary.value()));
        dictionary_size_ = values.length;
    }
    values_ = array.buffers[1];
    // Comes before the test for a values buffer, because an empty column may have none.
    if (rows == 0) return std::nullopt;  // nothing will be read
    if (values_ == nullptr) return malformed(place, "no values buffer");
    switch (e) {
        case Encoding::Utf8:
            data_ = static_cast<const char*>(array.buffers[2]);
            if (std::optional<ColumnError> error = check_offsets<std::int32_t>(values_, data_, first_, rows, place)) return error;
            // The offset after the last row. The data holds at least this many bytes, which lets
            // text_codes decide when it can load 8 bytes at once.
            text_end_ = load<std::int32_t>(values_, first_ + rows);
            return std::nullopt;
        case Encoding::LargeUtf8:
            data_ = static_cast<const char*>(array.buffers[2]);
            if (std::optional<ColumnError> error = check_offsets<std::int64_t>(values_, data_, first_, rows, place)) return error;
            text_end_ = load<std::int64_t>(values_, first_ + rows);
            return std::nullopt;
        case Encoding::Utf8View: {
            // The bitmap, the views and the sizes take three places, so an array of 5 buffers has
            // 2 of data. check_shape has made sure that there are at least 3.
            const std::int64_t buffers = array.n_buffers - 3;
            const void* sizes = array.buffers[array.n_buffers - 1];
            if (buffers > 0 && sizes == nullptr) return malformed(place, "no sizes of the string view buffers");
            variadic_ = array.buffers + 2;
            for (std::int64_t row = 0; row < rows; ++row) {
                // The view of a null row may hold anything, so it is neither checked nor read
                // later.
                if (!valid_bit(row)) continue;
                // The byte position divided by 4 gives the 32-bit item where the view starts: item
                // 3 starts at byte 48, so its length is item 12, its buffer number 14 and its
                // offset 15.
                const std::int64_t at = (first_ + row) * kViewBytes;
                const auto length = load<std::int32_t>(values_, at / 4);
                if (length < 0) return malformed(place, "a string view of negative length");
                // A text held in the view itself needs no buffer, so there is nothing more to
                // check.
                if (length <= kInlineViewBytes) continue;
                const auto buffer = load<std::int32_t>(values_, at / 4 + 2);
                const auto offset = load<std::int32_t>(values_, at / 4 + 3);
                if (buffer < 0 || buffer >= buffers) return malformed(place, "a string view of a buffer that does not exist");
                const auto size = load<std::int64_t>(sizes, buffer);
                // Subtracting keeps the test from overflowing: for a buffer of 20 bytes and a text
                // of 13, an offset of 7 passes and 8 is refused. A text longer than the buffer
                // makes the right side negative, and so fails for any offset.
                if (offset < 0 || offset > size - length) return malformed(place, "a string view past the end of its buffer");
                if (variadic_[buffer] == nullptr) return malformed(place, "a missing string view buffer");
            }
            return std::nullopt;
        }
        case Encoding::Dictionary: {
            const auto size = static_cast<std::uint64_t>(array.dictionary->length);
            // One scan for the greatest index settles a column without nulls. With a bitmap it
            // could not, as null rows may hold any index. An empty dictionary fails here as well,
            // and the loop below refuses its first valid row.
            if (validity_ == nullptr && greatest_index(rows) < size) return std::nullopt;
            for (std::int64_t row = 0; row < rows; ++row) {
                if (valid_bit(row) && integer_at(type_->index, values_, first_ + row) >= size) {
                    return malformed(place, "a dictionary index out of range");
                }
            }
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

// A false answer does not mean that a row is out of range: a bitmap, no rows or a Date32 column
// give it too. check_values then looks row by row.
bool ColumnReader::times_in_range(std::int64_t rows, std::int64_t low, std::int64_t high) const noexcept {
    // Stored values map to microseconds in order, so the least and the
    // greatest decide; nanoseconds must also be whole microseconds.
    if (validity_ != nullptr || rows <= 0 || type_->encoding == Encoding::Date32) return false;
    std::int64_t least = INT64_MAX, greatest = INT64_MIN, fraction = 0;
    // Date64 is excluded because to_micros scales it by days without looking at the unit.
    const bool nanos = type_->unit == TimeUnit::Nano && type_->encoding != Encoding::Date64;
    if (nanos) {
        for (std::int64_t row = 0; row < rows; ++row) {
            const auto raw = load<std::int64_t>(values_, first_ + row);
            least = std::min(least, raw);
            greatest = std::max(greatest, raw);
            // The remainders are gathered with OR, so the result is 0 only if each of them is 0.
            fraction |= raw % 1'000;
        }
    } else {
#pragma GCC unroll 4
        for (std::int64_t row = 0; row < rows; ++row) {
            const auto raw = load<std::int64_t>(values_, first_ + row);
            least = std::min(least, raw);
            greatest = std::max(greatest, raw);
        }
    }
    std::int64_t a = 0, b = 0;
    // If either end overflows the answer is false, and the loop in check_values finds the row to
    // name.
    return fraction == 0 && to_micros(*type_, least, a) == TimeCheck::Ok && to_micros(*type_, greatest, b) == TimeCheck::Ok &&
           a >= low && b <= high;
}

// Tests what later reads take for granted: times that a demand can hold, and references with both
// parts and an id that is not negative. Other kinds have nothing to check here.
std::optional<ColumnError> ColumnReader::check_values(std::int64_t rows, const ColumnPlace& place) const {
    const std::optional<TypedKind> kind = type_->kind();
    if (kind == TypedKind::DateTime || kind == TypedKind::Duration) {
        const bool is_date = kind == TypedKind::DateTime;
        const std::int64_t low = is_date ? kMinDateTime : kMinDuration;
        const std::int64_t high = is_date ? kMaxDateTime : kMaxDuration;
        if (times_in_range(rows, low, high)) return std::nullopt;
        // Some row is not: the first, for the message.
        for (std::int64_t row = 0; row < rows; ++row) {
            // A null row's stored value may be anything and must not cause an error.
            if (!valid_bit(row)) continue;
            std::int64_t micros = 0;
            const TimeCheck check = to_micros(*type_, stored_time(*type_, values_, first_ + row), micros);
            if (check == TimeCheck::NotWholeMicros) {
                return row_error(ColumnErrorKind::Value, place, row,
                                 is_date ? "a timestamp with a fraction of a microsecond, which a datetime cannot hold"
                                         : "a duration with a fraction of a microsecond, which a timedelta cannot hold");
            }
            // The check is tested before the range, since after an overflow `micros` holds a
            // wrapped number that could happen to lie within it.
            if (check == TimeCheck::Ok && micros >= low && micros <= high) continue;
            if (is_date) {
                return row_error(ColumnErrorKind::Value, place, row,
                                 "a date outside the years 1 to 9999, which a datetime cannot hold");
            }
            return row_error(ColumnErrorKind::Overflow, place, row,
                             "timedelta out of range: its whole seconds do not fit a signed 32-bit integer");
        }
    }
    if (kind == TypedKind::Reference) {
        const bool signed_id = is_signed(children_[1].type().encoding);
        for (std::int64_t row = 0; row < rows; ++row) {
            if (!valid_bit(row)) continue;
            // is_null also sees a null entry behind a dictionary, which the child's bitmap alone
            // would not show.
            if (children_[0].is_null(row) || children_[1].is_null(row)) {
                return row_error(ColumnErrorKind::Value, place, row, "a reference needs both a name and an id");
            }
            // Only signed ids are tested: an unsigned 64-bit id of 2**63 or more would look
            // negative after this cast, yet is valid.
            if (signed_id && static_cast<std::int64_t>(children_[1].integer(row)) < 0) {
                return row_error(ColumnErrorKind::Overflow, place, row, "can't convert negative int to unsigned");
            }
        }
    }
    return std::nullopt;
}

// Tells only what the bitmap says: rows of the Null encoding and null dictionary entries pass as
// valid here. is_null covers those too.
bool ColumnReader::valid_bit(std::int64_t row) const noexcept {
    return validity_ == nullptr || bit(validity_, first_ + row);
}

namespace {

// codes[rows[k]] = the index of item first + rows[k], or `null` where the
// validity bit is clear.
template <class Index>
void read_codes(const void* values, const std::uint8_t* validity, std::int64_t first,
                std::span<const std::uint32_t> rows, std::uint16_t null, std::uint16_t* codes) noexcept {
    // Narrowing to 16 bits loses nothing: codes() takes only dictionaries of fewer than UINT16_MAX
    // entries, and valid indices are below that size.
    if (validity == nullptr) {
        for (const std::uint32_t r : rows) codes[r] = static_cast<std::uint16_t>(load<Index>(values, first + r));
        return;
    }
    // A null row gets the `null` code in place of its own index, which binding did not check.
    for (const std::uint32_t r : rows) {
        codes[r] = bit(validity, first + r) ? static_cast<std::uint16_t>(load<Index>(values, first + r)) : null;
    }
}

// A text that is not coded in one load: longer than 8 bytes, or too near
// the end of the data to read 8 bytes from its start. Out of line, so that
// the coding loop keeps its registers for the short texts.
[[gnu::noinline]] std::size_t code_text_out_of_line(ValueCoder& coder, std::string_view t) noexcept {
    return coder.code_text(t);
}

// kValidity is a template parameter so that a column without nulls is coded by a loop with no
// validity test in it.
template <class Offset, bool kValidity>
std::size_t text_codes(const void* offsets, const char* data, std::int64_t end, const std::uint8_t* validity,
                       std::int64_t at, std::span<const std::uint32_t> rows, std::uint16_t* codes,
                       ValueCoder& coder) noexcept {
    for (const std::uint32_t r : rows) {
        const std::int64_t i = at + r;
        std::size_t code;
        if (kValidity && !bit(validity, i)) {
            // A null is coded like any other value, so it takes up an entry of its own the first
            // time one is met.
            code = coder.code(std::nullopt);
        } else {
            const std::int64_t begin = load<Offset>(offsets, i);
            const std::string_view t(data + begin, static_cast<std::size_t>(load<Offset>(offsets, i + 1) - begin));
            // With the data ending at 20, a 3-byte text at 12 is loaded as 8 bytes in one go,
            // while one at 14 would read up to 22 and goes out of line. The test uses the end of
            // the window's text, as the buffer is not known to reach further.
            code = t.size() <= 8 && begin + 8 <= end ? coder.code_short_text(t, text::loaded_text_word(t.data(), t.size()))
                                                     : code_text_out_of_line(coder, t);
        }
        // Codes of earlier rows have been written by then, so the caller must discard them all on
        // SIZE_MAX.
        if (code == ValueCoder::kFull) return SIZE_MAX;
        codes[r] = static_cast<std::uint16_t>(code);
    }
    return coder.count();
}

// The codes of an offset text column by value, as the batch codes values:
// texts equal byte for byte share an entry, as do null rows. SIZE_MAX past
// `max` entries; 0 (not coded) for fewer rows than coding pays for.
template <class Offset>
std::size_t text_codes(const void* offsets, const char* data, std::int64_t end, const std::uint8_t* validity,
                       std::int64_t at, std::span<const std::uint32_t> rows, std::uint16_t* codes,
                       std::optional<ValueView>* entries, std::size_t max) noexcept {
    if (rows.size() < ValueCoder::kMinRows) return 0;
    ValueCoder::Room room;
    ValueCoder coder(room, entries, max);
    // Picks the loop once for the column rather than testing for a bitmap at each row.
    return validity != nullptr ? text_codes<Offset, true>(offsets, data, end, validity, at, rows, codes, coder)
                               : text_codes<Offset, false>(offsets, data, end, validity, at, rows, codes, coder);
}

}  // namespace

// Meant for columns without nulls, since it reads each row's index. It returns 0 when there are no
// rows, and for UInt64 a value that no dictionary size exceeds.
std::uint64_t ColumnReader::greatest_index(std::int64_t rows) const noexcept {
    std::uint64_t greatest = 0;
    // The argument only carries the index type, so that each width gets its own simple loop.
    auto scan = [&]<class Index>(Index) noexcept {
        for (std::int64_t row = 0; row < rows; ++row) {
            // Signed indices sign-extended, as integer_at reads them: a negative one is out of range.
            greatest = std::max(greatest, static_cast<std::uint64_t>(static_cast<std::int64_t>(load<Index>(values_, first_ + row))));
        }
    };
    switch (type_->index) {
        case Encoding::Int8: scan(std::int8_t{}); break;
        case Encoding::UInt8: scan(std::uint8_t{}); break;
        case Encoding::Int16: scan(std::int16_t{}); break;
        case Encoding::UInt16: scan(std::uint16_t{}); break;
        case Encoding::Int32: scan(std::int32_t{}); break;
        case Encoding::UInt32: scan(std::uint32_t{}); break;
        case Encoding::Int64: scan(std::int64_t{}); break;
        default: return UINT64_MAX;  // the row by row check decides
    }
    return greatest;
}

// Numbers the distinct values of the rows and writes codes[row] for each row, with entries[code]
// as the value. Returns the count of entries, 0 if the column is not coded, or SIZE_MAX if a text
// column needs more than `max`.
std::size_t ColumnReader::codes(std::int64_t first, std::span<const std::uint32_t> rows, std::uint16_t* codes,
                                std::optional<ValueView>* entries, std::size_t max) const noexcept {
    if (type_->encoding == Encoding::Utf8) {
        return text_codes<std::int32_t>(values_, data_, text_end_, validity_, first_ + first, rows, codes, entries, max);
    }
    if (type_->encoding == Encoding::LargeUtf8) {
        return text_codes<std::int64_t>(values_, data_, text_end_, validity_, first_ + first, rows, codes, entries, max);
    }
    if (type_->encoding != Encoding::Dictionary) return 0;
    const auto size = static_cast<std::size_t>(dictionary_size_);
    // One place is kept for the null entry, so the size must be below `max`, and the null's code,
    // equal to the size, must fit 16 bits.
    if (size >= max || size >= UINT16_MAX) return 0;
    // The index itself serves as the code, so two dictionary entries with the same text keep
    // different codes, unlike in the text columns above.
    for (std::size_t e = 0; e < size; ++e) entries[e] = children_[0].value(static_cast<std::int64_t>(e));
    entries[size] = std::optional<ValueView>();  // assigned whole: `entries` may be raw working memory
    // Checked at binding: every valid row's index is below the size.
    const auto null = static_cast<std::uint16_t>(size);
    const std::int64_t at = first_ + first;
    switch (type_->index) {
        case Encoding::Int8: read_codes<std::int8_t>(values_, validity_, at, rows, null, codes); break;
        case Encoding::UInt8: read_codes<std::uint8_t>(values_, validity_, at, rows, null, codes); break;
        case Encoding::Int16: read_codes<std::int16_t>(values_, validity_, at, rows, null, codes); break;
        case Encoding::UInt16: read_codes<std::uint16_t>(values_, validity_, at, rows, null, codes); break;
        case Encoding::Int32: read_codes<std::int32_t>(values_, validity_, at, rows, null, codes); break;
        case Encoding::UInt32: read_codes<std::uint32_t>(values_, validity_, at, rows, null, codes); break;
        case Encoding::Int64: read_codes<std::int64_t>(values_, validity_, at, rows, null, codes); break;
        default: read_codes<std::uint64_t>(values_, validity_, at, rows, null, codes); break;
    }
    // The null entry is counted even if no row is null: a dictionary of 3 gives codes 0 to 2, 3
    // for null, and returns 4.
    return size + 1;
}

// Call it for valid rows only: the index of a null row was not checked against the dictionary.
std::int64_t ColumnReader::dictionary_index(std::int64_t row) const noexcept {
    return static_cast<std::int64_t>(integer_at(type_->index, values_, first_ + row));
}

bool ColumnReader::is_null(std::int64_t row) const noexcept {
    if (type_->encoding == Encoding::Null || !valid_bit(row)) return true;
    // A valid index may still lead to a null entry, so the question passes on to the dictionary.
    if (type_->encoding == Encoding::Dictionary) return children_[0].is_null(dictionary_index(row));
    return false;
}

std::optional<std::int64_t> ColumnReader::first_null(std::int64_t rows) const noexcept {
    // Without a bitmap only the Null encoding and null dictionary entries can give a null, so for
    // other columns there is nothing to scan.
    if (validity_ == nullptr && type_->encoding != Encoding::Null && type_->encoding != Encoding::Dictionary) {
        return std::nullopt;
    }
    for (std::int64_t row = 0; row < rows; ++row) {
        if (is_null(row)) return row;
    }
    return std::nullopt;
}

// Meant for integer encodings, as integer_at loads whatever it does not list as 64 bits. Signed
// values come back sign-extended, and the caller casts them back.
std::uint64_t ColumnReader::integer(std::int64_t row) const noexcept {
    return integer_at(type_->encoding, values_, first_ + row);
}

// Does not look at validity; for a null row the result is whatever the slot holds.
double ColumnReader::number(std::int64_t row) const noexcept {
    const std::int64_t i = first_ + row;
    switch (type_->encoding) {
        case Encoding::Bool: return bit(values_, i) ? 1.0 : 0.0;
        // Needs its own case: the default goes through a signed integer, which would make values
        // from 2**63 up negative.
        case Encoding::UInt64: return static_cast<double>(load<std::uint64_t>(values_, i));
        case Encoding::Float16: return half_to_double(load<std::uint16_t>(values_, i));
        case Encoding::Float32: return static_cast<double>(load<float>(values_, i));
        case Encoding::Float64: return load<double>(values_, i);
        case Encoding::Decimal32: return decimal_at<4>(values_, i, type_->scale);
        case Encoding::Decimal64: return decimal_at<8>(values_, i, type_->scale);
        case Encoding::Decimal128: return decimal_at<16>(values_, i, type_->scale);
        case Encoding::Decimal256: return decimal_at<32>(values_, i, type_->scale);
        default: return static_cast<double>(static_cast<std::int64_t>(integer(row)));
    }
}

// Fills out[0, n) from consecutive rows without testing for nulls. Two encodings have loops of
// their own, which spares them the switch in number() at each row.
void ColumnReader::numbers(std::int64_t first, std::size_t n, double* out) const noexcept {
    const std::int64_t at = first_ + first;
    switch (type_->encoding) {
        case Encoding::Float64:
            for (std::size_t k = 0; k < n; ++k) out[k] = load<double>(values_, at + static_cast<std::int64_t>(k));
            return;
        case Encoding::Int64:
            for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<double>(load<std::int64_t>(values_, at + static_cast<std::int64_t>(k)));
            return;
        default:
            // Passes `first` and not `at`, since number() adds first_ itself.
            for (std::size_t k = 0; k < n; ++k) out[k] = number(first + static_cast<std::int64_t>(k));
    }
}

// Succeeds only if no row of the window is null and the encoding needs just a load and a cast; on
// false `out` is untouched. The values are those that stored_number gives.
bool ColumnReader::plain_numbers(std::int64_t first, std::size_t n, double* out) const noexcept {
    if (validity_ != nullptr) return false;
    const std::int64_t at = first_ + first;
    auto read = [&]<class T>(T) noexcept {
        for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<double>(load<T>(values_, at + static_cast<std::int64_t>(k)));
        return true;
    };
    switch (type_->encoding) {
        case Encoding::Int8: return read(std::int8_t{});
        case Encoding::UInt8: return read(std::uint8_t{});
        case Encoding::Int16: return read(std::int16_t{});
        case Encoding::UInt16: return read(std::uint16_t{});
        case Encoding::Int32: return read(std::int32_t{});
        case Encoding::UInt32: return read(std::uint32_t{});
        case Encoding::Int64: return read(std::int64_t{});
        case Encoding::UInt64: return read(std::uint64_t{});
        case Encoding::Float32: return read(float{});
        case Encoding::Float64: return read(double{});
        // Booleans, halves and decimals end here too, although number() can read them.
        default: return false;
    }
}

void ColumnReader::micros(std::int64_t first, std::size_t n, std::int64_t* out) const noexcept {
    const std::int64_t at = first_ + first;
    // These are stored as microseconds already, so they are copied as they stand; the rest are
    // converted row by row.
    if (type_->encoding == Encoding::Timestamp && type_->unit == TimeUnit::Micro) {
        for (std::size_t k = 0; k < n; ++k) out[k] = load<std::int64_t>(values_, at + static_cast<std::int64_t>(k));
        return;
    }
    for (std::size_t k = 0; k < n; ++k) out[k] = micros(first + static_cast<std::int64_t>(k));
}

// For a valid row the conversion cannot fail, as binding has tried it. For a null row the result
// has no meaning.
std::int64_t ColumnReader::micros(std::int64_t row) const noexcept {
    std::int64_t micros = 0;
    (void)to_micros(*type_, stored_time(*type_, values_, first_ + row), micros);  // checked by bind
    return micros;
}

// The view points into the array's buffers, or into the string view item itself for a short text,
// so it lasts only as long as they do.
std::string_view ColumnReader::text(std::int64_t row) const noexcept {
    const std::int64_t i = first_ + row;
    std::int64_t begin = 0, end = 0;
    switch (type_->encoding) {
        case Encoding::Utf8:
            begin = load<std::int32_t>(values_, i);
            end = load<std::int32_t>(values_, i + 1);
            break;
        case Encoding::LargeUtf8:
            begin = load<std::int64_t>(values_, i);
            end = load<std::int64_t>(values_, i + 1);
            break;
        case Encoding::Utf8View: {
            const char* view = static_cast<const char*>(values_) + i * kViewBytes;
            const auto length = load<std::int32_t>(view, 0);
            // A short text starts right after the 4-byte length; item 2 and item 3 are then part
            // of the text, not a buffer number and an offset.
            if (length <= kInlineViewBytes) return std::string_view(view + 4, static_cast<std::size_t>(length));
            const auto buffer = load<std::int32_t>(view, 2);
            const auto offset = load<std::int32_t>(view, 3);
            return std::string_view(static_cast<const char*>(variadic_[buffer]) + offset, static_cast<std::size_t>(length));
        }
        // Reads the entry's text through the child, so the row must be valid for its index to be
        // one that was checked.
        case Encoding::Dictionary: return children_[0].text(dictionary_index(row));
        default: return {};
    }
    // As in offset_text, an empty text must not reach data_, which may be null.
    if (begin == end) return {};
    return std::string_view(data_ + begin, static_cast<std::size_t>(end - begin));
}

}  // namespace varnel
