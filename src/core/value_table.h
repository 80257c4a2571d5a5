// A hash table from typed values to small payloads, built once and then only
// read, found by a demand's ValueView without making a TypedValue. Open
// addressing keeps a look-up to two cache lines: the slot, which holds part
// of the value's hash, and the entry, which holds the value and its payload.
// Values are equal as typed values are (-0 equals +0); NaN is never a key,
// as it equals every number.
#pragma once

#include <bit>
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
        slots_.assign(std::bit_ceil(2 * items.size() + 1), 0);
        entries_.reserve(items.size());
        for (const auto& [value, payload] : items) {
            const std::uint64_t h = value_hash(value);
            std::size_t i = h & (slots_.size() - 1);
            while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
            entries_.push_back(Entry{value_of(value), payload});
            slots_[i] = (h & kHashPart) | entries_.size();
        }
    }

    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

    // The payload of `value`, or nullptr.
    [[nodiscard]] const Payload* find(const ValueView& value) const noexcept {
        if (slots_.empty()) return nullptr;
        const std::uint64_t h = value_hash(value);
        for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) return nullptr;
            if ((slot & kHashPart) != (h & kHashPart)) continue;
            const Entry& e = entries_[(slot & ~kHashPart) - 1];
            if (equal(value, e.key)) return &e.payload;
        }
    }

private:
    static constexpr std::uint64_t kHashPart = ~std::uint64_t{0} << 32;  // the rest is the entry number plus one

    struct alignas(64) Entry {
        TypedValue key;
        Payload payload;
    };
    std::vector<std::uint64_t> slots_;  // 0: empty; at most half full
    std::vector<Entry> entries_;
};

}  // namespace varnel
