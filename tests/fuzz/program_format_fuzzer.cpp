// Fuzz target: loading saved objects (Program.from_bytes and pickles). Any
// input must load or be refused with a message, never crash, hang or leak.
// What loads must save into bytes that load again and save the same (a
// loaded object's saved form is a fixed point), and a loaded program whose
// executions are small must price a few demands the same with its plan as
// with the tree walk.
//
// Seeds (corpus/program_format) are the saved forms of real objects: the
// Python suite's programs of every kind, a demand, matrix builders, and the
// first rows of the example price list.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/serialize/saved.h"
#include "fuzz_check.h"

namespace varnel {
namespace {

constexpr std::uint64_t kStepBudget = 4000;

std::uint64_t saturating(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// The most steps one execution of the entry point may take, counting every
// run of every sub-procedure (a formula may name one substep many times).
std::uint64_t execution_cost(const Program& program) {
    const Registry& registry = program.registry();
    std::vector<std::uint64_t> cost(registry.size(), 1);
    for (std::uint32_t slot = 0; slot < registry.size(); ++slot) {
        const Procedure& p = registry.at_slot(slot);
        std::uint64_t total = 1;
        if (const auto* f = std::get_if<FormulaProcedure>(&p)) {
            for (const AstNode& node : f->formula.ast().nodes()) {
                if (node.tag == AstTag::Substep && node.substep <= f->procedures.size())
                    total = saturating(total, cost[f->procedures[node.substep - 1].slot]);
            }
        } else if (const auto* m = std::get_if<Matrix>(&p)) {
            total += m->table.rows().size();
        } else {
            for_each_subprocedure(p, [&](const ProcRef& r) { total = saturating(total, cost[r.slot]); });
        }
        cost[slot] = total;
    }
    return registry.size() == 0 ? 1 : cost[*registry.slot_of(program.entry())];
}

std::vector<UnitaryDemand> demands() {
    auto attrs = [](std::vector<std::pair<const char*, TypedValue>> list) {
        std::vector<UnitaryDemand::Attribute> out;
        for (auto& [name, value] : list) out.emplace_back(intern(name), std::move(value));
        return out;
    };
    const BareDateTime day{1'704'067'200'000'000};  // 2024-01-01
    return {
        UnitaryDemand(),
        UnitaryDemand(day, 2, day, attrs({{"colour", TypedValue::str("red")}, {"size", TypedValue::number(2)},
                                          {"a", TypedValue::reference({"tag", 3})}})),
        UnitaryDemand(day, 12, BareDateTime{0}, attrs({{"brand", TypedValue::str("Alder")},
                                                       {"weight", TypedValue::number(0.5)},
                                                       {"category", TypedValue::str("garden")}})),
    };
}

}  // namespace
}  // namespace varnel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    saved::Loaded<saved::Object> loaded = saved::load(input);
    saved::Loaded<Program> program = saved::load_program(input);
    FUZZ_CHECK(loaded.value.has_value() == loaded.error.empty());
    FUZZ_CHECK(!program.value || loaded.value);
    if (!loaded.value) return 0;

    const std::string bytes = saved::save(*loaded.value);
    saved::Loaded<saved::Object> again = saved::load(bytes);
    FUZZ_CHECK(again.value && again.value->index() == loaded.value->index());
    FUZZ_CHECK(saved::save(*again.value) == bytes);
    if (!program.value) return 0;

    FUZZ_CHECK(saved::save(*program.value) == bytes);
    if (execution_cost(*program.value) > kStepBudget) return 0;
    for (const UnitaryDemand& d : demands()) {
        FUZZ_CHECK(same_result(program.value->execute(d.view()), program.value->execute_reference(d.view())));
    }
    return 0;
}
