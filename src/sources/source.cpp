/*
 * Keeps one source service and one source object per service index in two fixed arrays, fills them
 * in source_main, and connects them to the menu, action, status and manifest callbacks. Menu,
 * action and status calls enter through procs that receive the source object as context and record
 * it as the active source. Each proc then either draws the plug-in list itself or passes the call
 * to a plug-in record's procs. A plug-in becomes current through select_stream, which feeds the
 * player and the playing menu, and becomes shown through show_plugin, which takes over the browser
 * menu. Manifest commits are loaded, passed to every plug-in through source_manifest, and saved
 * again.
 */
#include "sources/source.hpp"

#include <memory>
#include <string>

#include "audio/tb_audio.hpp"
#include "audio/tb_audio_tx.hpp"
#include "control/tb_action_base.hpp"
#include "core/charset.hpp"
#include "core/tb_wire.hpp"
#include "menu/tb_menu_item.hpp"
#include "net/tb_manifest.hpp"
#include "net/tb_service.hpp"
#include "server/manifest_server.hpp"
#include "sources/favorite.hpp"
#include "sources/radio.hpp"

namespace {

// Capacities come from the std::array field types of tb_menu_fields_action, so source_fit cuts
// texts to whatever those arrays hold, NUL included.
template <typename Field> constexpr std::size_t capacity_of = std::tuple_size_v<Field>;
using action_fields = tb_menu_fields_action;
constexpr std::size_t caption_size = capacity_of<decltype(action_fields::text)>;
constexpr std::size_t action_size = capacity_of<decltype(action_fields::action)>;
constexpr std::size_t image_size = capacity_of<decltype(action_fields::image)>;
constexpr std::size_t info_size = capacity_of<decltype(action_fields::info)>;
constexpr std::size_t icon_size = capacity_of<decltype(action_fields::icon)>;

// The plug-in list marks the current plug-in with this icon and every other plug-in with
// icon_other.
constexpr std::string_view icon_current = "pictures/play_white.png";
constexpr std::string_view icon_other = "pictures/play_gray.png";

// Short names that reach the online plug-ins.
struct stream_alias {
    std::string_view alias;
    std::string_view stream;
};
// select_stream uses these as second names: a requested name matches a plug-in either by the
// plug-in's own stream or by the stream this table gives for that alias.
constexpr std::array<stream_alias, 4> stream_aliases = {{
    {"airable", "airable.radios"},
    {"podcasts", "airable.feeds"},
    {"deezer", "airable.deezer"},
    {"tidal", "airable.tidal"},
}};

// One per source service index; the player runs threads and the manifest
// object is registered by address, so neither ever moves.
struct source_service {
    // The manifest handler is registered with this object's address, and its user field points at
    // the source object.
    manifest_object commit;
    tb_audio_tx_state *tx = nullptr;
    ::player player;
    ::source *object = nullptr;
};

// Both arrays are indexed by tb_id_get_service_index, and a slot stays null until source_main or
// source_init fills it. The source object is kept apart from its service so that source_of can
// find it from the id alone.
std::array<std::unique_ptr<source_service>, tb_id_max_index + 1> services;
std::array<std::unique_ptr<::source>, tb_id_max_index + 1> sources;
::source *active = nullptr;

// Returns an empty view when the name is not an alias, which select_stream reads as "no second
// name".
std::string_view stream_of_alias(std::string_view name) {
    for (const auto &entry : stream_aliases)
        if (entry.alias == name)
            return entry.stream;
    return {};
}

// Only the first plugin_count records are live; the rest of the fixed array keeps its default
// values.
std::span<source_plugin_record> plugins_of(::source &s) {
    return std::span(s.plugins).first(static_cast<std::size_t>(s.plugin_count));
}

// shown is set before source_path so that the path gains the plug-in's caption. From then on the
// browser menu draws through the plug-in's own proc until source_home restores the list.
void show_plugin(::source &s, source_plugin_record &plugin) {
    s.shown = &plugin;
    if (s.browser_menu)
        tb_menu_set_proc(*s.browser_menu, plugin.browser_proc, plugin.menu_ctx);
    source_path(s, "");
}

void browser_menu_proc(void *context, tb_menu &menu) {
    auto &s = *static_cast<::source *>(context);
    active = &s;
    // Items are rebuilt only on an update tick; any other call only records the active source.
    if (!tb_menu_test_flag(menu, tb_menu_flag_update))
        return;
    tb_menu_set_item_count(menu, s.plugin_count);
    tb_menu_set_item_index(menu, 0);
    for (auto &plugin : plugins_of(s)) {
        const bool current = &plugin == s.current;
        tb_menu_item &item = tb_menu_new_item(menu, tb_menu_kind_action);
        tb_menu_item_set_caption(item, source_fit(plugin.caption, caption_size));
        // One stream name gets a fixed connect action. Every other plug-in's item browses into it:
        // a plug-in with stream "radio" gets "browse:radio", which action_proc's browse branch
        // turns into show_plugin.
        const std::string action = plugin.stream == "spotify"
                                       ? std::string("spotify:connect;intent:spotify")
                                       : "browse:" + std::string(plugin.stream);
        tb_menu_item_set_action(item, source_fit(action, action_size));
        const std::string_view name = plugin.track ? tb_text(plugin.track->name) : "";
        tb_menu_item_set_info(item, source_fit(name, info_size));
        // Only the current plug-in that has a track shows the track's cover; every other plug-in
        // shows its static image.
        const std::string_view image =
            current && plugin.track ? tb_text(plugin.track->cover) : tb_text(plugin.image);
        tb_menu_item_set_image(item, source_fit(image, image_size));
        tb_menu_item_set_icon_action(item,
                                     source_fit("stream:" + std::string(plugin.stream), icon_size));
        tb_menu_item_set_icon(item, current ? icon_current : icon_other);
        std::string_view popup;
        if (plugin.stream == "airplay")
            popup = "airplay:popup:show:menu";
        else if (plugin.stream == "spotify")
            popup = "spotify:popup:show:menu";
        // Streams other than the two named above get an empty popup action.
        tb_menu_item_set_popup_action(item, popup);
    }
    // This runs after the items are built and resets the path to the bare service name, because
    // this proc draws only while no plug-in is shown.
    source_path(s, "");
}

void popup_menu_proc(void *context, tb_menu &menu) {
    active = static_cast<::source *>(context);
    if (tb_menu_test_flag(menu, tb_menu_flag_update))
        tb_menu_set_item_count(menu, 0);
}

void playing_menu_proc(void *context, tb_menu &menu) {
    auto &s = *static_cast<::source *>(context);
    active = &s;
    // The current plug-in's playing proc runs on every call, before the update check and before
    // the player items are filled below.
    if (s.current && s.current->playing_proc)
        s.current->playing_proc(s.current->menu_ctx, menu);
    if (!tb_menu_test_flag(menu, tb_menu_flag_update) || !s.player)
        return;
    const ::player &p = *s.player;
    tb_menu_item &player_item = tb_menu_static_item(menu, tb_menu_kind_player);
    tb_menu_item_set_action(player_item, "");
    // The three lines and the pause state go into the source's own player item, which is then
    // attached to the static player entry.
    tb_menu_player_set_line_1(s.player_item, tb_text(p.track.name));
    tb_menu_player_set_line_2(s.player_item, tb_text(p.track.info));
    tb_menu_player_set_line_3(s.player_item, tb_text(p.decoder_status));
    tb_menu_player_set_pause(s.player_item, player_is_paused(p));
    tb_menu_item_set_player(player_item, s.player_item);
    const std::string_view cover = tb_text(p.track.cover);
    tb_menu_item &artwork = tb_menu_static_item(menu, tb_menu_kind_artwork);
    tb_menu_item_set_image(artwork, source_fit(cover, image_size));
    // The same cover, cut to the service record's field, is also set as the service cover, which
    // status_task_proc reads back.
    tb_service_set_cover(s.id, source_fit(cover, tb_service_cover_size));
}

void action_proc(void *context, std::span<const tb_id, 4> ids, const tb_action_tokens &tokens) {
    auto &s = *static_cast<::source *>(context);
    active = &s;
    const std::string_view first = tokens[0];
    const std::string_view second = tokens[1];

    // Back leaves for the sender's home menu only when no plug-in is shown.
    if (first == "menu" && second == "back") {
        if (!s.shown)
            tb_action_send(ids[tb_action_sender], "menu:home");
        tb_action_ok();
    }
    // Cover moves the browser menu to the current plug-in's own menu.
    if (first == "menu" && second == "cover") {
        if (s.current)
            show_plugin(s, *s.current);
        tb_action_ok();
    }
    if (first == "stream") {
        if (select_stream(s, second))
            tb_action_ok();
        else
            tb_action_error("stream not found");
    }
    // Every action, whatever its first token, is offered to the current plug-in's player action
    // proc.
    if (s.current && s.current->player_action_proc)
        s.current->player_action_proc(s.current->player_ctx, ids, tokens);
    // show_plugin is skipped for a plug-in that is already shown, so a repeated browse does not
    // reset its path.
    if (first == "browse") {
        for (auto &plugin : plugins_of(s))
            if (plugin.stream == second && s.shown != &plugin)
                show_plugin(s, plugin);
        tb_action_ok();
    }
    // Plug-ins are matched by substring: a first token "ra" reaches a plug-in whose stream is
    // "radio". For "popup:show" the popup menu is first pointed at that plug-in's popup proc.
    if (first != "menu" && !first.empty()) {
        for (auto &plugin : plugins_of(s)) {
            if (plugin.stream.find(first) == std::string_view::npos)
                continue;
            if (second == "popup" && tokens[2] == "show" && s.popup_menu)
                tb_menu_set_proc(*s.popup_menu, plugin.popup_proc, plugin.menu_ctx);
            if (plugin.menu_action_proc)
                plugin.menu_action_proc(plugin.menu_ctx, ids, tokens);
        }
    }
    if (first == "menu" && s.shown && s.shown->menu_action_proc)
        s.shown->menu_action_proc(s.shown->menu_ctx, ids, tokens);
    if (first == "menu" && second == "home") {
        source_home(s);
        tb_action_handled();
    }
    if (first == "popup" && second == "hide")
        tb_action_handled();
    // player_pause is called for "on" while playing, for "off" while paused, and for any other
    // second token, such as "pause:toggle".
    if (first == "pause" && s.player) {
        const bool paused = player_is_paused(*s.player);
        if ((second == "on" && !paused) || (second == "off" && paused) ||
            (second != "on" && second != "off"))
            player_pause(*s.player);
        tb_action_ok();
    }
    if (first == "normalize" && s.player) {
        // Any other second token is acknowledged without changing the setting.
        if (second == "on" || second == "off")
            player_set_normalize_audio(*s.player, second == "on");
        tb_action_ok();
    }
}

void status_proc(void *context, tb_id, const char *, std::uint32_t flags) {
    auto &s = *static_cast<::source *>(context);
    active = &s;
    // A request clears the cached status. Only the publish flag goes on to push the info, the
    // stream and the menu updates.
    if (flags & tb_status_requested)
        tb_status_clear(&s.status_buffer);
    if (!(flags & tb_status_publish))
        return;
    if (s.player)
        tb_service_set_info(s.id, source_fit(tb_text(s.player->track.name), tb_service_info_size));
    // The stream is set to an empty name when no plug-in is current.
    tb_service_set_stream(s.id, s.current ? s.current->stream : std::string_view{});
    for (tb_menu *menu : {s.browser_menu, s.popup_menu, s.playing_menu})
        if (menu)
            tb_menu_update(*menu);
}

// Returns null when the menu cannot be added; the source keeps the null, and each later use checks
// for it.
tb_menu *add_menu(::source &s, std::uint32_t window, tb_menu_proc proc) {
    tb_menu *menu = tb_menu_add(s.id);
    if (menu) {
        tb_menu_set_window(*menu, window);
        tb_menu_set_proc(*menu, proc, &s);
    }
    return menu;
}

// Status record of the service

void status_service_proc(void *context, tb_service_record &record, std::uint32_t events) {
    auto &state = *static_cast<source_status_state *>(context);
    constexpr std::uint32_t shown =
        tb_event_name | tb_event_info | tb_event_cover | tb_event_stream;
    // Only changes to this service's own name, info, cover or stream trigger a status update.
    // Events for other records or other fields are ignored.
    if (record.id == state.id && (events & shown))
        tb_status_update(state.id, false);
}

void status_task_proc(void *context, tb_id, const char *, std::uint32_t flags) {
    auto &state = *static_cast<source_status_state *>(context);
    if (flags & tb_status_requested)
        tb_status_clear(&state.buffer);
    if (!(flags & tb_status_publish))
        return;
    // Zero-initialized so that each text stays NUL-terminated even if a getter leaves it
    // untouched.
    std::array<char, tb_service_name_size> name{};
    std::array<char, tb_service_stream_size> stream{};
    std::array<char, tb_service_info_size> info{};
    std::array<char, tb_service_cover_url_size> cover{};
    tb_service_get_name(state.id, name, false);
    tb_service_get_stream(state.id, stream);
    tb_service_get_info(state.id, info);
    tb_service_get_cover(state.id, cover);
    tb_status_start(state.id);
    tb_status_printf("status");
    tb_status_printf("name=%s", name.data());
    tb_status_printf("stream=%s", stream.data());
    tb_status_printf("info=%s", info.data());
    tb_status_printf("cover=%s", cover.data());
    tb_status_send(&state.buffer, tb_status_kind_status);
}

void status_init_proc(void *block, tb_id id) {
    // A null block means the task table allocated no state, and then no procs are registered.
    if (!block)
        return;
    auto &state = *static_cast<source_status_state *>(block);
    state.id = id;
    tb_service_add_proc(status_service_proc, &state, id);
    tb_status_add_proc(status_task_proc, &state, id);
}

void commit_handler(void *context, tb_id) {
    auto &service = *static_cast<source_service *>(context);
    // The stored manifest is loaded first, the plug-ins apply it only when a document was loaded
    // and a source object exists, and it is saved afterwards so that any additions made by the
    // plug-ins are stored.
    manifest_load(service.commit);
    if (service.commit.document && service.object)
        source_manifest(*service.object, service.commit);
    manifest_save(service.commit, false);
}

std::size_t index_of(tb_id id) {
    return tb_id_get_service_index(id);
}

} // namespace

