// The priced stream's pricing for the engine tests and the fuzzer: a
// program's plan on the worker pool, as the binding prices with its plan.
#pragma once

#include <exception>

#include "core/arrow/price_stream.h"
#include "core/batch.h"

namespace varnel::testing {

class ProgramPricer final : public BatchPricer {
public:
    explicit ProgramPricer(const Program& program) : program_(program) {}
    std::exception_ptr price(const ColumnBatch& batch, PriceColumn& prices, ReasonColumn* reasons) noexcept override {
        return price_column_batch(program_, batch, prices, reasons).failure;
    }

private:
    const Program& program_;  // must outlive the stream
};

}  // namespace varnel::testing
