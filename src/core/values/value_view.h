// A read-only view of one attribute value, as the engine compares it. Kinds
// and their order are TypedValue's; text is borrowed from storage that
// outlives the execution (a demand's values, a column batch's buffers), so a
// view costs no allocation whatever holds the value.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "core/values/values.h"

namespace varnel {

struct ValueView {
    TypedKind kind = TypedKind::Number;
    union {
        double number = 0.0;  // Number
        std::int64_t micros;  // Duration, DateTime
        std::uint64_t id;     // Reference
    };
    std::string_view text;  // Str; Reference: its name

    static ValueView of_number(double v) noexcept {
        ValueView view;
        view.number = v;
        return view;
    }
    static ValueView of_str(std::string_view s) noexcept {
        ValueView view;
        view.kind = TypedKind::Str;
        view.text = s;
        return view;
    }
    static ValueView of_duration(std::int64_t us) noexcept { return of_micros(TypedKind::Duration, us); }
    static ValueView of_datetime(std::int64_t us) noexcept { return of_micros(TypedKind::DateTime, us); }
    static ValueView of_reference(std::string_view name, std::uint64_t id) noexcept {
        ValueView view;
        view.kind = TypedKind::Reference;
        view.id = id;
        view.text = name;
        return view;
    }

private:
    static ValueView of_micros(TypedKind kind, std::int64_t us) noexcept {
        ValueView view;
        view.kind = kind;
        view.micros = us;
        return view;
    }
};

// The view of a stored value; it borrows the value's text.
[[nodiscard]] ValueView view_of(const TypedValue& v) noexcept;
// The stored value of a view; may throw std::bad_alloc.
[[nodiscard]] TypedValue value_of(const ValueView& v);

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
[[nodiscard]] [[gnu::always_inline]] inline bool equal(const ValueView& a, const TypedValue& b) noexcept {
    if (a.kind != b.kind()) return false;
    if (a.kind == TypedKind::Str) return a.text == b.as_str();
    if (a.kind == TypedKind::Number) return totalized_eq(a.number, b.as_number());
    return equal(a, view_of(b));
}

}  // namespace varnel
