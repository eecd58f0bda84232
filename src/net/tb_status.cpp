/*
 * Keeps the status procedures, each with pending flag bits, and one shared text under
 * construction. tb_status_update, or a received status request, flags matching entries; task_proc
 * then calls one flagged procedure per tick with a null text, and that procedure builds the line
 * with tb_status_start, tb_status_printf and tb_status_volume before tb_status_send broadcasts it.
 * Received answers set the service's volume and go to every matching procedure. All of it lives in
 * one static state that init_proc resets, dropping any registrations made before it.
 */
#include "net/tb_status.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/tb_text.hpp"
#include "net/tb_network.hpp"
#include "net/tb_service.hpp"

namespace {

struct status_entry {
    tb_status_proc procedure = nullptr;
    tb_id id{};
    void *context = nullptr;
    std::uint32_t flags = 0;
};

struct status_state {
    std::array<status_entry, tb_status_capacity> entries{};
    int count = 0;
    // Index of the next entry task_proc looks at; it wraps to 0 past count.
    int cursor = 0;
    int pending = 0; // entries with flags
    std::array<char, tb_status_text_max + 1> text{};
    std::size_t length = 0;
    tb_id id{};
    std::uint16_t volume = 0;
    std::uint16_t volume_flag = 0;
    std::array<char, tb_status_wire_max + 1> format{};
    // Escaping at most doubles the formatted text.
    std::array<char, 2 * tb_status_wire_max + 1> escape{};
    // NUL-terminated copy of the last received answer text, handed to procedures.
    std::array<char, tb_status_wire_max + 1> received{};
};

status_state tb_status;

// Appends the piece only when the whole string stays within its limit.
void append(std::string_view piece) {
    // Whole or nothing: at length 1020 a 3-character piece would make 1023 and is dropped, while a
    // 2-character one fits.
    if (tb_status.length + piece.size() > tb_status_text_max)
        return;
    std::memcpy(tb_status.text.data() + tb_status.length, piece.data(), piece.size());
    tb_status.length += piece.size();
    tb_status.text[tb_status.length] = '\0';
}

std::string_view escape(std::string_view text) {
    return tb_escape_field(text, tb_status.escape);
}

void send_status_answer(std::uint32_t kind) {
    const tb_msg_status_answer answer{tb_status.id, kind, tb_status.volume, tb_status.volume_flag,
                                      std::string_view(tb_status.text.data(), tb_status.length)};
    tb_network_send_no_rubustness(tb_id_broadcast(), answer.encode(tb_network_new(answer.opcode)));
}

void handle_status_answer(const tb_packet &packet) {
    const auto answer = tb_msg_status_answer::decode(packet.bytes);
    if (!answer)
        return;
    // Procedures get a NUL-terminated copy that stays put while they run.
    tb_copy_text(tb_status.received, answer->text);
    tb_service_set_volume(answer->id, tb_volume{answer->volume, answer->volume_flag});
    // A nonzero kind is a reply (flag 8), zero an ordinary status (flag 4).
    const std::uint32_t flags = answer->kind != 0 ? tb_status_reply : tb_status_answer;
    const tb_id id = answer->id;
    // Procedures may register further procedures; they are called as well.
    for (int i = 0; i < tb_status.count; ++i) {
        const status_entry entry = tb_status.entries[static_cast<std::size_t>(i)];
        if (entry.procedure && tb_id_compare_broadcast(entry.id, id))
            entry.procedure(entry.context, id, tb_status.received.data(), flags);
    }
}

void init_proc(void *, tb_id) {
    // Resets the whole state, registered procedures included, so registration has to follow init.
    tb_status = status_state{};
}

// One procedure per tick, in cyclic order. Entries without flags are passed
// over in the same tick: a change waits for the procedures flagged before
// it, not for a whole round of the table (hundreds of ticks at arch = max).
void task_proc(void *, std::uint32_t) {
    if (tb_status.pending == 0 || tb_status.count == 0)
        return;
    // At most one pass over the table; if it finds no flagged entry, pending was out of step and
    // is set to 0 so later ticks return at once.
    for (int visited = 0; visited < tb_status.count; ++visited) {
        if (tb_status.cursor >= tb_status.count)
            tb_status.cursor = 0;
        auto &entry = tb_status.entries[static_cast<std::size_t>(tb_status.cursor++)];
        if (entry.flags == 0)
            continue;
        // Cleared before the call, so a procedure that flags itself again
        // is visited again on the next round.
        const std::uint32_t flags = entry.flags;
        entry.flags = 0;
        --tb_status.pending;
        if (entry.procedure)
            entry.procedure(entry.context, entry.id, nullptr, flags);
        return;
    }
    tb_status.pending = 0;
}

void exec_proc(void *, const tb_packet &packet) {
    switch (packet.opcode()) {
    case tb_op_status_request:
        // A request flags every procedure matching the packet's destination with publish and
        // requested, so they answer even when unchanged.
        tb_status_update(packet.destination(), true);
        break;
    case tb_op_status_answer:
        handle_status_answer(packet);
        break;
    default:
        break;
    }
}

} // namespace

