/*
 * Keeps one favourites context per service, whose list lives in the manifest's JSON and is
 * mirrored into a playlist for playing and for the menus. Popup and menu actions reach action_proc
 * or favorite_menu_action_proc, which turn 1-based entry numbers into 0-based indexes and call the
 * edit functions. Each edit changes the JSON of the last commit in place and then saves it. The
 * playlist itself changes only when favorite_manifest_commit reloads it from that JSON.
 * favorite_main must run first, so that the context exists and the commit callback is registered.
 */
#include "sources/favorite.hpp"

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/player.hpp"
#include "core/tb_wire.hpp"
#include "menu/tb_menu_item.hpp"
#include "net/tb_manifest.hpp"
#include "net/tb_status.hpp"
#include "sources/list_menu.hpp"

namespace {

// The stored list takes no more entries than the playlist can load, so every valid stored entry
// can appear in the menus.
constexpr int favorite_size = playlist_capacity;

// One context per service index; favorite_main fills the slot, and the registered procs receive a
// raw pointer to it.
std::array<std::unique_ptr<favorite_context>, tb_id_max_index + 1> favorites_of;

// The browser menu gets an edit popup with the 1-based number that entry_number expects (i = 0
// gives "favorite:popup:show:edit:1"). The playing screen gets none, so edits start only from the
// browser.
std::string edit_popup(const playlist &, int i, bool on_playing) {
    return on_playing ? std::string() : "favorite:popup:show:edit:" + std::to_string(i + 1);
}

constexpr list_menu_style style = {
    .stream = favorite_stream,
    .empty_image = favorite_image,
    .entry_info = false,
    .popup = edit_popup,
};

// A word that is a whole decimal number from 1 on.
std::optional<int> entry_number(std::string_view word) {
    // from_chars accepts a leading minus, so n < 1 rejects "-3" as well as "0". A trailing "3x"
    // fails the end check, and an empty word is rejected before n is used.
    int n = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), n);
    if (word.empty() || error != std::errc() || end != word.data() + word.size() || n < 1)
        return std::nullopt;
    return n;
}

JsonNode *stored_list(favorite_context &favorites) {
    // Before the first commit there is no document to edit, so every edit does nothing up to save,
    // which returns as well.
    if (!favorites.commit)
        return nullptr;
    JsonNode *section = json_find_member(favorites.commit->state, "favorite");
    JsonNode *list = json_find_member(section, "favorite_list");
    return list && list->tag == JsonTag::array ? list : nullptr;
}

// Entry i of the list as the playlist counts them: only valid entries
// count, so that what a menu shows and what an edit changes agree.
JsonNode *stored_entry(JsonNode *list, int i) {
    if (i < 0)
        return nullptr;
    // Invalid entries are skipped without using up the count: with [valid A, invalid, valid B], i
    // = 1 yields B.
    for (JsonNode *entry : json_children(list))
        if (playlist_entry_valid(entry) && i-- == 0)
            return entry;
    return nullptr;
}

void write_entry(JsonNode *entry, const player_track &track) {
    json_replace_string(entry, "type", "track");
    json_replace_string(entry, "name", tb_text(track.name));
    json_replace_string(entry, "url", tb_text(track.url));
    json_replace_string(entry, "cover", tb_text(track.cover));
}

// Stores and commits the edited document. A document the manifest refuses
// as too large is taken back to the last commit, so that the refused edit
// cannot ride along with a later one.
void save(favorite_context &favorites) {
    if (!favorites.commit || !favorites.commit->document)
        return;
    manifest_object &commit = *favorites.commit;
    // The encoded document plus one byte must stay under commit.limit; with a limit of 100, a
    // 99-byte encoding does not fit. The check comes before manifest_save, and its result decides
    // whether to roll back afterwards.
    const bool fits = json_encode(commit.document.get()).size() + 1 < commit.limit;
    manifest_save(commit, true);
    if (fits)
        return;
    // When no last commit can be read, the local commit is set to an empty text.
    std::string_view last;
    const std::string text = tb_manifest_read_commit(commit.id, last) ? std::string(last) : "";
    tb_manifest_local_commit(commit.id, text);
}

