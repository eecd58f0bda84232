#include "audio/fifo.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace {

// A producer whose go_on changes without a fifo_wake still notices within
// this time.
constexpr auto push_recheck = std::chrono::milliseconds(200);

std::uint64_t count_locked(const fifo &f) {
    if (f.write_index >= f.read_index)
        return f.write_index - f.read_index;
    return f.size - f.read_index + f.write_index;
}

// One slot always stays free so that a full FIFO differs from an empty one.
std::uint64_t room_locked(const fifo &f) {
    return f.size - 1 - count_locked(f);
}

std::uint64_t low_water(const fifo &f) {
    const std::uint64_t eighth = f.size / 8;
    return std::max<std::uint64_t>(f.unit, eighth - eighth % f.unit);
}

void copy_in_locked(fifo &f, const std::uint8_t *data, std::size_t n) {
    const std::size_t first = std::min<std::size_t>(n, f.size - f.write_index);
    std::memcpy(f.buffer.get() + f.write_index, data, first);
    if (n > first)
        std::memcpy(f.buffer.get(), data + first, n - first);
    f.write_index = static_cast<std::uint32_t>((f.write_index + n) % f.size);
}

std::size_t take_locked(fifo &f, std::uint8_t *destination, std::size_t length) {
    const std::size_t n = std::min<std::uint64_t>(length, count_locked(f));
    if (n == 0)
        return 0;
    if (destination) {
        const std::size_t first = std::min<std::size_t>(n, f.size - f.read_index);
        std::memcpy(destination, f.buffer.get() + f.read_index, first);
        if (n > first)
            std::memcpy(destination + first, f.buffer.get(), n - first);
    }
    f.read_index = static_cast<std::uint32_t>((f.read_index + n) % f.size);
    if (f.push_waiting && room_locked(f) >= f.push_need)
        f.room.notify_one();
    return n;
}

} // namespace

void fifo_init(fifo &f, std::uint64_t size, std::uint32_t unit) {
    std::lock_guard guard(f.lock);
    f.write_index = f.read_index = 0;
    f.unit = unit > 0 ? unit : 1;
    f.push_waiting = false;
    // Indices are 32-bit; a larger ring, or one that cannot hold a unit, is
    // refused like a failed allocation.
    f.buffer.reset(size > f.unit && size <= UINT32_MAX ? new (std::nothrow) std::uint8_t[size]
                                                       : nullptr);
    f.size = f.buffer ? size : 0;
}

void fifo_set_push_hook(fifo &f, fifo_push_hook hook, void *ctx) {
    std::lock_guard guard(f.lock);
    f.on_push = hook;
    f.on_push_ctx = ctx;
}

std::size_t fifo_push(fifo &f, std::span<const std::uint8_t> data, fifo_go_on go_on) {
    std::size_t pushed = 0;
    while (pushed < data.size()) {
        fifo_push_hook hook = nullptr;
        void *hook_ctx = nullptr;
        {
            std::unique_lock guard(f.lock);
            if (f.size == 0)
                return pushed; // no storage: nothing could ever fit
            std::size_t n = 0;
            bool waited = false;
            while (true) {
                if (go_on.proc && !go_on.proc(go_on.ctx))
                    return pushed;
                const std::size_t remaining = data.size() - pushed;
                const std::uint64_t room = room_locked(f);
                n = std::min<std::uint64_t>(remaining, room);
                if (n < remaining)
                    n -= n % f.unit;
                // A push that had to wait goes on once an eighth of the ring
                // is free, however little it brings, not after every packet
                // the output thread takes: a decoder pushing one frame at a
                // time then wakes a few times a second instead of once per
                // frame. Without waiting, what fits goes in at once.
                const std::uint64_t low = low_water(f);
                const bool enough =
                    waited ? room >= low : n > 0 && n >= std::min<std::uint64_t>(remaining, low);
                if (enough)
                    break;
                f.push_need = low;
                f.push_waiting = true;
                f.room.wait_for(guard, push_recheck);
                f.push_waiting = false;
                waited = true;
            }
            copy_in_locked(f, data.data() + pushed, n);
            pushed += n;
            hook = f.on_push;
            hook_ctx = f.on_push_ctx;
        }
        if (hook)
            hook(hook_ctx);
    }
    return pushed;
}

std::size_t fifo_pop(fifo &f, std::span<std::uint8_t> destination) {
    std::lock_guard guard(f.lock);
    return take_locked(f, destination.data(), destination.size());
}

std::size_t fifo_pop(fifo &f, std::size_t length) {
    std::lock_guard guard(f.lock);
    return take_locked(f, nullptr, length);
}

std::uint64_t fifo_count(fifo &f) {
    std::lock_guard guard(f.lock);
    return count_locked(f);
}

std::uint64_t fifo_space(fifo &f) {
    std::lock_guard guard(f.lock);
    return f.size - count_locked(f);
}

std::uint64_t fifo_size(const fifo &f) {
    return f.size;
}

void fifo_flush(fifo &f) {
    std::lock_guard guard(f.lock);
    f.write_index = f.read_index = 0;
    if (f.push_waiting)
        f.room.notify_one();
}

void fifo_wake(fifo &f) {
    std::lock_guard guard(f.lock);
    if (f.push_waiting)
        f.room.notify_one();
}
