// The result of Program.execute_arrow_stream as a Python object: it holds
// the priced stream until a consumer takes it, once, through the Arrow
// PyCapsule interface (__arrow_c_stream__), and describes its batches
// (__arrow_c_schema__) before and after. Its class has no module-level name.
#pragma once

#include "ext/arrow_import.h"
#include "ext/ref.h"

namespace varnel::ext {

[[nodiscard]] PyTypeObject* price_stream_type();
// Takes the stream and the schema of its batches.
[[nodiscard]] Ref new_price_stream(OwnedStream stream, OwnedSchema schema);

}  // namespace varnel::ext
