/*
 * Runs the process's task table. tb_task_add allocates a zero-filled state block, registers the
 * entry and calls its init procedure. tb_task_task calls each task procedure once per tick in
 * registration order, and tb_task_exec hands a packet to each packet procedure whose opcode mask
 * admits it. The file also keeps the per-tick clock that timers read, splits shared per-tick work
 * among tasks, converts the time record to and from its 12-byte wire form, and offers
 * absolute-deadline sleeping, detached threads and an optional cycle profile of slow ticks.
 */
#include "core/tb_task.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/time.h>
#include <x86intrin.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/tb_syslog.hpp"

tb_mutex tamber_mutex;
std::atomic<int> abort_signal{0};

namespace {

// state points into a block owned by state_blocks, or is null for a descriptor whose size is -1.
struct task_entry {
    std::byte *state = nullptr;
    tb_task_descriptor descriptor;
};

struct task_table {
    std::array<task_entry, tb_task_capacity> entries;
    int count = 0;
};

task_table tb_task;
// State blocks live for the whole process, also those of tasks that were
// never entered or were dropped by a later tb_task_init.
std::vector<std::unique_ptr<std::byte[]>> state_blocks;
tb_clock_source clock_source = nullptr;

// Where the slow ticks go (a debug aid for the tick budget): the cycles of
// each entry's task procedure in the last tick, and summed over the ticks
// the caller called slow.
struct task_profile {
    bool enabled = false;
    std::array<std::uint64_t, tb_task_capacity> last{};
    std::array<std::uint64_t, tb_task_capacity> slow{};
    // The same for the packet procedures (within the network task's time).
    std::array<std::uint64_t, tb_task_capacity> exec_last{};
    std::array<std::uint64_t, tb_task_capacity> exec_slow{};
    std::uint64_t slow_ticks = 0;
};
task_profile profile;

// The value wraps to zero after 2^32 ms, about 49.7 days; tb_timer_expired_at allows for that
// wrap.
std::uint32_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

} // namespace

// Frees nothing: state blocks stay in state_blocks, so pointers already handed out keep pointing
// at live memory.
void tb_task_init() {
    for (auto &entry : tb_task.entries)
        entry = task_entry{};
    tb_task.count = 0;
}

void tb_mutex_violation(const char *function) {
    std::fprintf(stderr, "%s: called without tamber_mutex\n", function);
    std::abort();
}

void *tb_task_add(const tb_task_descriptor &descriptor, tb_id id) {
    TB_ASSERT_LOCKED();
    std::byte *block = nullptr;
    // A size of -1 gives no block and a null result. Other negative sizes count as 0, and size 0
    // still allocates one byte so the pointer is not null. The trailing () zero-fills the block.
    if (descriptor.size != -1) {
        const auto size = static_cast<std::size_t>(descriptor.size < 0 ? 0 : descriptor.size);
        std::unique_ptr<std::byte[]> state(new (std::nothrow) std::byte[size > 0 ? size : 1]());
        if (!state) {
            tb_syslog_fatal("tb_task_add", id, "out of memory");
            return nullptr;
        }
        block = state.get();
        state_blocks.push_back(std::move(state));
    }
    // A full table logs a fatal message yet still runs init_proc and returns the block. A
    // descriptor with neither procedure takes no entry, so init-only descriptors use no capacity.
    if (tb_task.count >= tb_task_capacity) {
        tb_syslog_fatal("tb_task_add", id, "unable to add new task");
    } else if (descriptor.task_proc || descriptor.exec_proc) {
        tb_task.entries[static_cast<std::size_t>(tb_task.count++)] = {block, descriptor};
    }
    if (descriptor.init_proc)
        descriptor.init_proc(block, id);
    return block;
}

int tb_task_count() {
    return tb_task.count;
}

