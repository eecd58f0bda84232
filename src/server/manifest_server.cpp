#include "server/manifest_server.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/json.hpp"
#include "core/tb_syslog.hpp"
#include "net/tb_device.hpp"
#include "net/tb_manifest.hpp"
#include "net/tb_service.hpp"
#include "server/manifest_watcher.hpp"
#include "server/manifest_writer.hpp"

namespace {

constexpr std::uint32_t service_list_delay_ms = 100;
constexpr int backup_names_tried = 100;

struct manifest_server_state {
    std::string directory;
    tb_timer save_timer;
    std::uint8_t save_pending = 0;
};

manifest_server_state manifest_server;

std::string file_path(std::string_view name) {
    return manifest_server.directory + "/" + std::string(name);
}

bool parses_as_object(std::string_view text) {
    const JsonPtr document = json_decode(text);
    return document && document->tag == JsonTag::object;
}

// What a file is, for the log, when it cannot be used.
const char *unusable_what(const manifest_file &file) {
    switch (file.status) {
    case manifest_file_status::too_large:
        return "oversized manifest";
    case manifest_file_status::unreadable:
        return "unreadable manifest";
    default:
        return "unparsable manifest";
    }
}

// Moves a manifest that cannot be used aside under a name the watcher
// ignores, so that the defaults or the last good version written next do
// not destroy what somebody wrote. False when it stays where it is.
bool keep_backup(tb_id id, const char *origin, const char *what) {
    const std::string path = manifest_server_path(id);
    std::array<char, 32> stamp{};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local))
        std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);
    for (int n = 0; n < backup_names_tried; ++n) {
        std::string name =
            std::string(manifest_server_backup_prefix) + tb_id_text(id) + "-" + stamp.data();
        if (n > 0)
            name += "-" + std::to_string(n);
        name += ".bad";
        const std::string backup = file_path(name);
        if (::access(backup.c_str(), F_OK) == 0)
            continue;
        if (std::rename(path.c_str(), backup.c_str()) != 0)
            break;
        tb_syslog_error(origin, id, "%s kept as %s", what, name.c_str());
        return true;
    }
    tb_syslog_error(origin, id, "%s could not be kept", what);
    return false;
}

// A file the store has just accounted for (manifest_writer_accept): a
// document goes to the service's owner; anything else is kept aside and the
// owner's last version put back, because the owner would replace a broken
// document by its defaults.
void hand_on(tb_id id, const manifest_file &file, bool parsed) {
    if (parsed) {
        tb_manifest_write_commit(id, file.text);
        return;
    }
    if (file.status == manifest_file_status::found) {
        // The owner's own published version, broken as it may be: writing it
        // back would only raise the next event, endlessly.
        std::string_view published;
        if (tb_manifest_read_update(id, published) && published == file.text)
            return;
    }
    // An empty file holds nothing worth keeping.
    const bool empty = file.status == manifest_file_status::found && file.text.empty();
    if (!empty && !keep_backup(id, "commit_manifest", unusable_what(file))) {
        // Left in place and no longer accounted for, so nothing replaces it.
        manifest_writer_forget(manifest_server_path(id));
        return;
    }
    update_manifest(id);
}

void schedule_service_list() {
    tb_timer_restart(manifest_server.save_timer, service_list_delay_ms);
    manifest_server.save_pending = 1;
}

void service_proc(void *, tb_service_record &, std::uint32_t events) {
    if (events & (tb_event_added | tb_event_flag))
        schedule_service_list();
}

void init_proc(void *, tb_id) {
    manifest_server.save_timer = {};
    manifest_server.save_pending = 0;
    tb_service_add_proc(service_proc, nullptr, tb_id_broadcast());
}

void task_proc(void *, std::uint32_t) {
    for (const std::string &name : manifest_writer_take_failures())
        tb_syslog_error("manifest_server", tb_device_own_id(), "cannot write %s", name.c_str());
    if (manifest_server.save_pending && tb_timer_expired(manifest_server.save_timer)) {
        manifest_server.save_pending = 0;
        save_service_list();
    }
}

// The watcher's procedures. The directory is set before the watcher starts
// and not changed while it runs, so they read it without the lock.

// The store's files that are there when watching begins are taken as its
// own: what the owners publish replaces them.
std::vector<tb_id> take_stock() {
    namespace fs = std::filesystem;
    manifest_writer_reset();
    std::vector<tb_id> unusable;
    std::error_code error;
    for (fs::directory_iterator entry(manifest_server.directory, error), end;
         !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const tb_id id = tb_id_sscan(std::string_view(name).substr(0, tb_id_text_size - 1));
        if (tb_id_is_unknown(id) || name != tb_id_text(id) + ".kst")
            continue;
        if (!manifest_writer_adopt(manifest_server_path(id)))
            unusable.push_back(id);
    }
    manifest_writer_guard(manifest_server.directory);
    return unusable;
}

void forget_file(tb_id id) {
    manifest_writer_forget(manifest_server_path(id));
}

// Looks at what the file holds now, once however many events named it.
void file_changed(tb_id id) {
    const std::string path = manifest_server_path(id);
    if (id == tb_id_broadcast()) {
        // The service list is the store's own: written again when it is gone.
        if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
            std::lock_guard lock(tamber_mutex);
            save_service_list();
        }
        return;
    }
    const manifest_file file = manifest_writer_read_disk(path);
    if (file.status == manifest_file_status::missing) {
        std::lock_guard lock(tamber_mutex);
        update_manifest(id);
        return;
    }
    if (manifest_writer_settled(path, file))
        return;
    // Parsed before the lock is taken, so that a large document does not
    // hold up the ticks.
    const bool parsed = file.status == manifest_file_status::found && parses_as_object(file.text);
    std::lock_guard lock(tamber_mutex);
    if (manifest_writer_accept(path, file))
        hand_on(id, file, parsed);
}

