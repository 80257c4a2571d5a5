// Program.execute_arrow_stream: a table priced as its consumer reads it.
// Everything that can be checked before a batch is read (the arguments, the
// input's schema, the columns to keep) is checked here and raises here; the
// plan is resolved here too, under the interpreter lock (where fork() is
// called), and the stream keeps it: procedures added to the program later
// do not change a stream made before. From then on the stream is the
// consumer's, and its batches' failures reach the consumer through the C
// stream interface.
#include "ext/arrow_args.h"
#include "ext/arrow_import.h"
#include "ext/convert.h"
#include "ext/native.h"
#include "ext/price_stream_type.h"
#include "ext/program.h"

#include "core/arrow/price_stream.h"
#include "core/batch.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace varnel::ext {
namespace {

class PlanPricer final : public BatchPricer {
public:
    explicit PlanPricer(std::shared_ptr<const plan::Plan> plan) noexcept : plan_(std::move(plan)) {}
    std::exception_ptr price(const ColumnBatch& batch, PriceColumn& prices, ReasonColumn* reasons) noexcept override {
        return price_column_batch(*plan_, batch, prices, reasons).failure;
    }

private:
    std::shared_ptr<const plan::Plan> plan_;
};

// A list, a tuple or any other sequence of column names; a str is refused
// even though it is a sequence. The items are taken into a tuple first.
std::vector<std::string> to_name_list(PyObject* sequence) {
    if (PyUnicode_Check(sequence) || !PySequence_Check(sequence)) raise_wrong_type(sequence, "Sequence");
    Ref items = Ref::steal(PySequence_Tuple(sequence));
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) names.push_back(to_string(PyTuple_GET_ITEM(items.get(), i)));
    return names;
}

// `data` by position, everything else by keyword.
constexpr Signature<6> kExecuteArrowStream{"Program.execute_arrow_stream",
                                           {"data", "date", "quantity", "start_date", "reasons", "keep"},
                                           1,
                                           1,
                                           5,
                                           {nullptr, "'date'", "'quantity'", "'start_date'", "False", "()"}};

Ref execute_arrow_stream(PyObject* self, const FastArgs& call) {
    auto [data, date, quantity, start_date, with_reasons, keep] = kExecuteArrowStream.match(call);
    ProgramState& state = program_state(self);
    SharedUse use(state.borrow);
    PriceStreamRequest request;
    request.names = demand_columns_args(date, quantity, start_date);
    request.reasons = reasons_arg(with_reasons);
    if (keep != nullptr) request.keep = convert_arg("keep", [&] { return to_name_list(keep); });

    ArrowSource source = convert_arg("data", [&] { return ArrowSource::open(data); });
    const OwnedSchema schema = source.schema();
    auto pricer = std::make_unique<PlanPricer>(state.program.plan());
    ArrowArrayStream priced{};
    if (std::optional<ColumnError> refused =
            open_price_stream(source.stream().get(), schema.get(), request, std::move(pricer), priced)) {
        raise_column_error(*refused);
    }
    OwnedStream stream;
    stream.take(priced);
    ArrowSchema described{};
    if (stream.get().get_schema(&stream.get(), &described) != 0) throw std::bad_alloc();
    OwnedSchema batches;
    batches.take(described);
    return new_price_stream(std::move(stream), std::move(batches));
}

}  // namespace

PyMethodDef program_execute_arrow_stream_method() {
    return fastcall_method<execute_arrow_stream>(
        kExecuteArrowStream.name(),
        method_doc<kExecuteArrowStream,
                   "Price a table batch by batch as a consumer reads the result: `data` as for\n"
                   "execute_arrow. Returns a stream (`__arrow_c_stream__`, read once) whose\n"
                   "batches hold, for each input batch in order and with as many rows, the\n"
                   "input columns named in `keep` (passed through without a copy), then `price`\n"
                   "(float64, null where there is no price), then with `reasons=True` `reason`\n"
                   "(dictionary-encoded strings, null where there is a price). The input's\n"
                   "schema is checked here; a later batch's failure reaches the consumer.">);
}

}  // namespace varnel::ext
