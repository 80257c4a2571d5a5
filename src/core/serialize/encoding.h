// The field encodings of the saved form (docs/format.md, "Encodings"): the
// writer that appends them and the reader that takes them apart. The reader
// keeps the first error and from then on reads only zeros and empty text
// without moving, so callers check `ok()` once per loop step or before they
// act on what they read, not after every field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/values/value_view.h"
#include "core/values/values.h"

namespace varnel::saved {

inline constexpr char kMagic[4] = {'V', 'R', 'N', 'L'};

// ORDER: docs/format.md, the object kinds.
enum class ObjectKind : std::uint8_t {
    Program = 1,
    UnitaryDemand = 2,
    NullDemand = 3,
    ExternalObject = 4,
    MatrixProcedure = 5,
    MatrixRow = 6,
};

// The numbers of the kinds in the data. They are the format's, not the
// engine's: reordering a variant of the engine must not change them.
enum class ProcedureKind : std::uint8_t {
    Constant = 0,
    Undefined = 1,
    Attribute = 2,
    Variable = 3,
    Round = 4,
    Ceil = 5,
    Floor = 6,
    SetEnv = 7,
    SetFallback = 8,
    Branching = 9,
    BacktrackingBranching = 10,
    Formula = 11,
    Identity = 12,
    Matrix = 13,
};

enum class PredicateKind : std::uint8_t {
    DemandDateInRange = 0,
    StartDateInRange = 1,
    QuantityInRange = 2,
    AttributeInRange = 3,
    AttributeEquals = 4,
    Otherwise = 5,
};

enum class ConditionKind : std::uint8_t {
    DemandDateInRange = 0,
    DemandDateIs = 1,
    StartDateInRange = 2,
    StartDateIs = 3,
    QuantityInRange = 4,
    QuantityIs = 5,
    AttributeInRange = 6,
    AttributeEquals = 7,
};

enum class RowResultKind : std::uint8_t { Price = 0, Formula = 1 };

class ByteWriter {
public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void uint(std::uint64_t v);
    void f64(double v);
    void i64(std::int64_t v);
    void string(std::string_view text);
    void flag(bool v) { u8(v ? 1 : 0); }
    void typed_value(const TypedValue& value);
    void typed_value(const ValueView& value);

    [[nodiscard]] std::string take() && { return std::move(out_); }

private:
    std::string out_;
};

class ByteReader {
public:
    explicit ByteReader(std::string_view data) noexcept : data_(data) {}

    [[nodiscard]] bool ok() const noexcept { return error_.empty(); }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
    [[nodiscard]] std::size_t left() const noexcept { return data_.size() - pos_; }

    // Records `message`, " at byte N" (N: `at`) and `after`, unless an
    // earlier error was recorded.
    void fail_at(std::size_t at, std::string message, std::string_view after = {});
    // Records `message` as it is.
    void fail(std::string message);

    // `what` names the field in the message of a truncated read.
    std::uint8_t u8(const char* what);
    std::uint64_t uint(const char* what);
    double f64(const char* what);
    BareDateTime datetime();
    BareTimeDelta duration();
    // Valid UTF-8, viewed in the data.
    std::string_view string(const char* what);
    bool flag();
    TypedValue typed_value();
    // A list length: refused when even `min_size` bytes per element would
    // run past the end, so that a count can size an allocation.
    std::uint64_t count(const char* elements, std::size_t min_size);
    std::string_view raw(std::size_t size, const char* what);

private:
    std::int64_t i64(const char* what);

    std::string_view data_;
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace varnel::saved
