// Attribute values of demands and the bounds that predicates and matrix
// conditions compare them with. Every type here is a plain immutable value;
// ordering always answers (an unordered float comparison counts as equal).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace varnel {

// An f64 whose comparison always answers: NaN is equal to everything.
struct Totalized {
    double item = 0.0;
};

[[nodiscard]] std::strong_ordering totalized_cmp(double a, double b) noexcept;
[[nodiscard]] inline bool totalized_eq(double a, double b) noexcept {
    return totalized_cmp(a, b) == std::strong_ordering::equal;
}

// A naive date and time held as microseconds since 1970-01-01 00:00:00, so that
// each instant has one representation and integer order is chronological order.
struct BareDateTime {
    std::int64_t micros = 0;
    friend auto operator<=>(const BareDateTime&, const BareDateTime&) = default;
};

struct CivilDateTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
};
[[nodiscard]] BareDateTime from_civil(const CivilDateTime& c) noexcept;
[[nodiscard]] CivilDateTime to_civil(BareDateTime dt) noexcept;

// A signed duration in microseconds: one representation per length.
struct BareTimeDelta {
    std::int64_t micros = 0;
    friend auto operator<=>(const BareTimeDelta&, const BareTimeDelta&) = default;
};

struct ExternalObject {
    std::string name;
    std::uint64_t id = 0;
    friend bool operator==(const ExternalObject&, const ExternalObject&) = default;
    friend std::strong_ordering operator<=>(const ExternalObject& a, const ExternalObject& b) noexcept;
};

// Kind order is declaration order and is observable: values of different
// kinds order by kind and are never equal.
enum class TypedKind : std::uint8_t { Number = 0, Str = 1, Duration = 2, DateTime = 3, Reference = 4 };

class TypedValue {
public:
    using Storage = std::variant<Totalized, std::string, BareTimeDelta, BareDateTime, ExternalObject>;

    TypedValue() = default;
    static TypedValue number(double v) { return TypedValue(Storage(std::in_place_index<0>, Totalized{v})); }
    static TypedValue str(std::string s) { return TypedValue(Storage(std::in_place_index<1>, std::move(s))); }
    static TypedValue duration(BareTimeDelta d) { return TypedValue(Storage(std::in_place_index<2>, d)); }
    static TypedValue datetime(BareDateTime d) { return TypedValue(Storage(std::in_place_index<3>, d)); }
    static TypedValue reference(ExternalObject o) { return TypedValue(Storage(std::in_place_index<4>, std::move(o))); }

    [[nodiscard]] TypedKind kind() const noexcept { return static_cast<TypedKind>(storage_.index()); }
    [[nodiscard]] const Storage& storage() const noexcept { return storage_; }

    // The number of a Number value; nullptr-like failure for other kinds.
    [[nodiscard]] bool is_number() const noexcept { return kind() == TypedKind::Number; }
    [[nodiscard]] double as_number() const noexcept { return std::get<0>(storage_).item; }
    [[nodiscard]] const std::string& as_str() const noexcept { return std::get<1>(storage_); }
    [[nodiscard]] BareTimeDelta as_duration() const noexcept { return std::get<2>(storage_); }
    [[nodiscard]] BareDateTime as_datetime() const noexcept { return std::get<3>(storage_); }
    [[nodiscard]] const ExternalObject& as_reference() const noexcept { return std::get<4>(storage_); }

    friend std::strong_ordering operator<=>(const TypedValue& a, const TypedValue& b) noexcept;
    // Agrees with the ordering: equal exactly when the ordering says Equal.
    friend bool operator==(const TypedValue& a, const TypedValue& b) noexcept;
    // a < b, with a fast path for two numbers.
    [[nodiscard]] static bool less(const TypedValue& a, const TypedValue& b) noexcept {
        if (a.storage_.index() == 0 && b.storage_.index() == 0) return a.as_number() < b.as_number();
        return (a <=> b) == std::strong_ordering::less;
    }

private:
    explicit TypedValue(Storage s) : storage_(std::move(s)) {}
    Storage storage_{std::in_place_index<0>, Totalized{0.0}};
};

}  // namespace varnel
