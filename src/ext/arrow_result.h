// The prices of Program.execute_arrow as a Python object: a read-only float64
// column that leaves the module without a copy, through the Arrow PyCapsule
// interface (__arrow_c_array__, null where there is no price) and the buffer
// protocol (NaN where there is no price). Its class has no module-level name.
#pragma once

#include "ext/ref.h"

#include "core/price_column.h"

namespace varnel::ext {

[[nodiscard]] Ref new_price_column(PriceColumn prices);

}  // namespace varnel::ext
