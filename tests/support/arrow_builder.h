// Hand-made Arrow C Data structures for the engine tests and the fuzzer.
// The builder owns every buffer, list and structure it makes, each buffer in
// an allocation of exactly its size (so that AddressSanitizer sees a read
// past it); a release callback only marks its structure released.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/arrow/arrow_abi.h"

namespace varnel::testing {

class ArrowBuilder {
public:
    // A buffer holding a copy of `bytes` bytes at `data`.
    const void* buffer(const void* data, std::size_t bytes) {
        buffers_.push_back(std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bytes]));
        if (bytes > 0) std::memcpy(buffers_.back().get(), data, bytes);
        return buffers_.back().get();
    }
    template <class T>
    const void* buffer(const std::vector<T>& items) {
        return buffer(items.data(), items.size() * sizeof(T));
    }
    // A bitmap with bit i set where bits[i].
    const void* bitmap(const std::vector<bool>& bits) {
        std::vector<std::uint8_t> bytes((bits.size() + 7) / 8);
        for (std::size_t i = 0; i < bits.size(); ++i) {
            if (bits[i]) bytes[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        }
        return buffer(bytes);
    }

    ArrowArray* array(std::int64_t length, std::vector<const void*> buffers, std::vector<ArrowArray*> children = {},
                      ArrowArray* dictionary = nullptr) {
        buffer_lists_.push_back(std::move(buffers));
        array_children_.push_back(std::move(children));
        std::vector<const void*>& b = buffer_lists_.back();
        std::vector<ArrowArray*>& c = array_children_.back();
        arrays_.push_back(ArrowArray{length, 0, 0, static_cast<std::int64_t>(b.size()), static_cast<std::int64_t>(c.size()),
                                     b.empty() ? nullptr : b.data(), c.empty() ? nullptr : c.data(), dictionary,
                                     &release_array, nullptr});
        return &arrays_.back();
    }

    ArrowSchema* schema(std::string format, std::string name, std::vector<ArrowSchema*> children = {},
                        ArrowSchema* dictionary = nullptr) {
        strings_.push_back(std::move(format));
        const char* f = strings_.back().c_str();
        strings_.push_back(std::move(name));
        const char* n = strings_.back().c_str();
        schema_children_.push_back(std::move(children));
        std::vector<ArrowSchema*>& c = schema_children_.back();
        schemas_.push_back(ArrowSchema{f, n, nullptr, 0, static_cast<std::int64_t>(c.size()),
                                       c.empty() ? nullptr : c.data(), dictionary, &release_schema, nullptr});
        return &schemas_.back();
    }

private:
    static void release_array(ArrowArray* a) { a->release = nullptr; }
    static void release_schema(ArrowSchema* s) { s->release = nullptr; }

    std::deque<std::unique_ptr<std::uint8_t[]>> buffers_;
    std::deque<std::vector<const void*>> buffer_lists_;
    std::deque<std::vector<ArrowArray*>> array_children_;
    std::deque<ArrowArray> arrays_;
    std::deque<std::string> strings_;
    std::deque<std::vector<ArrowSchema*>> schema_children_;
    std::deque<ArrowSchema> schemas_;
};

}  // namespace varnel::testing
