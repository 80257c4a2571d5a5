// Running the engine over every batch of a table given as Arrow data, as
// Program.execute_arrow, coverage and compare do.
#pragma once

#include "ext/args.h"
#include "ext/arrow_args.h"
#include "ext/arrow_import.h"
#include "ext/interpreter_lock.h"

#include "core/arrow/table.h"
#include "core/batch.h"

#include <cstdint>
#include <exception>
#include <optional>

namespace varnel::ext {

// Calls run(const ColumnBatch&) -> BatchOutcome for every batch of `data`
// (the argument "data"), bound to the columns `names`: each batch pulled
// with the interpreter lock held (the producer may run Python code), bound
// and run without it. A column the engine refuses raises as
// raise_column_error does; a failed outcome is rethrown.
template <class Run>
void for_each_column_batch(PyObject* data, const DemandColumns& names, Run&& run) {
    ArrowSource source = convert_arg("data", [&] { return ArrowSource::open(data); });
    const OwnedSchema schema = source.schema();
    Checked<TableSchema> table = TableSchema::bind(schema.get(), names);
    if (!table.ok()) raise_column_error(table.error());
    std::int64_t rows = 0;
    for (OwnedArray batch = source.next(); !batch.empty(); batch = source.next()) {
        std::optional<ColumnError> refused;
        BatchOutcome outcome;
        {
            WithoutInterpreterLock unlocked;
            Checked<ColumnBatch> bound = ColumnBatch::bind(table.value(), batch.get(), rows);
            if (bound.ok()) {
                outcome = run(bound.value());
            } else {
                refused = std::move(bound.error());
            }
        }
        if (refused) raise_column_error(*refused);
        if (!outcome.complete()) std::rethrow_exception(outcome.failure);
        rows += batch.get().length;
    }
}

}  // namespace varnel::ext