const tb_task_descriptor tb_status_task = {
    .size = -1,
    .init_proc = init_proc,
    .task_proc = task_proc,
    .exec_proc = exec_proc,
};

void tb_status_add_proc(tb_status_proc procedure, void *context, tb_id id) {
    TB_ASSERT_LOCKED();
    // Past 1024 entries the procedure is not registered and a fatal log is written.
    if (tb_status.count >= tb_status_capacity) {
        tb_syslog_fatal("tb_status_add_proc", id, "unable to add new handler");
        return;
    }
    tb_status.entries[static_cast<std::size_t>(tb_status.count++)] = {procedure, id, context, 0};
}

void tb_status_update(tb_id id, bool requested) {
    TB_ASSERT_LOCKED();
    const std::uint32_t flags =
        requested ? tb_status_publish | tb_status_requested : tb_status_publish;
    for (int i = 0; i < tb_status.count; ++i) {
        auto &entry = tb_status.entries[static_cast<std::size_t>(i)];
        if (!tb_id_compare_broadcast(entry.id, id))
            continue;
        // pending counts entries, not flag bits: only an entry going from no flags to some adds to
        // it, so flagging an entry twice counts once.
        if (entry.flags == 0)
            ++tb_status.pending;
        entry.flags |= flags;
    }
}

void tb_status_request(tb_id id) {
    TB_ASSERT_LOCKED();
    const tb_msg_status_request request;
    tb_network_send(id, request.encode(tb_network_new(request.opcode)));
}

void tb_status_start(tb_id id) {
    TB_ASSERT_LOCKED();
    tb_status.id = id;
    // Resets the shared string before the prefix; text of an earlier unfinished status is
    // discarded.
    tb_status.length = 0;
    tb_status.text[0] = '\0';
    std::array<char, tb_service_alias_size> alias{};
    tb_service_get_alias(id, alias);
    append("$");
    append(tb_text(alias));
}

void tb_status_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf truncates to the buffer and keeps the NUL; a negative result leaves an empty
    // field, and the colon is still appended.
    const int n = std::vsnprintf(tb_status.format.data(), tb_status.format.size(), format, args);
    va_end(args);
    if (n < 0)
        tb_status.format[0] = '\0';
    append(":");
    append(escape(tb_text(tb_status.format)));
}

void tb_status_volume(int volume, int flag) {
    // Both are cut to 16 bits: volume 70000 is sent as 4464, and flag -1 becomes 255 through the
    // unsigned modulo.
    tb_status.volume = static_cast<std::uint16_t>(volume);
    tb_status.volume_flag = static_cast<std::uint16_t>(static_cast<unsigned>(flag) % 256u);
}

bool tb_status_send(tb_status_cache *cache, std::uint32_t kind) {
    TB_ASSERT_LOCKED();
    const std::string_view text(tb_status.text.data(), tb_status.length);
    if (cache) {
        // An equal cached text skips the send; otherwise the cache takes the new text before the
        // broadcast.
        if (tb_text(*cache) == text)
            return false;
        tb_copy_text(*cache, text);
    }
    send_status_answer(kind);
    return true;
}

void tb_status_clear(tb_status_cache *cache) {
    if (cache)
        cache->fill('\0');
}

std::string_view tb_status_text() {
    return {tb_status.text.data(), tb_status.length};
}
