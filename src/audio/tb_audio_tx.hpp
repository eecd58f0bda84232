#pragma once
// The audio transmitter of a source service: it turns the packets its
// player fills into the multicast stream of the service, while receivers
// ask for it, and resends single packets that receivers missed.
//
// Two threads use it without a lock: the audio thread (task and exec procs:
// the request list, the activity timer) and the player's output thread
// (get_stream_buffer through the plug: the slots and the stream sends). What
// both touch is atomic: the indices, the request flag, the stream's epoch
// and the slots' epochs. Resends are built in a buffer of the audio thread,
// so only the output thread ever writes into the slots. The PCM itself is
// shared on purpose: a resend of a slot that the producer is refilling at
// that moment (a request 255 packets late) may carry part of the newer
// audio, which is what a resend of a refilled slot sends anyway.

#include <array>
#include <atomic>
#include <cstdint>

#include "audio/tb_audio_plug.hpp"
#include "core/tb_task.hpp"

constexpr std::size_t tb_audio_tx_slot_count = tb_msg_audio_stream::slot_count;
constexpr std::size_t tb_audio_tx_request_capacity = 16;
constexpr std::uint32_t tb_audio_tx_activity_ms = 2400;
constexpr int tb_audio_tx_inserts_per_tick = 5;

struct tb_audio_tx_request {
    std::uint16_t slot = 0;
    std::uint32_t address = 0; // host order
};

struct tb_audio_tx_state {
    tb_audio_plug_record plug; // first: the transmitter is its producer's plug
    std::array<tb_audio_packet, tb_audio_tx_slot_count> slots{};
    std::array<tb_audio_tx_request, tb_audio_tx_request_capacity> requests{};
    std::uint16_t request_count = 0;
    std::uint32_t group = 0; // host order, 0 while the own address was unknown
    // The send index in the high half, the fill index in the low half: one
    // word, so that a reset by the audio thread and an advance by the output
    // thread never leave one index of each.
    std::atomic<std::uint32_t> indices{0};
    tb_timer activity;
    tb_id service_id{};
    std::atomic<std::uint8_t> request_flag{0};
    // Counts the times the stream started; a slot remembers the count of
    // when it was handed out, and one from before the start is sent silent.
    std::atomic<std::uint32_t> epoch{0};
    std::array<std::atomic<std::uint32_t>, tb_audio_tx_slot_count> slot_epoch{};
    tb_audio_packet insert{}; // the resend being sent, audio thread only
};

extern const tb_task_descriptor tb_audio_tx_task;

// The transmitter in a context that tb_audio_add_proc returned for
// tb_audio_tx_task; null for null.
tb_audio_tx_state *tb_audio_tx_of(void *context);
std::uint16_t tb_audio_tx_send_index(const tb_audio_tx_state &tx);
std::uint16_t tb_audio_tx_fill_index(const tb_audio_tx_state &tx);
