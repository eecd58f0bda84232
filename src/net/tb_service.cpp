/*
 * Keeps a fixed table of service records, both local ones this server registers and remote ones
 * learned from other devices, and keeps them in step over the packet network. Incoming packets
 * reach exec_proc: requests are answered for local records, answers overwrite a remote record's
 * texts, and join and leave messages change what rooms are joined to. Each task_proc call visits
 * at most one used record, broadcasting a dirty local record or requesting a dirty remote one,
 * then hands the event bits gathered by mark to every registered procedure whose filter matches.
 * Device answers create and refresh remote records, and ageing removes silent ones. Lookups share
 * a one-entry cache that removal clears.
 */
#include "net/tb_service.hpp"

#include <algorithm>
#include <string>

#include "core/tb_syslog.hpp"
#include "net/tb_device.hpp"
#include "net/tb_network.hpp"

namespace {

// A registered event procedure with its context pointer; report_events calls it only for records
// whose id matches filter under tb_id_compare_broadcast.
struct proc_entry {
    tb_service_proc procedure = nullptr;
    void *context = nullptr;
    tb_id filter{};
};

// The record table holds the manifest transfer buffers, so it is a static
// record rather than a zero-filled task block.
struct service_state {
    // A slot is live only while used is set, and add_record reuses freed slots, so a record
    // pointer held across calls may later name a different service.
    std::array<tb_service_record, tb_service_capacity> records{};
    // Filled from index 0 up to proc_count; entries are never removed except by init_proc.
    std::array<proc_entry, tb_service_capacity> procs{};
    std::uint16_t proc_count = 0;
    // Last record found by tb_service_get_data or chosen by tb_service_get_sorted_id; it is
    // rechecked for used and id before reuse, and remove_record clears it.
    tb_service_record *cache = nullptr;
    // Union of every record's pending bits, so report_events can return at once when nothing was
    // marked.
    std::uint32_t pending = 0;
    std::size_t visit = 0;      // table index of the next record to visit
    std::size_t list_start = 0; // table index where the next device answer list starts
};

service_state tb_service;
// Counts the records given up (never reset): a list that keeps places
// knows its places still hold what it sorted while the count is the same.
std::uint32_t removals = 0;

// A device answer whose count exceeds this is dropped whole by tb_service_set_device_answer.
constexpr std::size_t list_max = 256; // ids accepted from one device answer

// Pointer arithmetic: record must be an element of tb_service.records.
std::size_t index_of(const tb_service_record &record) {
    return static_cast<std::size_t>(&record - tb_service.records.data());
}

// Counts the changes marked (never reset).
std::uint32_t changes = 0;

// Bits pile up in the record and in the table summary until report_events takes them, so several
// marks before one report arrive as one combined call.
void mark(tb_service_record &record, std::uint32_t bits) {
    ++changes;
    record.pending |= bits;
    tb_service.pending |= bits;
}

// Stores text cut to the field; true when the stored text changed.
template <std::size_t N> bool store_text(std::array<char, N> &field, std::string_view text) {
    // Cut to N - 1 characters to leave room for the terminator before comparing; with N = 4,
    // "hello" becomes "hel", so sending the same over-long text again reports no change.
    text = text.substr(0, std::min(text.size(), N - 1));
    if (tb_text(field) == text)
        return false;
    tb_copy_text(field, text);
    return true;
}

template <std::size_t N> void copy_out(std::array<char, N> &buffer, std::string_view text) {
    tb_copy_text(buffer, text);
}

// Takes the first free slot in table order and returns null when all are used; tb_event_added
// tells the procedures about the new record at the next report.
tb_service_record *add_record(tb_id id) {
    for (auto &record : tb_service.records) {
        if (record.used)
            continue;
        record = tb_service_record{}; // also drops a previous occupant's manifest buffers
        record.used = 1;
        record.id = id;
        mark(record, tb_event_added);
        return &record;
    }
    return nullptr;
}

// The slot keeps its data until reused, and the same tb_event_added bit as for an addition is
// marked, so a procedure tells removal from addition by the record's used flag.
void remove_record(tb_service_record &record) {
    record.used = 0;
    ++removals;
    mark(record, tb_event_added);
    if (tb_service.cache == &record)
        tb_service.cache = nullptr;
}

// Marks only on a real change, so repeated identical joins raise no event.
void set_joined(tb_service_record &record, tb_id joined) {
    if (record.joined == joined)
        return;
    record.joined = joined;
    mark(record, tb_event_joined);
}

// Zero when no update manifest has been published.
std::uint32_t published_stamp(const tb_service_record &record) {
    const auto &update = record.manifest.transfer[tb_manifest_key_update];
    return update.published.empty() ? 0 : update.published_stamp;
}

// Sends every text field except the password, with joined and the published stamp.
void send_service_answer(const tb_service_record &record, tb_id destination) {
    tb_msg_service_answer answer;
    answer.service = record.id;
    answer.joined = record.joined;
    answer.stamp = published_stamp(record);
    answer.type = tb_text(record.type);
    answer.name = tb_text(record.name);
    answer.info = tb_text(record.info);
    answer.mask = tb_text(record.mask);
    answer.zone = tb_text(record.zone);
    answer.alias = tb_text(record.alias);
    answer.magic = tb_text(record.magic);
    answer.flag = tb_text(record.flag);
    answer.cover = tb_text(record.cover);
    answer.stream = tb_text(record.stream);
    tb_network_send(destination, answer.encode(tb_network_new(answer.opcode)));
}

void send_service_request(tb_id id) {
    const tb_msg_service_request request;
    tb_network_send(id, request.encode(tb_network_new(request.opcode)));
}

// A request is addressed to the service id itself; only a local record answers, back to the
// packet's source.
void handle_service_request(const tb_packet &packet) {
    const auto *record = tb_service_get_data(packet.destination());
    if (record && record->local)
        send_service_answer(*record, packet.source());
}

void handle_service_answer(const tb_packet &packet) {
    const auto answer = tb_msg_service_answer::decode(packet.bytes);
    if (!answer)
        return;
    auto *record = tb_service_get_data(answer->service);
    if (!record)
        return;
    // The joined value is taken once per nonce, so further answers with the same nonce leave in
    // place a join set since by a join message.
    if (packet.nonce() != record->announced_nonce) {
        set_joined(*record, answer->joined);
        record->announced_nonce = packet.nonce();
    }
    // Local records keep their own texts; only the joined value above reaches them.
    if (record->local)
        return;
    record->announced_stamp = answer->stamp;
    // Collects only the fields whose stored text changed, so one mark carries them all.
    std::uint32_t bits = 0;
    if (store_text(record->type, answer->type))
        bits |= tb_event_type;
    if (store_text(record->name, answer->name))
        bits |= tb_event_name;
    if (store_text(record->info, answer->info))
        bits |= tb_event_info;
    if (store_text(record->mask, answer->mask))
        bits |= tb_event_mask;
    if (store_text(record->zone, answer->zone))
        bits |= tb_event_zone;
    if (store_text(record->alias, answer->alias))
        bits |= tb_event_alias;
    if (store_text(record->magic, answer->magic))
        bits |= tb_event_magic;
    if (store_text(record->flag, answer->flag))
        bits |= tb_event_flag;
    if (store_text(record->cover, answer->cover))
        bits |= tb_event_cover;
    if (store_text(record->stream, answer->stream))
        bits |= tb_event_stream;
    if (bits)
        mark(*record, bits);
    // Cleared so visit_one_record does not request this record again until something marks it
    // dirty.
    record->dirty = 0;
}

// Both ids must be known records; otherwise nothing changes and a warning is logged.
void handle_service_join(tb_id id, tb_id joined_id) {
    auto *record = tb_service_get_data(id);
    if (!record || !tb_service_get_data(joined_id)) {
        tb_syslog_warning("handle_service_join", id, "trying to join with unknown service");
        return;
    }
    set_joined(*record, joined_id);
}

bool is_room(const tb_service_record &record) {
    return record.used && tb_id_get_service_class(record.id) == tb_class_room;
}

// True when record is joined to a user record that is itself joined to target; with room R joined
// to user U and U joined to source S, it holds for target S.
bool joined_through_user(const tb_service_record &record, tb_id target) {
    const auto *joined = tb_service_get_data(record.joined);
    return joined && tb_id_get_service_class(joined->id) == tb_class_user &&
           joined->joined == target;
}

// Room leave clears only that room; user leave frees rooms joined to that user; source leave frees
// rooms joined to it directly or through a user; broadcast frees every room. Records that are not
// rooms keep their joined value.
void handle_service_leave(tb_id id) {
    const tb_id unknown = tb_id_unknown();
    switch (tb_id_get_service_class(id)) {
    case tb_class_room:
        if (auto *room = tb_service_get_data(id))
            set_joined(*room, unknown);
        break;
    case tb_class_user:
        for (auto &record : tb_service.records)
            if (is_room(record) && record.joined == id)
                set_joined(record, unknown);
        break;
    case tb_class_source:
        for (auto &record : tb_service.records)
            if (is_room(record) && (record.joined == id || joined_through_user(record, id)))
                set_joined(record, unknown);
        break;
    case tb_class_broadcast:
        for (auto &record : tb_service.records)
            if (is_room(record))
                set_joined(record, unknown);
        break;
    default:
        break;
    }
}

// Bumping both counters tells any list that kept places or change counts that its contents are
// stale.
void init_proc(void *, tb_id) {
    for (auto &record : tb_service.records)
        record = tb_service_record{};
    ++removals;
    ++changes;
    tb_service.procs.fill(proc_entry{});
    tb_service.proc_count = 0;
    tb_service.cache = nullptr;
    tb_service.pending = 0;
    tb_service.visit = 0;
    tb_service.list_start = 0;
}

// Round robin starting at visit, handling at most one used record per call; visit moves past it
// whether or not it was dirty, so with three used records each one is checked every third call.
void visit_one_record() {
    for (std::size_t n = 0; n < tb_service_capacity; ++n) {
        const std::size_t i = (tb_service.visit + n) % tb_service_capacity;
        auto &record = tb_service.records[i];
        if (!record.used)
            continue;
        // Wraps to 0 after the last slot.
        tb_service.visit = (i + 1) % tb_service_capacity;
        if (record.dirty) {
            if (record.local)
                send_service_answer(record, tb_id_broadcast());
            else
                send_service_request(record.id);
            record.dirty = 0;
        }
        return;
    }
}

// Event bits are cleared before the procedures run, so each bit is reported once.
void report_events() {
    if (!tb_service.pending)
        return;
    tb_service.pending = 0;
    // Bits taken first: whatever the procedures change now is reported next tick.
    std::array<std::uint32_t, tb_service_capacity> bits{};
    for (std::size_t i = 0; i < tb_service_capacity; ++i) {
        bits[i] = tb_service.records[i].pending;
        tb_service.records[i].pending = 0;
    }
    for (std::size_t i = 0; i < tb_service_capacity; ++i) {
        if (!bits[i])
            continue;
        auto &record = tb_service.records[i];
        const tb_id id = record.id;
        for (std::size_t p = 0; p < tb_service.proc_count; ++p) {
            const auto &entry = tb_service.procs[p];
            // Only procedures whose filter matches this record's id are called.
            if (tb_id_compare_broadcast(entry.filter, id))
                entry.procedure(entry.context, record, bits[i]);
        }
    }
}

// Visiting runs first, then the events marked so far are reported in the same call.
void task_proc(void *, std::uint32_t) {
    visit_one_record();
    report_events();
}

// Join and leave packets that fail to decode are dropped without effect; other opcodes are
// ignored.
void exec_proc(void *, const tb_packet &packet) {
    switch (packet.opcode()) {
    case tb_op_service_request:
        handle_service_request(packet);
        break;
    case tb_op_service_answer:
        handle_service_answer(packet);
        break;
    case tb_op_service_join:
        if (const auto join = tb_msg_service_join::decode(packet.bytes))
            handle_service_join(join->service, join->joined);
        break;
    case tb_op_service_leave:
        if (const auto leave = tb_msg_service_leave::decode(packet.bytes))
            handle_service_leave(leave->service);
        break;
    default:
        break;
    }
}

// Finds a local record for a setter, logging why there is none.
tb_service_record *local_record(const char *origin, const char *what, tb_id id) {
    auto *record = tb_service_get_data(id);
    if (!record) {
        tb_syslog_error(origin, id, "trying to set %s of unknown service", what);
        return nullptr;
    }
    if (!record->local) {
        tb_syslog_error(origin, id, "trying to set %s of external service", what);
        return nullptr;
    }
    return record;
}

// The member pointer picks which text field to set. Returns false for an unknown or external id or
// unchanged text; on a change marks the event bit and sets dirty so a later visit broadcasts an
// answer.
template <std::size_t N>
bool set_local_text(const char *origin, const char *what, tb_id id,
                    std::array<char, N> tb_service_record::*field, std::uint32_t bit,
                    std::string_view text) {
    auto *record = local_record(origin, what, id);
    if (!record || !store_text(record->*field, text))
        return false;
    mark(*record, bit);
    record->dirty = 1;
    return true;
}

// Reads the digits at the start of name, capped at 1000000000; "12:Kitchen" gives 12, and a name
// not starting with a digit gives 0.
int leading_number(std::string_view name) {
    long n = 0;
    for (char c : name) {
        if (c < '0' || c > '9')
            break;
        n = std::min(n * 10 + (c - '0'), 1000000000L);
    }
    return static_cast<int>(n);
}

// What a list sorts by, read once per record and sort: the name and its
// leading number, and the device's name, read only when two names tie.
struct sort_key {
    tb_service_record *record = nullptr;
    std::string_view name;
    int number = 0;
    // The device name is looked up lazily, only when two names tie, and at most once per key per
    // sort.
    bool device_read = false;
    std::array<char, tb_msg_device_answer::name_size> device{};
};

// Shared by every sort: tb_service_sort_list fills it and merge_sort reads it through places, so
// only one sort may run at a time.
std::array<sort_key, tb_service_capacity> sort_keys;

std::string_view device_name(sort_key &key) {
    if (!key.device_read) {
        tb_device_get_name(key.record->id, key.device);
        key.device_read = true;
    }
    return tb_text(key.device);
}

// Numbers decide only when both names have one and they differ: "2:A" sorts before "10:B" though
// plain text puts "10:B" first. "Zed" has number 0, so against "2:A" the text decides. Equal names
// fall to the device name.
bool sorts_before(sort_key &a, sort_key &b) {
    if (a.number && b.number && a.number != b.number)
        return a.number < b.number;
    if (a.name != b.name)
        return a.name < b.name;
    return device_name(a) < device_name(b);
}

// Merge sort of places in sort_keys: names with leading numbers do not form
// a strict weak order, which std::sort requires; merging stays in bounds
// with any comparison.
void merge_sort(std::span<std::uint16_t> items) {
    // Bottom-up merge with widths 1, 2, 4 and so on; scratch is static, so this is not reentrant.
    static std::array<std::uint16_t, tb_service_capacity> scratch;
    const std::size_t n = items.size();
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n);
            const std::size_t hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                scratch[k++] = sorts_before(sort_keys[items[j]], sort_keys[items[i]]) ? items[j++]
                                                                                      : items[i++];
            while (i < mid)
                scratch[k++] = items[i++];
            while (j < hi)
                scratch[k++] = items[j++];
        }
        // Each pass is copied back, so the next wider pass merges runs already sorted.
        std::copy_n(scratch.begin(), n, items.begin());
    }
}

} // namespace

