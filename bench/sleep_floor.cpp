// The floor of the idle figure: CPU used by a thread that does nothing but
// wake on an absolute schedule, every 3 ms as the server's system thread
// does, or at another period (a player's output thread wakes once per
// packet: 6802 us at 44100 Hz).
//
// It also prints how late the thread woke (at the highest real-time
// priority when allowed): the scheduling jitter of the machine itself,
// which no paced sender on it can beat.
//
//   sleep_floor [seconds [period_us]]
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const long period_us = argc > 2 ? std::atol(argv[2]) : 3000;
    if (seconds < 1 || period_us < 1 || period_us > 999'999) {
        std::fprintf(stderr, "usage: sleep_floor [seconds [period_us]]\n");
        return 2;
    }
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    const bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long ticks = seconds * 1'000'000L / period_us;
    std::vector<long> late_ns;
    late_ns.reserve(static_cast<std::size_t>(ticks));
    for (long i = 0; i < ticks; ++i) {
        deadline.tv_nsec += period_us * 1000;
        if (deadline.tv_nsec > 999'999'999) {
            deadline.tv_nsec -= 1'000'000'000;
            ++deadline.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        late_ns.push_back((now.tv_sec - deadline.tv_sec) * 1'000'000'000L + now.tv_nsec -
                          deadline.tv_nsec);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                       usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    std::printf("empty %ld us loop: %.2f %% of one core (%.1f us per wake-up)\n", period_us,
                100.0 * cpu / seconds, 1e6 * cpu / static_cast<double>(ticks));
    std::sort(late_ns.begin(), late_ns.end());
    const auto at = [&](double q) {
        const auto i = std::min(late_ns.size() - 1, static_cast<std::size_t>(q * late_ns.size()));
        return late_ns[i] / 1000;
    };
    std::printf("wake-up lateness%s: p50 %ld us, p99 %ld us, p99.9 %ld us, max %ld us\n",
                realtime ? " (real-time priority)" : "", at(0.5), at(0.99), at(0.999),
                late_ns.back() / 1000);
}
