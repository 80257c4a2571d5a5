// Program.execute_arrow: pricing a table given in Arrow columns. Batches are
// pulled from the producer with the interpreter lock held (the producer may
// run Python code) and checked and priced with it released; each batch is
// released before the next is pulled, so memory holds the prices and one
// batch. No Python object is made per row.
#include "ext/arrow_args.h"
#include "ext/arrow_batches.h"
#include "ext/reason_column_type.h"
#include "ext/price_column_type.h"
#include "ext/convert.h"
#include "ext/interpreter_lock.h"
#include "ext/native.h"
#include "ext/program.h"

#include "core/arrow/table.h"
#include "core/batch.h"

#include <cstring>
#include <exception>
#include <optional>

namespace varnel::ext {
namespace {

// `data` by position, the column names and `reasons` by keyword.
constexpr Signature<5> kExecuteArrow{"Program.execute_arrow",
                                     {"data", "date", "quantity", "start_date", "reasons"},
                                     1,
                                     1,
                                     4,
                                     {nullptr, "'date'", "'quantity'", "'start_date'", "False"}};

Ref execute_arrow(PyObject* self, const FastArgs& call) {
    auto [data, date, quantity, start_date, with_reasons_arg] = kExecuteArrow.match(call);
    ProgramState& state = program_state(self);
    SharedUse use(state.borrow);
    const DemandColumns names = demand_columns_args(date, quantity, start_date);
    const bool with_reasons = reasons_arg(with_reasons_arg);

    // Resolved under the interpreter lock, where fork() is called: no child
    // can be forked while a pricing thread holds the plan's mutex.
    const std::shared_ptr<const plan::Plan> plan = state.program.plan();
    PriceColumn prices;
    std::optional<ReasonColumn> reasons;
    if (with_reasons) reasons.emplace();
    for_each_column_batch(data, names, [&](const ColumnBatch& batch) {
        return price_column_batch(*plan, batch, prices, reasons ? &*reasons : nullptr);
    });
    prices.shrink_to_fit();
    Ref price_column = new_price_column(std::move(prices));
    if (!reasons) return price_column;
    reasons->finish();
    Ref reason_column = new_reason_column(std::move(*reasons));
    return Ref::steal(PyTuple_Pack(2, price_column.get(), reason_column.get()));
}

}  // namespace

PyMethodDef program_execute_arrow_method() {
    return fastcall_method<execute_arrow>(
        kExecuteArrow.name(),
        method_doc<kExecuteArrow,
                   "Price every row of a table given in Arrow columns: a pyarrow Table,\n"
                   "RecordBatch or RecordBatchReader, a polars or pandas DataFrame, a DuckDB\n"
                   "result, or any object with `__arrow_c_stream__` or `__arrow_c_array__`.\n\n"
                   "The columns named by `date`, `quantity` and `start_date` give each demand's\n"
                   "date, quantity and start date; every other column is an attribute under\n"
                   "its column name, absent where its value is null. Returns a float64 price\n"
                   "column, null where the program gives no price. With `reasons=True`,\n"
                   "returns a tuple (prices, reasons): `reasons` is a dictionary-encoded string\n"
                   "column, null where there is a price, else why there is none.">);
}

}  // namespace varnel::ext
