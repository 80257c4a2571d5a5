// The demands a matrix row or a branch's predicate holds for, as a set lint
// can test for emptiness and compare with another: a product of one set of
// values per axis the row tests (its date, start date, quantity, an
// attribute). A demand's axes vary independently of each other, so a row
// holds for no demand exactly when one of its axis sets is empty, and one
// row holds wherever another does exactly when each axis set of the first
// holds the second's set on that axis.
//
// Each axis set is worked out with the tests' own semantics: the order of
// typed values across kinds, inclusive starts and exclusive ends, NaN (equal
// to every number, so that attr == 1 and attr == 2 both hold for a NaN
// attribute), quantities with their tolerance, and a missing attribute,
// which no condition holds for.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/demand/demand_view.h"
#include "core/index/axis.h"
#include "core/model/matrix.h"
#include "core/model/predicates.h"
#include "core/values/value_view.h"

namespace varnel {

// Values of one axis: an interval of the order of typed values, which NaN
// has no place in, and NaN itself. Bounds are never NaN; they borrow text
// from the program.
struct ValueSet {
    std::optional<ValueView> lower;  // included; absent: no lower bound
    std::optional<ValueView> upper;  // absent: no upper bound
    bool upper_included = false;
    bool values = true;  // false: the interval holds no value
    bool nan = false;    // holds the NaN number

    [[nodiscard]] bool empty() const noexcept { return !values && !nan; }
    // Every value of this set is one of `other`'s.
    [[nodiscard]] bool within(const ValueSet& other) const noexcept;
    // The values of both.
    [[nodiscard]] ValueSet meet(const ValueSet& other) const noexcept;
};

// A demand that lint makes up to find the rows that hold where a given row
// does: its attributes are borrowed views, sorted by symbol.
struct MadeUpDemand {
    BareDateTime date, start_date;
    double quantity = 0.0;
    std::vector<std::pair<Symbol, ValueView>> attrs;

    [[nodiscard]] DemandView view() const noexcept;
};

class DemandSet {
public:
    // May throw std::bad_alloc.
    [[nodiscard]] static DemandSet of_row(const MatrixRowData& row);
    [[nodiscard]] static DemandSet of_predicate(const Predicate& predicate);

    [[nodiscard]] bool empty() const noexcept;
    // Every demand of this set is one of `other`'s; this set is not empty.
    [[nodiscard]] bool within(const DemandSet& other) const noexcept;
    // A demand of this set, not empty: on each axis it tests, a value of its
    // set; every other attribute missing and the quantity NaN, which only a
    // test that holds for every quantity holds for. Whoever uses it checks
    // that the row holds for it. May throw std::bad_alloc.
    [[nodiscard]] MadeUpDemand example() const;

private:
    struct AxisSet {
        Axis axis;
        ValueSet values;
    };
    void add(Axis axis, const ValueSet& given);

    std::vector<AxisSet> axes_;  // by axis; an axis not listed takes any value
};

}  // namespace varnel
