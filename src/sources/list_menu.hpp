#pragma once
// The menus of the list plug-ins (favourites, radio list): one "action"
// item per playlist entry on the browser menu and on the playing screen.

#include <string>
#include <string_view>

#include "menu/tb_menu.hpp"
#include "sources/playlist.hpp"
#include "sources/source.hpp"

// The popup action of entry i (0-based); on_playing is true for the
// playing screen.
using list_menu_popup = std::string (*)(const playlist &list, int i, bool on_playing);

struct list_menu_style {
    std::string_view stream;      // "favorite", "radio": the stream the items select
    std::string_view empty_image; // image of the one item of an empty list
    bool entry_info = false;      // the playing screen shows each entry's info
    list_menu_popup popup = nullptr;
};

// When the menu asks to be built: the entries, or one "No entries found".
void list_menu_browse(tb_menu &menu, const playlist &list, const list_menu_style &style);
// When the menu asks to be built: the entries, and the player icons of the
// source's player item with the stream as its service word.
void list_menu_playing(tb_menu &menu, ::source &owner, const playlist &list,
                       const list_menu_style &style);
