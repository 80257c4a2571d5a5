// Random programs of every kind of procedure, with random demands, for the
// tests that hold the execution plan to the tree walk.
#pragma once

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/program.h"
#include "engine_fixture.h"

namespace varnel::testing {

// Each choice is drawn from one generator, so with the same build the same seed and the same order
// of calls give the same results. build() fills a target through procedure(), which takes its
// parts from the small helpers below; entry() is to be read after it. demand() uses the same small
// pools of names and values, so demands and procedures often meet.
class RandomProgram {
public:
    explicit RandomProgram(std::uint32_t seed) : rng_(seed) {}

    // A registry, or a program, of `steps` random procedures; the entry
    // point is the last one that registered.
    template <class Target = Registry>
    Target build(int steps) {
        Target target;
        for (int i = 0; i < steps; ++i) {
            // Numbering from 1 keeps 0 free to mean that nothing has registered. A refused
            // procedure is not redrawn, so later ones may still refer to its index.
            const ProcedureIndex index = static_cast<ProcedureIndex>(i + 1);
            if (!add_to(target, index, procedure(index)).has_value()) entry_ = index;
        }
        return target;
    }
    ProcedureIndex entry() const { return entry_; }

    UnitaryDemand demand() {
        std::vector<UnitaryDemand::Attribute> attrs;
        // Zero to four attributes out of four names, so a name can occur twice. The count is drawn
        // once, before the loop.
        for (int n = below(5); n > 0; --n) attrs.emplace_back(symbol(), value());
        return UnitaryDemand({date()}, number(), {date()}, std::move(attrs));
    }

private:
    // The two overloads let build() fill either target; an empty optional means the procedure was
    // accepted.
    static std::optional<RegistryError> add_to(Registry& r, ProcedureIndex i, Procedure p) { return r.add_procedure(i, std::move(p)); }
    static std::optional<RegistryError> add_to(Program& r, ProcedureIndex i, Procedure p) { return r.add(i, std::move(p)); }

    // Uniform over 0 to n - 1; n must be at least 1, or the range would be empty.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int one_in) { return below(one_in) == 0; }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) { return items[below(static_cast<int>(N))]; }

