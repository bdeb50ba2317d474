#include "platform/exit_signal.h"

#include <atomic>

namespace ruzo::platform {

namespace {

std::atomic<bool> g_marked{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the mark is set from a signal handler");

}  // namespace

sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

bool exit_signal_came() {
  // The pending set first, the mark after: the taker marks before it takes
  // the signal out of the set, and both sides go through the kernel's
  // signal lock, so a signal no longer pending here is already marked.
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0 &&
      (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1)) {
    return true;
  }
  return g_marked.load();
}

void mark_exit_signal() {
  g_marked.store(true);
}

}  // namespace ruzo::platform
