// The indexed selection of matrices and branch lists against a plain scan, on
// random tables shaped like price lists (bands, keys with bands inside) and
// on adversarial ones (heavy overlap, NaN, mixed kinds, empty ranges).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/index/axis_points.h"
#include "core/model/branch_table.h"
#include "engine_fixture.h"

namespace varnel {
namespace {

using namespace varnel::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A 64-bit linear congruential generator whose state wraps around modulo 2^64. The low bits of
// such a state repeat with short periods, so `below` shifts 33 of them away and reduces the
// remaining 31. `n` must not be zero, and values at or above 2^31 cannot come out.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t below(std::uint64_t n) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state_ >> 33) % n;
    }
    // True once in `one_in` draws on average; `one_in` must be positive, and 1 gives true every
    // time.
    bool chance(int one_in) { return below(static_cast<std::uint64_t>(one_in)) == 0; }

private:
    std::uint64_t state_;
};

// The values of one table: numbers up to `span` with a few that index
// structures get wrong (NaN, -0, infinities, neighbours of the tolerance of
// QuantityIs), and values of every other kind.
struct Values {
    // Held by reference, so every Values made from one generator continues the same sequence. An
    // extra draw anywhere changes all the data drawn after it.
    Random& r;
    int span;

    double number() {
        // Cases 0 to 5 take half of the draws and the default the other half, so that plain whole
        // numbers still collide often with bounds that are whole numbers too.
        switch (r.below(12)) {
            case 0: return kNaN;
            case 1: return -0.0;
            case 2: return r.chance(2) ? kInf : -kInf;
            // A whole number plus zero, one or two tolerances: on the centre, at the edge and
            // clearly outside of a QuantityIs on that number.
            case 3: return static_cast<double>(r.below(span)) + kQuantityTolerance * static_cast<double>(r.below(3));
            // One representable double above or below the edge of the tolerance, where an index
            // that rounds differently from the condition would choose another row.
            case 4: return std::nextafter(static_cast<double>(r.below(span)) + kQuantityTolerance, r.chance(2) ? kInf : -kInf);
            case 5: return static_cast<double>(r.below(span)) + 0.5;
            default: return static_cast<double>(r.below(span));
        }
    }
    std::int64_t micros() { return static_cast<std::int64_t>(r.below(span)); }
    BareDateTime date() {
        // One date in forty is an end of the 64-bit range, where adding or subtracting one to step
        // past a bound would overflow.
        if (r.chance(40)) return {r.chance(2) ? INT64_MAX : INT64_MIN};
        return {micros()};
    }
    TypedValue value() {
        // Five of the ten cases fall to the default, so about half of the values are numbers and
        // the rest spread over the other kinds.
        switch (r.below(10)) {
            case 0: return TypedValue::str(std::string(1, static_cast<char>('a' + r.below(4))));
            // Half of these are empty and half repeat one letter 8 to 10 times, so two of them
            // with the same letter differ in length alone.
            case 1: return TypedValue::str(r.chance(2) ? "" : std::string(8 + r.below(3), static_cast<char>('a' + r.below(2))));
            case 2: return TypedValue::duration({micros()});
            case 3: return TypedValue::datetime({micros()});
            case 4: return TypedValue::reference({r.chance(2) ? "m" : "n", r.below(3)});
            default: return TypedValue::number(number());
        }
    }
    // A missing bound, one time in five, leaves that side of a predicate's range open.
    std::optional<TypedValue> bound() { return r.chance(5) ? std::nullopt : std::optional(value()); }
    std::optional<double> number_bound() { return r.chance(5) ? std::nullopt : std::optional(number()); }
    std::optional<BareDateTime> date_bound() { return r.chance(5) ? std::nullopt : std::optional(date()); }

    // A range starting at a random point, mostly narrow, sometimes wide.
    std::pair<double, double> band() {
        const double low = static_cast<double>(r.below(span));
        // One time in four the width is anything from 0 to span - 1, otherwise it is 1 or 2. A low
        // of 7 thus mostly gives {7, 8} or {7, 9}, while a width of 0 gives a range with equal
        // ends.
        return {low, low + static_cast<double>(r.chance(4) ? r.below(span) : 1 + r.below(2))};
    }
};

const Symbol kBrand = intern("brand"), kWeight = intern("weight"), kSize = intern("size");