void show_popup(favorite_context &favorites, const tb_action_tokens &tokens) {
    // Without an owner or a popup menu nothing is shown, and the caller still marks the action
    // handled.
    tb_menu *menu = favorites.owner ? favorites.owner->popup_menu : nullptr;
    if (!menu)
        return;
    struct button {
        int text;
        std::string action;
    };
    std::vector<button> buttons;
    // tokens[3] is the popup kind and tokens[4] the 1-based entry number. Edit and delete need a
    // valid number, add takes none, and any other kind shows nothing. The numbers in the buttons
    // are locale text ids.
    const std::string_view kind = tokens[3];
    const auto n = entry_number(tokens[4]);
    if (kind == "add") {
        buttons.push_back({19, "popup:hide;favorite:add:playing"});
    } else if (kind == "edit" && n) {
        const std::string entry = "popup:hide;favorite:" + std::to_string(*n);
        // The delete button opens a second popup whose only button carries the actual remove, so a
        // removal takes two presses.
        buttons = {{22, entry + ":left"},
                   {23, entry + ":right"},
                   {24, entry + ":begin"},
                   {25, entry + ":end"},
                   {20, "popup:hide;favorite:popup:show:delete:" + std::to_string(*n)}};
    } else if (kind == "delete" && n) {
        buttons.push_back({21, "popup:hide;favorite:" + std::to_string(*n) + ":remove"});
    } else {
        return;
    }
    // The item count is set before the items are created, and each caption is cut by source_fit to
    // 64.
    tb_menu_set_item_count(*menu, static_cast<int>(buttons.size()));
    tb_menu_set_item_index(*menu, 0);
    for (const auto &b : buttons) {
        tb_menu_item &item = tb_menu_new_item(*menu, tb_menu_kind_button);
        tb_menu_item_set_caption(item, source_fit(locale(b.text), 64));
        tb_menu_item_set_action(item, b.action);
    }
    tb_menu_popup(*menu, tb_menu_popup_dialog);
}

// Sees every action of the service; acts on "favorite:add:playing" and
// "favorite:<n>:<verb>".
void action_proc(void *context, std::span<const tb_id, 4>, const tb_action_tokens &tokens) {
    auto &favorites = *static_cast<favorite_context *>(context);
    // Actions of other streams, and unknown verbs, return without tb_action_handled, which leaves
    // them for other procs.
    if (tokens[0] != favorite_stream)
        return;
    if (tokens[1] == "add" && tokens[2] == "playing") {
        if (favorites.list.player)
            add_favorite_track(favorites, favorites.list.player->track);
        tb_action_handled();
        return;
    }
    const auto n = entry_number(tokens[1]);
    if (!n)
        return;
    // The 1-based number becomes a 0-based index. "left" on entry 1 asks for index -1, and "right"
    // on the last entry asks for one past the end; in both cases stored_entry finds nothing, so
    // the list stays as it is.
    const int i = *n - 1;
    const std::string_view verb = tokens[2];
    if (verb == "remove")
        remove_favorite(favorites, i);
    else if (verb == "left")
        swap_favorite(favorites, i - 1, i);
    else if (verb == "right")
        swap_favorite(favorites, i, i + 1);
    else if (verb == "begin")
        move_favorite_to_begin(favorites, i);
    else if (verb == "end")
        move_favorite_to_end(favorites, i);
    else
        return;
    tb_action_handled();
}

} // namespace

std::string favorite_cover(std::string_view stored) {
    if (stored.empty())
        return std::string(favorite_image);
    // A web address, or a path under coverart/ or pictures/, is kept unchanged. This lets covers
    // written back by swap_favorite pass through again: "x.png" becomes "coverart/radio/x.png" on
    // load and stays so when it is read a second time.
    for (const std::string_view kept : {"http://", "https://", "coverart/", "pictures/"})
        if (stored.starts_with(kept))
            return std::string(stored);
    return "coverart/radio/" + std::string(stored);
}

void favorite_main(::source &owner) {
    const std::size_t index = tb_id_get_service_index(owner.id);
    // Services with an index beyond the table, or without a player, get no plug-in.
    if (index >= favorites_of.size() || !owner.player)
        return;
    favorites_of[index] = std::make_unique<favorite_context>();
    favorite_context &favorites = *favorites_of[index];
    favorites.owner = &owner;
    playlist_init(favorites.list, owner.player);
    // The action proc is registered for the whole service, in addition to the menu action proc in
    // the record below.
    tb_action_add_proc(action_proc, &favorites, owner.id);

    // Player-side procs get the playlist as context; menu and manifest procs get the favourites
    // context.
    source_plugin_record record;
    record.menu_ctx = &favorites;
    record.browser_proc = favorite_menu_browser_proc;
    record.playing_proc = favorite_menu_playing_proc;
    record.popup_proc = favorite_menu_popup_proc;
    record.menu_action_proc = favorite_menu_action_proc;
    record.player_ctx = &favorites.list;
    record.player_action_proc = playlist_action_proc;
    record.stream_proc = playlist_stream_proc;
    record.manifest_ctx = &favorites;
    record.manifest_commit = favorite_manifest_commit;
    record.caption = locale(18);
    record.stream = favorite_stream;
    tb_copy_text(record.image, favorite_image);
    record.track = &favorites.list.playing;
    source_plugin(owner, record);
}