    double number() {
        // 1.005 and 2.675 have no exact double, which matters when rounding to two places; 1e300
        // times itself overflows to infinity; NAN is not equal even to itself.
        static const double numbers[] = {0.0, -0.0, 1.0, 2.5, -3.0, 10.0, 1.005, 2.675, 1e300, 1e-9, NAN, INFINITY};
        return pick(numbers);
    }
    // One of six midnights, zero to five days in microseconds, so range ends often coincide with
    // demand dates.
    std::int64_t date() { return 86'400'000'000LL * below(6); }
    Symbol symbol() {
        static const char* const names[] = {"a", "b", "rate", "colour"};
        return intern(pick(names));
    }
    TypedValue value() {
        static const char* const strings[] = {"red", "blue", ""};
        switch (below(4)) {
            case 0: return TypedValue::str(pick(strings));
            case 1: return TypedValue::duration({below(3)});
            // Three strings by two ids give six references, so equal ones turn up often.
            case 2: return TypedValue::reference({pick(strings), static_cast<std::uint64_t>(below(2))});
            default: return TypedValue::number(number());
        }
    }
    Environment environment() {
        std::vector<std::pair<Symbol, double>> entries;
        for (int n = below(3); n > 0; --n) entries.emplace_back(symbol(), number());
        return Environment(std::move(entries));
    }
    // Above index 1 the reference points to a lower index: index 4 gives 1 + below(3), so 1 to 3.
    // Index 1 has nothing below it and gets 99, which no build of fewer than 99 steps fills. In
    // such builds references therefore cannot form a cycle.
    ProcRef ref(ProcedureIndex index) { return ProcRef(index > 1 ? 1 + static_cast<ProcedureIndex>(below(static_cast<int>(index) - 1)) : 99); }
    Predicate predicate() {
        switch (below(5)) {
            case 0: return QuantityPredicate{number(), std::nullopt};
            case 1: return AttributeInRangePredicate{symbol(), value(), std::nullopt};
            case 2: return MatchesAttributesPredicate{symbol(), value()};
            case 3: return ValidityPredicate{BareDateTime{date()}, std::nullopt};
            default: return OtherwisePredicate{};
        }
    }
    // Mostly short lists, which the plan scans itself sharing attribute
    // look-ups between predicates; now and then one long enough to be
    // indexed, mostly of one kind on one attribute.
    std::vector<Branch> branches(ProcedureIndex index) {
        std::vector<Branch> out;
        if (chance(4)) {
            const int kind = below(4);
            const Symbol attr = symbol();
            // 8 to 31 branches. The two ends of a range are drawn separately, so it may be
            // reversed, such as from 10.0 to -3.0.
            for (int n = 8 + below(24); n > 0; --n) {
                Predicate p = predicate();
                // Seven branches in eight take the shared kind; the rest keep the free draw, which
                // may be of another kind or attribute.
                if (!chance(8)) {
                    switch (kind) {
                        case 0: p = MatchesAttributesPredicate{attr, value()}; break;
                        case 1: p = AttributeInRangePredicate{attr, value(), value()}; break;
                        case 2: p = QuantityPredicate{number(), number()}; break;
                        default: p = ValidityPredicate{BareDateTime{date()}, BareDateTime{date()}};
                    }
                }
                out.push_back({std::move(p), ref(index)});
            }
            return out;
        }
        // Zero to five branches, so the list may be empty.
        for (int n = below(6); n > 0; --n) out.push_back({predicate(), ref(index)});
        return out;
    }
    Formula formula(int substeps) {
        // The name `missing` is not among those symbol() draws, and #3 goes beyond the two
        // references procedure() passes. Add only texts that parse, since the result is used as it
        // comes.
        static const char* const texts[] = {"#1 * #2 + rate", "-(#1 - 2.5) / a", "1 + 2 * 3 - #1", "missing + #1",
                                            "#3", "(a + b) * --#2", "-1.5 * -(2 + 0.5)", "rate",
                                            "10 - 2.5 / 4 - #2", "#1 / (1 - 3) * a"};
        (void)substeps;
        return Formula::from_code(pick(texts)).formula;
    }
    Procedure matrix() {
        std::vector<MatrixRowData> rows;
        // One table in three has 20 to 29 rows, the others 0 to 3.
        for (int n = chance(3) ? 20 + below(10) : below(4); n > 0; --n) {
            MatrixRowParts parts;
            if (chance(2)) parts.conditions.emplace_back(AttributeIs{intern("colour"), value()});
            if (chance(2)) parts.conditions.emplace_back(QuantityInRange{number(), number()});
            if (chance(3)) parts.conditions.emplace_back(AttributeInRange{symbol(), value(), value()});
            // Now and then two conditions on one attribute or axis, and the other axes.
            if (chance(6)) parts.conditions.emplace_back(AttributeIs{intern("colour"), value()});
            if (chance(6)) parts.conditions.emplace_back(QuantityIs{number()});
            if (chance(6)) parts.conditions.emplace_back(DemandDateInRange{{date()}, {date()}});
            if (chance(8)) parts.conditions.emplace_back(StartDateIs{{date()}});
            if (chance(2)) parts.variables.push_back({symbol(), number()});
            // Drawn apart from the variable, so a row may have both under one name: 1/2 * 1/2 *
            // 1/4, or one in sixteen.
            if (chance(2)) parts.defaults.push_back({symbol(), number()});
            RowResult result = number();
            // Half the rows keep the plain number; each of the two formula texts goes to a
            // quarter.
            if (chance(2)) result = Formula::from_code(chance(2) ? "a * rate + b" : "#1 + a").formula;
            rows.push_back(MatrixRowData::from_parts(parts, std::move(result)));
        }
        return Matrix{MatrixTable(std::move(rows))};
    }
    Procedure procedure(ProcedureIndex index) {
        // Cases 0 to 12 and the default make fourteen equal chances. A new kind needs a higher
        // bound here as well as its own case, or it is not drawn.
        switch (below(14)) {
            case 0: return ReturnConstant{number()};
            case 1: return ReturnUndefined{chance(2) ? std::nullopt : std::optional<std::string>("no price")};
            case 2: return GetAttribute(chance(2) ? "a" : "colour");
            case 3: return GetVariable{symbol(), number()};
            case 4: return Round{static_cast<std::uint8_t>(below(4)), static_cast<RoundingMethod>(below(3)), ref(index)};
            case 5: return Ceil{ref(index)};
            case 6: return Floor{ref(index)};
            case 7: return SetEnv{environment(), ref(index)};
            case 8: return SetFallback{environment(), ref(index)};
            case 9: return MatchBranch{branches(index)};
            case 10: return MatchBacktrackingBranch{branches(index)};
            case 11: return FormulaProcedure{formula(2), {ref(index), ref(index)}};
            case 12: return Identity{ref(index)};
            default: return matrix();
        }
    }

    std::mt19937 rng_;
    ProcedureIndex entry_ = 0;
};

}  // namespace varnel::testing
