#pragma once
// The slider record that a slider item carries: a bounded position with its
// unit text and the state that drives it by actions. The item publishes
// unit, min, max and pos; the whole record is compared bytewise, so it has
// no hidden padding.

#include <array>
#include <cstdint>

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
