// The menu server over the LAN core without a network: clients are local
// socket pairs placed into slots (or loopback TCP connections for the
// listener), menu answers and popup notices arrive through the socket sink,
// and the requests and actions the server sends are taken from it.

#include "menu/tb_menu_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "menu/tb_menu.hpp"
#include "net/net_fixture.hpp"
#include "net/tb_action.hpp"
#include "net/tb_msg_action.hpp"
#include "net/tb_msg_menu.hpp"
#include "net/tb_service.hpp"

namespace {

using tb_test::packet_bytes;

// ---------------------------------------------------------------------------
// Line assembly, without sockets.

struct assembled {
    // Complete lines in the order they ended, and how often the overflow callback ran.
    std::vector<std::string> lines;
    int overflows = 0;
};

// Feeds the text in chunks of the given size (0: all at once).
assembled assemble(std::string_view text, std::size_t chunk = 0) {
    assembled out;
    tb_menu_server_line line;
    const auto *data = reinterpret_cast<const std::uint8_t *>(text.data());
    // Each chunk is handed over until used up; a call takes at most one line, so one chunk may
    // need several calls, and each must use at least one byte or the loop would not end.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = chunk == 0 ? text.size() - at : std::min(chunk, text.size() - at);
        std::span<const std::uint8_t> bytes(data + at, n);
        while (!bytes.empty()) {
            const std::size_t used = tb_menu_server_assemble(
                line, bytes, [&](std::string_view l) { out.lines.emplace_back(l); },
                [&] { ++out.overflows; });
            EXPECT_GT(used, 0u);
            bytes = bytes.subspan(used);
        }
        at += n;
    }
    return out;
}

TEST(MenuServerLine, AssemblesLines) {
    const std::string long_line(300, 'x');
    const struct {
        const char *what;
        std::string input;
        std::vector<std::string> lines;
        int overflows;
    } cases[] = {
        {"LF ends a line", "abc\n", {"abc"}, 0},
        {"CR ends a line", "abc\r", {"abc"}, 0},
        {"CR LF is a line and an empty line", "abc\r\n", {"abc", ""}, 0},
        {"lone LF is an empty line", "\n", {""}, 0},
        {"control bytes dropped", std::string("a\x01\tb\x1f\x7f\n"), {"ab\x7f"}, 0},
        {"bytes above 0x7F kept", "\xC3\xA4\n", {"\xC3\xA4"}, 0},
        {"unended line waits", "abc", {}, 0},
        {"300 characters keep the first 255, one warning",
         long_line + "\n",
         {std::string(255, 'x')},
         1},
        {"each overlong line is warned once",
         long_line + "\n" + long_line + "\nz\n",
         {std::string(255, 'x'), std::string(255, 'x'), "z"},
         2},
        {"255 characters fit", std::string(255, 'y') + "\ny\n", {std::string(255, 'y'), "y"}, 0},
    };
    // CR and LF each end a line, so CR LF gives a line and an empty line; tab and other bytes
    // below 0x20 are dropped while 0x7F and higher bytes stay; a line without its end is not
    // delivered; characters past 255 are cut with one warning per line.
    for (const auto &c : cases) {
        // Whole, byte by byte and in 7-byte chunks: the result must not depend on where the reads
        // split the text.
        for (const std::size_t chunk : {0u, 1u, 7u}) {
            const auto out = assemble(c.input, chunk);
            EXPECT_EQ(out.lines, c.lines) << c.what << ", chunk " << chunk;
            EXPECT_EQ(out.overflows, c.overflows) << c.what << ", chunk " << chunk;
        }
    }
}

TEST(MenuServerLine, HandlesOneLinePerCall) {
    tb_menu_server_line line;
    const std::string text = "ab\ncd\n";
    std::vector<std::string> lines;
    const std::size_t used = tb_menu_server_assemble(
        line, {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()},
        [&](std::string_view l) { lines.emplace_back(l); }, [] {});
    // 3 bytes: ab and its line feed; cd waits for the next call.
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(lines, std::vector<std::string>{"ab"});
}

// ---------------------------------------------------------------------------
// The server over the socket sink.

constexpr std::array<std::uint8_t, 6> peer_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

// Id of a service of the given class and index on the device peer_mac.
tb_id peer_service(std::uint8_t service_class, std::uint8_t index) {
    return tb_id_make_id(peer_mac, service_class, index);
}

// A menu request as sent: target is the packet's destination, the rest its decoded fields.
struct request_seen {
    tb_id target;
    tb_id requester;
    std::uint16_t window;
    std::uint16_t code;
    // Defaulted equality lets whole vectors of requests be compared.
    friend bool operator==(const request_seen &, const request_seen &) = default;
};

// Readable form for failure messages.
std::ostream &operator<<(std::ostream &os, const request_seen &r) {
    return os << tb_id_text(r.target) << " from " << tb_id_text(r.requester) << " window "
              << r.window << " code " << r.code;
}

// The client end of a connection placed into a slot.
struct client {
    tb_unique_fd fd;
    // -1 while not placed or when the server refused the connection.
    int slot = -1;
};