const tb_task_descriptor tb_service_task = {
    .size = -1,
    .init_proc = init_proc,
    .task_proc = task_proc,
    .exec_proc = exec_proc,
};

// Service ids carry this server's own device mac.
tb_id tb_service_make_id(std::uint8_t service_class, std::uint8_t index) {
    return tb_id_make_id(tb_device_own_record().mac, service_class, index);
}

tb_id tb_service_register_class(std::uint8_t service_class, std::string_view class_name) {
    TB_ASSERT_LOCKED();
    // Tries indices 0 to tb_id_max_index inclusive and takes the first without a record; the magic
    // becomes class_name, a dot and index + 1, e.g. "name.1" for index 0.
    for (int index = 0; index <= tb_id_max_index; ++index) {
        const tb_id id = tb_service_make_id(service_class, static_cast<std::uint8_t>(index));
        if (tb_service_get_data(id))
            continue;
        auto *record = add_record(id);
        if (!record) {
            tb_syslog_error("tb_service_register_class", id, "unable to register new service");
            return id;
        }
        record->local = 1;
        // Dirty, so a later visit broadcasts the new local service.
        record->dirty = 1;
        const std::string magic = std::string(class_name) + "." + std::to_string(index + 1);
        tb_copy_text(record->magic, magic);
        return id;
    }
    tb_syslog_error("tb_service_register_class", tb_id_unknown(),
                    "unable to register new service class");
    return tb_id_unknown();
}

