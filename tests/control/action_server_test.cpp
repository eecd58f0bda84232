/*
 * Exercises the action console at two levels. The first level covers pure functions: line assembly
 * from raw bytes, the shortcut table, the help page, the greeting and the column layout of list
 * rows. The second level runs the live server on loopback TCP and UDP sockets, driven tick by tick
 * by the NetFixture clock. Socket tests connect a console_client, advance time with run_ms or
 * settle, and read what the client received with drain. Packets the server emits can be handed
 * back to it with receive, standing in for multicast loopback. Each ConsoleServer test starts from
 * SetUp, which installs the server state and runs one tick so the ports are bound before any
 * client connects.
 */
#include "control/tb_action_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "control/tb_action_server_output.hpp"
#include "core/tb_fd.hpp"
#include "menu/tb_menu_server.hpp"
#include "net/net_fixture.hpp"
#include "net/tb_action.hpp"
#include "net/tb_msg_action.hpp"
#include "net/tb_msg_status.hpp"
#include "net/tb_network.hpp"
#include "net/tb_service.hpp"
#include "net/tb_status.hpp"

namespace {

using tb_test::packet_bytes;

// ---------------------------------------------------------------------------
// Line assembly and shortcuts, without sockets.

struct assembled {
    // Completed lines in the order the callback delivered them, plus how many overflow notices
    // arrived.
    std::vector<std::string> lines;
    int overflows = 0;
};

// Callback for tb_action_server_assemble, with context pointing at an assembled. An overflow
// notice only bumps the counter and stores no text. Any other input copies the line into a
// std::string, because the string_view may not outlive the call.
void collect(void *context, tb_action_server_input input, std::string_view line) {
    auto &out = *static_cast<assembled *>(context);
    if (input == tb_action_server_input::overflow)
        ++out.overflows;
    else
        out.lines.emplace_back(line);
}

// Feeds the whole text through the assembler. Each call returns how many bytes it consumed, and
// the span is advanced by that amount. The loop relies on every call consuming at least one byte
// of non-empty input. Trailing bytes without a carriage return stay inside line.
assembled assemble_all(tb_action_server_line &line, std::string_view text) {
    assembled out;
    // Views the characters as bytes in place, without copying.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(text.data()),
                                        text.size());
    while (!bytes.empty())
        bytes = bytes.subspan(tb_action_server_assemble(line, bytes, collect, &out));
    return out;
}

// The cases fix these rules. A carriage return ends a line, and a line feed right after it is
// swallowed. A bare line feed neither ends a line nor appears in it, so "abc\ndef\r" gives
// "abcdef". Control bytes such as NUL, tab, 0x01 and 0x1f are dropped. The bytes in high pass
// through unchanged. Text with no carriage return produces nothing yet.
TEST(ConsoleLine, AssemblesLinesAtCarriageReturn) {
    const std::string high = "\xC3\xA4\x7F";
    const struct {
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"abc\r", {"abc"}},
        {"abc\r\n", {"abc"}},
        {"abc\n", {}},
        {"abc\ndef\r", {"abcdef"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"\r", {""}},
        {"\r\r", {"", ""}},
        {std::string("a\x01\tb\0c\x1f\r", 8), {"abc"}},
        {high + "\r", {high}},
        {"no end", {}},
    };
    // A fresh tb_action_server_line per case, so no partial line leaks from one case into the
    // next.
    for (const auto &c : cases) {
        tb_action_server_line line;
        const auto out = assemble_all(line, c.input);
        EXPECT_EQ(out.lines, c.lines) << c.input;
        EXPECT_EQ(out.overflows, 0) << c.input;
    }
}

// The unfinished "list:dev" is kept inside line between calls and completed by the next read.
TEST(ConsoleLine, KeepsAnUnfinishedLineForTheNextRead) {
    tb_action_server_line line;
    EXPECT_TRUE(assemble_all(line, "list:dev").lines.empty());
    EXPECT_EQ(assemble_all(line, "ices\r").lines, std::vector<std::string>{"list:devices"});
}

// Each call stops right after the first carriage return. For "a\rbb\rc" the calls consume 2 bytes
// ("a\r"), then 3 ("bb\r"), then 1 ("c"). The "c" stays pending, so only two lines come out.
TEST(ConsoleLine, ConsumesOneLineAtATime) {
    tb_action_server_line line;
    assembled out;
    const std::string text = "a\rbb\rc";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(text.data()),
                                              text.size());
    EXPECT_EQ(tb_action_server_assemble(line, bytes, collect, &out), 2u);
    EXPECT_EQ(tb_action_server_assemble(line, bytes.subspan(2), collect, &out), 3u);
    EXPECT_EQ(tb_action_server_assemble(line, bytes.subspan(5), collect, &out), 1u);
    EXPECT_EQ(out.lines, (std::vector<std::string>{"a", "bb"}));
}

