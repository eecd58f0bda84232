/*
 * Brings the stored manifests of rooms, users and sources into line with a slot count n.
 * update_manifest_mask walks the service registry and calls adapt_file for each matching service.
 * adapt_file reads that service's "<id>.kst" file, parses it and passes it to manifest_mask_adapt,
 * which rebuilds the mask with manifest_mask_text and, for rooms, the zone with
 * manifest_zone_text. A document is queued for writing only when one of these texts actually
 * changed.
 */
#include "server/manifest_mask.hpp"

#include <string>

#include "core/tb_start.hpp"
#include "net/tb_manifest.hpp"
#include "net/tb_service.hpp"
#include "server/manifest_writer.hpp"

namespace {

// Only these three service classes have their files adapted; every other registered service is
// skipped.
bool adapted_class(std::uint8_t service_class) {
    return service_class == tb_class_room || service_class == tb_class_user ||
           service_class == tb_class_source;
}

// Sets a string member when its text differs, in its place when it is a
// string already; true when it changed.
bool store(JsonNode *service, std::string_view name, const std::string &text) {
    // A string member that differs is rewritten in place, but only the first one found; duplicates
    // of that name stay. A member of another type is removed along with every other member of that
    // name, and one new string is appended.
    JsonNode *member = json_find_member(service, name);
    if (member && member->tag == JsonTag::string) {
        if (member->value.string == text)
            return false;
        member->value.string = json_mkstring(text)->value.string; // valid UTF-8, as every node text
        return true;
    }
    while ((member = json_find_member(service, name)))
        (void)json_remove_from_parent(member);
    json_append_member(service, name, json_mkstring(text));
    return true;
}

void adapt_file(tb_id id, int n) {
    const std::string path = tb_start_config().manifest + "/" + tb_id_text(id) + ".kst";
    const manifest_file file = manifest_writer_read(path);
    if (file.status != manifest_file_status::found)
        return;
    // A file that is not found, fails to parse or is not a JSON object is left untouched.
    const JsonPtr document = json_decode(file.text);
    if (!document || document->tag != JsonTag::object)
        return;
    if (!manifest_mask_adapt(document.get(), id, n))
        return;
    // Written whole through a temporary file by the store's writer, as a
    // change for the owner: the store sees the new file and commits it.
    (void)manifest_writer_queue(path, json_encode(document.get()), manifest_write::edit);
}

} // namespace

std::string manifest_mask_text(std::string_view mask, tb_id id, int n) {
    // A negative n is treated as zero, which yields an empty mask.
    if (n < 0)
        n = 0;
    const auto slots = static_cast<std::size_t>(n);
    // The stored mask is first cut to manifest_mask_max characters.
    std::string out(mask.substr(0, std::min(mask.size(), manifest_mask_max)));
    if (out.size() > slots) {
        out.resize(slots);
    } else if (out.size() < slots) {
        // Example: room mask "1100", n = 6, index 2. Padding gives "110011", and setting position
        // 2 gives "111011". The service's own position is forced to "1" only when the mask grows;
        // a mask that is cut or already has length n keeps its text.
        out.resize(slots, tb_id_get_service_class(id) == tb_class_room ? '1' : '0');
        const std::size_t index = tb_id_get_service_index(id);
        // An index at or past n has no position in the mask and is skipped.
        if (index < slots)
            out[index] = '1';
    }
    return out;
}

std::string manifest_zone_text(std::string_view zone, int n) {
    std::string out(zone);
    // Example: n = 12 with zone "0123456789" appends twenty '0's. With n > 10, a zone of 30
    // characters or more is kept as it is. With n ≤ 10, a zone of ten characters or fewer is kept
    // as it is.
    if (n > static_cast<int>(manifest_zone_short)) {
        if (out.size() < manifest_zone_long)
            out.resize(manifest_zone_long, '0');
    } else if (out.size() > manifest_zone_short) {
        out.resize(manifest_zone_short);
    }
    return out;
}

bool manifest_mask_adapt(JsonNode *document, tb_id id, int n) {
    if (!document || document->tag != JsonTag::object)
        return false;
    bool changed = false;
    JsonNode *service = json_find_member(document, "service");
    if (!service || service->tag != JsonTag::object) {
        // A missing or non-object "service" is replaced by an empty object, so the mask is then
        // built entirely from defaults.
        while (JsonNode *member = json_find_member(document, "service"))
            (void)json_remove_from_parent(member);
        service = json_append_member(document, "service", json_mkobject());
        changed = true;
    }
    // A missing or non-string mask reads as empty.
    const std::string_view mask = json_get_string(service, "mask").value_or(std::string_view{});
    changed |= store(service, "mask", manifest_mask_text(mask, id, n));
    if (tb_id_get_service_class(id) == tb_class_room) {
        const std::string_view zone = json_get_string(service, "zone").value_or(std::string_view{});
        changed |= store(service, "zone", manifest_zone_text(zone, n));
    }
    return changed;
}

void update_manifest_mask(int n) {
    // With no manifest directory configured, no file is touched.
    if (n < 1 || n > manifest_mask_max_slots)
        return;
    if (tb_start_config().manifest.empty())
        return;
    for (auto *record = tb_service_get_next(nullptr); record; record = tb_service_get_next(record))
        if (adapted_class(tb_id_get_service_class(record->id)))
            adapt_file(record->id, n);
}
