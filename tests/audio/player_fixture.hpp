#pragma once
// Helpers for player tests: a thread that acts as a producer on request, a
// fake transmitter behind an audio plug, a callback recorder and waits that
// deliver every millisecond with tamber_mutex released in between, as the
// system thread does between ticks.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "audio/player.hpp"
#include "core/tb_wire.hpp"
#include "test_lock.hpp"

namespace tb_test {

// A thread that runs the jobs it is given, so that a test can speak as one
// particular producer thread.
class producer_thread {
  public:
    producer_thread() : thread_([this] { loop(); }) {}
    producer_thread(const producer_thread &) = delete;
    producer_thread &operator=(const producer_thread &) = delete;
    ~producer_thread() {
        {
            std::lock_guard guard(lock_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    std::thread::id id() const { return thread_.get_id(); }

    template <typename F> auto post(F job) -> std::future<decltype(job())> {
        auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::move(job));
        auto result = task->get_future();
        {
            std::lock_guard guard(lock_);
            jobs_.push([task] { (*task)(); });
        }
        wake_.notify_one();
        return result;
    }

    // Runs job on the thread and waits for it (tamber_mutex released).
    template <typename F> auto run(F job) -> decltype(job()) {
        auto result = post(std::move(job));
        unlocked unlock;
        return result.get();
    }

  private:
    void loop() {
        std::unique_lock guard(lock_);
        while (true) {
            wake_.wait(guard, [this] { return done_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            auto job = std::move(jobs_.front());
            jobs_.pop();
            guard.unlock();
            job();
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::queue<std::function<void()>> jobs_;
    bool done_ = false;
    std::thread thread_;
};

// Callback reasons as the source sees them, with the thread and lock state
// of each call.
struct callback_log {
    struct call {
        unsigned reason;
        std::thread::id thread;
        bool locked;
    };
    std::vector<call> calls;
    std::function<void(unsigned)> react;

    static void proc(void *ctx, unsigned reason) {
        auto &log = *static_cast<callback_log *>(ctx);
        log.calls.push_back({reason, std::this_thread::get_id(), tamber_mutex.held()});
        if (log.react)
            log.react(reason);
    }
    std::vector<unsigned> reasons() const {
        std::vector<unsigned> out;
        for (const auto &c : calls)
            out.push_back(c.reason);
        return out;
    }
};

// A transmitter stand-in: hands out the buffers of a ring and records each
// one once the producer has filled it (at the following call, as a real
// transmitter sends a buffer after it was filled).
struct fake_transmitter {
    tb_audio_plug_record plug; // first, as in a real transmitter
    std::array<tb_audio_packet, 8> ring{};
    std::size_t next = 0;
    tb_audio_packet *handed = nullptr;
    std::mutex lock;
    std::vector<tb_audio_packet> filled;
    std::atomic<std::size_t> calls{0};

    fake_transmitter() {
        plug.get_buffer = get_buffer;
        plug.get_buffer_ctx = this;
    }

    static tb_audio_packet *get_buffer(void *ctx) {
        auto &t = *static_cast<fake_transmitter *>(ctx);
        std::lock_guard guard(t.lock);
        if (t.handed)
            t.filled.push_back(*t.handed);
        t.handed = &t.ring[t.next++ % t.ring.size()];
        t.handed->fill(0xEE); // what a producer leaves unwritten shows
        ++t.calls;
        return t.handed;
    }

    std::vector<tb_audio_packet> packets() {
        std::lock_guard guard(lock);
        return filled;
    }
    void clear() {
        std::lock_guard guard(lock);
        filled.clear();
    }
};

// Delivers every millisecond until pred holds or the time is up.
inline bool deliver_until(player &p, const std::function<bool()> &pred,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        player_deliver(p);
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        unlocked unlock;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

inline player_track make_track(std::string_view name, std::string_view url = {}) {
    player_track track;
    tb_copy_text(track.name, name);
    tb_copy_text(track.url, url);
    return track;
}

} // namespace tb_test
