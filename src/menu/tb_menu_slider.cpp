/*
 * Drives a bounded integer position from parameter verbs. Absolute changes go through
 * tb_menu_slider_set_pos, which clamps, stops any ramp and ends relative mode. Ramp and relative
 * steps store the position directly, so their own state survives. Relative mode keeps a float
 * running value beside pos; it is seeded from pos when the mode starts and dropped by the next
 * absolute change. The ramp only moves while the owner calls tb_menu_slider_auto each tick, and
 * every entry point returns true just when pos changed, so the caller knows when to republish.
 */
#include "menu/tb_menu_slider.hpp"

#include <charconv>
#include <cmath>

#include "core/tb_wire.hpp"
#include "net/tb_action.hpp"

namespace {

// Period between ramp steps, and also the delay before the first one.
constexpr std::uint32_t ramp_ms = 200;
constexpr int memory_count = 10;
constexpr std::string_view range_error = "parameter not in range";
// The verbs accept slots 1..9; slot 0 is reachable only through direct calls to save, load and
// set_mem.
constexpr std::string_view slot_error = "parameter range 1..9";

std::int32_t clamp_pos(const tb_menu_slider &slider, std::int64_t pos) {
    // Written out rather than std::clamp, which has no defined result when a
    // record's bounds are crossed (min above max).
    if (pos < slider.min)
        return slider.min;
    if (pos > slider.max)
        return slider.max;
    return static_cast<std::int32_t>(pos);
}

// A rounded fractional position, clamped before it becomes an integer so
// that no value is out of the integer's range.
std::int32_t clamp_pos(const tb_menu_slider &slider, double pos) {
    // Written as a negated comparison so that NaN also lands on min. Callers pass ceil or floor
    // results, so the cast drops no fraction.
    if (!(pos >= static_cast<double>(slider.min)))
        return slider.min;
    if (pos > static_cast<double>(slider.max))
        return slider.max;
    return static_cast<std::int32_t>(pos);
}

// Relative steps store the position without ending the ramp or the mode.
bool store_pos(tb_menu_slider &slider, std::int32_t pos) {
    if (pos == slider.pos)
        return false;
    slider.pos = pos;
    return true;
}

// Succeeds only when the whole text is the number: "12" passes, while "12x" and " 12" fail.
template <typename T> bool parse_number(std::string_view text, T &out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size();
}

bool parse_slot(std::string_view text, int &slot) {
    return parse_number(text, slot) && slot >= 1 && slot <= 9;
}

void start_relative(tb_menu_slider &slider) {
    // Seeds only on entering the mode; later relative verbs keep working from the running value,
    // not from pos.
    if (slider.relative_active)
        return;
    slider.relative_active = true;
    slider.relative_base = static_cast<float>(slider.pos);
    slider.relative_value = slider.relative_base;
}

// Relative mode keeps a fractional position, so that sliders that receive
// the same steps keep their proportions.
bool relative(tb_menu_slider &slider, std::string_view how, std::string_view percentage) {
    const std::int64_t span = static_cast<std::int64_t>(slider.max) - slider.min;
    if (how == "plus" || how == "minus") {
        start_relative(slider);
        // The verb is answered as accepted even when the slider has no range to move through.
        tb_action_ok();
        if (span <= 0) // no range to step through
            return false;
        // The step is the seed divided by the span. With min 0, max 100 and a seed of 50, each
        // step is 0.5, so plus gives 50.5 and pos 51, then 51.0 and pos 51 unchanged, then 51.5
        // and pos 52. A slider seeded lower moves proportionally slower.
        const float step = slider.relative_base / static_cast<float>(span);
        if (how == "plus") {
            // Plus stops once the running value reaches twice max; minus stops once it is no
            // longer above min.
            if (!(slider.relative_value < 2.0f * static_cast<float>(slider.max)))
                return false;
            slider.relative_value += step;
            return store_pos(slider, clamp_pos(slider, std::ceil(double{slider.relative_value})));
        }
        if (!(slider.relative_value > static_cast<float>(slider.min)))
            return false;
        slider.relative_value -= step;
        return store_pos(slider, clamp_pos(slider, std::floor(double{slider.relative_value})));
    }
    if (how != "set")
        return false;
    double p = 0;
    if (!parse_number(percentage, p) || !std::isfinite(p)) {
        tb_action_error(range_error);
        return false;
    }
    start_relative(slider);
    tb_action_ok();
    // The percentage scales the running value: 40 with 25 becomes 50, and 40 with -10 becomes 36.
    const double product = double{slider.relative_value} * (p / 100.0);
    const float v = slider.relative_value + static_cast<float>(product);
    if (!std::isfinite(v)) // the running value would be lost
        return false;
    if (v <= 0.0f)
        return store_pos(slider, clamp_pos(slider, std::int64_t{0}));
    const double n = std::floor(double{v});
    const double near = span > 0 ? 1.0 / static_cast<double>(span) : 0.0;
    // A value within one span fraction above its floor snaps to that integer, so a tiny residue is
    // not carried into later ceil steps.
    slider.relative_value = std::fabs(double{v} - n) < near ? static_cast<float>(n) : v;
    const std::int32_t pos = clamp_pos(slider, n);
    if (n == static_cast<double>(slider.pos))
        return false;
    return store_pos(slider, pos);
}

} // namespace

