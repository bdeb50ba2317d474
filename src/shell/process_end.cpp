#include "shell/process_end.h"

#include <cstdio>
#include <cstdlib>

// GCC names the address sanitizer with a macro, clang with a feature.
#if defined(__SANITIZE_ADDRESS__)
#define RUZO_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define RUZO_LEAK_CHECK 1
#endif
#endif

#ifdef RUZO_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace ruzo::shell {

void end_process(int status) {
  std::fflush(nullptr);
#ifdef RUZO_LEAK_CHECK
  // _Exit skips the sanitizer's own leak check at exit, so the sanitizer
  // build checks here: what is still referenced from a global, a thread's
  // stack or a register is not a leak, even though nothing frees it. A
  // report ends the process with the sanitizer's status instead of ours.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace ruzo::shell