// A line keeps at most 1023 characters. At 1023 there is no overflow; from 1024 on there is
// exactly one notice, however long the line is. For example, 1500 letters give one line of the
// first 1023 and one overflow.
TEST(ConsoleLine, ReportsOverflowOncePerLineAndKeeps1023Characters) {
    const struct {
        std::size_t length;
        int overflows;
    } cases[] = {{1022, 0}, {1023, 0}, {1024, 1}, {1500, 1}, {100000, 1}};
    for (const auto &c : cases) {
        tb_action_server_line line;
        std::string text;
        for (std::size_t i = 0; i < c.length; ++i)
            text += static_cast<char>('a' + i % 26);
        const auto out = assemble_all(line, text + "\r");
        ASSERT_EQ(out.lines.size(), 1u);
        EXPECT_EQ(out.overflows, c.overflows) << c.length;
        EXPECT_EQ(out.lines[0], text.substr(0, 1023)) << c.length;
    }
    // The flag belongs to one line: the next long line reports again.
    tb_action_server_line line;
    // Two overlong lines give two notices. The overflow flag therefore resets at each carriage
    // return, and the short line that follows still comes out intact.
    const auto out =
        assemble_all(line, std::string(1100, 'x') + "\r" + std::string(1100, 'y') + "\rshort\r");
    EXPECT_EQ(out.overflows, 2);
    ASSERT_EQ(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[2], "short");
}

