#pragma once
// Owner of a joinable thread with the server's thread stack size: joined
// when it goes out of scope, so nothing it uses can be freed under it.

#include <pthread.h>

#include <cerrno>
#include <cstddef>

class tb_thread {
  public:
    static constexpr std::size_t stack_size = 262144;

    tb_thread() = default;
    tb_thread(const tb_thread &) = delete;
    tb_thread &operator=(const tb_thread &) = delete;
    ~tb_thread() { join(); }

    // Starts proc(arg); returns the error of thread creation (0 on success).
    int start(void *(*proc)(void *), void *arg) {
        if (started_)
            return EBUSY;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, stack_size);
        const int result = pthread_create(&thread_, &attr, proc, arg);
        pthread_attr_destroy(&attr);
        started_ = result == 0;
        return result;
    }

    void join() {
        if (started_)
            pthread_join(thread_, nullptr);
        started_ = false;
    }

    bool started() const { return started_; }

  private:
    pthread_t thread_{};
    bool started_ = false;
};
