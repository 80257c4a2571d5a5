// Fuzz target: the Arrow column reader on malformed C Data structures. The
// input decodes into the ArrowSchema and ArrowArray of a table: columns of
// every format the reader knows and some it must refuse, with lengths,
// offsets, null counts, buffer and child counts, validity bitmaps, string
// offsets, string views, dictionary indices and reference fields taken from
// the input. Every buffer is as large as the layout its structure announces
// (the one promise of a producer that a consumer cannot check, and the
// reason offsets and lengths stay small or are plainly out of range here);
// everything else may be wrong.
//
// Checked: the reader refuses with a message or accepts; what it accepts it
// reads without going out of any buffer (the sanitizers watch), every row
// gives a demand view, and pricing the batch on the pool gives, bit for bit,
// what pricing each row's view alone gives.
//
// Then the same table as a stream of a few such batches, priced as it
// streams and read as a consumer reads it: the schema asked for (and
// released) now and then, batches pulled up to an early stop or to the end,
// a producer's error in the middle, output batches and their columns
// released in any order, some after the stream. Checked: the stream refuses
// at its opening what the reader refused in the schema; each batch is
// refused with the reader's message (rows counted across batches) or gives
// the prices above, the kept columns and the reasons; a failure is given
// again on every later pull; nothing leaks (LeakSanitizer).
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../support/arrow_builder.h"
#include "../support/program_pricer.h"
#include "core/arrow/price_stream.h"
#include "core/arrow/table.h"
#include "core/batch.h"
#include "fuzz_check.h"

namespace varnel {
namespace {

using testing::ArrowBuilder;
using testing::ProgramPricer;

// Far beyond the reader's limit on items, or negative: never read.
constexpr std::int64_t kHuge[] = {-1, -7, (std::int64_t{1} << 48) + 1, INT64_MAX, INT64_MIN};
const char* const kNames[] = {"date", "quantity", "start_date", "a", "b", "r", ""};
const char* const kFormats[] = {
    "b", "c", "C", "s", "S", "i", "I", "l", "L", "e", "f", "g", "u", "U", "vu", "tdD", "tdm", "tss:", "tsm:",
    "tsu:", "tsn:", "tDs", "tDm", "tDu", "tDn", "n", "+s", "dictionary", "tsu:UTC", "z", "+l", "d:5,2", "ts",
    "d:9,-3,32", "d:18,30,64", "d:76,2,256", "d:40,2", "d:5,2,100",
};

std::size_t item_bytes(std::string_view format) {
    if (format.starts_with("d:")) {
        if (format.ends_with(",32")) return 4;
        if (format.ends_with(",64")) return 8;
        return format.ends_with(",256") ? 32 : 16;
    }
    if (format == "c" || format == "C") return 1;
    if (format == "s" || format == "S" || format == "e") return 2;
    if (format == "i" || format == "I" || format == "f" || format == "tdD") return 4;
    return 8;
}

class Decoder {
public:
    Decoder(FuzzedDataProvider& in, ArrowBuilder& b) : in_(in), b_(b) {}

    // Rare when the input runs out, so that short inputs make honest tables.
    bool chance(int one_in) { return in_.ConsumeIntegralInRange<int>(1, one_in) == one_in; }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[in_.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
    }

    // A length or offset: mostly honest and small, sometimes out of range.
    std::int64_t extent(std::int64_t honest) {
        if (chance(40)) return pick(kHuge);
        if (chance(8)) return in_.ConsumeIntegralInRange<std::int64_t>(0, 12);
        return honest;
    }

    const void* bytes(std::size_t n) {
        std::vector<std::uint8_t> data(n);
        for (std::uint8_t& byte : data) byte = in_.ConsumeIntegral<std::uint8_t>();
        return b_.buffer(data);
    }

    // A validity bitmap for `items` with about one null in `null_one_in`, or none.
    // Its nulls are counted in `nulls`.
    const void* validity(std::int64_t items, int null_one_in = 4) {
        nulls = 0;
        if (chance(3)) return nullptr;
        std::vector<bool> bits(static_cast<std::size_t>(items));
        for (std::size_t i = 0; i < bits.size(); ++i) {
            bits[i] = !chance(null_one_in);
            nulls += bits[i] ? 0 : 1;
        }
        return b_.bitmap(bits);
    }
    std::int64_t nulls = 0;