// Only the first character matters. 1, 2, 8, 9 and ? map to fixed actions whatever follows them.
// An empty line maps to no action. Every other line is passed through as its own action, including
// one that starts with a space.
TEST(ConsoleLine, FirstCharacterSelectsTheShortcut) {
    const struct {
        std::string_view line;
        std::optional<std::string_view> action;
    } cases[] = {
        {"", std::nullopt},
        {"1", "list:devices"},
        {"12", "list:devices"},
        {"2", "list:services"},
        {"21", "list:services"},
        {"8", "status:on"},
        {"9", "status:off"},
        {"?", "help"},
        {"?anything", "help"},
        {"help:ego", "help:ego"},
        {" 1", " 1"},
        {"3", "3"},
        {"#R0254420000011:room:off", "#R0254420000011:room:off"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tb_action_server_line_action(c.line), c.action) << c.line;
}

// ---------------------------------------------------------------------------
// Texts and formatting.

// The help page as the console manual prints it, 61 lines of 79 characters.
const std::array<std::string_view, 61> expected_help_page = {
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

// Compares the page line by line and reports the 1-based line number on a mismatch. The credit
// must be a single non-empty line without a newline, because the server adds "\n\n" after it when
// answering help:ego.
TEST(ConsoleText, HelpPageIsTheManualsPage) {
    const auto page = tb_action_server_help_page();
    ASSERT_EQ(page.size(), expected_help_page.size());
    for (std::size_t i = 0; i < page.size(); ++i)
        EXPECT_EQ(page[i], expected_help_page[i]) << "line " << i + 1;
    EXPECT_FALSE(tb_action_server_text_credit().empty());
    EXPECT_EQ(tb_action_server_text_credit().find('\n'), std::string_view::npos);
}

// Gathers the greeting by asking for piece after piece with a rising index until an empty text
// comes back. The piece object is reused for every call.
TEST(ConsoleText, GreetingPieces) {
    tb_action_server_piece piece;
    const std::array<std::uint8_t, 6> mac = {0x02, 0x54, 0x42, 0xD5, 0x00, 0x01};
    const tb_id device = tb_id_make_id(mac, 0, 0);
    std::string greeting;
    std::size_t pieces = 0;
    // The counter pieces doubles as the index passed to tb_action_server_text_greeting.
    for (std::string_view text;
         !(text = tb_action_server_text_greeting(piece, pieces, device)).empty(); ++pieces)
        greeting += text;
    // Exactly eight pieces; the fixture's greeting() below relies on this count.
    EXPECT_EQ(pieces, 8u);
    EXPECT_EQ(
        greeting,
        "Welcome to Halvo Tamber device #0025442D500010\n" + std::string(79, '-') +
            "\n? = help\n1 = list:devices\n2 = list:services\n8 = status:on\n9 = status:off\n\n");
    EXPECT_EQ(tb_action_server_text_overflow(piece),
              "buffer overflow! limit is 1024 characters.\n");
}

// Uses the network fixture because the row formatters read the device and service registries.
class ConsoleFormat : public tb_test::NetFixture {};

// Row layout: the index is left-aligned in four columns, then "#" and the id, the dotted address,
// the name cut to 26 columns, and the version. The address 0x0AD50002 prints as 10.213.0.2. The
// version {1,2,3,200} prints as "001-02.03.200": three digits, then two, two, and the last part.
TEST_F(ConsoleFormat, DeviceListColumns) {
    tb_action_server_piece piece;
    EXPECT_EQ(tb_action_server_text_device_header(piece),
              "    id              ip address        name                      version         \n");
    tb_device_entry entry;
    entry.used = 1;
    entry.id = tb_test::peer_device(0x42);
    entry.address = 0x0AD50002;
    entry.version = {1, 2, 3, 200};
    // The name is written only into the registered record found by entry.id, yet it appears in the
    // row. So the row's name comes from the registry, not from entry.
    tb_device_entry *registered = tb_device_register(entry.id);
    ASSERT_NE(registered, nullptr);
    const std::string long_name = "a name far longer than the twenty-six columns";
    // Writes 31 characters; the expected row shows only the first 26, "a name far longer than
    // the".
    std::copy_n(long_name.begin(), 31, registered->name.begin());
    EXPECT_EQ(tb_action_server_text_device_row(piece, 7, entry),
              "7   #" + tb_id_text(entry.id) +
                  " 10.213.0.2        a name far longer than the001-02.03.200\n");
}

// Service row: the index is padded to four columns, then "#" and the id. Next comes "$" with the
// alias cut to 17 characters ("an_alias_longer_t"), the name padded to 26 columns, and the type
// padded to 14.
TEST_F(ConsoleFormat, ServiceListColumns) {
    tb_action_server_piece piece;
    EXPECT_EQ(tb_action_server_text_service_header(piece),
              "    id              alias             name                      type          \n");
    const tb_id user = tb_service_register_class(tb_class_user, "user");
    tb_service_set_alias(user, "an_alias_longer_than_seventeen");
    tb_service_set_name(user, "01:Kitchen");
    tb_service_set_type(user, "SYN.00.user");
    const auto *record = tb_service_get_data(user);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(tb_action_server_text_service_row(piece, 12, *record),
              "12  #" + tb_id_text(user) +
                  " $an_alias_longer_t01:Kitchen                SYN.00.user   \n");
}

// ---------------------------------------------------------------------------
// The console on loopback sockets, with the LAN loop closed by hand.

class console_client {
  public:
    // Blocking TCP client to 127.0.0.1. The receive buffer is set before connect so that it
    // governs the advertised window. Connect succeeds through the listen backlog even before the
    // server accepts, which happens only in a tick.
    explicit console_client(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    // The client owns its descriptor, so copies are forbidden.
    console_client(const console_client &) = delete;
    console_client &operator=(const console_client &) = delete;
    ~console_client() { close(); }

    bool connected() const { return connected_; }
    // Safe to call twice: the descriptor becomes -1 after the first close.
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset instead of an orderly shutdown.
    void reset() {
        // Linger on with a zero timeout makes close send a reset instead of a FIN.
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }
    // Never blocks. It returns -1 with EAGAIN when the socket buffer is full. MSG_NOSIGNAL avoids
    // SIGPIPE if the server has already closed.
    ssize_t try_send(std::string_view text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Blocking send. The ASSERT leaves only this function on a short write, and the failure is
    // still recorded for the test.
    void send(std::string_view text) {
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }

    // Everything readable now; eof tells whether the server closed.
    std::string drain(int wait_ms = 20) {
        std::string out;
        std::array<char, 65536> buffer{};
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) <= 0)
                break;
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // A close with our input still unread arrives as a reset.
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                eof = true;
            // Stops on end of file, on reset, or on any other error.
            if (n <= 0)
                break;
            out.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return out;
    }

    // Becomes true once the server is seen to close, and is never reset.
    bool eof = false;

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// The console's listening socket, found among this process's descriptors
// by its port.
int listening_socket(std::uint16_t port) {
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != port)
            continue;
        int listening = 0;
        socklen_t flag_size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) == 0 && listening)
            return fd;
    }
    return -1;
}

// Splits at each '\n'. A text ending in '\n' gives no trailing empty element, but "x\n\n" gives
// {"x", ""}. Text after the last newline becomes the final element.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
        lines.emplace_back(text.substr(start, end - start));
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

class ConsoleServer : public tb_test::NetFixture {
  protected:
    void SetUp() override {
        NetFixture::SetUp();
        // Registers the console server's state under the device's own id. The task opens its
        // sockets from this state on its first tick.
        auto *state =
            tb_task_add_state<tb_action_server_state>(tb_action_server_task, tb_device_own_id());
        ASSERT_NE(state, nullptr);
        state->help_page = tb_action_server_help_page();
        // Loopback with all ports zero lets the kernel pick the ports; the chosen ones are read
        // back from bound_ports after the tick. Index 0 is the TCP listener and indexes 1 and 2
        // are the UDP endpoints.
        state->binding = {INADDR_LOOPBACK, {0, 0, 0}};
        run_ms(3); // the sockets open at the first tick
        port = state->bound_ports[0];
        udp_ports = {state->bound_ports[1], state->bound_ports[2]};
        ASSERT_NE(port, 0);
        ASSERT_NE(udp_ports[0], 0);
        ASSERT_NE(udp_ports[1], 0);
    }