void tb_service_unregister_id(tb_id id) {
    auto *record = tb_service_get_data(id);
    if (!record) {
        tb_syslog_warning("tb_service_unregister_id", id, "trying to unregister unknown service");
        return;
    }
    remove_record(*record);
}

// Tries the cache first, then scans the table; a record found by the scan becomes the cache.
tb_service_record *tb_service_get_data(tb_id id) {
    auto *cached = tb_service.cache;
    if (cached && cached->used && cached->id == id)
        return cached;
    for (auto &record : tb_service.records) {
        if (record.used && record.id == id) {
            tb_service.cache = &record;
            return &record;
        }
    }
    return nullptr;
}

// Passing null gives the first used record, passing a record gives the next used one after it in
// table order, and null ends the walk.
tb_service_record *tb_service_get_next(tb_service_record *record) {
    std::size_t i = 0;
    if (record) {
        i = index_of(*record) + 1;
        if (i > tb_service_capacity)
            return nullptr;
    }
    for (; i < tb_service_capacity; ++i)
        if (tb_service.records[i].used)
            return &tb_service.records[i];
    return nullptr;
}

// Removes every record whose id belongs to the same device as id, local records included.
void tb_service_remove_device(tb_id id) {
    for (auto &record : tb_service.records)
        if (record.used && tb_id_compare_device(record.id, id))
            remove_record(record);
}

