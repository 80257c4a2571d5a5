// A hash table from typed values to small payloads, built once and then only
// read, found by a demand's ValueView without making a TypedValue. Open
// addressing with linear probing over slots of one cache line each, which
// hold the value and its payload, keeps a look-up to about one line. Values
// are equal as typed values are (-0 equals +0); NaN is never a key, as it
// equals every number.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value_view.h"
#include "core/values.h"

namespace varnel {

[[nodiscard]] inline std::uint64_t value_hash(const ValueView& v) noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(v.kind) * 0x9e3779b97f4a7c15ULL;
    switch (v.kind) {
        case TypedKind::Number: h ^= std::hash<double>{}(v.number + 0.0); break;  // -0 and +0 are equal
        case TypedKind::Str: h ^= std::hash<std::string_view>{}(v.text); break;
        case TypedKind::Duration:
        case TypedKind::DateTime: h ^= static_cast<std::uint64_t>(v.micros); break;
        case TypedKind::Reference: h ^= std::hash<std::string_view>{}(v.text) ^ v.id; break;
    }
    // Spreads the bits: times, ids and whole numbers differ in few of them.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

template <class Payload>
class ValueTable {
public:
    ValueTable() = default;
    // Distinct values (none NaN) with their payloads. May throw std::bad_alloc.
    explicit ValueTable(const std::vector<std::pair<ValueView, Payload>>& items) {
        if (items.empty()) return;
        slots_.resize(2 * items.size() + 1);
        for (const auto& [value, payload] : items) {
            std::size_t i = home(value_hash(value));
            while (slots_[i].used) i = i + 1 == slots_.size() ? 0 : i + 1;
            slots_[i] = Slot{value_of(value), payload, true};
        }
    }

    // The payload of `value`, or nullptr.
    [[nodiscard]] const Payload* find(const ValueView& value) const noexcept {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = home(value_hash(value));; i = i + 1 == slots_.size() ? 0 : i + 1) {
            const Slot& slot = slots_[i];
            if (!slot.used) return nullptr;
            if (equal(value, slot.key)) return &slot.payload;
        }
    }

private:
    // A value, its payload and whether the slot is taken share one cache
    // line, so that a look-up reads one line (two when it probes past it).
    struct alignas(64) Slot {
        TypedValue key;
        Payload payload{};
        bool used = false;
    };
    static_assert(sizeof(Slot) == 64, "a slot fills one cache line");

    // The slot a hash starts probing at: the table is at most half full and
    // its size is no power of two, so the hash is scaled onto it.
    [[nodiscard]] std::size_t home(std::uint64_t h) const noexcept {
        return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
    }

    std::vector<Slot> slots_;
};

}  // namespace varnel
