// Conversions between Python datetime/timedelta objects and the engine's
// naive date-times and durations. All use of the datetime C API lives in
// datetime_convert.cpp (its API pointer is per translation unit).
#pragma once

#include "ext/ref.h"

#include "core/values/values.h"

#include <optional>

namespace varnel::ext {

[[nodiscard]] bool is_datetime(PyObject* o);
[[nodiscard]] bool is_timedelta(PyObject* o);

// A naive datetime (or subclass). Refuses a time-zone-aware one first, then a
// folded one, with ValueError; a non-datetime with TypeError.
[[nodiscard]] BareDateTime to_datetime(PyObject* o);
// None gives an absent date-time.
[[nodiscard]] std::optional<BareDateTime> to_optional_datetime(PyObject* o);
// A new naive datetime, fold 0.
[[nodiscard]] Ref datetime_to_py(BareDateTime dt);

// Whole seconds (days * 86400 + seconds) must fit a signed 32-bit integer,
// each step checked: OverflowError otherwise, never a wrapped value.
[[nodiscard]] BareTimeDelta to_timedelta(PyObject* o);
[[nodiscard]] Ref timedelta_to_py(BareTimeDelta d);

}  // namespace varnel::ext
