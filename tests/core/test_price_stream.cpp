// The priced stream as a native consumer drives it: what it holds and
// releases on every path (early stop, never pulled, a failure in the
// middle), kept columns that outlive the stream, a failure given again.
// Equivalence of its prices with execute_arrow's is the Python suite's; the
// fuzzer drives malformed batches through it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../support/arrow_builder.h"
#include "../support/program_pricer.h"
#include "core/arrow/price_stream.h"
#include "core/batch.h"

namespace varnel {
namespace {

using testing::ArrowBuilder;
using testing::ProgramPricer;

// One day in microseconds, the unit of the `tsu:` date column, so the three rows are all dated
// 1970-01-02.
constexpr std::int64_t kDay = 86'400'000'000;

// A producer of `batches` batches of one table of three rows, failing at
// pull `fail_at`; it counts what it hands out and what comes back released.
struct Producer {
    ArrowBuilder b;
    ArrowSchema* schema = nullptr;
    ArrowArray* table = nullptr;
    int batches = 2;
    // Compared with the number of earlier pulls, which starts at 0, so -1 never matches and the
    // producer doesn't fail.
    int fail_at = -1;
    int pulled = 0;
    int live_batches = 0;
    bool stream_released = false;

    Producer() {
        ArrowArray* date = b.array(3, {nullptr, b.buffer(std::vector<std::int64_t>{kDay, kDay, kDay})});
        ArrowArray* quantity = b.array(3, {nullptr, b.buffer(std::vector<double>{1.0, 2.0, 3.0})});
        ArrowArray* price = b.array(3, {nullptr, b.buffer(std::vector<double>{1.5, 2.5, 3.5})});
        // A struct array has one buffer, its validity bitmap; a null one means that no row is
        // null. The children must stand in the same order as those of the schema.
        table = b.array(3, {nullptr}, {date, quantity, price});
        schema = b.schema("+s", "", {b.schema("tsu:", "date"), b.schema("g", "quantity"), b.schema("g", "list_price")});
    }

    static Producer& of(ArrowArrayStream* s) { return *static_cast<Producer*>(s->private_data); }
    // The stream and its batches point back at this producer, which must therefore stay in place
    // and outlive them.
    ArrowArrayStream stream() {
        return ArrowArrayStream{[](ArrowArrayStream*, ArrowSchema*) { return EIO; },
                                [](ArrowArrayStream* s, ArrowArray* out) {
                                    Producer& p = of(s);
                                    // The count before this call is compared: with `fail_at` = 1
                                    // the first pull succeeds and the second fails. A failed pull
                                    // is counted too.
                                    if (p.pulled++ == p.fail_at) return EIO;
                                    // `pulled` now includes this call: with two batches, pulls 1
                                    // and 2 give the table and pull 3 a null `release`, the Arrow
                                    // stream interface's mark of the end.
                                    if (p.pulled > p.batches) {
                                        out->release = nullptr;
                                        return 0;
                                    }
                                    *out = *p.table;
                                    // The struct copy shares the table's buffers and children
                                    // between batches, so releasing a batch frees nothing and just
                                    // lowers the count.
                                    out->private_data = &p;
                                    out->release = [](ArrowArray* a) {
                                        --static_cast<Producer*>(a->private_data)->live_batches;
                                        a->release = nullptr;
                                    };
                                    ++p.live_batches;
                                    return 0;
                                },
                                [](ArrowArrayStream*) -> const char* { return "the disk is gone"; },
                                [](ArrowArrayStream* s) {
                                    of(s).stream_released = true;
                                    s->release = nullptr;
                                },
                                this};
    }
};

// The table: `date` (also the start date), `quantity` and `list_price`.
struct PriceStreamTest : ::testing::Test {
    Program program;
    Producer producer;
    // Zeroed, so that a null `release` after a refused opening shows that nothing was written
    // there.
    ArrowArrayStream stream{};

