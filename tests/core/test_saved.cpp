/*
 * Checks that programs and single objects survive being saved to bytes and loaded again. One
 * program built from the leaves up is saved, loaded and saved a second time, and the two byte
 * strings must match; the loaded copy also runs beside the original on a few demands. The same
 * bytes, cut short or altered, then show how loading fails. A loaded value is tested before it is
 * used, since a refused load leaves only an error text. Tests share no state: each builds the
 * program it needs afresh.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/serialize/saved.h"
#include "engine_fixture.h"

namespace varnel {
namespace {

using namespace varnel::testing;

Formula parse(const char* code) { return Formula::from_code(code).formula; }

// Returns void because a fatal gtest assertion needs it. A failure leaves only this helper, so the
// caller goes on adding.
void add(Program& program, ProcedureIndex index, Procedure p) {
    ASSERT_FALSE(program.add(index, std::move(p)).has_value()) << "registering " << index;
}

// Every procedure, predicate, condition and value kind once, under one entry point.
Program every_kind() {
    Program p;
    const Symbol colour = intern("colour"), size = intern("size");
    // Order matters: a procedure may refer only to indexes already registered, otherwise add
    // returns MissingProcedure. So 5 comes before 9, 9 before 10, and 10 before 14.
    add(p, 1, ReturnConstant{2.5});
    add(p, 2, ReturnUndefined{"why"});
    add(p, 3, ReturnUndefined{std::nullopt});
    add(p, 4, GetAttribute("size"));
    add(p, 5, GetVariable{intern("rate"), -0.0});
    add(p, 6, Round{2, RoundingMethod::HALF_UP, 1});
    add(p, 7, Ceil{4});
    add(p, 8, Floor{4});
    add(p, 9, SetEnv{env({{"rate", 1.5}, {"b", 2}}), 5});
    add(p, 10, SetFallback{env({{"rate", 3}}), 9});
    // The first date range has no end, the second no start, and the quantity range ends at
    // infinity, so open bounds of each form are saved.
    add(p, 11, MatchBranch{{{ValidityPredicate{day(2024, 1, 1), std::nullopt}, 1},
                            {StartDatePredicate{std::nullopt, day(2025, 1, 1)}, 2},
                            {QuantityPredicate{1.0, std::numeric_limits<double>::infinity()}, 6},
                            {OtherwisePredicate{}, 3}}});
    add(p, 12, MatchBacktrackingBranch{{{AttributeInRangePredicate{size, TypedValue::number(1), std::nullopt}, 7},
                                        {MatchesAttributesPredicate{colour, TypedValue::reference({"tag", 7})}, 8}}});
    std::vector<MatrixRowData> rows;
    rows.push_back(MatrixRowData::from_parts(
        {.conditions = {DemandDateInRange{day(2020, 1, 1), day(2030, 1, 1)}, DemandDateIs{day(2024, 1, 1)},
                        StartDateInRange{day(2020, 1, 1), day(2030, 1, 1)}, StartDateIs{day(2023, 12, 1)},
                        QuantityInRange{0, 10}, QuantityIs{1},
                        AttributeInRange{size, TypedValue::duration({-5}), TypedValue::datetime(day(2024, 1, 1))},
                        AttributeIs{colour, TypedValue::str("red é")}},
         .variables = {{intern("x"), 2}},
         .defaults = {{intern("y"), 3}}},
        parse("x * y + 1")));
    // A row with no conditions, and a plain number where the first row has a formula.
    rows.push_back(MatrixRowData::from_parts({}, std::numeric_limits<double>::quiet_NaN()));
    add(p, 13, Matrix{MatrixTable(std::move(rows))});
    // Three placeholders match the three indexes listed. 1e400 lies beyond the largest double,
    // about 1.8e308.
    add(p, 14, FormulaProcedure{parse("#1 + #2 * 'net price' - -#3 / 1e400"), {10, 11, 12}});
    add(p, 15, Identity{14});
    return p;
}

// The second demand meets both predicates of procedure 12: size 3 is above 1 and colour is the
// same reference. The third has no size, and its colour is a string.
std::vector<UnitaryDemand> demands() {
    return {UnitaryDemand(),
            demand_with({{"size", TypedValue::number(3)}, {"colour", TypedValue::reference({"tag", 7})}}, 2,
                        day(2024, 1, 1), day(2023, 12, 1)),
            demand_with({{"colour", TypedValue::str("red é")}}, 1, day(2024, 1, 1), day(2023, 12, 1))};
}

TEST(SavedPrograms, LoadAsTheyWereSaved) {
    const Program original = every_kind();
    const std::string bytes = saved::save(original);
    saved::Loaded<Program> loaded = saved::load_program(bytes);
    ASSERT_TRUE(loaded.value) << loaded.error;
    EXPECT_EQ(loaded.value->entry(), 15u);
    EXPECT_EQ(loaded.value->registry().size(), original.registry().size());
    // Bytes also cover what running cannot: no other procedure refers to 13, so the entry never
    // leads to the matrix.
    EXPECT_EQ(saved::save(*loaded.value), bytes);
    for (const UnitaryDemand& d : demands()) {
        EXPECT_EQ(loaded.value->execute(d.view()), original.execute(d.view()));
        EXPECT_EQ(loaded.value->execute_reference(d.view()), original.execute_reference(d.view()));
    }
    // Later additions meet the same registry.
    EXPECT_EQ(loaded.value->add(15, ReturnConstant{1}), (RegistryError{RegistryErrorKind::DuplicatedProcedure, 15}));
    // Index 16 is free, but the 99 it refers to was never registered.
    EXPECT_EQ(loaded.value->add(16, Identity{99}), (RegistryError{RegistryErrorKind::MissingProcedure, 99}));
}

TEST(SavedPrograms, AnEmptyProgramHasEntryZero) {
    const std::string bytes = saved::save(Program());
    saved::Loaded<Program> loaded = saved::load_program(bytes);
    ASSERT_TRUE(loaded.value) << loaded.error;
    EXPECT_EQ(loaded.value->entry(), 0u);
    EXPECT_EQ(loaded.value->registry().size(), 0u);
}

// Cut short anywhere, a program is refused with a message; changed in any
// one byte, it is refused or loads into a program that saves again as it
// loaded (and nothing crashes, which the sanitizer builds watch).
TEST(SavedPrograms, DamagedDataIsRefusedCleanly) {
    const std::string bytes = saved::save(every_kind());
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        saved::Loaded<Program> loaded = saved::load_program(std::string_view(bytes).substr(0, n));
        ASSERT_FALSE(loaded.value) << n;
        EXPECT_FALSE(loaded.error.empty());
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Flips the lowest bit, the highest bit, then all eight; XOR with a nonzero mask always
        // changes the byte.
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            std::string damaged = bytes;
            damaged[i] = static_cast<char>(damaged[i] ^ flip);
            saved::Loaded<Program> loaded = saved::load_program(damaged);
            if (!loaded.value) {
                const bool located = loaded.error.find("at byte") != std::string::npos ||
                                     loaded.error.find("format version") != std::string::npos;
                EXPECT_TRUE(located) << loaded.error;
                continue;
            }
            // The altered program may differ from the original, so its own save is the yardstick:
            // loading that and saving once more must give the same bytes.
            const std::string again = saved::save(*loaded.value);
            saved::Loaded<Program> reloaded = saved::load_program(again);
            ASSERT_TRUE(reloaded.value) << reloaded.error;
            EXPECT_EQ(saved::save(*reloaded.value), again);
        }
    }
}

TEST(SavedObjects, EveryKindLoadsAsSaved) {
    // Slots count from 0, so procedure 13 sits at slot 12. The rows are copied before the
    // temporary program is destroyed.
    std::vector<MatrixRowData> rows = std::get<Matrix>(every_kind().registry().at_slot(12)).table.rows();
    // The name x is listed twice, with 1 and 2, so duplicates go through the round trip too.
    MatrixRowParts parts{{QuantityIs{1}, AttributeIs{intern("a"), TypedValue::number(1)}},
                         {{intern("x"), 1}, {intern("x"), 2}},
                         {{intern("y"), 3}}};
    const saved::Object objects[] = {
        saved::Object(demands()[1]), saved::Object(saved::NullDemandValue{}), saved::Object(ExternalObject{"é", 42}),
        saved::Object(rows), saved::Object(parts)};
    for (const saved::Object& object : objects) {
        const std::string bytes = saved::save(object);
        saved::Loaded<saved::Object> loaded = saved::load(bytes);
        ASSERT_TRUE(loaded.value) << loaded.error;
        EXPECT_EQ(loaded.value->index(), object.index());
        EXPECT_EQ(saved::save(*loaded.value), bytes);
        // Bytes of a single object must not pass for a program.
        EXPECT_FALSE(saved::load_program(bytes).value);
    }
}

}  // namespace
}  // namespace varnel