// Procedures can only be added, up to tb_service_capacity; a full table is reported as fatal.
void tb_service_add_proc(tb_service_proc procedure, void *context, tb_id id_filter) {
    TB_ASSERT_LOCKED();
    if (tb_service.proc_count >= tb_service_capacity) {
        tb_syslog_fatal("tb_service_add_proc", id_filter, "unable to add new handler");
        return;
    }
    tb_service.procs[tb_service.proc_count++] = {procedure, context, id_filter};
}

// Fills ids with local record ids and returns how many were written. With room for 2 and local
// records in slots 0, 3 and 5, the first answer lists 0 and 3 and leaves list_start at 4, the next
// lists 5 then wraps to 0.
std::size_t tb_service_get_device_answer(std::span<tb_id> ids) {
    TB_ASSERT_LOCKED();
    const std::size_t capacity = ids.size();
    std::size_t local = 0;
    for (const auto &record : tb_service.records)
        if (record.used && record.local)
            ++local;
    // With more local services than fit, each answer goes on where the last
    // one stopped, so every service is announced in turn.
    std::size_t start = local > capacity ? tb_service.list_start % tb_service_capacity : 0;
    std::size_t count = 0;
    for (std::size_t n = 0; n < tb_service_capacity && count < capacity; ++n) {
        const std::size_t i = (start + n) % tb_service_capacity;
        const auto &record = tb_service.records[i];
        if (!record.used || !record.local)
            continue;
        ids[count++] = record.id;
        // May reach tb_service_capacity; the modulo in start wraps it back to 0.
        tb_service.list_start = i + 1;
    }
    return count;
}

