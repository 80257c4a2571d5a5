/*
 * Binding happens in two stages: the schema resolves column names to positions once, and each
 * batch then builds one reader per column at those same positions. An attribute look-up goes from
 * a symbol to a reader, through a direct table or a binary search, and then to the row's value.
 * Demand views carry a pointer to an Anchor together with anchored_attr, which leads their
 * look-ups back into the batch. A batch keeps a pointer to its schema, so the schema must stay
 * where it was when the batch was bound.
 */
#include "core/arrow/table.h"

#include <algorithm>
#include <exception>
#include <new>

namespace varnel {
namespace {

// Attribute look-ups index a table of readers by symbol when the largest
// symbol is below this (a table of at most 32 KiB per batch), and search
// the schema's sorted list otherwise.
constexpr Symbol kTableSymbols = 4096;

ColumnError table_error(ColumnErrorKind kind, std::string message) { return ColumnError{kind, std::move(message)}; }

// Ties a configured column name to the TableSchema member that receives its position, so that one
// loop can resolve and type-check all three roles.
struct Role {
    std::string_view what;  // for messages
    std::string_view column;
    std::size_t* position;
};

bool holds_dates(const ColumnType& type) noexcept {
    return type.kind() == TypedKind::DateTime;
}

bool holds_numbers(const ColumnType& type) noexcept { return type.kind() == TypedKind::Number; }

}  // namespace

Checked<TableSchema> TableSchema::bind(const ArrowSchema& schema, const DemandColumns& names) {
    const std::string_view format = schema.format ? schema.format : "";
    if (format != "+s" || schema.dictionary != nullptr) {
        return table_error(ColumnErrorKind::Type, "Expected a table (an Arrow struct of columns), got Arrow type '" +
                                                      std::string(format) + "'");
    }
    if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr)) {
        return table_error(ColumnErrorKind::Value, "Table: malformed Arrow schema: children announced but not given");
    }
    TableSchema table;
    table.columns_.reserve(static_cast<std::size_t>(schema.n_children));
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        const ArrowSchema* field = schema.children[i];
        if (field == nullptr) return table_error(ColumnErrorKind::Value, "Table: malformed Arrow schema: a missing child");
        std::string name = field->name ? field->name : "";
        // Compares the name with the columns accepted so far. Uniqueness matters below, where a
        // role takes the first column whose name matches.
        for (const Column& other : table.columns_) {
            if (other.name == name) {
                return table_error(ColumnErrorKind::Value, "The table has more than one column named '" + name + "'");
            }
        }
        Checked<ColumnType> type = parse_column_type(*field, ColumnPlace{name});
        if (!type.ok()) return std::move(type.error());
        table.columns_.push_back(Column{std::move(name), std::move(type.value())});
    }

    const Role roles[] = {{"date", names.date, &table.date_},
                          {"quantity", names.quantity, &table.quantity_},
                          {"start date", names.start_date, &table.start_date_}};
    // Marks columns by position rather than by role, because two roles may name the same column:
    // with date and start_date both "d", both positions point at it and it is marked once.
    std::vector<bool> plays_role(table.columns_.size());
    for (const Role& role : roles) {
        auto found = std::find_if(table.columns_.begin(), table.columns_.end(),
                                  [&](const Column& c) { return c.name == role.column; });
        if (found == table.columns_.end()) {
            return table_error(ColumnErrorKind::Value, "The table has no column '" + std::string(role.column) +
                                                           "' for the " + std::string(role.what) + " of each demand");
        }
        const ColumnType& type = found->type;
        const bool fits = role.what == "quantity" ? holds_numbers(type) : holds_dates(type);
        if (!fits) {
            const char* expected = role.what == "quantity" ? "numbers" : "dates or timestamps";
            return column_error(ColumnErrorKind::Type, ColumnPlace{found->name},
                                "the " + std::string(role.what) + " must be given as " + expected +
                                    ", not Arrow type '" + type.format + "'");
        }
        *role.position = static_cast<std::size_t>(found - table.columns_.begin());
        plays_role[*role.position] = true;
    }

    for (std::size_t i = 0; i < table.columns_.size(); ++i) {
        if (plays_role[i]) continue;
        if (std::optional<Symbol> symbol = find_symbol(table.columns_[i].name)) table.attributes_.push_back({*symbol, i});
    }
    // The order serves two users: searched_reader does a binary search on it, and
    // ColumnBatch::bind reads the largest symbol from the last entry.
    std::sort(table.attributes_.begin(), table.attributes_.end(),
              [](const Attribute& a, const Attribute& b) { return a.symbol < b.symbol; });
    return table;
}

