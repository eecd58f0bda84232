#pragma once
// The one process-wide lock. Module state is touched only by a thread that
// holds it: the system thread during its tick, and every other thread after
// taking it. The lock knows its holder, so that debug and sanitizer builds
// (TAMBER_THREAD_CHECKS) can check that contract where module state is
// changed.

#include <atomic>
#include <mutex>
#include <thread>

class tb_mutex {
  public:
    void lock() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }

    bool try_lock() {
        if (!mutex_.try_lock())
            return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }

    void unlock() {
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        mutex_.unlock();
    }

    // True when the calling thread holds the lock. Only the holder writes
    // its own id, so a thread never sees its own id unless it holds it.
    bool held() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

  private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

extern tb_mutex tamber_mutex;

// Prints which function broke the contract and aborts.
[[noreturn]] void tb_mutex_violation(const char *function);

#ifdef TAMBER_THREAD_CHECKS
#define TB_ASSERT_LOCKED() (tamber_mutex.held() ? (void)0 : tb_mutex_violation(__func__))
#else
#define TB_ASSERT_LOCKED() ((void)0)
#endif
