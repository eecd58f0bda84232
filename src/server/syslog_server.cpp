/*
 * Appends syslog packets received by this device to syslog.log in a configured directory.
 * syslog_server_start checks the directory length, adds the task and copies the directory name.
 * exec_proc decodes each syslog packet and writes it as one dated line, opening the file on
 * demand. Each packet restarts a one-second timer, and task_proc closes the file once that timer
 * runs out, so the file stays open only during bursts of messages.
 */
#include "server/syslog_server.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "core/tb_fd.hpp"
#include "core/tb_syslog.hpp"
#include "net/tb_device.hpp"
#include "net/tb_msg_syslog.hpp"

namespace {

constexpr std::string_view file_name = "/syslog.log";
constexpr std::uint32_t close_delay_ms = 1000;

struct syslog_server_state {
    // One byte more than syslog_server_path_max, so a directory of the longest accepted length
    // still has room for its terminating NUL.
    std::array<char, syslog_server_path_max + 1> directory{};
    tb_file file;
    tb_timer close_timer;
};

syslog_server_state syslog_server;

// Clears the file, directory and timer together, so no state from an earlier run carries over.
void init_proc(void *, tb_id) {
    syslog_server.file.reset();
    syslog_server.directory.fill('\0');
    syslog_server.close_timer = {};
}

// The file is opened in append mode, so lines from earlier sessions are kept.
bool open_file() {
    std::string path(tb_text(syslog_server.directory));
    path += file_name;
    syslog_server.file.reset(std::fopen(path.c_str(), "a"));
    return syslog_server.file != nullptr;
}

// "dd.mm.yy hh:mm:ss " in local time; empty when the clock cannot be read.
std::string_view date_prefix(std::array<char, 32> &buffer) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so the code keeps the last two digits of the
    // year and adds one to the month.
    if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local))
        return {};
    const int n = std::snprintf(buffer.data(), buffer.size(), "%02i.%02i.%02i %02i:%02i:%02i ",
                                local.tm_mday, local.tm_mon + 1, local.tm_year % 100, local.tm_hour,
                                local.tm_min, local.tm_sec);
    if (n < 0 || static_cast<std::size_t>(n) >= buffer.size())
        return {};
    return {buffer.data(), static_cast<std::size_t>(n)};
}

void write_line(std::string_view text) {
    std::array<char, 32> prefix_buffer{};
    const std::string_view prefix = date_prefix(prefix_buffer);
    // One packet, one line: line breaks inside a received text would let a
    // sender forge further lines, so they are written as spaces.
    std::array<char, tb_packet_max_size> line{};
    std::size_t n = 0;
    for (const char c : text)
        line[n++] = (c == '\r' || c == '\n') ? ' ' : c;
    std::FILE *file = syslog_server.file.get();
    // fflush after every line puts each message into the file even when it stays open.
    std::fwrite(prefix.data(), 1, prefix.size(), file);
    std::fwrite(line.data(), 1, n, file);
    std::fwrite("\r\n", 1, 2, file);
    std::fflush(file);
}

void exec_proc(void *, const tb_packet &packet) {
    if (packet.opcode() != tb_op_syslog)
        return;
    // Bounded by the received bytes: a text without its NUL ends with the datagram.
    const auto syslog = tb_msg_syslog::decode(packet.bytes);
    if (!syslog)
        return;
    // When the file cannot be opened, the packet is dropped and the next packet tries again; the
    // timer is restarted either way.
    if (syslog_server.file || open_file())
        write_line(syslog->text);
    tb_timer_restart(syslog_server.close_timer, close_delay_ms);
}

void task_proc(void *, std::uint32_t) {
    // The timer was last restarted by the latest packet, so the file closes once no packet has
    // arrived for close_delay_ms.
    if (syslog_server.file && tb_timer_expired(syslog_server.close_timer))
        syslog_server.file.reset();
}

} // namespace

const tb_task_descriptor syslog_server_task = {
    .size = -1,
    .init_proc = init_proc,
    .task_proc = task_proc,
    .exec_proc = exec_proc,
};

bool syslog_server_start(std::string_view directory) {
    // The length is checked before the copy because directory holds at most syslog_server_path_max
    // characters plus the NUL.
    if (directory.size() > syslog_server_path_max) {
        tb_syslog_error("syslog_server_start", tb_device_own_id(),
                        "syslog directory name too long");
        return false;
    }
    tb_task_add(syslog_server_task, tb_device_own_id());
    tb_copy_text(syslog_server.directory, directory);
    return true;
}

bool syslog_server_file_open() {
    return syslog_server.file != nullptr;
}
