// The unit tests' main: every test runs holding tamber_mutex, as code on the
// system thread does, so that debug builds can check that module state is
// only touched under the lock.

#include <gtest/gtest.h>

#include "core/tb_mutex.hpp"

namespace {

class hold_tamber_mutex : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { tamber_mutex.lock(); }
    void OnTestEnd(const ::testing::TestInfo &) override { tamber_mutex.unlock(); }
};

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new hold_tamber_mutex); // owned by gtest
    return RUN_ALL_TESTS();
}
