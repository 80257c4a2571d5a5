#include "core/arrow/price_stream.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/arrow/column_export.h"
#include "core/arrow/schema_tree.h"

namespace varnel {
namespace {

// An input batch, released when the last output column that passes one of
// its columns through is released (or at once, when none does).
struct HeldBatch {
    ArrowArray array{};
    HeldBatch() = default;
    HeldBatch(const HeldBatch&) = delete;
    HeldBatch& operator=(const HeldBatch&) = delete;
    ~HeldBatch() {
        if (array.release != nullptr) array.release(&array);
    }
};

struct KeptColumn {
    std::shared_ptr<HeldBatch> batch;
};

void release_kept(ArrowArray* array) noexcept {
    delete static_cast<KeptColumn*>(array->private_data);
    array->release = nullptr;
}

// An output batch: a struct array whose children the consumer may move out
// and release on their own; those it did not are released with it.
struct OutputBatch {
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
    const void* buffers[1] = {nullptr};

    ~OutputBatch() {
        for (ArrowArray& child : children) {
            if (child.release != nullptr) child.release(&child);
        }
    }
};

void release_output(ArrowArray* array) noexcept {
    delete static_cast<OutputBatch*>(array->private_data);
    array->release = nullptr;
}

// A column of `batch` seen through the struct that holds it: rows [0,
// length) of the batch, from the column's own item `offset + batch offset`.
// It shares the producer's buffers and children.
void pass_through(const std::shared_ptr<HeldBatch>& batch, const ArrowArray& column, ArrowArray& out) {
    const ArrowArray& table = batch->array;
    auto kept = std::make_unique<KeptColumn>(KeptColumn{batch});
    out = column;
    out.offset = column.offset + table.offset;
    out.length = table.length;
    // A count for the whole column holds for the rows kept only when it is
    // none or all of them; otherwise it is left for the consumer to count.
    out.null_count = column.null_count == 0 ? 0 : column.null_count == column.length ? table.length : -1;
    out.release = &release_kept;
    out.private_data = kept.release();
}

struct PriceStream {
    ArrowArrayStream input{};
    TableSchema table;
    std::vector<std::size_t> keep;  // input columns, by position
    SchemaTree schema;
    bool reasons = false;
    std::unique_ptr<BatchPricer> pricer;
    std::int64_t rows = 0;  // priced so far, for messages
    bool ended = false;
    int failure = 0;  // once set, every later get_next returns it
    std::string error;

    PriceStream() = default;
    PriceStream(const PriceStream&) = delete;
    PriceStream& operator=(const PriceStream&) = delete;
    ~PriceStream() {
        if (input.release != nullptr) input.release(&input);
    }

    int fail(int code, std::string message) {
        failure = code;
        error = std::move(message);
        return code;
    }

    int fail_with(const std::exception_ptr& failure_raised) {
        try {
            std::rethrow_exception(failure_raised);
        } catch (const std::bad_alloc&) {
            return fail(ENOMEM, "out of memory");
        } catch (const std::length_error& e) {
            return fail(ENOMEM, e.what());
        } catch (const std::exception& e) {
            return fail(EIO, e.what());
        } catch (...) {
            return fail(EIO, "unknown failure");
        }
    }

