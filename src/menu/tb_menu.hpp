#pragma once
// Menus: a numbered list of items owned by one service and published item
// by item, as JSON objects in menu answer packets, to the parties that
// watch it. An owner creates a menu as a task of its own id, installs a
// procedure that (re)builds the items and only sets values; the menu task
// decides what travels.

#include <array>
#include <cstdint>
#include <string_view>

#include "core/tb_id.hpp"
#include "core/tb_task.hpp"
#include "menu/tb_menu_item.hpp"

struct tb_menu;
using tb_menu_proc = void (*)(void *context, tb_menu &menu);

constexpr int tb_menu_item_capacity = 4096;
constexpr int tb_menu_guest_capacity = 64;
constexpr int tb_menu_page_size = 100;
// Items are stored in blocks allocated on first use, so that a menu costs
// memory for the items it has held, not for its capacity.
constexpr int tb_menu_block_size = 16;
constexpr int tb_menu_block_count = tb_menu_item_capacity / tb_menu_block_size;

// Request flags, seen by the procedure through tb_menu_test_flag.
constexpr std::uint32_t tb_menu_flag_update = 1;
constexpr std::uint32_t tb_menu_flag_page = 2;

enum tb_menu_window : std::uint32_t {
    tb_menu_window_users = 0,
    tb_menu_window_rooms = 1,
    tb_menu_window_room = 2,
    tb_menu_window_playing = 3,
    tb_menu_window_browser = 4,
    tb_menu_window_room_second = 5,
    tb_menu_window_popup = 6,
    tb_menu_window_volume = 7,
    tb_menu_window_user = 8,
};

enum tb_menu_request_code : std::uint16_t {
    tb_menu_code_keep = 1,
    tb_menu_code_refresh = 2,
    tb_menu_code_page = 3,
    tb_menu_code_popup = 4,
};

enum tb_menu_popup_value : std::int32_t {
    tb_menu_popup_none = 0,
    tb_menu_popup_dialog = 2,
    tb_menu_popup_message = 3,
};

struct tb_menu_item_block {
    std::array<tb_menu_item, tb_menu_block_size> items;
};

struct tb_menu_guest {
    tb_id id;
    std::int32_t ttl; // seconds left
};

// The state block of a menu task (zero-filled at creation). What every
// tick looks at comes first, so that a quiet menu costs a cache line or two
// of the system thread's time, not one per member.
struct tb_menu {
    std::uint32_t request_flags;
    std::uint32_t flags_seen;
    tb_menu_proc procedure;
    void *context;
    tb_id id;
    std::uint32_t window;
    tb_timer guest_timer;
    tb_timer busy_delay_timer;
    tb_timer busy_hold_timer;
    tb_timer popup_timer;
    std::int32_t guest_count;
    bool prepare_pending;
    bool publish_pending;
    bool busy_shown;
    bool busy;
    bool held; // the list is being rebuilt over ticks: nothing leaves yet
    // Raised by every item of the menu that becomes publish-now and by the
    // menu's own marks; the transmitter looks at the items only while a
    // change is not yet examined (scan_left positions of the list).
    std::uint32_t marks;
    std::uint32_t marks_examined;
    std::int32_t scan_left;
    std::int32_t scroll_id;
    std::int32_t page_start;
    std::int32_t popup;
    std::int32_t item_count;
    std::int32_t item_index;
    std::int32_t send_cursor;
    std::size_t packet_length;
    std::array<tb_menu_guest, tb_menu_guest_capacity> guests;
    std::array<char, tb_menu_json_max + 1> packet_text;
    // Not owned: blocks live for the process in the module's pool; null
    // until an item of the block is first used.
    std::array<tb_menu_item_block *, tb_menu_block_count> blocks;
    std::array<tb_menu_item, 5> static_items; // artwork, busy, path, player, spare
};

extern const tb_task_descriptor tb_menu_task;

// Creates a menu task with the owner's id; null when the task table or the
// memory is exhausted (logged by the task table).
tb_menu *tb_menu_add(tb_id id);

// Installs the procedure; the count returns to 0 and an update is requested.
void tb_menu_set_proc(tb_menu &menu, tb_menu_proc procedure, void *context);
void tb_menu_set_window(tb_menu &menu, std::uint32_t window);
void tb_menu_update(tb_menu &menu);
void tb_menu_cancel(tb_menu &menu);
// Holds back what the menu would send (its prepare, items and publish) while
// its procedure rebuilds a changed list over several ticks, so that the
// list leaves as one round once it is whole, as a list built in one tick
// does; statics and a popup wait too.
void tb_menu_hold(tb_menu &menu, bool held);
// True when every bit of mask was requested before this tick's procedure call.
bool tb_menu_test_flag(const tb_menu &menu, std::uint32_t mask);
// A new count (clamped to 4096) re-sends the whole list; the same count
// changes nothing.
void tb_menu_set_item_count(tb_menu &menu, int n);
void tb_menu_set_item_index(tb_menu &menu, int i);
// The item at the insertion cursor, created afresh when its kind differs;
// the cursor advances. Beyond 4096 items: the spare slot.
tb_menu_item &tb_menu_new_item(tb_menu &menu, std::uint32_t kind);
// List item i, or the spare slot when i is out of the list's range.
tb_menu_item &tb_menu_get_item(tb_menu &menu, int i);
// The static slot of artwork, busy, path or player; other kinds share the
// spare slot.
tb_menu_item &tb_menu_static_item(tb_menu &menu, std::uint32_t kind);
void tb_menu_set_path(tb_menu &menu, std::string_view text);
void tb_menu_scroll_to(tb_menu &menu, int i);
// Publishes a popup value (dialog or message) for 10 s and tells the
// watchers of the menu's window about it.
void tb_menu_popup(tb_menu &menu, std::int32_t value);
// Called every tick with the backend's busy state: the busy item shows
// after 400 ms of busy calls and goes off 100 ms after the last one.
void tb_menu_set_busy(tb_menu &menu, bool busy);

int tb_menu_get_item_count(const tb_menu &menu);
// First index of the page last asked for (read when flag bit 1 is seen).
int tb_menu_get_page_start(const tb_menu &menu);
tb_id tb_menu_get_id(const tb_menu &menu);
std::uint32_t tb_menu_get_window(const tb_menu &menu);

// Menu requests; nothing is sent to the unknown id.
void tb_menu_request(tb_id requester, tb_id target, std::uint32_t window, std::uint16_t code);
void tb_menu_paging(tb_id requester, tb_id target, std::uint32_t window, int start);
