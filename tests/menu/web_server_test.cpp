// The web server's port key: a port, or "0"/"off" for no listener; a menu
// client over a WebSocket on loopback, with the server's tasks run by hand.

#include "menu/tb_web_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/tb_fd.hpp"
#include "menu/tb_menu.hpp"
#include "menu/tb_menu_server.hpp"
#include "net/net_fixture.hpp"
#include "net/tb_network.hpp"
#include "net/tb_service.hpp"

namespace {

TEST(WebServerPort, KeyValues) {
    const struct {
        const char *text;
        int port;
    } cases[] = {
        {"8080", 8080}, {" 80 ", 80}, {"65535", 65535}, {"0", 0},    {"off", 0},
        {"", -1},       {"-1", -1},   {"65536", -1},    {"80x", -1}, {"on", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tb_web_server_parse_port(c.text), c.port) << '"' << c.text << '"';
}

class WebServerMenuClient : public tb_test::NetFixture {
  protected:
    void SetUp() override {
        NetFixture::SetUp();
        tb_menu_server_add(tb_device_own_id(), {INADDR_LOOPBACK, 0});
        std::array<char, 32> folder{"/tmp/tamber-web-XXXXXX"};
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        root = folder.data();
        tb_web_server_binding binding;
        binding.address = INADDR_LOOPBACK;
        binding.port = 0;
        binding.root = root;
        ASSERT_TRUE(tb_web_server_add(tb_device_own_id(), binding));
    }

    void TearDown() override {
        tb_web_server_stop();
        ::rmdir(root.c_str());
        NetFixture::TearDown();
    }

    // A WebSocket to the menu path, upgraded and placed in a slot; a
    // receive buffer size of 0 keeps the system's.
    tb_unique_fd open_menu_socket(int receive_buffer = 0) {
        tb_unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
        if (receive_buffer > 0) {
            EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                                   sizeof receive_buffer),
                      0);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(tb_web_server_bound_port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address),
                  0);
        const std::string request = "GET /menu HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n";
        EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string answer;
        for (int tick = 0; tick < 200 && answer.find("\r\n\r\n") == std::string::npos; ++tick) {
            run_ms(3);
            std::array<char, 1024> buffer{};
            const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0)
                answer.append(buffer.data(), static_cast<std::size_t>(n));
        }
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
        run_ms(9); // offered and placed
        return fd;
    }

    // One masked text frame from the client.
    static void send_text(const tb_unique_fd &fd, std::string_view text) {
        std::string frame = {'\x81', static_cast<char>(0x80 | text.size())};
        const std::array<char, 4> mask = {'\x12', '\x34', '\x56', '\x78'};
        frame.append(mask.data(), mask.size());
        for (std::size_t i = 0; i < text.size(); ++i)
            frame += static_cast<char>(text[i] ^ mask[i % 4]);
        ASSERT_EQ(::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
    }

    // The whole frames that wait, as opcode and payload (server frames are
    // unmasked; payloads here are under 64 KiB).
    static std::vector<std::pair<int, std::string>> frames(const tb_unique_fd &fd,
                                                           std::string &stream) {
        std::array<char, 65536> buffer{};
        for (;;) {
            const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0)
                break;
            stream.append(buffer.data(), static_cast<std::size_t>(n));
        }
        std::vector<std::pair<int, std::string>> found;
        while (stream.size() >= 2) {
            std::size_t length = static_cast<unsigned char>(stream[1]) & 0x7f;
            std::size_t head = 2;
            if (length == 126) {
                if (stream.size() < 4)
                    break;
                length = (static_cast<std::size_t>(static_cast<unsigned char>(stream[2])) << 8) |
                         static_cast<unsigned char>(stream[3]);
                head = 4;
            }
            if (stream.size() < head + length)
                break;
            found.emplace_back(static_cast<unsigned char>(stream[0]) & 0x0f,
                               stream.substr(head, length));
            stream.erase(0, head + length);
        }
        return found;
    }

    // Reads what waits and counts the whole text messages among it.
    static int count_messages(const tb_unique_fd &fd, std::string &stream) {
        int count = 0;
        for (const auto &[opcode, payload] : frames(fd, stream))
            count += opcode == 1 ? 1 : 0;
        return count;
    }

    static tb_menu_server_guest *placed_guest() {
        for (int slot = 0; slot < tb_menu_server_slots; ++slot)
            if (tb_menu_server_get_guest(slot).connected())
                return &tb_menu_server_get_guest(slot);
        return nullptr;
    }

    std::string root;
};

