#include "audio/tb_audio_tx.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "audio/tb_audio.hpp"
#include "net/tb_device.hpp"
#include "net/tb_msg_audio.hpp"
#include "net/tb_socket.hpp"

static_assert(std::is_standard_layout_v<tb_audio_tx_state>);
static_assert(offsetof(tb_audio_tx_state, plug) == 0);

namespace {

// The procs get their transmitter as an argument on every call: the audio
// thread and every output thread run them at once, for different
// transmitters, so no module-wide "current" transmitter can exist.
tb_audio_tx_state &state_of(void *context) {
    return *std::launder(static_cast<tb_audio_tx_state *>(context));
}

std::uint16_t send_of(std::uint32_t indices) {
    return static_cast<std::uint16_t>(indices >> 16);
}
std::uint16_t fill_of(std::uint32_t indices) {
    return static_cast<std::uint16_t>(indices & 0xFFFF);
}
std::uint32_t indices_of(std::uint16_t send, std::uint16_t fill) {
    return std::uint32_t{send} << 16 | fill;
}

std::uint16_t next_sequence(std::uint16_t n) {
    return static_cast<std::uint16_t>((n + 1) & 0xFF);
}

void put_request_to_list(tb_audio_tx_state &tx, const tb_audio_tx_request &entry) {
    if (entry.slot >= tb_audio_tx_slot_count)
        return;
    const auto queued = std::span(tx.requests).first(tx.request_count);
    for (auto &request : queued) {
        if (request.slot != entry.slot)
            continue;
        // Asked for by more than one receiver: one resend to the group.
        if (request.address != entry.address)
            request.address = tx.group;
        return;
    }
    if (tx.request_count >= tb_audio_tx_request_capacity)
        return;
    tx.requests[tx.request_count++] = entry;
}

bool get_request_from_list(tb_audio_tx_state &tx, tb_audio_tx_request &entry) {
    if (tx.request_count == 0)
        return false;
    entry = tx.requests[0];
    std::copy(tx.requests.begin() + 1, tx.requests.begin() + tx.request_count, tx.requests.begin());
    --tx.request_count;
    return true;
}

// The PCM of a slot handed out before the stream last started is old audio
// (of an earlier stream, or played while nobody listened): it goes out as
// silence, with the producer's current settings (a slot never handed out
// has none).
bool is_stale(const tb_audio_tx_state &tx, std::uint16_t slot, std::uint32_t epoch) {
    return tx.slot_epoch[slot].load(std::memory_order_relaxed) != epoch;
}

void send_audio_stream(tb_audio_tx_state &tx) {
    const std::uint32_t epoch = tx.epoch.load();
    std::uint32_t indices = tx.indices.load();
    while (send_of(indices) != fill_of(indices)) {
        const std::uint16_t slot = send_of(indices);
        const std::uint32_t advanced = indices_of(next_sequence(slot), fill_of(indices));
        // A failed exchange means the audio thread reset the indices: the
        // loop sees the new values.
        if (!tx.indices.compare_exchange_weak(indices, advanced))
            continue;
        indices = advanced;
        tb_audio_packet &packet = tx.slots[slot];
        if (is_stale(tx, slot, epoch)) {
            const tb_mut_bytes pcm = tb_msg_audio_stream::pcm_of(packet);
            std::fill(pcm.begin(), pcm.end(), std::uint8_t{0});
            tb_msg_audio_stream::put_settings(packet, tx.plug.samplerate, tx.plug.latency,
                                              tx.plug.mute != 0, tx.plug.gain);
            tx.slot_epoch[slot].store(epoch, std::memory_order_relaxed);
        }
        tb_msg_audio_stream::put_send_fields(packet, tb_msg_audio_stream::opcode,
                                             tx.request_flag.exchange(0));
        tb_audio_send(tx.group, packet);
    }
}

// Resends go out of a copy: the output thread may be sending or refilling
// the same slot at this moment, and the stream packet must keep its opcode.
// A slot not sent since the stream started holds old audio that no receiver
// of this stream can have missed: it is not resent.
void send_audio_insert(tb_audio_tx_state &tx) {
    const std::uint32_t epoch = tx.epoch.load();
    for (int pass = 0; pass < tb_audio_tx_inserts_per_tick; ++pass) {
        tb_audio_tx_request entry;
        if (!get_request_from_list(tx, entry) || is_stale(tx, entry.slot, epoch))
            continue;
        tx.insert = tx.slots[entry.slot];
        tb_msg_audio_stream::put_send_fields(tx.insert, tb_msg_audio_stream::insert_opcode,
                                             tx.request_flag.exchange(0));
        tb_audio_send(entry.address, tx.insert);
    }
}

void handle_audio_request(tb_audio_tx_state &tx, const tb_packet &packet) {
    if (packet.destination() != tx.service_id)
        return;
    const auto request = tb_msg_audio_request::decode(packet.bytes);
    if (!request)
        return;
    // The reply address is the requester's word: resends go only where a
    // device of the LAN may be, never to an address anyone could name.
    if (tb_socket_is_peer_address(request->address)) {
        for (std::size_t k = 0; k < request->slot_count; ++k)
            put_request_to_list(tx, {request->slots[k], request->address});
    }
    tb_timer_restart(tx.activity, tb_audio_tx_activity_ms);
    tx.request_flag.store(1);
    tb_audio_stay_awake();
}

tb_audio_packet *get_stream_buffer(void *context) {
    tb_audio_tx_state &tx = state_of(context);
    std::uint32_t indices = tx.indices.load();
    std::uint16_t fill = 0;
    do {
        fill = next_sequence(fill_of(indices));
    } while (!tx.indices.compare_exchange_weak(indices, indices_of(send_of(indices), fill)));
    if (tx.plug.active.load())
        send_audio_stream(tx);
    const std::uint16_t slot = next_sequence(fill);
    tx.slot_epoch[slot].store(tx.epoch.load(), std::memory_order_relaxed);
    return &tx.slots[slot];
}

void init_proc(void *context, tb_id service_id) {
    if (!context)
        return;
    tb_audio_tx_state *tx = std::construct_at(static_cast<tb_audio_tx_state *>(context));
    tx->plug.get_buffer = get_stream_buffer;
    tx->plug.get_buffer_ctx = tx;
    tx->plug.samplerate = 48000;
    tx->service_id = service_id;
    tx->group = tb_audio_multicast_ip_addr(service_id);
    const tb_packet_header header{tb_id_broadcast(),
                                  service_id,
                                  tb_device_own_nonce(),
                                  0,
                                  static_cast<std::uint16_t>(tb_msg_audio_stream::size),
                                  tb_msg_audio_stream::opcode};
    for (std::size_t i = 0; i < tx->slots.size(); ++i) {
        header.encode(tx->slots[i]);
        tb_msg_audio_stream stream;
        stream.sequence = static_cast<std::uint16_t>(i);
        stream.encode(tx->slots[i]);
    }
}

void task_proc(void *context, std::uint32_t) {
    tb_audio_tx_state &tx = state_of(context);
    if (tb_timer_expired(tx.activity)) {
        tb_audio_plug_set_active(&tx.plug, false);
        tx.indices.store(0);
        return;
    }
    // The stream starts: both indices from 0, and what the slots hold from
    // before is old. Both are in place before the output thread sees the
    // flag.
    if (!tx.plug.active.load()) {
        tx.epoch.fetch_add(1);
        tx.indices.store(0);
    }
    tb_audio_plug_set_active(&tx.plug, true);
    send_audio_insert(tx);
    // The output thread sends the stream on its own schedule: the audio
    // thread is needed every millisecond only while resends wait, and
    // otherwise when the activity runs out.
    if (tx.request_count > 0)
        tb_audio_stay_awake();
    else
        tb_audio_wake_at(tx.activity.deadline);
}

void exec_proc(void *context, const tb_packet &packet) {
    if (packet.opcode() == tb_op_audio_request)
        handle_audio_request(state_of(context), packet);
}

} // namespace

const tb_task_descriptor tb_audio_tx_task = {
    .size = sizeof(tb_audio_tx_state),
    .init_proc = init_proc,
    .task_proc = task_proc,
    .exec_proc = exec_proc,
};

tb_audio_tx_state *tb_audio_tx_of(void *context) {
    return context ? &state_of(context) : nullptr;
}

std::uint16_t tb_audio_tx_send_index(const tb_audio_tx_state &tx) {
    return send_of(tx.indices.load());
}

std::uint16_t tb_audio_tx_fill_index(const tb_audio_tx_state &tx) {
    return fill_of(tx.indices.load());
}