namespace {

// The thread running the task table reads the clock once per tick: every
// timer of a tick sees the tick's start (hundreds of menus look at their
// timers each tick).
thread_local bool in_tick = false;
thread_local std::uint32_t tick_clock = 0;
std::uint32_t tick_number = 0;

std::uint32_t read_clock() {
    return clock_source ? clock_source() : monotonic_ms();
}

} // namespace

void tb_task_task(std::uint32_t tick_ms) {
    ++tick_number;
    // The clock is read once here; while in_tick is set, tb_clock_ms returns this value to every
    // timer of the tick.
    tick_clock = read_clock();
    in_tick = true;
    // Cleared at each tick start because tb_task_exec adds to it for every packet handled until
    // the next tick.
    if (profile.enabled)
        profile.exec_last.fill(0);
    // count is reread on each pass, so a task added by a task procedure during the tick already
    // runs in this tick.
    for (int i = 0; i < tb_task.count; ++i) {
        auto &entry = tb_task.entries[static_cast<std::size_t>(i)];
        const std::uint64_t start = profile.enabled ? __rdtsc() : 0;
        if (entry.descriptor.task_proc)
            entry.descriptor.task_proc(entry.state, tick_ms);
        if (profile.enabled)
            profile.last[static_cast<std::size_t>(i)] = __rdtsc() - start;
    }
    in_tick = false;
}

std::uint32_t tb_task_tick() {
    return tick_number;
}

// Example with per_tick 10 and least 3: served is 10/3 = 3. If five tasks asked in the tick
// before, the equal part 10/5 = 2 is below least, so the askers take turns. With turn 0, positions
// 0, 1 and 2 get up to 3 units each and positions 3 and 4 get 0. In the next tick, turn becomes
// (0+3)%5 = 3, which serves positions 3, 4 and 0.
int tb_tick_share_take(tb_tick_share &share, int wanted) {
    const int least = std::max(share.least, 1);
    const int served = std::max(share.per_tick / least, 1); // least parts a tick holds
    // The first call of a new tick rolls over: last tick's askers become askers_last, kept at
    // least 1 so the divisions below never divide by zero; left is refilled and turn advances.
    if (share.tick != tick_number) {
        share.askers_last = std::max(share.askers, 1);
        share.askers = 0;
        share.tick = tick_number;
        share.left = share.per_tick;
        share.turn = (share.turn + served) % share.askers_last;
    }
    // Nothing wanted still rolls the tick over but does not count as an asker.
    if (wanted <= 0)
        return 0;
    const int position = share.askers++;
    int part = share.per_tick / share.askers_last;
    if (part < least) {
        // More askers than least parts: they take turns, so that the ones
        // late in the task table are not always left without.
        const int n = share.askers_last;
        if ((position % n - share.turn + n) % n >= served)
            return 0;
        part = least;
    }
    // left caps the tick's total, so when more tasks ask than in the tick before, the later ones
    // may get less or 0.
    const int granted = std::min({wanted, part, share.left});
    share.left -= granted;
    return granted;
}

// Units given back in a later tick are dropped, since left was refilled; left never rises above
// per_tick.
void tb_tick_share_give_back(tb_tick_share &share, int unused) {
    if (share.tick == tick_number && unused > 0)
        share.left = std::min(share.left + unused, share.per_tick);
}

void tb_task_exec(const tb_packet &packet) {
    // Opcodes of 64 and above map to no bit, so only entries whose exec_opcodes is 0 receive those
    // packets.
    const std::uint64_t opcode_bit = tb_task_opcode_bit(packet.opcode());
    for (int i = 0; i < tb_task.count; ++i) {
        auto &entry = tb_task.entries[static_cast<std::size_t>(i)];
        if (!entry.descriptor.exec_proc)
            continue;
        if (entry.descriptor.exec_opcodes != 0 && (entry.descriptor.exec_opcodes & opcode_bit) == 0)
            continue;
        const std::uint64_t start = profile.enabled ? __rdtsc() : 0;
        entry.descriptor.exec_proc(entry.state, packet);
        if (profile.enabled)
            profile.exec_last[static_cast<std::size_t>(i)] += __rdtsc() - start;
    }
}

