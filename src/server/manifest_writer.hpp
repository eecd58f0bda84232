#pragma once
// The manifest store's file writer. Files are written whole (a temporary
// file in the same directory, synced, renamed into place) by a thread of its
// own, so that no tick waits for the disk; reads see the texts still queued.
// The writer also keeps, per file, the content the store has accounted for,
// so that it never renames over an edit of another program before the store
// has handed that edit on (see manifest_writer.cpp for the rule).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Names of the temporary files: their first 14 characters do not read as an
// id, so the watcher ignores them.
constexpr std::string_view manifest_writer_temp_prefix = ".tmp~~~~~~~~~~";

// What a queued text is to the file it replaces.
enum class manifest_write : std::uint8_t {
    copy,  // the owner's version: accounted for once written
    edit,  // a change meant for the owner: handed on like an edit of another program
    plain, // not a manifest (the service list): replaces whatever is there
};

enum class manifest_file_status : std::uint8_t { found, missing, unreadable, too_large };

// One read of a file.
struct manifest_file {
    manifest_file_status status = manifest_file_status::missing;
    std::string text;
    bool queued = false;       // the text is still on its way to the disk
    std::uint64_t version = 0; // the file's change count before the read
};

// Called with the path of a manifest that a write left alone because it
// holds an edit the store has not handed on yet.
using manifest_writer_left_proc = void (*)(const std::string &path);

// Starts the writer thread; until then, and after manifest_writer_stop, a
// queued text is written at once by the caller.
void manifest_writer_start(manifest_writer_left_proc left);
// Writes what is queued, then ends the thread.
void manifest_writer_stop();
// Queues text for path (written in the order first queued; a newer text for
// the same file replaces one not yet written). False when it could not even
// be queued or, without the thread, not be written.
bool manifest_writer_queue(const std::string &path, std::string_view text, manifest_write kind);
// Queues a plain file whose text is made on the writer thread, for texts
// that take too long to make in a tick.
bool manifest_writer_queue_made(const std::string &path, std::function<std::string()> make);
// Returns once every queued file is written.
void manifest_writer_flush();
// Names of the files that could not be written since the last call.
std::vector<std::string> manifest_writer_take_failures();

// What path holds once the queued writes are done: the queued text, or the
// file itself.
manifest_file manifest_writer_read(const std::string &path);
// The file itself, queued texts left aside. A file that is no regular file,
// or that is larger than any document a transfer accepts, is not read.
manifest_file manifest_writer_read_disk(const std::string &path);
// Writes text to path now (permissions 0666, synced, renamed into place): a
// crash leaves the old file or the new one, never a mix. No record is kept.
bool manifest_writer_write_file(const std::string &path, std::string_view text);

// The record of what the store has accounted for.
// Forgets every file; writes replace anything until manifest_writer_guard.
void manifest_writer_reset();
// From now on a write replaces a manifest in directory only when it is
// missing or holds what the store has accounted for; also after
// manifest_writer_stop, so that the last writes leave late edits in place.
void manifest_writer_guard(const std::string &directory);
// Accounts for what path holds now; false when it holds something that
// cannot be read.
bool manifest_writer_adopt(const std::string &path);
// Forgets what path holds: it counts as an edit again.
void manifest_writer_forget(const std::string &path);
// True when what was read from the disk is accounted for, or when the store
// has written or handled the file since (that raises an event of its own).
bool manifest_writer_settled(const std::string &path, const manifest_file &file);
// Accounts for what was read as handed on, and drops the texts queued for
// path before it; false when the file has been written or handled since the
// read. Call holding tamber_mutex, and hand the text on before releasing it.
bool manifest_writer_accept(const std::string &path, const manifest_file &file);