// Only init_proc is set; the work happens in the service and status procs that it registers.
const tb_task_descriptor source_status_task = {
    .size = sizeof(source_status_state),
    .init_proc = status_init_proc,
    .task_proc = nullptr,
    .exec_proc = nullptr,
};

// Keeps at most capacity - 1 bytes for the NUL. With capacity 4, "héllo" becomes "hé" (1 + 2
// bytes). A capacity of 0 gives an empty view instead of wrapping around to SIZE_MAX.
std::string_view source_fit(std::string_view text, std::size_t capacity) {
    return capacity == 0 ? std::string_view{} : charset_utf8_prefix(text, capacity - 1);
}

tb_id source_main(std::string_view model, std::string_view name_format) {
    const tb_id id = tb_service_register_class(tb_class_source, "server");
    // An unknown id or a missing data block means registration failed.
    if (tb_id_is_unknown(id) || !tb_service_get_data(id))
        return tb_id_unknown();
    const std::size_t index = index_of(id);
    if (index >= services.size())
        return tb_id_unknown();

    // A slot used before (by an earlier run of the task table) is replaced
    // whole: its player stops its threads first.
    services[index].reset();
    services[index] = std::make_unique<source_service>();
    source_service &service = *services[index];
    service.tx = tb_audio_tx_of(tb_audio_add_proc(tb_audio_tx_task, id));
    tb_task_add(tb_action_base_task, id);
    // The player gets a null plug when no transmitter was added.
    player_init(service.player, service.tx ? &service.tx->plug : nullptr, id);
    // Hands what the player's threads report to the plug-ins, on this thread.
    if (auto *delivery = tb_task_add_state<player_task_state>(player_task, id))
        delivery->target = &service.player;
    service.object = source_init(service.player, id);
    service.commit.user = service.object;
    tb_task_add(source_status_task, id);
    // Favourites are registered before the radio list, so they appear in that order on the plug-in
    // list.
    if (service.object) {
        favorite_main(*service.object);
        radio_main(*service.object);
    }
    // The manifest is initialized and its commit handler added only after the plug-ins exist, so
    // any commit that manifest_server_load delivers finds them registered.
    manifest_init(service.commit, id, model, name_format, 0);
    tb_manifest_add_handler(commit_handler, &service, id, tb_manifest_key_commit);
    manifest_server_load(id);
    return id;
}

