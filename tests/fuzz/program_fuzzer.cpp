// Fuzz target: whole programs. The input decodes into a program that may use
// every procedure kind (formulas, matrices, branches with and without
// backtracking, rounding, environments, chains past the nesting bound) and a
// few demands; the program is priced by the tree walk (the reference), by
// its execution plan, by the plan of a copy of the registry and by the plan
// on the worker pool, and every result must be the same bit for bit, title
// included. Registration must refuse missing and duplicated indices and
// change nothing when it does, every matrix must select the row a plain
// scan of its rows selects, every matrix and branch list must give the rows
// and branches that hold in order, every finding of lint must hold for the
// demands priced, and what ran, counted by the batch executor, must be what
// the walk counts.
#include <fuzzer/FuzzedDataProvider.h>

#include <initializer_list>
#include <optional>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/demand/demand.h"
#include "core/coverage.h"
#include "core/lint/lint.h"
#include "core/model/registry.h"
#include "core/plan/plan.h"
#include "core/runtime/pool.h"
#include "core/walk/tree_walk.h"
#include "fuzz_check.h"

namespace varnel {
namespace {

// Executions are bounded by an estimate of their steps so that a program
// whose formulas fan out cannot take exponential time. One chain per program
// may go past the nesting bound; nothing is built on top of it then.
constexpr std::uint64_t kStepBudget = 4000;
constexpr std::size_t kMaxSteps = 40;
constexpr std::size_t kShortChain = 200;
constexpr std::size_t kLongChain = kMaxNestingDepth + 300;
constexpr std::uint64_t kChainBudget = kLongChain + kStepBudget;

const char* const kNames[] = {"a", "b", "rate", "price", "colour", "size", "net price", "x_1"};
const char* const kStrings[] = {"red", "blue", "", "RED", "blue ", "é", "aaaaaaaa", "aaaaaaaaa", "aaaaaaab"};
const double kNumbers[] = {0.0, -0.0, 1.0, 2.5, -3.0, 5.0, 9.999999999, 10.0, 1e-9, 1e300, 1.005, 2.675,
                           std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
const std::int64_t kDates[] = {0, 1, 86'400'000'000, 1'704'067'200'000'000, -62'135'596'800'000'000,
                               253'402'300'799'999'999};

class Decoder {
public:
    explicit Decoder(FuzzedDataProvider& in) : in_(in) {}

    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[in_.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
    }
    bool chance(int one_in) { return in_.ConsumeIntegralInRange<int>(1, one_in) == 1; }

    double number() { return chance(4) ? in_.ConsumeFloatingPoint<double>() : pick(kNumbers); }
    std::string name() { return pick(kNames); }
    Symbol symbol() { return intern(name()); }
    BareDateTime date() { return {chance(4) ? in_.ConsumeIntegral<std::int64_t>() : pick(kDates)}; }

    TypedValue value() {
        switch (in_.ConsumeIntegralInRange(0, 4)) {
            case 0: return TypedValue::number(number());
            case 1: return TypedValue::str(pick(kStrings));
            case 2: return TypedValue::duration({in_.ConsumeIntegralInRange<std::int64_t>(-1000, 1000)});
            case 3: return TypedValue::datetime(date());
            default: return TypedValue::reference({pick(kStrings), in_.ConsumeIntegralInRange<std::uint64_t>(0, 3)});
        }
    }
    std::optional<TypedValue> optional_value() { return chance(3) ? std::nullopt : std::optional(value()); }
    std::optional<double> optional_number() { return chance(3) ? std::nullopt : std::optional(number()); }
    std::optional<BareDateTime> optional_date() { return chance(3) ? std::nullopt : std::optional(date()); }

    Environment environment() {
        std::vector<std::pair<Symbol, double>> entries;
        for (int n = in_.ConsumeIntegralInRange(0, 3); n > 0; --n) entries.emplace_back(symbol(), number());
        return Environment(std::move(entries));
    }

    Predicate predicate() {
        switch (in_.ConsumeIntegralInRange(0, 5)) {
            case 0: return ValidityPredicate{optional_date(), optional_date()};
            case 1: return StartDatePredicate{optional_date(), optional_date()};
            case 2: return QuantityPredicate{optional_number(), optional_number()};
            case 3: return AttributeInRangePredicate{symbol(), optional_value(), optional_value()};
            case 4: return MatchesAttributesPredicate{symbol(), value()};
            default: return OtherwisePredicate{};
        }
    }

    MatrixCondition condition() {
        switch (in_.ConsumeIntegralInRange(0, 7)) {
            case 0: return DemandDateInRange{date(), date()};
            case 1: return DemandDateIs{date()};
            case 2: return StartDateInRange{date(), date()};
            case 3: return StartDateIs{date()};
            case 4: return QuantityInRange{number(), number()};
            case 5: return QuantityIs{number()};
            case 6: return AttributeInRange{symbol(), value(), value()};
            default: return AttributeIs{symbol(), value()};
        }
    }

    // Mostly well-formed formula text, built by the grammar; sometimes raw bytes.
    std::string formula_text(int substeps) {
        if (chance(8)) return in_.ConsumeRandomLengthString(40);
        std::string out;
        expression(out, substeps, 0);
        return out;
    }

    UnitaryDemand demand() {
        std::vector<UnitaryDemand::Attribute> attrs;
        for (int n = in_.ConsumeIntegralInRange(0, 5); n > 0; --n) attrs.emplace_back(symbol(), value());
        const BareDateTime d = date();
        const double quantity = number();
        return UnitaryDemand(d, quantity, date(), std::move(attrs));
    }

    FuzzedDataProvider& in() { return in_; }

private:
    void expression(std::string& out, int substeps, int depth) {
        factor(out, substeps, depth);
        for (int n = in_.ConsumeIntegralInRange(0, depth < 3 ? 3 : 0); n > 0; --n) {
            out += pick({" + ", " - ", " * ", " / ", "*-"});
            factor(out, substeps, depth);
        }
    }
    void factor(std::string& out, int substeps, int depth) {
        switch (in_.ConsumeIntegralInRange(0, depth < 4 ? 5 : 2)) {
            case 0: out += pick({"0", "1", "2.5", "1e308", "0.1", "3e-5", "7"}); break;
            case 1: out += pick({"a", "rate", "'net price'", "\"price\"", "x_1", "missing"}); break;
            case 2:
                out += chance(2) ? '#' : '$';
                out += std::to_string(in_.ConsumeIntegralInRange(1, substeps + 1));
                break;
            case 3:
                out += '-';
                factor(out, substeps, depth + 1);
                break;
            default:
                out += '(';
                expression(out, substeps, depth + 1);
                out += ')';
        }
    }
    const char* pick(std::initializer_list<const char*> items) {
        return items.begin()[in_.ConsumeIntegralInRange<std::size_t>(0, items.size() - 1)];
    }

    FuzzedDataProvider& in_;
};

class ProgramBuilder {
public:
    explicit ProgramBuilder(Decoder& decoder) : d_(decoder) {}

    void build() {
        for (std::size_t steps = 0; d_.in().remaining_bytes() > 0 && steps < kMaxSteps; ++steps) step();
    }

    const Registry& registry() const { return registry_; }
    ProcedureIndex entry() { return d_.chance(16) ? d_.in().ConsumeIntegral<ProcedureIndex>() : entry_; }

private:
    ProcedureIndex ref() {
        if (indices_.empty() || d_.chance(24)) return d_.in().ConsumeIntegralInRange<ProcedureIndex>(0, 200);
        return indices_[d_.in().ConsumeIntegralInRange<std::size_t>(0, indices_.size() - 1)];
    }
    ProcedureIndex fresh_index() {
        if (d_.chance(16)) return d_.chance(2) ? ref() : std::numeric_limits<ProcedureIndex>::max();
        return next_index_++;
    }
    std::uint64_t cost_of(ProcedureIndex i) const {
        auto it = cost_.find(i);
        return it == cost_.end() ? 1 : it->second;
    }
    static std::uint64_t saturating(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

    // The steps one execution of `p` may take at most, counting every run of
    // every sub-procedure (formulas may name one substep many times).
    std::uint64_t cost(const Procedure& p) const {
        std::uint64_t total = 1;
        if (const auto* f = std::get_if<FormulaProcedure>(&p)) {
            for (const AstNode& node : f->formula.ast().nodes()) {
                if (node.tag == AstTag::Substep && node.substep <= f->procedures.size())
                    total = saturating(total, cost_of(f->procedures[node.substep - 1].index));
            }
            return total;
        }
        if (const auto* m = std::get_if<Matrix>(&p)) return total + m->table.rows().size();
        for_each_subprocedure(p, [&](const ProcRef& r) { total = saturating(total, cost_of(r.index)); });
        return total;
    }

    std::vector<Branch> branches() {
        if (d_.chance(4)) return many_branches();
        std::vector<Branch> out;
        for (int n = d_.in().ConsumeIntegralInRange(0, 4); n > 0; --n) out.push_back({d_.predicate(), ref()});
        return out;
    }

    // Enough branches of mostly one kind that the list is indexed: bands
    // whose bounds overlap and meet the demands' values, equalities with
    // repeated values, now and then another kind or an otherwise branch.
    // They lead to a few procedures, so that one missing index does not make
    // nearly every such list fail to register.
    std::vector<Branch> many_branches() {
        const int kind = d_.in().ConsumeIntegralInRange(0, 4);
        const Symbol attr = d_.symbol();
        const ProcedureIndex targets[] = {ref(), ref(), ref()};
        std::vector<Branch> out;
        for (int n = d_.in().ConsumeIntegralInRange(16, 300); n > 0; --n) {
            Predicate p = OtherwisePredicate{};
            if (d_.chance(12)) {
                p = d_.predicate();
            } else if (!d_.chance(40)) {
                auto [low, high] = band();
                auto bound = [&](double v) { return d_.chance(8) ? std::nullopt : std::optional(v); };
                switch (kind) {
                    case 0: p = ValidityPredicate{date_bound(low), date_bound(high)}; break;
                    case 1: p = StartDatePredicate{date_bound(low), date_bound(high)}; break;
                    case 2: p = QuantityPredicate{bound(low), bound(high)}; break;
                    case 3: p = AttributeInRangePredicate{attr, attr_bound(low), attr_bound(high)}; break;
                    default: p = MatchesAttributesPredicate{attr, d_.value()};
                }
            }
            out.push_back({std::move(p), d_.pick(targets)});
        }
        return out;
    }

    // A band [low, high) of small numbers, mostly narrow, which the
    // demands' quantities and attributes fall in.
    std::pair<double, double> band() {
        const double low = d_.in().ConsumeIntegralInRange(-2, 12);
        return {low, low + (d_.chance(4) ? d_.in().ConsumeIntegralInRange(0, 15) : 1)};
    }
    // A date near one of the demands' dates, `offset` microseconds off.
    BareDateTime near_date(double offset) { return {d_.pick(kDates) + static_cast<std::int64_t>(offset)}; }
    std::optional<BareDateTime> date_bound(double offset) {
        return d_.chance(8) ? std::nullopt : std::optional(near_date(offset));
    }
    std::optional<TypedValue> attr_bound(double v) {
        if (d_.chance(8)) return std::nullopt;
        return d_.chance(6) ? d_.value() : TypedValue::number(v);
    }
    MatrixCondition band_condition(int axis, Symbol attr) {
        auto [low, high] = band();
        switch (axis) {
            case 0: return DemandDateInRange{near_date(low), near_date(high)};
            case 1: return StartDateInRange{near_date(low), near_date(high)};
            case 2: return d_.chance(6) ? MatrixCondition{QuantityIs{low}} : MatrixCondition{QuantityInRange{low, high}};
            default: {
                if (d_.chance(6)) return AttributeInRange{attr, d_.value(), d_.value()};
                return AttributeInRange{attr, TypedValue::number(low), TypedValue::number(high)};
            }
        }
    }

    std::optional<Procedure> formula(bool raw) {
        std::vector<ProcRef> procedures;
        for (int n = d_.in().ConsumeIntegralInRange(0, 3); n > 0; --n) procedures.emplace_back(ref());
        std::string text = raw ? d_.in().ConsumeRandomLengthString(64)
                               : d_.formula_text(static_cast<int>(procedures.size()));
        Formula::Parsed parsed = Formula::from_code(text);
        if (!parsed.ok) return std::nullopt;
        return FormulaProcedure{std::move(parsed.formula), std::move(procedures)};
    }

    // Small matrices, or larger ones whose rows mostly test one attribute
    // for equality first or a band of one axis, or both, so that selection
    // goes through the index.
    std::optional<Procedure> matrix() {
        if (d_.chance(3)) return banded_matrix();
        const bool keyed = d_.chance(2);
        const Symbol key = d_.symbol();
        std::vector<MatrixRowData> rows;
        for (int n = keyed ? d_.in().ConsumeIntegralInRange(12, 40) : d_.in().ConsumeIntegralInRange(0, 6); n > 0; --n) {
            MatrixRowParts parts;
            if (keyed && !d_.chance(5)) parts.conditions.emplace_back(AttributeIs{key, d_.value()});
            for (int c = d_.in().ConsumeIntegralInRange(0, 4); c > 0; --c) {
                switch (d_.in().ConsumeIntegralInRange(0, 3)) {
                    case 0: parts.variables.push_back({d_.symbol(), d_.number()}); break;
                    case 1: parts.defaults.push_back({d_.symbol(), d_.number()}); break;
                    default: parts.conditions.emplace_back(d_.condition());
                }
            }
            RowResult result = d_.number();
            if (d_.chance(2)) {
                Formula::Parsed parsed = Formula::from_code(d_.formula_text(0));
                if (parsed.ok && parsed.formula.max_substep_index() == 0) result = std::move(parsed.formula);
            }
            rows.push_back(MatrixRowData::from_parts(parts, std::move(result)));
        }
        return Matrix{MatrixTable(std::move(rows))};
    }

    std::optional<Procedure> banded_matrix() {
        const int axis = d_.in().ConsumeIntegralInRange(0, 3);
        const bool keyed = d_.chance(2);
        const Symbol attr = d_.symbol(), key = d_.symbol();
        std::vector<MatrixRowData> rows;
        for (int n = d_.in().ConsumeIntegralInRange(16, 300); n > 0; --n) {
            std::vector<MatrixCondition> cells;
            if (keyed && !d_.chance(4)) cells.emplace_back(MatrixCondition{AttributeIs{key, d_.value()}});
            if (!d_.chance(10)) cells.emplace_back(band_condition(axis, attr));
            if (d_.chance(4)) cells.emplace_back(d_.chance(2) ? band_condition(d_.in().ConsumeIntegralInRange(0, 3), attr) : d_.condition());
            rows.push_back(MatrixRowData::from_parts({.conditions = cells}, d_.number()));
        }
        return Matrix{MatrixTable(std::move(rows))};
    }

    std::optional<Procedure> procedure(int kind) {
        switch (kind) {
            case 0: return ReturnConstant{d_.number()};
            case 1: return ReturnUndefined{d_.chance(2) ? std::nullopt : std::optional<std::string>(d_.name())};
            case 2: return GetAttribute(d_.name());
            case 3: return GetVariable{d_.symbol(), d_.number()};
            case 4: {
                const auto digits = d_.in().ConsumeIntegral<std::uint8_t>();
                const auto method = static_cast<RoundingMethod>(d_.in().ConsumeIntegralInRange(0, 2));
                return Round{digits, method, ref()};
            }
            case 5: return Ceil{ref()};
            case 6: return Floor{ref()};
            case 7: return SetEnv{d_.environment(), ref()};
            case 8: return SetFallback{d_.environment(), ref()};
            case 9: return MatchBranch{branches()};
            case 10: return MatchBacktrackingBranch{branches()};
            case 11: return formula(false);
            case 12: return Identity{ref()};
            case 13: return matrix();
            default: return formula(true);
        }
    }

    // Registers `p` if it is within budget, checking what the registry says.
    void add(ProcedureIndex index, Procedure p, std::uint64_t budget = kStepBudget) {
        const bool missing = registry_.has_subprocedures(p).has_value();
        if (!missing && cost(p) > budget) return;
        const bool taken = !registry_.has_procedure(index).has_value();
        const std::size_t before = registry_.size();
        const std::uint64_t c = missing ? 0 : cost(p);
        const std::optional<RegistryError> error = registry_.add_procedure(index, std::move(p));
        if (missing) {
            FUZZ_CHECK(error && error->kind == RegistryErrorKind::MissingProcedure);
        } else if (taken) {
            FUZZ_CHECK(error && error->kind == RegistryErrorKind::DuplicatedProcedure && error->index == index);
        } else {
            FUZZ_CHECK(!error);
        }
        if (error) {
            FUZZ_CHECK(registry_.size() == before);
            return;
        }
        FUZZ_CHECK(registry_.size() == before + 1 && registry_.slot_of(index).has_value());
        indices_.push_back(index);
        cost_[index] = c;
        entry_ = index;
    }

    // A chain of one kind over one procedure, rarely past the nesting bound.
    void chain() {
        const ProcedureIndex bottom = ref();
        if (chained_ || registry_.has_procedure(bottom)) return;
        chained_ = true;
        const bool long_chain = d_.chance(32);
        const std::size_t length = long_chain ? d_.in().ConsumeIntegralInRange<std::size_t>(kLongChain - 600, kLongChain)
                                              : d_.in().ConsumeIntegralInRange<std::size_t>(1, kShortChain);
        const int kind = d_.in().ConsumeIntegralInRange(0, 3);
        ProcedureIndex below = bottom;
        for (std::size_t i = 0; i < length && (long_chain || cost_of(below) < kStepBudget); ++i) {
            const ProcedureIndex index = next_index_++;
            switch (kind) {
                case 0: add(index, Identity{below}, kChainBudget); break;
                case 1: add(index, Ceil{below}, kChainBudget); break;
                case 2: add(index, SetEnv{d_.environment(), below}, kChainBudget); break;
                default: add(index, MatchBacktrackingBranch{{{OtherwisePredicate{}, below}}}, kChainBudget);
            }
            below = index;
        }
    }

    void step() {
        const int kind = d_.in().ConsumeIntegralInRange(0, 15);
        if (kind == 15) return chain();
        const ProcedureIndex index = fresh_index();
        if (std::optional<Procedure> p = procedure(kind)) add(index, std::move(*p));
    }

    Decoder& d_;
    Registry registry_;
    std::vector<ProcedureIndex> indices_;
    std::unordered_map<ProcedureIndex, std::uint64_t> cost_;
    ProcedureIndex next_index_ = 1;
    ProcedureIndex entry_ = 0;
    bool chained_ = false;
};

// Row selection without the index: the first row whose conditions all hold.
const MatrixRowData* first_holding_row(const MatrixTable& table, const UnitaryDemand& demand) {
    for (const MatrixRowData& row : table.rows()) {
        bool holds = true;
        for (const MatrixCondition& c : row.conditions) holds = holds && matches(c, demand.view());
        if (holds) return &row;
    }
    return nullptr;
}

bool row_holds(const MatrixRowData& row, const UnitaryDemand& demand) {
    for (const MatrixCondition& c : row.conditions) {
        if (!matches(c, demand.view())) return false;
    }
    return true;
}

void check_matrices(const Registry& registry, const std::vector<UnitaryDemand>& demands) {
    for (std::uint32_t slot = 0; slot < registry.size(); ++slot) {
        const auto* m = std::get_if<Matrix>(&registry.at_slot(slot));
        if (m == nullptr) continue;
        const auto& rows = m->table.rows();
        for (const UnitaryDemand& d : demands) {
            FUZZ_CHECK(m->table.select(d.view()) == first_holding_row(m->table, d));
            const DemandView view = d.view();
            MatrixTable::Holding holding(m->table, view, 0);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (row_holds(rows[i], d)) FUZZ_CHECK(holding.next() == i);
            }
            FUZZ_CHECK(holding.next() == MatrixTable::kNone);
        }
    }
}

// Every branch whose predicate holds, in list order, as backtracking visits
// them, against a test of every predicate.
void check_branch_list(const BranchTable& table, const std::vector<UnitaryDemand>& demands) {
    for (const UnitaryDemand& d : demands) {
        std::size_t at = table.next_holding(d.view(), 0);
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (!execute_predicate(table[i].predicate, d.view())) continue;
            FUZZ_CHECK(at == i);
            at = table.next_holding(d.view(), i + 1);
        }
        FUZZ_CHECK(at == BranchTable::kNone);
        const DemandView view = d.view();
        BranchTable::Holding holding(table, view, 0);
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (execute_predicate(table[i].predicate, view)) FUZZ_CHECK(holding.next() == i);
        }
        FUZZ_CHECK(holding.next() == BranchTable::kNone);
    }
}

void check_branches(const Registry& registry, const std::vector<UnitaryDemand>& demands) {
    for (std::uint32_t slot = 0; slot < registry.size(); ++slot) {
        if (const auto* b = std::get_if<MatchBranch>(&registry.at_slot(slot))) check_branch_list(b->branches, demands);
        if (const auto* b = std::get_if<MatchBacktrackingBranch>(&registry.at_slot(slot))) check_branch_list(b->branches, demands);
    }
}

// The slots a walk enters.
class Entered final : public Tracer {
public:
    explicit Entered(std::vector<bool>& seen) : seen_(seen) {}
    void enter(std::uint32_t slot) override { seen_[slot] = true; }
    void leave(const Outcome&) override {}
    void attribute(const std::optional<ValueView>&) override {}
    void variable(Symbol, std::optional<double>) override {}
    void branch(const Branch&) override {}
    void row(const MatrixRowData*) override {}

private:
    std::vector<bool>& seen_;
};

// Every finding of lint holds for the demands priced: a row or branch that
// never holds holds for none, a covered one only where the earlier one
// covering it holds (and only in a list without backtracking), and no walk
// from the entry point enters a procedure it reports unused.
void check_lint(const Registry& registry, ProcedureIndex entry, const std::vector<UnitaryDemand>& demands) {
    const std::vector<Finding> findings = lint(registry, entry);
    std::vector<bool> entered(registry.size(), false);
    Entered tracer(entered);
    for (const UnitaryDemand& d : demands) {
        TreeWalk walk(registry, entry, &tracer);
        walk.execute(d.view());
    }
    for (const Finding& f : findings) {
        const Procedure& p = registry.at_slot(f.slot);
        if (f.kind == FindingKind::Unreachable) {
            FUZZ_CHECK(!entered[f.slot] && !f.position && !f.by);
            continue;
        }
        FUZZ_CHECK(f.position.has_value());
        const std::size_t at = *f.position;
        const auto* m = std::get_if<Matrix>(&p);
        const auto* b = std::get_if<MatchBranch>(&p);
        const auto* bb = std::get_if<MatchBacktrackingBranch>(&p);
        const BranchTable* list = b != nullptr ? &b->branches : bb != nullptr ? &bb->branches : nullptr;
        const bool about_rows = f.kind == FindingKind::RowNeverHolds || f.kind == FindingKind::RowShadowed;
        FUZZ_CHECK(about_rows ? m != nullptr && at < m->table.rows().size() : list != nullptr && at < list->size());
        FUZZ_CHECK(f.kind != FindingKind::BranchShadowed || b != nullptr);
        FUZZ_CHECK(f.by.has_value() == (f.kind == FindingKind::RowShadowed || f.kind == FindingKind::BranchShadowed));
        FUZZ_CHECK(!f.by || *f.by < at);
        auto holds = [&](std::size_t i, const UnitaryDemand& d) {
            return about_rows ? row_holds(m->table.rows()[i], d) : execute_predicate((*list)[i].predicate, d.view());
        };
        for (const UnitaryDemand& d : demands) FUZZ_CHECK(!holds(at, d) || (f.by && holds(*f.by, d)));
    }
}

}  // namespace
}  // namespace varnel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    FuzzedDataProvider in(data, size);
    Decoder decoder(in);
    std::vector<UnitaryDemand> demands;
    for (int n = in.ConsumeIntegralInRange(1, 6); n > 0; --n) demands.push_back(decoder.demand());
    ProgramBuilder builder(decoder);
    builder.build();
    const Registry& registry = builder.registry();
    const ProcedureIndex entry = builder.entry();
    check_matrices(registry, demands);
    check_branches(registry, demands);
    check_lint(registry, entry, demands);

    // The tree walk is the reference; the plan, compiled from the registry
    // or from a copy of it, must agree with it on every demand. Where the
    // walk ran out of its stack budget before the nesting bound (its frames
    // are larger than the plan's in this sanitized build), the plan may go
    // deeper, and it is only checked against itself.
    const Registry copy = registry;
    const auto compiled = plan::Plan::compile(registry, entry);
    const auto compiled_from_copy = plan::Plan::compile(copy, entry);
    std::vector<ProcessResult> serial;
    for (const UnitaryDemand& d : demands) {
        TreeWalk walk(registry, entry);
        walk.execute(d.view());
        const bool comparable = !walk.ran_out_of_stack();
        const ProcessResult reference = std::move(walk).take_result();
        serial.push_back(compiled->execute(d.view()));
        FUZZ_CHECK(!comparable || same_result(serial.back(), reference));
        FUZZ_CHECK(same_result(compiled_from_copy->execute(d.view()), serial.back()));
    }

    // Priced together as one batch, in reverse order so that rows meet
    // steps in another order than alone: the same outcomes.
    std::vector<DemandView> views;
    for (std::size_t i = demands.size(); i-- > 0;) views.push_back(demands[i].view());
    std::vector<plan::StepOutcome> together(views.size());
    compiled->run_batch(views, together.data());
    for (std::size_t k = 0; k < views.size(); ++k) {
        const plan::StepOutcome& o = together[k];
        const ProcessResult r = o.is_value() ? ProcessResult::value(o.number) : ProcessResult::undefined(o.render_title());
        FUZZ_CHECK(same_result(r, serial[demands.size() - 1 - k]));
    }

    // What ran, counted by the batch executor as it prices, equals what the
    // reference walk counts step by step, wherever the executor counts.
    if (compiled->max_levels() < plan::kBatchLevels) {
        struct Demands {
            const std::vector<UnitaryDemand>* items;
            static DemandView at(const void* d, std::size_t i) noexcept {
                return (*static_cast<const Demands*>(d)->items)[i].view();
            }
        } all{&demands};
        Coverage by_plan(registry), by_walk(registry);
        FUZZ_CHECK(cover(registry, entry, *compiled, demands.size(), &all, &Demands::at, by_plan).complete());
        FUZZ_CHECK(cover(registry, entry, *compiled, demands.size(), &all, &Demands::at, by_walk, {}, CountBy::Walk)
                       .complete());
        FUZZ_CHECK(by_plan.priced == by_walk.priced && by_plan.demands == by_walk.demands);
        for (std::size_t s = 0; s < by_plan.procedures.size(); ++s) {
            const ProcedureUse &a = by_plan.procedures[s], &b = by_walk.procedures[s];
            FUZZ_CHECK(a.runs == b.runs && a.undefined == b.undefined && a.none == b.none);
            FUZZ_CHECK(a.decided == b.decided && a.abandoned == b.abandoned);
        }
    }

    // Enough copies of the demands that the pool splits the batch.
    const std::size_t n = demands.size() * 4;
    std::vector<ProcessResult> parallel(n, ProcessResult::undefined());
    auto body = [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) parallel[i] = compiled->execute(demands[i % demands.size()].view());
    };
    parallel_for(n, body);
    for (std::size_t i = 0; i < n; ++i) FUZZ_CHECK(same_result(parallel[i], serial[i % demands.size()]));
    return 0;
}
