/*
 * Moves a service's documents between devices: the owner publishes an update document, other
 * devices send it commit documents, and each document travels as a series of request and answer
 * chunks. A writer copies the text, draws a fresh stamp and arms the announce timer. task_proc
 * visits one service record per call to send due announcements, retry timed-out requests and
 * follow owner nonce changes. exec_proc dispatches packets: an announcement starts a fetch, a
 * request is answered from the published copy, and answers extend the fetch until the finished
 * document replaces received and the matching handler runs.
 */
#include "net/tb_manifest.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/tb_syslog.hpp"
#include "net/tb_network.hpp"
#include "net/tb_service.hpp"

namespace {

// One registration: procedure runs with context for services that match filter under key (commit
// or update).
struct handler_entry {
    tb_manifest_proc procedure = nullptr;
    void *context = nullptr;
    tb_id filter{};
    std::uint32_t key = 0;
};

// Only init_proc empties the handler table. Entries fill from index 0 in registration order, so
// find_handler returns the earliest match.
struct manifest_module {
    std::array<handler_entry, tb_manifest_handler_capacity> handlers{};
    int handler_count = 0;
    tb_service_record *cursor = nullptr; // the record visited last by the task
};

manifest_module tb_manifest;

// Linear search; the first handler whose key and filter match wins. A null result means no one
// here reads this document, and announcements for it are then ignored.
const handler_entry *find_handler(tb_id id, std::uint32_t key) {
    for (int i = 0; i < tb_manifest.handler_count; ++i) {
        const auto &handler = tb_manifest.handlers[static_cast<std::size_t>(i)];
        if (handler.key == key && tb_id_compare_broadcast(handler.filter, id))
            return &handler;
    }
    return nullptr;
}

void call_handler(tb_id id, std::uint32_t key) {
    if (const handler_entry *handler = find_handler(id, key))
        handler->procedure(handler->context, id);
}

// The limit bounds the total size accepted in answers, so it also caps the buffer that a fetch
// allocates.
std::uint32_t limit_of(const tb_service_record &record) {
    return record.manifest.limit != 0 ? record.manifest.limit : tb_manifest_default_limit;
}

// The document and its NUL; false when the copy cannot be allocated.
bool copy_document(std::vector<char> &target, std::string_view document) {
    // The copy is built apart from target and reserved up front, so only the reserve can throw. On
    // failure target is left empty rather than holding the old document.
    try {
        std::vector<char> copy;
        copy.reserve(document.size() + 1);
        copy.assign(document.begin(), document.end());
        copy.push_back('\0');
        target = std::move(copy);
        return true;
    } catch (const std::bad_alloc &) {
        target.clear();
        return false;
    }
}

// stored includes the NUL. For example, a 5-character document matches only a 6-byte vector that
// ends in NUL and begins with those five bytes.
bool same_document(const std::vector<char> &stored, std::string_view document) {
    return stored.size() == document.size() + 1 && stored.back() == '\0' &&
           std::equal(document.begin(), document.end(), stored.begin());
}

// A stamp that is never 0 (which announces "no document") and never the
// previous one, so that requests for the old version fail.
std::uint32_t new_stamp(std::uint32_t previous) {
    std::uint32_t stamp = 0;
    do {
        // Draws again until the value is neither 0 nor previous; if rand repeats the previous
        // stamp, one more draw follows.
        stamp = static_cast<std::uint32_t>(std::rand());
    } while (stamp == 0 || stamp == previous);
    return stamp;
}

void prepare_announce(tb_transfer &transfer, std::string_view document) {
    // A failed copy leaves published empty and cancels any pending announcement, so the writer
    // returns false.
    if (!copy_document(transfer.published, document)) {
        transfer.announce_pending = 0;
        return;
    }
    // The stamp changes before the announcement goes out. From then on, handle_manifest_request
    // refuses requests that still carry the old stamp.
    transfer.published_stamp = new_stamp(transfer.published_stamp);
    // Each write restarts the 100 ms timer. Several writes within that time therefore produce a
    // single announcement, with the latest stamp.
    tb_timer_restart(transfer.announce_timer, tb_manifest_announce_delay_ms);
    transfer.announce_pending = 1;
}

template <typename Announce>
void send_announce(tb_id service, std::uint32_t stamp, tb_id destination) {
    // The announcement carries only the service and the stamp; receivers then fetch the text chunk
    // by chunk.
    const Announce announce{service, stamp};
    tb_network_send(destination, announce.encode(tb_network_new(announce.opcode)));
}

void send_request(tb_service_record &record, std::uint32_t key) {
    tb_transfer &transfer = record.manifest.transfer[key];
    // The stamp and token tell the owner which version to answer from and at which byte offset, so
    // each request gets exactly one chunk back.
    const tb_msg_manifest_request request{record.id, key, transfer.received_stamp,
                                          transfer.received_token};
    tb_network_send(transfer.source, request.encode(tb_network_new(request.opcode)));
    // Every request rearms the 10 s timer that check_transfer_timeout watches.
    tb_timer_restart(transfer.request_timer, tb_manifest_request_timeout_ms);
}

void start_transfer(tb_service_record &record, std::uint32_t key, tb_id source) {
    tb_transfer &transfer = record.manifest.transfer[key];
    // Progress and the partial buffer are reset, so the fetch starts at offset 0 even if an
    // earlier fetch for this key was still running.
    transfer.received_token = 0;
    transfer.assembling = {};
    transfer.source = source;
    // tries is set only here, once per fetch. Its five tries cover the whole document, because
    // send_request for later chunks does not refill it.
    transfer.tries = tb_manifest_tries;
    send_request(record, key);
}

void stop_transfer(tb_transfer &transfer) {
    // tries 0 marks the transfer idle, so later answers and timeouts for it are ignored; received
    // is not touched.
    transfer.tries = 0;
    transfer.assembling = {};
}

void send_manifest_answer(tb_service_record &record, std::uint32_t key, tb_id destination) {
    const tb_transfer &transfer = record.manifest.transfer[key];
    if (transfer.published.empty())
        return;
    const std::size_t size = transfer.published.size();
    const std::size_t token = transfer.requested_token;
    // A token at or past the end would give an empty or out-of-range chunk, so no answer is sent.
    if (token >= size) {
        tb_syslog_warning("send_manifest_answer", record.id, "wrong token size");
        return;
    }
    // size includes the NUL. For a 2500-byte document, tokens 0, 1024 and 2048 give chunks of
    // 1024, 1024 and 452 bytes.
    const std::size_t chunk = std::min(size - token, tb_manifest_chunk_size);
    const tb_msg_manifest_answer answer{
        record.id,
        key,
        transfer.published_stamp,
        static_cast<std::uint32_t>(token),
        static_cast<std::uint32_t>(chunk),
        static_cast<std::uint32_t>(size),
        tb_bytes(reinterpret_cast<const std::uint8_t *>(transfer.published.data()), size)
            .subspan(token, chunk)};
    tb_network_send(destination, answer.encode(tb_network_new(answer.opcode)));
}

void check_owner_restart(tb_service_record &record) {
    // Only services not held locally that have an update handler here follow their owner this way.
    if (record.local || !find_handler(record.id, tb_manifest_key_update))
        return;
    // The new nonce is recorded before the stamp is looked at, so each nonce triggers at most one
    // fetch.
    if (record.announced_nonce == record.manifest.owner_nonce)
        return;
    record.manifest.owner_nonce = record.announced_nonce;
    // Stamp 0 announces that the owner has published nothing to fetch.
    if (record.announced_stamp == 0)
        return;
    // This fetch asks the service's own id, using the stamp held in the service record, rather
    // than the sender of an announcement.
    record.manifest.transfer[tb_manifest_key_update].received_stamp = record.announced_stamp;
    start_transfer(record, tb_manifest_key_update, record.id);
}

void check_transfer_timeout(tb_service_record &record, std::uint32_t key) {
    tb_transfer &transfer = record.manifest.transfer[key];
    // Nothing happens while the transfer is idle or before its 10 s timer expires.
    if (transfer.tries < 1 || !tb_timer_expired(transfer.request_timer))
        return;
    // Starting from tries 5, four timeouts bring it to 4, 3, 2 and 1, each resending the same
    // request; the fifth reaches 0 and abandons the fetch.
    if (--transfer.tries < 1) {
        stop_transfer(transfer);
        tb_syslog_error("check_transfer_timeout", record.id, "transfer failed");
        return;
    }
    send_request(record, key);
    tb_syslog_warning("check_transfer_timeout", record.id, "transfer timeout, retry...");
}

void check_announce(tb_service_record &record) {
    tb_transfer &update = record.manifest.transfer[tb_manifest_key_update];
    if (update.announce_pending && tb_timer_expired(update.announce_timer)) {
        update.announce_pending = 0;
        // Updates are broadcast to every device.
        send_announce<tb_msg_manifest_update>(record.id, update.published_stamp, tb_id_broadcast());
    }
    tb_transfer &commit = record.manifest.transfer[tb_manifest_key_commit];
    if (commit.announce_pending && tb_timer_expired(commit.announce_timer)) {
        commit.announce_pending = 0;
        // Commits are addressed only to the service's id, that is, to its owner.
        send_announce<tb_msg_manifest_commit>(record.id, commit.published_stamp, record.id);
    }
}

template <typename Announce>
void handle_manifest_announce(const tb_packet &packet, std::uint32_t key) {
    const auto announce = Announce::decode(packet.bytes);
    if (!announce)
        return;
    tb_service_record *record = tb_service_get_data(announce->service);
    // Services unknown here, or without a handler for this key, are skipped, so no fetch is made
    // that no one would read.
    if (!record || !find_handler(announce->service, key))
        return;
    record->manifest.transfer[key].received_stamp = announce->stamp;
    // The announced stamp becomes the version to fetch. start_transfer discards any fetch already
    // running for this key and asks the announcing device.
    start_transfer(*record, key, tb_id_get_device_id(packet.source()));
}

void handle_manifest_request(const tb_packet &packet) {
    const auto request = tb_msg_manifest_request::decode(packet.bytes);
    if (!request)
        return;
    const tb_id id = request->service;
    tb_service_record *record = tb_service_get_data(id);
    // Only keys 0 and 1 index the two transfers; any other key is refused.
    if (!record || request->key > tb_manifest_key_update)
        return;
    tb_transfer &transfer = record->manifest.transfer[request->key];
    // Only the version with the current stamp is served, so requests for a replaced document get
    // no answer.
    if (request->stamp != transfer.published_stamp) {
        tb_syslog_warning("handle_manifest_request", id, "stamp mismatch");
        return;
    }
    // The offset is stored on the transfer, where send_manifest_answer reads it.
    transfer.requested_token = request->token;
    send_manifest_answer(*record, request->key, tb_id_get_device_id(packet.source()));
}

// Every field of an answer is checked against the fetch it claims to belong
// to and against the bytes received before anything is stored.
void handle_manifest_answer(const tb_packet &packet) {
    constexpr const char *origin = "handle_manifest_answer";
    const auto answer = tb_msg_manifest_answer::decode(packet.bytes);
    if (!answer)
        return;
    const tb_id id = answer->service;
    const std::uint32_t key = answer->key;
    tb_service_record *record = tb_service_get_data(id);
    if (!record || key > tb_manifest_key_update)
        return;
    tb_transfer &transfer = record->manifest.transfer[key];
    // Stray answers (after completion, failure, or without any fetch) must
    // not touch the documents.
    if (transfer.tries < 1)
        return;

    // Only the device the fetch was started with may supply its chunks.
    if (!tb_id_compare_device(packet.source(), transfer.source)) {
        tb_syslog_warning(origin, id, "source id mismatch");
        return;
    }
    // Answers that belong to another version of the document are rejected.
    if (answer->stamp != transfer.received_stamp) {
        tb_syslog_warning(origin, id, "stamp mismatch");
        return;
    }
    const std::uint32_t token = answer->token;
    const std::uint32_t chunk = answer->chunk;
    const std::uint32_t total = answer->total;
    // The claimed chunk must be between 1 and 1024 bytes and actually present in the datagram.
    if (chunk < 1 || chunk > tb_manifest_chunk_size || chunk > answer->data.size()) {
        tb_syslog_warning(origin, id, "wrong chunk size");
        return;
    }
    // The total is checked against the service's limit before it sizes the buffer, so a peer
    // cannot force a larger allocation.
    if (total < 1 || total > limit_of(*record)) {
        tb_syslog_warning(origin, id, "wrong total size");
        return;
    }
    // Only the first chunk of a fetch starts the document; a repeated first
    // chunk later on is a stale copy and must not throw the progress away.
    if (token == 0 && transfer.received_token == 0) {
        try {
            // The whole document is allocated at once and zero-filled; its size then serves as the
            // expected total for every later chunk.
            transfer.assembling.assign(total, '\0');
        } catch (const std::bad_alloc &) {
            stop_transfer(transfer);
            tb_syslog_error(origin, id, "out of memory");
            return;
        }
    } else if (total != transfer.assembling.size()) {
        tb_syslog_warning(origin, id, "wrong total size");
        return;
    }
    // Chunks are accepted strictly in order: the token must equal the bytes stored so far, for
    // example 1024 after one full chunk. A chunk that fails this is dropped, and the timeout
    // resends the request.
    if (token != transfer.received_token) {
        tb_syslog_warning(origin, id, "token mismatch");
        return;
    }
    // The sum is taken in 64 bits so that a large token plus chunk cannot wrap around and slip
    // past the bound check.
    const std::uint64_t end = std::uint64_t{token} + chunk;
    if (end > transfer.assembling.size()) {
        tb_syslog_warning(origin, id, "wrong token size");
        return;
    }
    const auto data = answer->data.first(chunk);
    std::copy(data.begin(), data.end(), transfer.assembling.begin() + token);
    transfer.received_token = static_cast<std::uint32_t>(end);
    // Bytes are still missing, so the next chunk is requested at once from the new offset.
    if (end < transfer.assembling.size()) {
        send_request(*record, key);
        return;
    }
    // The last byte must be the NUL, because readers drop it and take the rest as the text.
    if (transfer.assembling.back() != '\0') {
        stop_transfer(transfer);
        tb_syslog_warning(origin, id, "document not terminated");
        return;
    }
    // The previous document is replaced only now, once the new one is complete; stop_transfer
    // marks the fetch idle before the handler runs.
    transfer.received = std::move(transfer.assembling);
    stop_transfer(transfer);
    call_handler(id, key);
}

void init_proc(void *, tb_id) {
    tb_manifest.handlers = {};
    tb_manifest.handler_count = 0;
    tb_manifest.cursor = nullptr;
}

void task_proc(void *, std::uint32_t) {
    // Round robin: the service after the one visited last, or the first service when the end is
    // reached or no cursor is set.
    tb_service_record *record = tb_service_get_next(tb_manifest.cursor);
    if (!record)
        record = tb_service_get_next(nullptr);
    tb_manifest.cursor = record;
    if (!record)
        return;
    check_owner_restart(*record);
    // Both keys are checked on every visit to a record.
    check_transfer_timeout(*record, tb_manifest_key_commit);
    check_transfer_timeout(*record, tb_manifest_key_update);
    check_announce(*record);
}

void exec_proc(void *, const tb_packet &packet) {
    switch (packet.opcode()) {
    case tb_op_manifest_commit:
        handle_manifest_announce<tb_msg_manifest_commit>(packet, tb_manifest_key_commit);
        break;
    case tb_op_manifest_update:
        handle_manifest_announce<tb_msg_manifest_update>(packet, tb_manifest_key_update);
        break;
    case tb_op_manifest_request:
        handle_manifest_request(packet);
        break;
    case tb_op_manifest_answer:
        handle_manifest_answer(packet);
        break;
    default:
        break;
    }
}

// out is reset first, so it is empty whenever the result is false. The view leaves out the stored
// NUL and points into received, so it lasts until that vector is replaced.
bool read_received(tb_id id, std::uint32_t key, std::string_view &out) {
    out = {};
    const tb_service_record *record = tb_service_get_data(id);
    if (!record)
        return false;
    const auto &received = record->manifest.transfer[key].received;
    if (received.empty())
        return false;
    out = std::string_view(received.data(), received.size() - 1);
    return true;
}

} // namespace

