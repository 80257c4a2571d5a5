/*
 * Writes and reads the binary form of saved values: variable-length unsigned numbers, fixed
 * eight-byte integers and doubles, length-prefixed strings, and typed values led by a kind byte.
 * The writer appends to a buffer. The reader moves a position through its input and checks bounds,
 * ranges and UTF-8 as it goes. It reports trouble by storing an error instead of throwing; later
 * reads then yield zero or empty values, so a caller can read several fields and test ok() once
 * before using them.
 */
#include "core/serialize/encoding.h"

#include <bit>
#include <climits>
#include <cstring>

#include "core/text/unicode.h"

namespace varnel::saved {
namespace {

// The years 1 to 9999, the dates Python's datetime can hold.
constexpr std::int64_t kMinDateTime = -62'135'596'800'000'000;
constexpr std::int64_t kMaxDateTime = 253'402'300'799'999'999;
// Whole seconds within a signed 32-bit integer, as timedelta arguments must be.
constexpr std::int64_t kMinDuration = std::int64_t{INT32_MIN} * 1'000'000;
// The extra 999,999 microseconds still belong to the last whole second, so the seconds part stays
// at INT32_MAX.
constexpr std::int64_t kMaxDuration = std::int64_t{INT32_MAX} * 1'000'000 + 999'999;

bool valid_utf8(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        // A length of zero marks a malformed sequence; it must end the loop, as the position would
        // otherwise never advance.
        const std::size_t length = text::decode_utf8(text, pos).length;
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

}  // namespace

// Seven bits per byte, lowest group first, with the high bit set on every byte but the last. 300
// becomes 0xAC 0x02: the low byte of 300 | 0x80, then 300 >> 7.
void ByteWriter::uint(std::uint64_t v) {
    while (v >= 0x80) {
        u8(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    u8(static_cast<std::uint8_t>(v));
}

void ByteWriter::i64(std::int64_t v) {
    const auto bits = static_cast<std::uint64_t>(v);
    // Shifting puts the lowest byte first whatever the byte order of the host.
    for (int shift = 0; shift < 64; shift += 8) u8(static_cast<std::uint8_t>(bits >> shift));
}

// The bit pattern is stored, so negative zero and NaN payloads are kept.
void ByteWriter::f64(double v) { i64(std::bit_cast<std::int64_t>(v)); }

void ByteWriter::string(std::string_view text) {
    uint(text.size());
    out_.append(text);
}

// ORDER: TypedKind, docs/format.md's typed values.
static_assert(static_cast<int>(TypedKind::Number) == 0 && static_cast<int>(TypedKind::Str) == 1 &&
              static_cast<int>(TypedKind::Duration) == 2 && static_cast<int>(TypedKind::DateTime) == 3 &&
              static_cast<int>(TypedKind::Reference) == 4);

void ByteWriter::typed_value(const ValueView& value) {
    u8(static_cast<std::uint8_t>(value.kind));
    switch (value.kind) {
        case TypedKind::Number: return f64(value.number);
        case TypedKind::Str: return string(value.text);
        // Both kinds store the same eight bytes of microseconds; only the kind byte tells them
        // apart.
        case TypedKind::Duration:
        case TypedKind::DateTime: return i64(value.micros);
        case TypedKind::Reference:
            string(value.text);
            return uint(value.id);
    }
}

void ByteWriter::typed_value(const TypedValue& value) { typed_value(view_of(value)); }

void ByteReader::fail_at(std::size_t at, std::string message, std::string_view after) {
    if (!ok()) return;
    message += " at byte ";
    message += std::to_string(at);
    message += after;
    fail(std::move(message));
}

void ByteReader::fail(std::string message) {
    // The first error wins, so the message names the original cause and not a failure that
    // followed from it.
    if (ok()) error_ = std::move(message);
}

// On failure the position stays put and the view is empty. Callers that ask for at least one byte
// can therefore take an empty view as failure.
std::string_view ByteReader::raw(std::size_t size, const char* what) {
    if (!ok()) return {};
    if (size > left()) {
        fail_at(pos_, std::string("truncated data: ") + what, " runs past the end");
        return {};
    }
    const std::string_view out = data_.substr(pos_, size);
    pos_ += size;
    return out;
}

std::uint8_t ByteReader::u8(const char* what) {
    const std::string_view b = raw(1, what);
    return b.empty() ? 0 : static_cast<std::uint8_t>(b[0]);
}

// Reverses ByteWriter::uint and accepts only the shortest form: 0xAC 0x02 gives 44 + (2 << 7) =
// 300, while 0x80 0x00 is refused as a longer spelling of 0. Errors point at the number's first
// byte.
std::uint64_t ByteReader::uint(const char* what) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    for (int shift = 0; ok(); shift += 7) {
        const std::uint8_t byte = u8(what);
        if (!ok()) break;
        // The tenth byte holds the top bit only; a last byte of zero after
        // others is a longer form of a shorter number.
        const bool too_long = shift == 63 && byte > 1;
        // Also bounds the loop: at shift 63 a byte that passes is at most 1, has no continuation
        // bit and so returns, and the shift never reaches 70.
        if (too_long || (shift > 0 && byte == 0)) {
            fail_at(start, "malformed number");
            break;
        }
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) return value;
    }
    return 0;
}

std::int64_t ByteReader::i64(const char* what) {
    const std::string_view b = raw(8, what);
    if (b.empty()) return 0;
    std::uint64_t bits = 0;
    // Runs from the last byte to the first, since the lowest byte is stored first.
    for (int i = 7; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    return static_cast<std::int64_t>(bits);
}

double ByteReader::f64(const char* what) { return std::bit_cast<double>(i64(what)); }

BareDateTime ByteReader::datetime() {
    const std::size_t start = pos_;
    const std::int64_t micros = i64("a datetime");
    // After a failed read micros is 0, which is in range, so only a value really read can fail
    // here.
    if (micros < kMinDateTime || micros > kMaxDateTime) fail_at(start, "datetime out of range");
    return BareDateTime{ok() ? micros : 0};
}

BareTimeDelta ByteReader::duration() {
    const std::size_t start = pos_;
    const std::int64_t micros = i64("a duration");
    if (micros < kMinDuration || micros > kMaxDuration) fail_at(start, "duration out of range");
    return BareTimeDelta{ok() ? micros : 0};
}

std::string_view ByteReader::string(const char* what) {
    const std::size_t start = pos_;
    const std::uint64_t size = uint(what);
    if (!ok()) return {};
    // Compared as 64 bits before the cast to size_t, so a huge length cannot be cut down to one
    // that fits.
    if (size > left()) {
        fail_at(start, "length " + std::to_string(size) + " of " + what,
                " is larger than the " + std::to_string(left()) + " bytes left");
        return {};
    }
    const std::string_view text = raw(static_cast<std::size_t>(size), what);
    if (!valid_utf8(text)) {
        fail_at(start, std::string("invalid UTF-8 in ") + what);
        return {};
    }
    // The view shares the input's bytes and is valid only as long as they are.
    return text;
}

bool ByteReader::flag() {
    const std::size_t start = pos_;
    const std::uint8_t v = u8("a flag");
    if (v > 1) fail_at(start, "invalid flag " + std::to_string(v));
    // Anything but 1 yields false, including the 0 that u8 returns after an error.
    return v == 1;
}

TypedValue ByteReader::typed_value() {
    const std::size_t start = pos_;
    const std::uint8_t kind = u8("a value kind");
    if (!ok()) return {};
    // The case numbers must match the TypedKind values that ByteWriter::typed_value writes as the
    // first byte.
    switch (kind) {
        case 0: return TypedValue::number(f64("a number"));
        case 1: return TypedValue::str(std::string(string("a string")));
        case 2: return TypedValue::duration(duration());
        case 3: return TypedValue::datetime(datetime());
        case 4: {
            ExternalObject object;
            object.name = string("a reference name");
            object.id = uint("a reference id");
            return TypedValue::reference(std::move(object));
        }
        default: fail_at(start, "unknown value kind " + std::to_string(kind)); return {};
    }
}

// Rejects a count the remaining input cannot hold, before a caller sizes anything by it. With 10
// bytes left and min_size 4, a count of 2 passes and 3 fails. min_size is the least number of
// bytes one element takes and must not be zero.
std::uint64_t ByteReader::count(const char* elements, std::size_t min_size) {
    const std::size_t start = pos_;
    const std::uint64_t n = uint("a count");
    // Dividing the bytes left avoids the overflow that n * min_size could run into.
    if (ok() && n > left() / min_size) {
        fail_at(start, "count " + std::to_string(n) + " of " + elements,
                " is more than the " + std::to_string(left()) + " bytes left can hold");
    }
    return ok() ? n : 0;
}

}  // namespace varnel::saved
