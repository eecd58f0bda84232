// Guests whose connection is a session of another module (the web
// server's WebSockets), through a recording link: one line per message in,
// one object per message out, the bounded backlog, slots by address shared
// with TCP clients, and the keep-alive probe when every slot is taken.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "menu/tb_menu.hpp"
#include "menu/tb_menu_server.hpp"
#include "net/net_fixture.hpp"
#include "net/tb_msg_menu.hpp"
#include "net/tb_service.hpp"

namespace {

// ---------------------------------------------------------------------------
// A message as a line, without sessions.

TEST(MenuServerMessageLine, OneMessageIsOneLine) {
    // Each case: the message, the line it must become and how often the overflow callback must
    // run.
    const struct {
        const char *what;
        std::string message;
        std::string line;
        int overflows;
    } cases[] = {
        {"plain", "echo_alive", "echo_alive", 0},
        {"empty", "", "", 0},
        {"line ends inside are dropped, not split", "ab\r\ncd\n", "abcd", 0},
        {"control bytes dropped, others kept", std::string("a\x01\tb\x7f\xC3\xA4"),
         "ab\x7f\xC3\xA4", 0},
        {"300 characters keep the first 255, one warning", std::string(300, 'x'),
         std::string(255, 'x'), 1},
        {"255 characters fit", std::string(255, 'y'), std::string(255, 'y'), 0},
    };
    // Line ends, tab and other bytes below 0x20 are dropped while 0x7F and UTF-8 bytes stay; past
    // 255 characters the rest is cut with one call of the overflow callback.
    for (const auto &c : cases) {
        tb_menu_server_line line;
        line.length = 7; // a former line is not continued
        int overflows = 0;
        tb_menu_server_message_line(line, c.message, [&] { ++overflows; });
        EXPECT_EQ(line.view(), c.line) << c.what;
        EXPECT_EQ(overflows, c.overflows) << c.what;
    }
}

// ---------------------------------------------------------------------------
// The server with linked sessions.

struct recorded_session {
    // Objects as the server handed them to send, in order.
    std::vector<std::string> objects;
    std::string peer;
    bool closed = false;
    // Reason given by the last close call; meaningful only once closed is set.
    tb_menu_server_end why = tb_menu_server_end::ended;
    bool refuses = false; // its backlog is full
};

// The link functions are plain function pointers and cannot capture, so they share this map; SetUp
// clears it.
std::map<std::uint32_t, recorded_session> sessions;

// A closed or refusing session rejects the object as a full backlog would; otherwise it is
// recorded.
bool record_send(std::uint32_t session, std::string_view object) {
    auto &s = sessions[session];
    if (s.closed || s.refuses)
        return false;
    s.objects.emplace_back(object);
    return true;
}

void record_close(std::uint32_t session, tb_menu_server_end why) {
    sessions[session].closed = true;
    sessions[session].why = why;
}

// Copies the session's address, cut to leave the last byte as the NUL; the fill zeroes any tail,
// and the returned view ends at the first NUL.
std::string_view record_peer(std::uint32_t session,
                             std::array<char, tb_menu_server_ip_size> &text) {
    text.fill('\0');
    const std::string &peer = sessions[session].peer;
    std::copy_n(peer.begin(), std::min(peer.size(), text.size() - 1), text.begin());
    return text.data();
}

// Guests are looked up by this link together with a session number, as link_guest and link_closed
// take both.
constexpr tb_menu_server_link recording_link = {
    .send = record_send,
    .close = record_close,
    .peer = record_peer,
};

class MenuServerLinkTest : public tb_test::NetFixture {
  protected:
    void SetUp() override {
        NetFixture::SetUp();
        sessions.clear();
        // take() drops whatever the new server has sent so far, so a test sees only the packets it
        // causes.
        server = &tb_menu_server_add(tb_device_own_id(), {INADDR_LOOPBACK, 0});
        (void)take();
    }

    void TearDown() override {
        for (auto &guest : server->guests)
            tb_menu_server_close(guest);
        NetFixture::TearDown();
    }

    // Offers a session from the address; the guest it got, or null.
    static tb_menu_server_guest *offer(std::uint32_t session, const std::string &peer,
                                       std::string *printed = nullptr) {
        // The peer is stored before the offer so record_peer can answer for it; the offer must be
        // accepted even when no guest comes back, as for a session left waiting for the probe.
        sessions[session].peer = peer;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(tb_menu_server_offer(recording_link, session, peer));
        const std::string out = testing::internal::GetCapturedStdout();
        if (printed)
            *printed = out;
        return tb_menu_server_link_guest(recording_link, session);
    }

