#pragma once
// The manifest store: one "<id>.kst" file per service on the LAN in one
// directory, and the service list file. It saves every version an owner
// publishes, loads the stored manifests of local services, hands files
// edited by other programs to their owners, restores deleted ones and keeps
// unusable ones aside. Files are written by manifest_writer and watched by
// manifest_watcher.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/tb_task.hpp"

constexpr std::size_t manifest_server_path_max = 4095;
// Names of kept unusable files: their first 14 characters do not read as an
// id, so the watcher ignores them.
constexpr std::string_view manifest_server_backup_prefix = "wrong-json----";

extern const tb_task_descriptor manifest_server_task;

// Registers the store's task and handlers for directory. Until
// manifest_server_run, files are written at once and nothing is watched.
// Call holding tamber_mutex, before manifest_server_run or after
// manifest_server_stop.
void manifest_server_start(std::string_view directory);
// Watches the configured directory and starts the writer thread. Call
// without holding tamber_mutex.
void manifest_server_run();
// Ends the watcher thread (it also ends on abort_signal) and the writer
// thread once it has written what is queued. Call without holding
// tamber_mutex.
void manifest_server_stop();
// Loads the stored manifest of a local service into its commit transfer,
// also when there is none (the service then builds its defaults). A file
// that is no JSON object, cannot be read or is too large is kept aside
// first.
void manifest_server_load(tb_id id);
// "<directory>/<id text>.kst".
std::string manifest_server_path(tb_id id);

// The file of id once the queued writes are done, without a terminator;
// false when it cannot be read.
bool load_manifest(tb_id id, std::string &out);
// Queues the owner's version of id for its file.
bool save_manifest(tb_id id, std::string_view document);
// Hands what the file of id holds to the service's owner, unless the store
// has accounted for it already; nothing is sent when it equals the owner's
// last version known here.
void commit_manifest(tb_id id);
// Writes the owner's last published version to the file; false when none.
bool update_manifest(tb_id id);
void manifest_handler(void *context, tb_id id);
bool save_service_list();
