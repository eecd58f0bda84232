#include "server/manifest_writer.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/tb_fd.hpp"
#include "core/tb_mutex.hpp"
#include "net/tb_manifest.hpp"

// Edits of other programs and the store's own writes. Per file the writer
// keeps the content the store has accounted for (its size and hash): what it
// last wrote as the owner's version, what was there when watching began, or
// an edit that has been handed on (committed to the owner, loaded by a local
// service, or moved aside). Any other content is an edit nobody has handled
// yet, and:
// - The writer renames over a manifest only when the file is missing or
//   holds accounted content; the check and the rename are one step under
//   file_mutex. Otherwise it drops its text and asks the watcher to look at
//   the file (there is an event for most edits, but not for all: a directory
//   put in its place, lost events); the watcher hands the edit on, and the
//   owner's answer brings the next write.
// - Whoever hands an edit on accounts for it first (manifest_writer_accept,
//   under file_mutex), which drops the texts queued for the file before it.
//   The caller holds tamber_mutex from there until the edit is handed on, so
//   no owner's version that does not know the edit is queued in between.
// - The store's own changes for an owner (manifest_write::edit) are not
//   accounted for when written, so the watcher hands them on like any edit.
// - Each file has a change count, raised by every rename and every change of
//   the record. A reader that sees it changed since its read leaves what it
//   read alone: the writer only replaced accounted content, and every later
//   edit raises an event of its own.
// An edit that lands between the check and the rename (microseconds) is not
// seen: no rename fails when its target has changed.

namespace {

constexpr std::size_t max_failures_kept = 16;
constexpr int writer_nice = 10;

struct queued_text {
    std::string text;
    std::function<std::string()> make;
    manifest_write kind = manifest_write::copy;

    std::string get() const { return make ? make() : text; }
};

struct file_record {
    bool known = false; // the store has accounted for some content
    std::size_t size = 0;
    std::size_t hash = 0;
    std::uint64_t version = 0;
};

struct manifest_writer_state {
    // The queue: texts on their way, the one being written, failures.
    std::mutex queue_mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::string> order;
    std::unordered_map<std::string, queued_text> pending;
    std::string busy_path;
    queued_text busy_item;
    bool busy = false;
    bool busy_dropped = false; // an edit was handed on meanwhile
    bool stopping = false;
    bool accepting = false; // the thread runs and will write what is queued
    std::vector<std::string> failed;
    manifest_writer_left_proc left = nullptr; // set before the thread starts
    std::thread thread;