Checked<ColumnBatch> ColumnBatch::bind(const TableSchema& schema, const ArrowArray& array, std::int64_t first_row) {
    const ColumnPlace table_place{{}, first_row, true};
    const auto columns = static_cast<std::int64_t>(schema.columns_.size());
    if (std::optional<ColumnError> error = check_table_array(array, columns, table_place)) return std::move(*error);
    // A null bitmap means that no row is null. Otherwise bits count from the start of the buffer,
    // not of the slice: with offset 5, row 6 is bit 11, which is bit 3 of byte 1. This covers
    // nulls of the whole row; nulls inside the required columns are looked for further down.
    const auto* validity = static_cast<const std::uint8_t*>(array.buffers[0]);
    if (validity != nullptr) {
        for (std::int64_t row = 0; row < array.length; ++row) {
            const std::int64_t i = array.offset + row;
            if (((validity[i >> 3] >> (i & 7)) & 1) == 0) {
                return row_error(ColumnErrorKind::Value, table_place, row, "a null row cannot be a demand");
            }
        }
    }
    ColumnBatch batch;
    batch.schema_ = &schema;
    batch.rows_ = array.length;
    batch.readers_.reserve(schema.columns_.size());
    for (std::size_t k = 0; k < schema.columns_.size(); ++k) {
        const TableSchema::Column& column = schema.columns_[k];
        const ColumnPlace place{column.name, first_row};
        // The struct's own offset and length are handed to each child's reader, so that row 0 of a
        // reader is row 0 of the batch even when the batch is a slice.
        Checked<ColumnReader> reader = ColumnReader::bind(column.type, *array.children[k], array.offset, array.length, place);
        if (!reader.ok()) return std::move(reader.error());
        batch.readers_.push_back(std::move(reader.value()));
    }
    // Sized by the largest symbol, not by the number of attributes: symbols 3 and 9 give 10 slots,
    // 8 of them null. The pointers are taken after the last push_back, since a reallocation of
    // readers_ would leave them dangling; moving the batch keeps them good because a moved vector
    // hands over its buffer.
    if (!schema.attributes_.empty() && schema.attributes_.back().symbol < kTableSymbols) {
        batch.by_symbol_.assign(schema.attributes_.back().symbol + 1, nullptr);
        for (const TableSchema::Attribute& a : schema.attributes_) batch.by_symbol_[a.symbol] = &batch.readers_[a.column];
    }
    const std::pair<std::size_t, const char*> required[] = {
        {schema.date_, "a demand needs a date, not null"},
        {schema.quantity_, "a demand needs a quantity, not null"},
        {schema.start_date_, "a demand needs a start date, not null"},
    };
    for (const auto& [column, what] : required) {
        if (std::optional<std::int64_t> row = batch.readers_[column].first_null(batch.rows_)) {
            return row_error(ColumnErrorKind::Value, ColumnPlace{schema.columns_[column].name, first_row}, *row, what);
        }
    }
    return batch;
}

// Reached from reader_of when the symbol lies past the end of by_symbol_. An empty table means
// that there are no attributes or that the largest symbol reached kTableSymbols, and then the
// sorted list decides.
const ColumnReader* ColumnBatch::searched_reader(Symbol name) const noexcept {
    if (!by_symbol_.empty()) return nullptr;  // beyond the table: not an attribute
    const std::vector<TableSchema::Attribute>& attributes = schema_->attributes_;
    auto it = std::lower_bound(attributes.begin(), attributes.end(), name,
                               [](const TableSchema::Attribute& a, Symbol s) { return a.symbol < s; });
    if (it == attributes.end() || it->symbol != name) return nullptr;
    return &readers_[it->column];
}

void ColumnBatch::gather(std::int64_t first, Symbol name, std::span<const std::uint32_t> rows,
                         std::optional<ValueView>* out) const noexcept {
    // The entries of rows are offsets from first and also positions in out: rows {2, 5} fill
    // out[2] and out[5] and leave the other slots as they were.
    const ColumnReader* reader = reader_of(name);
    if (reader == nullptr) {
        // Assigned whole, never reset: `out` may be raw working memory.
        for (const std::uint32_t r : rows) out[r] = std::optional<ValueView>();
        return;
    }
    reader->gather(first, rows, out);
}

namespace {

// The plain function given to each DemandView; source must be the Anchor whose address was passed
// with it, as view and views do.
std::optional<ValueView> anchored_attr(const void* source, Symbol name) noexcept {
    const auto* a = static_cast<const ColumnBatch::Anchor*>(source);
    return a->batch->attr(a->row, name);
}

}  // namespace

DemandView ColumnBatch::view(const Anchor& anchor) const noexcept {
    const std::int64_t row = anchor.row;
    return DemandView(BareDateTime{readers_[schema_->date_].micros(row)}, readers_[schema_->quantity_].number(row),
                      BareDateTime{readers_[schema_->start_date_].micros(row)}, &anchor, &anchored_attr);
}

// Works in chunks so that each column is read in a run of up to 256 rows, with the three buffers
// staying at 6 KiB of stack. For n = 600 the chunks are 256, 256 and 88 rows.
void ColumnBatch::views(std::int64_t first, std::size_t n, Anchor* anchors, std::vector<DemandView>& out) const {
    constexpr std::size_t kChunk = 256;
    std::int64_t dates[kChunk], starts[kChunk];
    double quantities[kChunk];
    out.reserve(out.size() + n);
    for (std::size_t done = 0; done < n; done += kChunk) {
        const std::size_t m = std::min(kChunk, n - done);
        const std::int64_t at = first + static_cast<std::int64_t>(done);
        readers_[schema_->date_].micros(at, m, dates);
        readers_[schema_->quantity_].numbers(at, m, quantities);
        readers_[schema_->start_date_].micros(at, m, starts);
        for (std::size_t k = 0; k < m; ++k) {
            Anchor& anchor = anchors[done + k];
            // The view keeps this element's address for its look-ups, so the anchors array must
            // neither move nor be overwritten while the views are in use.
            anchor = Anchor{this, at + static_cast<std::int64_t>(k)};
            out.emplace_back(BareDateTime{dates[k]}, quantities[k], BareDateTime{starts[k]}, &anchor, &anchored_attr);
        }
    }
}

}  // namespace varnel
