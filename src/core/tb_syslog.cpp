/*
 * Formats protocol diagnostics into one text line and hands it to the installed sink; the four
 * level functions differ only in the letter they send. The server's own id is stored with the
 * sink, and without a sink every call returns before formatting.
 */
#include "core/tb_syslog.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/tb_mutex.hpp"

namespace {

struct syslog_state {
    tb_syslog_sink sink = nullptr;
    tb_id own{};
};

syslog_state tb_syslog;

void send_syslog(char letter, const char *origin, tb_id id, const char *format, va_list args) {
    TB_ASSERT_LOCKED();
    if (!tb_syslog.sink)
        return;
    // vsnprintf cuts the message to 255 characters.
    std::array<char, tb_syslog_message_max + 1> message{};
    std::vsnprintf(message.data(), message.size(), format, args);
    std::array<char, tb_id_text_size> own{};
    std::array<char, tb_id_text_size> about{};
    tb_id_sprint(own, tb_syslog.own);
    tb_id_sprint(about, id);
    std::array<char, tb_syslog_text_max + 1> text{};
    // The line is the level letter, the server's own id, the id the message concerns, then origin
    // and message, each id after a '#'.
    const int n = std::snprintf(text.data(), text.size(), "%c #%s #%s %s:%s", letter, own.data(),
                                about.data(), origin ? origin : "", message.data());
    // snprintf returns the length before truncation, so it is clamped to the 1023 bytes actually
    // written; an encoding error sends an empty text.
    const std::size_t length =
        n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), tb_syslog_text_max);
    tb_syslog.sink(std::string_view(text.data(), length));
}

} // namespace

void tb_syslog_set_sink(tb_syslog_sink sink, tb_id own) {
    tb_syslog.sink = sink;
    tb_syslog.own = own;
}

#define TB_SYSLOG_LEVEL(name, letter)                                                              \
    void name(const char *origin, tb_id id, const char *format, ...) {                             \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        send_syslog(letter, origin, id, format, args);                                             \
        va_end(args);                                                                              \
    }

TB_SYSLOG_LEVEL(tb_syslog_message, 'M')
TB_SYSLOG_LEVEL(tb_syslog_warning, 'W')
TB_SYSLOG_LEVEL(tb_syslog_error, 'E')
TB_SYSLOG_LEVEL(tb_syslog_fatal, 'F')