const tb_task_descriptor tb_manifest_task = {
    .size = -1,
    .init_proc = init_proc,
    .task_proc = task_proc,
    .exec_proc = exec_proc,
};

void tb_manifest_add_handler(tb_manifest_proc procedure, void *context, tb_id id,
                             std::uint32_t key) {
    TB_ASSERT_LOCKED();
    // A second registration that matches an existing id and key is reported through the fatal log
    // and is not stored.
    if (find_handler(id, key)) {
        tb_syslog_fatal("tb_manifest_add_handler", id, "handler for this id already registered");
        return;
    }
    // The table holds at most 1024 handlers.
    if (tb_manifest.handler_count >= tb_manifest_handler_capacity) {
        tb_syslog_fatal("tb_manifest_add_handler", id, "unable to add new handler");
        return;
    }
    tb_manifest.handlers[static_cast<std::size_t>(tb_manifest.handler_count++)] = {
        procedure, context, id, key};
}

bool tb_manifest_write_update(tb_id id, std::string_view document) {
    TB_ASSERT_LOCKED();
    tb_service_record *record = tb_service_get_data(id);
    if (!record)
        return false;
    tb_transfer &update = record->manifest.transfer[tb_manifest_key_update];
    // Publishing the same text again is refused, so receivers are not made to fetch an unchanged
    // document under a new stamp.
    if (!update.published.empty() && same_document(update.published, document))
        return false;
    prepare_announce(update, document);
    // The result is false also when the copy failed, because prepare_announce then cleared
    // announce_pending.
    return update.announce_pending != 0;
}

