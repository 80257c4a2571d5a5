// A single record batch as an Arrow C stream, so that a table handed over
// as one array (__arrow_c_array__) is read as any stream is.
#pragma once

#include "core/arrow/arrow_abi.h"

namespace varnel {

// Makes `out` a stream whose get_schema gives `schema` and whose get_next
// gives `batch`, then the end. Both are moved in (marked released where they
// were) and released with the stream if not taken. The schema can be taken
// once: a second get_schema fails with EINVAL. May throw std::bad_alloc,
// before anything is moved.
void one_batch_stream(ArrowSchema& schema, ArrowArray& batch, ArrowArrayStream& out);

}  // namespace varnel
