#pragma once
// Menu items: the 18 kinds, their setters (an item is marked for publishing
// only when a value really changes) and the JSON object each one is sent as.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/tb_id.hpp"
#include "menu/tb_menu_login.hpp"
#include "menu/tb_menu_player.hpp"
#include "menu/tb_menu_slider.hpp"

enum tb_menu_kind : std::uint32_t {
    tb_menu_kind_none = 0,
    tb_menu_kind_text = 1,
    tb_menu_kind_action = 2,
    tb_menu_kind_slider = 3,
    tb_menu_kind_artwork = 4,
    tb_menu_kind_busy = 5,
    tb_menu_kind_event = 6,
    tb_menu_kind_choice = 7,
    tb_menu_kind_button = 8,
    tb_menu_kind_edit = 9,
    tb_menu_kind_caption = 10,
    tb_menu_kind_spacer = 11,
    tb_menu_kind_rocker = 12,
    tb_menu_kind_password = 13,
    tb_menu_kind_player = 14,
    tb_menu_kind_path = 15,
    tb_menu_kind_login = 16,
    tb_menu_kind_check = 17,
    tb_menu_kind_link = 18,
};
constexpr std::uint32_t tb_menu_kind_count = 19; // kinds 0..18

enum tb_menu_publish : std::uint32_t {
    tb_menu_publish_clean = 0,
    tb_menu_publish_now = 1,
    tb_menu_publish_paged = 2, // sent when its page is asked for
};

// The event record of an event item; its texts' meaning is the clients'.
struct tb_menu_event {
    std::array<char, 4> mode;
    std::array<char, 6> time;
    std::array<char, 18> days;
    std::int32_t volume;
};

// The record handed to tb_menu_item_set_choice: the selected entry, then
// the choices text.
struct tb_menu_choice {
    std::int32_t selected;
    std::array<char, 768> text;
};

// The fields of each kind; an item holds only those of its own kind.
struct tb_menu_fields_text { // kinds text, path
    std::array<char, 256> text;
};
struct tb_menu_fields_action {
    std::array<char, 64> text;
    std::array<char, 128> action;
    std::array<char, 320> image;
    std::int32_t state;
    std::array<char, 64> info;
    std::array<char, 64> icon;
    std::array<char, 64> icon_action;
    std::array<char, 64> popup_action;
};
struct tb_menu_fields_slider {
    std::array<char, 64> text;
    std::array<char, 128> action;
    tb_menu_slider slider;
};
struct tb_menu_fields_artwork {
    std::array<char, 320> image;
};
struct tb_menu_fields_busy {
    std::int32_t state;
};
struct tb_menu_fields_event {
    std::array<char, 128> action;
    tb_menu_event event;
};
struct tb_menu_fields_choice {
    std::array<char, 128> action;
    std::int32_t selected;
    std::array<char, 768> choices;
};
struct tb_menu_fields_button { // kinds button, rocker
    std::array<char, 64> text;
    std::array<char, 128> action;
};
struct tb_menu_fields_edit {
    std::array<char, 64> text;
    std::array<char, 128> action;
    std::int32_t state;
};
struct tb_menu_fields_caption {
    std::array<char, 128> text;
};
struct tb_menu_fields_password {
    std::array<char, 256> caption;
    std::array<char, 128> action;
};
struct tb_menu_fields_player {
    std::array<char, 128> action;
    tb_menu_player player;
};
struct tb_menu_fields_login {
    std::array<char, 256> caption;
    std::array<char, 128> action;
    tb_menu_login login;
};
struct tb_menu_fields_check {
    std::array<char, 128> action;
    std::array<char, 256> caption;
    std::uint8_t checked;
};
struct tb_menu_fields_link {
    std::array<char, 128> text;
    std::array<char, 128> action;
    std::array<char, 512> url;
};

