/*
 * Drives desktop::Bridge, which answers calls from web pages, against a FakeApp. Each call goes
 * through handle with a Done callback. Answers gathers what that callback receives, possibly on a
 * worker thread, and run checks that exactly one answer came. The tests cover refusing callers
 * outside our page, how command names and bodies are decoded, reply text and field order, the
 * permission table for built-in window, event, dialog and shell operations, geometry limits and
 * listener bookkeeping. They also cover the payload stash and its byte budget, which holds a
 * producer back until a page fetches, resets or the loop ends.
 */
#include "desktop/bridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_util.h"
#include "desktop/fake_app.h"
#include "desktop/validation.h"
#include "test_sync.h"

namespace ruzo::desktop {
namespace {

// Collects the one answer of a call, which may arrive from a worker.
class Answers {
 public:
  // The callback captures this, so an Answers must outlive every call that may still answer; each
  // answer is appended and waiters are woken under the mutex.
  Bridge::Done done() {
    return [this](IpcAnswer a) {
      std::lock_guard lock(m_mutex);
      m_answers.push_back(std::move(a));
      m_cv.notify_all();
    };
  }
  // Waits up to ten seconds for the first answer; on timeout it records a failure and returns a
  // status-0 answer so the test goes on.
  IpcAnswer wait() {
    std::unique_lock lock(m_mutex);
    bool got = m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !m_answers.empty(); });
    EXPECT_TRUE(got);
    return got ? m_answers.front() : IpcAnswer{0, "no answer"};
  }
  std::size_t count() {
    std::lock_guard lock(m_mutex);
    return m_answers.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<IpcAnswer> m_answers;
};

// Grants eight operations to companion, entry and any label matching task-toast-*; an operation
// with no entry, such as window:close, is refused for every window.
PermissionTable test_table() {
  std::vector<std::string> windows{"companion", "entry", "task-toast-*"};
  std::map<std::string, std::vector<PermissionEntry>> entries;
  for (const char* op :
       {"window:set_size", "window:set_position", "window:outer_size", "window:current_monitor",
        "event:listen", "event:unlisten", "dialog:open", "shell:open"}) {
    entries[op].push_back(PermissionEntry{true, windows, {}});
  }
  return PermissionTable(std::move(entries));
}

// POST from kPageOrigin with window and page both Local is the only shape from_our_page accepts;
// the label defaults to companion.
IpcCall local_call(std::string name, std::string body, std::string label = "companion") {
  return IpcCall{"POST",           std::string(kPageOrigin), "/" + name,     std::move(body),
                 std::move(label), PageKind::Local,          PageKind::Local};
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : bridge(app, test_table()) {
    // The companion window must exist for the window built-ins to act on.
    EXPECT_TRUE(app.create_window("companion", WindowOptions{.inner_size = {252, 308}}));
    // Records every call it gets. "boom" fails, "record" and "passed_on" return special replies,
    // and any other name echoes its arguments and then replies a second time, which the bridge
    // must drop.
    bridge.set_command_handler(
        [this](std::string name, nlohmann::json args, std::string label, Reply reply) {
          handled.push_back({name, label, args});
          if (name == "boom") return reply(ruzo::fail("boom failed"));
          if (name == "record") {
            // A record whose declared field order is not alphabetical.
            nlohmann::ordered_json record;
            record["id"] = "1";
            record["ts"] = 5;
            record["task_id"] = "t";
            return reply(record);
          }
          if (name == "passed_on") {
            // verbatim_json carries text already checked by JsonText::check, so spacing, 1.50 and
            // 1e3 go out as written instead of being re-serialized.
            return reply(verbatim_json(*JsonText::check(R"( {"b": 1.50, "a": [1e3]} )")));
          }
          reply(nlohmann::json{{"echo", args}, {"label", label}});
          reply(nlohmann::json("second reply must be dropped"));
        });
  }
  IpcAnswer run(IpcCall call) {
    Answers answers;
    bridge.handle(std::move(call), answers.done());
    IpcAnswer a = answers.wait();
    // Also catches a second reply that got through.
    EXPECT_EQ(answers.count(), 1u);
    return a;
  }
  FakeApp app;
  Bridge bridge;
  std::vector<FakeApp::Call> handled;
};

TEST_F(BridgeTest, RefusesEverythingNotFromOurPageInOurWindow) {
  struct Case {
    const char* what;
    std::optional<std::string> origin;
    std::string label;
    PageKind window_kind;
    PageKind page_kind;
  };
  // A call counts as ours only with origin exactly kPageOrigin, a non-empty label, and window and
  // page both Local; any other call gets the same 403 text as an ACL refusal.
  const Case cases[] = {
      {"no origin", std::nullopt, "companion", PageKind::Local, PageKind::Local},
      {"outside iframe", std::string("http://127.0.0.1:8090"), "companion", PageKind::Local,
       PageKind::Local},
      {"look-alike origin", std::string("ruzo://localhost.evil"), "companion", PageKind::Local,
       PageKind::Local},
      {"null origin", std::string("null"), "companion", PageKind::Local, PageKind::Local},
      {"outside window", std::string(kPageOrigin), "zova-ui-plugin-1", PageKind::Remote,
       PageKind::Local},
      {"navigated away", std::string(kPageOrigin), "companion", PageKind::Local, PageKind::Remote},
      {"no web view", std::string(kPageOrigin), "", PageKind::Local, PageKind::Local},
  };
  for (const auto& c : cases) {
    IpcCall call{"POST",        c.origin,   "/get_service_status", "{}", c.label,
                 c.window_kind, c.page_kind};
    // The backend reads no body of such a call.
    EXPECT_FALSE(Bridge::from_our_page(call)) << c.what;
    IpcAnswer a = run(std::move(call));
    EXPECT_EQ(a.status, 403) << c.what;
    EXPECT_EQ(a.body, "Command get_service_status not allowed by ACL") << c.what;
  }
  EXPECT_TRUE(handled.empty());
  EXPECT_TRUE(Bridge::from_our_page(local_call("get_service_status", "{}")));
}

TEST_F(BridgeTest, ProgramCommandsReachTheHandlerWithTheViewsLabel) {
  // capture-preview is not in the table, yet a program command reaches the handler, since only
  // built-ins are checked against it; the label in the body does not replace the view's own.
  IpcAnswer a =
      run(local_call("get_dual_machine_config", R"({"x":1,"label":"entry"})", "capture-preview"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(nlohmann::json::parse(a.body), (nlohmann::json{{"echo", {{"x", 1}, {"label", "entry"}}},
                                                           {"label", "capture-preview"}}));
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].label, "capture-preview");

  // An empty body is accepted, and the handler's failure turns into a 400 whose body is the
  // message.
  IpcAnswer failed = run(local_call("boom", ""));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "boom failed");
}