    // Offsets that mostly grow, and data as long as the largest of them.
    template <class Offset>
    std::vector<const void*> strings(std::int64_t items) {
        std::vector<Offset> offsets(static_cast<std::size_t>(items) + 1);
        Offset at = chance(20) ? -1 : 0;
        for (Offset& o : offsets) {
            o = at;
            at = static_cast<Offset>(at + (chance(15) ? in_.ConsumeIntegralInRange<int>(-30, 30)
                                                      : in_.ConsumeIntegralInRange<int>(0, 6)));
        }
        Offset most = 0;
        for (Offset o : offsets) most = std::max(most, o);
        return {b_.buffer(offsets), chance(30) ? nullptr : bytes(static_cast<std::size_t>(most))};
    }

    // Views of inline and out-of-line strings over up to three data buffers
    // of honest sizes (listed in the last buffer), naming buffers, offsets
    // and lengths that may not exist.
    std::vector<const void*> views(std::int64_t items) {
        const int buffers = in_.ConsumeIntegralInRange(0, 3);
        std::vector<std::int64_t> sizes;
        std::vector<const void*> data;
        for (int k = 0; k < buffers; ++k) {
            sizes.push_back(in_.ConsumeIntegralInRange<std::int64_t>(0, 40));
            data.push_back(chance(20) ? nullptr : bytes(static_cast<std::size_t>(sizes.back())));
        }
        std::vector<std::array<std::uint8_t, 16>> items_views(static_cast<std::size_t>(items));
        for (auto& v : items_views) {
            const auto length = in_.ConsumeIntegralInRange<std::int32_t>(chance(20) ? -5 : 0, 30);
            const auto buffer = in_.ConsumeIntegralInRange<std::int32_t>(-1, buffers);
            const auto offset = in_.ConsumeIntegralInRange<std::int32_t>(-1, 40);
            std::memcpy(v.data(), &length, 4);
            for (int k = 4; k < 8; ++k) v[k] = in_.ConsumeIntegral<std::uint8_t>();
            if (length <= 12) {
                for (int k = 8; k < 16; ++k) v[k] = in_.ConsumeIntegral<std::uint8_t>();
            } else {
                std::memcpy(v.data() + 8, &buffer, 4);
                std::memcpy(v.data() + 12, &offset, 4);
            }
        }
        std::vector<const void*> out{b_.buffer(items_views.data(), items_views.size() * 16)};
        out.insert(out.end(), data.begin(), data.end());
        out.push_back(chance(30) ? nullptr : b_.buffer(sizes));
        return out;
    }

