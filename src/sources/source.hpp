#pragma once
// Source services: the server's units of music supply. Each owns an audio
// transmitter, a player and a source object that hosts up to nine plug-ins
// (favourites, radio list, …), of which one at a time is the current stream
// feeding the player. The source object publishes the plug-in list, the
// playing screen and a popup to menu clients, routes actions to the
// plug-ins and publishes the service's status.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "audio/player.hpp"
#include "core/tb_task.hpp"
#include "menu/tb_menu.hpp"
#include "menu/tb_menu_player.hpp"
#include "net/tb_action.hpp"
#include "net/tb_status.hpp"
#include "server/manifest.hpp"

constexpr int source_plugin_capacity = 9;
constexpr std::size_t source_image_size = 4096;
constexpr std::size_t source_status_size = 1024;

using source_stream_proc = void (*)(void *player_ctx);
using source_commit_proc = void (*)(void *manifest_ctx, manifest_object &commit);

// What a plug-in hands the framework; copied into the source object.
struct source_plugin_record {
    void *menu_ctx = nullptr;
    tb_menu_proc browser_proc = nullptr; // its browse menu, on the browser menu
    tb_menu_proc playing_proc = nullptr; // every playing menu tick while current
    tb_menu_proc popup_proc = nullptr;
    tb_action_proc menu_action_proc = nullptr;
    void *player_ctx = nullptr;
    tb_action_proc player_action_proc = nullptr; // every action while current
    source_stream_proc stream_proc = nullptr;    // takes over the player
    void *manifest_ctx = nullptr;
    source_commit_proc manifest_commit = nullptr;
    std::string_view caption; // static texts
    std::string_view stream;
    std::array<char, source_image_size> image{};
    player_track *track = nullptr; // its name is the list's info line
};

struct source {
    tb_id id{};
    ::player *player = nullptr;
    tb_menu *browser_menu = nullptr; // window 4
    tb_menu *playing_menu = nullptr; // window 3
    tb_menu *popup_menu = nullptr;   // window 6
    tb_status_cache status_buffer{};
    std::array<source_plugin_record, source_plugin_capacity> plugins{};
    std::int32_t plugin_count = 0;
    source_plugin_record *current = nullptr; // the current stream, if any
    source_plugin_record *shown = nullptr;   // on the browser menu, null for the list
    tb_menu_player player_item{};
};

// Creates the next source service with its transmitter, player, plug-ins
// and tasks, and loads its stored manifest. The unknown id when no further
// source can be registered.
tb_id source_main(std::string_view model, std::string_view name_format);
// The source object of a service, registered with its action and status
// procs and its three menus; null when the id has no index.
source *source_init(::player &p, tb_id id);
// The source object of a local source service, or null.
source *source_of(tb_id id);
// The source object whose proc is running.
source *source_active();

// Appends a copy of the record; a tenth is ignored.
void source_plugin(source &s, const source_plugin_record &record);
// Back to the plug-in list on the browser menu.
void source_home(source &s);
// The browser path: the service's name, the shown plug-in's caption and
// extra, joined by " - ".
void source_path(source &s, std::string_view extra);
// Makes the plug-in of that stream name (or alias) current and hands it the
// player, unless it is current already. False when there is none.
bool select_stream(source &s, std::string_view name);
// Every plug-in applies its section of the committed manifest.
void source_manifest(source &s, manifest_object &commit);

// Publishes "status:name=…:stream=…:info=…:cover=…" whenever the service's
// name, info, cover or stream changes.
struct source_status_state {
    tb_id id{};
    tb_status_cache buffer{};
};
extern const tb_task_descriptor source_status_task;

// A shown text cut to a field of capacity bytes (NUL included) at a
// character boundary.
std::string_view source_fit(std::string_view text, std::size_t capacity);
