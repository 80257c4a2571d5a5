#include "core/demand/batch_attributes.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/text/text_hash.h"

namespace varnel {
namespace {

// A value's representation as two words. Where the tag has kWhole (no
// value, numbers, times, texts of up to 8 bytes) equal words mean the same
// representation; other values with equal words are compared in full.
struct IdentityKey {
    std::uint64_t word;
    std::uint64_t tag;  // the kind, a text's length and kWhole
};
constexpr std::uint64_t kWhole = std::uint64_t{1} << 63;

IdentityKey identity_key(const std::optional<ValueView>& v) noexcept {
    if (!v) return {0, kWhole};
    const std::uint64_t kind = static_cast<std::uint64_t>(v->kind) + 1;
    if (v->kind == TypedKind::Str) {
        const std::size_t n = v->text.size();
        if (n <= 8) return {text::short_text_word(v->text.data(), n), kWhole | kind | n << 8};
        return {text::text_hash(v->text), kind | (n << 8 & ~kWhole)};
    }
    switch (v->kind) {
        case TypedKind::Number: return {std::bit_cast<std::uint64_t>(v->number), kWhole | kind};
        case TypedKind::Duration:
        case TypedKind::DateTime: return {static_cast<std::uint64_t>(v->micros), kWhole | kind};
        case TypedKind::Str: break;
        case TypedKind::Reference: return {v->id ^ text::text_hash(v->text), kind};
    }
    return {0, kind};
}

// The same representation: every test that reads a value gives both one result.
bool same(const std::optional<ValueView>& a, const std::optional<ValueView>& b) noexcept {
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

// Whether testing `entries` entries costs no more than testing `rows` rows.
// Where every row of the batch was coded at once, a step's rows are mostly
// a part of them: its entries may outnumber them a little and still pay,
// as they spare the rows' reads.
bool worth_coding(std::size_t entries, std::size_t rows, bool whole_batch) noexcept {
    return entries <= (whole_batch ? 2 * rows + 32 : rows);
}

}  // namespace

bool BatchAttributes::code_values(Symbol name, Coding& coding, const CodedStorage& room,
                                  std::span<const std::uint32_t> rows) noexcept {
    std::uint8_t* known = known_ + coding.slot * demands_.size();
    if (std::all_of(rows.begin(), rows.end(), [&](std::uint32_t row) { return (known[row] & kCodeKnown) != 0; })) {
        return true;
    }
    const std::optional<ValueView>* values = column(name, rows);
    static_assert(std::has_single_bit(kTableSize));
    constexpr int kShift = 64 - std::countr_zero(kTableSize);
    // The room's arrays as locals: the stores to `known` (bytes) may alias
    // anything, and would have them loaded again for every row.
    std::uint16_t* const table = room.table;
    std::uint64_t* const keys = room.keys;
    std::optional<ValueView>* const entries = room.entries;
    std::uint16_t* const codes = room.codes;
    std::size_t count = coding.column.count;
    for (const std::uint32_t row : rows) {
        if (known[row] & kCodeKnown) continue;
        const std::optional<ValueView>& v = values[row];
        const IdentityKey key = identity_key(v);
        const std::uint64_t h = (key.word ^ key.tag * 0xff51afd7ed558ccdULL) * 0x9e3779b97f4a7c15ULL;
        for (std::size_t i = static_cast<std::size_t>(h >> kShift);; i = (i + 1) & (kTableSize - 1)) {
            const std::uint16_t at = table[i];
            if (at == 0) {
                if (count == kMaxEntries) return false;
                entries[count] = v;
                keys[kKeyWords * count] = key.word;
                keys[kKeyWords * count + 1] = key.tag;
                table[i] = static_cast<std::uint16_t>(++count);
                codes[row] = static_cast<std::uint16_t>(count - 1);
                break;
            }
            const std::uint64_t* known_key = keys + kKeyWords * (at - 1);
            if (known_key[0] == key.word && known_key[1] == key.tag && ((key.tag & kWhole) != 0 || same(entries[at - 1], v))) {
                codes[row] = static_cast<std::uint16_t>(at - 1);
                break;
            }
        }
        known[row] |= kCodeKnown;
    }
    coding.column.count = count;
    return true;
}

const CodedColumn* BatchAttributes::coded(Symbol name, std::span<const std::uint32_t> rows) noexcept {
    if (coded_storage_ == nullptr || rows.empty()) return nullptr;
    const std::size_t asked = rows.size();
    // A source by column is read for every row at once (see column()): its
    // rows are coded at once too, when a step first asks, and later steps
    // find them coded. Other sources are coded by value as steps ask.
    const bool whole = columns_ != nullptr;
    const bool from_source = whole && columns_->access.codes != nullptr;
    if (!from_source && demands_.size() < kMinCodedRows) return nullptr;
    const std::size_t slot = slot_of(name);
    if (slot == kNotKept) return nullptr;
    std::size_t c = 0;
    while (c < codings_used_ && codings_[c].slot != slot) ++c;
    if (c < codings_used_) {
        Coding& coding = codings_[c];
        if (coding.column.count == 0) return nullptr;
        if (!whole && !code_values(name, coding, coded_storage_[c], rows)) coding.column.count = 0;
        return coding.column.count > 0 && worth_coding(coding.column.count, asked, whole) ? &coding.column : nullptr;
    }
    if (codings_used_ == kCodedNames) return nullptr;
    ++codings_used_;
    const CodedStorage& room = coded_storage_[c];
    Coding& coding = codings_[c];
    coding = Coding{slot, CodedColumn{room.codes, room.entries, 0}};
    if (whole) rows = {every_row_, demands_.size()};
    if (from_source) {
        const std::size_t count =
            columns_->access.codes(columns_->source, columns_->first, name, rows, room.codes, room.entries, kMaxEntries);
        if (count == kTooManyEntries) return nullptr;  // the source found more values than a batch codes
        coding.column.count = count;
    }
    if (coding.column.count == 0) {  // the source does not code the name: by value, here
        if (demands_.size() < kMinCodedRows) return nullptr;
        std::fill_n(room.table, kTableSize, std::uint16_t{0});
        if (!code_values(name, coding, room, rows)) {
            coding.column.count = 0;
            return nullptr;
        }
    }
    return worth_coding(coding.column.count, asked, whole) ? &coding.column : nullptr;
}

}  // namespace varnel
