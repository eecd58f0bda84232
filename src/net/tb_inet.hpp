#pragma once
// The IPv4 sockets of the server's text and discovery services (console,
// menu clients, discovery): opened non-blocking and close-on-exec, bound
// with address reuse, and the connections they accept.

#include <cstdint>

#include "core/tb_fd.hpp"

// A socket of type SOCK_STREAM (listening with backlog) or SOCK_DGRAM bound
// to host:port (host order; port 0 picks a free port); bound_port is the
// port it got, 0 when it could not be opened (then it is invalid).
tb_unique_fd tb_inet_open(int type, std::uint32_t host, std::uint16_t port, int backlog,
                          std::uint16_t &bound_port);

// One waiting connection of a listening socket, non-blocking, its small
// writes sent at once (no waiting for the previous one to be
// acknowledged); invalid when none waits.
tb_unique_fd tb_inet_accept(int listener);
