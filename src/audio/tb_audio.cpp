#include "audio/tb_audio.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/tb_core.hpp"
#include "core/tb_syslog.hpp"
#include "net/tb_device.hpp"

namespace {

struct audio_proc {
    std::byte *context = nullptr;
    std::int64_t size = -1;
    tb_init_proc init_proc = nullptr;
    tb_task_proc task_proc = nullptr;
    tb_exec_proc exec_proc = nullptr;
};

using receive_buffer = std::array<std::uint8_t, tb_packet_max_size>;

struct audio_state {
    tb_socket_record socket;
    std::array<audio_proc, tb_audio_proc_capacity> procs{};
    // Entries are complete before the count that shows them is stored, so
    // the audio thread never sees a half-written entry.
    std::atomic<int> count{0};
    std::array<receive_buffer, tb_audio_ring_size> ring{};
    int ring_index = 0;
    // Set during a tick by a proc that needs the next one on time, and the
    // earliest later moment a proc named; audio thread only.
    bool awake = false;
    bool wake_set = false;
    std::uint32_t wake_at = 0;
};

audio_state tb_audio;
// The audio thread and the output threads send through the one socket, and
// a send that finds the socket gone bad closes and reopens it: without the
// lock the other thread could use a descriptor number that was just closed
// and handed to some other file.
std::mutex socket_lock;
// Contexts live for the whole process, also those of procs dropped by a
// later tb_audio_init: a producer may still hold the plug inside one.
std::vector<std::unique_ptr<std::byte[]>> contexts;

// Every 8-bit service index ORed into 240: indices 16 apart share a group.
constexpr std::uint32_t group_base = 0xECF00000; // 236.240.0.0

} // namespace

void tb_audio_init() {
    {
        std::lock_guard lock(socket_lock);
        tb_socket_close(tb_audio.socket);
        tb_audio.socket = {};
    }
    tb_audio.procs = {};
    tb_audio.count.store(0);
    tb_audio.ring_index = 0;
    tb_audio.awake = false;
    {
        std::lock_guard lock(socket_lock);
        tb_socket_open(tb_audio.socket, tb_audio_port);
    }
    tb_core_set_audio_task(tb_audio_task, tb_audio_idle_wait);
}

void tb_audio_task(std::uint32_t now_ms) {
    tb_audio.awake = false;
    tb_audio.wake_set = false;
    const int count = tb_audio.count.load();
    for (int i = 0; i < count; ++i) {
        const audio_proc &proc = tb_audio.procs[static_cast<std::size_t>(i)];
        if (proc.task_proc)
            proc.task_proc(proc.context, now_ms);
    }
    for (int received = 0; received < tb_audio_receive_batch; ++received) {
        auto &buffer = tb_audio.ring[static_cast<std::size_t>(tb_audio.ring_index)];
        tb_bytes datagram;
        {
            std::lock_guard lock(socket_lock);
            datagram = tb_socket_recv(tb_audio.socket, buffer);
        }
        if (datagram.empty())
            return;
        tb_audio.ring_index = (tb_audio.ring_index + 1) % tb_audio_ring_size;
        // The procs see exactly the bytes the length field gives, and only
        // when that many were received.
        const auto header = tb_packet_header::decode(datagram);
        if (!header || header->length < tb_packet_header_size || header->length > datagram.size())
            continue;
        const tb_packet packet{datagram.first(header->length)};
        for (int i = 0; i < count; ++i) {
            const audio_proc &proc = tb_audio.procs[static_cast<std::size_t>(i)];
            if (proc.exec_proc)
                proc.exec_proc(proc.context, packet);
        }
    }
    // The batch was cut short: the rest waits for the next tick, on time.
    tb_audio.awake = true;
}

void *tb_audio_add_proc(const tb_task_descriptor &descriptor, tb_id id) {
    std::byte *context = nullptr;
    if (descriptor.size != -1) {
        const auto size = static_cast<std::size_t>(descriptor.size < 0 ? 0 : descriptor.size);
        std::unique_ptr<std::byte[]> block(new (std::nothrow) std::byte[size > 0 ? size : 1]());
        if (!block) {
            tb_syslog_fatal("tb_audio_add_proc", id, "out of memory");
            return nullptr;
        }
        context = block.get();
        contexts.push_back(std::move(block));
    }
    const int count = tb_audio.count.load();
    const bool enter = descriptor.task_proc || descriptor.exec_proc;
    if (count >= tb_audio_proc_capacity)
        tb_syslog_fatal("tb_audio_add_proc", id, "unable to add new task");
    // The context is initialised before the audio thread can reach it.
    if (descriptor.init_proc)
        descriptor.init_proc(context, id);
    if (count < tb_audio_proc_capacity && enter) {
        tb_audio.procs[static_cast<std::size_t>(count)] = {
            context, descriptor.size, descriptor.init_proc, descriptor.task_proc,
            descriptor.exec_proc};
        tb_audio.count.store(count + 1);
    }
    return context;
}

int tb_audio_proc_count() {
    return tb_audio.count.load();
}

long tb_audio_send(std::uint32_t address, std::span<std::uint8_t> packet) {
    if (address == 0)
        return 0;
    std::lock_guard lock(socket_lock);
    return tb_socket_send(tb_audio.socket, address, tb_audio_port, packet);
}

void tb_audio_join(std::uint32_t group) {
    if (group == 0)
        return;
    std::lock_guard lock(socket_lock);
    tb_socket_join(tb_audio.socket, group);
}

std::uint32_t tb_audio_multicast_ip_addr(tb_id service_id) {
    const std::uint32_t address = tb_device_get_ip_addr(service_id);
    if (address == 0)
        return 0;
    const std::uint32_t index = tb_id_get_service_index(service_id);
    return group_base | (index & 0xFF) << 16 | (address & 0xFFFF);
}

void tb_audio_stay_awake() {
    tb_audio.awake = true;
}

void tb_audio_wake_at(std::uint32_t at_ms) {
    if (!tb_audio.wake_set || static_cast<std::int32_t>(at_ms - tb_audio.wake_at) < 0)
        tb_audio.wake_at = at_ms;
    tb_audio.wake_set = true;
}

bool tb_audio_wants_tick() {
    return tb_audio.awake;
}

int tb_audio_sleep_ms(std::uint32_t now_ms, int limit_ms) {
    if (tb_audio.awake)
        return 0;
    if (!tb_audio.wake_set)
        return limit_ms;
    // At least 1 ms: a moment within the current millisecond is met by the
    // next tick, not by polling in a loop until the clock moves on.
    const std::int32_t left = static_cast<std::int32_t>(tb_audio.wake_at - now_ms);
    return std::clamp(left, 1, limit_ms);
}

bool tb_audio_idle_wait(int timeout_ms) {
    timeout_ms = tb_audio_sleep_ms(tb_clock_ms(), timeout_ms);
    if (timeout_ms <= 0)
        return false;
    int descriptor = -1;
    {
        std::lock_guard lock(socket_lock);
        descriptor = tb_audio.socket.descriptor;
    }
    // Without a descriptor (a test's socket sink) there is nothing to wait
    // on: the tick keeps its schedule.
    if (descriptor < 0)
        return false;
    // An output thread may send meanwhile; should a failed send reopen the
    // socket, the poll ends at the latest at its timeout.
    pollfd wait{descriptor, POLLIN, 0};
    (void)::poll(&wait, 1, timeout_ms);
    return true;
}