TEST_F(BridgeTest, NamesAndPayloadsReachTheHandlerAsSent) {
  struct Case {
    const char* path;
    const char* body;
    const char* name;        // as the handler must see it
    nlohmann::json payload;  // as the handler must see it
  };
  // One leading slash is dropped and the rest is percent-decoded, so a decoded slash, ?, # or
  // space stays part of the name; an empty body becomes an empty object and any other JSON value
  // passes through unchanged.
  const Case cases[] = {
      {"/app_exit", "", "app_exit", nlohmann::json::object()},
      {"/%2Fapp_exit", "{}", "/app_exit", nlohmann::json::object()},
      {"//app_exit", "{}", "/app_exit", nlohmann::json::object()},
      {"/app_exit%3Fx%3D1", "{}", "app_exit?x=1", nlohmann::json::object()},
      {"/app_exit%23top", "{}", "app_exit#top", nlohmann::json::object()},
      {"/%20app_exit", "{}", " app_exit", nlohmann::json::object()},
      {"/app_exit", "[1,2]", "app_exit", nlohmann::json::array({1, 2})},
      {"/open_external_url", R"("https://example.org")", "open_external_url",
       "https://example.org"},
      {"/open_external_url", "7", "open_external_url", 7},
      {"/open_external_url", "null", "open_external_url", nullptr},
  };
  for (const auto& c : cases) {
    handled.clear();
    IpcCall call = local_call("", c.body);
    call.path = c.path;
    IpcAnswer a = run(std::move(call));
    EXPECT_EQ(a.status, 200) << c.path << " " << c.body << ": " << a.body;
    ASSERT_EQ(handled.size(), 1u) << c.path;
    EXPECT_EQ(handled[0].op, c.name) << c.path;
    EXPECT_EQ(handled[0].args, c.payload) << c.path << " " << c.body;
  }
}

TEST_F(BridgeTest, RecordsKeepTheirFieldOrderOnTheWire) {
  // nlohmann::json would sort the keys, so the expected body shows the ordered_json is serialized
  // as built.
  IpcAnswer a = run(local_call("record", "{}"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"id":"1","ts":5,"task_id":"t"})");
}

