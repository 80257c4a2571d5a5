// A read-only view of one attribute value, as the engine compares it. Kinds
// and their order are TypedValue's; text is borrowed from storage that
// outlives the execution (a demand's values, a column batch's buffers), so a
// view costs no allocation whatever holds the value.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "core/values.h"

namespace varnel {

struct ValueView {
    TypedKind kind = TypedKind::Number;
    double number = 0.0;      // Number
    std::int64_t micros = 0;  // Duration, DateTime
    std::string_view text;    // Str; Reference: its name
    std::uint64_t id = 0;     // Reference

    static ValueView of_number(double v) noexcept { return {TypedKind::Number, v, 0, {}, 0}; }
    static ValueView of_str(std::string_view s) noexcept { return {TypedKind::Str, 0.0, 0, s, 0}; }
    static ValueView of_duration(std::int64_t us) noexcept { return {TypedKind::Duration, 0.0, us, {}, 0}; }
    static ValueView of_datetime(std::int64_t us) noexcept { return {TypedKind::DateTime, 0.0, us, {}, 0}; }
    static ValueView of_reference(std::string_view name, std::uint64_t id) noexcept {
        return {TypedKind::Reference, 0.0, 0, name, id};
    }
};

// The view of a stored value; it borrows the value's text.
[[nodiscard]] ValueView view_of(const TypedValue& v) noexcept;

// The order of TypedValue: by kind first, numbers totalized (NaN equals
// every number), strings bytewise, references by name then id.
[[nodiscard]] std::strong_ordering compare(const ValueView& a, const ValueView& b) noexcept;
// Agrees with compare: true exactly when it answers equal.
[[nodiscard]] bool equal(const ValueView& a, const ValueView& b) noexcept;
[[nodiscard]] inline bool less(const ValueView& a, const ValueView& b) noexcept {
    if (a.kind == TypedKind::Number && b.kind == TypedKind::Number) return a.number < b.number;
    return compare(a, b) == std::strong_ordering::less;
}

// A demand's value against a stored bound or key, without viewing the stored
// value first in the common cases (two numbers, two strings).
[[nodiscard]] inline bool less(const ValueView& a, const TypedValue& b) noexcept {
    if (a.kind == TypedKind::Number && b.is_number()) return a.number < b.as_number();
    return compare(a, view_of(b)) == std::strong_ordering::less;
}
[[nodiscard]] inline bool equal(const ValueView& a, const TypedValue& b) noexcept {
    if (a.kind != b.kind()) return false;
    if (a.kind == TypedKind::Str) return a.text == b.as_str();
    if (a.kind == TypedKind::Number) return totalized_eq(a.number, b.as_number());
    return equal(a, view_of(b));
}

}  // namespace varnel