void tb_service_set_device_answer(tb_id sender, std::uint32_t nonce,
                                  const tb_msg_device_answer &answer) {
    TB_ASSERT_LOCKED();
    // An over-long answer changes nothing, not even the heard times below.
    if (answer.count > list_max)
        return;
    for (std::size_t k = 0; k < answer.id_count; ++k) {
        const tb_id id = answer.ids[k];
        const auto service_class = tb_id_get_service_class(id);
        // Ids of other devices would create records that no ageing removes.
        if (!tb_id_compare_device(id, sender) || service_class == tb_class_none ||
            service_class >= tb_class_broadcast)
            continue;
        auto *record = tb_service_get_data(id);
        if (!record) {
            record = add_record(id);
            if (!record) {
                tb_syslog_error("tb_service_set_device_answer", id, "unable to add new service");
                continue;
            }
            // New records start dirty so a visit requests their details.
            record->dirty = 1;
        }
        // A new nonce from the device means its details may have changed, so the record is
        // requested again.
        if (nonce != record->announced_nonce)
            record->dirty = 1;
    }
    // Every record of the device, listed this time or not: a device with
    // more services than one answer holds lists them in turn.
    const std::uint32_t now = tb_clock_ms();
    for (auto &record : tb_service.records)
        if (record.used && !record.local && tb_id_compare_device(record.id, sender))
            record.heard_ms = now;
}