// One shape of table: how rows (or branches) are drawn.
enum class Shape { Bands, KeyedBands, Mixed, Nested };

// Puts one band on the axis asked for: 0 is the quantity, 1 the demand date, 2 the start date and
// anything else the weight. Band ends are whole numbers, so casting them to dates loses nothing.
MatrixCondition band_condition(Values& v, int axis) {
    auto [low, high] = v.band();
    switch (axis) {
        case 0: return QuantityInRange{low, high};
        case 1: return DemandDateInRange{{static_cast<std::int64_t>(low)}, {static_cast<std::int64_t>(high)}};
        case 2: return StartDateInRange{{static_cast<std::int64_t>(low)}, {static_cast<std::int64_t>(high)}};
        default: return AttributeInRange{kWeight, TypedValue::number(low), TypedValue::number(high)};
    }
}

// Both ends of a range are drawn independently, so the low end may lie above the high one, be NaN
// or be of another kind. The index has to treat such ranges just as the condition's own test does.
MatrixCondition any_condition(Values& v) {
    switch (v.r.below(8)) {
        case 0: return DemandDateInRange{v.date(), v.date()};
        case 1: return DemandDateIs{v.date()};
        case 2: return StartDateInRange{v.date(), v.date()};
        case 3: return StartDateIs{v.date()};
        case 4: return QuantityInRange{v.number(), v.number()};
        case 5: return QuantityIs{v.number()};
        case 6: return AttributeInRange{v.r.chance(2) ? kWeight : kSize, v.value(), v.value()};
        default: return AttributeIs{v.r.chance(2) ? kBrand : kSize, v.value()};
    }
}

std::vector<MatrixCondition> row_cells(Values& v, Shape shape, std::size_t row, std::size_t rows) {
    std::vector<MatrixCondition> cells;
    switch (shape) {
        case Shape::Bands:
            // Three rows in four go straight to the weight and the fourth draws among all four
            // axes, so weight gets 13 of 16 rows on average.
            cells.emplace_back(band_condition(v, static_cast<int>(v.r.below(4) == 0 ? v.r.below(4) : 3)));
            // The second band may land on the same axis as the first, and then the row holds only
            // where the two overlap, if they do.
            if (v.r.chance(3)) cells.emplace_back(band_condition(v, static_cast<int>(v.r.below(4))));
            break;
        case Shape::KeyedBands:
            // About one row in six has no brand condition and so competes with the rows of every
            // brand. An index that looks only under the demand's brand would miss it.
            if (!v.r.chance(6)) cells.emplace_back(MatrixCondition{AttributeIs{kBrand, TypedValue::str(std::string(1, static_cast<char>('a' + v.r.below(3))))}});
            // The product is 0 or 3, which selects the quantity or the weight.
            cells.emplace_back(band_condition(v, static_cast<int>(v.r.below(2) * 3)));
            break;
        case Shape::Mixed:
            // Zero to three conditions. A row with none holds for every demand, so no row after it
            // can be chosen.
            for (auto n = v.r.below(4); n > 0; --n) cells.emplace_back(any_condition(v));
            break;
        case Shape::Nested: {
            // Ranges around the middle that all overlap: quadratic if listed per interval.
            const double half = static_cast<double>(rows - row);
            cells.emplace_back(MatrixCondition{AttributeInRange{kWeight, TypedValue::number(-half), TypedValue::number(half)}});
            if (v.r.chance(4)) cells.emplace_back(MatrixCondition{QuantityInRange{-half, half}});
            break;
        }
    }
    return cells;
}

Predicate predicate(Values& v, Shape shape, std::size_t branch, std::size_t branches) {
    if (v.r.chance(40)) return OtherwisePredicate{};
    if (shape == Shape::Nested) {
        const double half = static_cast<double>(branches - branch);
        if (v.r.chance(3)) return QuantityPredicate{-half, half};
        // One range in three has no upper bound, so open ranges overlap the nested ones as well.
        return AttributeInRangePredicate{kWeight, TypedValue::number(-half), v.r.chance(3) ? std::nullopt : std::optional(TypedValue::number(half))};
    }
    // Mixed draws from all five kinds. Bands adds 0 to a draw of 0 or 1 and gets validity or
    // quantity; KeyedBands adds 2 and gets a weight range or a brand match.
    switch (shape == Shape::Mixed ? v.r.below(5) : v.r.below(2) + 2 * (shape == Shape::KeyedBands)) {
        case 0: return ValidityPredicate{v.date_bound(), v.date_bound()};
        case 1: return QuantityPredicate{v.number_bound(), v.number_bound()};
        case 2: return AttributeInRangePredicate{kWeight, v.bound(), v.bound()};
        case 3: return MatchesAttributesPredicate{kBrand, v.value()};
        default: return StartDatePredicate{v.date_bound(), v.date_bound()};
    }
}