void favorite_manifest_commit(void *context, manifest_object &commit) {
    auto &favorites = *static_cast<favorite_context *>(context);
    // The commit is remembered even without a state, because stored_list checks it later.
    favorites.commit = &commit;
    if (!commit.state)
        return;
    JsonNode *section = manifest_default_member(commit.state, "favorite");
    const JsonNode *list = json_find_member(section, "favorite_list");
    // A missing or non-array list is replaced by an empty array together with its size. The list
    // is then looked up again to get the new array.
    if (!list || list->tag != JsonTag::array) {
        manifest_replace_member(section, "favorite_list", json_mkarray());
        manifest_replace_int(section, "favorite_size", favorite_size);
        list = json_find_member(section, "favorite_list");
    }
    playlist_load(favorites.list, list, favorite_cover);
    if (favorites.owner)
        tb_status_update(favorites.owner->id, false);
}

void add_favorite_track(favorite_context &favorites, const player_track &track) {
    JsonNode *list = stored_list(favorites);
    const std::string_view url = tb_text(track.url);
    if (!list || url.empty())
        return;
    int count = 0;
    // Only valid entries count toward the limit and are checked for a duplicate url. A duplicate
    // returns before save, so nothing is committed.
    for (const JsonNode *entry : json_children(list)) {
        if (!playlist_entry_valid(entry))
            continue;
        if (json_get_string(entry, "url") == url)
            return;
        ++count;
    }
    // A full list could not show the new entry.
    if (count >= favorite_size)
        return;
    // New entries go at the end; the playlist shows them only once favorite_manifest_commit
    // reloads it.
    JsonNode *entry = json_append_element(list, json_mkobject());
    write_entry(entry, track);
    save(favorites);
}

void remove_favorite(favorite_context &favorites, int i) {
    if (JsonNode *entry = stored_entry(stored_list(favorites), i))
        (void)json_remove_from_parent(entry);
    // save runs even when no entry matched.
    save(favorites);
}

void move_favorite_to_begin(favorite_context &favorites, int i) {
    JsonNode *list = stored_list(favorites);
    if (JsonNode *entry = stored_entry(list, i))
        json_prepend_element(list, json_remove_from_parent(entry));
    save(favorites);
}

void move_favorite_to_end(favorite_context &favorites, int i) {
    JsonNode *list = stored_list(favorites);
    if (JsonNode *entry = stored_entry(list, i))
        json_append_element(list, json_remove_from_parent(entry));
    save(favorites);
}

void swap_favorite(favorite_context &favorites, int i, int j) {
    JsonNode *list = stored_list(favorites);
    JsonNode *a = stored_entry(list, i);
    JsonNode *b = stored_entry(list, j);
    player_track track_a, track_b;
    // Both entries must read as tracks. Their name, url and cover are then exchanged in place
    // through write_entry, and the nodes and any other members stay where they are. The covers
    // written are the ones favorite_cover produced.
    if (a && b && playlist_entry_track(a, favorite_cover, track_a) &&
        playlist_entry_track(b, favorite_cover, track_b)) {
        write_entry(a, track_b);
        write_entry(b, track_a);
    }
    save(favorites);
}

void favorite_menu_browser_proc(void *context, tb_menu &menu) {
    auto &favorites = *static_cast<favorite_context *>(context);
    list_menu_browse(menu, favorites.list, style);
}

void favorite_menu_playing_proc(void *context, tb_menu &menu) {
    auto &favorites = *static_cast<favorite_context *>(context);
    if (favorites.owner)
        list_menu_playing(menu, *favorites.owner, favorites.list, style);
}

void favorite_menu_popup_proc(void *, tb_menu &) {
    // The popup actions build the popup themselves.
}

void favorite_menu_action_proc(void *context, std::span<const tb_id, 4>,
                               const tb_action_tokens &tokens) {
    auto &favorites = *static_cast<favorite_context *>(context);
    // "favorite:popup:show:…" builds the popup here. "favorite:list" is acknowledged first and
    // then publishes the list as status records. "menu:back" returns to the source's home menu.
    if (tokens[0] == favorite_stream && tokens[1] == "popup" && tokens[2] == "show") {
        show_popup(favorites, tokens);
        tb_action_handled();
    } else if (tokens[0] == favorite_stream && tokens[1] == "list") {
        tb_action_ok();
        playlist_list(favorites.list, favorite_stream);
    } else if (tokens[0] == "menu" && tokens[1] == "back") {
        if (favorites.owner)
            source_home(*favorites.owner);
        tb_action_handled();
    }
}