    // Rebuilds the id the server gives a client: bytes 1 to 6 of the own id, class console, and
    // the given index. The first client connected in a test carries index 0, as
    // ShortcutsAndLinesBecomeActionsOfTheClient asserts.
    static tb_id client_id(int index) {
        const tb_id own = tb_device_own_id();
        return tb_id_make_id(std::span<const std::uint8_t, 6>(own.bytes.data() + 1, 6),
                             tb_class_console, static_cast<std::uint8_t>(index));
    }

    // Runs ticks and hands every packet the server sent back to it, as the
    // multicast loopback does; returns the action texts that went out.
    std::vector<std::string> settle(int rounds = 8) {
        std::vector<std::string> actions;
        for (int i = 0; i < rounds; ++i) {
            run_ms(9);
            for (const auto &packet : take()) {
                // Records the text of every action packet, whatever its destination, before
                // deciding whether to loop it back.
                if (get_u16be(packet, tb_off_opcode) == tb_op_action)
                    actions.emplace_back(std::string(tb_msg_action::decode(packet)->text));
                if (tb_test::loops_back(packet))
                    receive(packet);
            }
        }
        return actions;
    }

    // Builds a status answer from the device about, broadcast to all. The feed test shows that
    // kind 1 reaches every client, while kind 0 appears only on a client that has turned the
    // status feed on.
    static packet_bytes status_answer(tb_id about, std::uint32_t kind, std::string_view text) {
        tb_msg_status_answer answer;
        answer.id = about;
        answer.kind = kind;
        answer.text = text;
        return tb_test::peer_packet(answer, tb_id_broadcast(), about);
    }

    // The same eight pieces the server sends a new client, rendered with the device's own id.
    std::string greeting() const {
        tb_action_server_piece piece;
        std::string text;
        for (std::size_t i = 0; i < 8; ++i)
            text += tb_action_server_text_greeting(piece, i, tb_device_own_id());
        return text;
    }

    std::uint16_t port = 0;
    std::array<std::uint16_t, 2> udp_ports{};
};

// An empty line ("\r", with its swallowed "\n") brings the greeting again. A lone "\n" ends no
// line, so nothing comes back.
TEST_F(ConsoleServer, GreetsAndGreetsAgainOnAnEmptyLine) {
    console_client client(port);
    ASSERT_TRUE(client.connected());
    settle(1);
    EXPECT_EQ(client.drain(), greeting());
    client.send("\r\n");
    settle(1);
    EXPECT_EQ(client.drain(), greeting());
    client.send("\n");
    settle(1);
    EXPECT_EQ(client.drain(), "");
}

// All four lines arrive in one write. "12" maps to list:devices, "9" to status:off, and "?" to
// help, while room:off passes as it is. Lines become actions one per tick, so eight ticks are
// ample. Both target and sender are the client's own console id.
TEST_F(ConsoleServer, ShortcutsAndLinesBecomeActionsOfTheClient) {
    console_client client(port);
    settle(1);
    client.drain();
    client.send("12\r9\r\n?\rroom:off\r");
    // One line per tick; every action goes to the client's own id.
    std::vector<std::string> actions;
    for (int i = 0; i < 8; ++i) {
        run_ms(3);
        for (const auto &packet : take(tb_op_action)) {
            EXPECT_EQ(tb_msg_action::decode(packet)->ids[tb_action_target], client_id(0));
            EXPECT_EQ(tb_msg_action::decode(packet)->ids[tb_action_sender], client_id(0));
            actions.emplace_back(std::string(tb_msg_action::decode(packet)->text));
        }
    }
    EXPECT_EQ(actions,
              (std::vector<std::string>{"list:devices", "status:off", "help", "room:off"}));
}

