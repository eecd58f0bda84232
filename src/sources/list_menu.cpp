/*
 * Builds the browser menu and the playing-screen menu of a playlist from one shared item builder.
 * A style supplies the stream name, the image for an empty list, whether entry info shows and how
 * popup actions are made. Both entry points rebuild only when the menu carries its update flag.
 * Both number entries from 1 in their actions, which matches the playlist's "play" action.
 */
#include "sources/list_menu.hpp"

#include <array>

#include "core/tb_wire.hpp"
#include "menu/tb_menu_item.hpp"
#include "server/manifest.hpp"

namespace {

using fields = tb_menu_fields_action;
// The field capacities of a menu action record; source_fit cuts each text to fit them.
constexpr std::size_t caption_size = std::tuple_size_v<decltype(fields::text)>;
constexpr std::size_t image_size = std::tuple_size_v<decltype(fields::image)>;
constexpr std::size_t info_size = std::tuple_size_v<decltype(fields::info)>;

constexpr std::string_view icon_playing = "pictures/play_white.png";
constexpr std::string_view icon_other = "pictures/play_gray.png";

// The player buttons the list plug-ins offer, positions 0 to 4.
constexpr std::array<bool, 5> player_icons = {false, true, true, false, false};

void entry_item(tb_menu &menu, const playlist &list, int i, std::string_view action,
                std::string_view info, std::string_view popup) {
    // i must be below list.count. The caption, image and info are cut to their fields, and the
    // same action serves both the item and its icon.
    const playlist_entry &track = list.tracks[static_cast<std::size_t>(i)];
    tb_menu_item &item = tb_menu_new_item(menu, tb_menu_kind_action);
    tb_menu_item_set_caption(item, source_fit(track.name, caption_size));
    tb_menu_item_set_action(item, action);
    tb_menu_item_set_icon_action(item, action);
    tb_menu_item_set_image(item, source_fit(track.cover, image_size));
    tb_menu_item_set_info(item, source_fit(info, info_size));
    tb_menu_item_set_popup_action(item, popup);
    // The entry whose url the player shows gets the white play icon; the others get the grey one.
    tb_menu_item_set_icon(item, playlist_is_playing(list, i) ? icon_playing : icon_other);
}

} // namespace

void list_menu_browse(tb_menu &menu, const playlist &list, const list_menu_style &style) {
    if (!tb_menu_test_flag(menu, tb_menu_flag_update))
        return;
    // An empty list shows one inert item with empty actions and the style's empty image.
    if (list.count == 0) {
        tb_menu_set_item_count(menu, 1);
        tb_menu_set_item_index(menu, 0);
        tb_menu_item &item = tb_menu_new_item(menu, tb_menu_kind_action);
        tb_menu_item_set_caption(item, source_fit(locale(5), caption_size));
        tb_menu_item_set_action(item, "");
        tb_menu_item_set_icon_action(item, "");
        tb_menu_item_set_icon(item, "");
        tb_menu_item_set_info(item, "");
        tb_menu_item_set_popup_action(item, "");
        tb_menu_item_set_image(item, style.empty_image);
        return;
    }
    tb_menu_set_item_count(menu, list.count);
    tb_menu_set_item_index(menu, 0);
    // From the browser, an entry first selects the stream and then plays: entry 3 of the
    // favourites gets "stream:favorite;play:3".
    const std::string prefix = "stream:" + std::string(style.stream) + ";play:";
    for (int i = 0; i < list.count; ++i) {
        const std::string popup = style.popup ? style.popup(list, i, false) : std::string();
        entry_item(menu, list, i, prefix + std::to_string(i + 1), "", popup);
    }
}

void list_menu_playing(tb_menu &menu, ::source &owner, const playlist &list,
                       const list_menu_style &style) {
    if (!tb_menu_test_flag(menu, tb_menu_flag_update))
        return;
    tb_menu_set_item_count(menu, list.count);
    tb_menu_set_item_index(menu, 0);
    for (int i = 0; i < list.count; ++i) {
        const std::string popup = style.popup ? style.popup(list, i, true) : std::string();
        const std::string_view info =
            style.entry_info ? std::string_view(list.tracks[static_cast<std::size_t>(i)].info) : "";
        // The playing screen already runs this stream, so the action is only "play:n".
        entry_item(menu, list, i, "play:" + std::to_string(i + 1), info, popup);
    }
    // Positions 1 and 2 are switched on; the others are off.
    for (unsigned position = 0; position < player_icons.size(); ++position)
        tb_menu_player_set_icon(owner.player_item, position, player_icons[position]);
    tb_menu_player_set_service(owner.player_item, style.stream);
}
