#pragma once
// The audio transport: the audio socket on port 11248, the table of audio
// procs (transmitters) that the audio thread ticks every millisecond, and
// the receive ring that hands every datagram on the port to them.

#include <cstdint>
#include <span>

#include "core/tb_task.hpp"
#include "net/tb_socket.hpp"

constexpr int tb_audio_port = 11248;
constexpr int tb_audio_proc_capacity = 64;
constexpr int tb_audio_ring_size = 1024;
// At most this many datagrams are handed out per tick, so that a flood on
// the port cannot hold back the resends of the next tick.
constexpr int tb_audio_receive_batch = 64;

// Clears the module state and opens the audio socket; installs the tick in
// the audio thread.
void tb_audio_init();
// One tick of the audio thread: every proc's task proc, then every datagram
// waiting on the port to every exec proc.
void tb_audio_task(std::uint32_t now_ms);
// Allocates the zero-filled context of the descriptor's size (none for -1),
// enters the proc when it has a task or an exec proc and runs its init proc
// with (context, id). Returns the context.
void *tb_audio_add_proc(const tb_task_descriptor &descriptor, tb_id id);
int tb_audio_proc_count();
// Sends the packet (its length field says how much) to address:11248;
// nothing for address 0. Safe from the audio and the output threads.
long tb_audio_send(std::uint32_t address, std::span<std::uint8_t> packet);
// Leaves the group joined before, joins this one; nothing for 0.
void tb_audio_join(std::uint32_t group);
// 236.(240 | service index).c.d for a service of the device at a.b.c.d, or 0
// while that device's address is unknown.
std::uint32_t tb_audio_multicast_ip_addr(tb_id service_id);

// A proc that needs the next tick on time (a request has just arrived,
// resends are queued) says so during the tick; one that needs a tick at a
// later moment only (a flowing stream that stops when its activity runs
// out) names that moment on the tick clock. When no proc needs the next
// tick, the audio thread sleeps on the socket until a datagram arrives or
// the earliest named moment comes, instead of ticking every millisecond.
void tb_audio_stay_awake();
void tb_audio_wake_at(std::uint32_t at_ms);
// Whether a proc asked for the next tick during the last one.
bool tb_audio_wants_tick();
// How long the audio thread may sleep after the last tick, in ms, at most
// limit_ms: 0 when a proc wants the next tick.
int tb_audio_sleep_ms(std::uint32_t now_ms, int limit_ms);
// Called by the audio thread after a tick: when no proc wants the next
// tick, waits until a datagram arrives or the sleep allowed (at most
// timeout_ms) has passed and returns true; otherwise returns false at once.
bool tb_audio_idle_wait(int timeout_ms);
