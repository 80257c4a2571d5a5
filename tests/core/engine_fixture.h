// Helpers shared by the engine tests: building programs and demands tersely.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/demand/demand.h"
#include "core/model/registry.h"
#include "core/walk/tree_walk.h"

#include "../support/walk_registry.h"

namespace varnel::testing {

inline ProcessResult run(const Registry& registry, ProcedureIndex index, const UnitaryDemand& demand = UnitaryDemand()) {
    return walk(registry, demand, index);
}

inline void add(Registry& registry, ProcedureIndex index, Procedure p) {
    auto error = registry.add_procedure(index, std::move(p));
    // ASSERT_FALSE returns from this helper only, so after a failed registration the calling test
    // goes on. It also requires the function to return void.
    ASSERT_FALSE(error.has_value()) << "registering " << index;
}

inline Environment env(std::vector<std::pair<std::string, double>> entries) { return Environment::from_names(entries); }

inline UnitaryDemand demand_with(std::vector<std::pair<std::string, TypedValue>> attrs, double quantity = 1.0,
                                 BareDateTime date = {}, BareDateTime start = {}) {
    std::vector<UnitaryDemand::Attribute> a;
    for (auto& [name, value] : attrs) a.emplace_back(intern(name), std::move(value));
    // The constructor takes the date before the quantity, unlike this helper's own parameters.
    return UnitaryDemand(date, quantity, start, std::move(a));
}

// Hours and minutes may be left out: day(2024, 1, 2, 3) passes {2024, 1, 2, 3, 0, 0, 0}.
inline BareDateTime day(int y, int m, int d, int h = 0, int mi = 0) { return from_civil({y, m, d, h, mi, 0, 0}); }

// A formula that must parse.
inline Formula parse(const std::string& code) {
    Formula::Parsed parsed = Formula::from_code(code);
    // EXPECT rather than ASSERT because the function returns a value; a parse failure is recorded
    // and the test goes on with whatever formula came back.
    EXPECT_TRUE(parsed.ok) << code << ": " << parsed.error;
    return std::move(parsed.formula);
}

inline ProcessResult titled(const std::string& title) { return ProcessResult::annotated_undefined(title); }

}  // namespace varnel::testing
