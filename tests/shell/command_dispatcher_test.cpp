/*
 * Tests of CommandDispatcher. Each test builds a dispatcher over the real command table or over
 * the Fixture's stub table, sends invoke() calls that each carry a tagged callback from
 * ReplyRecorder, then waits on the recorder and checks the order, thread, value or error text of
 * each reply. Synchronous commands are expected to run in order on one command thread.
 * Asynchronous commands run as separate tasks that may all block at once. An AtOnce command
 * answers inline only while the command thread is idle. Gate holds the blocking stubs until a test
 * opens it, which lets a test make the dispatcher busy and then observe ordering, shutdown and
 * rejection.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "reply_recorder.h"
#include "shell/command_dispatcher.h"
#include "shell/command_registry.h"

namespace ruzo::shell {
namespace {

using nlohmann::json;
using testing::Gate;
using testing::ReplyRecorder;
using testing::wait_until;

// Short aliases for the kinds the Fixture passes to CommandTable::add.
constexpr auto SYNC = CommandKind::Synchronous;
constexpr auto ASYNC = CommandKind::Asynchronous;

// Each name differs from a real one by case, a space, one character too many or too few, or stray
// bytes, so lookup must be exact; each callback is tagged with the name as sent, and the expected
// error repeats that tag.
TEST(CommandDispatcher, UnknownNamesAreRejectedWithTheNameAsSent) {
  auto table = build_command_table();
  ASSERT_TRUE(table.has_value());
  CommandDispatcher dispatcher(*table, std::make_shared<CommandContext>());
  // The last entry is built with an explicit length of 10 so the bytes after its embedded zero
  // byte stay in the name; built from a plain literal, the name would stop at the zero.
  const std::string names[] = {
      "App_exit",
      " app_exit",
      "app_exit ",
      "app_exits",
      "tts_sto",
      "tts_speak2",
      "list_workspace_files_for_logs",
      "companion_automation_consent_responses",
      std::string("tts_\xff\x00stop", 10),
  };
  ReplyRecorder recorder;
  for (const auto& name : names) {
    // invoke() returns false for an unknown name, yet the callback still gets a rejection, because
    // the wait below needs one reply per name.
    EXPECT_FALSE(
        dispatcher.invoke(name, BytesPayload{"ignored"}, "entry", recorder.callback(name)));
  }
  // std::size(names) is 9, so all nine rejections must arrive before the checks run.
  ASSERT_TRUE(recorder.wait_for(std::size(names)));
  for (const auto& entry : recorder.entries()) {
    ASSERT_FALSE(entry.reply.has_value());
    EXPECT_EQ(entry.reply.error(), "Command " + entry.tag + " not found");
  }
}

// A small table of stubs that show what the dispatcher does around bodies.
struct Fixture {
  // The blocking stubs wait on this; if wait() returns false, they fail with "gate never opened"
  // instead of hanging.
  Gate gate;
  // Counts stub bodies that have begun, so a test can wait until a blocking command is really
  // running before it queues more calls.
  std::atomic<int> blocked_started{0};
  std::shared_ptr<CommandContext> context = std::make_shared<CommandContext>();
  // Atomic because the body writes it on a command thread while the test thread reads it.
  std::atomic<const CommandContext*> seen_context{nullptr};

  // Builds a fresh table on each call; several lambdas capture this, so the Fixture must outlive
  // every dispatcher that uses the table.
  std::shared_ptr<CommandTable> table() {
    auto t = std::make_shared<CommandTable>();
    // Replies with the number it read from key n, so each reply shows which call produced it.
    t->add("record_number", SYNC, args(CountOr{"n", 0, 0, 1000000}),
           [](CommandContext&, std::uint64_t n) { return n; });
    // Asynchronous stub that blocks until the gate opens; its Result<void> success reaches the
    // recorder as JSON null, as the blocking test checks at its end.
    t->add("block_async", ASYNC, args(), [this](CommandContext&) -> Result<void> {
      ++blocked_started;
      if (!gate.wait()) return fail("gate never opened");
      return {};
    });
    // The same body registered as synchronous, so it holds the single command thread and queues
    // every later synchronous call behind it.
    t->add("block_sync", SYNC, args(), [this](CommandContext&) -> Result<void> {
      ++blocked_started;
      if (!gate.wait()) return fail("gate never opened");
      return {};
    });
    // The same body as record_number but placed AtOnce, the placement whose inline-or-queued
    // behaviour the AtOnce test checks.
    t->add(
        "read_at_once", SYNC, args(CountOr{"n", 0, 0, 1000000}),
        [](CommandContext&, std::uint64_t n) { return n; }, CommandPlacement::AtOnce);
    // Requires key text; one test sends "txt" instead to cause an argument failure inside an
    // asynchronous task.
    t->add("needs_text_async", ASYNC, args(Text{"text"}),
           [](CommandContext&, std::string text) { return text; });
    // Takes no arguments and records the context it was given, so a test can compare it with the
    // dispatcher's own context.
    t->add("inject_only", SYNC, args(), [this](CommandContext& context) {
      seen_context = &context;
      return true;
    });
    // Throws instead of returning a failure, so the dispatcher must turn the exception into a
    // rejection.
    t->add("throws", SYNC, args(),
           [](CommandContext&) -> Result<void> { throw std::runtime_error("body exploded"); });
    // Returns a failure whose text must reach the caller unchanged.
    t->add("fails", ASYNC, args(), [](CommandContext&) -> Result<bool> {
      return fail("Daemon HTTP /x 500 Internal Server Error");
    });
    return t;
  }
};

// Fifty numbered synchronous calls must all answer while block_async is still held, in the order
// they were sent, and all on one thread that is not the test's.
TEST(CommandDispatcher, SynchronousCommandsKeepTheirOrderWhileAnAsynchronousOneBlocks) {
  Fixture fixture;
  CommandDispatcher dispatcher(fixture.table(), fixture.context);
  ReplyRecorder recorder;
  ASSERT_TRUE(
      dispatcher.invoke("block_async", json::object(), "companion", recorder.callback("block")));
  constexpr int CALLS = 50;
  for (int n = 1; n <= CALLS; ++n) {
    ASSERT_TRUE(
        dispatcher.invoke("record_number", json{{"n", n}}, "companion", recorder.callback("sync")));
  }
  // Waits for 50 replies, not 51; the exact size check below also confirms that block_async has
  // not answered while the gate is shut.
  ASSERT_TRUE(recorder.wait_for(CALLS));
  auto entries = recorder.entries();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(CALLS));
  for (int n = 1; n <= CALLS; ++n) {
    EXPECT_EQ(entries[n - 1].tag, "sync");
    // One command thread, never the caller's.
    EXPECT_EQ(entries[n - 1].thread, entries[0].thread);
    EXPECT_NE(entries[n - 1].thread, std::this_thread::get_id());
    ASSERT_TRUE(entries[n - 1].reply.has_value());
    // Reply n at position n-1 proves first-in, first-out order.
    EXPECT_EQ(*entries[n - 1].reply, n);
  }
  // Opening the gate lets block_async finish, and its reply becomes the 51st entry.
  fixture.gate.open();
  ASSERT_TRUE(recorder.wait_for(CALLS + 1));
  const auto last = recorder.entries().back();
  EXPECT_EQ(last.tag, "block");
  ASSERT_TRUE(last.reply.has_value());
  EXPECT_TRUE(last.reply->is_null());
}

TEST(CommandDispatcher, AnAtOnceCommandAnswersOnTheCallersThreadOnlyWhileTheCommandThreadIsIdle) {
  Fixture fixture;
  CommandDispatcher dispatcher(fixture.table(), fixture.context);
  ReplyRecorder recorder;
  // Idle: answered before invoke() returns, on the caller's thread.
  ASSERT_TRUE(
      dispatcher.invoke("read_at_once", json{{"n", 1}}, "entry", recorder.callback("idle")));
  // A size of 1 straight after invoke() returns means the reply came inline.
  ASSERT_EQ(recorder.size(), 1u);
  EXPECT_EQ(recorder.entries()[0].thread, std::this_thread::get_id());
  // Busy: it waits its turn behind the synchronous calls sent before it, and
  // one sent after it still comes after it.
  ASSERT_TRUE(dispatcher.invoke("block_sync", json::object(), "entry", recorder.callback("block")));
  // Waiting until block_sync's body has started makes sure the command thread is busy; without
  // this, read_at_once could still find it idle and answer inline.
  ASSERT_TRUE(wait_until([&] { return fixture.blocked_started.load() == 1; }));
  ASSERT_TRUE(
      dispatcher.invoke("record_number", json{{"n", 2}}, "entry", recorder.callback("before")));
  ASSERT_TRUE(
      dispatcher.invoke("read_at_once", json{{"n", 3}}, "entry", recorder.callback("busy")));
  ASSERT_TRUE(
      dispatcher.invoke("record_number", json{{"n", 4}}, "entry", recorder.callback("after")));
  // Only the first reply so far: "before", "busy" and "after" are all queued behind the held body.
  EXPECT_EQ(recorder.size(), 1u);
  fixture.gate.open();
  ASSERT_TRUE(recorder.wait_for(5));
  const auto entries = recorder.entries();
  const std::vector<std::string> order{entries[1].tag, entries[2].tag, entries[3].tag,
                                       entries[4].tag};
  // "busy" keeps its place in the queue instead of jumping ahead of "before".
  EXPECT_EQ(order, (std::vector<std::string>{"block", "before", "busy", "after"}));
  // entries[3] is the queued read, which is answered on the command thread this time.
  EXPECT_NE(entries[3].thread, std::this_thread::get_id());
  ASSERT_TRUE(entries[3].reply.has_value());
  EXPECT_EQ(*entries[3].reply, 3);
}

// Argument checking for an asynchronous command happens inside its task: invoke() still returns
// true, and the error comes from another thread, with the reader's own message inside the outer
// "invalid args" text.
TEST(CommandDispatcher, AsynchronousArgumentFailureIsAnsweredByTheTask) {
  Fixture fixture;
  CommandDispatcher dispatcher(fixture.table(), fixture.context);
  ReplyRecorder recorder;
  EXPECT_TRUE(dispatcher.invoke("needs_text_async", json{{"txt", "typo"}}, "companion",
                                recorder.callback("missing")));
  ASSERT_TRUE(recorder.wait_for(1));
  const auto entry = recorder.entries().front();
  EXPECT_NE(entry.thread, std::this_thread::get_id());
  ASSERT_FALSE(entry.reply.has_value());
  EXPECT_EQ(entry.reply.error(),
            "invalid args `text` for command `needs_text_async`: command needs_text_async "
            "missing required key text");
}

// The payloads try to supply context-like keys, pass an empty object, or send raw bytes;
// inject_only must still receive the dispatcher's own context each time.
TEST(CommandDispatcher, PageCannotSupplyInjectedValues) {
  Fixture fixture;
  CommandDispatcher dispatcher(fixture.table(), fixture.context);
  ReplyRecorder recorder;
  const CommandPayload payloads[] = {
      json{{"services", {{"mcp_dir", "/tmp/evil"}}}, {"app", "x"}, {"state", nullptr}},
      json::object(),
      BytesPayload{"services"},
  };
  std::size_t answered = 0;
  for (const auto& payload : payloads) {
    // Cleared each round so a pointer left from the previous round cannot pass the check.
    fixture.seen_context = nullptr;
    ASSERT_TRUE(dispatcher.invoke("inject_only", payload, "settings", recorder.callback("")));
    // answered is incremented before the wait, so the rounds wait for 1, 2 and then 3 replies.
    ASSERT_TRUE(recorder.wait_for(++answered));
    const auto reply = recorder.entries().back().reply;
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, true);
    EXPECT_EQ(fixture.seen_context.load(), fixture.context.get());
  }
}

TEST(CommandDispatcher, BodyFailuresAndExceptionsBecomeRejections) {
  Fixture fixture;
  CommandDispatcher dispatcher(fixture.table(), fixture.context);
  ReplyRecorder recorder;
  ASSERT_TRUE(dispatcher.invoke("throws", json::object(), "entry", recorder.callback("throws")));
  // Waiting here before sending "fails" fixes the order of the entries, even though "fails" runs
  // as an asynchronous task.
  ASSERT_TRUE(recorder.wait_for(1));
  ASSERT_TRUE(dispatcher.invoke("fails", json::object(), "entry", recorder.callback("fails")));
  ASSERT_TRUE(recorder.wait_for(2));
  // The command thread survived the exception.
  ASSERT_TRUE(
      dispatcher.invoke("record_number", json{{"n", 7}}, "entry", recorder.callback("after")));
  ASSERT_TRUE(recorder.wait_for(3));
  const auto entries = recorder.entries();
  ASSERT_FALSE(entries[0].reply.has_value());
  // The exception's message comes back with the "internal task error: " prefix.
  EXPECT_EQ(entries[0].reply.error(), "internal task error: body exploded");
  ASSERT_FALSE(entries[1].reply.has_value());
  EXPECT_EQ(entries[1].reply.error(), "Daemon HTTP /x 500 Internal Server Error");
  ASSERT_TRUE(entries[2].reply.has_value());
  EXPECT_EQ(*entries[2].reply, 7);
}

// A plain shutdown() rejects the queued call and the later one, and returns without waiting; the
// dispatcher is then destroyed while block_sync is still held.
TEST(CommandDispatcher, ShutdownRejectsQueuedAndLaterCallsWithoutWaitingForRunningOnes) {
  Fixture fixture;
  ReplyRecorder recorder;
  {
    CommandDispatcher dispatcher(fixture.table(), fixture.context);
    ASSERT_TRUE(
        dispatcher.invoke("block_sync", json::object(), "entry", recorder.callback("running")));
    ASSERT_TRUE(
        dispatcher.invoke("record_number", json{{"n", 1}}, "entry", recorder.callback("queued")));
    // This wait ensures block_sync is running and record_number is only queued when shutdown() is
    // called.
    ASSERT_TRUE(wait_until([&] { return fixture.blocked_started.load() == 1; }));
    dispatcher.shutdown();
    // The return value is not checked; only the rejection reply matters.
    dispatcher.invoke("record_number", json{{"n", 2}}, "entry", recorder.callback("late"));
  }
  // The dispatcher is gone while its command still blocks.
  ASSERT_TRUE(recorder.wait_for(2));
  auto entries = recorder.entries();
  // The queued call is rejected first, then the call made after shutdown.
  EXPECT_EQ(entries[0].tag, "queued");
  EXPECT_EQ(entries[1].tag, "late");
  for (const auto& entry : entries) {
    ASSERT_FALSE(entry.reply.has_value());
    EXPECT_EQ(entry.reply.error(),
              "Command record_number was cancelled: the application is shutting down");
  }
  // The gate opens only after the dispatcher is gone; the running command still replies, as the
  // third entry.
  fixture.gate.open();
  ASSERT_TRUE(recorder.wait_for(3));
  entries = recorder.entries();
  EXPECT_EQ(entries[2].tag, "running");
  EXPECT_TRUE(entries[2].reply.has_value());
}

// With ShutdownWait::ForRunning, shutdown() must not return before the held asynchronous command
// has replied, which the size check after it shows; another thread opens the gate because the test
// thread is inside shutdown().
TEST(CommandDispatcher, ShutdownCanWaitForRunningCommands) {
  Fixture fixture;
  ReplyRecorder recorder;
  CommandDispatcher dispatcher(fixture.table(), fixture.context);
  ASSERT_TRUE(dispatcher.invoke("block_async", json::object(), "entry", recorder.callback("")));
  ASSERT_TRUE(wait_until([&] { return fixture.blocked_started.load() == 1; }));
  std::thread opener([&] { fixture.gate.open(); });
  dispatcher.shutdown(ShutdownWait::ForRunning);
  EXPECT_EQ(recorder.size(), 1u);
  opener.join();
}

// The worker pool the program shares between the commands and the
// framework's own blocking work (page files, dialogs) belongs to the
// program: the dispatcher's shutdown rejects its own later calls and waits
// for its running commands, but the pool goes on taking the framework's jobs.
TEST(CommandDispatcher, ShutdownLeavesASharedPoolToItsOwner) {
  Fixture fixture;
  ReplyRecorder recorder;
  // The test owns this pool and passes it as the constructor's third argument.
  auto pool = std::make_shared<GrowingThreadPool>();
  {
    CommandDispatcher dispatcher(fixture.table(), fixture.context, pool);
    ASSERT_TRUE(
        dispatcher.invoke("block_async", json::object(), "entry", recorder.callback("running")));
    ASSERT_TRUE(wait_until([&] { return fixture.blocked_started.load() == 1; }));
    // The opener waits for the late rejection before it opens the gate, so that rejection must
    // arrive while the running command is still held.
    std::thread opener([&] {
      // The late call is rejected while the running command still blocks.
      EXPECT_TRUE(recorder.wait_for(1));
      fixture.gate.open();
    });
    // First a shutdown that does not wait, then a call that must be rejected, then a second
    // shutdown that waits for running commands; shutdown() is called twice on one dispatcher.
    dispatcher.shutdown();
    dispatcher.invoke("needs_text_async", json{{"text", "x"}}, "entry", recorder.callback("late"));
    dispatcher.shutdown(ShutdownWait::ForRunning);
    // Two replies: the late rejection and the finished running command.
    EXPECT_EQ(recorder.size(), 2u);
    opener.join();
  }
  const auto entries = recorder.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].tag, "late");
  ASSERT_FALSE(entries[0].reply.has_value());
  EXPECT_EQ(entries[0].reply.error(),
            "Command needs_text_async was cancelled: the application is shutting down");
  EXPECT_EQ(entries[1].tag, "running");
  EXPECT_TRUE(entries[1].reply.has_value());

  std::atomic<bool> ran{false};
  // After the dispatcher is destroyed, the shared pool still accepts a job and runs it.
  EXPECT_TRUE(pool->post([&] { ran = true; }));
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
}

// Twenty-four asynchronous commands all wait on the same gate, so all 24 bodies must start before
// any of them can reply.
TEST(CommandDispatcher, ManyAsynchronousCommandsBlockAtOnce) {
  Fixture fixture;
  CommandDispatcher dispatcher(fixture.table(), fixture.context);
  ReplyRecorder recorder;
  constexpr int CALLS = 24;
  for (int i = 0; i < CALLS; ++i) {
    ASSERT_TRUE(dispatcher.invoke("block_async", json::object(), "entry", recorder.callback("")));
  }
  // Every task must be running at the same time: no small fixed pool.
  EXPECT_TRUE(wait_until([&] { return fixture.blocked_started.load() == CALLS; }));
  // No replies yet, since every body is still waiting on the closed gate.
  EXPECT_EQ(recorder.size(), 0u);
  fixture.gate.open();
  ASSERT_TRUE(recorder.wait_for(CALLS));
}

}  // namespace
}  // namespace ruzo::shell