class MenuServerTest : public tb_test::NetFixture {
  protected:
    void SetUp() override {
        NetFixture::SetUp();
        server = &tb_menu_server_add(tb_device_own_id(), {INADDR_LOOPBACK, 0});
        // Port 0 asks for any free port; a nonzero bound_port shows the listener is bound.
        ASSERT_NE(server->bound_port, 0);
        (void)take();
    }

    void TearDown() override {
        for (auto &guest : server->guests)
            tb_menu_server_close(guest);
        NetFixture::TearDown();
    }

    // A connection placed as one from the address; its output messages are
    // returned in out when given.
    client connect(std::string_view address, std::string *out = nullptr) {
        // One end of a local stream pair plays the client, the other is placed into a slot as a
        // connection from address; stdout is captured because placing prints the slot message.
        std::array<int, 2> pair{};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
        client c{tb_unique_fd(pair[0]), -1};
        tb_unique_fd server_end(pair[1]);
        testing::internal::CaptureStdout();
        c.slot = tb_menu_server_place(server_end, address);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out)
            *out = printed;
        return c;
    }

    static tb_menu_server_guest &guest(int slot) { return tb_menu_server_get_guest(slot); }

    static void set_ip(int slot, std::string_view ip) {
        auto &g = guest(slot);
        // Zeroing first leaves no tail of a longer earlier address.
        g.ip.fill('\0');
        std::copy(ip.begin(), ip.end(), g.ip.begin());
    }

    // Everything the client end can read now.
    static std::string read_all(const client &c) {
        std::string text;
        std::array<char, 4096> buffer{};
        for (;;) {
            // Nonblocking reads until nothing is waiting or the server closed; both end the loop,
            // so the text is whatever had arrived.
            const ssize_t n = ::recv(c.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0)
                break;
            text.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return text;
    }

    static bool closed_by_server(const client &c) {
        char byte = 0;
        // 0 is an orderly close; -1 with nothing to read means the connection is still open.
        return ::recv(c.fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }

    // An answer arrives; the guests' output leaves with the tick.
    static void answer_from(tb_id menu, std::uint16_t window, std::string_view text) {
        // The answer comes from menu to the broadcast address; 3 ms of clock let the server's task
        // pass it on.
        receive(
            tb_test::peer_packet(tb_msg_menu_answer{menu, window, text}, tb_id_broadcast(), menu));
        run_ms(3);
    }

    // Drains only menu requests from the sink, in the order they were sent.
    std::vector<request_seen> take_requests() {
        std::vector<request_seen> seen;
        for (const auto &p : take(tb_op_menu_request)) {
            const auto r = tb_msg_menu_request::decode(p);
            EXPECT_TRUE(r.has_value());
            if (r)
                seen.push_back({get_id(p, tb_off_destination), r->requester, r->window, r->code});
        }
        return seen;
    }

    tb_menu_server *server = nullptr;
};

// Which slot a connection gets, by the addresses the slots hold.
struct place_case {
    const char *what;
    // An address a slot holds before the newcomer, and whether a client connects from it first.
    struct slot_setup {
        int slot;
        const char *ip;
        bool connected;
    };
    std::vector<slot_setup> setup;
    const char *address;
    int slot;                // expected, -1: not placed
    const char *message;     // the last line printed
    std::vector<int> closed; // slots whose earlier connection is closed
};

const place_case place_cases[] = {
    {"new address inserted in the first slot without ip",
     {},
     "10.0.0.5",
     0,
     "Client with ip 10.0.0.5 inserted on pos 0.\n",
     {}},
    {"known address found in its own slot",
     {{0, "10.0.0.7", false}, {3, "10.0.0.5", false}},
     "10.0.0.5",
     3,
     "Client with ip 10.0.0.5 found on pos 3.\n",
     {}},
    {"same address replaces its connection",
     {{0, "10.0.0.9", true}, {2, "10.0.0.5", true}},
     "10.0.0.5",
     2,
     "Client with ip 10.0.0.5 found on pos 2.\n",
     {2}},
    {"local address may connect many times",
     {{0, "127.0.0.1", true}},
     "127.0.0.1",
     1,
     "Client with ip 127.0.0.1 inserted on pos 1.\n",
     {}},
    {"multi connection keeps the first connection",
     {{0, "0.0.0.0", true}},
     "10.0.0.5",
     1,
     "Client with ip 10.0.0.5 inserted on pos 1.\n",
     {}},
    {"unknown address replaces nothing",
     {{0, "", true}},
     "",
     1,
     "Client with ip  found on pos 1.\n",
     {}},
};

class MenuServerPlace : public MenuServerTest, public ::testing::WithParamInterface<place_case> {};

TEST_P(MenuServerPlace, PicksTheSlot) {
    const auto &c = GetParam();
    // Each earlier client connects from the address its slot knows, and so
    // finds its slot.
    std::vector<client> earlier(tb_menu_server_slots);
    // Every address is set before anyone connects, so each setup client finds its own slot rather
    // than the first empty one.
    for (const auto &s : c.setup)
        set_ip(s.slot, s.ip);
    for (const auto &s : c.setup) {
        if (!s.connected)
            continue;
        earlier[static_cast<std::size_t>(s.slot)] = connect(s.ip);
        ASSERT_EQ(earlier[static_cast<std::size_t>(s.slot)].slot, s.slot) << "setup";
    }
    const int before = server->connected;
    std::string printed;
    // Only the last printed line is compared; a replacement prints its closing notice before it.
    const client newcomer = connect(c.address, &printed);
    EXPECT_EQ(newcomer.slot, c.slot);
    ASSERT_GE(printed.size(), std::string(c.message).size());
    EXPECT_EQ(printed.substr(printed.size() - std::string(c.message).size()), c.message) << printed;
    for (const int slot : c.closed) {
        EXPECT_NE(printed.find("Client with ip " + std::string(c.address) +
                               " already connected. Closing...\n"),
                  std::string::npos);
        EXPECT_TRUE(closed_by_server(earlier[static_cast<std::size_t>(slot)])) << slot;
    }
    // One more connection, less one for each earlier connection it replaced.
    EXPECT_EQ(server->connected, before + 1 - static_cast<int>(c.closed.size()));
    for (const auto &s : c.setup) {
        const bool kept = std::find(c.closed.begin(), c.closed.end(), s.slot) == c.closed.end();
        if (s.connected && kept) {
            EXPECT_TRUE(guest(s.slot).connected()) << s.slot;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, MenuServerPlace, ::testing::ValuesIn(place_cases),
                         [](const auto &param) { return tb_test::case_name(param.param.what); });

TEST_F(MenuServerTest, FullSlotsAddTheFirstFreeSlotOrNone) {
    // Every slot knows another address: the first free one is taken over.
    for (int slot = 0; slot < tb_menu_server_slots; ++slot)
        set_ip(slot, "10.0.1." + std::to_string(slot));
    std::vector<client> clients;
    clients.push_back(connect("10.0.1.0"));
    std::string printed;
    clients.push_back(connect("10.0.0.5", &printed));
    EXPECT_EQ(clients.back().slot, 1);
    EXPECT_EQ(printed, "Client with ip 10.0.0.5 added on pos 1.\n");
    EXPECT_EQ(guest(1).ip_text(), "");
    // Local connections fill the rest; with every slot connected a new address is refused.
    while (server->connected < tb_menu_server_slots)
        clients.push_back(connect("127.0.0.1"));
    const client refused = connect("10.0.0.6", &printed);
    EXPECT_EQ(refused.slot, -1);
    EXPECT_EQ(printed, "Client with ip 10.0.0.6 not added.\n");
    EXPECT_EQ(server->connected, tb_menu_server_slots);
}

// Slot n starts as menu service n, with browser and playing pointing at itself and popup, room and
// user unknown.
TEST_F(MenuServerTest, SlotsStartWithTheirOwnIds) {
    for (int slot = 0; slot < tb_menu_server_slots; ++slot) {
        const auto &g = guest(slot);
        EXPECT_EQ(g.id, tb_service_make_id(tb_class_menu, static_cast<std::uint8_t>(slot)));
        EXPECT_EQ(g.browser_id, g.id);
        EXPECT_EQ(g.playing_id, g.id);
        EXPECT_TRUE(tb_id_is_unknown(g.popup_id));
        EXPECT_TRUE(tb_id_is_unknown(g.room_id));
        EXPECT_TRUE(tb_id_is_unknown(g.user_id));
        EXPECT_FALSE(g.connected());
    }
}

// An answer from a room reaches every guest whose room_id is that room, a and b here, and nothing
// of c's.
TEST_F(MenuServerTest, AnswersGoToEveryGuestShowingThatWindow) {
    const tb_id room = peer_service(tb_class_room, 0);
    const tb_id other_room = peer_service(tb_class_room, 1);
    const client a = connect("127.0.0.1");
    const client b = connect("127.0.0.1");
    const client c = connect("127.0.0.1");
    guest(a.slot).room_id = room;
    guest(b.slot).room_id = room;
    guest(c.slot).room_id = other_room;

    const std::string second = "{\"window\":\"5\",\"opcode\":\"publish\"}\n";
    answer_from(room, tb_menu_window_room, "{\"window\":\"2\",\"opcode\":\"prepare\"}\n");
    answer_from(room, tb_menu_window_room_second, second);
    answer_from(room, tb_menu_window_playing, "{\"window\":\"3\"}\n"); // nobody plays it
    EXPECT_EQ(read_all(a), "{\"window\":\"2\",\"opcode\":\"prepare\"}\n" + second);
    EXPECT_EQ(read_all(b), "{\"window\":\"2\",\"opcode\":\"prepare\"}\n" + second);
    EXPECT_EQ(read_all(c), "");

    // The guest's own menus: only that guest.
    answer_from(guest(b.slot).id, tb_menu_window_volume, "{\"window\":\"7\"}\n");
    // The volume window belongs to the guest's own id, so b alone gets it.
    EXPECT_EQ(read_all(a), "");
    EXPECT_EQ(read_all(b), "{\"window\":\"7\"}\n");
}

// An update every client watches leaves for a few clients a tick, in turns,
// so that no tick makes a send for each of 32 clients.
TEST_F(MenuServerTest, OutputLeavesInTurnsOfAFewClientsATick) {
    const tb_id room = peer_service(tb_class_room, 0);
    std::vector<client> clients;
    // All 32 guests watch the same room, so one answer gives every one of them output.
    for (int i = 0; i < tb_menu_server_slots; ++i) {
        clients.push_back(connect("127.0.0.1"));
        guest(clients.back().slot).room_id = room;
    }
    const std::string object = "{\"window\":\"2\"}\n";
    receive(tb_test::peer_packet(tb_msg_menu_answer{room, tb_menu_window_room, object},
                                 tb_id_broadcast(), room));
    int ticks = 0;
    std::vector<int> per_tick;
    std::size_t done = 0;
    // At most one tick per slot is allowed; each tick counts the clients that received the object.
    while (done < clients.size() && ticks++ < tb_menu_server_slots) {
        run_ms(3);
        int now = 0;
        for (const auto &c : clients) {
            const std::string got = read_all(c);
            if (!got.empty()) {
                EXPECT_EQ(got, object);
                ++now;
            }
        }
        per_tick.push_back(now);
        done += static_cast<std::size_t>(now);
    }
    EXPECT_EQ(done, clients.size());
    // At least one client a tick, never more than the share (fewer when the
    // sends take their time on a slow machine).
    for (const int n : per_tick) {
        EXPECT_GE(n, 1);
        EXPECT_LE(n, tb_menu_server_flush_per_tick);
    }
    // With 32 slots and a share of k clients a tick, at least 32/k ticks are needed.
    EXPECT_GE(per_tick.size(),
              static_cast<std::size_t>(tb_menu_server_slots / tb_menu_server_flush_per_tick));
}

// A dialog, an object with a popup member, leaves for the guest and detaches it: popup_id becomes
// unknown and a later popup answer from that source reaches nobody.
TEST_F(MenuServerTest, DialogAnswerDetachesTheGuestFromItsPopup) {
    const tb_id source = peer_service(tb_class_source, 0);
    const client a = connect("127.0.0.1");
    guest(a.slot).popup_id = source;
    const std::string dialog = "{\"window\":\"6\",\"opcode\":\"publish\",\"popup\":\"2\"}\n";
    answer_from(source, tb_menu_window_popup, dialog);
    EXPECT_EQ(read_all(a), dialog);
    EXPECT_TRUE(tb_id_is_unknown(guest(a.slot).popup_id));
    answer_from(source, tb_menu_window_popup, "{\"window\":\"6\"}\n");
    EXPECT_EQ(read_all(a), "");
}

TEST_F(MenuServerTest, AnswerTextIsBoundedByTheDatagram) {
    const tb_id room = peer_service(tb_class_room, 0);
    const client a = connect("127.0.0.1");
    guest(a.slot).room_id = room;
    // A text without its NUL and without a final line feed, whose marker
    // would only be complete past the datagram's end.
    const std::string text = "{\"window\":\"2\",\"popup\":\"";
    // The packet is built with a NUL after the text; dropping it and rewriting the length field
    // leaves the text ending at the datagram's end.
    auto packet = tb_test::peer_packet(tb_msg_menu_answer{room, tb_menu_window_room, text},
                                       tb_id_broadcast(), room);
    packet.pop_back(); // the NUL
    put_u16be(packet, tb_off_length, static_cast<std::uint16_t>(packet.size()));
    guest(a.slot).popup_id = room;
    receive(packet);
    run_ms(3);
    EXPECT_EQ(read_all(a), ""); // a cut object is no object
    // No object left, so the popup stays attached.
    EXPECT_EQ(guest(a.slot).popup_id, room);
}

// A client reads one JSON object per line: answer lines that are anything
// else are dropped, the valid lines of the same answer still leave.
TEST_F(MenuServerTest, AnswerLinesThatAreNotOneObjectAreDropped) {
    const tb_id room = peer_service(tb_class_room, 0);
    const client a = connect("127.0.0.1");
    guest(a.slot).room_id = room;
    const std::string dialog = "{\"window\":\"2\",\"popup\":\"2\"}";
    const struct {
        const char *what;
        std::string text;
        std::string sent;
    } cases[] = {
        {"one object", "{\"window\":\"2\"}\n", "{\"window\":\"2\"}\n"},
        {"line feed added", "{\"window\":\"2\"}", "{\"window\":\"2\"}\n"},
        {"two objects, two lines", "{\"a\":1}\n{\"b\":2}\n", "{\"a\":1}\n{\"b\":2}\n"},
        {"not JSON", "popup\":\"2\n", ""},
        {"two objects on one line", "{\"a\":1}{\"b\":2}\n", ""},
        {"an array", "[{\"a\":1}]\n", ""},
        {"a string", "\"{}\"\n", ""},
        {"cut object", "{\"a\":\"b\n", ""},
        {"extra brace", "{\"a\":1}}\n", ""},
        {"bad UTF-8", "{\"a\":\"\xC3\x28\"}\n", ""},
        {"control byte in a string", std::string("{\"a\":\"\x01\"}\n"), ""},
        {"carriage return inside", "{\"a\":1}\r{\"b\":2}\n", ""},
        {"junk between objects", "{\"a\":1}\njunk\n\n{\"b\":2}\n", "{\"a\":1}\n{\"b\":2}\n"},
        {"empty", "", ""},
        {"dropped dialog line", dialog + "x\n", ""},
    };
    // A missing final line feed is added; junk and empty lines between objects drop only
    // themselves, while a line with anything besides one whole, valid object is dropped entire.
    for (const auto &c : cases) {
        guest(a.slot).popup_id = room;
        answer_from(room, tb_menu_window_room, c.text);
        EXPECT_EQ(read_all(a), c.sent) << c.what;
        // Only an object that leaves opens a dialog.
        EXPECT_EQ(guest(a.slot).popup_id, room) << c.what;
    }
    // The dialog as a line of its own leaves and detaches the popup.
    answer_from(room, tb_menu_window_room, dialog + "\n");
    EXPECT_EQ(read_all(a), dialog + "\n");
    EXPECT_TRUE(tb_id_is_unknown(guest(a.slot).popup_id));
}

// A popup notice, popup window with popup code, moves every guest whose popup_id is known to the
// source, connected or not; guests with an unknown popup_id stay.
TEST_F(MenuServerTest, PopupNoticeMovesOnlyGuestsWithAPopup) {
    const tb_id source = peer_service(tb_class_source, 2);
    const client a = connect("127.0.0.1");
    guest(a.slot).popup_id = guest(a.slot).id;
    guest(5).popup_id = guest(5).id; // not connected, still moved
    (void)take();
    receive(tb_test::peer_packet(
        tb_msg_menu_request{source, tb_menu_window_popup, tb_menu_code_popup, 0}, tb_id_broadcast(),
        source));
    EXPECT_EQ(guest(a.slot).popup_id, source);
    EXPECT_EQ(guest(5).popup_id, source);
    EXPECT_TRUE(tb_id_is_unknown(guest(1).popup_id));
    // Only the connected guest's window is asked for: the other slot's
    // client refreshes when it connects.
    const std::vector<request_seen> expected = {
        {source, guest(a.slot).id, tb_menu_window_popup, tb_menu_code_refresh},
    };
    EXPECT_EQ(take_requests(), expected);

    // A notice for another window, or another code, changes nothing.
    receive(tb_test::peer_packet(
        tb_msg_menu_request{source, tb_menu_window_browser, tb_menu_code_popup, 0},
        tb_id_broadcast(), source));
    receive(tb_test::peer_packet(
        tb_msg_menu_request{source, tb_menu_window_popup, tb_menu_code_refresh, 0},
        tb_id_broadcast(), source));
    EXPECT_TRUE(take_requests().empty());
    EXPECT_TRUE(tb_id_is_unknown(guest(1).popup_id));
}

TEST_F(MenuServerTest, RequestsFollowTheWindowTable) {
    const client a = connect("10.0.0.5");
    auto &g = guest(a.slot);
    const tb_id room = peer_service(tb_class_room, 0);
    const tb_id user = peer_service(tb_class_user, 0);
    const tb_id source = peer_service(tb_class_source, 0);
    g.room_id = room;
    g.user_id = user;
    g.playing_id = source;
    // Windows 0, 1, 4 and 7 go to the guest's own id, 2 and 5 to the room, 3 to the playing source
    // and 8 to the user, in the order listed below.
    tb_menu_server_request(g, tb_menu_code_refresh);
    const auto r = [&](tb_id target, std::uint16_t window) {
        return request_seen{target, g.id, window, tb_menu_code_refresh};
    };
    // The popup (unknown) is skipped.
    const std::vector<request_seen> all = {r(g.id, 0),   r(g.id, 1), r(room, 2), r(g.id, 4),
                                           r(source, 3), r(room, 5), r(g.id, 7), r(user, 8)};
    EXPECT_EQ(take_requests(), all);

    // A new room asks again for its windows 2 and 5, a new browser for window 4; each change asks
    // only for the windows it affects.
    tb_menu_server_set_room_id(g, peer_service(tb_class_room, 3));
    tb_menu_server_set_browser_id(g, source);
    EXPECT_EQ(take_requests(),
              (std::vector<request_seen>{r(peer_service(tb_class_room, 3), 2),
                                         r(peer_service(tb_class_room, 3), 5), r(source, 4)}));

    // A page request goes to the browser with the page code; the rooms window has no paging, so
    // that call sends nothing.
    tb_menu_server_paging(g, tb_menu_window_browser, 100);
    tb_menu_server_paging(g, tb_menu_window_rooms, 100); // no paging there
    const std::vector<request_seen> paging = {{source, g.id, 4, tb_menu_code_page}};
    EXPECT_EQ(take_requests(), paging);
}

// A slot without a connection takes the new ids without asking for
// anything; its client refreshes every window when it connects.
TEST_F(MenuServerTest, SlotsWithoutAConnectionStoreIdsWithoutRequests) {
    auto &g = guest(3);
    ASSERT_FALSE(g.connected());
    const tb_id room = peer_service(tb_class_room, 1);
    const tb_id user = peer_service(tb_class_user, 1);
    const tb_id source = peer_service(tb_class_source, 1);
    tb_menu_server_set_room_id(g, room);
    tb_menu_server_set_user_id(g, user);
    tb_menu_server_set_browser_id(g, source);
    tb_menu_server_set_popup_id(g, source);
    tb_menu_server_set_playing_id(g, source);
    // The slot is not connected, so the setters only store: no request leaves.
    EXPECT_TRUE(take_requests().empty());
    EXPECT_EQ(g.room_id, room);
    EXPECT_EQ(g.user_id, user);
    EXPECT_EQ(g.browser_id, source);
    EXPECT_EQ(g.popup_id, source);
    EXPECT_EQ(g.playing_id, source);
}

TEST_F(MenuServerTest, LinesOfAClient) {
    const client a = connect("10.0.0.5");
    auto &g = guest(a.slot);
    const auto send_line = [&](std::string_view text) {
        ASSERT_EQ(::send(a.fd.get(), text.data(), text.size(), 0),
                  static_cast<ssize_t>(text.size()));
        run_ms(3);
    };

    // echo_alive is answered with its object and a line feed.
    send_line("echo_alive\n");
    EXPECT_EQ(read_all(a), "{\"echo_alive\":null}\n");

    (void)take();
    // A lone CR is an empty line and asks for a refresh: 5 requests, windows 0, 1, 3, 4 and 7, as
    // room, user and popup are unknown and browser and playing are the guest's own id.
    send_line("\r");
    EXPECT_EQ(take_requests().size(), 5u); // the guest's own windows

    send_line("multi_connection\n");
    EXPECT_EQ(g.ip_text(), "0.0.0.0");

    // An action line; "browse" in it closes every guest's popup.
    guest(7).popup_id = peer_service(tb_class_source, 1);
    g.room_id = peer_service(tb_class_room, 0);
    (void)take();
    send_line("menu:browse:#S00000000000:x\n");
    EXPECT_TRUE(tb_id_is_unknown(guest(7).popup_id));
    EXPECT_EQ(g.popup_id, g.id);
    // The line leaves as one action with the guest as target and sender, its room, an unknown user
    // and the whole line as text.
    const auto actions = take(tb_op_action);
    ASSERT_EQ(actions.size(), 1u);
    const auto action = tb_msg_action::decode(actions[0]);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->ids[tb_action_target], g.id);
    EXPECT_EQ(action->ids[tb_action_sender], g.id);
    EXPECT_EQ(action->ids[tb_action_room], g.room_id);
    EXPECT_TRUE(tb_id_is_unknown(action->ids[tb_action_user]));
    EXPECT_EQ(action->text, "menu:browse:#S00000000000:x");
}

TEST_F(MenuServerTest, OverlongLineIsWarnedOnceAndHandledCut) {
    const client a = connect("127.0.0.1");
    // 5 + 295 = 300 characters and a line feed: one warning in the syslog and an action of the
    // first 255.
    const std::string line = "menu:" + std::string(295, 'x') + "\n";
    ASSERT_EQ(::send(a.fd.get(), line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
    run_ms(6);
    int warnings = 0;
    std::string text;
    // Counts overflow warnings among the syslog packets and keeps the text of the action packet.
    for (const auto &p : take()) {
        if (get_u16be(p, tb_off_opcode) == tb_op_syslog &&
            syslog_text(p).find("action buffer overflow") != std::string::npos)
            ++warnings;
        if (const auto action = tb_msg_action::decode(p);
            action && get_u16be(p, tb_off_opcode) == tb_op_action)
            text = action->text;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(text, line.substr(0, 255));
}

TEST_F(MenuServerTest, KeepWatchingEveryEightSeconds) {
    const client a = connect("127.0.0.1");
    // Connecting starts watching at once: 5 keep requests, as many as a refresh asks.
    run_ms(3);
    const auto first = take_requests();
    EXPECT_EQ(first.size(), 5u);
    for (const auto &r : first)
        EXPECT_EQ(r.code, tb_menu_code_keep);
    // 7900 ms later nothing is due; by 8100 ms the next round has left.
    run_ms(7900);
    EXPECT_TRUE(take_requests().empty());
    run_ms(200);
    EXPECT_EQ(take_requests().size(), 5u);
}

// The slots take turns a quarter second apart, so that many clients'
// requests do not leave in one burst; each slot still every 8 s.
TEST_F(MenuServerTest, KeepWatchingRequestsOfTheSlotsAreSpread) {
    std::vector<client> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(connect("127.0.0.1"));
    std::map<std::string, std::vector<std::uint32_t>> keeps; // per guest, the times
    const std::uint32_t start = tb_test::fake_now;
    // 16800 ms holds three rounds for all four guests: with firsts 250 ms apart, the last guest's
    // third round comes about 750 + 16000 ms after the first guest's first.
    for (std::uint32_t t = 0; t < 16800; t += 3) {
        run_ms(3);
        for (const auto &r : take_requests()) {
            EXPECT_EQ(r.code, tb_menu_code_keep);
            auto &times = keeps[tb_id_text(r.requester)];
            // A round of several requests from one guest in the same tick is recorded once.
            if (times.empty() || times.back() != tb_test::fake_now - start)
                times.push_back(tb_test::fake_now - start);
        }
    }
    ASSERT_EQ(keeps.size(), 4u);
    std::vector<std::uint32_t> firsts;
    for (const auto &[id, times] : keeps) {
        ASSERT_EQ(times.size(), 3u) << id;
        // Each guest's rounds stay 8000 ms apart within a tick's 3 ms.
        EXPECT_NEAR(times[1] - times[0], 8000, 3) << id;
        EXPECT_NEAR(times[2] - times[1], 8000, 3) << id;
        firsts.push_back(times[0]);
    }
    std::sort(firsts.begin(), firsts.end());
    for (std::size_t i = 1; i < firsts.size(); ++i)
        EXPECT_NEAR(firsts[i] - firsts[i - 1], 250, 3) << "slot " << i;
}

// Lines wait while the transmit ring is short of room, so that a client
// cannot crowd other traffic out of it; bytes waiting still count as a
// sign of life.
TEST_F(MenuServerTest, LinesWaitWhileTheRingIsBusy) {
    const client a = connect("127.0.0.1");
    run_ms(3);
    (void)take();
    // Keep requests fill the transmit ring until 400 bytes no longer fit.
    while (tb_network_space_available(400))
        tb_menu_request(guest(a.slot).id, peer_service(tb_class_room, 0), 2, tb_menu_code_keep);
    const std::string lines = "#" + tb_id_text(peer_service(tb_class_source, 0)) + ":one\n\n";
    ASSERT_EQ(::send(a.fd.get(), lines.data(), lines.size(), 0),
              static_cast<ssize_t>(lines.size()));
    guest(a.slot).alive = false;
    // One task run by hand reads the lines: the guest counts as alive, but with the ring short of
    // room no action is made from them.
    tb_menu_server_task.task_proc(nullptr, tb_test::fake_now);
    EXPECT_TRUE(guest(a.slot).alive);
    std::size_t actions = 0;
    for (const auto &p : take())
        actions += get_u16be(p, tb_off_opcode) == tb_op_action;
    EXPECT_EQ(actions, 0u); // the ring's packets left meanwhile, the line did not
    // By the next tick the ring has room and the line becomes one action.
    run_ms(3);
    EXPECT_EQ(take(tb_op_action).size(), 1u);
}

TEST_F(MenuServerTest, NewConnectionStartsWithAnEmptyLine) {
    client a = connect("127.0.0.1");
    ASSERT_EQ(::send(a.fd.get(), "half", 4, 0), 4);
    run_ms(3);
    // An unended half line waits in the guest's line buffer.
    EXPECT_EQ(guest(a.slot).line.view(), "half");
    a.fd.reset();
    testing::internal::CaptureStdout();
    run_ms(3);
    // The closed client is noticed on the next tick; its address was never learned, so the message
    // shows it empty.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Closing client with ip  on pos 0.\n");
    const client b = connect("127.0.0.1");
    ASSERT_EQ(b.slot, a.slot);
    // The new connection in the same slot starts without the old half.
    EXPECT_EQ(guest(b.slot).line.view(), "");
    (void)take();
    const std::string line = "#" + tb_id_text(peer_service(tb_class_source, 0)) + ":whole\n";
    ASSERT_EQ(::send(b.fd.get(), line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
    run_ms(3);
    const auto actions = take(tb_op_action);
    ASSERT_EQ(actions.size(), 1u);
    // An addressed action line is sent with the text after its "#id:" prefix, so the text holds
    // nothing of the old half.
    EXPECT_EQ(tb_msg_action::decode(actions[0])->text, "whole");
}

// A socket the client never reads: what the server cannot send waits whole
// and leaves before anything newer; past the bound the client is closed.
TEST_F(MenuServerTest, UnsentOutputWaitsWholeUpToItsBound) {
    client a = connect("127.0.0.1");
    client b = connect("127.0.0.1");
    const int small = 4096;
    ::setsockopt(a.fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(guest(a.slot).socket.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Both sockets of a are shrunk to 4096 bytes so its output backs up; b reads every tick.
    const tb_id room = peer_service(tb_class_room, 0);
    guest(a.slot).room_id = room;
    guest(b.slot).room_id = room;

    testing::internal::CaptureStdout();
    std::string expected; // what the stalled client may have received
    std::string all;
    std::string received_b;
    int n = 0;
    // Objects of about 930 bytes go out until the server closes a, at most 1000; expected keeps
    // only those answered while a was still connected.
    while (guest(a.slot).connected() && n < 1000) {
        std::string object = "{\"window\":\"2\",\"n\":\"" + std::to_string(n++) + "\",\"pad\":\"";
        object += std::string(900, 'p') + "\"}\n";
        answer_from(room, tb_menu_window_room, object);
        if (guest(a.slot).connected())
            expected += object;
        all += object;
        run_ms(3);
        received_b += read_all(b);
        // The backlog never grows past its bound, however far behind a falls.
        EXPECT_LE(guest(a.slot).backlog.size(), tb_menu_server_backlog_max);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Client with ip  on pos 0 does not read. Closing...\n");
    EXPECT_FALSE(guest(a.slot).connected());
    EXPECT_TRUE(guest(a.slot).backlog.empty());
    // More was sent than the backlog may hold, so the bound was reached.
    EXPECT_GT(all.size(), tb_menu_server_backlog_max);
    // The other client received every object, whole and in order.
    EXPECT_EQ(received_b, all);
    // What the stalled client received before it was closed is a prefix of
    // the objects, cut only where the connection ended.
    std::string stalled;
    std::array<char, 65536> buffer{};
    // Reads what a's socket still holds after the close.
    for (ssize_t r; (r = ::recv(a.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;)
        stalled.append(buffer.data(), static_cast<std::size_t>(r));
    // Whatever a received must match the start of expected exactly; ending early is allowed.
    EXPECT_EQ(expected.compare(0, stalled.size(), stalled), 0);
}

TEST_F(MenuServerTest, BacklogLeavesFirstOnceTheSocketTakesIt) {
    // 40 objects of about 510 bytes, some 20 KB, overfill the 4096-byte buffers, so part of them
    // waits in the backlog while each send still reports success.
    client a = connect("127.0.0.1");
    const int small = 4096;
    ::setsockopt(guest(a.slot).socket.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(a.fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string sent;
    for (int i = 0; i < 40; ++i) {
        const std::string object =
            "{\"n\":\"" + std::to_string(i) + "\"," + std::string(500, ' ') + "}\n";
        EXPECT_TRUE(tb_menu_server_send(guest(a.slot), object));
        sent += object;
    }
    EXPECT_FALSE(guest(a.slot).backlog.empty());
    std::string received;
    // Reading and ticking in turn drains the backlog; up to 200 ticks are allowed.
    for (int tick = 0; tick < 200 && received.size() < sent.size(); ++tick) {
        received += read_all(a);
        run_ms(3);
    }
    received += read_all(a);
    // Everything arrived once, in send order.
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(guest(a.slot).backlog.empty());
}

// The listener over loopback: a 33rd connection probes the 32 clients.
TEST_F(MenuServerTest, KeepAliveProbeMakesRoomOnlyForSilentClients) {
    std::vector<client> clients;
    for (int i = 0; i < tb_menu_server_slots; ++i)
        clients.push_back(connect("127.0.0.1"));
    // A real loopback connection to the listener, as the 33rd client; with every slot connected it
    // cannot be placed.
    const auto newcomer = [&] {
        tb_unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server->bound_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
        return fd;
    };

    // Everyone answers: the newcomer goes.
    const tb_unique_fd first = newcomer();
    testing::internal::CaptureStdout();
    run_ms(96); // the probes leave a few clients a tick
    for (const auto &c : clients) {
        EXPECT_EQ(read_all(c), "{\"keep_alive\":null}\n");
        // An empty line is enough as an answer.
        ASSERT_EQ(::send(c.fd.get(), "\n", 1, 0), 1);
    }
    // After the probe ends with every client answered, the newcomer is closed: its end reads end
    // of stream and connected stays at 32.
    run_ms(10002);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(server->connected, tb_menu_server_slots);
    char byte = 0;
    EXPECT_EQ(::recv(first.get(), &byte, 1, MSG_DONTWAIT), 0);

    // Only slot 4 stays silent: the second newcomer takes its place.
    const tb_unique_fd second = newcomer();
    testing::internal::CaptureStdout();
    run_ms(96);
    for (const auto &c : clients) {
        EXPECT_EQ(read_all(c), "{\"keep_alive\":null}\n");
        if (c.slot != 4) {
            ASSERT_EQ(::send(c.fd.get(), "echo_alive\n", 11, 0), 11);
        }
    }
    // Slot 4 stayed silent, so it is closed and the second newcomer is inserted on pos 4; the
    // listener then waits again.
    run_ms(10002);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(server->connected, tb_menu_server_slots);
    EXPECT_TRUE(closed_by_server(clients[4]));
    EXPECT_NE(printed.find("Client with ip 127.0.0.1 inserted on pos 4.\n"), std::string::npos)
        << printed;
    EXPECT_EQ(server->accepting, tb_menu_server_accept::waiting);
}

} // namespace
