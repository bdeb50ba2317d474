#pragma once

// The one entry point of the program's own commands. The bridge hands every
// call here from whatever thread it runs on (normally the GTK thread); the
// dispatcher matches the name, then queues the call: a synchronous command
// on the single command thread (arrival order kept), an asynchronous one, or
// a synchronous one placed apart, as a task of its own on the worker pool. Arguments are read on
// that thread, never on the caller's. The caller never waits. A synchronous
// command that only reads memory (CommandPlacement::AtOnce) is the one
// exception: while the command thread is idle it runs and answers on the
// caller's thread before invoke() returns.
//
// Every call is settled exactly once through its reply callback: the body's
// result or error text, an argument error, "Command {} not found", an
// exception escaping the body, or a rejection when the dispatcher shuts down
// before the call ran. The callback runs on the command thread or a worker,
// except for an unknown name, which is refused inline before invoke()
// returns, and an AtOnce command answered on the caller's thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/command_args.h"
#include "shell/command_context.h"
#include "shell/command_table.h"
#include "core/executor.h"

namespace ruzo::shell {

using ReplyCallback = std::function<void(CommandReply)>;

class CommandDispatcher {
 public:
  // `workers`: the program's worker pool, shared with the framework's own
  // blocking work, which the dispatcher never shuts down (its owner does);
  // none: a pool of the dispatcher's own, shut down with the dispatcher.
  CommandDispatcher(std::shared_ptr<const CommandTable> table,
                    std::shared_ptr<CommandContext> context,
                    std::shared_ptr<GrowingThreadPool> workers = nullptr);
  // Shuts down without waiting (see shutdown()).
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Any thread. Answers whether `name` is a command of this program; the
  // call is settled through `reply` either way. `window_label` is the label
  // of the invoking window as the bridge established it (never taken from
  // the page).
  bool invoke(std::string_view name, CommandPayload payload, std::string window_label,
              ReplyCallback reply);

  // Any thread. Rejects the queued calls and every later one. Running
  // commands finish in the background and still answer (a body may block for
  // an hour, so the program's exit never waits for them); with
  // ShutdownWait::ForRunning the call returns only once they have (except
  // the caller's own, when a command shuts the dispatcher down). A shared
  // worker pool goes on serving its other users. Idempotent.
  void shutdown(ShutdownWait wait = ShutdownWait::No);

  const CommandTable& table() const { return *m_table; }

 private:
  std::shared_ptr<const CommandTable> m_table;
  std::shared_ptr<CommandContext> m_context;
  SerialExecutor m_command_thread;
  std::shared_ptr<GrowingThreadPool> m_workers;
  bool m_owns_workers;
  // The dispatcher's own commands on the worker pool.
  struct WorkerCommands;
  std::shared_ptr<WorkerCommands> m_worker_commands;
};

// The rejection of a name that is no command.
std::string command_not_found_text(std::string_view name);

// The rejection of a call that was accepted but never ran.
std::string command_cancelled_text(std::string_view name);

}  // namespace ruzo::shell
