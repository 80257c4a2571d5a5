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
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../support/arrow_builder.h"
#include "core/arrow/table.h"
#include "core/batch.h"
#include "fuzz_check.h"

namespace varnel {
namespace {

using testing::ArrowBuilder;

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

bool same(const std::optional<ValueView>& a, const std::optional<ValueView>& b) {
    if (!a || !b) return !a && !b;
    return a->kind == b->kind && std::bit_cast<std::uint64_t>(a->number) == std::bit_cast<std::uint64_t>(b->number) &&
           a->micros == b->micros && a->text == b->text && a->id == b->id;
}

}  // namespace
}  // namespace varnel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    static const Program program = pricing_program();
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
    if (!table.ok()) {
        FUZZ_CHECK(!table.error().message.empty());
        return 0;
    }
    Checked<ColumnBatch> bound = ColumnBatch::bind(table.value(), *root, in.ConsumeIntegral<std::int32_t>());
    if (!bound.ok()) {
        FUZZ_CHECK(!bound.error().message.empty());
        return 0;
    }
    const ColumnBatch& batch = bound.value();
    FUZZ_CHECK(static_cast<std::int64_t>(batch.size()) == root->length);
    PriceColumn prices;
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
    return 0;
}