    // An array of `format` whose rows from `start` on number at least
    // `needed`, described by `schema` (made here as well).
    ArrowArray* column(std::string_view format, std::int64_t needed, ArrowSchema*& schema, const char* name,
                       int depth = 0) {
        const int null_one_in = depth > 0 ? 40 : 4;  // a reference's fields may not be null where it is not
        std::int64_t length = extent(needed + in_.ConsumeIntegralInRange<std::int64_t>(0, 3));
        std::int64_t offset = extent(in_.ConsumeIntegralInRange<std::int64_t>(0, 9));
        const bool sane = length >= 0 && offset >= 0 && length <= 64 && offset <= 64;
        const std::int64_t items = sane ? length + offset : 0;
        std::vector<const void*> buffers;
        std::vector<ArrowArray*> children;
        ArrowArray* dictionary = nullptr;
        std::vector<ArrowSchema*> child_schemas;
        ArrowSchema* dictionary_schema = nullptr;
        std::string schema_format(format);
        std::int64_t own_nulls = 0;
        const auto own_validity = [&](int one_in) {
            const void* bitmap = validity(items, one_in);
            own_nulls = nulls;  // before any child's bitmap is made
            return bitmap;
        };
        if (format == "n") {
            // no buffers
        } else if (format == "+s" && depth == 0) {
            buffers = {own_validity(4)};
            const bool swap = chance(2);
            const char* names[] = {chance(10) ? "nom" : "name", "id"};
            for (int k = 0; k < 2; ++k) {
                const int field = swap ? 1 - k : k;
                std::string_view child_format = field == 0 ? pick(kFormats) : pick(kFormats);
                if (chance(2)) child_format = field == 0 ? "u" : "l";
                ArrowSchema* child_schema = nullptr;
                children.push_back(column(child_format, sane ? offset + length : 0, child_schema, names[field], depth + 1));
                child_schemas.push_back(child_schema);
            }
        } else if (format == "dictionary" && depth < 2) {
            const char* index_formats[] = {"c", "C", "s", "i", "L", "g"};
            schema_format = pick(index_formats);
            buffers = {own_validity(null_one_in), bytes(static_cast<std::size_t>(items) * item_bytes(schema_format))};
            const char* value_formats[] = {"u", "U", "vu", "l"};
            dictionary = column(pick(value_formats), 0, dictionary_schema, "", depth + 1);
        } else if (format == "u" || format == "U" || format == "z") {
            buffers = format == "U" ? strings<std::int64_t>(items) : strings<std::int32_t>(items);
            buffers.insert(buffers.begin(), own_validity(null_one_in));
        } else if (format == "vu") {
            buffers = views(items);
            buffers.insert(buffers.begin(), own_validity(null_one_in));
        } else if (format == "b") {
            buffers = {own_validity(null_one_in), bytes(static_cast<std::size_t>((items + 7) / 8))};
        } else {
            buffers = {own_validity(null_one_in), bytes(static_cast<std::size_t>(items) * item_bytes(format))};
        }
        // Buffer and child lists of the wrong length, and missing pointers.
        // (Any count from 3 on is a string view layout, whose last buffer
        // gives the others' sizes: only a count below 3 is wrong there.)
        const bool views = format == "vu";
        if (!views && chance(30)) buffers.push_back(bytes(8));
        if (chance(30) && !buffers.empty() && (!views || buffers.size() == 3)) buffers.pop_back();
        if (chance(30) && !buffers.empty()) buffers[in_.ConsumeIntegralInRange<std::size_t>(0, buffers.size() - 1)] = nullptr;
        if (chance(40)) children.push_back(nullptr);
        ArrowArray* array = b_.array(length, buffers, children, dictionary);
        array->offset = offset;
        array->null_count = chance(6) ? -1 : chance(20) ? in_.ConsumeIntegralInRange<std::int64_t>(-3, 3) : own_nulls;
        if (chance(60)) array->release = nullptr;
        schema = b_.schema(schema_format, name, child_schemas, dictionary_schema);
        return array;
    }

private:
    FuzzedDataProvider& in_;
    ArrowBuilder& b_;
};

// a, a matched string b, a reference r in a range, the dates and quantity.
Program pricing_program() {
    Program p;
    const auto r = [](const char* name, std::uint64_t id) { return TypedValue::reference(ExternalObject{name, id}); };
    (void)p.add(1, GetAttribute("a"));
    (void)p.add(2, ReturnConstant{2.5});
    std::vector<Branch> branches{
        {MatchesAttributesPredicate{intern("b"), TypedValue::str("red")}, 2},
        {AttributeInRangePredicate{intern("r"), r("a", 0), r("z", 9)}, 2},
        {ValidityPredicate{BareDateTime{0}, std::nullopt}, 1},
        {QuantityPredicate{std::nullopt, 0.0}, 2},
    };
    (void)p.add(3, MatchBranch{branches});
    return p;
}

// A producer's stream that gives `batches` copies of one batch, failing
// with `code` at pull `fail_at` (if within).
struct RepeatedBatch {
    const ArrowArray* batch;
    int batches;
    int fail_at;
    int code;
    int pulled = 0;

