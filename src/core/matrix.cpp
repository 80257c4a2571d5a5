#include "core/matrix.h"

#include <cmath>

namespace varnel {

bool matches(const MatrixCondition& condition, const UnitaryDemand& demand) noexcept {
    struct Visitor {
        const UnitaryDemand& d;
        bool operator()(const DemandDateInRange& c) const noexcept { return c.start <= d.date() && d.date() < c.end; }
        bool operator()(const DemandDateIs& c) const noexcept { return d.date() == c.date; }
        bool operator()(const ExecutionDateInRange& c) const noexcept { return c.start <= d.start_date() && d.start_date() < c.end; }
        bool operator()(const ExecutionDateIs& c) const noexcept { return d.start_date() == c.date; }
        bool operator()(const QuantityInRange& c) const noexcept { return c.minimum <= d.quantity() && d.quantity() < c.maximum; }
        bool operator()(const QuantityIs& c) const noexcept { return std::fabs(c.quantity - d.quantity()) < kQuantityTolerance; }
        bool operator()(const AttributeInRange& c) const noexcept {
            const TypedValue* v = d.attr(c.attr);
            return v != nullptr && !(*v < c.lower) && *v < c.upper;
        }
        bool operator()(const AttributeIs& c) const noexcept {
            const TypedValue* v = d.attr(c.attr);
            return v != nullptr && *v == c.value;
        }
    };
    return std::visit(Visitor{demand}, condition);
}

MatrixRowData MatrixRowData::from_cells(const std::vector<MatrixCell>& cells, RowResult result) {
    MatrixRowData row{{}, {}, {}, std::move(result)};
    std::vector<std::pair<Symbol, double>> variables, defaults;
    for (const MatrixCell& cell : cells) {
        if (const auto* c = std::get_if<MatrixCondition>(&cell)) {
            row.conditions.push_back(*c);
        } else if (const auto* v = std::get_if<MatrixVariable>(&cell)) {
            variables.emplace_back(v->name, v->value);
        } else {
            const auto& d = std::get<MatrixDefault>(cell);
            defaults.emplace_back(d.name, d.value);
        }
    }
    row.variables = Environment(std::move(variables));
    row.defaults = Environment(std::move(defaults));
    return row;
}

const MatrixRowData* MatrixTable::select(const UnitaryDemand& demand) const noexcept {
    for (const MatrixRowData& row : rows) {
        bool all = true;
        for (const MatrixCondition& c : row.conditions) {
            if (!matches(c, demand)) {
                all = false;
                break;
            }
        }
        if (all) return &row;
    }
    return nullptr;
}

}  // namespace varnel
