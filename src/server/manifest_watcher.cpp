/*
 * Runs a background thread that watches the manifest directory with inotify and calls
 * procs.changed once per file id in each batch of events. manifest_watcher_start adds the watch
 * first, then takes stock through procs.stock and drains the events raised meanwhile, forgetting
 * those files and queuing them. It then starts the thread with that first batch. The thread polls
 * the inotify descriptor and an eventfd, which carries stop requests and the ids queued by
 * manifest_watcher_look under requests_mutex. When the event queue overflows, every file whose
 * name reads as an id is looked at.
 */
#include "server/manifest_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/tb_fd.hpp"
#include "core/tb_task.hpp"
#include "server/manifest_writer.hpp"

namespace {

// A single non-blocking read fills at most this much. Events beyond it stay queued and make poll
// fire again.
constexpr std::size_t notify_buffer_size = 16448;
// The stop flag and abort_signal are rechecked at least this often.
constexpr int poll_timeout_ms = 250; // how soon abort_signal is seen
// Finished writes, renames into the directory, deletions and renames out of it.
constexpr std::uint32_t watched_events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;

struct manifest_watcher_state {
    std::string directory;
    manifest_watcher_procs procs{};
    tb_unique_fd inotify;
    tb_unique_fd wake; // an eventfd: stop and look requests write it
    std::atomic<bool> stop{false};
    std::mutex requests_mutex;
    std::vector<tb_id> requests; // files to look at, from manifest_watcher_look
    // manifest_watcher_look queues ids and writes the eventfd only while this is set.
    bool running = false;        // under requests_mutex
    // Counts calls to procs.changed, including calls that threw.
    std::atomic<std::uint64_t> handled{0};
    std::thread thread;
};

manifest_watcher_state watcher;

// Linear search: ids keep their order of first appearance, and duplicates are dropped.
void add_id_to(std::vector<tb_id> &ids, tb_id id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
}

void add_id(manifest_watch_batch &batch, tb_id id) {
    add_id_to(batch.ids, id);
}

// Only the leading id text is scanned. Names that do not start with an id, such as kept backups,
// give an unknown id.
tb_id id_of_name(std::string_view name) {
    return tb_id_sscan(name.substr(0, tb_id_text_size - 1));
}

// Events were lost: every file of the directory gets a look.
void add_directory(manifest_watch_batch &batch) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::directory_iterator entry(watcher.directory, error), end; !error && entry != end;
         entry.increment(error)) {
        // The suffix is not checked here, so any name starting with an id text is looked at.
        const tb_id id = id_of_name(entry->path().filename().native());
        if (!tb_id_is_unknown(id))
            add_id(batch, id);
    }
}

// Reads what the inotify descriptor holds now, without waiting.
bool read_batch(manifest_watch_batch &batch) {
    alignas(inotify_event) std::array<char, notify_buffer_size> buffer{};
    const ssize_t n = ::read(watcher.inotify.get(), buffer.data(), buffer.size());
    // The descriptor is non-blocking, so "no events" reads as failure and returns false.
    if (n <= 0)
        return false;
    manifest_watcher_collect(std::span(buffer.data(), static_cast<std::size_t>(n)), batch);
    return true;
}

// Each file once, however many events named it: a restart writes hundreds
// of files, and an edit among them must not wait behind their events.
void handle(const manifest_watch_batch &batch) {
    for (const tb_id id : batch.ids) {
        // Checked before each file, so a stop request does not wait for a long batch to finish.
        if (watcher.stop.load())
            return;
        if (!watcher.procs.changed)
            return;
        try {
            watcher.procs.changed(id);
        } catch (...) {
            // Nothing may end the watcher; the next file is handled as usual.
        }
        watcher.handled.fetch_add(1, std::memory_order_relaxed);
    }
}

void watcher_thread_function(manifest_watch_batch first) {
    handle(first);
    // The loop ends on a stop request or on abort_signal.
    while (!watcher.stop.load() && abort_signal.load() == 0) {
        std::array<pollfd, 2> fds{
            {{watcher.inotify.get(), POLLIN, 0}, {watcher.wake.get(), POLLIN, 0}}};
        // On a timeout or a poll error, the loop simply goes around and rechecks the flags.
        if (::poll(fds.data(), fds.size(), poll_timeout_ms) <= 0)
            continue;
        manifest_watch_batch batch;
        if (fds[1].revents != 0) {
            std::uint64_t count = 0;
            (void)::read(watcher.wake.get(), &count, sizeof count);
            if (watcher.stop.load())
                break;
            std::lock_guard lock(watcher.requests_mutex);
            // The queued ids are taken and the list is left empty, so ids added later trigger a
            // fresh eventfd write.
            for (const tb_id id : std::exchange(watcher.requests, {}))
                add_id(batch, id);
        }
        // Inotify events are read even when the eventfd woke the thread, so both go into the same
        // batch.
        if (fds[0].revents != 0 && read_batch(batch) && batch.overflow)
            add_directory(batch);
        handle(batch);
    }
}

} // namespace

