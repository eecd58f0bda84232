#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "audio/fifo.hpp"

namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> counting_bytes(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// True once a push is waiting for room (within 5 s).
bool eventually_waiting(fifo &f) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::lock_guard guard(f.lock); f.push_waiting)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

bool until_stopped(const void *ctx) {
    return !static_cast<const std::atomic<bool> *>(ctx)->load();
}

TEST(Fifo, HoldsOneByteLessThanItsSizeAndAPushWaitsForRoom) {
    fifo f;
    fifo_init(f, 16);
    EXPECT_EQ(fifo_size(f), 16u);
    const auto first = counting_bytes(15);
    EXPECT_EQ(fifo_push(f, first), 15u);
    EXPECT_EQ(fifo_count(f), 15u);
    EXPECT_EQ(fifo_space(f), 1u);

    const std::array<std::uint8_t, 1> extra = {99};
    auto pushed = std::async(std::launch::async, [&] { return fifo_push(f, extra); });
    EXPECT_EQ(pushed.wait_for(50ms), std::future_status::timeout)
        << "a full FIFO must not take more";
    EXPECT_EQ(fifo_count(f), 15u);

    // An eighth of the ring (2 bytes) must be free before a waiting push
    // goes on.
    std::array<std::uint8_t, 2> out{};
    EXPECT_EQ(fifo_pop(f, out), 2u);
    EXPECT_EQ(out[0], 1);
    ASSERT_EQ(pushed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pushed.get(), 1u);

    std::array<std::uint8_t, 14> rest{};
    EXPECT_EQ(fifo_pop(f, rest), 14u);
    EXPECT_TRUE(std::equal(first.begin() + 2, first.end(), rest.begin()));
    EXPECT_EQ(rest[13], 99);
}

