#pragma once
// The favourites plug-in: a list that users fill from the playing screen
// and rearrange from popups, kept in the service manifest's "state" ->
// "favorite" -> "favorite_list" and played through a playlist. Edits change
// the manifest and commit it here at once; the list follows through the
// commit.

#include <string>
#include <string_view>

#include "menu/tb_menu.hpp"
#include "server/manifest.hpp"
#include "sources/playlist.hpp"
#include "sources/source.hpp"

constexpr std::string_view favorite_stream = "favorite";
constexpr std::string_view favorite_image = "pictures/favorites.png";

struct favorite_context {
    ::source *owner = nullptr;
    ::playlist list;
    manifest_object *commit = nullptr; // the last commit, which edits change
};

// Creates the plug-in of the source, registers its record and its own
// action proc for the service.
void favorite_main(::source &owner);
// Applies "state" -> "favorite" of a committed manifest (creating an empty
// list when there is none) and reloads the playlist.
void favorite_manifest_commit(void *context, manifest_object &commit);
// A stored favourite cover as the track's cover.
std::string favorite_cover(std::string_view stored);

// Edits of the stored list; i and j count the list's entries from 0. Each
// saves and commits the manifest, except an add of a url already listed.
void add_favorite_track(favorite_context &favorites, const player_track &track);
void remove_favorite(favorite_context &favorites, int i);
void move_favorite_to_begin(favorite_context &favorites, int i);
void move_favorite_to_end(favorite_context &favorites, int i);
void swap_favorite(favorite_context &favorites, int i, int j);

void favorite_menu_browser_proc(void *context, tb_menu &menu);
void favorite_menu_playing_proc(void *context, tb_menu &menu);
void favorite_menu_popup_proc(void *context, tb_menu &menu);
void favorite_menu_action_proc(void *context, std::span<const tb_id, 4> ids,
                               const tb_action_tokens &tokens);