// Removes remote records silent longer than silence_ms whose device is no longer known; the
// unsigned subtraction copes with the clock wrapping, e.g. now 5 and heard 0xFFFFFFF0 give 21.
void tb_service_age_untracked(std::uint32_t silence_ms) {
    TB_ASSERT_LOCKED();
    const std::uint32_t now = tb_clock_ms();
    for (auto &record : tb_service.records)
        if (record.used && !record.local && now - record.heard_ms > silence_ms &&
            !tb_device_get_data(record.id))
            remove_record(record);
}

bool tb_service_set_type(tb_id id, std::string_view text) {
    TB_ASSERT_LOCKED();
    return set_local_text("tb_service_set_type", "type", id, &tb_service_record::type,
                          tb_event_type, text);
}

bool tb_service_set_name(tb_id id, std::string_view text) {
    TB_ASSERT_LOCKED();
    return set_local_text("tb_service_set_name", "name", id, &tb_service_record::name,
                          tb_event_name, text);
}

bool tb_service_set_info(tb_id id, std::string_view text) {
    TB_ASSERT_LOCKED();
    return set_local_text("tb_service_set_info", "info", id, &tb_service_record::info,
                          tb_event_info, text);
}

bool tb_service_set_mask(tb_id id, std::string_view text) {
    TB_ASSERT_LOCKED();
    return set_local_text("tb_service_set_mask", "mask", id, &tb_service_record::mask,
                          tb_event_mask, text);
}

bool tb_service_set_alias(tb_id id, std::string_view text) {
    TB_ASSERT_LOCKED();
    return set_local_text("tb_service_set_alias", "alias", id, &tb_service_record::alias,
                          tb_event_alias, text);
}

bool tb_service_set_password(tb_id id, std::string_view text) {
    TB_ASSERT_LOCKED();
    return set_local_text("tb_service_set_password", "password", id, &tb_service_record::password,
                          tb_event_password, text);
}

bool tb_service_set_stream(tb_id id, std::string_view text) {
    TB_ASSERT_LOCKED();
    return set_local_text("tb_service_set_stream", "stream", id, &tb_service_record::stream,
                          tb_event_stream, text);
}

bool tb_service_set_cover(tb_id id, std::string_view text) {
    TB_ASSERT_LOCKED();
    return set_local_text("tb_service_set_cover", "cover", id, &tb_service_record::cover,
                          tb_event_cover, text);
}

bool tb_service_set_zone(tb_id id, std::string_view text) {
    TB_ASSERT_LOCKED();
    return set_local_text("tb_service_set_zone", "zone", id, &tb_service_record::zone,
                          tb_event_zone, text);
}

// An empty flag starts as fifteen '0' characters; setting position 2 on then gives
// "001000000000000". A position outside the count or the text leaves the text as it was, and
// store_text then makes the call return false.
bool tb_service_set_flag(tb_id id, int position, bool on) {
    TB_ASSERT_LOCKED();
    auto *record = local_record("tb_service_set_flag", "flag", id);
    if (!record)
        return false;
    std::array<char, tb_service_flag_size> flag = record->flag;
    if (tb_text(flag).empty())
        tb_copy_text(flag, "000000000000000");
    if (position >= 0 && position < tb_service_flag_count &&
        static_cast<std::size_t>(position) < tb_text(flag).size())
        flag[static_cast<std::size_t>(position)] = on ? '1' : '0';
    if (!store_text(record->flag, tb_text(flag)))
        return false;
    mark(*record, tb_event_flag);
    record->dirty = 1;
    return true;
}

// Always refused: the magic is set only when a class is registered.
bool tb_service_set_magic(tb_id id, std::string_view) {
    TB_ASSERT_LOCKED();
    tb_syslog_error("tb_service_set_magic", id, "trying to change magic of service");
    return false;
}

// Accepts any known record, local or remote, and does not set dirty, so visiting does not
// broadcast the change.
bool tb_service_set_volume(tb_id id, const tb_volume &volume) {
    TB_ASSERT_LOCKED();
    auto *record = tb_service_get_data(id);
    if (!record || record->volume == volume)
        return false;
    record->volume = volume;
    mark(*record, tb_event_volume);
    return true;
}

// Distinguishes an unknown id from a known record with no type.
void tb_service_get_type(tb_id id, std::array<char, tb_service_type_size> &buffer) {
    const auto *record = tb_service_get_data(id);
    if (!record)
        copy_out(buffer, "unknown type");
    else if (tb_text(record->type).empty())
        copy_out(buffer, "type not set");
    else
        copy_out(buffer, tb_text(record->type));
}

