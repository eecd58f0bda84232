/*
 * Builds each text the action console sends as one piece. The piece is written into a caller-owned
 * tb_action_server_piece and returned as a view into that buffer, so a view stays valid only until
 * the same piece is written again. put_piece copies fixed or caller text and cuts it at the buffer
 * size. format_piece runs printf-style formats under the same bound and marks a cut with a line
 * end. The list rows fetch names, aliases and types through the device and service getters and cut
 * each one to its column, so rows line up under their headers. The help page and the credit are
 * compile-time constants handed out without copying.
 */
#include "control/tb_action_server_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/tb_syslog.hpp"

namespace {

// Each line must be exactly tb_action_server_help_width characters, padded with trailing spaces,
// and carries no line end; tb_action_server_text_line adds the line end when the line is sent. The
// array length is the header constant, so adding or removing a line also means changing that
// count.
constexpr std::array<std::string_view, tb_action_server_help_lines> help_page = {
    "Tamber actions (please read the Halvo Tamber manual for more information)      ",
    "-------------------------------------------------------------------------------",
    "?  - #Identifier, $Alias or @Magic                                             ",
    "@  - Numeric value or string                                                   ",
    "-> - See below                                                                 ",
    "[] - Optional parameter                                                        ",
    ":* - User defined action                                                       ",
    "                                                                               ",
    "?room/?user ---------+- :room -------+- :select ------- :?user/?source         ",
    "                     |               +- :refer -------- :?user/?room           ",
    "                     |               +- :revert ------- :[?user/?source]       ",
    "                     |               +- :off ---------- :[?user/?source]       ",
    "                     |               +- :on                                    ",
    "                     |               +- :volume ------- :->parameter   0..40   ",
    "                     |               +- :balance ------ :->parameter -10..10   ",
    "                     |               +- :bass --------- :->parameter -12..12   ",
    "                     |               +- :treble ------- :->parameter -12..12   ",
    "                     |               +- :mute --------- :on/off/toggle         ",
    "                     |                                                         ",
    "                     +- :user -------+- :select ------- :?source               ",
    "                                     +- :refer -------- :?user/?room           ",
    "                                     +- :revert ------- :[?source]             ",
    "                                     +- :off ---------- :[?source]             ",
    "                                     +- :volume ------- :plus/minus            ",
    "                                                                               ",
    "?room/?user/?source -+- :stream ------- :->service                             ",
    "                     +- :play --------- :[@track]                              ",
    "                     +- :pause -------- :on/off/toggle                         ",
    "                     +- :next/previous                                         ",
    "                     +- :system ------- :off                                   ",
    "                                                                               ",
    "?trigger ------------+- :trigger ----+- :on/off/toggle                         ",
    "                     |               +- :pulse -------- :@seconds              ",
    "                     |                                                         ",
    "                     +- :* ----------+- :[run]                                 ",
    "                                     +- :break                                 ",
    "                                     +- :step:@1..16                           ",
    "                                                                               ",
    "?proxy ---------------- :* ----------+- :[run]                                 ",
    "                                     +- :break                                 ",
    "                                     +- :step:@1..16                           ",
    "                                                                               ",
    "?timer ---------------- :* ----------+- :[run]                                 ",
    "                                     +- :break                                 ",
    "                                     +- :step:@1..16                           ",
    "                                     +- :on/off                                ",
    "                                     +- :test                                  ",
    "-> parameter                                                                   ",
    "------------                                                                   ",
    "-+- :set -------------- :@min..max                                             ",
    " +- :save ------------- :@1..9                                                 ",
    " +- :load ------------- :@1..9                                                 ",
    " +- :plus/minus                                                                ",
    " +- :auto ------------- :plus/minus/stop                                       ",
    " +- :relative --------- :plus/minus                                            ",
    "                                                                               ",
    "-> service (Tamber Hub)             -> service (Tamber Server)                 ",
    "-----------------------             --------------------------                 ",
    "-+- :analog                         -+- :radio                                 ",
    " +- :coaxial                         +- :music                                 ",
    " +- :optical                         +- :favorite                              ",
};

// Evaluated at compile time by the static_assert below, so a help line edited to the wrong width
// fails the build instead of breaking the column layout on the console.
constexpr bool help_page_is_square() {
    for (const auto line : help_page)
        if (line.size() != tb_action_server_help_width)
            return false;
    return true;
}
static_assert(help_page_is_square(), "every help line has 79 characters");

constexpr std::string_view credit = "Tamber server, written by the Tamber server developers";
// The 79 dashes of a help line followed by a line end, 80 characters in all; the static_assert
// keeps the two widths in step.
constexpr std::string_view dashes_line =
    "-------------------------------------------------------------------------------\n";
static_assert(dashes_line.size() == 80);

constexpr int overflow_limit = 1024; // the number the overflow message names

// Text cut to the piece buffer; with a line end, the end survives the cut.
std::string_view put_piece(tb_action_server_piece &piece, std::string_view text, bool line_end) {
    // With a line end, one byte is kept back for it. For example, a 2000-character text in the
    // 1024-byte piece keeps 1023 characters followed by '\n'.
    const std::size_t room = piece.size() - (line_end ? 1 : 0);
    const std::size_t n = std::min(text.size(), room);
    // No NUL is written, because the returned view carries the length. An empty text with line_end
    // gives just "\n".
    std::memcpy(piece.data(), text.data(), n);
    if (line_end)
        piece[n] = '\n';
    return {piece.data(), n + (line_end ? 1 : 0)};
}

// Declared apart from its definition so the TB_PRINTF_FORMAT marker can be attached. The marker is
// given position 2 for the format and position 3 for the first variadic argument.
std::string_view format_piece(tb_action_server_piece &piece, const char *format, ...)
    TB_PRINTF_FORMAT(2, 3);
std::string_view format_piece(tb_action_server_piece &piece, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the full text would have had, not what fit, and it writes a NUL
    // within piece.size() bytes.
    const int n = std::vsnprintf(piece.data(), piece.size(), format, args);
    va_end(args);
    // A negative result means the formatting itself failed; the caller then gets an empty view.
    if (n < 0)
        return {};
    // At most size - 1 characters are kept, because vsnprintf spends the last byte on the NUL. For
    // example, a 1500-character result gives length 1023.
    const auto length = std::min(static_cast<std::size_t>(n), piece.size() - 1);
    // When the text was cut, the last kept character becomes a line end, so even a truncated piece
    // ends its line. The NUL after it stays outside the view.
    if (static_cast<std::size_t>(n) > length && length > 0)
        piece[length - 1] = '\n';
    return {piece.data(), length};
}

// A fixed-width column field: at most width characters of text, never
// reading past its end (texts from the LAN need not be NUL-terminated).
int column(std::string_view text, int width) {
    // Serves as the precision argument of "%.*s", which stops after that many bytes. For example,
    // a 40-byte name in a 26-wide column gives 26, and a 3-byte id gives 3.
    return static_cast<int>(std::min(text.size(), static_cast<std::size_t>(width)));
}

} // namespace