    static RepeatedBatch& of(ArrowArrayStream* s) { return *static_cast<RepeatedBatch*>(s->private_data); }
    static int get_schema(ArrowArrayStream*, ArrowSchema*) { return EIO; }  // read before the stream opens
    static int get_next(ArrowArrayStream* s, ArrowArray* out) {
        RepeatedBatch& r = of(s);
        if (r.pulled++ == r.fail_at) return r.code;
        if (r.pulled > r.batches) {
            out->release = nullptr;
            return 0;
        }
        *out = *r.batch;
        out->release = [](ArrowArray* a) { a->release = nullptr; };
        return 0;
    }
    static const char* get_last_error(ArrowArrayStream*) { return "the producer failed"; }
    static void release(ArrowArrayStream* s) { s->release = nullptr; }
};

bool same(const std::optional<ValueView>& a, const std::optional<ValueView>& b) {
    if (!a || !b) return !a && !b;
    return a->kind == b->kind && std::bit_cast<std::uint64_t>(a->number) == std::bit_cast<std::uint64_t>(b->number) &&
           a->micros == b->micros && a->text == b->text && a->id == b->id;
}

const Program& priced_program() {
    static const Program program = pricing_program();
    return program;
}

// The reader's batch priced on the pool, and row by row.
void check_batch(const ColumnBatch& batch, const ArrowArray& root, PriceColumn& prices) {
    const Program& program = priced_program();
    FUZZ_CHECK(static_cast<std::int64_t>(batch.size()) == root.length);
    FUZZ_CHECK(price_column_batch(program, batch, prices).complete());
    FUZZ_CHECK(prices.size() == batch.size());
    for (std::size_t row = 0; row < batch.size(); ++row) {
        const ColumnBatch::Anchor anchor{&batch, static_cast<std::int64_t>(row)};
        const DemandView view = batch.view(anchor);
        for (const char* name : {"a", "b", "r"}) FUZZ_CHECK(same(view.attr(intern(name)), view.attr(intern(name))));
        const ProcessResult alone = program.execute(view);
        FUZZ_CHECK(prices.is_valid(row) == alone.is_value());
        if (alone.is_value()) {
            FUZZ_CHECK(std::bit_cast<std::uint64_t>(prices.values()[row]) == std::bit_cast<std::uint64_t>(alone.number()));
        }
    }
}

// One output batch of the stream against the batch priced alone.
void check_output(const ArrowArray& out, const ArrowArray& root, std::size_t kept, bool reasons,
                  const PriceColumn& prices) {
    FUZZ_CHECK(out.release != nullptr && out.length == root.length && out.offset == 0);
    FUZZ_CHECK(out.n_children == static_cast<std::int64_t>(kept + (reasons ? 2 : 1)));
    for (std::size_t k = 0; k < kept; ++k) FUZZ_CHECK(out.children[k]->length == root.length);
    const ArrowArray& price = *out.children[kept];
    FUZZ_CHECK(price.length == root.length && static_cast<std::size_t>(price.null_count) == prices.null_count());
    const auto* values = static_cast<const double*>(price.buffers[1]);
    const auto* validity = static_cast<const std::uint8_t*>(price.buffers[0]);
    for (std::int64_t row = 0; row < price.length; ++row) {
        const bool valid = validity == nullptr || ((validity[row >> 3] >> (row & 7)) & 1) != 0;
        const auto i = static_cast<std::size_t>(row);
        FUZZ_CHECK(valid == prices.is_valid(i));
        if (valid) FUZZ_CHECK(std::bit_cast<std::uint64_t>(values[row]) == std::bit_cast<std::uint64_t>(prices.values()[i]));
    }
    if (reasons) {
        const ArrowArray& reason = *out.children[kept + 1];
        FUZZ_CHECK(reason.length == root.length && reason.dictionary != nullptr);
        FUZZ_CHECK(static_cast<std::size_t>(reason.null_count) == prices.size() - prices.null_count());
    }
}

// The table as a stream of copies of `root`, priced as it streams and read
// as the input asks. `refused`: the schema's refusal, if any; `batch_error`:
// the first batch's.
void check_stream(FuzzedDataProvider& in, const ArrowSchema& schema, const ArrowArray& root,
                  const std::optional<std::string>& refused, const std::optional<ColumnError>& batch_error,
                  const PriceColumn& prices) {
    const char* const keep_names[] = {"date", "quantity", "start_date", "a", "b", "r", "c", "price", "reason", "zz"};
    PriceStreamRequest request;
    request.reasons = in.ConsumeBool();
    const int keeps = in.ConsumeIntegralInRange(0, 4);
    for (int k = 0; k < keeps; ++k) {
        request.keep.emplace_back(keep_names[in.ConsumeIntegralInRange<std::size_t>(0, std::size(keep_names) - 1)]);
    }
    RepeatedBatch producer{&root, in.ConsumeIntegralInRange(0, 3), in.ConsumeIntegralInRange(-1, 4),
                           in.ConsumeBool() ? EINVAL : EIO};
    ArrowArrayStream input{&RepeatedBatch::get_schema, &RepeatedBatch::get_next, &RepeatedBatch::get_last_error,
                           &RepeatedBatch::release, &producer};
    ArrowArrayStream stream{};
    std::optional<ColumnError> opened =
        open_price_stream(input, schema, request, std::make_unique<ProgramPricer>(priced_program()), stream);
    if (opened) {
        FUZZ_CHECK(!opened->message.empty() && input.release != nullptr && stream.release == nullptr);
        if (refused) FUZZ_CHECK(opened->message == *refused);
        input.release(&input);
        return;
    }
    FUZZ_CHECK(!refused && input.release == nullptr && stream.release != nullptr);
    const std::size_t kept = request.keep.size();
    std::vector<ArrowArray> outputs;  // released at the end, after the stream
    const int pulls = in.ConsumeIntegralInRange(0, 6);
    int failed = 0;
    for (int pull = 0; pull < pulls; ++pull) {
        if (in.ConsumeBool()) {
            ArrowSchema described{};
            FUZZ_CHECK(stream.get_schema(&stream, &described) == 0);
            FUZZ_CHECK(described.n_children == static_cast<std::int64_t>(kept + (request.reasons ? 2 : 1)));
            described.release(&described);
        }
        ArrowArray out{};
        const int code = stream.get_next(&stream, &out);
        if (failed != 0) {
            FUZZ_CHECK(code == failed);
            continue;
        }
        if (code != 0) {
            FUZZ_CHECK(out.release == nullptr && stream.get_last_error(&stream) != nullptr);
            const std::string error = stream.get_last_error(&stream);
            if (pull == producer.fail_at) {
                FUZZ_CHECK(code == producer.code && error == "Reading the Arrow stream failed: the producer failed");
            } else {
                // Only the first batch's refusal is known here (later ones count rows further on).
                FUZZ_CHECK(code == EINVAL && batch_error);
                if (pull == 0) FUZZ_CHECK(error == batch_error->message);
            }
            failed = code;
            continue;
        }
        if (out.release == nullptr) {
            FUZZ_CHECK(pull >= producer.batches);
            continue;
        }
        FUZZ_CHECK(!batch_error && pull < producer.batches);
        check_output(out, root, kept, request.reasons, prices);
        // A consumer may move a column out and release it on its own.
        if (out.n_children > 0 && in.ConsumeBool()) {
            ArrowArray column = *out.children[0];
            out.children[0]->release = nullptr;
            column.release(&column);
        }
        if (in.ConsumeBool()) {
            out.release(&out);
        } else {
            outputs.push_back(out);
        }
    }
    stream.release(&stream);
    FUZZ_CHECK(stream.release == nullptr);
    for (ArrowArray& out : outputs) out.release(&out);
}

}  // namespace
}  // namespace varnel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    FuzzedDataProvider in(data, size);
    testing::ArrowBuilder b;
    Decoder decoder(in, b);

    const std::int64_t rows = decoder.extent(in.ConsumeIntegralInRange<std::int64_t>(0, 24));
    const std::int64_t root_offset = decoder.extent(in.ConsumeIntegralInRange<std::int64_t>(0, 5));
    const bool sane = rows >= 0 && root_offset >= 0 && rows <= 64 && root_offset <= 64;
    const std::int64_t items = sane ? root_offset + rows : 0;
    std::vector<ArrowArray*> columns;
    std::vector<ArrowSchema*> fields;
    // The three roles first, then attributes; a wrong name or type now and then.
    const char* date_formats[] = {"tsu:", "tdD", "tsn:", "tdm", "tss:", "tsm:"};
    const char* quantity_formats[] = {"g", "l", "b", "i", "e", "C", "f", "L"};
    const char* attribute_names[] = {"a", "b", "r", "c", "d", "e"};
    const int count = 8 - in.ConsumeIntegralInRange(0, 5);  // many columns when the input runs out
    for (int k = 0; k < count; ++k) {
        const bool odd = decoder.chance(25);
        const char* name = odd ? decoder.pick(kNames) : k < 3 ? kNames[k] : attribute_names[k - 3];
        std::string_view format = odd ? decoder.pick(kFormats)
                                  : k == 1 ? decoder.pick(quantity_formats)
                                  : k < 3  ? decoder.pick(date_formats)
                                           : decoder.pick(kFormats);
        ArrowSchema* field = nullptr;
        columns.push_back(decoder.column(format, items, field, name));
        fields.push_back(field);
    }
    ArrowArray* root = b.array(rows, {decoder.validity(items, 40)}, columns);
    root->offset = root_offset;
    ArrowSchema* schema = b.schema(decoder.chance(40) ? "+l" : "+s", "", fields);

    for (const char* name : {"a", "b", "r"}) (void)intern(name);
    Checked<TableSchema> table = TableSchema::bind(*schema, DemandColumns{});
    const auto first_row = in.ConsumeIntegral<std::int32_t>();
    std::optional<ColumnError> batch_error;
    PriceColumn prices;
    if (table.ok()) {
        Checked<ColumnBatch> bound = ColumnBatch::bind(table.value(), *root, first_row);
        if (bound.ok()) {
            check_batch(bound.value(), *root, prices);
        } else {
            FUZZ_CHECK(!bound.error().message.empty());
        }
        // The same batch as the stream's first: counted from row 0.
        Checked<ColumnBatch> first = ColumnBatch::bind(table.value(), *root, 0);
        if (!first.ok()) batch_error = std::move(first.error());
    } else {
        FUZZ_CHECK(!table.error().message.empty());
    }
    check_stream(in, *schema, *root, table.ok() ? std::optional<std::string>() : table.error().message, batch_error,
                 prices);
    return 0;
}