// Only the member that belongs to the item's kind is ever read; it is made
// the active one whenever the item is given a kind.
union tb_menu_fields {
    tb_menu_fields() : busy{} {}
    tb_menu_fields_text text;
    tb_menu_fields_action action;
    tb_menu_fields_slider slider;
    tb_menu_fields_artwork artwork;
    tb_menu_fields_busy busy;
    tb_menu_fields_event event;
    tb_menu_fields_choice choice;
    tb_menu_fields_button button;
    tb_menu_fields_edit edit;
    tb_menu_fields_caption caption;
    tb_menu_fields_password password;
    tb_menu_fields_player player;
    tb_menu_fields_login login;
    tb_menu_fields_check check;
    tb_menu_fields_link link;
};

struct tb_menu_item {
    std::int32_t id;       // its list index; 0 for static items
    std::uint32_t kind;    // tb_menu_kind; 0 = empty slot
    std::uint32_t publish; // tb_menu_publish
    // The change count of the menu that holds the item, raised whenever the
    // item becomes publish-now, so that the menu looks at its items only
    // after a change; null for an item outside a menu.
    std::uint32_t *marks = nullptr;
    tb_menu_fields fields;
};

// Zero-fills the item and gives it id and kind (publish state clean); the
// item stays with its menu.
void tb_menu_item_reset(tb_menu_item &item, std::int32_t id, std::uint32_t kind);

// Setters: each applies only to the kinds that have the field and marks the
// item publish-now only when the stored value changes.
void tb_menu_item_set_caption(tb_menu_item &item, std::string_view text);
void tb_menu_item_set_action(tb_menu_item &item, std::string_view text);
void tb_menu_item_set_image(tb_menu_item &item, std::string_view text);
void tb_menu_item_set_info(tb_menu_item &item, std::string_view text);
void tb_menu_item_set_icon(tb_menu_item &item, std::string_view text);
void tb_menu_item_set_icon_action(tb_menu_item &item, std::string_view text);
void tb_menu_item_set_popup_action(tb_menu_item &item, std::string_view text);
void tb_menu_item_set_state(tb_menu_item &item, std::int32_t value);
void tb_menu_item_set_slider(tb_menu_item &item, const tb_menu_slider &slider);
void tb_menu_item_set_event(tb_menu_item &item, const tb_menu_event &event);
void tb_menu_item_set_choice(tb_menu_item &item, const tb_menu_choice &choice);
void tb_menu_item_set_player(tb_menu_item &item, const tb_menu_player &player);
void tb_menu_item_set_login(tb_menu_item &item, const tb_menu_login &login);
void tb_menu_item_set_checked(tb_menu_item &item, bool checked);
void tb_menu_item_set_url(tb_menu_item &item, std::string_view text);
void tb_menu_item_publish_now(tb_menu_item &item);
void tb_menu_item_publish_paged(tb_menu_item &item);

// The largest object a menu answer can carry, without its NUL.
constexpr std::size_t tb_menu_json_max = 1023;

// One JSON object of the menu protocol under construction. Members are
// written while they fit; length counts every character the object needs,
// also those that did not fit, so that an over-long object is known by its
// true length and dropped whole.
struct tb_menu_json {
    std::array<char, tb_menu_json_max + 1> area;
    std::size_t length;
};

void tb_menu_json_begin(tb_menu_json &json, std::uint32_t window, std::string_view opcode);
void tb_menu_json_int(tb_menu_json &json, std::string_view name, std::int64_t value);
// An escaped text member.
void tb_menu_json_string(tb_menu_json &json, std::string_view name, std::string_view text);
// An action member: escaped like a text; an action that does not start with
// "#" is addressed to the menu's owner as "#<id>:<action>".
void tb_menu_json_action(tb_menu_json &json, std::string_view name, std::string_view action,
                         tb_id id);
// Closes the object with "}" and a line feed. Returns its text, or an empty
// view when it is longer than tb_menu_json_max (the error is logged with
// its true length and the object is dropped).
std::string_view tb_menu_json_end(tb_menu_json &json, tb_id id);

// The object of an item of any kind (empty view for kind 0 or when dropped).
std::string_view tb_menu_item_json(const tb_menu_item &item, std::uint32_t window, tb_id id,
                                   tb_menu_json &json);

// Writes text into out as a JSON string body: '"' and '\' behind a
// backslash, line feed as "\n", other control bytes dropped; a character is
// written only while it fits with the terminating NUL. Returns the text.
std::string_view tb_menu_escape(std::string_view text, std::span<char> out);