// The writer left the file of a manifest alone: it holds an edit, which
// the watcher hands on.
void file_left(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash + 1);
    const tb_id id = tb_id_sscan(name.substr(0, tb_id_text_size - 1));
    if (!tb_id_is_unknown(id))
        manifest_watcher_look(id);
}

constexpr manifest_watcher_procs store_watcher_procs = {
    .stock = take_stock,
    .forget = forget_file,
    .changed = file_changed,
};

} // namespace

const tb_task_descriptor manifest_server_task = {
    .size = -1,
    .init_proc = init_proc,
    .task_proc = task_proc,
    .exec_proc = nullptr,
};

void manifest_server_start(std::string_view directory) {
    TB_ASSERT_LOCKED();
    tb_task_add(manifest_server_task, tb_device_own_id());
    manifest_server.directory = std::string(directory.substr(0, manifest_server_path_max));
    manifest_writer_reset();
    tb_manifest_add_handler(manifest_handler, nullptr, tb_id_broadcast(), tb_manifest_key_update);
}

void manifest_server_run() {
    if (manifest_server.directory.empty())
        return;
    // Watching and taking stock come before the first write of the thread.
    (void)manifest_watcher_start(manifest_server.directory, store_watcher_procs);
    manifest_writer_start(file_left);
}

void manifest_server_stop() {
    manifest_watcher_stop();
    manifest_writer_stop();
}

std::string manifest_server_path(tb_id id) {
    return file_path(tb_id_text(id) + ".kst");
}

bool load_manifest(tb_id id, std::string &out) {
    out.clear();
    if (manifest_server.directory.empty())
        return false;
    manifest_file file = manifest_writer_read(manifest_server_path(id));
    if (file.status != manifest_file_status::found)
        return false;
    out = std::move(file.text);
    return true;
}

bool save_manifest(tb_id id, std::string_view document) {
    TB_ASSERT_LOCKED();
    // Without a store directory the files would land in the root directory.
    if (manifest_server.directory.empty())
        return false;
    return manifest_writer_queue(manifest_server_path(id), document, manifest_write::copy);
}

void manifest_server_load(tb_id id) {
    TB_ASSERT_LOCKED();
    if (manifest_server.directory.empty()) {
        tb_manifest_local_commit(id, {});
        return;
    }
    const std::string path = manifest_server_path(id);
    const manifest_file file = manifest_writer_read(path);
    std::string_view text;
    if (file.status == manifest_file_status::found &&
        (file.text.empty() || parses_as_object(file.text))) {
        // Handed to the service here: what it publishes may replace it.
        if (!file.queued)
            (void)manifest_writer_accept(path, file);
        text = file.text;
    } else if (file.status != manifest_file_status::missing &&
               !keep_backup(id, "manifest_server_load", unusable_what(file))) {
        manifest_writer_forget(path);
    }
    tb_manifest_local_commit(id, text);
}

void commit_manifest(tb_id id) {
    TB_ASSERT_LOCKED();
    if (manifest_server.directory.empty())
        return;
    const std::string path = manifest_server_path(id);
    const manifest_file file = manifest_writer_read_disk(path);
    if (file.status == manifest_file_status::missing || manifest_writer_settled(path, file))
        return;
    const bool parsed = file.status == manifest_file_status::found && parses_as_object(file.text);
    if (manifest_writer_accept(path, file))
        hand_on(id, file, parsed);
}

bool update_manifest(tb_id id) {
    TB_ASSERT_LOCKED();
    std::string_view document;
    if (!tb_manifest_read_update(id, document))
        return false;
    save_manifest(id, document);
    schedule_service_list();
    return true;
}

void manifest_handler(void *, tb_id id) {
    update_manifest(id);
}

namespace {

struct service_list_entry {
    tb_id id;
    std::array<char, 16> type;
    bool alert;
    std::uint32_t stamp;
};

std::string encode_service_list(const std::vector<service_list_entry> &entries) {
    JsonPtr root = json_mkobject();
    JsonNode *list = json_append_member(root.get(), "service_list", json_mkarray());
    for (const service_list_entry &service : entries) {
        JsonNode *entry = json_append_element(list, json_mkobject());
        json_append_member(entry, "id", json_mkstring(tb_id_text(service.id)));
        json_append_member(entry, "type", json_mkstring(tb_text(service.type)));
        json_append_member(entry, "alert", json_mkstring(service.alert ? "*" : ""));
        std::array<char, 9> stamp{};
        std::snprintf(stamp.data(), stamp.size(), "%08X", service.stamp);
        json_append_member(entry, "stamp", json_mkstring(stamp.data()));
    }
    return json_encode(root.get());
}

} // namespace

bool save_service_list() {
    TB_ASSERT_LOCKED();
    // Copied here, encoded by the writer: a full registry takes milliseconds
    // to encode, too long for a tick.
    std::vector<service_list_entry> entries;
    entries.reserve(tb_service_capacity);
    for (tb_service_record *record = tb_service_get_next(nullptr); record;
         record = tb_service_get_next(record))
        entries.push_back({record->id, record->type, record->flag[0] == '1',
                           record->manifest.transfer[tb_manifest_key_update].received_stamp});
    if (manifest_server.directory.empty())
        return false;
    return manifest_writer_queue_made(
        file_path(tb_id_text(tb_id_broadcast()) + ".kst"),
        [entries = std::move(entries)] { return encode_service_list(entries); });
}