void tb_menu_slider_init(tb_menu_slider &slider, std::int32_t min, std::int32_t max,
                         std::int32_t pos, std::string_view unit) {
    slider = tb_menu_slider{}; // every byte is a member, so all are zero
    slider.min = min;
    slider.max = max;
    tb_copy_text(slider.unit, unit);
    slider.pos = clamp_pos(slider, std::int64_t{pos});
    slider.relative_base = static_cast<float>(slider.pos);
    slider.relative_value = slider.relative_base;
}

bool tb_menu_slider_set_pos(tb_menu_slider &slider, std::int32_t pos) {
    // Ending both modes here means a later relative verb reseeds from the new position.
    slider.auto_mode = 0;
    slider.relative_active = false;
    return store_pos(slider, clamp_pos(slider, std::int64_t{pos}));
}

bool tb_menu_slider_set_min(tb_menu_slider &slider, std::int32_t min) {
    // Re-applying pos pulls it inside the new bounds and also stops a ramp and relative mode;
    // stored memories are not re-clamped.
    slider.min = min;
    return tb_menu_slider_set_pos(slider, slider.pos);
}

bool tb_menu_slider_set_max(tb_menu_slider &slider, std::int32_t max) {
    slider.max = max;
    return tb_menu_slider_set_pos(slider, slider.pos);
}

void tb_menu_slider_set_mem(tb_menu_slider &slider, int slot, std::int32_t value) {
    if (slot < 0 || slot >= memory_count)
        return;
    // Clamped against the bounds in force now; later bound changes leave it as stored.
    slider.memories[static_cast<std::size_t>(slot)] = clamp_pos(slider, std::int64_t{value});
}

bool tb_menu_slider_save(tb_menu_slider &slider, int slot) {
    if (slot < 0 || slot >= memory_count)
        return false;
    auto &memory = slider.memories[static_cast<std::size_t>(slot)];
    if (memory == slider.pos)
        return false;
    memory = slider.pos;
    return true;
}

bool tb_menu_slider_load(tb_menu_slider &slider, int slot) {
    if (slot < 0 || slot >= memory_count)
        return false;
    return tb_menu_slider_set_pos(slider, slider.memories[static_cast<std::size_t>(slot)]);
}

bool tb_menu_slider_action(tb_menu_slider &slider, std::string_view verb, std::string_view argument,
                           std::string_view second) {
    if (verb == "set") {
        std::int64_t value = 0;
        // Parsed in 64 bits and checked against the bounds, so an out-of-range or oversized value
        // is rejected instead of clamped.
        if (!parse_number(argument, value) || value < slider.min || value > slider.max) {
            tb_action_error(range_error);
            return false;
        }
        tb_action_ok();
        return tb_menu_slider_set_pos(slider, static_cast<std::int32_t>(value));
    }
    if (verb == "plus" || verb == "minus") {
        tb_action_ok();
        const std::int64_t step = verb == "plus" ? 1 : -1;
        // The sum is taken in 64 bits, so a pos at the int32 limit cannot overflow before
        // clamping.
        return tb_menu_slider_set_pos(slider, clamp_pos(slider, slider.pos + step));
    }
    if (verb == "save" || verb == "load") {
        int slot = 0;
        if (!parse_slot(argument, slot)) {
            tb_action_error(slot_error);
            return false;
        }
        tb_action_ok();
        if (verb == "save") {
            // Save answers ok but returns false, because only the memory changed, not the
            // position.
            tb_menu_slider_save(slider, slot);
            return false;
        }
        return tb_menu_slider_load(slider, slot);
    }
    if (verb == "auto") {
        // "plus" ramps up (mode 2) and "minus" ramps down (mode 1); "stop" is the only other
        // argument accepted.
        const std::int32_t mode = argument == "plus" ? 2 : argument == "minus" ? 1 : 0;
        if (mode == 0 && argument != "stop") {
            tb_action_error(range_error);
            return false;
        }
        tb_action_ok();
        // The first step comes one period after the verb, not at once.
        if (mode != 0 && mode != slider.auto_mode)
            tb_timer_restart(slider.auto_timer, ramp_ms);
        // Repeating the current direction leaves the timer running, so the steps keep their pace
        // instead of being pushed back.
        slider.auto_mode = mode;
        return false;
    }
    if (verb == "relative")
        return relative(slider, argument, second);
    return false;
}

bool tb_menu_slider_auto(tb_menu_slider &slider) {
    if (slider.auto_mode != 1 && slider.auto_mode != 2)
        return false;
    if (!tb_timer_expired(slider.auto_timer))
        return false;
    // The timer restarts from now, so a late tick delays the following steps rather than catching
    // up.
    tb_timer_restart(slider.auto_timer, ramp_ms);
    const std::int64_t step = slider.auto_mode == 2 ? 1 : -1;
    const std::int32_t pos = clamp_pos(slider, slider.pos + step);
    if (pos == slider.pos) {
        slider.auto_mode = 0; // at a bound the ramp stops
        return false;
    }
    // Stored directly, because tb_menu_slider_set_pos would clear auto_mode and end the ramp after
    // one step; relative mode is also left as it is.
    slider.pos = pos;
    return true;
}
