#pragma once

namespace ruzo::shell {

// Ends the process with `status` without running static destructors or
// exit handlers: worker threads that are never joined may still be using
// what those would tear down. Standard streams are flushed first. Any
// thread.
[[noreturn]] void end_process(int status);

}  // namespace ruzo::shell