// A UDP socket of the test on loopback address 127.0.0.2.
tb_unique_fd udp_socket(std::uint16_t port) {
    tb_unique_fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

// Concatenates datagrams until 20 ms pass with nothing more.
std::string receive_datagrams(const tb_unique_fd &fd) {
    std::string out;
    std::array<char, 2048> buffer{};
    for (pollfd p{fd.get(), POLLIN, 0}; ::poll(&p, 1, 20) > 0;) {
        const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

// For each UDP endpoint, the line goes from an ephemeral port. The credit answer must arrive at
// the listener bound to the endpoint's own port number on the sender's address, and not at the
// sending port.
TEST_F(ConsoleServer, UdpAnswersGoToTheSenderAtTheEndpointsOwnPort) {
    for (std::size_t k = 0; k < udp_ports.size(); ++k) {
        // The sender writes from any port; its answers arrive at the
        // endpoint's port on the sender's address.
        const tb_unique_fd sender = udp_socket(0);
        const tb_unique_fd listener = udp_socket(udp_ports[k]);
        ASSERT_TRUE(sender.valid() && listener.valid());
        sockaddr_in console{};
        console.sin_family = AF_INET;
        console.sin_port = htons(udp_ports[k]);
        console.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string_view line = "help:ego\r";
        ASSERT_EQ(::sendto(sender.get(), line.data(), line.size(), 0,
                           reinterpret_cast<const sockaddr *>(&console), sizeof console),
                  ssize_t(line.size()));
        // Two ticks: one for the line to leave as an action, and one for the looped-back action to
        // be answered.
        const auto actions = settle(2);
        EXPECT_EQ(actions, std::vector<std::string>{"help:ego"}) << k;
        EXPECT_EQ(receive_datagrams(listener), std::string(tb_action_server_text_credit()) + "\n\n")
            << k;
        EXPECT_EQ(receive_datagrams(sender), "") << k;
    }
}

// The line starts with "#", the 14-character id text and ":", 16 characters in all. It is cut at
// 1023 characters; the address prefix names the target, and the action text keeps the other 1007
// characters. The overflow notice goes back to the client.
TEST_F(ConsoleServer, OverlongLineReportsOnceAndRunsItsFirst1023Characters) {
    console_client client(port);
    settle(1);
    client.drain();
    const std::string line = "#" + tb_id_text(client_id(5)) + ":" + std::string(1500 - 16, 'x');
    client.send(line + "\r");
    std::vector<std::string> actions;
    for (int i = 0; i < 4; ++i) {
        run_ms(3);
        for (const auto &packet : take(tb_op_action))
            actions.emplace_back(std::string(tb_msg_action::decode(packet)->text));
    }
    ASSERT_EQ(actions.size(), 1u);
    // 1023 - 16 = 1007 characters of 'x'.
    EXPECT_EQ(actions[0], line.substr(16, 1023 - 16));
    EXPECT_EQ(client.drain(), "buffer overflow! limit is 1024 characters.\n");
}

TEST_F(ConsoleServer, HelpPageAndCredit) {
    console_client client(port);
    settle(1);
    client.drain();
    client.send("?\r");
    settle();
    const auto lines = split_lines(client.drain());
    // The 61 help lines plus one empty line from the trailing blank.
    ASSERT_EQ(lines.size(), 62u);
    for (std::size_t i = 0; i < expected_help_page.size(); ++i)
        EXPECT_EQ(lines[i], expected_help_page[i]) << "line " << i + 1;
    EXPECT_EQ(lines[61], "");

    client.send("help:ego\r");
    settle();
    EXPECT_EQ(client.drain(), std::string(tb_action_server_text_credit()) + "\n\n");
}

// Two registered peers plus the own device make three rows. After the first loop, time is stepped
// by hand with one tb_core_task call per step, so each drain shows exactly one tick's output.
TEST_F(ConsoleServer, ListsSendOneRowPerTick) {
    tb_device_register(tb_test::peer_device(0x42));
    tb_device_register(tb_test::peer_device(0x43));
    console_client client(port);
    settle(1);
    client.drain();
    client.send("1\r");
    std::vector<packet_bytes> actions;
    // Stops as soon as the list action appears. The loop takes at most four ticks.
    for (int i = 0; i < 4 && actions.empty(); ++i) {
        run_ms(3);
        actions = take(tb_op_action);
    }
    ASSERT_EQ(actions.size(), 1u);
    // The action went to the client's own console service, which had it as
    // it left: watch the rows arrive.
    std::vector<std::string> rows;
    for (int tick = 0; tick < 5; ++tick) {
        tb_test::fake_now += 3;
        tb_core_task(tb_test::fake_now);
        auto got = split_lines(client.drain());
        // The header leaves with the first row, then one row per tick.
        if (tick == 0) {
            // Header, rule and first row arrive together in tick 0. The header and rule are then
            // removed so only rows remain.
            ASSERT_EQ(got.size(), 3u);
            EXPECT_TRUE(got[0].starts_with("    id              ip address"));
            EXPECT_EQ(got[1], std::string(79, '-'));
            got.erase(got.begin(), got.begin() + 2);
        }
        EXPECT_LE(got.size(), 1u) << "tick " << tick;
        rows.insert(rows.end(), got.begin(), got.end());
    }
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(rows[0].starts_with("1   #" + tb_id_text(tb_device_own_id())));
    EXPECT_TRUE(
        rows[1].starts_with("2   #" + tb_id_text(tb_test::peer_device(0x42)) + " 0.0.0.0 "));
    EXPECT_TRUE(rows[2].starts_with("3   #" + tb_id_text(tb_test::peer_device(0x43))));
    EXPECT_EQ(rows[3], "");

    // A new list starts again from the header.
    client.send("2\r");
    settle();
    const auto services = split_lines(client.drain());
    ASSERT_GE(services.size(), 3u);
    EXPECT_TRUE(services[0].starts_with("    id              alias"));
    EXPECT_EQ(services.back(), "");
}

TEST_F(ConsoleServer, StatusFeedShowsRepliesToAllAndStatusOnlyWhenOn) {
    console_client watcher(port);
    console_client other(port);
    settle(1);
    watcher.drain();
    other.drain();
    const tb_id room = tb_test::peer_device(0x42);
    // A service id on the peer: bytes 1 to 6 of the peer's id, with class 1 and index 0.
    const tb_id room_service =
        tb_id_make_id(std::span<const std::uint8_t, 6>(room.bytes.data() + 1, 6), 1, 0);

    // With the feed off, the kind 0 status is dropped, while the kind 1 reply reaches both
    // clients.
    receive(status_answer(room_service, 0, "$kitchen:volume:10"));
    receive(status_answer(room_service, 1, "$kitchen:$x:[room:off]:ok"));
    settle(1);
    EXPECT_EQ(watcher.drain(), "$kitchen:$x:[room:off]:ok\n");
    EXPECT_EQ(other.drain(), "$kitchen:$x:[room:off]:ok\n");

    // "8" becomes status:on; the loop checks that a broadcast status request goes out and loops
    // the packets back.
    watcher.send("8\r");
    bool requested = false;
    for (int i = 0; i < 6; ++i) {
        run_ms(3);
        for (const auto &packet : take()) {
            requested |= get_u16be(packet, tb_off_opcode) == tb_op_status_request &&
                         get_id(packet, tb_off_destination) == tb_id_broadcast();
            if (tb_test::loops_back(packet))
                receive(packet);
        }
    }
    EXPECT_TRUE(requested);
    // Now the status reaches only the watcher that turned the feed on.
    receive(status_answer(room_service, 0, "$kitchen:volume:11"));
    settle(1);
    EXPECT_EQ(watcher.drain(), "$kitchen:volume:11\n");
    EXPECT_EQ(other.drain(), "");

    // "9" gives status:off. Its reply, with the colon escaped as "\:", reaches every client, and
    // after it status no longer shows.
    watcher.send("9\r");
    settle();
    const std::string ok = watcher.drain();
    EXPECT_NE(ok.find("[status\\:off]:ok\n"), std::string::npos) << ok;
    EXPECT_EQ(other.drain(), ok) << "replies reach every client";
    receive(status_answer(room_service, 0, "$kitchen:volume:12"));
    settle(1);
    EXPECT_EQ(watcher.drain(), "");
}

// Eight clients fill every record. A ninth connection makes the server send "keep_alive" to all
// eight while the ninth waits. The four that answer with an empty line stay; the silent four are
// closed once the probe's time runs out, and the ninth is then greeted.
TEST_F(ConsoleServer, NinthClientProbesAndOnlyAnsweringClientsStay) {
    std::vector<std::unique_ptr<console_client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<console_client>(port));
        settle(1);
        EXPECT_EQ(clients.back()->drain(), greeting()) << i;
    }
    console_client ninth(port);
    settle(1);
    for (auto &client : clients)
        EXPECT_EQ(client->drain(), "keep_alive\n");
    EXPECT_EQ(ninth.drain(), "");
    for (int i = 0; i < 4; ++i)
        clients[static_cast<std::size_t>(i)]->send("\r");
    // Waits past the probe's deadline. The packets are discarded because only socket effects are
    // checked.
    run_ms(3100);
    (void)take();
    for (int i = 0; i < 8; ++i) {
        auto &client = *clients[static_cast<std::size_t>(i)];
        client.drain();
        EXPECT_EQ(client.eof, i >= 4) << i;
    }
    EXPECT_EQ(ninth.drain(), greeting());
    EXPECT_FALSE(ninth.eof);
}

// When all eight answer the probe, no record frees up and the ninth connection is closed without a
// word.
TEST_F(ConsoleServer, NinthClientIsClosedWhenEveryoneAnswers) {
    std::vector<std::unique_ptr<console_client>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::make_unique<console_client>(port));
    // Four ticks, so that all eight are accepted and greeted before the ninth arrives.
    settle(4);
    for (auto &client : clients)
        client->drain();
    console_client ninth(port);
    settle(1);
    for (auto &client : clients) {
        EXPECT_EQ(client->drain(), "keep_alive\n");
        client->send("\r");
    }
    run_ms(3100);
    EXPECT_EQ(ninth.drain(), "");
    EXPECT_TRUE(ninth.eof);
    for (auto &client : clients) {
        client->drain();
        EXPECT_FALSE(client->eof);
    }
}

