#pragma once
// The slider record that a slider item carries: a bounded position with its
// unit text and the state that drives it by actions. The item publishes
// unit, min, max and pos; the whole record is compared bytewise, so it has
// no hidden padding.

#include <array>
#include <cstdint>
#include <string_view>

#include "core/tb_task.hpp"

struct tb_menu_slider {
    std::array<char, 16> unit;
    std::int32_t min;
    std::int32_t max;
    std::int32_t pos;
    std::array<std::int32_t, 10> memories;
    std::int32_t auto_mode; // 0 stopped, 1 ramp down, 2 ramp up
    tb_timer auto_timer;
    bool relative_active;
    std::array<std::uint8_t, 3> reserved; // explicit, so that every byte is set
    float relative_base;
    float relative_value;
};
static_assert(sizeof(tb_menu_slider) == 92, "tb_menu_slider must have no implicit padding");

// Zeroes the record and sets bounds, unit (cut to 15 characters) and the
// position (clamped); relative mode starts from that position.
void tb_menu_slider_init(tb_menu_slider &slider, std::int32_t min, std::int32_t max,
                         std::int32_t pos, std::string_view unit);
// An absolute change: stops the ramp, ends relative mode and stores pos
// clamped to the bounds. True when the position changed.
bool tb_menu_slider_set_pos(tb_menu_slider &slider, std::int32_t pos);
// Sets a bound and re-applies the position through tb_menu_slider_set_pos.
bool tb_menu_slider_set_min(tb_menu_slider &slider, std::int32_t min);
bool tb_menu_slider_set_max(tb_menu_slider &slider, std::int32_t max);
// Memory slot 0..9 := value clamped to the bounds; other slots are ignored.
void tb_menu_slider_set_mem(tb_menu_slider &slider, int slot, std::int32_t value);
// Slot 0..9 := the position; true when the memory changed.
bool tb_menu_slider_save(tb_menu_slider &slider, int slot);
// Position := slot 0..9 (an absolute change); true when it changed.
bool tb_menu_slider_load(tb_menu_slider &slider, int slot);
// One parameter verb ("set", "plus", "minus", "save", "load", "auto",
// "relative") with its arguments, answered through the action being
// handled. Unknown verbs are left alone without an answer. True when the
// position changed.
bool tb_menu_slider_action(tb_menu_slider &slider, std::string_view verb, std::string_view argument,
                           std::string_view second);
// One 200 ms ramp step when due; the ramp stops at a bound. Called by the
// owner every tick; true when the position changed.
bool tb_menu_slider_auto(tb_menu_slider &slider);
