/*
 * Keeps procedures and their indices in two vectors by slot, with a hash map from index to slot.
 * Adding a procedure checks its references, then writes their slots into it, so at_slot can follow
 * them without hashing. The three containers must grow together, since a slot is a position in
 * both vectors.
 */
#include "core/model/registry.h"

#include <algorithm>

namespace varnel {
namespace {

template <class T>
void room_for_one_more(std::vector<T>& v) {
    // Doubles by hand, since reserve may allocate just what is asked: 8 full elements make room
    // for 16, so additions stay amortised constant.
    if (v.size() == v.capacity()) v.reserve(v.empty() ? 8 : v.size() * 2);
}

}  // namespace

std::optional<Registry> Registry::with_capacity(std::uint64_t capacity) {
    if (capacity > kMaxProcedures) return std::nullopt;
    // Only a hint: reserving for more than a large program needs would touch
    // gigabytes for nothing.
    constexpr std::uint64_t kMaxReserved = 1u << 20;
    const auto reserved = static_cast<std::size_t>(std::min(capacity, kMaxReserved));
    Registry registry;
    registry.procedures_.reserve(reserved);
    registry.slots_.reserve(reserved);
    registry.indices_.reserve(reserved);
    return registry;
}

std::optional<std::uint32_t> Registry::slot_of(ProcedureIndex index) const {
    if (auto it = slots_.find(index); it != slots_.end()) return it->second;
    return std::nullopt;
}

std::optional<RegistryError> Registry::has_procedure(ProcedureIndex index) const {
    if (slots_.contains(index)) return std::nullopt;
    return RegistryError{RegistryErrorKind::MissingProcedure, index};
}

std::optional<RegistryError> Registry::has_subprocedures(const Procedure& procedure) const {
    std::optional<RegistryError> error;
    for_each_subprocedure(procedure, [&](const ProcRef& ref) {
        if (!error) error = has_procedure(ref.index);
    });
    return error;
}

std::optional<RegistryError> Registry::add_procedure(ProcedureIndex index, Procedure procedure) {
    // Runs before `index` is registered, so a procedure naming its own new index fails as
    // MissingProcedure.
    if (auto e = has_subprocedures(procedure)) return e;
    if (slots_.contains(index)) return RegistryError{RegistryErrorKind::DuplicatedProcedure, index};
    if (procedures_.size() >= kMaxProcedures) return RegistryError{RegistryErrorKind::TooManyProcedures, index};
    // The check above found every index, so find cannot return end() here.
    for_each_subprocedure(procedure, [&](ProcRef& ref) { ref.slot = slots_.find(ref.index)->second; });
    const auto slot = static_cast<std::uint32_t>(procedures_.size());
    // Room first, so that a failed allocation leaves the registry as it was.
    room_for_one_more(procedures_);
    room_for_one_more(indices_);
    // The last step that can throw; if it does, no container has gained an entry.
    slots_.emplace(index, slot);
    procedures_.push_back(std::move(procedure));  // within capacity: cannot fail
    indices_.push_back(index);
    return std::nullopt;
}

}  // namespace varnel