// The client's line is read but cannot leave while the transmit ring is full. Its empty-line
// answer to the probe queues behind that line and must still count as answering. The client stays,
// the seven silent ones are closed, and the ninth takes a freed record.
TEST_F(ConsoleServer, ClientWhoseLineWaitsForTheRingStillAnswersTheProbe) {
    std::vector<std::unique_ptr<console_client>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::make_unique<console_client>(port));
    settle(4);
    for (auto &client : clients)
        client->drain();

    // A busy transmit ring: the packets leave one per tick, repeated, for
    // longer than the probe waits.
    const tb_id room =
        tb_id_make_id(std::span<const std::uint8_t, 6>(tb_test::peer_device().bytes.data() + 1, 6),
                      tb_class_room, 0);
    // Six hundred queued actions keep the ring full well beyond the probe's wait.
    for (int i = 0; i < 600; ++i)
        tb_action_send(room, "room:volume:relative:plus");
    auto &busy = *clients[0];
    busy.send("help:ego\r");
    run_ms(9); // read, but the line waits for ring space

    console_client ninth(port);
    run_ms(6);
    EXPECT_EQ(busy.drain(), "keep_alive\n");
    busy.send("\r");
    run_ms(3100);
    busy.drain();
    EXPECT_FALSE(busy.eof) << "a client with waiting input answered and was closed";
    for (std::size_t i = 1; i < clients.size(); ++i) {
        clients[i]->drain();
        EXPECT_TRUE(clients[i]->eof) << i;
    }
    EXPECT_EQ(ninth.drain(), greeting());

    // Nothing it sent was lost: both lines run once the ring has drained.
    std::vector<std::string> lines;
    (void)take();
    for (int i = 0; i < 4; ++i) {
        run_ms(3);
        for (const auto &packet : take(tb_op_action))
            if (tb_msg_action::decode(packet)->ids[tb_action_sender] == client_id(0))
                lines.emplace_back(std::string(tb_msg_action::decode(packet)->text));
    }
    EXPECT_EQ(lines, std::vector<std::string>{"help:ego"});
    // The line's answer reached the client, then the empty line's greeting.
    EXPECT_EQ(busy.drain(), std::string(tb_action_server_text_credit()) + "\n\n" + greeting());
}

