/*
 * Creates bound IPv4 sockets and accepts connections on them; every failure is reported as an
 * invalid descriptor, never as an error code.
 */
#include "net/tb_inet.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

tb_unique_fd tb_inet_open(int type, std::uint32_t host, std::uint16_t port, int backlog,
                          std::uint16_t &bound_port) {
    bound_port = 0;
    // The non-blocking and close-on-exec flags are or-ed into the type, so they are set when the
    // socket is created rather than by a later fcntl call.
    tb_unique_fd fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return tb_unique_fd{};
    if (type == SOCK_STREAM && ::listen(fd.get(), backlog) != 0)
        return tb_unique_fd{};
    // The port is read back from the socket because a requested port of 0 only learns the kernel's
    // choice here.
    socklen_t size = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return tb_unique_fd{};
    bound_port = ntohs(address.sin_port);
    return fd;
}

tb_unique_fd tb_inet_accept(int listener) {
    // No peer address is wanted; accept4 applies the same descriptor flags as tb_inet_open at
    // accept time.
    tb_unique_fd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.valid()) {
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}
