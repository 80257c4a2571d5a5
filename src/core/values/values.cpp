/*
 * Defines how attribute values compare and how date-times convert between calendar fields and a
 * microsecond count. Operators on stored values first turn both sides into borrowed views and then
 * call the view comparison, so one set of per-kind rules serves both forms. Date conversion goes
 * through a day number counted in years that start in March, and the two directions use the same
 * offset and must change together. Nothing here keeps state between calls.
 */
#include "core/values/values.h"

#include "core/values/value_view.h"

namespace varnel {

// Equality is not transitive once NaN appears: 1 and 2 both equal NaN, yet 1 is less than 2.
std::strong_ordering totalized_cmp(double a, double b) noexcept {
    if (a < b) return std::strong_ordering::less;
    if (a > b) return std::strong_ordering::greater;
    return std::strong_ordering::equal;  // equal, or unordered because of a NaN
}

std::strong_ordering operator<=>(const ExternalObject& a, const ExternalObject& b) noexcept {
    if (auto c = a.name.compare(b.name); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.id <=> b.id;
}

ValueView view_of(const TypedValue& v) noexcept {
    switch (v.kind()) {
        case TypedKind::Number: return ValueView::of_number(v.as_number());
        case TypedKind::Str: return ValueView::of_str(v.as_str());
        case TypedKind::Duration: return ValueView::of_duration(v.as_duration().micros);
        case TypedKind::DateTime: return ValueView::of_datetime(v.as_datetime().micros);
        case TypedKind::Reference: return ValueView::of_reference(v.as_reference().name, v.as_reference().id);
    }
    // A variant left valueless has an index that matches no case, and its view is the number 0.
    return {};
}

// Text is copied, so the result may outlive the storage the view borrowed from.
TypedValue value_of(const ValueView& v) {
    switch (v.kind) {
        case TypedKind::Number: return TypedValue::number(v.number);
        case TypedKind::Str: return TypedValue::str(std::string(v.text));
        case TypedKind::Duration: return TypedValue::duration({v.micros});
        case TypedKind::DateTime: return TypedValue::datetime({v.micros});
        case TypedKind::Reference: return TypedValue::reference({std::string(v.text), v.id});
    }
    return {};
}

namespace {

// A prefix sorts before the longer text: "ab" comes before "abc".
std::strong_ordering bytewise(std::string_view a, std::string_view b) noexcept {
    const int c = a.compare(b);  // unsigned bytes
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::strong_ordering compare(const ValueView& a, const ValueView& b) noexcept {
    // Settling the kind first also ensures that the switch reads the same union member from both
    // sides.
    if (a.kind != b.kind) return a.kind <=> b.kind;
    switch (a.kind) {
        case TypedKind::Number: return totalized_cmp(a.number, b.number);
        case TypedKind::Str: return bytewise(a.text, b.text);
        case TypedKind::Duration:
        case TypedKind::DateTime: return a.micros <=> b.micros;
        case TypedKind::Reference: {
            if (auto c = bytewise(a.text, b.text); c != 0) return c;
            return a.id <=> b.id;
        }
    }
    return std::strong_ordering::equal;
}

bool equal(const ValueView& a, const ValueView& b) noexcept {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case TypedKind::Number: return totalized_eq(a.number, b.number);
        case TypedKind::Str: return a.text == b.text;  // sizes first, then bytes
        case TypedKind::Duration:
        case TypedKind::DateTime: return a.micros == b.micros;
        // Differing ids settle the answer without touching the text.
        case TypedKind::Reference: return a.id == b.id && a.text == b.text;
    }
    return false;
}

std::strong_ordering operator<=>(const TypedValue& a, const TypedValue& b) noexcept { return compare(view_of(a), view_of(b)); }

bool operator==(const TypedValue& a, const TypedValue& b) noexcept { return equal(view_of(a), view_of(b)); }

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
static std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // January and February count towards the previous year, which puts the leap day at the year's
    // end.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives era -1, keeping yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, era 4 gives 584388 and doe is 135080; their sum, 719468, is subtracted to
    // reach day 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

BareDateTime from_civil(const CivilDateTime& c) noexcept {
    const std::int64_t days = days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
    // Fields are summed without range checks, so hour 24 becomes midnight of the next day.
    const std::int64_t secs = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
    return BareDateTime{secs * 1000000 + c.microsecond};
}

CivilDateTime to_civil(BareDateTime dt) noexcept {
    std::int64_t micros = dt.micros;
    // Division must round down before 1970: -1 microsecond gives day -1 and remainder 86399999999,
    // which is 23:59:59.999999.
    std::int64_t days = micros >= 0 ? micros / 86400000000LL : -((-micros + 86400000000LL - 1) / 86400000000LL);
    std::int64_t rem = micros - days * 86400000000LL;
    CivilDateTime c;
    c.microsecond = static_cast<int>(rem % 1000000);
    rem /= 1000000;
    c.second = static_cast<int>(rem % 60);
    c.minute = static_cast<int>(rem / 60 % 60);
    c.hour = static_cast<int>(rem / 3600);
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // The corrections remove leap days before dividing: the era's last day, 146096, becomes 145999
    // and gives year 399, where plain division by 365 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Counts months from March as 0: day 306 gives mp 10, hence d 1 and m 1, the first of January.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    c.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
    c.month = static_cast<int>(m);
    c.day = static_cast<int>(d);
    return c;
}

}  // namespace varnel
