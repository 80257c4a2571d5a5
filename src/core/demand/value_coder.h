// Coding a batch's values by their representation: each distinct value gets
// a code, 0, 1, ... in the order the values come, so that a test that reads
// only the value runs once per code. The representation is the kind and the
// bits (-0 and +0, and each NaN, have codes of their own; texts are equal
// byte for byte), so every test gives two values of one code one result.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/text/text_hash.h"
#include "core/values/value_view.h"

namespace varnel {

class ValueCoder {
public:
    static constexpr std::size_t kTableSize = 512;
    static constexpr std::size_t kMaxEntries = kTableSize / 2;  // the table stays at most half full
    static constexpr std::size_t kKeyWords = 2;
    // Coding by value pays for this many rows or more.
    static constexpr std::size_t kMinRows = 64;
    // code() when the value would be entry `max`.
    static constexpr std::size_t kFull = SIZE_MAX;

    // `table`: kTableSize slots, zeroed for a new coding; `keys`: kKeyWords
    // per entry; `entries`: the values of the codes, up to `max` (at most
    // kMaxEntries); `count`: the entries they already hold.
    ValueCoder(std::uint16_t* table, std::uint64_t* keys, std::optional<ValueView>* entries, std::size_t max,
               std::size_t count = 0) noexcept
        : table_(table), keys_(keys), entries_(entries), max_(max < kMaxEntries ? max : kMaxEntries), count_(count) {}

    // The table and keys of one coding done in a single call (on its stack).
    struct Room {
        std::uint16_t table[kTableSize] = {};
        std::uint64_t keys[kKeyWords * kMaxEntries];
    };
    ValueCoder(Room& room, std::optional<ValueView>* entries, std::size_t max) noexcept
        : ValueCoder(room.table, room.keys, entries, max) {}

    [[nodiscard]] std::size_t count() const noexcept { return count_; }

    // The code of `v`, new or known; kFull when it would be one too many.
    std::size_t code(const std::optional<ValueView>& v) noexcept {
        return find(key_of(v), [&](const std::optional<ValueView>& e) noexcept { return same(e, v); },
                    [&]() noexcept { return v; });
    }
    // code() of a text, without making its value first.
    std::size_t code_text(std::string_view t) noexcept {
        return find(text_key(t), [&](const std::optional<ValueView>& e) noexcept { return text::same_text(e->text, t); },
                    [&]() noexcept { return text_value(t); });
    }
    // code_text() of a text of at most 8 bytes whose padded_text_word() the
    // caller has.
    std::size_t code_short_text(std::string_view t, std::uint64_t word) noexcept {
        return find({word, short_text_tag(t.size())}, [](const std::optional<ValueView>&) noexcept { return true; },
                    [&]() noexcept { return text_value(t); });
    }

private:
    // A value's representation as two words. Where the tag has kWhole (no
    // value, numbers, times, texts of up to 8 bytes) equal words mean the
    // same representation; other values with equal words are compared in
    // full.
    struct Key {
        std::uint64_t word;
        std::uint64_t tag;  // the kind, a text's length and kWhole
    };
    static constexpr std::uint64_t kWhole = std::uint64_t{1} << 63;

    static std::uint64_t kind_tag(TypedKind kind) noexcept { return static_cast<std::uint64_t>(kind) + 1; }

    static std::uint64_t short_text_tag(std::size_t n) noexcept { return kWhole | kind_tag(TypedKind::Str) | n << 8; }
    static std::optional<ValueView> text_value(std::string_view t) noexcept {
        return ValueView::of_str(t.empty() ? std::string_view() : t);
    }

    static Key text_key(std::string_view t) noexcept {
        const std::size_t n = t.size();
        if (n <= 8) return {text::padded_text_word(t.data(), n), short_text_tag(n)};
        return {text::text_hash(t), kind_tag(TypedKind::Str) | (n << 8 & ~kWhole)};
    }

    static Key key_of(const std::optional<ValueView>& v) noexcept {
        if (!v) return {0, kWhole};
        switch (v->kind) {
            case TypedKind::Str: return text_key(v->text);
            case TypedKind::Number: return {std::bit_cast<std::uint64_t>(v->number), kWhole | kind_tag(v->kind)};
            case TypedKind::Duration:
            case TypedKind::DateTime: return {static_cast<std::uint64_t>(v->micros), kWhole | kind_tag(v->kind)};
            case TypedKind::Reference: return {v->id ^ text::text_hash(v->text), kind_tag(v->kind)};
        }
        return {0, kind_tag(v->kind)};
    }

    static bool same(const std::optional<ValueView>& a, const std::optional<ValueView>& b) noexcept {
        if (!a || !b) return !a && !b;
        if (a->kind != b->kind) return false;
        switch (a->kind) {
            case TypedKind::Number: return std::bit_cast<std::uint64_t>(a->number) == std::bit_cast<std::uint64_t>(b->number);
            case TypedKind::Duration:
            case TypedKind::DateTime: return a->micros == b->micros;
            case TypedKind::Str: return text::same_text(a->text, b->text);
            case TypedKind::Reference: return a->id == b->id && text::same_text(a->text, b->text);
        }
        return false;
    }

    template <class Same, class Make>
    std::size_t find(Key key, Same&& same_value, Make&& make) noexcept {
        static_assert(std::has_single_bit(kTableSize));
        constexpr int kShift = 64 - std::countr_zero(kTableSize);
        // The tag's bits sit low and in the top bit: the product carries the low ones to the slot's bits.
        const std::uint64_t h = (key.word ^ key.tag) * 0x9e3779b97f4a7c15ULL;
        for (std::size_t i = static_cast<std::size_t>(h >> kShift);; i = (i + 1) & (kTableSize - 1)) {
            const std::uint16_t at = table_[i];
            if (at == 0) {
                if (count_ == max_) return kFull;
                entries_[count_] = make();  // assigned whole: `entries` may be raw working memory
                keys_[kKeyWords * count_] = key.word;
                keys_[kKeyWords * count_ + 1] = key.tag;
                table_[i] = static_cast<std::uint16_t>(++count_);
                return count_ - 1;
            }
            const std::uint64_t* known = keys_ + kKeyWords * (at - 1);
            if (known[0] == key.word && known[1] == key.tag && ((key.tag & kWhole) != 0 || same_value(entries_[at - 1]))) {
                return at - 1u;
            }
        }
    }

    std::uint16_t* table_;
    std::uint64_t* keys_;
    std::optional<ValueView>* entries_;
    std::size_t max_;
    std::size_t count_;
};

}  // namespace varnel
