// datetime <-> BareDateTime and timedelta <-> BareTimeDelta.
#include "ext/datetime_convert.h"

#include "ext/convert.h"
#include "ext/errors.h"

#include <datetime.h>

#include <cstdint>

namespace varnel::ext {
namespace {

// Converts between the interpreter's date-time and duration objects and the engine's values, with
// durations counted in microseconds. The type checks, field reads and constructors depend on the
// datetime C API pointer, so the conversions load it before they touch an object. Going in, a
// value is checked for type, then for content, then built. Going out, it is split into fields and
// handed to the API's constructors.
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Imported on first use, with the interpreter lock held.
void require_datetime_api() {
    // The import macro reports failure only by leaving the pointer null with an exception set,
    // hence the second test after it.
    if (PyDateTimeAPI != nullptr) return;
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw PyErrorSet{};
}

// Reads attribute `name`; a failing read counts as absent.
Ref attribute_or_null(PyObject* o, const char* name) {
    Ref value = get_attribute(o, name);
    // The exception must not stay set, because the callers go on to make more interpreter calls.
    if (!value) PyErr_Clear();
    return value;
}

bool is_folded(PyObject* o) {
    Ref fold = attribute_or_null(o, "fold");
    if (!fold) return false;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    // The comparison gives 1, 0 or -1. A fold of 0 or False counts as unfolded, and so does one
    // whose comparison raises.
    const int differs = PyObject_RichCompareBool(fold.get(), zero.get(), Py_NE);
    if (differs < 0) PyErr_Clear();
    return differs == 1;
}

// C++ division truncates toward zero, so 1 is taken off when the division is inexact and the signs
// differ: -1 microsecond over a day gives 0 - 1 = -1, while exactly minus one day stays -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

bool is_datetime(PyObject* o) {
    require_datetime_api();
    return PyDateTime_Check(o);
}

bool is_timedelta(PyObject* o) {
    require_datetime_api();
    return PyDelta_Check(o);
}

BareDateTime to_datetime(PyObject* o) {
    if (!is_datetime(o)) raise_wrong_type(o, "datetime");
    if (Py_IS_TYPE(o, PyDateTimeAPI->DateTimeType)) {
        // A plain datetime: its attributes are its fields, read directly.
        if (PyDateTime_DATE_GET_TZINFO(o) != Py_None) raise(PyExc_ValueError, "Cannot pass a tz-aware datetime");
        if (PyDateTime_DATE_GET_FOLD(o) != 0) raise(PyExc_ValueError, "Cannot pass a folded datetime");
    } else {
        // A subclass may compute the attributes: read them as Python does.
        Ref tzinfo = attribute_or_null(o, "tzinfo");
        if (tzinfo && tzinfo.get() != Py_None) raise(PyExc_ValueError, "Cannot pass a tz-aware datetime");
        if (is_folded(o)) raise(PyExc_ValueError, "Cannot pass a folded datetime");
    }
    // These macros read the object's C fields for a subclass too, so a subclass's own `year` or
    // `hour` property is not consulted.
    return from_civil(CivilDateTime{
        PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o), PyDateTime_DATE_GET_HOUR(o),
        PyDateTime_DATE_GET_MINUTE(o), PyDateTime_DATE_GET_SECOND(o), PyDateTime_DATE_GET_MICROSECOND(o)});
}

std::optional<BareDateTime> to_optional_datetime(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return to_datetime(o);
}

Ref datetime_to_py(BareDateTime dt) {
    require_datetime_api();
    const CivilDateTime c = to_civil(dt);
    return Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTime(c.year, c.month, c.day, c.hour, c.minute, c.second,
                                                               c.microsecond, Py_None, PyDateTimeAPI->DateTimeType));
}

BareTimeDelta to_timedelta(PyObject* o) {
    if (!is_timedelta(o)) raise_wrong_type(o, "timedelta");
    const std::int32_t days = PyDateTime_DELTA_GET_DAYS(o);
    const std::int32_t seconds = PyDateTime_DELTA_GET_SECONDS(o);
    const std::int32_t micros = PyDateTime_DELTA_GET_MICROSECONDS(o);
    std::int32_t whole = 0;
    // 24855 days are 2147472000 seconds, so 11647 more seconds still fit and 11648 do not. The
    // product is checked on its own: -24856 days is refused whatever seconds follow.
    if (__builtin_mul_overflow(days, std::int32_t{86'400}, &whole) || __builtin_add_overflow(whole, seconds, &whole)) {
        raise(PyExc_OverflowError, "timedelta out of range: its whole seconds do not fit a signed 32-bit integer");
    }
    // A timedelta keeps only its days negative: minus one microsecond is days -1, seconds 86399,
    // micros 999999. That makes `whole` -1 and the result -1000000 + 999999 = -1. Widening to 64
    // bits comes before the multiplication, which would overflow 32 bits.
    return BareTimeDelta{std::int64_t{whole} * kMicrosPerSecond + micros};
}

Ref timedelta_to_py(BareTimeDelta d) {
    require_datetime_api();
    // Flooring keeps `rest` from 0 to one day less a microsecond, as timedelta stores it, so both
    // casts below fit an int. For -1: days -1, seconds 86399, micros 999999.
    const std::int64_t days = floor_div(d.micros, kMicrosPerDay);
    const std::int64_t rest = d.micros - days * kMicrosPerDay;
    const auto seconds = static_cast<int>(rest / kMicrosPerSecond);
    const auto micros = static_cast<int>(rest % kMicrosPerSecond);
    if (days < -999'999'999 || days > 999'999'999) raise(PyExc_OverflowError, "duration out of range for timedelta");
    return Ref::steal(PyDateTimeAPI->Delta_FromDelta(static_cast<int>(days), seconds, micros, 1,
                                                     PyDateTimeAPI->DeltaType));
}

}  // namespace varnel::ext
