// A hash table from typed values to small payloads, built once and then only
// read, found by a demand's ValueView without making a TypedValue. Open
// addressing with linear probing over slots of 32 bytes, two to a cache
// line, at most half full: a slot holds the value's full hash, its payload
// and, for a number, a time or a string of up to 8 bytes, the value itself,
// so that a look-up of such a value reads about one line. Longer strings and
// references are compared with the stored value. Values are equal as typed
// values are (-0 equals +0); NaN is never a key, as it equals every number.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/text_hash.h"
#include "core/values/value_view.h"
#include "core/values/values.h"

namespace varnel {

// A hash of a value, inline: a look-up hashes a demand's value for every
// row it filters. Equal values (-0 and +0 among them) hash alike.
[[nodiscard]] inline std::uint64_t value_hash(const ValueView& v) noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(v.kind) * 0x9e3779b97f4a7c15ULL;
    switch (v.kind) {
        case TypedKind::Number: h ^= std::hash<double>{}(v.number + 0.0); break;  // -0 and +0 are equal
        case TypedKind::Str: h ^= text::text_hash(v.text); break;
        case TypedKind::Duration:
        case TypedKind::DateTime: h ^= static_cast<std::uint64_t>(v.micros); break;
        case TypedKind::Reference: h ^= text::text_hash(v.text) ^ v.id; break;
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
    // Distinct values (none NaN) with their payloads; at most 2^24 of them.
    // May throw std::bad_alloc.
    explicit ValueTable(const std::vector<std::pair<ValueView, Payload>>& items) {
        if (items.empty()) return;
        slots_.resize(2 * items.size() + 1);
        values_.reserve(items.size());
        for (const auto& [value, payload] : items) {
            const Key key = key_of(value);
            std::size_t i = home(key.hash);
            while (slots_[i].hash != 0) i = i + 1 == slots_.size() ? 0 : i + 1;
            slots_[i] = Slot{key.hash, key.bits, payload, key.form | static_cast<std::uint32_t>(values_.size())};
            values_.push_back(value_of(value));
        }
    }

    // The payload of `value`, or nullptr.
    [[nodiscard]] [[gnu::always_inline]] const Payload* find(const ValueView& value) const noexcept {
        if (slots_.empty()) return nullptr;
        const Key key = key_of(value);
        for (std::size_t i = home(key.hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
            const Slot& slot = slots_[i];
            if (slot.hash == 0) return nullptr;
            if (slot.hash != key.hash || (slot.value & kFormMask) != key.form) continue;
            if (key.form & kInline ? slot.bits == key.bits : equal(value, values_[slot.value & kIndexMask])) {
                return &slot.payload;
            }
        }
    }

private:
    // Slot::value: the value's position in values_ (24 bits), its kind, and
    // whether `bits` hold the value itself (with a short string's length).
    static constexpr std::uint32_t kIndexMask = (1u << 24) - 1;
    static constexpr std::uint32_t kFormMask = ~kIndexMask;
    static constexpr std::uint32_t kInline = 1u << 31;

    struct Slot {
        std::uint64_t hash = 0;  // 0: empty (a value hashing to 0 is stored as 1)
        std::uint64_t bits = 0;
        Payload payload{};
        std::uint32_t value = 0;
    };
    static_assert(sizeof(Slot) <= 32, "two slots to a cache line");

    struct Key {
        std::uint64_t hash;
        std::uint64_t bits;
        std::uint32_t form;  // kind << 24, kInline, short string length << 27
    };

    static Key key_of(const ValueView& v) noexcept {
        Key key{value_hash(v), 0, static_cast<std::uint32_t>(v.kind) << 24};
        if (key.hash == 0) key.hash = 1;
        switch (v.kind) {
            case TypedKind::Number: key.bits = std::bit_cast<std::uint64_t>(v.number + 0.0), key.form |= kInline; break;
            case TypedKind::Duration:
            case TypedKind::DateTime: key.bits = static_cast<std::uint64_t>(v.micros), key.form |= kInline; break;
            case TypedKind::Str:
                if (v.text.size() <= sizeof key.bits) {
                    key.bits = text::short_text_word(v.text.data(), v.text.size());
                    key.form |= kInline | static_cast<std::uint32_t>(v.text.size()) << 27;
                }
                break;
            case TypedKind::Reference: break;
        }
        return key;
    }

    // The slot a hash starts probing at: the table is at most half full and
    // its size is no power of two, so the hash is scaled onto it.
    [[nodiscard]] std::size_t home(std::uint64_t h) const noexcept {
        return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
    }

    std::vector<Slot> slots_;
    std::vector<TypedValue> values_;  // read only for long strings and references
};

}  // namespace varnel
