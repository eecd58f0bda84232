/*
 * Checks two start-up paths. Architecture names or numbers map to a count of service slots, with
 * an unknown flag set when the name is not recognised. The configuration reader runs each matching
 * key's start procedure in its second pass while tamber_mutex is held.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "core/tb_start.hpp"
#include "core/tb_task.hpp"
#include "test_lock.hpp"

namespace {

struct arch_case {
    const char *arch;
    int slots;
    bool unknown;
};

TEST(Start, ArchitectureKey) {
    // Numbers are clamped to 1 to 32 and read only up to their first non-digit, so "12abc" gives
    // 12. Zero, negatives, empty text and the wrong case ("X64") give 1 and are marked unknown.
    const arch_case cases[] = {
        {"x64", 8, false},
        {"max", 32, false},
        {"raspberry", 1, false},
        {"cedarview", 6, false},
        {"noarch", 1, true},
        {"nonsense", 1, true},
        {"5", 5, false},
        {"0", 1, true},
        {"-3", 1, true},
        {"33", 32, false},
        {"99999999999999999999", 32, false},
        {"-99999999999999999999", 1, true},
        {"", 1, true},
        {"X64", 1, true},
        {"12abc", 12, false},
    };
    for (const auto &c : cases) {
        bool unknown = false;
        EXPECT_EQ(start_services_count(c.arch, &unknown), c.slots) << c.arch;
        EXPECT_EQ(unknown, c.unknown) << c.arch;
    }
    // This function gives 0 for "noarch", where start_services_count falls back to 1.
    EXPECT_EQ(synology_arch_get_number_of_services("noarch"), 0);
    EXPECT_EQ(synology_arch_get_number_of_services("3"), 3);
}

} // namespace

namespace {

// Set by record_lock so the test can see, after reading, whether the procedure ran and whether it
// held the lock.
bool pass2_held = false;
int pass2_calls = 0;
void record_lock(std::string_view) {
    pass2_held = tamber_mutex.held();
    ++pass2_calls;
}

// Pass 2 starts modules while the store's threads may already run: every
// key's start procedure runs holding tamber_mutex.
TEST(Start, SecondPassRunsUnderTheLock) {
    const std::string path = ::testing::TempDir() + "tamber-start-test.ini";
    {
        std::FILE *file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // Both sections hold a "probe" key, but only the one under [paths] matches the registered
        // key.
        std::fputs("[paths]\nprobe = one\n[other]\nprobe = two\n", file);
        std::fclose(file);
    }
    const std::array<tb_start_key, 1> keys = {{{"paths", "probe", record_lock}}};
    pass2_calls = 0;
    {
        // The test's own hold on the lock is released, since the reader must take the lock itself.
        tb_test::unlocked unlock; // the start-up code takes the lock itself
        tb_start_read_configuration(path.c_str(), keys);
    }
    // The file is removed before the checks, so it is cleaned up whatever they find.
    std::remove(path.c_str());
    EXPECT_EQ(pass2_calls, 1) << "only the matching key, and only in pass 2";
    EXPECT_TRUE(pass2_held);
}

} // namespace
