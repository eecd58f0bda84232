/*
 * Fills a caller's player record: the three lines and the service are copied with tb_copy_text,
 * pause, repeat and shuffle become "yes" or "no", and icons holds one '0' or '1' per button
 * position.
 */
#include "menu/tb_menu_player.hpp"

#include "core/tb_wire.hpp"

void tb_menu_player_set_line_1(tb_menu_player &player, std::string_view text) {
    tb_copy_text(player.line_1, text);
}

void tb_menu_player_set_line_2(tb_menu_player &player, std::string_view text) {
    tb_copy_text(player.line_2, text);
}

void tb_menu_player_set_line_3(tb_menu_player &player, std::string_view text) {
    tb_copy_text(player.line_3, text);
}

void tb_menu_player_set_service(tb_menu_player &player, std::string_view text) {
    tb_copy_text(player.service, text);
}

void tb_menu_player_set_pause(tb_menu_player &player, bool on) {
    tb_copy_text(player.pause, on ? "yes" : "no");
}

void tb_menu_player_set_repeat(tb_menu_player &player, bool on) {
    tb_copy_text(player.repeat, on ? "yes" : "no");
}

void tb_menu_player_set_shuffle(tb_menu_player &player, bool on) {
    tb_copy_text(player.shuffle, on ? "yes" : "no");
}

// Empty positions turn into '0' first, so a zero-filled record reads "0000000" before the chosen
// position changes; a position of 7 or more stops after that step.
void tb_menu_player_set_icon(tb_menu_player &player, unsigned position, bool on) {
    for (int i = 0; i < tb_menu_player_icon_count; ++i)
        if (player.icons[static_cast<std::size_t>(i)] == '\0')
            player.icons[static_cast<std::size_t>(i)] = '0';
    if (position < tb_menu_player_icon_count)
        player.icons[position] = on ? '1' : '0';
}
