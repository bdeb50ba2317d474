/*
 * Hands control to the shell's run and returns its exit code.
 */
#include "shell/run.h"

int main() {
  return ruzo::shell::run();
}
