// The Arrow column reader on hand-made batches: every encoding read in place
// at non-zero offsets, and layouts that would lead a read astray refused with
// the column named. (The equivalence with demand objects over random tables
// is a property test of the Python suite; malformed structures in bulk are
// the fuzzer's.)
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../support/arrow_builder.h"
#include "core/arrow/table.h"
#include "core/batch.h"

namespace varnel {
namespace {

using testing::ArrowBuilder;

// One day in microseconds, the unit of the "tsu:" date column: 86,400 seconds times 1,000,000.
constexpr std::int64_t kDay = 86'400'000'000;

// Encodes one 16-byte Arrow string view. The length fills the first four bytes; up to 12 bytes of
// text follow inline, while longer text stores a four-byte prefix, the index of a data buffer and
// the offset in it. The buffer and offset arguments are ignored for short text.
std::array<std::uint8_t, 16> view(const std::string& s, std::int32_t buffer = 0, std::int32_t offset = 0) {
    std::array<std::uint8_t, 16> v{};
    const auto length = static_cast<std::int32_t>(s.size());
    std::memcpy(v.data(), &length, 4);
    if (s.size() <= 12) {
        std::memcpy(v.data() + 4, s.data(), s.size());
    } else {
        std::memcpy(v.data() + 4, s.data(), 4);
        std::memcpy(v.data() + 8, &buffer, 4);
        std::memcpy(v.data() + 12, &offset, 4);
    }
    return v;
}

// A table of three rows stored at offset 1 of its columns, one column per
// encoding family, and a root that skips the first of the three rows.
struct Table {
    ArrowBuilder b;
    ArrowSchema* schema = nullptr;
    ArrowArray* root = nullptr;
    // Kept in schema order, because the refusal cases pick columns by position: 0 date, 1
    // quantity, 2 start_date, 3 s, 4 v, 5 k, 6 r, 7 flag, 8 nothing. A new column belongs at the
    // end of this list and of the schema alike.
    std::vector<ArrowArray*> columns;

