// A table of demands in Arrow columns: the schema of a stream bound once to
// the roles its columns play (date, quantity, start date, attributes by
// interned name), and each batch of the stream bound to that schema, giving
// the engine a DemandView per row. Nothing is copied out of the producer's
// buffers; a batch must outlive its pricing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/arrow/arrow_abi.h"
#include "core/arrow/column_error.h"
#include "core/arrow/column_reader.h"
#include "core/arrow/column_type.h"
#include "core/demand/demand_view.h"

namespace varnel {

// The names of the columns that give each demand's date, quantity and start
// date; every other column is an attribute.
struct DemandColumns {
    std::string_view date = "date";
    std::string_view quantity = "quantity";
    std::string_view start_date = "start_date";
};

class TableSchema {
public:
    // A table is a struct whose fields are its columns. Refuses a missing or
    // repeated column name, a date or start-date column that does not hold
    // dates or timestamps, a quantity column that does not hold numbers, and
    // whatever parse_column_type refuses.
    [[nodiscard]] static Checked<TableSchema> bind(const ArrowSchema& schema, const DemandColumns& names);

private:
    friend class ColumnBatch;
    struct Column {
        std::string name;
        ColumnType type;
    };
    // An attribute a program can ask for: a name interned before (a name
    // never interned is in no program, so its column is checked but never
    // looked up).
    struct Attribute {
        Symbol symbol;
        std::size_t column;
    };

    std::vector<Column> columns_;
    std::size_t date_ = 0, quantity_ = 0, start_date_ = 0;
    std::vector<Attribute> attributes_;  // sorted by symbol
};

class ColumnBatch {
public:
    // Binds one record batch (a struct array of the schema's type); rows are
    // numbered in messages from `first_row`. Checks every column's layout and
    // values, and that the date, quantity and start date are never null.
    // `schema` and `array` must outlive the batch.
    [[nodiscard]] static Checked<ColumnBatch> bind(const TableSchema& schema, const ArrowArray& array,
                                                   std::int64_t first_row);
    // Moved, never copied: the symbol table points into the readers.
    ColumnBatch(ColumnBatch&&) noexcept = default;
    ColumnBatch& operator=(ColumnBatch&&) noexcept = default;
    ColumnBatch(const ColumnBatch&) = delete;
    ColumnBatch& operator=(const ColumnBatch&) = delete;

    [[nodiscard]] std::size_t size() const noexcept { return static_cast<std::size_t>(rows_); }
    [[nodiscard]] std::optional<ValueView> attr(std::int64_t row, Symbol name) const noexcept {
        const ColumnReader* reader = reader_of(name);
        return reader != nullptr ? reader->value(row) : std::nullopt;
    }

    // Attribute `name` of rows first + rows[k], into out[rows[k]]: the
    // column found once for all of them.
    void gather(std::int64_t first, Symbol name, std::span<const std::uint32_t> rows,
                std::optional<ValueView>* out) const noexcept;
    // The codes of attribute `name` for rows first + rows[k]:
    // ColumnReader::codes of its column; 0 when the table has none.
    [[nodiscard]] std::size_t codes(std::int64_t first, Symbol name, std::span<const std::uint32_t> rows,
                                    std::uint16_t* codes, std::optional<ValueView>* entries,
                                    std::size_t max) const noexcept {
        const ColumnReader* reader = reader_of(name);
        return reader != nullptr ? reader->codes(first, rows, codes, entries, max) : 0;
    }
    // Attribute `name` of rows [first, first + n) as bare numbers:
    // ColumnReader::plain_numbers of its column; false when the table has none.
    [[nodiscard]] bool numbers(std::int64_t first, Symbol name, std::size_t n, double* out) const noexcept {
        const ColumnReader* reader = reader_of(name);
        return reader != nullptr && reader->plain_numbers(first, n, out);
    }
    // The demand of a row. `anchor` is where the view's look-ups find the
    // row; it must hold {this, row} while the view is used.
    struct Anchor {
        const ColumnBatch* batch;
        std::int64_t row;
    };
    [[nodiscard]] DemandView view(const Anchor& anchor) const noexcept;
    // The views of rows [first, first + n), appended to `out`, each pointing
    // at anchors[k], which this writes. May throw std::bad_alloc.
    void views(std::int64_t first, std::size_t n, Anchor* anchors, std::vector<DemandView>& out) const;

private:
    ColumnBatch() = default;
    // The reader of attribute `name`; null when the table has no such column.
    [[nodiscard]] const ColumnReader* reader_of(Symbol name) const noexcept {
        return name < by_symbol_.size() ? by_symbol_[name] : searched_reader(name);
    }
    [[nodiscard]] const ColumnReader* searched_reader(Symbol name) const noexcept;
    const TableSchema* schema_ = nullptr;
    std::int64_t rows_ = 0;
    std::vector<ColumnReader> readers_;  // by column
    // The reader of each attribute by symbol, where symbols are few enough
    // for a table; otherwise a search of the schema's sorted list.
    std::vector<const ColumnReader*> by_symbol_;
};

}  // namespace varnel
