#pragma once
// The radio list plug-in: the stations of the service manifest's
// "setup" -> "radio" -> "station_list" (42 built-in stations until the
// manifest names others), played through a playlist.

#include <string>
#include <string_view>

#include "menu/tb_menu.hpp"
#include "server/manifest.hpp"
#include "sources/playlist.hpp"
#include "sources/source.hpp"

constexpr std::string_view radio_stream = "radio";
constexpr std::string_view radio_caption = "Halvo Radio";
constexpr std::string_view radio_image = "pictures/radio.png";

struct radio_context {
    ::source *owner = nullptr;
    ::playlist list;
    manifest_object *commit = nullptr; // the last commit, for later use
};

// Creates the plug-in of the source and registers its record.
void radio_main(::source &owner);
// Applies "setup" -> "radio" of a committed manifest (creating the default
// list when there is none) and reloads the playlist.
void radio_manifest_commit(void *context, manifest_object &commit);
// A stored station cover as the track's cover.
std::string radio_cover(std::string_view stored);

void radio_menu_browser_proc(void *context, tb_menu &menu);
void radio_menu_playing_proc(void *context, tb_menu &menu);
void radio_menu_popup_proc(void *context, tb_menu &menu);
void radio_menu_action_proc(void *context, std::span<const tb_id, 4> ids,
                            const tb_action_tokens &tokens);