UnitaryDemand random_demand(Values& v) {
    std::vector<std::pair<std::string, TypedValue>> attrs;
    attrs.reserve(3);
    for (const char* name : {"brand", "weight", "size"}) {
        // Each attribute is absent one time in six, to exercise conditions on something the demand
        // lacks. Half of the present ones are forced to be numbers and half of the others are
        // numbers by chance, about three in four together.
        if (!v.r.chance(6)) attrs.emplace_back(name, v.r.chance(2) ? TypedValue::number(v.number()) : v.value());
    }
    return demand_with(attrs, v.number(), {v.micros()}, {v.micros()});
}

// The row a scan of every row chooses.
const MatrixRowData* scan(const MatrixTable& table, const UnitaryDemand& d) {
    for (const MatrixRowData& row : table.rows()) {
        if (std::all_of(row.conditions.begin(), row.conditions.end(), [&](const MatrixCondition& c) { return matches(c, d.view()); })) {
            return &row;
        }
    }
    return nullptr;
}

struct Case {
    Shape shape;
    std::size_t rows;
    int span;  // numbers and dates of bounds are drawn below this
};

// Where the span is far below the row count, as with 900 rows over 8 values, many rows share their
// bounds and the order of rows decides between them.
const Case kCases[] = {
    {Shape::Bands, 40, 10},      {Shape::Bands, 600, 300},      {Shape::KeyedBands, 300, 30},
    {Shape::KeyedBands, 900, 8}, {Shape::Mixed, 60, 6},          {Shape::Mixed, 400, 20},
    {Shape::Nested, 300, 300},   {Shape::Nested, 20, 20},
};

// A matrix of `c`'s shape and size; row i's result is i.
MatrixTable random_table(Values& v, const Case& c) {
    std::vector<MatrixRowData> rows;
    for (std::size_t i = 0; i < c.rows; ++i) rows.push_back(MatrixRowData::from_parts({.conditions = row_cells(v, c.shape, i, c.rows)}, double(i)));
    return MatrixTable(std::move(rows));
}

TEST(SelectionIndex, MatrixChoosesTheRowAScanChooses) {
    Random r(7);
    // One generator runs through all cases, so the data of each case depends on those before it;
    // reordering or resizing a case redraws the later ones.
    for (const Case& c : kCases) {
        for (int round = 0; round < 4; ++round) {
            Values v{r, c.span};
            const MatrixTable table = random_table(v, c);
            for (int d = 0; d < 300; ++d) {
                const UnitaryDemand demand = random_demand(v);
                ASSERT_EQ(table.select(demand.view()), scan(table, demand))
                    << "shape " << int(c.shape) << " rows " << c.rows << " round " << round << " demand " << d;
            }
        }
    }
}

