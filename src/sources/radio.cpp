/*
 * Runs each service's radio-list plug-in on the shared playlist and list menus. The stations live
 * in the manifest's "setup" -> "radio" -> "station_list", with the built-in stations as a
 * fallback, and are loaded into the playlist on each commit. Unlike the favourites, nothing here
 * edits the list. The only popup action it produces is the favourites' add popup, for the station
 * now playing.
 */
#include "sources/radio.hpp"

#include <array>
#include <memory>

#include "core/tb_wire.hpp"
#include "net/tb_status.hpp"
#include "sources/list_menu.hpp"
#include "sources/radio_stations.hpp"

namespace {

// Written as the station list's size next to a rebuilt list.
constexpr int station_size = playlist_capacity;

// One context per service index, filled by radio_main.
std::array<std::unique_ptr<radio_context>, tb_id_max_index + 1> radios;

// Only the entry the player is playing offers a popup, on both menus, and that popup is the
// favourites' add popup.
std::string popup_action(const playlist &list, int i, bool) {
    return playlist_is_playing(list, i) ? "favorite:popup:show:add" : "";
}

constexpr list_menu_style style = {
    .stream = radio_stream,
    .empty_image = radio_image,
    .entry_info = true,
    .popup = popup_action,
};

// Builds the built-in stations as objects in the form playlist_load reads: name, url and cover
// strings.
JsonPtr default_stations() {
    JsonPtr list = json_mkarray();
    for (const radio_station &station : default_station_list) {
        JsonPtr entry = json_mkobject();
        json_append_member(entry.get(), "name", json_mkstring(station.name));
        json_append_member(entry.get(), "url", json_mkstring(station.url));
        json_append_member(entry.get(), "cover", json_mkstring(station.cover));
        json_append_element(list.get(), std::move(entry));
    }
    return list;
}

} // namespace

std::string radio_cover(std::string_view stored) {
    if (stored.empty())
        return std::string(radio_image);
    // A station's picture is a file name of the radio's cover folder; one
    // given as a full web address is taken as it is.
    if (stored.starts_with("http://") || stored.starts_with("https://"))
        return std::string(stored);
    return "coverart/radio/" + std::string(stored);
}

void radio_main(::source &owner) {
    const std::size_t index = tb_id_get_service_index(owner.id);
    // Services with an index beyond the table, or without a player, get no plug-in.
    if (index >= radios.size() || !owner.player)
        return;
    radios[index] = std::make_unique<radio_context>();
    radio_context &radio = *radios[index];
    radio.owner = &owner;
    playlist_init(radio.list, owner.player);

    source_plugin_record record;
    // Player procs work on the playlist, and menu and manifest procs on the radio context; the
    // playlist procs are the same ones the favourites use.
    record.menu_ctx = &radio;
    record.browser_proc = radio_menu_browser_proc;
    record.playing_proc = radio_menu_playing_proc;
    record.popup_proc = radio_menu_popup_proc;
    record.menu_action_proc = radio_menu_action_proc;
    record.player_ctx = &radio.list;
    record.player_action_proc = playlist_action_proc;
    record.stream_proc = playlist_stream_proc;
    record.manifest_ctx = &radio;
    record.manifest_commit = radio_manifest_commit;
    record.caption = radio_caption;
    record.stream = radio_stream;
    tb_copy_text(record.image, radio_image);
    record.track = &radio.list.playing;
    source_plugin(owner, record);
}

void radio_manifest_commit(void *context, manifest_object &commit) {
    auto &radio = *static_cast<radio_context *>(context);
    // The stations come from "setup", not "state"; without a setup, the commit is only remembered.
    radio.commit = &commit;
    if (!commit.setup)
        return;
    JsonNode *section = manifest_default_member(commit.setup, "radio");
    const JsonNode *stations = json_find_member(section, "station_list");
    if (!stations || stations->tag != JsonTag::array) {
        // Missing, or of no use as a list: the built-in stations.
        manifest_replace_member(section, "station_list", default_stations());
        manifest_replace_int(section, "station_size", station_size);
        // The list is looked up again, so the newly placed array is the one loaded.
        stations = json_find_member(section, "station_list");
    }
    // Each commit reloads the whole playlist, while the chosen index stays.
    playlist_load(radio.list, stations, radio_cover);
    if (radio.owner)
        tb_status_update(radio.owner->id, false);
}

void radio_menu_browser_proc(void *context, tb_menu &menu) {
    auto &radio = *static_cast<radio_context *>(context);
    list_menu_browse(menu, radio.list, style);
}

void radio_menu_playing_proc(void *context, tb_menu &menu) {
    auto &radio = *static_cast<radio_context *>(context);
    if (radio.owner)
        list_menu_playing(menu, *radio.owner, radio.list, style);
}

void radio_menu_popup_proc(void *, tb_menu &menu) {
    // The radio's popup menu itself is left without items.
    if (tb_menu_test_flag(menu, tb_menu_flag_update))
        tb_menu_set_item_count(menu, 0);
}

void radio_menu_action_proc(void *context, std::span<const tb_id, 4>,
                            const tb_action_tokens &tokens) {
    auto &radio = *static_cast<radio_context *>(context);
    if (tokens[0] == radio_stream && tokens[1] == "popup" && tokens[2] == "show") {
        // Only asks the popup menu to update; the action is marked handled even without an owner
        // or a popup menu.
        if (radio.owner && radio.owner->popup_menu)
            tb_menu_update(*radio.owner->popup_menu);
        tb_action_handled();
    } else if (tokens[0] == radio_stream && tokens[1] == "list") {
        // As with the favourites, the action is acknowledged before the list records are
        // published.
        tb_action_ok();
        playlist_list(radio.list, radio_stream);
    } else if (tokens[0] == "menu" && tokens[1] == "back") {
        if (radio.owner)
            source_home(*radio.owner);
        tb_action_handled();
    }
}
