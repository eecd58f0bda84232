#pragma once
// The task table, millisecond timers, the wall-clock time record and the
// absolute-schedule helpers of the two core threads.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>

#include "core/tb_id.hpp"
#include "core/tb_mutex.hpp"
#include "core/tb_wire.hpp"

using tb_init_proc = void (*)(void *state, tb_id id);
using tb_task_proc = void (*)(void *state, std::uint32_t tick_ms);
using tb_exec_proc = void (*)(void *state, const tb_packet &packet);

struct tb_task_descriptor {
    std::int64_t size = -1; // bytes of the zero-filled state block; -1: none
    tb_init_proc init_proc = nullptr;
    tb_task_proc task_proc = nullptr;
    tb_exec_proc exec_proc = nullptr;
    // The opcodes (bit n: opcode n) whose packets the packet procedure looks
    // at; 0: every packet. Tasks that come in hundreds name theirs, so that
    // a packet is not handed to every one of them.
    std::uint64_t exec_opcodes = 0;
};

constexpr std::uint64_t tb_task_opcode_bit(std::uint16_t opcode) {
    return opcode < 64 ? std::uint64_t{1} << opcode : 0;
}

constexpr int tb_task_capacity = 1024;

// The flag set by SIGINT/SIGTERM that ends every loop.
extern std::atomic<int> abort_signal;

void tb_task_init();
void *tb_task_add(const tb_task_descriptor &descriptor, tb_id id);
template <typename State> State *tb_task_add_state(const tb_task_descriptor &descriptor, tb_id id) {
    static_assert(std::is_trivially_copyable_v<State>, "state blocks are zero-filled memory");
    return static_cast<State *>(tb_task_add(descriptor, id));
}
int tb_task_count();
void tb_task_task(std::uint32_t tick_ms);
// Debug aid for the tick budget: once enabled, the cycles of every task
// procedure are measured; tb_task_profile_tick(true) after a tick adds that
// tick's to the slow-tick sums, which tb_task_profile_format() lists, the
// largest first.
void tb_task_profile_enable();
void tb_task_profile_tick(bool slow);
std::string tb_task_profile_format();
void tb_task_exec(const tb_packet &packet);
// The number of the tick of the task table that runs (or ran last).
std::uint32_t tb_task_tick();

// Work that many tasks of one kind share per tick, such as the items that
// every guest's menus build: each tick has `per_tick` units, and a task
// that asks gets at most an equal part of them among the tasks that asked
// in the tick before, so that the tick stays short however many there are.
// Parts are never smaller than `least`; when the askers are more than the
// tick has such parts for, they take turns from tick to tick.
struct tb_tick_share {
    int per_tick = 0;
    int least = 1;
    std::uint32_t tick = 0;
    int left = 0;
    int askers = 0;      // tasks that asked in this tick
    int askers_last = 1; // and in the tick before
    int turn = 0;        // the first asker served when they take turns
};
// Units granted to a task that wants `wanted` (0 when the tick's are spent).
int tb_tick_share_take(tb_tick_share &share, int wanted);
// Gives back units taken in this tick and not used.
void tb_tick_share_give_back(tb_tick_share &share, int unused);

// Millisecond clock: the monotonic clock truncated to 32 bits. Tests may
// replace its source to step time without waiting. Within a tick of the task
// table it is the tick's start.
std::uint32_t tb_clock_ms();
using tb_clock_source = std::uint32_t (*)();
void tb_clock_set_source(tb_clock_source source); // nullptr: the monotonic clock

struct tb_timer {
    std::uint32_t start = 0;
    std::uint32_t deadline = 0;
};

void tb_timer_restart(tb_timer &timer, std::uint32_t ms);
bool tb_timer_expired(const tb_timer &timer);
bool tb_timer_expired_at(const tb_timer &timer, std::uint32_t now);

// Wall-clock record carried in device answers; 12 bytes on the wire.
struct tb_time {
    std::uint8_t hour = 0, minute = 0, second = 0, weekday = 0, monthday = 0, month = 0;
    std::uint16_t yearday = 0, year = 0;
    std::uint8_t valid = 0;
};
constexpr std::size_t tb_time_wire_size = 12;

int tb_time_get(tb_time &record);
void tb_time_put(tb_mut_bytes b, std::size_t off, const tb_time &record);
tb_time tb_time_read(tb_bytes b, std::size_t off);

// Absolute schedule on the monotonic clock.
void util_realtime_init(timespec &ts);
// Advances the deadline by us and sleeps until it; returns false without
// sleeping when the deadline has already passed (a late loop catches up).
bool util_realtime_wait(timespec &ts, long us);
std::uint32_t util_realtime_ms(const timespec &ts);
int util_create_thread(void *(*start)(void *), void *arg);
