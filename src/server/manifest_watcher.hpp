#pragma once
// The manifest store's watcher: an inotify thread on the store's directory
// that hands every file named by an id, once per batch of events, to the
// store, which looks at what the file holds now.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/tb_id.hpp"

// What the watcher calls; a null member means nothing to do.
struct manifest_watcher_procs {
    // Once the directory is watched, before the thread runs: takes stock of
    // the files there; returns the ids to look at first.
    std::vector<tb_id> (*stock)();
    // The file of id changed while stock was taken.
    void (*forget)(tb_id id);
    // Looks at the file of id; runs on the watcher thread, without
    // tamber_mutex.
    void (*changed)(tb_id id);
};

// The ids named by one read of inotify events.
struct manifest_watch_batch {
    std::vector<tb_id> ids; // each once, in the order first named
    bool overflow = false;  // events were lost: every file needs a look
};

// Watches directory and starts the thread; false when the directory cannot
// be watched (then nothing is called). Call without holding tamber_mutex.
bool manifest_watcher_start(const std::string &directory, const manifest_watcher_procs &procs);
// Ends the thread (it also ends on abort_signal). Call without holding
// tamber_mutex.
void manifest_watcher_stop();
// Asks the thread to look at the file of id, as if an event had named it;
// nothing when the thread does not run. Any thread may call it.
void manifest_watcher_look(tb_id id);
// Files handed to the store since the start.
std::uint64_t manifest_watcher_handled();
// Adds the ids that events (the bytes of one read) name to batch. Files of
// the store's writer and names that are no id are left out.
void manifest_watcher_collect(std::span<const char> events, manifest_watch_batch &batch);
