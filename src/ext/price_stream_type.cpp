// varnel.PriceStream: a priced stream waiting for its consumer. Once handed
// out, the stream belongs to the consumer, who pulls and releases it from
// whatever thread it likes; its callbacks touch no Python object.
#include "ext/price_stream_type.h"

#include "ext/native.h"
#include "ext/price_column_type.h"

#include "core/arrow/schema_tree.h"

#include <memory>

namespace varnel::ext {
namespace {

struct PriceStreamState {
    OwnedStream stream;  // empty once handed out
    OwnedSchema schema;
};

PriceStreamState& state(PyObject* self) noexcept { return native<PriceStreamState>(self); }

// A capsule left unconsumed releases its stream, and with it the producer's
// input stream, whose release may run Python code.
void destroy_stream_capsule(PyObject* capsule) noexcept {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (stream->release != nullptr) {
        SetAsideException pending;
        stream->release(stream);
    }
    delete stream;
}

// __arrow_c_stream__(requested_schema=None): the batches' types are the
// input's and float64 and dictionary-encoded utf8; a requested schema is a
// wish the protocol lets a producer decline.
constexpr Signature<1> kArrowCStream{"PriceStream.__arrow_c_stream__", {"requested_schema"}, 0};
constexpr Signature<0> kArrowCSchema{"PriceStream.__arrow_c_schema__", {}};

Ref arrow_c_stream(PyObject* self, const FastArgs& call) {
    kArrowCStream.match(call);
    PriceStreamState& s = state(self);
    if (s.stream.empty()) raise(PyExc_ValueError, "the priced stream was consumed already: it can be read once");
    auto handed = std::make_unique<ArrowArrayStream>();
    Ref capsule = Ref::steal(PyCapsule_New(handed.get(), "arrow_array_stream", &destroy_stream_capsule));
    *handed.release() = s.stream.get();
    s.stream.get().release = nullptr;  // the capsule's now
    return capsule;
}

Ref arrow_c_schema(PyObject* self, const FastArgs& call) {
    kArrowCSchema.match(call);
    ExportedSchema schema(new ArrowSchema{});
    export_schema(copy_schema_tree(state(self).schema.get()), *schema);
    return arrow_schema_capsule(std::move(schema));
}

constexpr const char* kClassDoc =
    "A table priced as it streams, from Program.execute_arrow_stream.\n\n"
    "Read it once through the Arrow PyCapsule interface: pyarrow's\n"
    "`RecordBatchReader.from_stream(s)`, `polars.from_arrow(s)`, DuckDB's\n"
    "`FROM s`, or any consumer of `__arrow_c_stream__`. Each batch is priced\n"
    "when the consumer pulls it: the kept input columns, then `price`, then\n"
    "`reason` when asked for. `__arrow_c_schema__()` describes the batches.";

PyMethodDef methods[] = {
    fastcall_method<arrow_c_stream>(
        kArrowCStream.name(),
        method_doc<kArrowCStream,
                   "Hand the priced stream over as an Arrow C stream in a PyCapsule. The\n"
                   "stream is handed over once; a second call raises ValueError.">),
    fastcall_method<arrow_c_schema>(
        kArrowCSchema.name(),
        method_doc<kArrowCSchema, "The schema of the priced batches, as a PyCapsule.">),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_dealloc, slot_function(&native_dealloc<PriceStreamState>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Made by execute_arrow_stream only: calling the class raises TypeError.
PyType_Spec type_spec{"varnel.PriceStream", sizeof(Native<PriceStreamState>), 0,
                      kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

PyTypeObject* price_stream_type() { return lazy_type<type_spec>(); }

Ref new_price_stream(OwnedStream stream, OwnedSchema schema) {
    return new_native(price_stream_type(), PriceStreamState{std::move(stream), std::move(schema)});
}

}  // namespace varnel::ext