std::uint32_t tb_clock_ms() {
    // in_tick is per thread, so any other thread, and this one between ticks, reads the clock
    // afresh on each call.
    return in_tick ? tick_clock : read_clock();
}

void tb_clock_set_source(tb_clock_source source) {
    clock_source = source;
}

void tb_timer_restart(tb_timer &timer, std::uint32_t ms) {
    timer.start = tb_clock_ms();
    timer.deadline = timer.start + ms;
}

// Survives one 32-bit wrap while the timer is checked within 2^32 ms of its start. Example: start
// 0xFFFFFF00 with 0x200 ms gives the wrapped deadline 0x100. At now 0xFFFFFF80 only the deadline
// wrapped, so the timer is running. At 0x50 both wrapped and 0x50 < 0x100. From 0x100 on, it is
// expired.
bool tb_timer_expired_at(const tb_timer &timer, std::uint32_t now) {
    const bool deadline_wrapped = timer.deadline < timer.start;
    const bool clock_wrapped = now < timer.start;
    if (deadline_wrapped != clock_wrapped)
        return clock_wrapped;
    return now >= timer.deadline;
}

bool tb_timer_expired(const tb_timer &timer) {
    return tb_timer_expired_at(timer, tb_clock_ms());
}

// Returns 0, errno when gettimeofday fails, or EINVAL when localtime_r does. month keeps tm's 0 to
// 11 range, weekday counts Sunday as 0, and year is the full year.
int tb_time_get(tb_time &record) {
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0)
        return errno;
    const time_t seconds = tv.tv_sec;
    tm local{};
    if (!localtime_r(&seconds, &local))
        return EINVAL;
    record.hour = static_cast<std::uint8_t>(local.tm_hour);
    record.minute = static_cast<std::uint8_t>(local.tm_min);
    record.second = static_cast<std::uint8_t>(local.tm_sec);
    record.weekday = static_cast<std::uint8_t>(local.tm_wday);
    record.monthday = static_cast<std::uint8_t>(local.tm_mday);
    record.month = static_cast<std::uint8_t>(local.tm_mon);
    record.yearday = static_cast<std::uint16_t>(local.tm_yday);
    record.year = static_cast<std::uint16_t>(local.tm_year + 1900);
    record.valid = 1;
    return 0;
}

void tb_time_put(tb_mut_bytes b, std::size_t off, const tb_time &record) {
    // A record that would not fit at off leaves the buffer untouched; byte 11 is written as 0.
    if (!tb_wire_fits(b, off, tb_time_wire_size))
        return;
    put_u8(b, off + 0, record.hour);
    put_u8(b, off + 1, record.minute);
    put_u8(b, off + 2, record.second);
    put_u8(b, off + 3, record.weekday);
    put_u8(b, off + 4, record.monthday);
    put_u8(b, off + 5, record.month);
    put_u16le(b, off + 6, record.yearday);
    put_u16le(b, off + 8, record.year);
    put_u8(b, off + 10, record.valid);
    put_u8(b, off + 11, 0);
}

tb_time tb_time_read(tb_bytes b, std::size_t off) {
    tb_time record;
    // Out of range, the default record comes back, with valid 0.
    if (!tb_wire_fits(b, off, tb_time_wire_size))
        return record;
    record.hour = get_u8(b, off + 0);
    record.minute = get_u8(b, off + 1);
    record.second = get_u8(b, off + 2);
    record.weekday = get_u8(b, off + 3);
    record.monthday = get_u8(b, off + 4);
    record.month = get_u8(b, off + 5);
    record.yearday = get_u16le(b, off + 6);
    record.year = get_u16le(b, off + 8);
    record.valid = get_u8(b, off + 10);
    return record;
}

void util_realtime_init(timespec &ts) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
}

