// A table priced as it streams: an Arrow C stream that, each time its
// consumer pulls, pulls one batch from its input stream, checks and prices
// it, and gives one batch of as many rows: the input columns asked to be
// kept (passed through without a copy, the output batch keeping the input
// batch alive until it is released itself), then `price` (float64, null
// where there is no price), then, when asked, `reason` (dictionary-encoded
// utf8, null where there is a price). Nothing is read ahead.
//
// The callbacks touch no Python object and take no lock of their own, so a
// consumer may pull and release from any thread (one call at a time, as the
// C stream interface asks). A batch that cannot be priced (unlike the
// schema, a null date, ...) and a failure of the input stream end the
// stream: get_next returns an errno code (EINVAL for a refused batch, ENOMEM
// when memory runs out, the input's own code for its failures) and
// get_last_error the text, worded as Program.execute_arrow words it; every
// later get_next returns the same.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/arrow/arrow_abi.h"
#include "core/arrow/column_error.h"
#include "core/arrow/price_column.h"
#include "core/arrow/reason_column.h"
#include "core/arrow/table.h"

namespace varnel {

// Prices one batch for the stream: given by the layer that holds the
// program's plan, which this room does not know. Appends the batch's prices
// to `prices` and, when given, its reasons to `reasons`; a failure (running
// out of memory, mostly) comes back as the exception it was.
class BatchPricer {
public:
    virtual ~BatchPricer() = default;
    [[nodiscard]] virtual std::exception_ptr price(const ColumnBatch& batch, PriceColumn& prices,
                                                   ReasonColumn* reasons) noexcept = 0;
};

struct PriceStreamRequest {
    DemandColumns names;
    std::vector<std::string> keep;  // input columns passed through, in this order
    bool reasons = false;
};

// The names of the columns the stream adds.
inline constexpr const char* kPriceColumnName = "price";
inline constexpr const char* kReasonColumnName = "reason";

// Binds `schema`, the input's (only read here), as Program.execute_arrow
// binds a table, and checks the request: every kept column exists, none is
// kept twice, none is named as a column the stream adds. Then makes `out`
// the priced stream, moving `input` into it (marked released where it was).
// On refusal nothing is taken. May throw std::bad_alloc.
[[nodiscard]] std::optional<ColumnError> open_price_stream(ArrowArrayStream& input, const ArrowSchema& schema,
                                                           const PriceStreamRequest& request,
                                                           std::unique_ptr<BatchPricer> pricer,
                                                           ArrowArrayStream& out);

}  // namespace varnel
