#include "core/matrix.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace varnel {

bool matches(const MatrixCondition& condition, const DemandView& demand) noexcept {
    struct Visitor {
        const DemandView& d;
        bool operator()(const DemandDateInRange& c) const noexcept { return c.start <= d.date() && d.date() < c.end; }
        bool operator()(const DemandDateIs& c) const noexcept { return d.date() == c.date; }
        bool operator()(const ExecutionDateInRange& c) const noexcept { return c.start <= d.start_date() && d.start_date() < c.end; }
        bool operator()(const ExecutionDateIs& c) const noexcept { return d.start_date() == c.date; }
        bool operator()(const QuantityInRange& c) const noexcept { return c.minimum <= d.quantity() && d.quantity() < c.maximum; }
        bool operator()(const QuantityIs& c) const noexcept { return std::fabs(c.quantity - d.quantity()) < kQuantityTolerance; }
        bool operator()(const AttributeInRange& c) const noexcept {
            const std::optional<ValueView> v = d.attr(c.attr);
            return v && !less(*v, c.lower) && less(*v, c.upper);
        }
        bool operator()(const AttributeIs& c) const noexcept {
            const std::optional<ValueView> v = d.attr(c.attr);
            return v && equal(*v, c.value);
        }
    };
    return std::visit(Visitor{demand}, condition);
}

namespace {

int condition_cost(const MatrixCondition& c) noexcept {
    if (std::holds_alternative<AttributeIs>(c)) return 1;
    if (std::holds_alternative<AttributeInRange>(c)) return 2;
    return 0;  // dates and quantities: one comparison or two
}

}  // namespace

MatrixRowData MatrixRowData::from_parts(const MatrixRowParts& parts, RowResult result) {
    MatrixRowData row{parts.conditions, Environment(parts.variables), Environment(parts.defaults), std::move(result)};
    // Conditions have no effects, so testing the cheap ones first chooses the
    // same row with less work.
    std::stable_sort(row.conditions.begin(), row.conditions.end(), [](const MatrixCondition& a, const MatrixCondition& b) {
        return condition_cost(a) < condition_cost(b);
    });
    return row;
}

namespace {

// Tests every condition but the one at `known` (already known to hold).
bool row_holds(const MatrixRowData& row, const DemandView& demand, std::size_t known = SIZE_MAX) noexcept {
    for (std::size_t i = 0; i < row.conditions.size(); ++i) {
        if (i != known && !matches(row.conditions[i], demand)) return false;
    }
    return true;
}

// The position of the AttributeIs condition on `attr` whose value can serve
// as an index key, or SIZE_MAX. A NaN number equals every number, so it cannot.
std::size_t equality_key(const MatrixRowData& row, Symbol attr) noexcept {
    for (std::size_t i = 0; i < row.conditions.size(); ++i) {
        if (const auto* is = std::get_if<AttributeIs>(&row.conditions[i]); is != nullptr && is->attr == attr) {
            if (is->value.is_number() && std::isnan(is->value.as_number())) return SIZE_MAX;
            return i;
        }
    }
    return SIZE_MAX;
}

const TypedValue& key_value(const MatrixRowData& row, std::size_t position) noexcept {
    return std::get<AttributeIs>(row.conditions[position]).value;
}

}  // namespace

std::size_t MatrixTable::KeyHash::operator()(const ValueView& v) const noexcept {
    const std::size_t kind = static_cast<std::size_t>(v.kind) * 0x9e3779b97f4a7c15ULL;
    switch (v.kind) {
        case TypedKind::Number: return kind ^ std::hash<double>{}(v.number + 0.0);  // -0 and +0 are equal
        case TypedKind::Str: return kind ^ std::hash<std::string_view>{}(v.text);
        case TypedKind::Duration:
        case TypedKind::DateTime: return kind ^ std::hash<std::int64_t>{}(v.micros);
        case TypedKind::Reference: return kind ^ std::hash<std::string_view>{}(v.text) ^ v.id;
    }
    return kind;
}

MatrixTable::MatrixTable(std::vector<MatrixRowData> rows) : rows_(std::move(rows)) { build_index(); }

void MatrixTable::build_index() {
    // Small matrices are scanned; an index pays off from a few dozen rows.
    constexpr std::size_t kMinRows = 16;
    if (rows_.size() < kMinRows || rows_.size() > UINT32_MAX) return;
    std::unordered_map<Symbol, std::size_t> tested;
    for (const MatrixRowData& row : rows_) {
        for (const MatrixCondition& c : row.conditions) {
            if (const auto* is = std::get_if<AttributeIs>(&c)) {
                ++tested[is->attr];
                break;
            }
        }
    }
    if (tested.empty()) return;
    auto best = std::max_element(tested.begin(), tested.end(), [](const auto& a, const auto& b) {
        return a.second < b.second || (a.second == b.second && a.first > b.first);
    });
    if (best->second * 2 < rows_.size()) return;  // too few rows would skip any work
    key_attr_ = best->first;
    key_position_.resize(rows_.size());
    for (std::uint32_t i = 0; i < rows_.size(); ++i) {
        key_position_[i] = equality_key(rows_[i], key_attr_);
        if (key_position_[i] == SIZE_MAX) keyless_.push_back(i);
        else by_key_[key_value(rows_[i], key_position_[i])].push_back(i);
    }
    indexed_ = true;
}

const MatrixRowData* MatrixTable::first_holding(const std::vector<std::uint32_t>& keyed,
                                                const DemandView& demand) const noexcept {
    // Walk the key's rows and the keyless rows together, in row order. A keyed
    // row's key condition holds: its key equals the demand's value.
    auto k = keyed.begin();
    auto f = keyless_.begin();
    while (k != keyed.end() || f != keyless_.end()) {
        const bool take_keyed = f == keyless_.end() || (k != keyed.end() && *k < *f);
        const std::uint32_t i = take_keyed ? *k++ : *f++;
        if (row_holds(rows_[i], demand, key_position_[i])) return &rows_[i];
    }
    return nullptr;
}

const MatrixRowData* MatrixTable::select(const DemandView& demand) const noexcept {
    if (indexed_) {
        const std::optional<ValueView> value = demand.attr(key_attr_);
        // A missing attribute fails every keyed row; a NaN equals every number key.
        static const std::vector<std::uint32_t> none;
        if (!value) return first_holding(none, demand);
        if (!(value->kind == TypedKind::Number && std::isnan(value->number))) {
            auto it = by_key_.find(*value);
            return first_holding(it != by_key_.end() ? it->second : none, demand);
        }
    }
    for (const MatrixRowData& row : rows_) {
        if (row_holds(row, demand)) return &row;
    }
    return nullptr;
}

}  // namespace varnel
