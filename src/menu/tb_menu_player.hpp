#pragma once
// The player record of a player item and its builders. The builders fill a
// caller's record and mark nothing; tb_menu_item_set_player publishes it.

#include <array>
#include <string_view>

struct tb_menu_player {
    std::array<char, 256> line_1;
    std::array<char, 256> line_2;
    std::array<char, 256> line_3;
    std::array<char, 16> service;
    std::array<char, 8> pause;   // "yes" or "no"
    std::array<char, 8> repeat;  // "yes" or "no"
    std::array<char, 8> shuffle; // "yes" or "no"
    std::array<char, 8> icons;   // seven "0"/"1", one per button position 0..6
};

constexpr int tb_menu_player_icon_count = 7;

void tb_menu_player_set_line_1(tb_menu_player &player, std::string_view text);
void tb_menu_player_set_line_2(tb_menu_player &player, std::string_view text);
void tb_menu_player_set_line_3(tb_menu_player &player, std::string_view text);
void tb_menu_player_set_service(tb_menu_player &player, std::string_view text);
void tb_menu_player_set_pause(tb_menu_player &player, bool on);
void tb_menu_player_set_repeat(tb_menu_player &player, bool on);
void tb_menu_player_set_shuffle(tb_menu_player &player, bool on);
// Turns the icon at position (0..6) on or off; unset positions read "0".
// Positions above 6 change nothing but that normalisation.
void tb_menu_player_set_icon(tb_menu_player &player, unsigned position, bool on);