// A batch's rows filtered dimension by dimension choose what a scan
// chooses, for tables small enough to filter (and the larger ones refuse).
TEST(SelectionIndex, BatchFilterChoosesTheRowAScanChooses) {
    Random r(13);
    const Case small[] = {{Shape::Bands, 40, 10},  {Shape::KeyedBands, 200, 12}, {Shape::Mixed, 60, 6},
                          {Shape::Mixed, 250, 4},  {Shape::Nested, 20, 20},      {Shape::Mixed, 8, 3},
                          {Shape::KeyedBands, 100, 4}, {Shape::Mixed, 12, 2}};
    int decided = 0, filtered = 0;  // tables whose first candidates are kept by tuple of classes, or not
    for (const Case& c : small) {
        for (int round = 0; round < 6; ++round) {
            Values v{r, c.span};
            const MatrixTable table = random_table(v, c);
            ASSERT_TRUE(table.filtered());
            // Counts which of the two ways the filter works for this table; the checks after the
            // loops need both to have occurred.
            ++(table.filter().decides() ? decided : filtered);
            std::vector<UnitaryDemand> demands;
            for (int d = 0; d < 300; ++d) demands.push_back(random_demand(v));
            std::vector<DemandView> views;
            for (const UnitaryDemand& d : demands) views.push_back(d.view());
            std::vector<std::uint32_t> batch_rows;  // every other demand, backwards: any selection of the batch
            // With 300 views this gives 299, 297, down to 1: 150 positions, neither contiguous nor
            // ascending. Code that confuses a position in the batch with a position in this list
            // therefore reads the wrong demand.
            for (std::size_t k = views.size(); k >= 2; k -= 2) batch_rows.push_back(static_cast<std::uint32_t>(k - 1));
            // The caller owns the working memory: `filter_words` words for each selected demand,
            // and one slot in `first` for each.
            std::vector<std::uint64_t> sets(batch_rows.size() * table.filter_words());
            std::vector<std::uint32_t> first(batch_rows.size());
            // Odd rounds keep the batch's attributes as columns, even rounds read each through its demand.
            const std::vector<Symbol> names = round % 2 ? std::vector<Symbol>{kSize, kBrand, kWeight} : std::vector<Symbol>{};
            // One slot for each pair of name and demand, 3 * 300 = 900 in odd rounds and none in
            // even ones; `missing` has one slot for each demand instead. The batch gets bare
            // pointers, so these vectors must outlive its use.
            std::vector<std::optional<ValueView>> values(names.size() * views.size());
            std::vector<std::uint8_t> known(values.size());
            std::vector<std::uint32_t> missing(views.size());
            BatchAttributes batch(views, nullptr, names, {values.data(), known.data(), missing.data()});
            table.select_batch(batch, batch_rows, sets.data(), first.data());
            for (std::size_t k = 0; k < batch_rows.size(); ++k) {
                const MatrixRowData* expected = scan(table, demands[batch_rows[k]]);
                // `first` follows the order of `batch_rows`, not of the demands. kNoRow is no
                // index, so it becomes null before the rows are touched.
                const MatrixRowData* chosen = first[k] == MatrixTable::kNoRow ? nullptr : &table.rows()[first[k]];
                ASSERT_EQ(chosen, expected) << "shape " << int(c.shape) << " rows " << c.rows << " round " << round << " demand " << batch_rows[k];
            }
        }
    }
    // Guards the test itself: if a change to the shapes or to the filter left one of the two ways
    // unused, the comparisons above would still pass without covering it.
    EXPECT_GT(decided, 0);
    EXPECT_GT(filtered, 0);
    // Conditions of one row on one attribute or axis that exclude each other,
    // or that one NaN key leaves to the row's own test.
    std::vector<MatrixRowData> crafted;
    auto brand_is = [](const char* b) { return MatrixCondition{AttributeIs{kBrand, TypedValue::str(b)}}; };
    crafted.push_back(MatrixRowData::from_parts({.conditions = {brand_is("a"), brand_is("b")}}, 0.0));
    // A quantity of 5 ends the first range and starts the second, and the row must not hold there:
    // the first demand has quantity 5 and is expected to go on to row 5.
    crafted.push_back(MatrixRowData::from_parts({.conditions = {QuantityInRange{0, 5}, QuantityInRange{5, 9}}}, 1.0));
    // NaN equals every number, so this row holds for any demand whose size is a number, and an
    // exact lookup of the size would not find it.
    crafted.push_back(MatrixRowData::from_parts({.conditions = {AttributeIs{kSize, TypedValue::number(kNaN)}}}, 2.0));
    crafted.push_back(MatrixRowData::from_parts({.conditions = {brand_is("a"), QuantityInRange{3, 4}}}, 3.0));
    // Rows 4 to 9 alternate between brands c and a, starting with c, so the first that asks for
    // brand a alone is row 5.
    for (int i = 0; i < 6; ++i) crafted.push_back(MatrixRowData::from_parts({.conditions = {brand_is(i % 2 ? "a" : "c")}}, 4.0 + i));
    const MatrixTable table(std::move(crafted));
    ASSERT_TRUE(table.filtered());
    const UnitaryDemand demands[] = {demand_with({{"brand", TypedValue::str("a")}}, 5.0), demand_with({{"brand", TypedValue::str("b")}}, 3.5),
                                     demand_with({{"brand", TypedValue::str("a")}, {"size", TypedValue::number(1)}}, 3.5),
                                     demand_with({{"brand", TypedValue::str("a")}}, 3.5)};
    std::vector<DemandView> views;
    for (const UnitaryDemand& d : demands) views.push_back(d.view());
    const std::vector<std::uint32_t> all_rows{0, 1, 2, 3};
    std::vector<std::uint64_t> sets(all_rows.size() * table.filter_words());
    std::vector<std::uint32_t> first(all_rows.size());
    // No names are given, so there are no columns to fill and the three buffers may be null.
    BatchAttributes batch(views, nullptr, {}, {nullptr, nullptr, nullptr});
    table.select_batch(batch, all_rows, sets.data(), first.data());
    // Brand a at 5 fails rows 0 to 4 and takes row 5. Brand b at 3.5 meets one half of row 0 and
    // one of row 1, so nothing. A size of 1 meets the NaN of row 2. Brand a at 3.5 without a size
    // passes row 2 by and takes row 3.
    EXPECT_EQ(first, (std::vector<std::uint32_t>{5, MatrixTable::kNoRow, 2, 3}));

    Values v{r, 10};
    std::vector<MatrixRowData> rows;
    // One row more than the filter has positions for. The Bands shape ignores the row number and
    // the row count, so the 300 has no effect here.
    for (std::size_t i = 0; i < RowFilter::kMaxPositions + 1; ++i) rows.push_back(MatrixRowData::from_parts({.conditions = row_cells(v, Shape::Bands, i, 300)}, 1.0));
    EXPECT_FALSE(MatrixTable(std::move(rows)).filtered());
}

