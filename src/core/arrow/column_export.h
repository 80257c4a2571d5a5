// The price and reason columns as Arrow arrays, without a copy: an exported
// array holds a share of its column, so it outlives whoever made it, and its
// release needs no lock (consumers release from any thread). The reasons'
// dictionary is an array of its own, which a consumer may move out and keep.
#pragma once

#include <memory>
#include <string>

#include "core/arrow/arrow_abi.h"
#include "core/arrow/price_column.h"
#include "core/arrow/reason_column.h"
#include "core/arrow/schema_tree.h"

namespace varnel {

// float64, nullable.
[[nodiscard]] SchemaTree price_schema(std::string name);
// int32 indices into a utf8 dictionary, nullable.
[[nodiscard]] SchemaTree reason_schema(std::string name);

// Fill `out` with the column's array. May throw std::bad_alloc, leaving
// `out` untouched. The reasons must be finished.
void export_prices(std::shared_ptr<const PriceColumn> column, ArrowArray& out);
void export_reasons(std::shared_ptr<const ReasonColumn> column, ArrowArray& out);

}  // namespace varnel
