/*
 * Tests lint(), which reports rows and branches that can never decide a result and procedures the
 * entry point does not lead to. The first tests build small registries by hand and compare either
 * short strings made by positions() or whole Finding values and their messages. The brute-force
 * fixture draws random tables from one seeded generator, runs lint() on them and holds each
 * finding against direct evaluation of the conditions over a grid of demands. The same pass
 * compares the tables' own search for holding positions with that evaluation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "core/lint/lint.h"
#include "engine_fixture.h"

namespace varnel {
namespace {

using namespace varnel::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const Symbol kA = intern("a");

TypedValue num(double v) { return TypedValue::number(v); }
TypedValue str(std::string s) { return TypedValue::str(std::move(s)); }

// The output of each row is the same 1.0, because findings here depend on conditions alone. An
// empty inner list makes a row that holds for any demand, and a row's index in the list is its
// position in the findings.
Matrix matrix(const std::vector<std::vector<MatrixCondition>>& rows) {
    std::vector<MatrixRowData> data;
    for (const auto& conditions : rows) data.push_back(MatrixRowData::from_parts({.conditions = conditions}, 1.0));
    return Matrix{MatrixTable(std::move(data))};
}

// Each branch leads to procedure 1, the constant that positions() and check() register before the
// tested procedure.
std::vector<Branch> branches(const std::vector<Predicate>& predicates) {
    std::vector<Branch> out;
    for (const Predicate& p : predicates) out.push_back({p, 1});
    return out;
}

// "2:never 3:by0": the findings on positions of procedure 2 of a program
// whose procedure 1 is a constant.
std::string positions(Procedure p, std::uint64_t comparisons = kMaxLintComparisons) {
    Registry registry;
    add(registry, 1, ReturnConstant{1});
    add(registry, 2, std::move(p));
    std::string out;
    for (const Finding& f : lint(registry, 2, comparisons)) {
        // A finding without a position concerns a whole procedure. A matrix calls nothing, so the
        // constant is reported as unused each time; that is dropped here.
        if (!f.position) continue;
        if (!out.empty()) out += ' ';
        out += std::to_string(*f.position);
        // `by` names the earlier position that covers this one; without it, the position holds for
        // no demand at all.
        out += f.by ? ":by" + std::to_string(*f.by) : std::string(":never");
    }
    return out;
}

// `expected` has the format of positions(): findings separated by spaces, or an empty string where
// there is nothing to report.
struct MatrixCase {
    const char* name;
    std::vector<std::vector<MatrixCondition>> rows;
    const char* expected;
};

TEST(Lint, MatrixRowsThatNeverDecide) {
    // Times in microseconds, d1 before d2, so a range written from d2 to d1 is empty.
    const BareDateTime d1{1'000}, d2{2'000};
    // A row is covered when one earlier row holds wherever it does. Date and quantity ranges leave
    // out their upper bound: {5, 5} is empty, and a range from d1 to d2 covers the date d1 but not
    // d2. Where several rows cover one, the first is named: 2 to 3 lies within rows 1 and 2 and is
    // reported as by1. An exact quantity of 3 also takes in values within its tolerance, so it
    // covers the range up to 3.0000000005 but not the one up to 3.000000002.
    const MatrixCase cases[] = {
        {"duplicate", {{AttributeIs{kA, str("x")}}, {AttributeIs{kA, str("x")}}}, "1:by0"},
        {"narrower", {{AttributeIs{kA, str("x")}}, {QuantityInRange{1, 5}, AttributeIs{kA, str("x")}}}, "1:by0"},
        {"wider comes later", {{AttributeIs{kA, str("x")}, QuantityInRange{1, 5}}, {AttributeIs{kA, str("x")}}}, ""},
        {"first cover is named", {{QuantityInRange{0, 1}}, {QuantityInRange{0, 10}}, {QuantityInRange{0, 10}}, {QuantityInRange{2, 3}}},
         "2:by1 3:by1"},
        {"empty ranges", {{QuantityInRange{5, 5}}, {QuantityInRange{5, 1}}, {AttributeInRange{kA, str("b"), str("a")}},
                          {DemandDateInRange{d2, d1}}, {QuantityInRange{kNaN, 5}}, {QuantityIs{kNaN}}, {QuantityIs{kInf}}},
         "0:never 1:never 2:never 3:never 4:never 5:never 6:never"},
        {"equal strings that differ", {{AttributeIs{kA, str("a")}, AttributeIs{kA, str("b")}}}, "0:never"},
        // A NaN attribute equals both numbers.
        {"equal numbers that differ", {{AttributeIs{kA, num(1)}, AttributeIs{kA, num(2)}}}, ""},
        {"range and equality apart", {{AttributeInRange{kA, num(1), num(5)}, AttributeIs{kA, num(7)}},
                                      {AttributeInRange{kA, num(1), num(5)}, AttributeIs{kA, str("x")}},
                                      {AttributeInRange{kA, num(1), str("")}, AttributeIs{kA, num(7)}}},
         "0:never 1:never"},
        {"an upper NaN bound holds for nothing", {{AttributeInRange{kA, num(1), num(kNaN)}}}, "0:never"},
        {"NaN equals every number", {{AttributeIs{kA, num(kNaN)}}, {AttributeIs{kA, num(3)}}, {AttributeIs{kA, str("3")}}},
         "1:by0"},
        {"a range of every number leaves out NaN and infinity", {{AttributeInRange{kA, num(-kInf), num(kInf)}}, {AttributeIs{kA, num(kNaN)}}},
         ""},
        // A NaN lower bound is none; the NaN attribute fails the number upper bound.
        {"NaN lower bound", {{AttributeInRange{kA, num(kNaN), num(5)}}, {AttributeIs{kA, num(1)}}}, ""},
        {"NaN lower bound below a string", {{AttributeInRange{kA, num(kNaN), str("")}}, {AttributeIs{kA, num(1)}}}, "1:by0"},
        {"a missing attribute fails every test", {{AttributeIs{kA, str("x")}}, {}}, ""},
        {"a row without conditions covers the rest", {{}, {AttributeIs{kA, str("x")}}, {}}, "1:by0 2:by0"},
        {"kinds in order", {{AttributeInRange{kA, num(1), str("a")}}, {AttributeIs{kA, str("")}}, {AttributeIs{kA, str("x")}},
                            {AttributeIs{kA, TypedValue::duration({0})}}},
         "1:by0"},
        {"zeros are one", {{AttributeIs{kA, num(0.0)}}, {AttributeIs{kA, num(-0.0)}}, {QuantityInRange{-0.0, 0.0}}}, "1:by0 2:never"},
        {"quantity tolerance", {{QuantityIs{3}}, {QuantityInRange{3, 3.0000000005}}, {QuantityInRange{3, 3.000000002}}}, "1:by0"},
        {"within the tolerance", {{QuantityInRange{2.9, 3.1}}, {QuantityIs{3}}}, "1:by0"},
        {"dates end before their end", {{DemandDateInRange{d1, d2}}, {DemandDateIs{d1}}, {DemandDateIs{d2}}, {StartDateIs{d1}}},
         "1:by0"},
    };
    for (const MatrixCase& c : cases) EXPECT_EQ(positions(matrix(c.rows)), c.expected) << c.name;
}

TEST(Lint, BranchesThatNeverRun) {
    const Predicate x = MatchesAttributesPredicate{kA, str("x")};
    // No lower bound, so it holds for any quantity under 5, negative ones included.
    const Predicate below5 = QuantityPredicate{std::nullopt, 5.0};
    struct Case {
        const char* name;
        std::vector<Predicate> predicates;
        const char* committed;     // without backtracking
        const char* backtracking;  // a covered branch runs when the one before gives up
    } cases[] = {
        {"duplicate", {x, x}, "1:by0", ""},
        {"otherwise first", {OtherwisePredicate{}, below5}, "1:by0", ""},
        {"tests without bounds hold always", {QuantityPredicate{}, ValidityPredicate{}, OtherwisePredicate{}}, "1:by0 2:by0", ""},
        {"an attribute range without bounds needs the attribute", {AttributeInRangePredicate{kA, {}, {}}, OtherwisePredicate{}}, "",
         ""},
        {"empty", {QuantityPredicate{5.0, 1.0}, QuantityPredicate{kNaN, {}}, AttributeInRangePredicate{kA, {}, num(kNaN)}},
         "0:never 1:never 2:never", "0:never 1:never 2:never"},
        {"narrower later", {below5, QuantityPredicate{0.0, 5.0}, QuantityPredicate{0.0, 6.0}}, "1:by0", ""},
        // From -inf is all a lower bound leaves out but NaN; from the first date, nothing.
        {"bounds at the ends", {QuantityPredicate{-kInf, 5.0}, below5, ValidityPredicate{BareDateTime{INT64_MIN}, {}},
                                OtherwisePredicate{}},
         "1:by0 3:by2", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(positions(MatchBranch{branches(c.predicates)}), c.committed) << c.name;
        EXPECT_EQ(positions(MatchBacktrackingBranch{branches(c.predicates)}), c.backtracking) << c.name;
    }
}

// The procedures have the numbers 10 to 14 but the indices 0 to 4, and findings carry the index.
// From 14 the walk reaches 13 and, through its branches, 12 and 10, leaving 11 unused. Entered at
// 12, the procedures 10, 11, 13 and 14 are unused; with the row and branch findings, which do not
// depend on the entry point, that makes 6.
TEST(Lint, ProceduresTheEntryPointNeverReaches) {
    Registry registry;
    add(registry, 10, ReturnConstant{1});
    add(registry, 11, matrix({{QuantityInRange{1, 1}}}));  // unused, with a row that never holds
    add(registry, 12, ReturnConstant{2});
    // A branch that never holds still names its procedure.
    add(registry, 13, MatchBranch{{{QuantityPredicate{5.0, 1.0}, 12}, {OtherwisePredicate{}, 10}}});
    add(registry, 14, FormulaProcedure{parse("#1"), {13}});
    const std::vector<Finding> found = lint(registry, 14);
    // Findings come in order of procedure index, and for one procedure the unused finding precedes
    // those on its positions.
    const std::vector<Finding> expected = {
        {1, FindingKind::Unreachable, std::nullopt, std::nullopt},
        {1, FindingKind::RowNeverHolds, 0, std::nullopt},
        {3, FindingKind::BranchNeverHolds, 0, std::nullopt},
    };
    EXPECT_EQ(found, expected);
    // The message turns index 1 back into procedure number 11, which is why it needs the registry
    // as well as the finding.
    EXPECT_EQ(finding_message(registry, 14, found[0]),
              "Procedure 11 (matrix) is never used: the entry point 14 does not lead to it.");
    EXPECT_EQ(finding_message(registry, 14, found[1]), "Row 0 of matrix 11 never applies: its conditions hold for no demand.");
    EXPECT_EQ(finding_message(registry, 14, found[2]),
              "Branch 0 of branching procedure 13 never runs: its test holds for no demand.");
    // Entered elsewhere, the procedures above it are unused.
    EXPECT_EQ(lint(registry, 12).size(), 6u);
    // The entry point 0 does not exist in an empty registry; the result is an empty list and no
    // failure.
    EXPECT_TRUE(lint(Registry(), 0).empty());
}

TEST(Lint, OtherwiseBranchMessageAndComparisonBound) {
    Registry registry;
    add(registry, 1, ReturnConstant{1});
    // A quantity test without bounds holds for any demand, so the otherwise branch after it is
    // covered. Both branches use procedure 1, which keeps an unused finding out of the result.
    add(registry, 2, MatchBranch{{{QuantityPredicate{}, 1}, {OtherwisePredicate{}, 1}}});
    const std::vector<Finding> found = lint(registry, 2);
    // Fatal, because found[0] is read next.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(finding_message(registry, 2, found[0]),
              "The otherwise branch (1) of branching procedure 2 never runs: it is covered by branch 0, which comes first.");
    // Out of comparisons, covered rows go unreported; rows that never hold do not need one.
    const auto rows = matrix({{QuantityInRange{1, 5}}, {QuantityInRange{1, 5}}, {QuantityInRange{5, 1}}});
    EXPECT_EQ(positions(rows), "1:by0 2:never");
    // With no comparisons allowed, row 1 goes unreported although it repeats row 0, while the
    // empty range of row 2 is still found from its own conditions.
    EXPECT_EQ(positions(rows, 0), "2:never");
}

// Brute force: random small matrices and branch lists over two axes, and
// every demand of a grid of values at and around each of their bounds
// (other kinds, NaN and a missing attribute among them). No row reported
// may hold for any of them, nor a covered row hold where the row covering it
// does not; each earlier row than the one named must fail somewhere the
// covered row holds. Matrices of 8 rows and more go through the index.
class LintBruteForce : public ::testing::Test {
protected:
    // kAxes counts the axes and is not one itself. It serves as the modulus for drawing an axis,
    // so it has to stay last.
    enum AxisChoice { kDate, kStart, kQuantity, kAttrA, kAttrB, kAxes };

    // The fixed seed makes a failure repeatable. Draws share this one generator, so adding or
    // moving a draw changes the tables that come after it.
    std::mt19937_64 random_{24};

    // `items` must not be empty, since the index is taken modulo its size. The result refers into
    // `items` and lasts as long as that element does.
    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[random_() % items.size()];
    }
    bool chance(int one_in) { return random_() % one_in == 0; }

    // Both ends of the 64-bit range are included, as bounds that leave nothing outside on one
    // side.
    const std::vector<std::int64_t> dates_ = {INT64_MIN, -1, 0, 1, 2, 5, INT64_MAX};
    // Holds both zeros, both infinities, NaN and two numbers slightly above 1, which probe the
    // tolerance of an exact quantity.
    const std::vector<double> numbers_ = {-kInf, -1, -0.0, 0.0, 1, 1 + 1e-9, 1 + 3e-10, 2, 1e300, kInf, kNaN};
    std::vector<TypedValue> values() const {
        std::vector<TypedValue> out;
        for (double n : numbers_) out.push_back(num(n));
        for (const char* s : {"", "a", "ab", "b"}) out.push_back(str(s));
        for (std::int64_t us : {-1, 0, 1}) out.push_back(TypedValue::duration({us}));
        for (std::int64_t us : {0, 1}) out.push_back(TypedValue::datetime({us}));
        out.push_back(TypedValue::reference({"a", 0}));
        out.push_back(TypedValue::reference({"a", 1}));
        out.push_back(TypedValue::reference({"b", 0}));
        return out;
    }
    // Initialised by calling values(), which reads numbers_. Members are set up in order of
    // declaration, so this one must stay below numbers_.
    const std::vector<TypedValue> values_ = values();

    // Any axis but kAttrA gives "b", so it should be called with an attribute axis only.
    static Symbol attr_of(int axis) { return intern(axis == kAttrA ? "a" : "b"); }

    BareDateTime date() { return {pick(dates_)}; }
    // The two bounds of a range are drawn independently, so equal and reversed bounds turn up and
    // yield rows that hold for nothing.
    MatrixCondition condition(int axis) {
        const bool range = chance(2);
        switch (axis) {
            // The two arms are different types, and naming MatrixCondition on one gives the
            // conditional expression a common type.
            case kDate: return range ? MatrixCondition{DemandDateInRange{date(), date()}} : DemandDateIs{date()};
            case kStart: return range ? MatrixCondition{StartDateInRange{date(), date()}} : StartDateIs{date()};
            case kQuantity: return range ? MatrixCondition{QuantityInRange{pick(numbers_), pick(numbers_)}} : QuantityIs{pick(numbers_)};
            default:
                if (range) return AttributeInRange{attr_of(axis), pick(values_), pick(values_)};
                return AttributeIs{attr_of(axis), pick(values_)};
        }
    }
    // Leaves a bound out one time in three. The value is drawn by the caller either way, so the
    // generator advances even when it is dropped.
    template <class T>
    std::optional<T> maybe(T v) {
        return chance(3) ? std::nullopt : std::optional<T>(std::move(v));
    }
    Predicate predicate(int axis) {
        // One predicate in ten is an otherwise test whatever the axis, and it may land in the
        // middle of a list, where it covers what follows.
        if (chance(10)) return OtherwisePredicate{};
        switch (axis) {
            case kDate: return ValidityPredicate{maybe(date()), maybe(date())};
            case kStart: return StartDatePredicate{maybe(date()), maybe(date())};
            case kQuantity: return QuantityPredicate{maybe(pick(numbers_)), maybe(pick(numbers_))};
            default:
                if (chance(2)) return MatchesAttributesPredicate{attr_of(axis), pick(values_)};
                return AttributeInRangePredicate{attr_of(axis), maybe(pick(values_)), maybe(pick(values_))};
        }
    }

    // Rows over two axes, often a copy of an earlier row with a condition more.
    std::vector<MatrixRowData> rows(int axis1, int axis2) {
        std::vector<std::vector<MatrixCondition>> conditions;
        // Mostly 1 to 5 rows, and one time in three 1 to 12, so that some matrices are long enough
        // for the index.
        const int count = 1 + static_cast<int>(random_() % (chance(3) ? 12 : 5));
        for (int r = 0; r < count; ++r) {
            std::vector<MatrixCondition> row;
            // Adding conditions to a copy can only narrow it, so the earlier row covers it. When
            // the draw below adds none, it is an exact duplicate, or, starting from an empty row,
            // a row that holds everywhere.
            if (!conditions.empty() && chance(2)) row = pick(conditions);
            for (int n = static_cast<int>(random_() % 3); n > 0; --n) row.push_back(condition(chance(2) ? axis1 : axis2));
            conditions.push_back(std::move(row));
        }
        std::vector<MatrixRowData> out;
        for (const auto& c : conditions) out.push_back(MatrixRowData::from_parts({.conditions = c}, 1.0));
        return out;
    }
    std::vector<Branch> branch_list(int axis1, int axis2) {
        std::vector<Branch> out;
        for (int n = 1 + static_cast<int>(random_() % 10); n > 0; --n) {
            // pick() returns a reference into `out` itself. push_back on a std::vector has to cope
            // with that even when it reallocates.
            if (!out.empty() && chance(4)) out.push_back(pick(out));
            else out.push_back({predicate(chance(2) ? axis1 : axis2), 1});
        }
        return out;
    }

    // Values on each axis at and around the bounds and values a table uses.
    struct Grid {
        std::vector<std::int64_t> dates;
        std::vector<double> quantities;
        std::vector<std::optional<TypedValue>> attrs;  // nullopt: missing
    };
    static void around(std::vector<std::int64_t>& out, std::int64_t v) {
        out.push_back(v);
        // The guards keep v - 1 and v + 1 from overflowing at the two ends of the range, which is
        // undefined for signed integers.
        if (v > INT64_MIN) out.push_back(v - 1);
        if (v < INT64_MAX) out.push_back(v + 1);
    }
    static void around(std::vector<double>& out, double v) {
        out.push_back(v);
        // For NaN both neighbours are NaN, and infinity has no neighbour beyond itself. The
        // repeated values cost a few extra demands and nothing else.
        out.push_back(std::nextafter(v, -kInf));
        out.push_back(std::nextafter(v, kInf));
        // Where a quantity has a tolerance interval, its two edges and the double just below each
        // are added, so demands fall on both sides of either edge.
        if (const auto close = close_quantities(v)) {
            for (double edge : {close->first, close->second}) {
                out.push_back(edge);
                out.push_back(std::nextafter(edge, -kInf));
            }
        }
    }
    // The string just after s in byte order.
    static std::string with_nul(std::string s) {
        s.push_back('\0');
        return s;
    }
    static void around(std::vector<std::optional<TypedValue>>& out, const TypedValue& v) {
        out.emplace_back(v);
        switch (v.kind()) {
            case TypedKind::Number:
                out.emplace_back(num(std::nextafter(v.as_number(), -kInf)));
                out.emplace_back(num(std::nextafter(v.as_number(), kInf)));
                break;
            case TypedKind::Str:
                out.emplace_back(str(with_nul(v.as_str())));
                // Dropping the last character gives a string that sorts before this one; the NUL
                // added above gives the one right after it. An empty string has no shorter
                // neighbour.
                if (!v.as_str().empty()) out.emplace_back(str(v.as_str().substr(0, v.as_str().size() - 1)));
                break;
            case TypedKind::Duration:
                out.emplace_back(TypedValue::duration({v.as_duration().micros - 1}));
                out.emplace_back(TypedValue::duration({v.as_duration().micros + 1}));
                break;
            case TypedKind::DateTime:
                out.emplace_back(TypedValue::datetime({v.as_datetime().micros - 1}));
                out.emplace_back(TypedValue::datetime({v.as_datetime().micros + 1}));
                break;
            case TypedKind::Reference:
                // The same name with the next id, then the next possible name with id 0, so that
                // both parts of a reference are stepped past its bound.
                out.emplace_back(TypedValue::reference({v.as_reference().name, v.as_reference().id + 1}));
                out.emplace_back(TypedValue::reference({with_nul(v.as_reference().name), 0}));
                break;
        }
    }
    Grid grid() const {
        Grid g;
        for (std::int64_t d : dates_) around(g.dates, d);
        for (double n : numbers_) around(g.quantities, n);
        // A missing attribute is a grid point of its own, because it fails each attribute test,
        // ranges without bounds included.
        g.attrs.emplace_back(std::nullopt);
        for (const TypedValue& v : values_) around(g.attrs, v);
        return g;
    }

    // Every demand of the grid over the two axes, the others fixed.
    std::vector<UnitaryDemand> demands(int axis1, int axis2, const Grid& g) {
        // The number of demands is the product of the two counts, which is why the other axes stay
        // fixed.
        auto count = [&](int axis) {
            return axis == kDate || axis == kStart ? g.dates.size() : axis == kQuantity ? g.quantities.size() : g.attrs.size();
        };
        std::vector<UnitaryDemand> out;
        for (std::size_t i = 0; i < count(axis1); ++i) {
            for (std::size_t j = 0; j < count(axis2); ++j) {
                // Values for the axes not being varied: both times 0, quantity 1 and no
                // attributes.
                BareDateTime date{}, start{};
                double quantity = 1;
                std::vector<UnitaryDemand::Attribute> attrs;
                // Sets the two varied axes by the same switch. They must differ, or the second
                // would overwrite the first or add the same attribute twice.
                for (auto [axis, k] : {std::pair{axis1, i}, std::pair{axis2, j}}) {
                    switch (axis) {
                        case kDate: date = {g.dates[k]}; break;
                        case kStart: start = {g.dates[k]}; break;
                        case kQuantity: quantity = g.quantities[k]; break;
                        default:
                            if (g.attrs[k]) attrs.emplace_back(attr_of(axis), *g.attrs[k]);
                    }
                }
                out.emplace_back(date, quantity, start, attrs);
            }
        }
        return out;
    }

    // Checks the findings on positions 0..n-1 of `procedure` against
    // `holds(position, demand)`; `next(demand, from)` must give the holding
    // positions in order.
    template <class Holds, class Next>
    void check(Procedure procedure, std::size_t n, const std::vector<UnitaryDemand>& demands, Holds holds, Next next,
               bool covered_allowed) {
        Registry registry;
        add(registry, 1, ReturnConstant{1});
        add(registry, 2, std::move(procedure));
        std::vector<Finding> found = lint(registry, 2);
        std::erase_if(found, [](const Finding& f) { return !f.position; });  // the constant, unused by matrices
        // [p][i] becomes true once some demand makes p hold and i fail, which proves that i does
        // not cover p.
        std::vector<std::vector<bool>> told_apart(n, std::vector<bool>(n, false));  // [covered][earlier]
        for (const UnitaryDemand& d : demands) {
            std::vector<bool> h(n);
            // `at` is the position the table's own search gives. It must land on each position
            // that holds() accepts: if 1 and 3 hold, the search from 0 gives 1 and the search from
            // 2 gives 3.
            std::size_t at = next(d.view(), 0);
            for (std::size_t i = 0; i < n; ++i) {
                h[i] = holds(i, d.view());
                if (!h[i]) continue;
                ASSERT_EQ(at, i);
                at = next(d.view(), i + 1);
            }
            for (const Finding& f : found) {
                const std::size_t p = *f.position;
                if (!f.by) {
                    ASSERT_FALSE(h[p]) << "position " << p << " holds" << describe(d);
                    continue;
                }
                // For backtracking lists a covered finding is wrong in itself, as such a branch
                // can still run after an earlier one gives up.
                ASSERT_TRUE(covered_allowed);
                ASSERT_LT(*f.by, p);
                ASSERT_TRUE(!h[p] || h[*f.by]) << "position " << p << " holds without " << *f.by;
                // Gathers evidence over all demands. A single demand where the covered position
                // holds and the earlier one fails is enough.
                for (std::size_t i = 0; i < *f.by; ++i) told_apart[p][i] = told_apart[p][i] || (h[p] && !h[i]);
            }
        }
        // Runs after the last demand, when told_apart is complete. If a finding says 3 is covered
        // by 2, positions 0 and 1 must each have failed somewhere 3 holds; otherwise one of them
        // should have been named.
        for (const Finding& f : found) {
            for (std::size_t i = 0; f.by && i < *f.by; ++i) {
                EXPECT_TRUE(told_apart[*f.position][i]) << "position " << *f.position << " seems covered by " << i;
            }
        }
        // Not reached when an ASSERT above fails, as those return from check() at once.
        reported_ += found.size();
    }

    static std::string describe(const UnitaryDemand& d) {
        std::ostringstream out;
        out << " date " << d.date().micros << " start " << d.start_date().micros << " quantity " << d.quantity();
        d.for_each_attribute([&](Symbol s, const ValueView& v) {
            // Symbols print by name and the kind as its number. Text goes through PrintToString so
            // that the NUL bytes the grid adds show up in the message.
            out << " " << symbol_name(s) << "=kind" << int(v.kind) << ":";
            if (v.kind == TypedKind::Number) out << v.number;
            else out << ::testing::PrintToString(std::string(v.text)) << "/" << v.micros;
        });
        return out.str();
    }
    // Sums the findings over all rounds, so that the test can tell that it had something to check.
    std::size_t reported_ = 0;
};

TEST_F(LintBruteForce, NoReportedRowOrBranchEverDecides) {
    // The grid depends on the fixed value lists and not on the random tables, so it is built once
    // for all rounds.
    const Grid g = grid();
    for (int round = 0; round < 300; ++round) {
        const int axis1 = static_cast<int>(random_() % kAxes);
        // Adds 1 to kAxes - 1 to axis1 and wraps round, so the two axes always differ: from 3 the
        // sum is 4 to 7, which gives 4, 0, 1 or 2.
        const int axis2 = (axis1 + 1 + static_cast<int>(random_() % (kAxes - 1))) % kAxes;
        const std::vector<UnitaryDemand> ds = demands(axis1, axis2, g);

        const MatrixTable table(rows(axis1, axis2));
        check(Matrix{table}, table.rows().size(), ds,
              [&](std::size_t i, const DemandView& d) {
                  // A row holds when each of its conditions does, and all_of on an empty row is
                  // true. This is the plain reading that the search by Holding is compared with.
                  return std::all_of(table.rows()[i].conditions.begin(), table.rows()[i].conditions.end(),
                                     [&](const MatrixCondition& c) { return matches(c, d); });
              },
              [&](const DemandView& d, std::size_t from) { return MatrixTable::Holding(table, d, from).next(); }, true);

        const BranchTable list(branch_list(axis1, axis2));
        auto holds = [&](std::size_t i, const DemandView& d) { return execute_predicate(list[i].predicate, d); };
        auto next = [&](const DemandView& d, std::size_t from) { return list.next_holding(d, from); };
        // The same list is checked under both kinds of branching, and the flag says whether
        // covered branches may be reported.
        check(MatchBranch{list}, list.size(), ds, holds, next, true);
        check(MatchBacktrackingBranch{list}, list.size(), ds, holds, next, false);
        // A failed ASSERT inside check() leaves that function alone, so the loop has to stop
        // itself.
        if (HasFatalFailure()) return;
    }
    // Without this the test could pass by finding nothing, as the checks on findings would then
    // have nothing to run on.
    EXPECT_GT(reported_, 300u);  // the tables are small enough to give findings
}

}  // namespace
}  // namespace varnel
