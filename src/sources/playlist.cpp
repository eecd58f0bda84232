/*
 * Holds a list of entries and an index into it, feeds the current entry to the shared player and
 * reacts to the player's callbacks. Entries come from a JSON array through playlist_load, or one
 * at a time through playlist_add_track. playlist_play copies the chosen entry into the playing
 * record and hands that record to the player, with the list as callback context. Actions and the
 * end of a track move the index with wrap-around, and playlist_list publishes the entries as
 * status records.
 */
#include "sources/playlist.hpp"

#include <charconv>
#include <cstdio>
#include <string>

#include "core/charset.hpp"
#include "net/tb_device.hpp"
#include "net/tb_status.hpp"

namespace {

bool in_range(const playlist &list) {
    // True only when there is an entry to play at index.
    return list.count > 0 && list.index >= 0 && list.index < list.count;
}

// The whole word as a decimal number.
bool parse_number(std::string_view word, long &out) {
    // The whole word must be a number, with a leading minus allowed; "12a" fails the end check.
    if (word.empty())
        return false;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out);
    return error == std::errc() && end == word.data() + word.size();
}

} // namespace

void playlist_init(playlist &list, ::player *p) {
    list.player = p;
    list.tracks.clear();
    player_track_init(list.playing);
    list.count = 0;
    list.index = -1;
    charset_copy_text(list.playing.cover, playlist_default_cover);
}

void playlist_clear(playlist &list) {
    // Only the count is reset; the entry records and the index stay. The index may therefore point
    // past a shorter list until one is chosen again.
    list.count = 0;
}

void playlist_add_track(playlist &list, const player_track &track) {
    if (list.count >= playlist_capacity)
        return;
    // Records are reused: a vector that already holds 5 records, with a count of 2, refills record
    // 2 rather than growing.
    const auto at = static_cast<std::size_t>(list.count++);
    if (at >= list.tracks.size())
        list.tracks.emplace_back();
    playlist_entry &entry = list.tracks[at];
    entry.url = tb_text(track.url);
    entry.cover = tb_text(track.cover);
    entry.name = tb_text(track.name);
    entry.info = tb_text(track.info);
}

void playlist_play(playlist &list) {
    if (!in_range(list) || !list.player)
        return;
    const playlist_entry &entry = list.tracks[static_cast<std::size_t>(list.index)];
    // The record is cleared first, so no field of the previous track survives, and then filled
    // from the entry.
    player_track_init(list.playing);
    charset_copy_text(list.playing.url, entry.url);
    charset_copy_text(list.playing.cover, entry.cover);
    charset_copy_text(list.playing.name, entry.name);
    charset_copy_text(list.playing.info, entry.info);
    player_play(*list.player, list.playing, playlist_player_callback_proc, &list);
}

void playlist_stream_proc(void *context) {
    auto &list = *static_cast<playlist *>(context);
    // Replays the record handed over last, which need not be the entry at index.
    if (list.player && !player_is_mine(*list.player, &list))
        player_play(*list.player, list.playing, playlist_player_callback_proc, &list);
}

void playlist_action_proc(void *context, std::span<const tb_id, 4>,
                          const tb_action_tokens &tokens) {
    auto &list = *static_cast<playlist *>(context);
    const std::string_view verb = tokens[0];
    if (verb == "next") {
        if (list.count > 0) {
            // Wraps to the first entry after the last one; from -1 (none chosen) it also starts at
            // 0.
            list.index = list.index + 1 < list.count ? list.index + 1 : 0;
            playlist_play(list);
        }
        tb_action_ok();
    } else if (verb == "previous") {
        if (list.count > 0) {
            // Steps back, wrapping from the first entry to the last. An index of -1, or one left
            // past the end of a shorter list, also goes to the last entry. With count 3: 0 → 2, 2
            // → 1, 5 → 2.
            list.index =
                list.index > 0 && list.index <= list.count ? list.index - 1 : list.count - 1;
            playlist_play(list);
        }
        tb_action_ok();
    } else if (verb == "play") {
        if (list.count == 0) {
            tb_action_warning("playlist is empty");
            return;
        }
        long n = 1;
        // Without a number, "play" means entry 1. With count 3, "play:4" and "play:x" both report
        // out of range and change nothing.
        if (!tokens[1].empty() && !parse_number(tokens[1], n))
            n = 0; // not a number: out of range like 0
        if (n - 1 < 0 || n - 1 >= list.count) {
            tb_action_error("number out of range");
            return;
        }
        list.index = static_cast<std::int32_t>(n - 1);
        playlist_play(list);
        tb_action_ok();
    }
}