// A message that waits for room in the transmit ring shows that its client
// is there, as bytes waiting on a TCP client do: the keep-alive probe does
// not close it as silent.
TEST_F(WebServerMenuClient, WaitingMessageIsASignOfLife) {
    const tb_unique_fd fd = open_menu_socket();
    tb_menu_server_guest *guest = placed_guest();
    ASSERT_NE(guest, nullptr);
    (void)take();
    // Packets for a device on the LAN leave one datagram a tick: the ring
    // stays busy for longer than this test runs.
    const tb_id room =
        tb_id_make_id(std::span<const std::uint8_t, 6>(tb_test::peer_device().bytes.data() + 1, 6),
                      tb_class_room, 0);
    for (int i = 0; i < 200; ++i)
        tb_menu_request(guest->id, room, tb_menu_window_room, tb_menu_code_keep);
    ASSERT_FALSE(tb_menu_server_lines_may_run());
    guest->alive = false;
    send_text(fd, "echo_alive");
    for (int tick = 0; tick < 20 && !guest->alive; ++tick)
        run_ms(3);
    EXPECT_TRUE(guest->alive);
    EXPECT_TRUE(guest->connected());
    std::array<char, 64> buffer{};
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    EXPECT_LT(n, 0) << "the line waits for the ring: "
                    << std::string(buffer.data(),
                                   static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
}

// Messages leave only when the tick polls the connections: a burst the
// server gathers in one slow tick, past what a TCP client's backlog may
// hold, still reaches a panel that reads. A panel that does not read is
// closed once its bound is passed.
TEST_F(WebServerMenuClient, BurstOfOneTickReachesAReaderAndANonReaderIsClosed) {
    const std::string object = "{\"window\":\"7\",\"text\":\"" + std::string(1000, 'p') + "\"}\n";
    const int burst = static_cast<int>(2 * tb_menu_server_backlog_max / object.size());

    const tb_unique_fd reader = open_menu_socket();
    tb_menu_server_guest *guest = placed_guest();
    ASSERT_NE(guest, nullptr);
    std::string stream;
    (void)count_messages(reader, stream);
    stream.clear();
    for (int n = 0; n < burst; ++n)
        ASSERT_TRUE(tb_menu_server_send(*guest, object)) << "refused at " << n;
    int received = 0;
    for (int tick = 0; tick < 300 && received < burst; ++tick) {
        run_ms(3);
        received += count_messages(reader, stream);
    }
    EXPECT_EQ(received, burst);
    EXPECT_TRUE(guest->connected());
    tb_menu_server_close(*guest);
    run_ms(9);

    const tb_unique_fd stalled = open_menu_socket(4096);
    guest = placed_guest();
    ASSERT_NE(guest, nullptr);
    // The kernel's buffers on loopback take a few megabytes first.
    bool refused = false;
    for (int n = 0; n < 64 * burst && !refused; ++n) {
        refused = !tb_menu_server_send(*guest, object);
        if (n % 20 == 19)
            run_ms(3);
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(guest->connected());
}

// The messages of a tick are handed to the socket together after the poll.
// A client that is ended in the same tick still gets what was written for
// it (the messages not yet written are dropped), whole and in order, before
// the close frame with the reason's code.
TEST_F(WebServerMenuClient, WrittenMessagesLeaveBeforeTheCloseFrame) {
    const tb_unique_fd fd = open_menu_socket();
    tb_menu_server_guest *guest = placed_guest();
    ASSERT_NE(guest, nullptr);
    std::string stream;
    (void)frames(fd, stream);
    stream.clear();
    for (int n = 0; n < 12; ++n)
        ASSERT_TRUE(tb_menu_server_send(*guest, "{\"window\":\"7\",\"n\":\"" + std::to_string(n) +
                                                    "\"}\n"));
    tb_menu_server_close(*guest, tb_menu_server_end::replaced);
    std::vector<std::pair<int, std::string>> got;
    for (int tick = 0; tick < 100 && (got.empty() || got.back().first != 8); ++tick) {
        run_ms(3);
        for (auto &frame : frames(fd, stream))
            got.push_back(std::move(frame));
    }
    ASSERT_GE(got.size(), 2u) << "a message and the close frame";
    for (std::size_t n = 0; n + 1 < got.size(); ++n) {
        EXPECT_EQ(got[n].first, 1);
        EXPECT_NE(got[n].second.find("\"n\":\"" + std::to_string(n) + "\""), std::string::npos)
            << got[n].second;
    }
    const auto &[opcode, payload] = got.back();
    EXPECT_EQ(opcode, 8);
    ASSERT_GE(payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(payload[0]) << 8) |
                  static_cast<unsigned char>(payload[1]),
              4001);
}

} // namespace
