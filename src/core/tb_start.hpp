#pragma once
// Start-up state and configuration: the INI file read in two passes, the
// architecture table, the manifest file names, and the signal that ends the
// process. What each pass-2 key starts is given by the caller (the server's
// start-up wiring), so the core knows nothing of the modules above it.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "core/tb_id.hpp"

constexpr std::string_view tb_model_code = "SYN.00";
constexpr int tb_arch_max_slots = 32;

struct tb_start_state {
    std::string home;     // web path prefix, up to 255 characters
    std::string locale;   // up to 7 characters
    std::string manifest; // manifest directory, up to 255 characters
    std::string web_port; // the web panel's port key as written; empty: the default
    std::string web_root; // the web panel's folder; empty: the default
    int user_count = -1;
};

tb_start_state &tb_start_config();

// A pass-2 key and what it starts; value is the key's text.
struct tb_start_key {
    std::string_view section;
    std::string_view name;
    void (*start)(std::string_view value);
};

// Reads file twice: pass 1 takes the settings (web path prefix, locale),
// pass 2 calls the start procedure of every key in keys in the order of the
// file's lines, holding tamber_mutex (the store's threads may already run).
// Every key is printed to standard error as it is read.
void tb_start_read_configuration(const char *file, std::span<const tb_start_key> keys);

// User slots for an architecture name, or the name read as a decimal count.
int synology_arch_get_number_of_services(std::string_view name);
// Slots to create for an architecture key: unknown or non-positive counts
// give one slot (with a warning), counts above 32 are cut to 32.
int start_services_count(std::string_view arch, bool *unknown);
std::FILE *open_manifest_file(tb_id id, const char *mode);

// Sets abort_signal; installed for SIGINT and SIGTERM.
void sig_handler(int signal);
void tb_start_install_signals();
// Sleeps until the signal arrives.
void tb_start_wait_for_signal();
// Sleeps ms in small steps; returns early once the signal arrived.
void tb_start_sleep_unless_aborted(int ms);