void tb_service_get_name(tb_id id, std::array<char, tb_service_name_size> &buffer, bool full) {
    const auto *record = tb_service_get_data(id);
    if (!record) {
        copy_out(buffer, "Unknown Service");
        return;
    }
    tb_service_record_name(*record, buffer, full);
}

// Without full, a name starting with a digit drops everything up to its first colon, so
// "12:Kitchen" shows as "Kitchen"; an empty name shows the id's text.
void tb_service_record_name(const tb_service_record &record,
                            std::array<char, tb_service_name_size> &buffer, bool full) {
    std::string_view name = tb_text(record.name);
    if (name.empty()) {
        copy_out(buffer, tb_id_text(record.id));
        return;
    }
    const auto colon = name.find(':');
    if (!full && name[0] >= '0' && name[0] <= '9' && colon != std::string_view::npos)
        name.remove_prefix(colon + 1);
    copy_out(buffer, name);
}

void tb_service_get_info(tb_id id, std::array<char, tb_service_info_size> &buffer) {
    const auto *record = tb_service_get_data(id);
    copy_out(buffer, record ? tb_text(record->info) : std::string_view{});
}

void tb_service_get_mask(tb_id id, std::array<char, tb_service_mask_size> &buffer) {
    const auto *record = tb_service_get_data(id);
    copy_out(buffer, record ? tb_text(record->mask) : std::string_view{});
}

void tb_service_get_zone(tb_id id, std::array<char, tb_service_zone_size> &buffer) {
    const auto *record = tb_service_get_data(id);
    copy_out(buffer, record ? tb_text(record->zone) : std::string_view{});
}

// Both the unknown id and a record without an alias fall back to text, never an empty buffer.
void tb_service_get_alias(tb_id id, std::array<char, tb_service_alias_size> &buffer) {
    if (tb_id_is_unknown(id))
        return copy_out(buffer, "unknown");
    const auto *record = tb_service_get_data(id);
    if (!record || tb_text(record->alias).empty())
        return copy_out(buffer, tb_id_text(id));
    copy_out(buffer, tb_text(record->alias));
}

void tb_service_get_magic(tb_id id, std::array<char, tb_service_magic_size> &buffer) {
    if (tb_id_is_unknown(id))
        return copy_out(buffer, "unknown");
    const auto *record = tb_service_get_data(id);
    if (!record || tb_text(record->magic).empty())
        return copy_out(buffer, tb_id_text(id));
    copy_out(buffer, tb_text(record->magic));
}

void tb_service_get_password(tb_id id, std::array<char, tb_service_password_size> &buffer) {
    const auto *record = tb_service_get_data(id);
    copy_out(buffer, record ? tb_text(record->password) : std::string_view{});
}

void tb_service_get_stream(tb_id id, std::array<char, tb_service_stream_size> &buffer) {
    const auto *record = tb_service_get_data(id);
    if (!record || tb_text(record->stream).empty())
        return copy_out(buffer, "unknown");
    copy_out(buffer, tb_text(record->stream));
}

void tb_service_get_cover(tb_id id, std::array<char, tb_service_cover_url_size> &buffer) {
    const auto *record = tb_service_get_data(id);
    if (!record)
        return copy_out(buffer, "");
    const std::string_view cover = tb_text(record->cover);
    if (cover.find("http://") != std::string_view::npos ||
        cover.find("https://") != std::string_view::npos)
        return copy_out(buffer, cover);
    // Both parts are bounded by their fields (255 characters each), so the
    // joined address fits the buffer; tb_copy_text cuts it regardless.
    std::string address(tb_device_own_url());
    address.append(cover);
    copy_out(buffer, address);
}

bool tb_service_get_flag(tb_id id, int position) {
    const auto *record = tb_service_get_data(id);
    return record && tb_service_record_flag(*record, position);
}

// Out-of-range positions and positions beyond the stored text read as off; only the character '1'
// reads as on.
bool tb_service_record_flag(const tb_service_record &record, int position) {
    if (position < 0 || position >= tb_service_flag_count)
        return false;
    const std::string_view flag = tb_text(record.flag);
    return static_cast<std::size_t>(position) < flag.size() &&
           flag[static_cast<std::size_t>(position)] == '1';
}

