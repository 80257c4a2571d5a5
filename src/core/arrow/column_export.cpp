/*
 * Hands the price and reason columns to a consumer through the Arrow C data interface, pointing at
 * the columns' own memory. Each exported array carries in private_data a small struct with a share
 * of the column and the buffer list, and the array's release callback deletes it. The reasons need
 * two such structs, one for the indices and one for the dictionary.
 */
#include "core/arrow/column_export.h"

#include <cstdint>
#include <utility>

namespace varnel {
namespace {

// Valid addresses for the buffers of an empty column.
const double kNoPrices[1] = {0.0};
const std::int32_t kNoIndices[1] = {0};

struct ExportedPrices {
    std::shared_ptr<const PriceColumn> column;
    const void* buffers[2];
};

// Arrow marks an array as released by a null release, so the callback must clear it after freeing.
void release_prices(ArrowArray* array) noexcept {
    delete static_cast<ExportedPrices*>(array->private_data);
    array->release = nullptr;
}

struct ExportedDictionary {
    std::shared_ptr<const ReasonColumn> column;
    const void* buffers[3];
};

void release_dictionary(ArrowArray* array) noexcept {
    delete static_cast<ExportedDictionary*>(array->private_data);
    array->release = nullptr;
}

// The indices' array owns the dictionary's until the consumer moves it out.
struct ExportedIndices {
    std::shared_ptr<const ReasonColumn> column;
    const void* buffers[2];
    ArrowArray dictionary{};
    ~ExportedIndices() {
        // A consumer that moved the dictionary out left its release null; otherwise it is released
        // here, with the indices.
        if (dictionary.release != nullptr) dictionary.release(&dictionary);
    }
};

void release_indices(ArrowArray* array) noexcept {
    delete static_cast<ExportedIndices*>(array->private_data);
    array->release = nullptr;
}

}  // namespace

SchemaTree price_schema(std::string name) {
    return SchemaTree{std::string("g"), std::move(name), std::nullopt, ARROW_FLAG_NULLABLE, {}, {}};
}

SchemaTree reason_schema(std::string name) {
    SchemaTree text{std::string("u"), std::string(), std::nullopt, ARROW_FLAG_NULLABLE, {}, {}};
    // In Arrow the format of a dictionary-encoded column is that of its indices; the text type
    // hangs below it.
    SchemaTree tree{std::string("i"), std::move(name), std::nullopt, ARROW_FLAG_NULLABLE, {}, {}};
    tree.dictionary.push_back(std::move(text));
    return tree;
}

void export_prices(std::shared_ptr<const PriceColumn> column, ArrowArray& out) {
    const PriceColumn& c = *column;
    auto exported = std::make_unique<ExportedPrices>();
    exported->buffers[0] = c.null_count() > 0 ? c.validity() : nullptr;
    exported->buffers[1] = c.size() > 0 ? c.values() : kNoPrices;
    // `c` refers to the column itself, not to the pointer, so it stays valid after the move.
    exported->column = std::move(column);
    out = ArrowArray{static_cast<std::int64_t>(c.size()), static_cast<std::int64_t>(c.null_count()), 0, 2, 0,
                     exported->buffers, nullptr, nullptr, &release_prices, exported.get()};
    exported.release();  // the array owns it now
}

void export_reasons(std::shared_ptr<const ReasonColumn> column, ArrowArray& out) {
    const ReasonColumn& c = *column;
    auto dictionary = std::make_unique<ExportedDictionary>();
    // Copied, not moved: the dictionary may outlive the indices, so it needs a share of its own.
    dictionary->column = column;
    dictionary->buffers[0] = nullptr;
    dictionary->buffers[1] = c.offsets();
    dictionary->buffers[2] = c.text();
    // Both allocations come before `out` is written, so a failed one leaves it as it was.
    auto exported = std::make_unique<ExportedIndices>();
    exported->buffers[0] = c.null_count() > 0 ? c.validity() : nullptr;
    exported->buffers[1] = c.size() > 0 ? c.indices() : kNoIndices;
    exported->column = std::move(column);
    exported->dictionary = ArrowArray{static_cast<std::int64_t>(c.reasons()), 0, 0, 3, 0, dictionary->buffers, nullptr,
                                      nullptr, &release_dictionary, dictionary.get()};
    dictionary.release();  // the exported indices own it now
    out = ArrowArray{static_cast<std::int64_t>(c.size()), static_cast<std::int64_t>(c.null_count()), 0, 2, 0,
                     exported->buffers, nullptr, &exported->dictionary, &release_indices, exported.get()};
    exported.release();  // the array owns it now
}

}  // namespace varnel
