#pragma once
// The menu tree of a client slot: the users (window 0), rooms (window 1),
// sources (window 4, the "Home" of browsing) and volume (window 7) lists
// and a popup (window 6) for rename and password dialogs and messages, all
// served under the guest's own id; and the guest's navigation actions
// (module "menu"): selecting a room or a user, browsing, switching rooms on
// and off, choosing what plays, and the group volume. It turns a client's
// taps into joins of the service registry.

#include <array>
#include <cstdint>
#include <string_view>

#include "core/tb_task.hpp"
#include "menu/tb_menu.hpp"
#include "menu/tb_menu_server.hpp"
#include "net/tb_service.hpp"

constexpr std::int32_t menu_group_range = 40;

// A sub-menu with a sorted service list. The list keeps registry places
// (two bytes each), not records or pointers. It is sorted and built only
// while someone watches the menu, so an unwatched list costs no items.
// Entries whose change alone rebuilds only their items; more in one
// build rebuild the whole list.
constexpr int menu_list_touched_max = 8;

struct menu_list {
    tb_menu *menu;
    tb_menu_server_guest *guest;
    bool resort; // the list must be sorted again before the next build
    bool stale;  // an update came while nobody watched; build when watched
    bool whole;  // the next build rebuilds every item, not only the touched
    std::int32_t touched_count;
    // Registry places of the entries whose own record changed.
    std::array<std::uint16_t, menu_list_touched_max> touched;
    // A rebuild of every item goes in slices over ticks: the items left to
    // build and the next one (it goes round from where the last rebuild
    // was, so that changes coming faster than rebuilds leave no item behind).
    std::int32_t pass_left;
    std::int32_t pass_next;
    std::uint32_t removals_seen; // the registry's removals when the places were last checked
    std::int32_t count;
    std::array<std::uint16_t, tb_service_capacity> entries;
};

struct menu_popup_menu {
    tb_menu *menu;
    tb_menu_server_guest *guest;
};

struct menu_volume_list {
    menu_list list;
    std::int32_t group_volume; // the loudest listed room, moved by group steps
    std::int32_t group_range;
    bool group_stale; // the rooms changed since the group volume was read
};

// The state block of one slot's menu_task.
struct menu_tree_state {
    tb_menu_server_guest *guest;
    menu_list rooms;
    menu_list users;
    menu_popup_menu popup;
    menu_list sources;
    menu_volume_list volume;
};

extern const tb_task_descriptor menu_task;

// Stores the guest and creates the sub-menus (rooms, users, popup, sources,
// volume), each a menu task of the guest's id with its change procedure.
void menu_init(menu_tree_state &state, tb_menu_server_guest &guest);
// Adds the menu_task of a guest and initialises its tree; null when the
// task table is exhausted.
menu_tree_state *menu_add(tb_menu_server_guest &guest);
// Start-up: the menu server, one tree per slot, then the discovery beacon.
void menu_main(tb_id device);

// A short message (a locale text) in the guest's popup.
void menu_popup_toast(menu_popup_menu &popup, int text_index);