void tb_service_get_volume(tb_id id, tb_volume &volume) {
    const auto *record = tb_service_get_data(id);
    volume = record ? record->volume : tb_volume{};
}

tb_id tb_service_get_join_id(tb_id id) {
    const auto *record = tb_service_get_data(id);
    return record ? record->joined : tb_id_unknown();
}

// For a user, only rooms joined directly to it count; for a source, only rooms joined through a
// user joined to it. Of rooms with positive volume the loudest wins, and ties keep the earlier
// slot.
bool tb_service_get_master_volume(tb_id id, tb_volume &volume) {
    volume = tb_volume{};
    const auto service_class = tb_id_get_service_class(id);
    if (service_class != tb_class_user && service_class != tb_class_source)
        return false;
    const tb_service_record *loudest = nullptr;
    for (const auto &record : tb_service.records) {
        if (!is_room(record) || record.volume.volume <= 0)
            continue;
        const bool member =
            service_class == tb_class_user ? record.joined == id : joined_through_user(record, id);
        if (member && (!loudest || record.volume.volume > loudest->volume.volume))
            loudest = &record;
    }
    if (!loudest)
        return false;
    volume = loudest->volume;
    return true;
}

// Broadcasts the join, then applies it to this table at once.
void tb_service_join(tb_id id, tb_id joined_id) {
    TB_ASSERT_LOCKED();
    const tb_msg_service_join join{id, joined_id};
    tb_network_send(tb_id_broadcast(), join.encode(tb_network_new(join.opcode)));
    handle_service_join(id, joined_id);
}

void tb_service_leave(tb_id id) {
    TB_ASSERT_LOCKED();
    const tb_msg_service_leave leave{id};
    tb_network_send(tb_id_broadcast(), leave.encode(tb_network_new(leave.opcode)));
    handle_service_leave(id);
}

// True when either record is missing, or at some position the candidate's character is above '0'
// and the reference's is at least as high: candidate "02" with reference "13" passes at position
// 1, and candidate "00" never passes. Characters compare by code, over the shorter length.
bool tb_service_mask(const tb_service_record *candidate, const tb_service_record *reference) {
    if (!candidate || !reference)
        return true;
    const std::string_view c = tb_text(candidate->mask);
    const std::string_view r = tb_text(reference->mask);
    for (std::size_t i = 0; i < c.size() && i < r.size(); ++i)
        if (c[i] > '0' && r[i] >= c[i])
            return true;
    return false;
}

// Collects used records that pass filter, builds their keys, sorts places and writes the record
// pointers in order; the list stays valid only until records are removed or reused.
void tb_service_sort_list(tb_service_list &list, tb_service_filter filter, void *context) {
    static std::array<std::uint16_t, tb_service_capacity> order;
    std::size_t n = 0;
    for (auto &record : tb_service.records) {
        if (!record.used || (filter && !filter(context, record)))
            continue;
        auto &key = sort_keys[n];
        key.record = &record;
        key.name = tb_text(record.name);
        key.number = leading_number(key.name);
        key.device_read = false;
        order[n] = static_cast<std::uint16_t>(n);
        ++n;
    }
    merge_sort(std::span(order.data(), n));
    for (std::size_t i = 0; i < n; ++i)
        list.records[i] = sort_keys[order[i]].record;
    list.count = static_cast<std::int32_t>(n);
}

// The chosen record becomes the cache, so the next tb_service_get_data for its id skips the scan;
// get_data still checks used and id, so a stale list cannot return a wrong match.
tb_id tb_service_get_sorted_id(tb_service_list &list, int index) {
    if (index < 0 || index >= list.count || index >= tb_service_capacity)
        return tb_id_unknown();
    auto *record = list.records[static_cast<std::size_t>(index)];
    if (!record)
        return tb_id_unknown();
    tb_service.cache = record;
    return record->id;
}

std::uint32_t tb_service_removals() {
    return removals;
}

std::uint32_t tb_service_changes() {
    return changes;
}

int tb_service_table_index(const tb_service_record &record) {
    return static_cast<int>(index_of(record));
}

// Null for an out-of-range index or a free slot.
tb_service_record *tb_service_at(int index) {
    if (index < 0 || index >= tb_service_capacity)
        return nullptr;
    auto &record = tb_service.records[static_cast<std::size_t>(index)];
    return record.used ? &record : nullptr;
}