// Every holding branch in list order, from any starting point: what
// backtracking visits.
TEST(SelectionIndex, BranchesHoldInListOrder) {
    Random r(11);
    for (const Case& c : kCases) {
        for (int round = 0; round < 4; ++round) {
            Values v{r, c.span};
            std::vector<Branch> branches;
            for (std::size_t i = 0; i < c.rows; ++i) branches.push_back({predicate(v, c.shape, i, c.rows), ProcRef(i)});
            const BranchTable table(branches);
            for (int d = 0; d < 200; ++d) {
                const UnitaryDemand demand = random_demand(v);
                std::vector<std::size_t> expected, got;
                for (std::size_t i = 0; i < branches.size(); ++i) {
                    if (execute_predicate(branches[i].predicate, demand.view())) expected.push_back(i);
                }
                // Each search starts one past the last hit; starting at the hit itself would
                // return it again without end.
                for (std::size_t i = table.next_holding(demand.view(), 0); i != BranchTable::kNone;
                     i = table.next_holding(demand.view(), i + 1)) {
                    got.push_back(i);
                }
                ASSERT_EQ(got, expected) << "shape " << int(c.shape) << " branches " << c.rows << " demand " << d;
                // Ranges from 0 to two past the last branch, so that starting beyond the list is
                // tried as well and must give kNone.
                const std::size_t from = r.below(c.rows + 2);
                // `expected` was filled in ascending order, as the binary search requires. If
                // branches 2 and 7 hold, starting from 3 must give 7 and starting from 8 must give
                // kNone.
                const auto after = std::lower_bound(expected.begin(), expected.end(), from);
                EXPECT_EQ(table.next_holding(demand.view(), from), after == expected.end() ? BranchTable::kNone : *after);
            }
        }
    }
}

// Quantities at the edge of QuantityIs's tolerance, where x - q rounds: the
// index must agree with the condition's own test to the last bit.
TEST(SelectionIndex, QuantityIsAtTheToleranceToTheBit) {
    // Around 1e300 and the largest double, adding the tolerance or a row's step rounds back to the
    // same number, so all twenty rows coincide and the first must win. Around zero and 5e-324 the
    // steps below pass through subnormals and both zeros.
    const double centres[] = {0.0, -0.0, 1.0, 3.0, 1e-9, -1e-9, 2e-9, 1e6 + 0.1, 1e300, -4.5, 5e-324,
                              std::numeric_limits<double>::max()};
    for (double x : centres) {
        std::vector<MatrixRowData> rows;
        for (int i = 0; i < 20; ++i) rows.push_back(MatrixRowData::from_parts({.conditions = {MatrixCondition{QuantityIs{x + i * 1e-6}}}}, double(i)));
        const MatrixTable table(std::move(rows));
        for (double edge : {x - kQuantityTolerance, x + kQuantityTolerance, x, -x}) {
            double q = edge;
            // Goes six doubles down and then tests twelve on the way up, from six below the edge
            // to five above it. Past the largest double the walk reaches infinity and stays there.
            for (int step = 0; step < 6; ++step) q = std::nextafter(q, -kInf);
            for (int step = 0; step < 12; ++step, q = std::nextafter(q, kInf)) {
                const UnitaryDemand demand = demand_with({}, q);
                ASSERT_EQ(table.select(demand.view()), scan(table, demand)) << "x " << x << " q " << q;
            }
        }
    }
}

