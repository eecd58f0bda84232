/*
 * tb_unique_fd uses -1 for no descriptor, and tb_file is a unique_ptr whose deleter calls fclose.
 */
#pragma once
// Owners of file descriptors and stdio files: closed when they go out of
// scope, moved but never copied.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

class tb_unique_fd {
  public:
    tb_unique_fd() = default;
    explicit tb_unique_fd(int fd) : fd_(fd) {}
    tb_unique_fd(const tb_unique_fd &) = delete;
    tb_unique_fd &operator=(const tb_unique_fd &) = delete;
    tb_unique_fd(tb_unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    tb_unique_fd &operator=(tb_unique_fd &&other) noexcept {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~tb_unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership without closing; the caller must close the returned descriptor.
    int release() { return std::exchange(fd_, -1); }
    // The old descriptor is closed first, so passing the one already held leaves a closed number
    // stored.
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct tb_file_closer {
    // unique_ptr skips the deleter for a null pointer, so fclose never sees null.
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using tb_file = std::unique_ptr<std::FILE, tb_file_closer>;
