#include <gtest/gtest.h>

#include "net/tb_socket.hpp"

namespace {

// Addresses the server may send to alone, for a few subnets of its own.
TEST(SocketPeerAddress, OnlyUnicastAddressesOfTheOwnSubnetOtherThanItsOwn) {
    struct peer_case {
        std::uint32_t own;
        std::uint32_t netmask;
        std::uint32_t address;
        bool peer;
    } cases[] = {
        {0x0AD50001, 0xFFFFFF00, 0x0AD50002, true}, // 10.213.0.2 in 10.213.0.0/24
        {0x0AD50001, 0xFFFFFF00, 0x0AD500FE, true},
        {0x0AD50001, 0xFFFFFF00, 0x0AD50001, false}, // the server's own
        {0x0AD50001, 0xFFFFFF00, 0x0AD50000, false}, // network address
        {0x0AD50001, 0xFFFFFF00, 0x0AD500FF, false}, // broadcast address
        {0x0AD50001, 0xFFFFFF00, 0x0AD50102, false}, // the next subnet
        {0x0AD50001, 0xFFFFFF00, 0xC0A80102, false},
        {0x0AD50001, 0xFFFFFF00, 0xFFFFFFFF, false},
        {0x0AD50001, 0xFFFFFF00, 0xEC0D0842, false}, // the protocol's group
        {0xC0A80001, 0xFFFF0000, 0xC0A8FE01, true},  // 192.168.254.1 in a /16
        {0xC0A80001, 0xFFFF0000, 0xC0A8FFFF, false},
        {0x0A000001, 0xFFFFFFFE, 0x0A000000, true},  // a /31 has no broadcast address
        {0x0A000001, 0xFFFFFFFF, 0x0A000002, false}, // a /32 has no peer
        {0xC0A80105, 0x00000000, 0x08080808, true},  // no netmask: the address alone counts
        {0xC0A80105, 0x00000000, 0x00000001, false},
        {0xC0A80105, 0x00000000, 0xE0000001, false},
    };
    for (const auto &c : cases) {
        tb_network_config config;
        config.address = c.own;
        config.netmask = c.netmask;
        tb_socket_init(config);
        EXPECT_EQ(tb_socket_is_peer_address(c.address), c.peer)
            << std::hex << c.address << " from " << c.own << "/" << c.netmask;
    }
}

} // namespace
