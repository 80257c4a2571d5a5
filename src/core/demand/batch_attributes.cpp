#include "core/demand/batch_attributes.h"

namespace varnel {

const CodedColumn* BatchAttributes::coded(Symbol name, std::span<const std::uint32_t> rows) noexcept {
    if (coded_storage_ == nullptr || columns_ == nullptr || columns_->codes == nullptr || rows.empty()) return nullptr;
    const std::size_t slot = slot_of(name);
    if (slot == kNotKept) return nullptr;
    std::uint8_t* known = known_ + slot * demands_.size();
    std::size_t c = 0;
    while (c < codings_used_ && codings_[c].slot != slot) ++c;
    if (c == codings_used_) {
        if (codings_used_ == kCodedNames) return nullptr;
        ++codings_used_;
        const CodedStorage& room = coded_storage_[c];
        const std::size_t count = columns_->codes(columns_->source, columns_->first, name, rows, room.codes, room.entries,
                                                  kMaxEntries);
        codings_[c] = Coding{slot, CodedColumn{room.codes, room.entries, count}};
        if (count == 0) return nullptr;
        for (const std::uint32_t row : rows) known[row] |= kCodeKnown;
    } else {
        if (codings_[c].column.count == 0) return nullptr;
        std::uint32_t* const missing = missing_;
        std::size_t count = 0;
        for (const std::uint32_t row : rows) {
            if (!(known[row] & kCodeKnown)) missing[count++] = row;
        }
        if (count > 0) {
            const std::span<const std::uint32_t> which(missing, count);
            (void)columns_->codes(columns_->source, columns_->first, name, which, coded_storage_[c].codes, nullptr,
                                  kMaxEntries);
            for (const std::uint32_t row : which) known[row] |= kCodeKnown;
        }
    }
    const CodedColumn& column = codings_[c].column;
    return column.count <= rows.size() ? &column : nullptr;
}

}  // namespace varnel
