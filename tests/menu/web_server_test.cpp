// The web server's port key: a port, or "0"/"off" for no listener.

#include "menu/tb_web_server.hpp"

#include <gtest/gtest.h>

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

} // namespace