    // Procedure 1 returns the list price, so each row's expected price is its own `list_price`.
    // The assertions leave only this helper when they fail, not the calling test.
    void open(std::vector<std::string> keep, bool reasons = false) {
        (void)program.add(1, GetAttribute("list_price"));
        ArrowArrayStream input = producer.stream();
        PriceStreamRequest request;
        request.names.start_date = "date";
        request.keep = std::move(keep);
        request.reasons = reasons;
        ASSERT_FALSE(open_price_stream(input, *producer.schema, request, std::make_unique<ProgramPricer>(program), stream));
        // A null `release` is Arrow's mark of a moved struct: the input now belongs to the priced
        // stream, which has to release it.
        ASSERT_EQ(input.release, nullptr);
    }
};

TEST_F(PriceStreamTest, KeptColumnsHoldTheirBatchBeyondTheStream) {
    open({"list_price"}, true);
    ArrowArray out{};
    ASSERT_EQ(stream.get_next(&stream, &out), 0);
    // The kept column comes first, then the price, then the reasons.
    ASSERT_EQ(out.n_children, 3);
    EXPECT_EQ(producer.live_batches, 1);
    // The consumer moves the kept column out, then releases the rest and the stream.
    ArrowArray kept = *out.children[0];
    // Marks the child as moved, so that releasing its parent skips it. Without this the column
    // would be released twice, here and through `kept`.
    out.children[0]->release = nullptr;
    out.release(&out);
    stream.release(&stream);
    EXPECT_TRUE(producer.stream_released);
    EXPECT_EQ(producer.live_batches, 1);
    EXPECT_EQ(static_cast<const double*>(kept.buffers[1])[kept.offset + 2], 3.5);
    kept.release(&kept);
    EXPECT_EQ(producer.live_batches, 0);
}

TEST_F(PriceStreamTest, PricesEachBatchWhenPulledAndReleasesAtOnceWhatIsNotKept) {
    open({});
    for (int k = 0; k < 2; ++k) {
        ArrowArray out{};
        ASSERT_EQ(stream.get_next(&stream, &out), 0);
        EXPECT_EQ(producer.pulled, k + 1);
        // Already 0 while `out` is still held: with no kept column, the priced batch needs nothing
        // from its source.
        EXPECT_EQ(producer.live_batches, 0);
        const double* prices = static_cast<const double*>(out.children[0]->buffers[1]);
        EXPECT_EQ(prices[1], 2.5);
        out.release(&out);
    }
    ArrowArray end{};
    ASSERT_EQ(stream.get_next(&stream, &end), 0);
    EXPECT_EQ(end.release, nullptr);
    // A second pull past the end still succeeds.
    ASSERT_EQ(stream.get_next(&stream, &end), 0);
    EXPECT_EQ(producer.pulled, 3);  // the end is not asked for again
    stream.release(&stream);
}

TEST_F(PriceStreamTest, AFailureIsGivenOnEveryLaterPull) {
    producer.fail_at = 1;
    // Keeping a column ties the first batch to `out`, so the count below can show that neither the
    // failure nor the stream's release takes it away.
    open({"date"});
    ArrowArray out{};
    ASSERT_EQ(stream.get_next(&stream, &out), 0);
    for (int k = 0; k < 2; ++k) {
        ArrowArray failed{};
        EXPECT_EQ(stream.get_next(&stream, &failed), EIO);
        EXPECT_EQ(failed.release, nullptr);
        EXPECT_STREQ(stream.get_last_error(&stream), "Reading the Arrow stream failed: the disk is gone");
    }
    // One good pull and one failed one: the second failure came from the stream itself, without
    // asking the producer again.
    EXPECT_EQ(producer.pulled, 2);
    stream.release(&stream);
    EXPECT_EQ(producer.live_batches, 1);
    out.release(&out);
    EXPECT_EQ(producer.live_batches, 0);
}

TEST_F(PriceStreamTest, NeverPulled) {
    open({"quantity", "date"}, true);
    ArrowSchema schema{};
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    ASSERT_EQ(schema.n_children, 4);
    EXPECT_STREQ(schema.children[1]->name, "date");
    // Two kept columns and the price come before it; the reasons are dictionary-encoded, with
    // UTF-8 strings as the dictionary's values.
    EXPECT_STREQ(schema.children[3]->dictionary->format, "u");
    stream.release(&stream);
    EXPECT_TRUE(producer.stream_released);
    EXPECT_EQ(producer.pulled, 0);
    schema.release(&schema);  // outlives the stream
}

TEST_F(PriceStreamTest, RefusalsTakeNothing) {
    (void)program.add(1, GetAttribute("list_price"));
    // Neither name is a column of the table, whose own price column is `list_price`.
    for (const char* keep : {"nothing", "price"}) {
        ArrowArrayStream input = producer.stream();
        PriceStreamRequest request;
        request.names.start_date = "date";
        request.keep = {keep};
        std::optional<ColumnError> refused =
            open_price_stream(input, *producer.schema, request, std::make_unique<ProgramPricer>(program), stream);
        ASSERT_TRUE(refused);
        // After a refusal the caller still owns the input, with its release callback in place.
        EXPECT_NE(input.release, nullptr);
        EXPECT_EQ(stream.release, nullptr);
    }
}

}  // namespace
}  // namespace varnel
