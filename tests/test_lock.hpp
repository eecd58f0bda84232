#pragma once
// Tests run holding tamber_mutex (see test_main.cpp). A test that waits for
// a thread of the server (the store's watcher, say) releases the lock for
// the time of the wait, as the system thread does between ticks.

#include "core/tb_mutex.hpp"

namespace tb_test {

class unlocked {
  public:
    unlocked() { tamber_mutex.unlock(); }
    ~unlocked() { tamber_mutex.lock(); }
    unlocked(const unlocked &) = delete;
    unlocked &operator=(const unlocked &) = delete;
};

} // namespace tb_test