// A producer that waits for room goes on once an eighth of the ring is free,
// not after every packet the output thread takes, whether it pushes more
// than an eighth or a single frame: a decoder then wakes a few times a
// second, not once per period.
TEST(Fifo, AWaitingPushGoesOnOnceAnEighthIsFree) {
    for (const std::size_t size : {800u, 40u}) {
        SCOPED_TRACE(size);
        fifo f;
        fifo_init(f, 1601, 4); // holds 1600 bytes; an eighth is 200
        ASSERT_EQ(fifo_push(f, counting_bytes(1600)), 1600u);
        const auto more = counting_bytes(size);
        auto pushed = std::async(std::launch::async, [&] { return fifo_push(f, more); });
        EXPECT_TRUE(eventually_waiting(f)) << "the push did not wait on a full ring";

        std::array<std::uint8_t, 100> packet{};
        EXPECT_EQ(fifo_pop(f, packet), packet.size());
        EXPECT_EQ(pushed.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(fifo_count(f), 1500u) << "the producer moved for a single packet";

        EXPECT_EQ(fifo_pop(f, packet), packet.size());
        const std::uint64_t expected = 1400 + std::min<std::size_t>(size, 200);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (fifo_count(f) != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(fifo_count(f), expected) << "an eighth was free";
        while (pushed.wait_for(0s) != std::future_status::ready && fifo_pop(f, packet) > 0) {
        }
        ASSERT_EQ(pushed.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(pushed.get(), more.size());
    }
}

// Pushes that cross the end of the storage land in two pieces and come back
// unchanged, whatever the starting position.
TEST(Fifo, PushesAcrossTheEndPopBackUnchanged) {
    for (std::size_t start = 0; start < 16; ++start) {
        for (std::size_t length : {1u, 7u, 10u, 15u}) {
            fifo f;
            fifo_init(f, 16);
            const auto filler = counting_bytes(start);
            fifo_push(f, filler);
            EXPECT_EQ(fifo_pop(f, start), start);
            const auto data = counting_bytes(length, 100);
            ASSERT_EQ(fifo_push(f, data), length);
            std::vector<std::uint8_t> out(length);
            EXPECT_EQ(fifo_pop(f, out), length);
            EXPECT_EQ(out, data) << "start " << start << " length " << length;
            EXPECT_EQ(fifo_count(f), 0u);
        }
    }
}

TEST(Fifo, PopTakesAtMostTheContentAndDiscardsWithoutDestination) {
    fifo f;
    fifo_init(f, 64);
    fifo_push(f, counting_bytes(10));
    std::array<std::uint8_t, 40> out{};
    EXPECT_EQ(fifo_pop(f, out), 10u);
    EXPECT_EQ(out[9], 10);
    EXPECT_EQ(out[10], 0) << "nothing beyond the content is written";
    EXPECT_EQ(fifo_pop(f, out), 0u);

    fifo_push(f, counting_bytes(10));
    EXPECT_EQ(fifo_pop(f, 4), 4u);
    EXPECT_EQ(fifo_pop(f, out), 6u);
    EXPECT_EQ(out[0], 5) << "the discarded bytes are gone";
}

TEST(Fifo, WithoutStorageNothingIsPoppedAndAPushReturnsAtOnce) {
    fifo f;
    fifo_init(f, 0);
    EXPECT_EQ(fifo_size(f), 0u);
    std::array<std::uint8_t, 8> out{};
    EXPECT_EQ(fifo_pop(f, out), 0u);
    EXPECT_EQ(fifo_push(f, counting_bytes(4)), 0u);
}

// A push larger than the whole FIFO goes in pieces while a consumer drains:
// it neither waits forever for room it can never have nor loses bytes.
TEST(Fifo, APushLargerThanTheFifoCompletesInPieces) {
    fifo f;
    fifo_init(f, 64);
    const auto data = counting_bytes(1000);
    std::atomic<bool> stop{false};
    auto pushed = std::async(std::launch::async, [&] {
        return fifo_push(f, data, fifo_go_on{until_stopped, &stop});
    });
    std::vector<std::uint8_t> received;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (received.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
        std::array<std::uint8_t, 24> out{};
        const std::size_t n = fifo_pop(f, out);
        received.insert(received.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        if (n == 0)
            std::this_thread::sleep_for(100us);
    }
    stop = true;
    fifo_wake(f);
    ASSERT_EQ(pushed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pushed.get(), data.size());
    EXPECT_EQ(received, data);
}

// A producer that is told to stop while it waits for room gives up at once
// with what it has pushed so far.
TEST(Fifo, AWaitingPushGivesUpWhenToldToStop) {
    fifo f;
    fifo_init(f, 16);
    std::atomic<bool> stop{false};
    const auto data = counting_bytes(40);
    auto pushed = std::async(std::launch::async, [&] {
        return fifo_push(f, data, fifo_go_on{until_stopped, &stop});
    });
    EXPECT_EQ(pushed.wait_for(30ms), std::future_status::timeout);
    stop = true;
    fifo_wake(f);
    ASSERT_EQ(pushed.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(pushed.get(), 15u) << "the piece that fitted";
}

// Pieces of a push end on whole units: a push that gives up leaves no part
// of a frame behind for the next producer's audio to follow.
TEST(Fifo, PiecesOfAPushHoldWholeUnits) {
    fifo f;
    fifo_init(f, 16, 4);
    fifo_push(f, counting_bytes(12));
    std::atomic<bool> stop{false};
    auto pushed = std::async(std::launch::async, [&] {
        return fifo_push(f, counting_bytes(8, 50), fifo_go_on{until_stopped, &stop});
    });
    EXPECT_EQ(pushed.wait_for(30ms), std::future_status::timeout)
        << "3 bytes of room hold no frame";
    EXPECT_EQ(fifo_pop(f, 2), 2u); // 5 bytes of room: one frame fits
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (fifo_count(f) != 14 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(fifo_count(f), 14u);
    stop = true;
    fifo_wake(f);
    ASSERT_EQ(pushed.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(pushed.get(), 4u);
    std::array<std::uint8_t, 14> out{};
    EXPECT_EQ(fifo_pop(f, out), 14u);
    EXPECT_EQ(out[10], 50);
    EXPECT_EQ(out[13], 53);
    fifo small;
    fifo_init(small, 4, 4);
    EXPECT_EQ(fifo_size(small), 0u) << "a FIFO that cannot hold one unit has no storage";
}

// A flush from a third thread while a consumer pops must never hand out
// bytes that were flushed: records pop in strictly increasing order and
// never one that was not pushed. (Counting outside the lock copied stale
// records from the start of the storage and left the read index past the
// write index.)
TEST(Fifo, AFlushFromAnotherThreadNeverLetsAPopReturnStaleData) {
    fifo f;
    fifo_init(f, 4096, 4); // records stay whole
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> last_pushed{0};
    std::thread producer([&] {
        for (std::uint32_t k = 1; !stop; ++k) {
            std::array<std::uint8_t, 4> record{};
            std::memcpy(record.data(), &k, 4);
            last_pushed = k;
            fifo_push(f, record, fifo_go_on{until_stopped, &stop});
        }
    });
    std::thread flusher([&] {
        while (!stop) {
            fifo_flush(f);
            std::this_thread::sleep_for(20us);
        }
    });
    std::uint32_t previous = 0;
    std::uint32_t bad = 0;
    std::size_t records = 0;
    const auto end = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < end && bad == 0) {
        std::array<std::uint8_t, 64> out{};
        const std::size_t n = fifo_pop(f, out);
        if (n % 4 != 0) {
            bad = 1;
            break;
        }
        for (std::size_t i = 0; i < n; i += 4) {
            std::uint32_t k = 0;
            std::memcpy(&k, out.data() + i, 4);
            if (k <= previous || k > last_pushed.load()) {
                bad = k == 0 ? 1 : k;
                break;
            }
            previous = k;
            ++records;
        }
    }
    stop = true;
    fifo_wake(f);
    producer.join();
    flusher.join();
    EXPECT_EQ(bad, 0u) << "stale or torn record after " << records << " good ones, last "
                       << previous;
    EXPECT_GT(records, 0u);
}

} // namespace