    Table() {
        const std::string long_text = "a string longer than twelve bytes";
        // The third view starts at offset 2, past the "xx" put before the long text, so a reader
        // that ignored the offset would return the wrong bytes.
        std::vector<std::array<std::uint8_t, 16>> views{view("pad"), view("short"), view(long_text, 0, 2), {}};
        std::string view_data = "xx" + long_text;
        // Arrow's C data interface passes the sizes of a view column's data buffers in one extra
        // buffer at the end. Bounds checks on views depend on it.
        std::vector<std::int64_t> view_sizes{static_cast<std::int64_t>(view_data.size())};
        // The offsets cut "xabcde" into an empty string, "x", "a" and "bcd". Item 2, "a", pairs
        // with id 8 and becomes the reference of table row 0.
        ArrowArray* name = b.array(4, {nullptr, b.buffer(std::vector<std::int32_t>{0, 0, 1, 2, 5}), b.buffer("xabcde", 6)});
        ArrowArray* id = b.array(4, {nullptr, b.buffer(std::vector<std::uint64_t>{0, 7, 8, ~std::uint64_t{0}})});
        // Two entries with 64-bit offsets, "red" and "blu", so valid dictionary indices are 0 and
        // 1.
        ArrowArray* dictionary = b.array(2, {nullptr, b.buffer(std::vector<std::int64_t>{0, 3, 6}), b.buffer("redblu", 6)});
        columns = {
            b.array(4, {nullptr, b.buffer(std::vector<std::int64_t>{0, kDay, 2 * kDay, 3 * kDay})}),
            b.array(4, {nullptr, b.buffer(std::vector<std::int32_t>{0, 1, -2, 3})}),
            b.array(4, {nullptr, b.buffer(std::vector<std::int32_t>{0, 10, 11, 12})}),
            b.array(4, {b.bitmap({true, true, false, true}), b.buffer(std::vector<std::int32_t>{0, 1, 2, 2, 5}),
                        b.buffer("xyabc", 5)}),
            b.array(4, {b.bitmap({true, true, true, false}), b.buffer(views.data(), 16 * views.size()),
                        b.buffer(view_data.data(), view_data.size()), b.buffer(view_sizes)}),
            b.array(4, {nullptr, b.buffer(std::vector<std::int8_t>{0, 1, 0, 1})}, {}, dictionary),
            b.array(4, {b.bitmap({true, true, true, false})}, {id, name}),
            b.array(4, {nullptr, b.bitmap({false, true, false, true})}),
            b.array(4, {}),
        };
        // These counts describe the window of three items set below, not all four. The bitmap of
        // column 3, for example, reads true, false, true from item 1 on, which makes one null. The
        // null-typed column 8 has no bitmap and counts all three items.
        columns[3]->null_count = 1;
        columns[4]->null_count = 1;
        columns[6]->null_count = 1;
        columns[8]->null_count = 3;
        // Offset 1 plus length 2 needs three items of each column, exactly the length the columns
        // get below. Shortening a column by one therefore makes it too short.
        root = b.array(2, {nullptr}, columns);
        root->offset = 1;
        // Columns and root each start one item in: the table's row 0 is the
        // columns' physical item 2 (and the reference fields', which have no
        // offset of their own).
        for (ArrowArray* c : columns) {
            // Offset 1 plus length 3 covers the four stored items; raising either one would read
            // past the buffers.
            c->offset = 1;
            c->length = 3;
        }
        // Each format has to match the element width of the buffers built above, for example "i"
        // for 32-bit quantities, "U" for the dictionary's 64-bit offsets and "c" for the 8-bit
        // indices into it.
        schema = b.schema("+s", "", {
            b.schema("tsu:", "date"), b.schema("i", "quantity"), b.schema("tdD", "start_date"),
            b.schema("u", "s"), b.schema("vu", "v"), b.schema("c", "k", {}, b.schema("U", "")),
            b.schema("+s", "r", {b.schema("L", "id"), b.schema("u", "name")}), b.schema("b", "flag"),
            b.schema("n", "nothing"),
        });
    }
};

std::optional<ValueView> attr(const ColumnBatch& batch, std::int64_t row, const char* name) {
    return batch.attr(row, intern(name));
}

TEST(Columns, ReadsEveryEncodingInPlace) {
    for (const char* name : {"s", "v", "k", "r", "flag", "nothing"}) (void)intern(name);
    Table t;
    Checked<TableSchema> schema = TableSchema::bind(*t.schema, DemandColumns{});
    ASSERT_TRUE(schema.ok()) << schema.error().message;
    // Binding goes in two steps: the schema first, then the arrays checked against it. The last
    // argument is the number given to the batch's first row in error messages, as the refusal
    // cases show by passing 10.
    Checked<ColumnBatch> bound = ColumnBatch::bind(schema.value(), *t.root, 0);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    const ColumnBatch& batch = bound.value();
    ASSERT_EQ(batch.size(), 2u);

    const ColumnBatch::Anchor first{&batch, 0}, second{&batch, 1};
    // Row 0 is physical item 2 of the column, hence two days. Reading with just one of the two
    // offsets would give one day.
    EXPECT_EQ(batch.view(first).date().micros, 2 * kDay);
    EXPECT_EQ(batch.view(first).quantity(), -2.0);
    // The column stores whole days; the view returns microseconds, so the stored 11 comes back as
    // 11 * kDay.
    EXPECT_EQ(batch.view(first).start_date().micros, 11 * kDay);
    EXPECT_EQ(batch.view(second).quantity(), 3.0);
    // Row 1 is item 3, whose offsets 2 and 5 select "abc" from "xyabc".
    EXPECT_EQ(batch.view(second).attr(intern("s"))->text, "abc");

    EXPECT_FALSE(attr(batch, 0, "s").has_value());
    EXPECT_EQ(attr(batch, 0, "v")->text, "a string longer than twelve bytes");
    EXPECT_FALSE(attr(batch, 1, "v").has_value());
    EXPECT_EQ(attr(batch, 0, "k")->text, "red");
    EXPECT_EQ(attr(batch, 1, "k")->text, "blu");
    EXPECT_EQ(attr(batch, 0, "r")->text, "a");
    EXPECT_EQ(attr(batch, 0, "r")->id, 8u);
    EXPECT_EQ(attr(batch, 0, "r")->kind, TypedKind::Reference);
    EXPECT_FALSE(attr(batch, 1, "r").has_value());
    // Booleans come back as the numbers 0 and 1, here from bits 2 and 3 of the packed values.
    EXPECT_EQ(attr(batch, 0, "flag")->number, 0.0);
    EXPECT_EQ(attr(batch, 1, "flag")->number, 1.0);
    EXPECT_FALSE(attr(batch, 0, "nothing").has_value());
    EXPECT_FALSE(attr(batch, 0, "date").has_value());  // a role, not an attribute
}

// Each case breaks one rule of the layout of a valid table.
struct Broken {
    // Printed when a case fails, to tell the cases of the loop apart.
    const char* rule;
    // Alters a table that is already complete, so everything but the one rule stays valid.
    std::function<void(Table&)> apply;
    const char* message;
};

TEST(Columns, RefusesLayoutsThatWouldReadAstray) {
    const Broken cases[] = {
        {"column shorter than the table", [](Table& t) { t.columns[0]->length = 2; },
         "Column 'date': malformed Arrow data: an array shorter than its parent"},
        {"negative length", [](Table& t) { t.columns[1]->length = -1; },
         "Column 'quantity': malformed Arrow data: a negative or oversized length or offset"},
        {"offset overflowing", [](Table& t) { t.root->offset = INT64_MAX; },
         "Table: malformed Arrow data: a negative or oversized length or offset"},
        {"missing buffer", [](Table& t) { t.columns[3]->n_buffers = 2; },
         "Column 's': malformed Arrow data: a number of buffers that does not fit the type"},
        {"no values", [](Table& t) { t.columns[1]->buffers[1] = nullptr; },
         "Column 'quantity': malformed Arrow data: no values buffer"},
        {"decreasing offsets",
         [](Table& t) { t.columns[3]->buffers[1] = t.b.buffer(std::vector<std::int32_t>{0, 1, 3, 2, 5}); },
         "Column 's': malformed Arrow data: string offsets that decrease"},
        {"view of a missing buffer",
         [](Table& t) {
             // Twenty characters do not fit inline, so the view must refer to a data buffer. It
             // names buffer 1, while the column has just buffer 0. The view sits at item 2 because
             // that is table row 0.
             std::vector<std::array<std::uint8_t, 16>> views{{}, {}, view(std::string(20, 'a'), 1, 0), {}};
             t.columns[4]->buffers[1] = t.b.buffer(views.data(), 64);
         },
         "Column 'v': malformed Arrow data: a string view of a buffer that does not exist"},
        {"view past its buffer",
         [](Table& t) {
             // The data buffer holds 35 bytes, 2 of padding and 33 of text. The view starts inside
             // it at 20 but would end at 40.
             std::vector<std::array<std::uint8_t, 16>> views{{}, {}, view(std::string(20, 'a'), 0, 20), {}};
             t.columns[4]->buffers[1] = t.b.buffer(views.data(), 64);
         },
         "Column 'v': malformed Arrow data: a string view past the end of its buffer"},
        {"dictionary index out of range",
         [](Table& t) { t.columns[5]->buffers[1] = t.b.buffer(std::vector<std::int8_t>{0, 1, 2, 1}); },
         "Column 'k': malformed Arrow data: a dictionary index out of range"},
        {"negative dictionary index",
         [](Table& t) { t.columns[5]->buffers[1] = t.b.buffer(std::vector<std::int8_t>{0, 1, -1, 1}); },
         "Column 'k': malformed Arrow data: a dictionary index out of range"},
        {"released column", [](Table& t) { t.columns[7]->release = nullptr; },
         "Column 'flag': malformed Arrow data: a released array"},
        {"nulls without a bitmap", [](Table& t) { t.columns[1]->null_count = 1; },
         "Column 'quantity': malformed Arrow data: nulls counted without a validity bitmap"},
        {"a missing child", [](Table& t) { t.columns[6]->children[1] = nullptr; },
         "Column 'r': malformed Arrow data: a missing child"},
        {"a reference without its name",
         [](Table& t) {
             // The name child has no offset of its own, so its item 2 belongs to row 0. The struct
             // is valid there, which leaves an id without a name, reported as row 10 + 0.
             ArrowArray* name = t.columns[6]->children[1];
             name->buffers[0] = t.b.bitmap({true, true, false, true});
             name->null_count = 1;
         },
         "Column 'r', row 10: a reference needs both a name and an id"},
        {"null quantity",
         [](Table& t) {
             // Item 3 is table row 1, reported as row 10 + 1 = 11.
             t.columns[1]->buffers[0] = t.b.bitmap({true, true, true, false});
             t.columns[1]->null_count = 1;
         },
         "Column 'quantity', row 11: a demand needs a quantity, not null"},
        {"null table row",
         [](Table& t) {
             // The root's bitmap is read from its own offset of 1, so bit 2 stands for row 1.
             t.root->buffers[0] = t.b.bitmap({true, true, false});
             t.root->null_count = 1;
         },
         "Table, row 11: a null row cannot be a demand"},
    };
    for (const Broken& c : cases) {
        // A fresh table for each case keeps one case's damage out of the next.
        Table t;
        c.apply(t);
        Checked<TableSchema> schema = TableSchema::bind(*t.schema, DemandColumns{});
        // The cases alter arrays and leave the schema alone, so this step must succeed and the
        // refusal must come from binding the batch.
        ASSERT_TRUE(schema.ok()) << c.rule;
        Checked<ColumnBatch> bound = ColumnBatch::bind(schema.value(), *t.root, 10);
        ASSERT_FALSE(bound.ok()) << c.rule;
        EXPECT_EQ(bound.error().message, c.message) << c.rule;
    }
}

TEST(Columns, PricesABatchOnThePoolAsRowByRow) {
    Program program;
    ASSERT_FALSE(program.add(1, GetAttribute("flag")).has_value());
    Table t;
    Checked<TableSchema> schema = TableSchema::bind(*t.schema, DemandColumns{});
    ASSERT_TRUE(schema.ok());
    Checked<ColumnBatch> bound = ColumnBatch::bind(schema.value(), *t.root, 0);
    ASSERT_TRUE(bound.ok());
    PriceColumn prices;
    // All three rounds append to the same column, giving 3 * 2 = 6 prices.
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(price_column_batch(program, bound.value(), prices).complete());
    ASSERT_EQ(prices.size(), 6u);
    // Each round adds the flags of rows 0 and 1, false then true, so even positions hold 0 and odd
    // ones 1.
    for (std::size_t i = 0; i < prices.size(); ++i) EXPECT_EQ(prices.values()[i], i % 2 == 0 ? 0.0 : 1.0) << i;
    EXPECT_EQ(prices.null_count(), 0u);
}

TEST(PriceColumn, PacksOutcomesAcrossBatchesWithNaNWhereUndefined) {
    PriceColumn column;
    for (std::size_t batch = 0; batch < 3; ++batch) {
        // Batches of 5, 6 and 7 rows start at rows 0, 5 and 11. The later ones do not start at a
        // multiple of eight, so packed validity bits have to continue in the middle of a byte.
        const std::size_t n = 5 + batch;
        // Room must be reserved before writing through next_values(), which points just past the
        // rows already appended.
        ASSERT_TRUE(column.reserve(n));
        std::vector<std::uint8_t> defined(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The column's size does not change until append() below, so this is the row's final
            // position across batches.
            const std::size_t row = column.size() + i;
            defined[i] = row % 3 != 0;
            // A real number is written even for undefined rows; the checks below expect NaN there,
            // so append() has to overwrite it.
            column.next_values()[i] = static_cast<double>(row);
        }
        column.append(n, defined.data());
    }
    // Shrinking comes before the checks, so they also show that values and validity survive it.
    column.shrink_to_fit();
    ASSERT_EQ(column.size(), 18u);
    // Rows 0, 3, 6, 9, 12 and 15 are undefined, six of the 18.
    EXPECT_EQ(column.null_count(), 6u);
    for (std::size_t row = 0; row < column.size(); ++row) {
        EXPECT_EQ(column.is_valid(row), row % 3 != 0) << row;
        if (row % 3 == 0) EXPECT_TRUE(std::isnan(column.values()[row])) << row;
        else EXPECT_EQ(column.values()[row], static_cast<double>(row));
    }
}

}  // namespace
}  // namespace varnel