TEST_F(BridgeTest, APassedOnReplyGoesOutAsItsOwnText) {
  IpcAnswer a = run(local_call("passed_on", "{}"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"( {"b": 1.50, "a": [1e3]} )");
}

TEST_F(BridgeTest, BuiltinsAreCheckedAgainstTheTable) {
  struct Case {
    const char* name;
    const char* label;
    int status;
  };
  // Three operations have no table entry; labels match case-sensitively, and "task-toast-" matches
  // task-toast-* with an empty star.
  const Case cases[] = {
      {"window:close", "task-toast-3", 403},
      {"window:set_ignore_cursor_events", "task-toast-3", 403},
      {"window:set_always_on_top", "companion", 403},
      {"event:listen", "capture-preview", 403},
      {"event:listen", "Companion", 403},
      {"event:listen", "task-toast-", 200},
  };
  for (const auto& c : cases) {
    // One body serves every row and is valid for event:listen, so the allowed row can succeed.
    IpcAnswer a = run(local_call(c.name, R"({"event":"companion-task","ignore":true})", c.label));
    EXPECT_EQ(a.status, c.status) << c.name << " " << c.label;
    if (c.status == 403) {
      EXPECT_EQ(a.body, std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
  // Built-ins never reach the program handler, allowed or not.
  EXPECT_TRUE(handled.empty());
}

TEST_F(BridgeTest, WindowBuiltinsActOnTheCallersWindow) {
  EXPECT_EQ(
      run(local_call("window:set_size", R"({"type":"Logical","width":300,"height":400})")).status,
      200);
  EXPECT_EQ(run(local_call("window:set_position", R"({"type":"Physical","x":-10,"y":20})")).status,
            200);
  // The window receives numbers as doubles, and calls reach the caller's window, companion.
  auto calls = app.calls({"set_size", "set_position"});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].label, "companion");
  EXPECT_EQ(calls[0].args,
            (nlohmann::json{{"type", "Logical"}, {"width", 300.0}, {"height", 400.0}}));
  EXPECT_EQ(calls[1].args, (nlohmann::json{{"type", "Physical"}, {"x", -10.0}, {"y", 20.0}}));

  // Expects the size set above, 300 by 400.
  IpcAnswer size = run(local_call("window:outer_size", ""));
  EXPECT_EQ(nlohmann::json::parse(size.body), (nlohmann::json{{"width", 300}, {"height", 400}}));
  IpcAnswer monitor = run(local_call("window:current_monitor", ""));
  EXPECT_EQ(nlohmann::json::parse(monitor.body)["workArea"]["size"]["height"], 1040);
}

TEST_F(BridgeTest, InvalidInputIsAnErrorNotACrash) {
  // Nesting deep enough that parsing must stop with an error; it comes back as 400 instead of
  // ending the process.
  std::string deep(100000, '[');
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // Refused in order: malformed JSON, an unknown unit, a string width, a negative width, an array
  // body, a listen given an array, and an event name with a space.
  const Case cases[] = {
      {"window:set_size", "{not json", 400},
      {"window:set_size", R"({"type":"Inches","width":1,"height":1})", 400},
      {"window:set_size", R"({"type":"Logical","width":"1","height":1})", 400},
      {"window:set_size", R"({"type":"Logical","width":-5,"height":1})", 400},
      {"window:set_size", "[1,2]", 400},
      {"event:listen", R"(["companion-task"])", 400},
      {"get_service_status", deep, 400},
      {"event:listen", R"({"event":"has space"})", 400},
  };
  for (const auto& c : cases) {
    IpcAnswer a = run(local_call(c.name, c.body));
    EXPECT_EQ(a.status, c.status) << c.name << " " << c.body.substr(0, 40);
  }
  EXPECT_TRUE(handled.empty());
  // No refused call reached the window.
  EXPECT_TRUE(app.calls({"set_size"}).empty());
}

TEST_F(BridgeTest, WindowGeometryStaysWithinWhatTheWindowSystemTakes) {
  // Each value must lie within -32767..32767 in either unit: 32767 passes, while 32768, -32768,
  // 1e10 and 4294967296 fail with LIMIT. 1e400 does not fit a double and fails with other text,
  // and "NaN" as a string fails the type check.
  constexpr const char* LIMIT = "within 32767 device pixels";
  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* text;  // part of the refusal
  };
  const Case cases[] = {
      {"window:set_size", R"({"type":"Physical","width":32767,"height":32767})", 200, ""},
      {"window:set_size", R"({"type":"Logical","width":32767,"height":100})", 200, ""},
      {"window:set_size", R"({"type":"Physical","width":32768,"height":10})", 400, LIMIT},
      {"window:set_size", R"({"type":"Logical","width":10,"height":1e10})", 400, LIMIT},
      {"window:set_size", R"({"type":"Physical","width":1e308,"height":1e308})", 400, LIMIT},
      {"window:set_size", R"({"type":"Logical","width":1e400,"height":1})", 400, ""},
      {"window:set_position", R"({"type":"Physical","x":-32767,"y":32767})", 200, ""},
      {"window:set_position", R"({"type":"Logical","x":-32768,"y":0})", 400, LIMIT},
      {"window:set_position", R"({"type":"Physical","x":0,"y":4294967296})", 400, LIMIT},
      {"window:set_position", R"({"type":"Logical","x":"NaN","y":0})", 400, "must be a number"},
  };
  for (const auto& c : cases) {
    const std::size_t before = app.calls({"set_size", "set_position"}).size();
    IpcAnswer a = run(local_call(c.name, c.body));
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    const std::size_t after = app.calls({"set_size", "set_position"}).size();
    // A refused value never reaches the window.
    EXPECT_EQ(after - before, c.status == 200 ? 1u : 0u) << c.body;
    // find("") is 0, so an empty text matches any body.
    EXPECT_NE(a.body.find(c.text), std::string::npos) << c.body << ": " << a.body;
  }
}

TEST_F(BridgeTest, ListenersFollowListenUnlistenAndPageResets) {
  EXPECT_FALSE(bridge.listens("companion", "companion-task"));
  // Two listens and one unlisten leave one listener, so companion still listens; listeners are
  // kept per window, and reset_page clears them all.
  run(local_call("event:listen", R"({"event":"companion-task"})"));
  run(local_call("event:listen", R"({"event":"companion-task"})"));
  run(local_call("event:unlisten", R"({"event":"companion-task"})"));
  EXPECT_TRUE(bridge.listens("companion", "companion-task"));
  EXPECT_FALSE(bridge.listens("entry", "companion-task"));
  bridge.reset_page("companion");
  EXPECT_FALSE(bridge.listens("companion", "companion-task"));
}

TEST_F(BridgeTest, ListenedSetHoldsOnlyEventsWithAListenerLeft) {
  run(local_call("event:listen", R"({"event":"companion-task"})"));
  run(local_call("event:listen", R"({"event":"companion-agent-log"})"));
  run(local_call("event:unlisten", R"({"event":"companion-agent-log"})"));
  // Unlistening a never-listened event does nothing, and companion-agent-log leaves the set once
  // its count reaches zero.
  run(local_call("event:unlisten", R"({"event":"never-listened"})"));
  EXPECT_EQ(bridge.listened("companion"), std::set<std::string>{"companion-task"});
  EXPECT_TRUE(bridge.listened("entry").empty());
  bridge.reset_page("companion");
  EXPECT_TRUE(bridge.listened("companion").empty());
}

TEST_F(BridgeTest, StashedPayloadsAreFetchedOnceByTheirOwnPage) {
  // Only the stashing page can fetch an id, and only once.
  auto id = bridge.stash_payload("companion", R"({"big":true})");
  std::string body = nlohmann::json{{"id", id}}.dump();
  EXPECT_EQ(run(local_call("event:fetch", body, "entry")).status, 404);
  IpcAnswer a = run(local_call("event:fetch", body));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"big":true})");
  EXPECT_EQ(run(local_call("event:fetch", body)).status, 404);
}

