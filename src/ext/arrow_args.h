// What Program.execute_arrow and Program.execute_arrow_stream share: their
// column-name arguments and the exception of a table that cannot be priced.
#pragma once

#include "ext/ref.h"

#include "core/arrow/column_error.h"
#include "core/arrow/table.h"

#include <string>
#include <vector>

namespace varnel::ext {

// The date, quantity and start-date columns named by the keyword arguments
// of those names, each null when absent. The views point into the str
// objects, which the caller's arguments keep alive.
[[nodiscard]] DemandColumns demand_columns_args(PyObject* date, PyObject* quantity, PyObject* start_date);

// Whether `data` offers Arrow data (a stream or an array) rather than being,
// say, a sequence of demands.
[[nodiscard]] bool holds_arrow_data(PyObject* data);

// `reasons=`: a bool, false when absent.
[[nodiscard]] bool reasons_arg(PyObject* reasons);

// TypeError for a column of the wrong type, OverflowError for a value out
// of range, ValueError otherwise; the message as the engine words it.
[[noreturn]] void raise_column_error(const ColumnError& error);

}  // namespace varnel::ext
