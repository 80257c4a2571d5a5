// Price matrices: rows of conditions, variables and defaults with a literal
// or formula result. The first row whose conditions all hold decides.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/demand_view.h"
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

[[nodiscard]] bool matches(const MatrixCondition& condition, const DemandView& demand) noexcept;

inline constexpr double kQuantityTolerance = 1e-09;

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
    std::vector<MatrixCondition> conditions;
    Environment variables;
    Environment defaults;
    RowResult result;

    static MatrixRowData from_parts(const MatrixRowParts& parts, RowResult result);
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
    [[nodiscard]] const MatrixRowData* select(const DemandView& demand) const noexcept;

private:
    // Keys are found by the demand's value view, without making a TypedValue.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const ValueView& v) const noexcept;
        std::size_t operator()(const TypedValue& v) const noexcept { return (*this)(view_of(v)); }
    };
    struct KeyEqual {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept { return equal(as_view(a), as_view(b)); }
        static ValueView as_view(const ValueView& v) noexcept { return v; }
        static ValueView as_view(const TypedValue& v) noexcept { return view_of(v); }
    };
    [[nodiscard]] const MatrixRowData* first_holding(const std::vector<std::uint32_t>& keyed,
                                                     const DemandView& demand) const noexcept;
    void build_index();

    std::vector<MatrixRowData> rows_;
    bool indexed_ = false;
    Symbol key_attr_ = 0;
    std::unordered_map<TypedValue, std::vector<std::uint32_t>, KeyHash, KeyEqual> by_key_;  // each key's own rows
    std::vector<std::uint32_t> keyless_;  // rows that do not test the key attribute for equality
    std::vector<std::size_t> key_position_;  // per row: its key condition, or SIZE_MAX
};

}  // namespace varnel