    // The files: taken before queue_mutex, held from the check to the rename.
    std::mutex file_mutex;
    std::string guarded; // the directory whose manifests are guarded
    std::unordered_map<std::string, file_record> files;
};

manifest_writer_state writer;

std::size_t hash_of(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

bool matches(const file_record &record, const manifest_file &file) {
    return record.known && file.status == manifest_file_status::found &&
           record.size == file.text.size() && record.hash == hash_of(file.text);
}

void account(file_record &record, const manifest_file &file) {
    record.known = file.status == manifest_file_status::found;
    record.size = file.text.size();
    record.hash = hash_of(file.text);
    ++record.version;
}

std::uint64_t version_of(const std::string &path) {
    std::lock_guard lock(writer.file_mutex);
    const auto entry = writer.files.find(path);
    return entry == writer.files.end() ? 0 : entry->second.version;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// The text in a synced temporary file beside path; empty when it failed.
std::string write_temporary(const std::string &path, std::string_view text) {
    std::string temp =
        directory_of(path) + "/" + std::string(manifest_writer_temp_prefix) + "-XXXXXX";
    tb_unique_fd fd(::mkstemp(temp.data()));
    if (!fd.valid())
        return {};
    const bool written =
        ::fchmod(fd.get(), 0666) == 0 && write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
    if (::close(fd.release()) != 0 || !written) {
        ::unlink(temp.c_str());
        return {};
    }
    return temp;
}

// The rename itself must reach the disk too.
void sync_directory(const std::string &path) {
    const tb_unique_fd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        (void)::fsync(dir.get());
}

// The file itself, without its change count.
manifest_file read_file(const std::string &path) {
    manifest_file file;
    // Non-blocking, so that a named pipe in its place cannot hold the reader.
    const tb_unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        file.status =
            errno == ENOENT ? manifest_file_status::missing : manifest_file_status::unreadable;
        return file;
    }
    file.status = manifest_file_status::unreadable;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
        return file;
    if (static_cast<std::uint64_t>(info.st_size) >= tb_manifest_max_limit) {
        file.status = manifest_file_status::too_large;
        return file;
    }
    std::string text;
    try {
        text.resize(static_cast<std::size_t>(info.st_size));
    } catch (const std::bad_alloc &) {
        return file;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return file;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    file.status = manifest_file_status::found;
    file.text = std::move(text);
    return file;
}

// Under file_mutex: whether the writer may replace what path holds.
bool may_replace(const std::string &path, manifest_write kind) {
    if (kind == manifest_write::plain || writer.guarded.empty() ||
        directory_of(path) != writer.guarded)
        return true;
    const manifest_file file = read_file(path);
    if (file.status == manifest_file_status::missing)
        return true;
    const auto entry = writer.files.find(path);
    return entry != writer.files.end() && matches(entry->second, file);
}

enum class write_result { written, dropped, left, failed };

// The check and the rename, one step under file_mutex. busy: the writer
// thread's item, which an edit handed on meanwhile drops.
write_result rename_into_place(const std::string &temp, const std::string &path,
                               const queued_text &item, const std::string &text, bool busy) {
    std::lock_guard files(writer.file_mutex);
    if (busy) {
        std::lock_guard queue(writer.queue_mutex);
        if (writer.busy_dropped)
            return write_result::dropped;
    }
    if (!may_replace(path, item.kind))
        return write_result::left;
    if (std::rename(temp.c_str(), path.c_str()) != 0)
        return write_result::failed;
    file_record &record = writer.files[path];
    if (item.kind == manifest_write::copy)
        account(record, {.status = manifest_file_status::found, .text = text});
    else
        ++record.version;
    return write_result::written;
}

// Writes item to path unless an edit the store has not handed on is there.
write_result write_item(const std::string &path, const queued_text &item, bool busy) {
    const std::string text = item.get();
    const std::string temp = write_temporary(path, text);
    if (temp.empty())
        return write_result::failed;
    const write_result result = rename_into_place(temp, path, item, text, busy);
    if (result != write_result::written)
        ::unlink(temp.c_str());
    if (result == write_result::written)
        sync_directory(path);
    else if (result == write_result::left && writer.left)
        writer.left(path);
    return result;
}

void note_failure(const std::string &path) {
    if (writer.failed.size() < max_failures_kept)
        writer.failed.push_back(name_of(path));
}

void writer_thread_function() {
    // Files can wait; the ticks cannot. The writer never takes tamber_mutex,
    // so a lower priority holds nobody up.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), writer_nice);
    std::unique_lock lock(writer.queue_mutex);
    for (;;) {
        writer.wake.wait(lock, [] { return writer.stopping || !writer.order.empty(); });
        if (writer.order.empty()) {
            writer.accepting = false;
            break;
        }
        writer.busy_path = std::move(writer.order.front());
        writer.order.pop_front();
        const auto entry = writer.pending.find(writer.busy_path);
        writer.busy_item = std::move(entry->second);
        writer.pending.erase(entry);
        writer.busy = true;
        writer.busy_dropped = false;
        lock.unlock();
        const write_result result = write_item(writer.busy_path, writer.busy_item, true);
        lock.lock();
        // Logged by the system thread: logging needs tamber_mutex, which a
        // caller of flush() may hold.
        if (result == write_result::failed)
            note_failure(writer.busy_path);
        writer.busy = false;
        writer.busy_item = {};
        if (writer.order.empty())
            writer.idle.notify_all();
    }
    writer.idle.notify_all();
}

bool queue_item(const std::string &path, queued_text item) {
    {
        std::lock_guard lock(writer.queue_mutex);
        if (writer.accepting) {
            auto [entry, added] = writer.pending.try_emplace(path);
            entry->second = std::move(item);
            if (added)
                writer.order.push_back(path);
            writer.wake.notify_one();
            return true;
        }
    }
    // Once the thread has written its last file, nothing would write a
    // queued one.
    const write_result result = write_item(path, item, false);
    if (result == write_result::failed) {
        std::lock_guard lock(writer.queue_mutex);
        note_failure(path);
    }
    return result != write_result::failed;
}

} // namespace

void manifest_writer_start(manifest_writer_left_proc left) {
    if (writer.thread.joinable())
        return;
    std::lock_guard lock(writer.queue_mutex);
    writer.left = left;
    writer.stopping = false;
    try {
        writer.thread = std::thread(writer_thread_function);
        writer.accepting = true;
    } catch (const std::system_error &error) {
        std::printf("Create thread failed with error: %d\n", error.code().value());
    }
}

void manifest_writer_stop() {
    if (!writer.thread.joinable())
        return;
    {
        std::lock_guard lock(writer.queue_mutex);
        writer.stopping = true;
    }
    writer.wake.notify_one();
    writer.thread.join();
    writer.thread = {};
}

bool manifest_writer_queue(const std::string &path, std::string_view text, manifest_write kind) {
    return queue_item(path, {.text = std::string(text), .make = {}, .kind = kind});
}

bool manifest_writer_queue_made(const std::string &path, std::function<std::string()> make) {
    return queue_item(path, {.text = {}, .make = std::move(make), .kind = manifest_write::plain});
}

void manifest_writer_flush() {
    std::unique_lock lock(writer.queue_mutex);
    writer.idle.wait(lock,
                     [] { return (writer.order.empty() && !writer.busy) || !writer.accepting; });
}

std::vector<std::string> manifest_writer_take_failures() {
    std::lock_guard lock(writer.queue_mutex);
    return std::exchange(writer.failed, {});
}

manifest_file manifest_writer_read(const std::string &path) {
    {
        std::lock_guard lock(writer.queue_mutex);
        const queued_text *item = nullptr;
        if (const auto entry = writer.pending.find(path); entry != writer.pending.end())
            item = &entry->second;
        else if (writer.busy && !writer.busy_dropped && writer.busy_path == path)
            item = &writer.busy_item;
        if (item)
            return {.status = manifest_file_status::found, .text = item->get(), .queued = true};
    }
    return manifest_writer_read_disk(path);
}

manifest_file manifest_writer_read_disk(const std::string &path) {
    const std::uint64_t version = version_of(path);
    manifest_file file = read_file(path);
    file.version = version;
    return file;
}

bool manifest_writer_write_file(const std::string &path, std::string_view text) {
    const std::string temp = write_temporary(path, text);
    if (temp.empty())
        return false;
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    sync_directory(path);
    return true;
}

void manifest_writer_reset() {
    std::lock_guard lock(writer.file_mutex);
    writer.guarded.clear();
    writer.files.clear();
}

void manifest_writer_guard(const std::string &directory) {
    std::lock_guard lock(writer.file_mutex);
    writer.guarded = directory;
}

bool manifest_writer_adopt(const std::string &path) {
    std::lock_guard lock(writer.file_mutex);
    const manifest_file file = read_file(path);
    if (file.status != manifest_file_status::found)
        return file.status == manifest_file_status::missing;
    account(writer.files[path], file);
    return true;
}

void manifest_writer_forget(const std::string &path) {
    std::lock_guard lock(writer.file_mutex);
    file_record &record = writer.files[path];
    record.known = false;
    ++record.version;
}

bool manifest_writer_settled(const std::string &path, const manifest_file &file) {
    std::lock_guard lock(writer.file_mutex);
    const auto entry = writer.files.find(path);
    if (entry == writer.files.end())
        return false;
    return entry->second.version != file.version || matches(entry->second, file);
}

bool manifest_writer_accept(const std::string &path, const manifest_file &file) {
    TB_ASSERT_LOCKED();
    std::lock_guard files(writer.file_mutex);
    file_record &record = writer.files[path];
    if (file.queued || record.version != file.version)
        return false;
    account(record, file);
    std::lock_guard queue(writer.queue_mutex);
    if (writer.pending.erase(path) != 0)
        writer.order.erase(std::find(writer.order.begin(), writer.order.end(), path));
    if (writer.busy && writer.busy_path == path)
        writer.busy_dropped = true;
    if (writer.order.empty() && !writer.busy)
        writer.idle.notify_all();
    return true;
}
