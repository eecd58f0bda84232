/*
 * Reads the INI configuration in two passes, keeps the start-up settings in one file-scope state,
 * maps architecture names to user slot counts, names manifest files and turns SIGINT or SIGTERM
 * into the abort flag. Pass 1 fills only the web and locale settings. Pass 2, under tamber_mutex,
 * records the manifest directory and calls each matching caller-supplied start procedure.
 * tb_start_install_signals initialises the semaphore that the handler posts and
 * tb_start_wait_for_signal sleeps on.
 */
#include "core/tb_start.hpp"

#include <ini.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/tb_task.hpp"

namespace {

struct arch_row {
    std::string_view name;
    int slots;
};

// A name found here gives its slot count directly; any other name is read as a number.
constexpr std::array<arch_row, 20> arch_list = {{
    {"noarch", 0},    {"88f6281", 2},    {"88f6282", 2},   {"armada370", 2}, {"armada375", 2},
    {"armadaxp", 4},  {"avoton", 8},     {"alpine4k", 4},  {"cedarview", 6}, {"evansport", 4},
    {"raspberry", 1}, {"ppc853x", 2},    {"x64", 8},       {"x86", 4},       {"braswell", 4},
    {"broadwell", 4}, {"apollolake", 8}, {"denverton", 8}, {"v400", 8},      {"max", 32},
}};

tb_start_state start_state;
// Posted by the signal handler: the main thread sleeps on it instead of
// polling for the end of the process.
sem_t abort_semaphore;

struct pass_context {
    int pass;
    std::span<const tb_start_key> keys;
};

void cut(std::string &text, std::size_t max) {
    if (text.size() > max)
        text.resize(max);
}

int handle_key(void *user, const char *section, const char *name, const char *value) {
    const auto &context = *static_cast<const pass_context *>(user);
    const std::string_view s = section, n = name;
    std::fprintf(stderr, "pass_%d:%s:%s = %s\n", context.pass, section, name, value);
    // Pass 1 returns before the manifest and key handling, so every start procedure runs only
    // after the whole file's settings are read. Returning 1 tells ini_parse to keep going.
    if (context.pass == 1) {
        if (s == "webserver" && n == "home") {
            start_state.home = value;
            cut(start_state.home, 255);
        } else if (s == "webserver" && n == "port") {
            start_state.web_port = value;
        } else if (s == "webserver" && n == "root") {
            start_state.web_root = value;
            cut(start_state.web_root, 255);
        } else if (s == "synology" && n == "locale") {
            start_state.locale = value;
            cut(start_state.locale, 7);
        }
        return 1;
    }
    if (s == "paths" && n == "manifest") {
        start_state.manifest = value;
        cut(start_state.manifest, 255);
    }
    // Every matching entry runs, and a key repeated in the file starts again; an entry with a null
    // start is skipped.
    for (const tb_start_key &key : context.keys)
        if (key.section == s && key.name == n && key.start)
            key.start(value);
    return 1;
}

} // namespace

tb_start_state &tb_start_config() {
    return start_state;
}

void tb_start_read_configuration(const char *file, std::span<const tb_start_key> keys) {
    std::fprintf(stderr, "Reading configuration from %s\n", file);
    pass_context first{1, keys};
    ini_parse(file, handle_key, &first);
    // Pass 2 registers tasks and services and logs; threads that already
    // run (the manifest store's) must not see that half done.
    std::lock_guard lock(tamber_mutex);
    pass_context second{2, keys};
    ini_parse(file, handle_key, &second);
}

int synology_arch_get_number_of_services(std::string_view name) {
    for (const auto &row : arch_list)
        if (row.name == name)
            return row.slots;
    // atoi semantics without its undefined overflow: optional blanks and
    // sign, then digits; anything else gives 0.
    std::size_t i = 0;
    while (i < name.size() && (name[i] == ' ' || name[i] == '\t'))
        ++i;
    long long count = 0;
    const char *first = name.data() + i;
    const char *last = name.data() + name.size();
    if (first != last && *first == '+')
        ++first;
    auto [end, error] = std::from_chars(first, last, count);
    if (error == std::errc::result_out_of_range)
        return (first != last && *first == '-') ? -1 : tb_arch_max_slots + 1;
    if (error != std::errc{} || end == first)
        return 0;
    // Example: "  +40" skips the blanks and the '+', reads 40 and is clamped to 33, which
    // start_services_count then cuts to 32; "-3" is clamped to -1.
    return static_cast<int>(std::clamp<long long>(count, -1, tb_arch_max_slots + 1));
}

// Names that read as 0 or less, unparseable ones included, give one slot; unknown may be null.
int start_services_count(std::string_view arch, bool *unknown) {
    const int count = synology_arch_get_number_of_services(arch);
    if (unknown)
        *unknown = count <= 0;
    if (count <= 0)
        return 1;
    return std::min(count, tb_arch_max_slots);
}

std::FILE *open_manifest_file(tb_id id, const char *mode) {
    // Example: manifest "/data" gives "/data/" followed by the id's text and ".kst".
    const std::string path = start_state.manifest + "/" + tb_id_text(id) + ".kst";
    std::FILE *file = std::fopen(path.c_str(), mode);
    if (file && mode && (std::strchr(mode, 'w') || std::strchr(mode, 'a')))
        chmod(path.c_str(), 0666);
    return file;
}

void sig_handler(int signal) {
    // Only async-signal-safe calls here.
    std::array<char, 32> line{};
    const char prefix[] = "Signal catched: ";
    std::size_t n = sizeof prefix - 1;
    std::memcpy(line.data(), prefix, n);
    // The last byte is held back so the newline always fits; if the number does not fit, only the
    // prefix and the newline are written.
    auto [end, error] = std::to_chars(line.data() + n, line.data() + line.size() - 1, signal);
    n = error == std::errc{} ? static_cast<std::size_t>(end - line.data()) : n;
    line[n++] = '\n';
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), n);
    abort_signal.store(1);
    sem_post(&abort_semaphore);
}

void tb_start_install_signals() {
    sem_init(&abort_semaphore, 0, 0);
    struct sigaction action {};
    action.sa_handler = sig_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void tb_start_wait_for_signal() {
    // The flag is checked again after each wake, so an interrupted sem_wait just waits again.
    while (abort_signal.load() == 0)
        sem_wait(&abort_semaphore);
}

void tb_start_sleep_unless_aborted(int ms) {
    // Sleeps in 5 ms steps, rounding up: 12 ms sleeps three times, about 15 ms, and 0 or less
    // returns at once.
    for (int waited = 0; waited < ms && abort_signal.load() == 0; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
