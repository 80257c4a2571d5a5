// Arrow schemas the engine makes and hands out: a plain tree of what an
// ArrowSchema says, and its export as an ArrowSchema that owns every string
// and child it points to. Each exported node has a release of its own, so a
// consumer may move children out (the C Data interface allows it) and
// release them in any order, from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arrow/arrow_abi.h"

namespace varnel {

struct SchemaTree {
    std::string format;
    std::string name;
    std::optional<std::string> metadata;  // the bytes of the C interface's layout
    std::int64_t flags = 0;
    std::vector<SchemaTree> children;
    std::vector<SchemaTree> dictionary;  // none or one
};

// A copy of a producer's schema, which must be well formed (every pointer
// its counts announce present; as parse_column_type checks) and acyclic.
// May throw std::bad_alloc.
[[nodiscard]] SchemaTree copy_schema_tree(const ArrowSchema& schema);

// Fills `out` with a schema of its own that describes `tree`. May throw
// std::bad_alloc, leaving `out` untouched.
void export_schema(const SchemaTree& tree, ArrowSchema& out);

}  // namespace varnel