    int next(ArrowArray& out) {
        auto batch = std::make_shared<HeldBatch>();
        const int code = input.get_next(&input, &batch->array);
        if (code != 0) {
            // Anything the producer filled in anyway goes with `batch`.
            const char* text = input.get_last_error != nullptr ? input.get_last_error(&input) : nullptr;
            return fail(code, std::string("Reading the Arrow stream failed: ") + (text != nullptr ? text : std::strerror(code)));
        }
        if (batch->array.release == nullptr) {
            ended = true;
            return 0;
        }
        Checked<ColumnBatch> bound = ColumnBatch::bind(table, batch->array, rows);
        if (!bound.ok()) return fail(EINVAL, std::move(bound.error().message));
        auto prices = std::make_shared<PriceColumn>();
        auto why = reasons ? std::make_shared<ReasonColumn>() : nullptr;
        if (std::exception_ptr failed = pricer->price(bound.value(), *prices, why.get())) return fail_with(failed);
        if (why) why->finish();

        auto output = std::make_unique<OutputBatch>();
        output->children.resize(keep.size() + (reasons ? 2 : 1));  // released, until filled
        output->child_pointers.reserve(output->children.size());
        for (ArrowArray& child : output->children) output->child_pointers.push_back(&child);
        for (std::size_t k = 0; k < keep.size(); ++k) {
            pass_through(batch, *batch->array.children[keep[k]], output->children[k]);
        }
        export_prices(std::move(prices), output->children[keep.size()]);
        if (why) export_reasons(std::move(why), output->children[keep.size() + 1]);
        const std::int64_t length = batch->array.length;
        out = ArrowArray{length, 0, 0, 1, static_cast<std::int64_t>(output->children.size()), output->buffers,
                         output->child_pointers.data(), nullptr, &release_output, output.get()};
        output.release();  // the array owns it now
        rows += length;
        return 0;
    }
};

PriceStream& state(ArrowArrayStream* stream) noexcept { return *static_cast<PriceStream*>(stream->private_data); }

int get_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
    try {
        export_schema(state(stream).schema, *out);
        return 0;
    } catch (...) {
        state(stream).error = "out of memory";  // the batches may still come
        return ENOMEM;
    }
}

int get_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
    PriceStream& s = state(stream);
    out->release = nullptr;
    if (s.failure != 0) return s.failure;
    if (s.ended) return 0;
    try {
        return s.next(*out);
    } catch (...) {
        return s.fail_with(std::current_exception());
    }
}

const char* get_last_error(ArrowArrayStream* stream) noexcept {
    const PriceStream& s = state(stream);
    return s.error.empty() ? nullptr : s.error.c_str();
}

void release(ArrowArrayStream* stream) noexcept {
    delete static_cast<PriceStream*>(stream->private_data);
    stream->release = nullptr;
}

ColumnError refused_keep(std::string message) { return ColumnError{ColumnErrorKind::Value, std::move(message)}; }

}  // namespace

std::optional<ColumnError> open_price_stream(ArrowArrayStream& input, const ArrowSchema& schema,
                                             const PriceStreamRequest& request, std::unique_ptr<BatchPricer> pricer,
                                             ArrowArrayStream& out) {
    Checked<TableSchema> table = TableSchema::bind(schema, request.names);
    if (!table.ok()) return std::move(table.error());
    auto s = std::make_unique<PriceStream>();
    s->schema.format = "+s";
    for (const std::string& name : request.keep) {
        if (name == kPriceColumnName || (request.reasons && name == kReasonColumnName)) {
            return refused_keep("Column '" + name + "' cannot be kept: the priced stream adds a column of that name");
        }
        std::size_t found = 0;
        // Bound above, so the schema's children are there and named once.
        while (found < static_cast<std::size_t>(schema.n_children) &&
               name != (schema.children[found]->name != nullptr ? schema.children[found]->name : "")) {
            ++found;
        }
        if (found == static_cast<std::size_t>(schema.n_children)) {
            return refused_keep("The table has no column '" + name + "' to keep");
        }
        for (std::size_t kept : s->keep) {
            if (kept == found) return refused_keep("Column '" + name + "' is named more than once in keep");
        }
        s->keep.push_back(found);
        s->schema.children.push_back(copy_schema_tree(*schema.children[found]));
    }
    s->schema.children.push_back(price_schema(kPriceColumnName));
    if (request.reasons) s->schema.children.push_back(reason_schema(kReasonColumnName));
    s->table = std::move(table.value());
    s->reasons = request.reasons;
    s->pricer = std::move(pricer);
    s->input = input;
    input.release = nullptr;
    out = ArrowArrayStream{&get_schema, &get_next, &get_last_error, &release, s.release()};
    return std::nullopt;
}

}  // namespace varnel