source *source_init(::player &p, tb_id id) {
    const std::size_t index = index_of(id);
    if (index >= sources.size())
        return nullptr;
    // The object's address is the context of every proc registered below; unique_ptr keeps that
    // address fixed while the slot in the array changes.
    sources[index] = std::make_unique<::source>();
    ::source &s = *sources[index];
    s.id = id;
    s.player = &p;
    tb_action_add_proc(action_proc, &s, id);
    tb_status_add_proc(status_proc, &s, id);
    s.browser_menu = add_menu(s, tb_menu_window_browser, browser_menu_proc);
    s.playing_menu = add_menu(s, tb_menu_window_playing, playing_menu_proc);
    s.popup_menu = add_menu(s, tb_menu_window_popup, popup_menu_proc);
    return &s;
}

source *source_of(tb_id id) {
    const std::size_t index = index_of(id);
    // The class, the index range, the slot and the full id are all checked, so an id of another
    // class, or one that shares only the index, gives null.
    if (tb_id_get_service_class(id) != tb_class_source || index >= sources.size() ||
        !sources[index] || sources[index]->id != id)
        return nullptr;
    return sources[index].get();
}

source *source_active() {
    // The last source object whose menu, action or status proc ran; null until any of them has
    // run.
    return active;
}

void source_plugin(::source &s, const source_plugin_record &record) {
    // Once the list is full, further records are dropped, so plugin_count never exceeds the
    // capacity and the index stays in range.
    if (s.plugin_count >= source_plugin_capacity)
        return;
    s.plugins[static_cast<std::size_t>(s.plugin_count++)] = record;
}

