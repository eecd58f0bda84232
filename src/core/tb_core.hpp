#pragma once
// The two core threads: the system thread runs the task table every 3 ms
// under tamber_mutex, the audio thread runs the audio transport every 1 ms
// without it.

#include <cstdint>

constexpr long tb_system_period_us = 3000;
constexpr long tb_audio_period_us = 1000;

void tb_core_task(std::uint32_t tick_ms);
// The longest idle wait of the audio thread, so that it still sees the
// abort flag in time.
constexpr int tb_audio_idle_timeout_ms = 250;

// The audio transport installs its tick here when it starts; until then the
// audio thread sleeps instead of waking every millisecond for nothing. The
// idle proc, called after every tick, waits (up to the timeout it is given)
// while the transport has nothing to do on time and returns true when it
// did; the schedule then starts again from the end of that wait.
using tb_audio_tick = void (*)(std::uint32_t tick_ms);
using tb_audio_idle = bool (*)(int timeout_ms);
void tb_core_set_audio_task(tb_audio_tick tick, tb_audio_idle idle = nullptr);
void tb_core_audio_task(std::uint32_t tick_ms);
void *tamber_system_thread_function(void *arg);
void *tamber_audio_thread_function(void *arg);