    static void line(tb_menu_server_guest &guest, std::string_view message) {
        testing::internal::CaptureStdout();
        tb_menu_server_link_line(guest, message);
        testing::internal::GetCapturedStdout();
    }

    tb_menu_server *server = nullptr;
};

TEST_F(MenuServerLinkTest, ObjectsLeaveOnePerMessageWithoutLineFeeds) {
    auto *guest = offer(7, "10.0.0.7");
    ASSERT_NE(guest, nullptr);
    EXPECT_EQ(server->connected, 1);
    line(*guest, "echo_alive");
    EXPECT_TRUE(guest->alive);
    // Two LF-ended objects in one send leave as two messages and the last one without LF as a
    // third, every one without its line feed.
    EXPECT_TRUE(tb_menu_server_send(*guest, "{\"a\":1}\n{\"b\":2}\n"));
    EXPECT_TRUE(tb_menu_server_send(*guest, "{\"c\":3}")); // an answer without its LF
    EXPECT_EQ(sessions[7].objects, (std::vector<std::string>{"{\"echo_alive\":null}", "{\"a\":1}",
                                                             "{\"b\":2}", "{\"c\":3}"}));

    // A menu answer reaches the linked guest like a TCP one.
    receive(tb_test::peer_packet(tb_msg_menu_answer{guest->id, tb_menu_window_users,
                                                    "{\"window\":\"0\",\"opcode\":\"publish\"}\n"},
                                 tb_id_broadcast(), guest->id));
    // A menu answer for the guest's users window leaves on the link as an object without its line
    // feed.
    EXPECT_EQ(sessions[7].objects.back(), "{\"window\":\"0\",\"opcode\":\"publish\"}");
}

TEST_F(MenuServerLinkTest, EmptyMessageRefreshesAndActionLineLearnsTheAddress) {
    auto *guest = offer(1, "10.0.0.9");
    ASSERT_NE(guest, nullptr);
    // The offered address is not the guest's ip yet; only an action line, x:y here, stores it.
    EXPECT_EQ(guest->ip_text(), "");
    line(*guest, "");
    int refreshes = 0;
    // An empty message asks for a refresh: every request names the guest as requester, and at
    // least one carries the refresh code.
    for (const auto &p : take(tb_op_menu_request)) {
        const auto r = tb_msg_menu_request::decode(p);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->requester, guest->id);
        refreshes += r->code == tb_menu_code_refresh;
    }
    EXPECT_GT(refreshes, 0);
    line(*guest, "x:y");
    EXPECT_EQ(guest->ip_text(), "10.0.0.9");
}

