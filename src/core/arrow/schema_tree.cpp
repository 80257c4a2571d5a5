#include "core/arrow/schema_tree.h"

#include <cstring>
#include <memory>

namespace varnel {
namespace {

std::int32_t load_int32(const char* p) noexcept {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The length of a metadata block: a count of pairs, then each key and value
// as a length and its bytes. A block with a negative count or length is no
// block anyone can read; it is not copied.
std::optional<std::size_t> metadata_length(const char* metadata) noexcept {
    const std::int32_t pairs = load_int32(metadata);
    if (pairs < 0) return std::nullopt;
    std::size_t at = sizeof(std::int32_t);
    for (std::int64_t k = 0; k < 2 * std::int64_t{pairs}; ++k) {
        const std::int32_t length = load_int32(metadata + at);
        if (length < 0) return std::nullopt;
        at += sizeof(std::int32_t) + static_cast<std::size_t>(length);
    }
    return at;
}

// What an exported node owns. Children still held (not moved out by the
// consumer) are released with it.
struct ExportedNode {
    std::string format;
    std::string name;
    std::string metadata;
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_pointers;
    ArrowSchema dictionary{};

    ~ExportedNode() {
        for (ArrowSchema& child : children) {
            if (child.release != nullptr) child.release(&child);
        }
        if (dictionary.release != nullptr) dictionary.release(&dictionary);
    }
};

void release_node(ArrowSchema* schema) noexcept {
    delete static_cast<ExportedNode*>(schema->private_data);
    schema->release = nullptr;
}

}  // namespace

SchemaTree copy_schema_tree(const ArrowSchema& schema) {
    SchemaTree tree;
    tree.format = schema.format != nullptr ? schema.format : "";
    tree.name = schema.name != nullptr ? schema.name : "";
    if (schema.metadata != nullptr) {
        if (std::optional<std::size_t> length = metadata_length(schema.metadata)) {
            tree.metadata.emplace(schema.metadata, *length);
        }
    }
    tree.flags = schema.flags;
    tree.children.reserve(static_cast<std::size_t>(schema.n_children));
    for (std::int64_t i = 0; i < schema.n_children; ++i) tree.children.push_back(copy_schema_tree(*schema.children[i]));
    if (schema.dictionary != nullptr) tree.dictionary.push_back(copy_schema_tree(*schema.dictionary));
    return tree;
}

void export_schema(const SchemaTree& tree, ArrowSchema& out) {
    auto node = std::make_unique<ExportedNode>();
    node->format = tree.format;
    node->name = tree.name;
    if (tree.metadata) node->metadata = *tree.metadata;
    node->children.resize(tree.children.size());  // released, until exported
    for (std::size_t i = 0; i < tree.children.size(); ++i) export_schema(tree.children[i], node->children[i]);
    for (ArrowSchema& child : node->children) node->child_pointers.push_back(&child);
    if (!tree.dictionary.empty()) export_schema(tree.dictionary.front(), node->dictionary);
    out = ArrowSchema{node->format.c_str(),
                      node->name.c_str(),
                      tree.metadata ? node->metadata.data() : nullptr,
                      tree.flags,
                      static_cast<std::int64_t>(node->children.size()),
                      node->children.empty() ? nullptr : node->child_pointers.data(),
                      tree.dictionary.empty() ? nullptr : &node->dictionary,
                      &release_node,
                      node.get()};
    node.release();  // the schema owns it now
}

}  // namespace varnel
