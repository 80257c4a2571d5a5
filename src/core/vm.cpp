/*
 * Keeps a map from index to slot beside two vectors read by slot, and grows all three by one entry
 * per registration. Registering resolves the index in each sub-procedure reference to a slot,
 * which works because the targets must already be there. Execution builds a fresh Process over the
 * const registry for each call, runs it, then moves its result out.
 */
#include "core/vm.h"

#include <algorithm>

#include "core/process.h"

namespace varnel {
namespace {

template <class T>
void room_for_one_more(std::vector<T>& v) {
    // Doubles a full vector (0 to 8, then 16, 32), because reserving one place at a time could
    // move every element on each call.
    if (v.size() == v.capacity()) v.reserve(v.empty() ? 8 : v.size() * 2);
}

}  // namespace

std::optional<VM> VM::with_capacity(std::uint64_t capacity) {
    if (capacity > kMaxProcedures) return std::nullopt;
    // Only a hint: reserving for more than a large program needs would touch
    // gigabytes for nothing.
    constexpr std::uint64_t kMaxReserved = 1u << 20;
    const auto reserved = static_cast<std::size_t>(std::min(capacity, kMaxReserved));
    VM vm;
    vm.procedures_.reserve(reserved);
    vm.slots_.reserve(reserved);
    vm.indices_.reserve(reserved);
    return vm;
}

std::optional<std::uint32_t> VM::slot_of(ProcedureIndex index) const {
    if (auto it = slots_.find(index); it != slots_.end()) return it->second;
    return std::nullopt;
}

std::optional<VMError> VM::has_procedure(ProcedureIndex index) const {
    if (slots_.contains(index)) return std::nullopt;
    return VMError{VMErrorKind::MissingProcedure, index};
}

std::optional<VMError> VM::has_subprocedures(const Procedure& procedure) const {
    std::optional<VMError> error;
    // The visitor returns nothing and so cannot stop the visit; the test keeps the first error
    // from being overwritten by a later one.
    for_each_subprocedure(procedure, [&](const ProcRef& ref) {
        if (!error) error = has_procedure(ref.index);
    });
    return error;
}

std::optional<VMError> VM::add_procedure(ProcedureIndex index, Procedure procedure) {
    if (auto e = has_subprocedures(procedure)) return e;
    if (slots_.contains(index)) return VMError{VMErrorKind::DuplicatedProcedure, index};
    if (procedures_.size() >= kMaxProcedures) return VMError{VMErrorKind::TooManyProcedures, index};
    // has_subprocedures found each of these indices, so find() cannot give end(). A procedure
    // naming its own index was refused there as missing, since that index is not in the map yet.
    for_each_subprocedure(procedure, [&](ProcRef& ref) { ref.slot = slots_.find(ref.index)->second; });
    const auto slot = static_cast<std::uint32_t>(procedures_.size());
    // Room first, so that a failed allocation leaves the registry as it was.
    room_for_one_more(procedures_);
    room_for_one_more(indices_);
    slots_.emplace(index, slot);
    procedures_.push_back(std::move(procedure));  // within capacity: cannot fail
    indices_.push_back(index);
    return std::nullopt;
}

ProcessResult VM::execute(const UnitaryDemand& demand, ProcedureIndex index) const {
    Process process(*this, index);
    process.execute(demand.view());
    return std::move(process).take_result();
}

}  // namespace varnel