bool tb_manifest_write_commit(tb_id id, std::string_view document) {
    TB_ASSERT_LOCKED();
    tb_service_record *record = tb_service_get_data(id);
    if (!record)
        return false;
    const tb_transfer &update = record->manifest.transfer[tb_manifest_key_update];
    // The commit is compared with the owner's update last received here; a commit equal to it
    // would change nothing at the owner and is not sent.
    if (!update.received.empty() && same_document(update.received, document))
        return false;
    tb_transfer &commit = record->manifest.transfer[tb_manifest_key_commit];
    prepare_announce(commit, document);
    return commit.announce_pending != 0;
}

void tb_manifest_local_commit(tb_id id, std::string_view document) {
    TB_ASSERT_LOCKED();
    tb_service_record *record = tb_service_get_data(id);
    if (!record)
        return;
    auto &received = record->manifest.transfer[tb_manifest_key_commit].received;
    // An empty document clears the stored one, and a failed copy also leaves it empty; in every
    // case the handler runs afterwards.
    if (document.empty()) {
        received = {};
    } else if (!copy_document(received, document)) {
        tb_syslog_error("tb_manifest_local_commit", id, "out of memory");
    }
    call_handler(id, tb_manifest_key_commit);
}

bool tb_manifest_read_commit(tb_id id, std::string_view &out) {
    TB_ASSERT_LOCKED();
    return read_received(id, tb_manifest_key_commit, out);
}

bool tb_manifest_read_update(tb_id id, std::string_view &out) {
    TB_ASSERT_LOCKED();
    return read_received(id, tb_manifest_key_update, out);
}

void tb_manifest_clear_update(tb_id id) {
    TB_ASSERT_LOCKED();
    tb_service_record *record = tb_service_get_data(id);
    if (!record)
        return;
    tb_transfer &update = record->manifest.transfer[tb_manifest_key_update];
    // published_stamp is kept, so the next publish still draws a stamp that differs from it.
    update.published = {};
    update.announce_pending = 0;
}

void tb_manifest_set_limit(tb_id id, std::uint32_t limit) {
    TB_ASSERT_LOCKED();
    // Unknown ids are ignored. For example, a requested limit of 8 MiB is stored as 4 MiB.
    if (tb_service_record *record = tb_service_get_data(id))
        record->manifest.limit = std::min(limit, tb_manifest_max_limit);
}

std::uint32_t tb_manifest_get_limit(tb_id id) {
    const tb_service_record *record = tb_service_get_data(id);
    // Unknown services report the default limit.
    return record ? limit_of(*record) : tb_manifest_default_limit;
}