void manifest_watcher_collect(std::span<const char> events, manifest_watch_batch &batch) {
    std::size_t offset = 0;
    // Parsing stops when a whole header no longer fits in the buffer, or when an event's name
    // would run past the end.
    while (offset + sizeof(inotify_event) <= events.size()) {
        inotify_event event{};
        // The header is copied out because the span's offsets need not be aligned.
        std::memcpy(&event, events.data() + offset, sizeof event);
        const std::size_t name_offset = offset + sizeof event;
        if (event.len > events.size() - name_offset)
            break;
        offset = name_offset + event.len;
        // The overflow event has no name, so it is recorded before nameless events are skipped.
        if (event.mask & IN_Q_OVERFLOW)
            batch.overflow = true;
        if (event.len == 0 || !(event.mask & watched_events))
            continue;
        const std::string_view field(events.data() + name_offset, event.len);
        // Names are padded with NULs up to len; the name is cut at the first one.
        const std::string_view name = field.substr(0, field.find('\0'));
        // The writer's temporary files raise two events per write: dropped
        // first, they cost nothing.
        if (name.starts_with(manifest_writer_temp_prefix))
            continue;
        const tb_id id = id_of_name(name);
        if (!tb_id_is_unknown(id))
            add_id(batch, id);
    }
}

bool manifest_watcher_start(const std::string &directory, const manifest_watcher_procs &procs) {
    // Any running watcher is stopped and joined first.
    manifest_watcher_stop();
    tb_unique_fd inotify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    tb_unique_fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // On failure the local descriptors close themselves, and no watcher is left running.
    if (!inotify.valid() || !wake.valid() ||
        inotify_add_watch(inotify.get(), directory.c_str(), watched_events) < 0)
        return false;
    watcher.directory = directory;
    watcher.procs = procs;
    watcher.inotify = std::move(inotify);
    watcher.wake = std::move(wake);
    watcher.stop = false;
    watcher.handled = 0;

    // Watching comes first, so that nothing changes unseen: what changed
    // while stock was taken may have been taken for the store's own, so it
    // counts as an edit again and is looked at first.
    manifest_watch_batch first;
    if (procs.stock)
        for (const tb_id id : procs.stock())
            add_id(first, id);
    manifest_watch_batch changed;
    // Drains every event raised while stock was taken.
    while (read_batch(changed)) {
    }
    for (const tb_id id : changed.ids) {
        // Files that changed during stock-taking are no longer taken as the store's own.
        if (procs.forget)
            procs.forget(id);
        add_id(first, id);
    }
    if (changed.overflow)
        add_directory(first);
    try {
        watcher.thread = std::thread(watcher_thread_function, std::move(first));
    } catch (const std::system_error &error) {
        std::printf("Create thread failed with error: %d\n", error.code().value());
        // If the thread cannot be created, both descriptors are closed and running stays false.
        watcher.inotify.reset();
        watcher.wake.reset();
        return false;
    }
    // running is set only after the thread exists; look requests made before this point are
    // dropped.
    std::lock_guard lock(watcher.requests_mutex);
    watcher.running = true;
    return true;
}

void manifest_watcher_stop() {
    if (!watcher.thread.joinable())
        return;
    {
        std::lock_guard lock(watcher.requests_mutex);
        // running is cleared under the lock first, so no look request can be queued or written
        // after this point.
        watcher.running = false;
        watcher.requests.clear();
    }
    watcher.stop = true;
    const std::uint64_t one = 1;
    (void)::write(watcher.wake.get(), &one, sizeof one);
    watcher.thread.join();
    watcher.thread = {};
    watcher.inotify.reset();
    watcher.wake.reset();
}

void manifest_watcher_look(tb_id id) {
    std::lock_guard lock(watcher.requests_mutex);
    if (!watcher.running)
        return;
    add_id_to(watcher.requests, id);
    const std::uint64_t one = 1;
    (void)::write(watcher.wake.get(), &one, sizeof one);
}

std::uint64_t manifest_watcher_handled() {
    return watcher.handled.load(std::memory_order_relaxed);
}
