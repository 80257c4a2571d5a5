// Price matrices: rows of conditions, variables and defaults with a literal
// or formula result. The first row whose conditions all hold decides.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/demand.h"
#include "core/environment.h"
#include "core/formula/ast.h"
#include "core/values.h"

namespace varnel {

// Every bound is present; ranges include the start and exclude the end.
struct DemandDateInRange {
    BareDateTime start, end;
};
struct DemandDateIs {
    BareDateTime date;
};
struct ExecutionDateInRange {
    BareDateTime start, end;
};
struct ExecutionDateIs {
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

using MatrixCondition = std::variant<DemandDateInRange, DemandDateIs, ExecutionDateInRange, ExecutionDateIs,
                                     QuantityInRange, QuantityIs, AttributeInRange, AttributeIs>;

[[nodiscard]] bool matches(const MatrixCondition& condition, const UnitaryDemand& demand) noexcept;

inline constexpr double kQuantityTolerance = 1e-09;

struct MatrixVariable {
    Symbol name;
    double value;
};
struct MatrixDefault {
    Symbol name;
    double value;
};
using MatrixCell = std::variant<MatrixCondition, MatrixVariable, MatrixDefault>;

using RowResult = std::variant<Formula, double>;

// One row as the engine runs it: the cells split by role once, when the row
// is made, so selection allocates nothing.
struct MatrixRowData {
    std::vector<MatrixCondition> conditions;  // in cell order
    Environment variables;                    // last cell of a name wins
    Environment defaults;
    RowResult result;

    static MatrixRowData from_cells(const std::vector<MatrixCell>& cells, RowResult result);
};

// The rows of a matrix with an index over one attribute that many rows test
// for equality: a demand is only tested against the rows whose key equals its
// attribute value and the rows without such a key, still in row order, so
// the row chosen is always the first that holds.
class MatrixTable {
public:
    MatrixTable() = default;
    explicit MatrixTable(std::vector<MatrixRowData> rows);

    [[nodiscard]] const std::vector<MatrixRowData>& rows() const noexcept { return rows_; }

    // The first row whose conditions all hold, or nullptr.
    [[nodiscard]] const MatrixRowData* select(const UnitaryDemand& demand) const noexcept;

private:
    struct KeyHash {
        std::size_t operator()(const TypedValue& v) const noexcept;
    };
    [[nodiscard]] const MatrixRowData* first_holding(const std::vector<std::uint32_t>& keyed,
                                                     const UnitaryDemand& demand) const noexcept;
    void build_index();

    std::vector<MatrixRowData> rows_;
    bool indexed_ = false;
    Symbol key_attr_ = 0;
    std::unordered_map<TypedValue, std::vector<std::uint32_t>, KeyHash> by_key_;  // each key's own rows
    std::vector<std::uint32_t> keyless_;  // rows that do not test the key attribute for equality
    std::vector<std::size_t> key_position_;  // per row: its key condition, or SIZE_MAX
};

}  // namespace varnel
