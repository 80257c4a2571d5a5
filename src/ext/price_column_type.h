// The prices of Program.execute_arrow as a Python object: a read-only float64
// column that leaves the module without a copy, through the Arrow PyCapsule
// interface (__arrow_c_array__, null where there is no price) and the buffer
// protocol (NaN where there is no price). Its class has no module-level name.
#pragma once

#include "ext/ref.h"

#include "core/arrow/arrow_abi.h"
#include "core/arrow/price_column.h"

#include <memory>

namespace varnel::ext {

[[nodiscard]] PyTypeObject* price_column_type();
[[nodiscard]] Ref new_price_column(PriceColumn prices);

// Heap structures on their way out of the module: a deleter releases what
// is still held, then frees the structure.
struct ExportDeleter {
    void operator()(ArrowSchema* schema) const noexcept;
    void operator()(ArrowArray* array) const noexcept;
};
using ExportedSchema = std::unique_ptr<ArrowSchema, ExportDeleter>;
using ExportedArray = std::unique_ptr<ArrowArray, ExportDeleter>;

// What __arrow_c_array__ returns: a tuple of the schema and array capsules,
// each of which releases and frees what the consumer did not move out.
[[nodiscard]] Ref arrow_array_capsules(ExportedSchema schema, ExportedArray array);
// What __arrow_c_schema__ returns: the schema's capsule alone.
[[nodiscard]] Ref arrow_schema_capsule(ExportedSchema schema);

}  // namespace varnel::ext
