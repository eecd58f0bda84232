#pragma once
// The small list player shared by the list-based plug-ins (favourites and
// the radio list): up to 256 tracks, the entry playing, the step to the
// next entry at the end of a track, the restart when rooms listen again,
// the actions "next", "previous" and "play", and the list as status records.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/player.hpp"
#include "core/json.hpp"
#include "net/tb_action.hpp"

constexpr std::int32_t playlist_capacity = 256;
constexpr std::string_view playlist_default_cover = "pictures/favorites.png";

// A list entry holds its texts as they would stand in a track record
// (already cut to the record's fields), but only as long as they are: the
// radio list's 42 defaults in every source service would otherwise cost
// 8.7 KB per entry, most of it zeroes.
struct playlist_entry {
    std::string url;
    std::string cover;
    std::string name;
    std::string info;
};

struct playlist {
    ::player *player = nullptr;
    // Entries 0 .. count - 1; the records are made as entries arrive (up to
    // 256) and kept when the list is replaced.
    std::vector<playlist_entry> tracks;
    player_track playing; // last handed to the player; the plug-in's track
    std::int32_t count = 0;
    std::int32_t index = -1; // the current entry, -1 until one is chosen
};

// Zeroes the record, keeps the player, no entry chosen, default cover.
void playlist_init(playlist &list, ::player *p);
// Empties the list; the chosen index stays.
void playlist_clear(playlist &list);
// Appends a copy; ignored when the list is full.
void playlist_add_track(playlist &list, const player_track &track);
// Plays the current entry when there is one.
void playlist_play(playlist &list);
// The plug-ins' stream proc: takes the player back with the entry played
// last, unless the player is the playlist's already.
void playlist_stream_proc(void *list);
// The plug-ins' player action proc: "next", "previous", "play[:n]".
void playlist_action_proc(void *list, std::span<const tb_id, 4> ids,
                          const tb_action_tokens &tokens);
// Entry i's url is the url the player shows.
bool playlist_is_playing(const playlist &list, std::int32_t i);
// Publishes the list as status records of the player's service: a head
// "<word>:list:count=N", then one "<word>:list:index=i:name=…:cover=…" per
// entry.
void playlist_list(const playlist &list, std::string_view word);
// The player callback of the playlist.
void playlist_player_callback_proc(void *list, unsigned reason);

// Turns the cover stored with a list entry into the track's cover.
using playlist_cover_rule = std::string (*)(std::string_view stored);
constexpr std::size_t playlist_entry_text_size = 256; // name and stored cover, NUL included

// An entry of a stored list is an object with a non-empty "url" string;
// "name" and "cover" read as empty unless they are strings. Texts are cut
// at character boundaries: the name and the stored cover to 255 bytes, the
// url to its field.
bool playlist_entry_valid(const JsonNode *entry);
bool playlist_entry_track(const JsonNode *entry, playlist_cover_rule cover, player_track &out);
// The list replaced by the valid entries of array (the first 256 of them);
// anything else in it is passed over and left as it is.
void playlist_load(playlist &list, const JsonNode *array, playlist_cover_rule cover);

// A cover as clients can fetch it: a full web address unchanged, a path
// relative to the web root behind the device's web base URL.
std::string playlist_cover_url(std::string_view cover);
