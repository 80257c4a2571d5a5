// Price matrices: rows of conditions, variables and defaults with a literal
// or formula result. The first row whose conditions all hold decides.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/demand/demand_view.h"
#include "core/formula/ast.h"
#include "core/index/row_filter.h"
#include "core/index/selection_index.h"
#include "core/model/environment.h"
#include "core/values/values.h"

namespace varnel {

// Every bound is present; ranges include the start and exclude the end.
struct DemandDateInRange {
    BareDateTime start, end;
};
struct DemandDateIs {
    BareDateTime date;
};
struct StartDateInRange {
    BareDateTime start, end;
};
struct StartDateIs {
    BareDateTime date;
};
struct QuantityInRange {
    double minimum, maximum;
};
struct QuantityIs {
    double quantity;
};
struct AttributeInRange {
    Symbol attr;
    TypedValue lower, upper;
};
struct AttributeIs {
    Symbol attr;
    TypedValue value;
};

using MatrixCondition = std::variant<DemandDateInRange, DemandDateIs, StartDateInRange, StartDateIs,
                                     QuantityInRange, QuantityIs, AttributeInRange, AttributeIs>;

[[nodiscard]] bool matches(const MatrixCondition& condition, const DemandView& demand) noexcept;

inline constexpr double kQuantityTolerance = 1e-09;

// The test of QuantityIs; the index finds the quantities it holds for with
// this very function.
[[nodiscard]] inline bool quantity_close(double condition, double quantity) noexcept {
    return std::fabs(condition - quantity) < kQuantityTolerance;
}

// The quantities QuantityIs{x} holds for, [first, after), found with its own
// test; nullopt for a NaN or infinite x, which holds for none.
[[nodiscard]] std::optional<std::pair<double, double>> close_quantities(double x) noexcept;

// The test of matches for each kind of condition, with the demand's
// attributes read through `attr` (Symbol -> std::optional<ValueView>), so
// that a caller testing several conditions may look an attribute up once. A
// caller testing one condition on many demands calls the kind's test
// directly.
template <class AttrOf>
struct ConditionTest {
    const DemandView& d;
    AttrOf& attr;
    bool operator()(const DemandDateInRange& c) const noexcept { return c.start <= d.date() && d.date() < c.end; }
    bool operator()(const DemandDateIs& c) const noexcept { return d.date() == c.date; }
    bool operator()(const StartDateInRange& c) const noexcept { return c.start <= d.start_date() && d.start_date() < c.end; }
    bool operator()(const StartDateIs& c) const noexcept { return d.start_date() == c.date; }
    bool operator()(const QuantityInRange& c) const noexcept { return c.minimum <= d.quantity() && d.quantity() < c.maximum; }
    bool operator()(const QuantityIs& c) const noexcept { return quantity_close(c.quantity, d.quantity()); }
    bool operator()(const AttributeInRange& c) const noexcept {
        const std::optional<ValueView> v = attr(c.attr);
        return v && !less(*v, c.lower) && less(*v, c.upper);
    }
    bool operator()(const AttributeIs& c) const noexcept {
        const std::optional<ValueView> v = attr(c.attr);
        return v && equal(*v, c.value);
    }
};

template <class AttrOf>
bool condition_holds(const MatrixCondition& condition, const DemandView& demand, AttrOf&& attr) noexcept {
    return std::visit(ConditionTest<std::remove_reference_t<AttrOf>>{demand, attr}, condition);
}

// The attribute a matrix condition reads, if any. Every kind is named, so
// that a new kind cannot be missed here.
inline std::optional<Symbol> attribute_read_by(const MatrixCondition& condition) noexcept {
    struct Visitor {
        std::optional<Symbol> operator()(const DemandDateInRange&) const noexcept { return std::nullopt; }
        std::optional<Symbol> operator()(const DemandDateIs&) const noexcept { return std::nullopt; }
        std::optional<Symbol> operator()(const StartDateInRange&) const noexcept { return std::nullopt; }
        std::optional<Symbol> operator()(const StartDateIs&) const noexcept { return std::nullopt; }
        std::optional<Symbol> operator()(const QuantityInRange&) const noexcept { return std::nullopt; }
        std::optional<Symbol> operator()(const QuantityIs&) const noexcept { return std::nullopt; }
        std::optional<Symbol> operator()(const AttributeInRange& c) const noexcept { return c.attr; }
        std::optional<Symbol> operator()(const AttributeIs& c) const noexcept { return c.attr; }
    };
    return std::visit(Visitor{}, condition);
}

using RowResult = std::variant<Formula, double>;

// A row as its author writes it: each list in the order its entries came.
// Every list has a default, so a designated initialiser may leave any out.
struct MatrixRowParts {
    std::vector<MatrixCondition> conditions{};
    std::vector<std::pair<Symbol, double>> variables{};  // the last entry of a name wins
    std::vector<std::pair<Symbol, double>> defaults{};
};

// One row as the engine runs it: conditions cheapest first, variables and
// defaults as environments, made once so that selection allocates nothing.
struct MatrixRowData {
    // The result beside the conditions: testing a row of a large matrix and
    // reading its literal result touch two cache lines, not three.
    std::vector<MatrixCondition> conditions;  // in cell order
    RowResult result;
    Environment variables;  // last cell of a name wins
    Environment defaults;