// The intervals of an axis order values by kind first and numbers by value,
// -0 equal to +0.
TEST(SelectionIndex, AxisPointsOrderKindsThenValues) {
    // Seven values but five distinct points, since the zeros are equal and "b" occurs twice. In
    // order they are 0, 1, "b", the datetime and the reference, which cut the axis into six
    // intervals.
    AxisPoints points({ValueView::of_str("b"), ValueView::of_number(1), ValueView::of_number(-0.0), ValueView::of_number(0.0),
                       ValueView::of_datetime(5), ValueView::of_reference("m", 2), ValueView::of_str("b")});
    EXPECT_EQ(points.intervals(), 6u);
    EXPECT_EQ(points.locate(ValueView::of_number(-kInf)), 0u);
    EXPECT_EQ(points.locate(ValueView::of_number(0.0)), 1u);
    EXPECT_EQ(points.locate(ValueView::of_number(-0.0)), 1u);
    EXPECT_EQ(points.locate(ValueView::of_number(kInf)), 2u);
    // The empty string follows both numbers and precedes "b", so two points lie at or below it.
    EXPECT_EQ(points.locate(ValueView::of_str("")), 2u);
    EXPECT_EQ(points.locate(ValueView::of_str("b")), 3u);
    EXPECT_EQ(points.locate(ValueView::of_duration(100)), 3u);
    EXPECT_EQ(points.locate(ValueView::of_datetime(5)), 4u);
    EXPECT_EQ(points.locate(ValueView::of_datetime(INT64_MAX)), 4u);
    EXPECT_EQ(points.locate(ValueView::of_datetime(INT64_MIN)), 3u);
    EXPECT_EQ(points.locate(ValueView::of_reference("m", 1)), 4u);
    EXPECT_EQ(points.locate(ValueView::of_reference("m", 2)), 5u);
}

// Against counting: many points of several kinds, so that each kind's run
// spans several samples and starts between them.
TEST(SelectionIndex, AxisPointsLocateCountsThePointsAtOrBelow) {
    Random r(3);
    for (int round = 0; round < 20; ++round) {
        Values v{r, static_cast<int>(10 + r.below(200))};
        // Both extreme datetimes are stored in every round, so a probe at either end of the range
        // meets a point exactly.
        std::vector<TypedValue> stored = {TypedValue::datetime({INT64_MAX}), TypedValue::datetime({INT64_MIN})};
        for (auto n = r.below(400); n > 0; --n) {
            TypedValue p = v.value();
            // NaN equals every number and so has no single place in the order; the probes below
            // leave it out for the same reason.
            if (p.is_number() && std::isnan(p.as_number())) continue;
            stored.push_back(std::move(p));
        }
        std::vector<ValueView> views;
        for (const TypedValue& p : stored) views.push_back(view_of(p));
        const AxisPoints points(views);
        std::vector<ValueView> distinct;
        // Removes duplicates by comparing every pair, slow but independent of the sorting that the
        // index relies on.
        for (const ValueView& p : views) {
            if (std::none_of(distinct.begin(), distinct.end(), [&](const ValueView& q) { return equal(p, q); })) distinct.push_back(p);
        }
        ASSERT_EQ(points.intervals(), distinct.size() + 1);
        for (int q = 0; q < 300; ++q) {
            const TypedValue probe = r.chance(20) ? TypedValue::datetime({r.chance(2) ? INT64_MAX : INT64_MIN}) : v.value();
            const ValueView x = view_of(probe);
            if (is_nan(x)) continue;
            // The interval's number is the count of distinct points at or below the probe: 0
            // before the first point, and the number of points from the last one on.
            const auto expected = std::count_if(distinct.begin(), distinct.end(), [&](const ValueView& p) { return compare(p, x) <= 0; });
            ASSERT_EQ(points.locate(x), static_cast<std::uint32_t>(expected)) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace varnel
