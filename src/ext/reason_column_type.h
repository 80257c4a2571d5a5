// Why rows of Program.execute_arrow have no price, as a Python object: a
// read-only dictionary-encoded string column, null where there is a price,
// that leaves the module without a copy through the Arrow PyCapsule
// interface. Its class has no module-level name.
#pragma once

#include "ext/ref.h"

#include "core/arrow/reason_column.h"

namespace varnel::ext {

[[nodiscard]] PyTypeObject* reason_column_type();
// `reasons` must be finished.
[[nodiscard]] Ref new_reason_column(ReasonColumn reasons);

}  // namespace varnel::ext
