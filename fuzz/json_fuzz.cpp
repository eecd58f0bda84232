// Manifests and Airable/JSON-RPC answers reach the JSON parser from disk and
// the network. Checks that validation and decoding agree, that what the
// writer emits reads back as the same document, and that compact and indented
// output agree. Numbers are written with 16 significant digits, which is not
// always enough to name a double exactly: a written number reads back as a
// value within a rounding step of it, and may print one digit differently.
#include "core/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void fail(const char *what, std::string_view text) {
    std::fprintf(stderr, "json_fuzz: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// Same shape, keys and texts; numbers equal to within what 16 significant
// digits can hold (two units in the 16th digit).
bool same_document(const JsonNode *a, const JsonNode *b) {
    if (a->tag != b->tag || a->key != b->key)
        return false;
    switch (a->tag) {
    case JsonTag::null:
        return true;
    case JsonTag::boolean:
        return a->value.boolean == b->value.boolean;
    case JsonTag::string:
        return a->value.string == b->value.string;
    case JsonTag::number: {
        const double x = a->value.number;
        const double y = b->value.number;
        return x == y || std::fabs(x - y) <= 2e-15 * std::max(std::fabs(x), std::fabs(y));
    }
    case JsonTag::array:
    case JsonTag::object:
        break;
    }
    const JsonNode *ca = json_first_child(a);
    const JsonNode *cb = json_first_child(b);
    for (; ca && cb; ca = ca->next, cb = cb->next)
        if (!same_document(ca, cb))
            return false;
    return ca == nullptr && cb == nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const bool valid = json_validate(text);
    JsonPtr root = json_decode(text);
    if (valid != (root != nullptr))
        fail("json_validate and json_decode disagree", text);
    if (!root)
        return 0;

    const std::string first = json_encode(root.get());
    JsonPtr again = json_decode(first);
    if (!again)
        fail("encoded document does not decode", first);
    const std::string second = json_encode(again.get());
    JsonPtr third = json_decode(second);
    if (!third || !same_document(again.get(), third.get()))
        fail("written document reads back different", second);

    const std::string pretty = json_stringify(root.get(), "  ");
    JsonPtr from_pretty = json_decode(pretty);
    // The indented text carries the same number texts as the compact one.
    if (!from_pretty || json_encode(from_pretty.get()) != second)
        fail("indented document does not read back", pretty);
    return 0;
}