// Console lines and menu client lines share the transmit ring: a menu
// client that floods it with lines still leaves the console its turn.
TEST_F(ConsoleServer, FloodingMenuClientLeavesTheConsoleItsTurn) {
    // A menu server on loopback with a kernel-chosen port. Its connected field counts its current
    // guests.
    const auto &menu = tb_menu_server_add(tb_device_own_id(), {INADDR_LOOPBACK, 0});
    ASSERT_NE(menu.bound_port, 0);
    console_client console(port);
    console_client flooder(menu.bound_port);
    settle(2);
    console.drain();
    ASSERT_EQ(menu.connected, 1);

    // Each line is one action for a room on the LAN: a packet that takes
    // the wire, three datagrams, one a tick.
    const tb_id room =
        tb_id_make_id(std::span<const std::uint8_t, 6>(tb_test::peer_device().bytes.data() + 1, 6),
                      tb_class_room, 0);
    // At least 16384 bytes of whole lines, each an action for a room on the LAN.
    std::string flood;
    while (flood.size() < 16384)
        flood += "#" + tb_id_text(room) + ":room:volume:relative:plus\n";
    std::size_t offset = 0;
    // Pushes as much as the socket takes without blocking. offset never passes flood.size(), so
    // the modulo returns it to 0 at the end. The stream repeats endlessly and always wraps on a
    // line boundary.
    const auto feed = [&] {
        for (;;) {
            const ssize_t n = flooder.try_send(std::string_view(flood).substr(offset));
            if (n <= 0)
                return;
            offset = (offset + static_cast<std::size_t>(n)) % flood.size();
        }
    };
    // Twenty ticks of feeding, so that the flood has filled the ring before the console speaks.
    for (int i = 0; i < 20; ++i) {
        feed();
        run_ms(3);
    }
    EXPECT_FALSE(tb_network_space_available(tb_network_ring_size - tb_network_ring_busy))
        << "the flood keeps the ring busy";

    console.send("help:ego\r");
    std::string answer;
    // Up to 1000 ticks for the credit to come back while the flood goes on.
    for (int tick = 0;
         tick < 1000 && answer.find(tb_action_server_text_credit()) == std::string::npos; ++tick) {
        feed();
        run_ms(3);
        answer += console.drain(0);
    }
    EXPECT_NE(answer.find(tb_action_server_text_credit()), std::string::npos)
        << "the console's line never ran";
    EXPECT_EQ(menu.connected, 1) << "the flooding client stays";
    // Closes every menu guest slot, so no menu client is left open when the test ends.
    for (int slot = 0; slot < tb_menu_server_slots; ++slot)
        tb_menu_server_close(tb_menu_server_get_guest(slot));
}