// A burst stashes far more payloads for one page than it fetches at once;
// each stays until that page fetches it, in order, while another page's
// entries and a reset page's are kept apart.
TEST_F(BridgeTest, StashKeepsALivePagesEntriesUntilFetchedAndDropsAResetPages) {
  auto payload = [](const char* page, int n) {
    return nlohmann::json{{"page", page}, {"n", n}}.dump();
  };
  // 600 entries for each of three pages, so entries pile up far beyond what a single fetch takes.
  constexpr int kBurst = 600;
  std::vector<std::uint64_t> companion;
  std::vector<std::uint64_t> entry;
  std::vector<std::uint64_t> closed;
  std::size_t entry_bytes = 0;
  std::size_t closed_bytes = 0;
  for (int n = 0; n < kBurst; ++n) {
    companion.push_back(bridge.stash_payload("companion", payload("companion", n)));
    entry.push_back(bridge.stash_payload("entry", payload("entry", n)));
    entry_bytes += payload("entry", n).size();
    closed.push_back(bridge.stash_payload("task-toast-1", payload("task-toast-1", n)));
    closed_bytes += payload("task-toast-1", n).size();
  }
  // held() now counts the bytes of all three pages, so the reset below must release exactly
  // closed_bytes.
  const std::size_t all_bytes = bridge.payload_budget().held();
  // The window of the toast is closed (or its page reloaded): its entries go
  // at once, with their bytes.
  bridge.reset_page("task-toast-1");
  EXPECT_EQ(bridge.payload_budget().held(), all_bytes - closed_bytes);
  EXPECT_EQ(run(local_call("event:fetch", nlohmann::json{{"id", closed[0]}}.dump(), "task-toast-1"))
                .status,
            404);

  for (int n = 0; n < kBurst; ++n) {
    IpcAnswer a = run(local_call("event:fetch", nlohmann::json{{"id", companion[n]}}.dump()));
    ASSERT_EQ(a.status, 200) << "companion payload " << n << ": " << a.body;
    EXPECT_EQ(a.body, payload("companion", n));
  }
  // Each fetch releases its entry's bytes, so only entry's remain.
  EXPECT_EQ(bridge.payload_budget().held(), entry_bytes);
  for (int n = 0; n < kBurst; ++n) {
    IpcAnswer a = run(local_call("event:fetch", nlohmann::json{{"id", entry[n]}}.dump(), "entry"));
    ASSERT_EQ(a.status, 200) << "entry payload " << n << ": " << a.body;
    EXPECT_EQ(a.body, payload("entry", n));
  }
  EXPECT_EQ(bridge.payload_budget().held(), 0u);
}