bool util_realtime_wait(timespec &ts, long us) {
    // The deadline moves from the previous deadline, not from now, so the schedule does not drift;
    // us of 1500000 adds 1.5e9 ns, and the loop carries one second into tv_sec.
    ts.tv_nsec += us * 1000;
    while (ts.tv_nsec > 999999999) {
        ts.tv_nsec -= 1000000000;
        ++ts.tv_sec;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // When late, ts has still advanced, so repeated calls return false at once until the schedule
    // catches up with the clock.
    if (now.tv_sec > ts.tv_sec || (now.tv_sec == ts.tv_sec && now.tv_nsec >= ts.tv_nsec))
        return false;
    // With an absolute deadline, a sleep cut short by a signal restarts with the same ts without
    // lengthening the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    return true;
}

std::uint32_t util_realtime_ms(const timespec &ts) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

int util_create_thread(void *(*start)(void *), void *arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Threads get a 256 KiB stack and are detached on success, so they cannot be joined.
    pthread_attr_setstacksize(&attr, 262144);
    pthread_t thread;
    const int result = pthread_create(&thread, &attr, start, arg);
    pthread_attr_destroy(&attr);
    if (result == 0) {
        pthread_detach(thread);
    } else if (result == EAGAIN) {
        std::printf("Create thread failed with error: EAGAIN\n");
    } else {
        std::printf("Create thread failed with error: %d\n", result);
    }
    return result;
}

void tb_task_profile_enable() {
    profile.enabled = true;
}

void tb_task_profile_tick(bool slow) {
    // Only ticks the caller calls slow are summed; the figures of other ticks are overwritten by
    // the next tick.
    if (!profile.enabled || !slow)
        return;
    ++profile.slow_ticks;
    for (std::size_t i = 0; i < static_cast<std::size_t>(tb_task.count); ++i) {
        profile.slow[i] += profile.last[i];
        profile.exec_slow[i] += profile.exec_last[i];
    }
}

namespace {

// Each line: the kind ("task" or "exec"), the entry, its share of the slow
// ticks' cycles of that kind, its procedure as an offset in its object file
// (for addr2line) and its cycles.
void format_profile(std::string &text, const char *kind,
                    const std::array<std::uint64_t, tb_task_capacity> &slow, bool exec) {
    // total sums exactly the entries that get a line, so whenever a line prints, total is positive
    // and the share never divides by zero.
    std::uint64_t total = 0;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < static_cast<std::size_t>(tb_task.count); ++i) {
        total += slow[i];
        if (slow[i] != 0)
            order.push_back(i);
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return slow[a] > slow[b]; });
    for (const std::size_t i : order) {
        const auto &descriptor = tb_task.entries[i].descriptor;
        void *const proc = exec ? reinterpret_cast<void *>(descriptor.exec_proc)
                                : reinterpret_cast<void *>(descriptor.task_proc);
        Dl_info info{};
        std::uintptr_t offset = 0;
        const char *file = "?";
        // The offset is measured from the load base of the object holding the procedure; when
        // dladdr finds none, the line shows '?' and offset 0.
        if (proc && dladdr(proc, &info) != 0 && info.dli_fbase) {
            offset = reinterpret_cast<std::uintptr_t>(proc) -
                     reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            file = info.dli_fname ? info.dli_fname : "?";
        }
        std::array<char, 320> line{};
        std::snprintf(line.data(), line.size(), "%s %zu share %.1f%% proc %s+0x%zx cycles %llu\n",
                      kind, i, 100.0 * static_cast<double>(slow[i]) / static_cast<double>(total),
                      file, static_cast<std::size_t>(offset),
                      static_cast<unsigned long long>(slow[i]));
        text += line.data();
    }
}

} // namespace

std::string tb_task_profile_format() {
    std::string text = "slow_ticks " + std::to_string(profile.slow_ticks) + "\n";
    format_profile(text, "task", profile.slow, false);
    format_profile(text, "exec", profile.exec_slow, true);
    return text;
}