// Each round, eight clients send a list request and half a line, then leave: odd ones with a
// reset, even ones with an orderly close. If any record stayed taken, the final eight would see a
// keep_alive probe instead of an exact greeting.
TEST_F(ConsoleServer, VanishingClientsFreeTheirRecords) {
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<console_client>> clients;
        for (int i = 0; i < 8; ++i)
            clients.push_back(std::make_unique<console_client>(port));
        settle(4);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            clients[i]->send("1\rhalf a li");
            if (i % 2)
                clients[i]->reset();
            else
                clients[i]->close();
        }
        settle(2);
    }
    // All eight records are free again: eight more clients are greeted
    // without any keep-alive probe.
    std::vector<std::unique_ptr<console_client>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::make_unique<console_client>(port));
    settle(4);
    for (auto &client : clients)
        EXPECT_EQ(client->drain(), greeting());
}

TEST_F(ConsoleServer, SlowReaderGetsWholeLinesOnlyAndNeverBlocks) {
    // Accepted sockets inherit the listener's send buffer: a small one makes
    // a slow reader show after a few kilobytes rather than after megabytes
    // of a buffer that grows by itself.
    const int listener = listening_socket(port);
    ASSERT_GE(listener, 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // Connected first, so it carries index 0, the target of the help actions below. Its 2048-byte
    // receive buffer fills quickly.
    console_client slow(port, 2048);
    console_client fast(port);
    settle(1);
    slow.drain();
    fast.drain();

    // Far more help pages than the socket buffers and the held output take.
    for (int i = 0; i < 60; ++i)
        tb_action_send(client_id(0), "help");
    for (const auto &packet : take())
        if (tb_test::loops_back(packet))
            receive(packet);

    // Meanwhile the other client is served at once.
    fast.send("help:ego\r");
    settle(2);
    EXPECT_EQ(fast.drain(), std::string(tb_action_server_text_credit()) + "\n\n");

    // What the sockets took arrives at once; what waited in the console
    // follows, tick by tick, once the reader makes room.
    const std::string at_once = slow.drain();
    std::string later;
    // Keeps ticking until ten drains in a row bring nothing, or 1000 ticks pass. Each drain makes
    // room for output the console held back.
    for (int i = 0, idle = 0; i < 1000 && idle < 10; ++i) {
        run_ms(3);
        (void)take();
        const std::string got = slow.drain(1);
        idle = got.empty() ? idle + 1 : 0;
        later += got;
    }
    EXPECT_FALSE(at_once.empty());
    EXPECT_FALSE(later.empty()) << "nothing was held back for the slow reader";

    const std::string received = at_once + later;
    ASSERT_FALSE(received.empty());
    // Output ends on a newline. Every line must be a known help line or empty, which shows that
    // dropped output was whole pieces rather than parts of lines.
    EXPECT_EQ(received.back(), '\n');
    const std::set<std::string_view> known(expected_help_page.begin(), expected_help_page.end());
    std::size_t help_lines = 0;
    for (const auto &line : split_lines(received)) {
        EXPECT_TRUE(line.empty() || known.contains(line)) << "spliced line: " << line;
        help_lines += !line.empty();
    }
    // Whole pieces were dropped, not parts of lines.
    EXPECT_GT(help_lines, 0u);
    // Some lines arrived, but fewer than the full 60 × 61, so output was dropped. What came late
    // never exceeds the console's pending buffer.
    EXPECT_LT(help_lines, 60u * 61u);
    EXPECT_LE(later.size(), tb_action_server_pending_size);
}

TEST_F(ConsoleServer, ArbitraryInputKeepsTheServerRunning) {
    console_client client(port);
    settle(1);
    client.drain();
    std::string junk;
    std::uint32_t seed = 12345;
    // Linear congruential bytes: the state is multiplied by 1103515245 and increased by 12345, and
    // bits 16 to 23 become each character.
    for (int i = 0; i < 50000; ++i) {
        seed = seed * 1103515245u + 12345u;
        junk += static_cast<char>(seed >> 16);
    }
    // The server reads only in its ticks: feed it while ticking.
    std::string_view rest = junk;
    // Non-blocking sends between ticks, because the server reads only in ticks. The client's
    // output is drained each round so the server never backs up on it.
    for (int i = 0; i < 20000 && !rest.empty(); ++i) {
        const ssize_t n = client.try_send(rest);
        if (n > 0)
            rest.remove_prefix(static_cast<std::size_t>(n));
        run_ms(3);
        for (const auto &packet : take())
            if (tb_test::loops_back(packet))
                receive(packet);
        client.drain(0);
    }
    EXPECT_TRUE(rest.empty());
    // The leading carriage return ends whatever junk line is still pending, so help:ego is read as
    // a line of its own.
    client.send("\rhelp:ego\r");
    std::string got;
    for (int i = 0; i < 20000 && got.find(tb_action_server_text_credit()) == std::string::npos;
         ++i) {
        run_ms(3);
        for (const auto &packet : take())
            if (tb_test::loops_back(packet))
                receive(packet);
        got += client.drain(0);
    }
    EXPECT_NE(got.find(tb_action_server_text_credit()), std::string::npos);
}

} // namespace