// Past the bound, the producer waits; a fetch, a reset page, a stop of the
// producer or the end of the loop lets it go on, and only the last two tell
// it to drop what it has.
TEST_F(BridgeTest, StashedBytesHoldTheProducerBackUntilAPageLetsGo) {
  struct Case {
    const char* what;
    std::function<void(std::uint64_t id, std::stop_source& producer)> let_go;
    bool room;
  };
  const Case cases[] = {
      // The fetch of the newest entry brings the held bytes under the bound.
      {"the page fetches",
       [&](std::uint64_t id, std::stop_source&) {
         EXPECT_EQ(run(local_call("event:fetch", nlohmann::json{{"id", id}}.dump())).status, 200);
       },
       true},
      {"the page is reset",
       [&](std::uint64_t, std::stop_source&) { bridge.reset_page("companion"); }, true},
      {"the producer is stopped",
       [](std::uint64_t, std::stop_source& producer) { producer.request_stop(); }, false},
      {"the loop ended", [&](std::uint64_t, std::stop_source&) { bridge.payload_budget().close(); },
       false},
  };
  PayloadBudget& budget = bridge.payload_budget();
  // Nine 100-byte entries hold 900 bytes, below the 1000-byte bound; the tenth brings the count to
  // 1000, which is enough to make a producer wait.
  budget.set_max_bytes(1000);
  for (const auto& c : cases) {
    // Under the bound nothing waits, however many entries there are.
    for (int n = 0; n < 9; ++n) bridge.stash_payload("companion", std::string(100, 'x'));
    EXPECT_TRUE(budget.wait_for_room()) << c.what;
    const std::uint64_t last = bridge.stash_payload("companion", std::string(100, 'y'));
    std::atomic<bool> returned = false;
    std::atomic<bool> room = false;
    std::stop_source stopping;
    // The producer waits with a stop token; waiting() == 1 shows it is parked before let_go runs,
    // so each row tests a wake-up rather than an early return.
    std::thread producer([&] {
      room = budget.wait_for_room(stopping.get_token());
      returned = true;
    });
    EXPECT_TRUE(ruzo::testing::wait_until([&] { return budget.waiting() == 1; })) << c.what;
    EXPECT_FALSE(returned) << c.what;
    // Fetching the newest entry drops the count to 900 and a reset drops it to zero, so both
    // return true; a stop request or close returns false.
    c.let_go(last, stopping);
    producer.join();
    EXPECT_TRUE(returned) << c.what;
    EXPECT_EQ(room, c.room) << c.what;
    // Clears what is left so the next row starts from zero bytes.
    bridge.reset_page("companion");
    EXPECT_EQ(budget.held(), 0u) << c.what;
  }
  // Once the loop has ended, nobody waits again.
  bridge.stash_payload("companion", std::string(2000, 'z'));
  // After close, wait_for_room returns false at once, even with 2000 bytes held.
  EXPECT_FALSE(budget.wait_for_room());
}

