/*
 * Holds one schema and one batch in a heap state that the stream's callbacks share through
 * private_data. A null release pointer marks what has been handed out, and both the callbacks and
 * the destructor go by it.
 */
#include "core/arrow/one_batch_stream.h"

#include <cerrno>
#include <memory>

namespace varnel {
namespace {

struct OneBatch {
    ArrowSchema schema{};
    ArrowArray batch{};
    // Null until a repeated get_schema sets it to a string literal, so the pointer needs no
    // freeing.
    const char* error = nullptr;

    ~OneBatch() {
        if (schema.release != nullptr) schema.release(&schema);
        if (batch.release != nullptr) batch.release(&batch);
    }
};

OneBatch& state(ArrowArrayStream* stream) noexcept { return *static_cast<OneBatch*>(stream->private_data); }

int get_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
    OneBatch& s = state(stream);
    if (s.schema.release == nullptr) {
        s.error = "the schema of a single batch can be taken once";
        return EINVAL;
    }
    *out = s.schema;
    s.schema.release = nullptr;
    return 0;
}

// The batch, then the end (a released array) on every later call.
int get_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
    OneBatch& s = state(stream);
    *out = s.batch;
    // The copy shares the batch's buffers, so without this both the consumer and ~OneBatch would
    // release them.
    s.batch.release = nullptr;
    return 0;
}

const char* get_last_error(ArrowArrayStream* stream) noexcept { return state(stream).error; }

void release(ArrowArrayStream* stream) noexcept {
    delete static_cast<OneBatch*>(stream->private_data);
    stream->release = nullptr;
}

}  // namespace

void one_batch_stream(ArrowSchema& schema, ArrowArray& batch, ArrowArrayStream& out) {
    auto s = std::make_unique<OneBatch>();
    s->schema = schema;
    schema.release = nullptr;
    s->batch = batch;
    batch.release = nullptr;
    // From here private_data owns the state, until the release callback deletes it.
    out = ArrowArrayStream{&get_schema, &get_next, &get_last_error, &release, s.release()};
}

}  // namespace varnel
