#pragma once
// Diagnostics of the protocol modules: each call becomes one unrepeated
// syslog packet to every device. Nothing is printed locally.

#include <cstdarg>
#include <string_view>

#include "core/tb_id.hpp"

#define TB_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// Callers hold tamber_mutex: the text goes into the shared transmit ring.
void tb_syslog_message(const char *origin, tb_id id, const char *format, ...)
    TB_PRINTF_FORMAT(3, 4);
void tb_syslog_warning(const char *origin, tb_id id, const char *format, ...)
    TB_PRINTF_FORMAT(3, 4);
void tb_syslog_error(const char *origin, tb_id id, const char *format, ...) TB_PRINTF_FORMAT(3, 4);
void tb_syslog_fatal(const char *origin, tb_id id, const char *format, ...) TB_PRINTF_FORMAT(3, 4);

constexpr std::size_t tb_syslog_message_max = 255;
constexpr std::size_t tb_syslog_text_max = 1023;

// Where the texts go: the packet network installs its sender and the
// server's own id once the device is known; until then log calls are lost.
using tb_syslog_sink = void (*)(std::string_view text);
void tb_syslog_set_sink(tb_syslog_sink sink, tb_id own);