// A stashed entry is counted before a fetch or a reset of its page can let
// it go: counted after, a reset in between releases bytes not yet held (the
// budget's assertion, or a count that stays up for good and holds the
// producer back). The producer stashes while another thread keeps resetting
// the page; at the end nothing is held.
TEST_F(BridgeTest, AStashedEntryIsCountedBeforeItCanBeLetGo) {
  constexpr int kEntries = 20000;
  std::atomic<bool> stashing = true;
  // Stashes on its own thread while the main thread keeps resetting the same page, so stashes and
  // resets interleave.
  std::thread producer([&] {
    for (int n = 0; n < kEntries; ++n) bridge.stash_payload("companion", std::string(100, 'x'));
    stashing = false;
  });
  while (stashing) bridge.reset_page("companion");
  producer.join();
  // Clears entries stashed after the last reset in the loop.
  bridge.reset_page("companion");
  EXPECT_EQ(bridge.payload_budget().held(), 0u);
}

// Bytes let go of twice would make room that is not there: a debug build
// stops at once, a release build keeps the count at zero.
TEST(PayloadBudgetTest, ReleasingMoreThanIsHeldIsAFault) {
  // The threadsafe style re-runs the binary for the death test, which matters here because other
  // tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PayloadBudget budget(1000);
  budget.hold(100);
  // A debug build dies with "not held"; a release build goes on, and the count ends at zero
  // instead of wrapping.
  EXPECT_DEBUG_DEATH(budget.release(101), "not held");
#ifdef NDEBUG
  EXPECT_EQ(budget.held(), 0u);
#else
  EXPECT_EQ(budget.held(), 100u);
#endif
}

TEST_F(BridgeTest, DialogAnswersFromAWorker) {
  // Answers are used in queue order: the first picks one path, and the empty second one stands for
  // a cancel.
  app.push_dialog_answer(DialogAnswer{std::vector<std::string>{"/tmp/a.png"}});
  app.push_dialog_answer(DialogAnswer{});
  IpcAnswer chosen = run(local_call(
      "dialog:open",
      R"({"options":{"title":"选择图片","filters":[{"name":"Images","extensions":["png","jpg"]}]}})"));
  EXPECT_EQ(chosen.status, 200);
  // One chosen path comes back as a JSON string, and a cancel as JSON null.
  EXPECT_EQ(chosen.body, R"("/tmp/a.png")");
  IpcAnswer cancelled = run(local_call("dialog:open", R"({"options":{"directory":true}})"));
  EXPECT_EQ(cancelled.body, "null");
  auto dialogs = app.dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].title, "选择图片");
  EXPECT_EQ(dialogs[0].filters.at(0).extensions, (std::vector<std::string>{"png", "jpg"}));
  EXPECT_TRUE(dialogs[1].directory);
}

TEST_F(BridgeTest, ShellOpenTakesOnlyWebAndMailAddresses) {
  std::vector<std::string> opened;
  std::mutex m;
  // Replaces the opener so nothing is launched; the mutex is there because the opener may run on a
  // worker.
  bridge.set_url_opener([&](const std::string& url) -> Result<void> {
    std::lock_guard lock(m);
    opened.push_back(url);
    return {};
  });
  EXPECT_EQ(run(local_call("shell:open", R"({"url":"https://example.org/"})")).status, 200);
  // Refused in order: a file URL, a javascript URL, an option-like argument, and an https URL with
  // a newline.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "--help", "https://x\n"}) {
    IpcAnswer a = run(local_call("shell:open", nlohmann::json{{"url", bad}}.dump()));
    EXPECT_EQ(a.status, 400) << bad;
  }
  std::lock_guard lock(m);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/"}));
}

TEST(BridgeWithoutHandler, UnknownCommandsAreNotFound) {
  FakeApp app;
  // An empty table and no command handler: a program command gets 404 with "not found" instead of
  // an ACL refusal.
  Bridge bridge(app, PermissionTable{});
  Answers answers;
  bridge.handle(local_call("get_agent_setup_config", "{}"), answers.done());
  IpcAnswer a = answers.wait();
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "Command get_agent_setup_config not found");
}

}  // namespace
}  // namespace ruzo::desktop
