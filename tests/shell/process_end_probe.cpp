// A program that ends through the shell's own exit path, as the desktop
// program does, after dropping its only pointer to one allocation when its
// first argument is "leak". Its second argument is the status to end with.

#include <cstdlib>
#include <cstring>

#include "shell/process_end.h"

namespace {

// The size the test looks for in the report.
constexpr size_t DROPPED_BYTES = 4242;

// Kept out of line so that no register or live stack slot of main still
// holds the pointer when the process ends.
[[gnu::noinline]] void drop_an_allocation() {
  void* volatile kept = std::malloc(DROPPED_BYTES);
  std::memset(kept, 1, DROPPED_BYTES);
  kept = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "leak") == 0) drop_an_allocation();
  ruzo::shell::end_process(argc > 2 ? std::atoi(argv[2]) : 0);
}