// The span views the static table, so it stays valid for the whole run of the program.
std::span<const std::string_view, tb_action_server_help_lines> tb_action_server_text_help_page() {
    return help_page;
}

std::string_view tb_action_server_text_credit() {
    return credit;
}

// Always ends in '\n', even when the text had to be cut to fit.
std::string_view tb_action_server_text_line(tb_action_server_piece &piece, std::string_view text) {
    return put_piece(piece, text, true);
}

// Callers step index from 0 upward and send each piece; an index of 8 or more gives an empty view.
std::string_view tb_action_server_text_greeting(tb_action_server_piece &piece, std::size_t index,
                                                tb_id device) {
    switch (index) {
    case 0:
        // tb_id_text returns a temporary string whose c_str stays valid until the end of the full
        // expression, which covers the whole vsnprintf call.
        return format_piece(piece, "Welcome to Halvo Tamber device #%s\n",
                            tb_id_text(device).c_str());
    case 1:
        return tb_action_server_text_dashes(piece);
    case 2:
        // These fixed texts already end in '\n', so no line end is added.
        return put_piece(piece, "? = help\n", false);
    case 3:
        return put_piece(piece, "1 = list:devices\n", false);
    case 4:
        return put_piece(piece, "2 = list:services\n", false);
    case 5:
        return put_piece(piece, "8 = status:on\n", false);
    case 6:
        return put_piece(piece, "9 = status:off\n", false);
    case 7:
        return put_piece(piece, "\n", false);
    default:
        return {};
    }
}