// Points both menus back at the list procs and clears shown; current is left alone, so the player
// keeps its stream.
void source_home(::source &s) {
    if (s.browser_menu)
        tb_menu_set_proc(*s.browser_menu, browser_menu_proc, &s);
    if (s.popup_menu)
        tb_menu_set_proc(*s.popup_menu, popup_menu_proc, &s);
    s.shown = nullptr;
}

// For example, the service name "My Music 01", a shown caption "A" and extra "B" give "My Music 01
// - A - B", cut to 255 bytes.
void source_path(::source &s, std::string_view extra) {
    std::array<char, tb_service_name_size> name{};
    tb_service_get_name(s.id, name, false);
    std::string path(tb_text(name));
    if (s.shown) {
        path += " - ";
        path += s.shown->caption;
    }
    if (!extra.empty()) {
        path += " - ";
        path += extra;
    }
    if (s.browser_menu)
        tb_menu_set_path(*s.browser_menu, source_fit(path, 256));
}

// The first matching record wins. stream_proc runs only when the plug-in changes, so selecting the
// current stream again returns true without handing over the player a second time.
bool select_stream(::source &s, std::string_view name) {
    const std::string_view aliased = stream_of_alias(name);
    for (auto &plugin : plugins_of(s)) {
        if (plugin.stream != name && (aliased.empty() || plugin.stream != aliased))
            continue;
        if (s.current != &plugin) {
            s.current = &plugin;
            if (plugin.stream_proc)
                plugin.stream_proc(plugin.player_ctx);
        }
        return true;
    }
    return false;
}

// Plug-ins are called in registration order, and those without a commit proc are skipped.
void source_manifest(::source &s, manifest_object &commit) {
    for (auto &plugin : plugins_of(s))
        if (plugin.manifest_commit)
            plugin.manifest_commit(plugin.manifest_ctx, commit);
}
