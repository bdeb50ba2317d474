#include "shell/command_dispatcher.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/console.h"

namespace ruzo::shell {

std::string command_not_found_text(std::string_view name) {
  std::string text = "Command ";
  text.append(name).append(" not found");
  return text;
}

std::string command_cancelled_text(std::string_view name) {
  std::string text = "Command ";
  text.append(name).append(" was cancelled: the application is shutting down");
  return text;
}

namespace {

void deliver(const ReplyCallback& reply, CommandReply outcome) {
  try {
    reply(std::move(outcome));
  } catch (const std::exception& error) {
    program_console_line(std::string("command reply failed: ") + error.what());
  } catch (...) {
    program_console_line("command reply failed");
  }
}

// Settles a call exactly once. Jobs hold it by shared pointer; when the last
// holder goes away without having answered (a job dropped at shutdown), the
// call is rejected rather than left hanging in the page.
class PendingReply {
 public:
  PendingReply(std::string name, ReplyCallback reply)
      : m_name(std::move(name)), m_reply(std::move(reply)) {}
  ~PendingReply() {
    if (!m_settled.exchange(true)) deliver(m_reply, fail(command_cancelled_text(m_name)));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void settle(CommandReply outcome) {
    if (!m_settled.exchange(true)) deliver(m_reply, std::move(outcome));
  }

 private:
  std::string m_name;
  ReplyCallback m_reply;
  std::atomic<bool> m_settled{false};
};

}  // namespace

// The worker pool may be shared with the framework's own blocking work, so
// the dispatcher cannot close it to stop its commands: a command that
// starts after the dispatcher shut down is dropped (which rejects its call),
// and the ones running are counted for a shutdown that waits for them.
struct CommandDispatcher::WorkerCommands {
  std::mutex mutex;
  std::condition_variable finished;
  bool stopping = false;
  std::size_t running = 0;
};

namespace {

// The dispatcher whose worker command the current thread is running, if
// any: a command that shuts its dispatcher down must not wait for itself.
thread_local const void* t_current_worker_commands = nullptr;

}  // namespace

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandTable> table,
                                     std::shared_ptr<CommandContext> context,
                                     std::shared_ptr<GrowingThreadPool> workers)
    : m_table(std::move(table)),
      m_context(std::move(context)),
      m_workers(workers ? workers : std::make_shared<GrowingThreadPool>()),
      m_owns_workers(!workers),
      m_worker_commands(std::make_shared<WorkerCommands>()) {}

CommandDispatcher::~CommandDispatcher() {
  shutdown(ShutdownWait::No);
}

bool CommandDispatcher::invoke(std::string_view name, CommandPayload payload,
                               std::string /*window_label*/, ReplyCallback reply) {
  const Command* command = m_table->find(name);
  if (command == nullptr) {
    deliver(reply, fail(command_not_found_text(name)));
    return false;
  }
  auto pending = std::make_shared<PendingReply>(command->name, std::move(reply));
  Job job = [table = m_table, context = m_context, command, pending, payload = std::move(payload)] {
    pending->settle(command->entry(payload, *context));
  };
  // A refused post destroys the job, and with it the last hold on `pending`,
  // which rejects the call.
  if (command->kind == CommandKind::Synchronous && command->placement != CommandPlacement::Apart) {
    const bool ran =
        command->placement == CommandPlacement::AtOnce && m_command_thread.run_here_if_idle(job);
    if (!ran) m_command_thread.post(std::move(job));
  } else {
    m_workers->post([commands = m_worker_commands, job = std::move(job)] {
      {
        std::lock_guard lock(commands->mutex);
        if (commands->stopping) return;
        ++commands->running;
      }
      struct Finished {
        WorkerCommands& commands;
        const void* outer = t_current_worker_commands;
        ~Finished() {
          t_current_worker_commands = outer;
          std::lock_guard lock(commands.mutex);
          --commands.running;
          commands.finished.notify_all();
        }
      } finished{*commands};
      t_current_worker_commands = commands.get();
      job();
    });
  }
  return true;
}

void CommandDispatcher::shutdown(ShutdownWait wait) {
  // Both ways in are closed before either wait, so no call slips in between.
  m_command_thread.shutdown(ShutdownWait::No);
  {
    std::lock_guard lock(m_worker_commands->mutex);
    m_worker_commands->stopping = true;
  }
  if (m_owns_workers) m_workers->shutdown(ShutdownWait::No);
  if (wait == ShutdownWait::ForRunning) {
    m_command_thread.shutdown(wait);
    const std::size_t own = t_current_worker_commands == m_worker_commands.get() ? 1 : 0;
    std::unique_lock lock(m_worker_commands->mutex);
    m_worker_commands->finished.wait(lock, [&] { return m_worker_commands->running <= own; });
    lock.unlock();
    if (m_owns_workers) m_workers->shutdown(wait);
  }
}

}  // namespace ruzo::shell