TEST_F(MenuServerLinkTest, RefusedObjectClosesOnlyThatGuest) {
    auto *slow = offer(1, "127.0.0.1");
    auto *other = offer(2, "127.0.0.1");
    ASSERT_TRUE(slow && other);
    sessions[1].refuses = true;
    testing::internal::CaptureStdout();
    // A refused object closes the session with reason ended and frees its slot, leaving connected
    // at one while the other guest still takes objects.
    EXPECT_FALSE(tb_menu_server_send(*slow, "{\"x\":1}\n"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("does not read"), std::string::npos);
    EXPECT_TRUE(sessions[1].closed);
    EXPECT_EQ(sessions[1].why, tb_menu_server_end::ended);
    EXPECT_FALSE(slow->connected());
    EXPECT_TRUE(tb_menu_server_send(*other, "{\"x\":1}\n"));
    EXPECT_EQ(server->connected, 1);
}

TEST_F(MenuServerLinkTest, SlotByAddressIsSharedWithTcpClients) {
    // A TCP client of 10.0.0.7 that has sent an action holds a slot with
    // its address; a session from there replaces it in that slot.
    std::array<int, 2> pair{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
    tb_unique_fd tcp_client(pair[0]), tcp_server(pair[1]);
    testing::internal::CaptureStdout();
    const int slot = tb_menu_server_place(tcp_server, "10.0.0.7");
    testing::internal::GetCapturedStdout();
    ASSERT_GE(slot, 0);
    auto &tcp_guest = tb_menu_server_get_guest(slot);
    tcp_guest.room_id = tb_service_make_id(tb_class_room, 3);
    std::copy_n("10.0.0.7", 8, tcp_guest.ip.begin());

    std::string printed;
    auto *guest = offer(5, "10.0.0.7", &printed);
    ASSERT_EQ(guest, &tcp_guest);
    EXPECT_EQ(printed, "Client with ip 10.0.0.7 already connected. Closing...\n"
                       "Client with ip 10.0.0.7 found on pos " +
                           std::to_string(slot) + ".\n");
    // The TCP connection is closed: its client end reads end of stream.
    EXPECT_FALSE(tcp_guest.socket.valid());
    char byte = 0;
    EXPECT_EQ(::recv(tcp_client.get(), &byte, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(guest->room_id, tb_service_make_id(tb_class_room, 3));

    // And the other way round: the session gives the slot back to TCP.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
    tb_unique_fd again_client(pair[0]), again_server(pair[1]);
    testing::internal::CaptureStdout();
    // A TCP connection from the same address finds the slot again, closing the session with reason
    // replaced and unlinking it; connected stays one.
    EXPECT_EQ(tb_menu_server_place(again_server, "10.0.0.7"), slot);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sessions[5].closed);
    EXPECT_EQ(sessions[5].why, tb_menu_server_end::replaced);
    EXPECT_EQ(tb_menu_server_link_guest(recording_link, 5), nullptr);
    EXPECT_EQ(server->connected, 1);
}

TEST_F(MenuServerLinkTest, SessionThatEndsFreesItsSlotAndComesBackToIt) {
    auto *guest = offer(3, "10.0.0.3");
    ASSERT_NE(guest, nullptr);
    line(*guest, "x:y"); // learns the address
    // Slot index from the guest's position in the guests array.
    const int slot = static_cast<int>(guest - server->guests.data());
    testing::internal::CaptureStdout();
    // The link reports the end itself, so the server prints the closing line and frees the slot
    // but does not call close back.
    tb_menu_server_link_closed(recording_link, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Closing client with ip 10.0.0.3 on pos " + std::to_string(slot) + ".\n");
    EXPECT_FALSE(sessions[3].closed); // not called back
    EXPECT_FALSE(guest->connected());
    EXPECT_EQ(server->connected, 0);
    std::string printed;
    EXPECT_EQ(offer(4, "10.0.0.3", &printed), guest);
    EXPECT_EQ(printed, "Client with ip 10.0.0.3 found on pos " + std::to_string(slot) + ".\n");
}

// With every slot taken, a 33rd session waits for the probe like a 33rd
// TCP connection: silent guests make room, otherwise it is closed.
TEST_F(MenuServerLinkTest, ThirtyThirdSessionWaitsForTheProbe) {
    for (std::uint32_t s = 0; s < tb_menu_server_slots; ++s)
        ASSERT_NE(offer(s, "127.0.0.1"), nullptr);

    // First round: the silent value equals the slot count and so matches no session, every guest
    // answers and the newcomer is closed as full; second round: session 4 stays silent and the
    // newcomer takes slot 4.
    for (const std::uint32_t silent : {tb_menu_server_slots + 0u, 4u}) {
        const std::uint32_t newcomer = 100 + silent;
        EXPECT_EQ(offer(newcomer, "127.0.0.1"), nullptr);
        EXPECT_EQ(server->accepting, tb_menu_server_accept::probing);
        // A second newcomer during the probe is refused outright.
        sessions[99].peer = "127.0.0.1";
        EXPECT_FALSE(tb_menu_server_offer(recording_link, 99, "127.0.0.1")); // one at a time
        // Every guest got the keep_alive probe; all but the silent one answer with echo_alive.
        for (std::uint32_t s = 0; s < tb_menu_server_slots; ++s) {
            EXPECT_EQ(sessions[s].objects.back(), "{\"keep_alive\":null}") << s;
            if (s != silent)
                line(*tb_menu_server_link_guest(recording_link, s), "echo_alive");
        }
        testing::internal::CaptureStdout();
        // Runs the clock just past ten seconds, long enough here for the probe to end and the
        // server to wait for connections again.
        run_ms(10002);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(server->accepting, tb_menu_server_accept::waiting);
        EXPECT_EQ(server->connected, tb_menu_server_slots);
        if (silent == tb_menu_server_slots) {
            EXPECT_TRUE(sessions[newcomer].closed) << "everyone answered";
            EXPECT_EQ(sessions[newcomer].why, tb_menu_server_end::full);
        } else {
            EXPECT_TRUE(sessions[silent].closed);
            EXPECT_EQ(sessions[silent].why, tb_menu_server_end::ended);
            EXPECT_FALSE(sessions[newcomer].closed);
            // The newcomer is linked to the silent guest's slot, since session numbers and slots
            // match one to one in this test.
            EXPECT_EQ(tb_menu_server_link_guest(recording_link, newcomer),
                      &tb_menu_server_get_guest(static_cast<int>(silent)));
        }
    }
}

} // namespace