    static MatrixRowData from_parts(const MatrixRowParts& parts, RowResult result);
};

// The rows of a matrix with an index over their conditions: equalities of an
// attribute and ranges of dates, quantities and attributes (core/
// selection_index.h). A demand is tested only against the rows whose indexed
// conditions hold for it and the rows without such conditions, in row order,
// so the row chosen is always the first that holds.
class MatrixTable {
public:
    MatrixTable() = default;
    explicit MatrixTable(std::vector<MatrixRowData> rows);

    [[nodiscard]] const std::vector<MatrixRowData>& rows() const noexcept { return rows_; }

    // Whether select asks an index; without one it is scan.
    [[nodiscard]] bool indexed() const noexcept { return index_.active(); }

    // The first row whose conditions all hold, or nullptr. Allocates
    // nothing; any number of threads may select at once.
    [[nodiscard]] const MatrixRowData* select(const DemandView& demand) const noexcept;

    // The rows whose conditions all hold for `demand`, from position `from`
    // on, in order, through the index: next() gives each position, then
    // kNone. The table and the demand must outlive it.
    static constexpr std::size_t kNone = SIZE_MAX;
    class Holding {
    public:
        Holding(const MatrixTable& table, const DemandView& demand, std::size_t from) noexcept;
        [[nodiscard]] std::size_t next() noexcept;

    private:
        const MatrixTable& table_;
        const DemandView& demand_;
        CandidateCursor candidates_;
    };

    // select without the index: every row in order, the demand's attributes
    // read through `attr` (see condition_holds), so that a caller may share
    // look-ups between conditions. Inline, for the plan.
    template <class AttrOf>
    [[nodiscard]] const MatrixRowData* scan(const DemandView& demand, AttrOf&& attr) const noexcept {
        for (const MatrixRowData& row : rows_) {
            bool holds = true;
            for (const MatrixCondition& c : row.conditions) {
                if (!condition_holds(c, demand, attr)) {
                    holds = false;
                    break;
                }
            }
            if (holds) return &row;
        }
        return nullptr;
    }

    // Whether select_batch filters the rows of a batch at once.
    [[nodiscard]] bool filtered() const noexcept { return filter_.active(); }
    [[nodiscard]] const RowFilter& filter() const noexcept { return filter_; }
    // Scratch words select_batch takes per demand; only when filtered().
    [[nodiscard]] std::size_t filter_words() const noexcept { return filter_.words(); }

    // For each k, the position of the first row that holds for the batch's
    // demand rows[k], or kNoRow: select for a whole batch, the candidates
    // of every demand found dimension by dimension. `sets` is scratch of
    // rows.size() * filter_words() words. Only when filtered(); allocates
    // nothing.
    static constexpr std::uint32_t kNoRow = UINT32_MAX;
    void select_batch(BatchAttributes& batch, std::span<const std::uint32_t> rows, std::uint64_t* sets,
                      std::uint32_t* first) const noexcept;

private:
    // The first of a batch row's candidates (`words` words) that holds for it, or kNoRow.
    std::uint32_t first_holding(const std::uint64_t* set, std::size_t words, BatchAttributes& batch,
                                std::uint32_t row) const noexcept;

    std::vector<MatrixRowData> rows_;
    SelectionIndex index_;  // tags are condition positions in a row
    RowFilter filter_;
    std::vector<std::uint64_t> whole_;  // rows whose every condition is a facet of the filter, as a bit set
    bool all_whole_ = false;            // every row is: a demand's first candidate holds
};

}  // namespace varnel