bool playlist_is_playing(const playlist &list, std::int32_t i) {
    if (i < 0 || i >= list.count || !list.player)
        return false;
    // Entries are compared by url alone, so two entries with the same url both count as playing.
    return list.tracks[static_cast<std::size_t>(i)].url == tb_text(list.player->track.url);
}

std::string playlist_cover_url(std::string_view cover) {
    // The address is searched for anywhere in the text, not only at its start. Anything else is
    // appended as it stands to the device's own URL.
    if (cover.find("http://") != std::string_view::npos ||
        cover.find("https://") != std::string_view::npos)
        return std::string(cover);
    return std::string(tb_device_own_url()) + std::string(cover);
}

void playlist_list(const playlist &list, std::string_view word) {
    if (!list.player)
        return;
    // Sends a head record with the count, then one record per entry with its 1-based index, all
    // under the player's id.
    const tb_id id = player_id(*list.player);
    const std::string w(word);
    tb_status_start(id);
    tb_status_printf("%s", w.c_str());
    tb_status_printf("list");
    tb_status_printf("count=%i", static_cast<int>(list.count));
    tb_status_send(nullptr, tb_status_kind_status);
    for (std::int32_t i = 0; i < list.count; ++i) {
        const playlist_entry &track = list.tracks[static_cast<std::size_t>(i)];
        const std::string cover = playlist_cover_url(track.cover);
        const std::string &name = track.name;
        tb_status_start(id);
        tb_status_printf("%s", w.c_str());
        tb_status_printf("list");
        tb_status_printf("index=%i", static_cast<int>(i + 1));
        tb_status_printf("name=%s", name.c_str());
        tb_status_printf("cover=%s", cover.c_str());
        tb_status_send(nullptr, tb_status_kind_status);
    }
}

bool playlist_entry_valid(const JsonNode *entry) {
    if (!entry || entry->tag != JsonTag::object)
        return false;
    const auto url = json_get_string(entry, "url");
    return url && !url->empty();
}

bool playlist_entry_track(const JsonNode *entry, playlist_cover_rule cover, player_track &out) {
    if (!playlist_entry_valid(entry))
        return false;
    player_track_init(out);
    // The name and the stored cover are cut before use, so the cover rule sees the cut cover.
    const std::string_view bound_name = charset_utf8_prefix(
        json_get_string(entry, "name").value_or(""), playlist_entry_text_size - 1);
    const std::string_view bound_cover = charset_utf8_prefix(
        json_get_string(entry, "cover").value_or(""), playlist_entry_text_size - 1);
    charset_copy_text(out.name, bound_name);
    charset_copy_text(out.url, json_get_string(entry, "url").value_or(""));
    charset_copy_text(out.cover, cover ? cover(bound_cover) : std::string(bound_cover));
    return true;
}

void playlist_load(playlist &list, const JsonNode *array, playlist_cover_rule cover) {
    // The old entries are dropped even when array is not an array, which leaves an empty list.
    playlist_clear(list);
    if (!array || array->tag != JsonTag::array)
        return;
    player_track track;
    for (const JsonNode *entry : json_children(array)) {
        // Stops after 256 loaded entries; invalid entries are skipped and not counted.
        if (list.count >= playlist_capacity)
            break;
        if (playlist_entry_track(entry, cover, track))
            playlist_add_track(list, track);
    }
}

void playlist_player_callback_proc(void *context, unsigned reason) {
    auto &list = *static_cast<playlist *>(context);
    switch (reason) {
    case player_reason_power_on:
        // On power-on with nothing chosen the first entry is taken; otherwise the chosen entry
        // plays again.
        if (list.count > 0 && list.index == -1)
            list.index = 0;
        playlist_play(list);
        break;
    case player_reason_open_error:
        if (list.player) {
            // The player's info line reports the failure. The index stays, so the list does not
            // move on by itself.
            player_set_track_info(*list.player, "Track not found");
            player_set_decoder_status(*list.player, "");
        }
        break;
    case player_reason_end_of_track:
        if (list.count > 0) {
            // The same wrap as "next".
            list.index = list.index + 1 < list.count ? list.index + 1 : 0;
            playlist_play(list);
        }
        break;
    case player_reason_stream_error:
        std::printf("player_reason_stream_error\n");
        break;
    default:
        break;
    }
}