std::string_view tb_action_server_text_keep_alive(tb_action_server_piece &piece) {
    return put_piece(piece, "keep_alive\n", false);
}

std::string_view tb_action_server_text_overflow(tb_action_server_piece &piece) {
    // overflow_limit and the 1024-byte piece size are separate constants that only happen to be
    // equal.
    return format_piece(piece, "buffer overflow! limit is %i characters.\n", overflow_limit);
}

std::string_view tb_action_server_text_dashes(tb_action_server_piece &piece) {
    return put_piece(piece, dashes_line, false);
}

std::string_view tb_action_server_text_device_header(tb_action_server_piece &piece) {
    // Column widths 4, 16, 18, 26 and 16 add up to 80 and match the row format below. The first 4
    // columns hold the row number, and the 16-wide id column holds '#' plus a 15-character id.
    return format_piece(piece, "%-4s%-16.16s%-18.18s%-26.26s%-16.16s\n", "", "id", "ip address",
                        "name", "version");
}

std::string_view tb_action_server_text_device_row(tb_action_server_piece &piece, int row,
                                                  const tb_device_entry &entry) {
    // The string is kept in a local so its data outlives the format call below.
    const std::string id = tb_id_text(entry.id);
    std::array<char, INET_ADDRSTRLEN> address{};
    // entry.address is in host order; htonl turns it into the network order that inet_ntop reads.
    const in_addr in{htonl(entry.address)};
    // If the conversion fails, the address column prints empty.
    if (!inet_ntop(AF_INET, &in, address.data(), address.size()))
        address[0] = '\0';
    // The array is zero-filled, so the name reads as empty if tb_device_get_name writes nothing.
    std::array<char, 32> name{};
    tb_device_get_name(entry.id, name);
    const std::string_view name_text = tb_text(name);
    // The id and the name are cut with column() and "%.*s", while the address array is always
    // NUL-terminated and uses a fixed precision of 18. The version's four parts print zero-padded;
    // for example, 1, 2, 3, 4 gives 001-02.03.04, which is 12 characters.
    return format_piece(piece, "%-4i#%-15.*s%-18.18s%-26.*s%03i-%02i.%02i.%02i\n", row,
                        column(id, 15), id.data(), address.data(), column(name_text, 26),
                        name_text.data(), entry.version[0], entry.version[1], entry.version[2],
                        entry.version[3]);
}

std::string_view tb_action_server_text_service_header(tb_action_server_piece &piece) {
    // Widths 4, 16, 18, 26 and 14 follow the service row, where '$' takes the first column of the
    // 18-wide alias field.
    return format_piece(piece, "%-4s%-16.16s%-18.18s%-26.26s%-14.14s\n", "", "id", "alias", "name",
                        "type");
}

std::string_view tb_action_server_text_service_row(tb_action_server_piece &piece, int row,
                                                   const tb_service_record &record) {
    const std::string id = tb_id_text(record.id);
    // The three arrays are sized by the header constants and zero-filled, so a getter that writes
    // nothing leaves empty text.
    std::array<char, tb_service_alias_size> alias{};
    std::array<char, tb_service_name_size> name{};
    std::array<char, tb_service_type_size> type{};
    tb_service_get_alias(record.id, alias);
    tb_service_get_name(record.id, name, true);
    tb_service_get_type(record.id, type);
    const std::string_view alias_text = tb_text(alias), name_text = tb_text(name),
                           type_text = tb_text(type);
    // Same layout as the device row, except for the '$' before the alias. The alias is cut to 17
    // characters so that, with the '$', it still fills 18 columns.
    return format_piece(piece, "%-4i#%-15.*s$%-17.*s%-26.*s%-14.*s\n", row, column(id, 15),
                        id.data(), column(alias_text, 17), alias_text.data(), column(name_text, 26),
                        name_text.data(), column(type_text, 14), type_text.data());
}
