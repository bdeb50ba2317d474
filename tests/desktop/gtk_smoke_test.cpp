// One real window under Xvfb: the page API object, a program command, a
// refused built-in, an event (small and over the inline limit), a local
// file through the asset scheme inside and outside the scope.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <brotli/encode.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <httplib.h>

#include "desktop/gtk/gtk_app.h"
#include "xvfb.h"
#include "test_paths.h"

namespace ruzo::desktop {
namespace {

namespace fs = std::filesystem;

// The page sends each result as a 'report' command carrying a step and a value; the command
// handler stores these per window label, and the test checks them after run returns.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>smoke</title></head><body><div id="root"></div>
<script type="module">
const api = window.__RUZO__;
const report = (step, value) => api.invoke('report', { step, value });
try {
  await report('label', api.label);
  await report('title', api.title);
  await report('frozen', Object.isFrozen(api) && Object.isFrozen(api.window));
  await report('echo', await api.invoke('echo', { text: '你好' }));
  await api.window.close().then(() => report('close', 'allowed'), (e) => report('close', e));
  await api.invoke('missing_command').then(() => report('missing', 'ok'), (e) => report('missing', e));
  const size = await api.window.innerSize();
  await report('size', size);
  const inScope = await fetch(api.convertFileSrc(window.__IN_SCOPE__ || 'x')).then((r) => r.ok ? r.text() : 'status ' + r.status, (e) => 'error ' + e);
  await report('in_scope', inScope);
  const outScope = await fetch(api.convertFileSrc(window.__OUT_SCOPE__ || 'x')).then((r) => r.ok ? r.text() : 'status ' + r.status, (e) => 'error');
  await report('out_scope', outScope);
  let got = 0;
  // A handler that fails keeps no event from the one listening after it.
  await api.listen('ping', () => { throw new Error('handler fails'); });
  await api.listen('ping', (e) => {
    got += 1;
    report('ping' + got, typeof e.payload === 'string' ? e.payload.length : e.payload);
  });
  const calls = Array.from({ length: 40 }, (_, i) => api.invoke('slow_echo', { i }));
  const answers = await Promise.all(calls);
  await report('parallel', answers.every((a, i) => a.i === i));
  const video = document.createElement('video');
  video.muted = true;
  video.addEventListener('playing', () => report('video', 'playing'), { once: true });
  video.addEventListener('error', () => report('video', 'error ' + (video.error && video.error.code)), { once: true });
  document.body.appendChild(video);
  video.src = '/tiny.webm';
  video.play().catch(() => {});
  await report('listening', true);
  if (window.__FRAME_URL__) {
    const frame = document.createElement('iframe');
    frame.src = window.__FRAME_URL__;
    document.body.appendChild(frame);
  }
} catch (e) {
  await report('error', String(e));
}
</script></body></html>)HTML";

// An outside page: reports to its own server whether it got the page API
// and what our IPC scheme answered it.
constexpr const char* kOutsidePage = R"HTML(<!doctype html><html><body><script>
const where = new URLSearchParams(location.search).get('where');
const api = typeof window.__RUZO__ !== 'undefined';
fetch('ruzo-ipc://localhost/report', { method: 'POST', body: JSON.stringify({ step: 'outside', value: where }) })
  .then((r) => 'status ' + r.status, () => 'refused')
  .then((ipc) => fetch('/result?where=' + where + '&api=' + api + '&ipc=' + encodeURIComponent(ipc)));
</script></body></html>)HTML";

// The buffer starts at the encoder's worst-case size plus slack; size goes in as the capacity and
// comes back as the compressed length, which the resize keeps.
std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(GtkSmoke, PageApiCommandsEventsAndAssets) {
  Xvfb xvfb;
  // Without a display server the window cannot open, so the test is skipped rather than failed.
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);

  char tmpl[] = "/tmp/rv-gtk-smoke-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // canonical resolves any symlinks in the temporary path, so the file paths injected into the
  // page are the resolved paths.
  fs::path root = fs::canonical(tmpl);
  fs::path home = root / "home";
  // thumb.txt sits under home/.ruzo-vuzuz and matches the asset scope; secret.txt sits directly
  // under root and matches neither scope pattern.
  fs::create_directories(home / ".ruzo-vuzuz/uploads");
  std::ofstream(home / ".ruzo-vuzuz/uploads/thumb.txt") << "thumbnail";
  std::ofstream(root / "secret.txt") << "secret";

  // A local HTTP server serves the outside page and records, for each "where" value, whether that
  // page saw the page API and what the IPC scheme answered.
  httplib::Server server;
  std::mutex outside_mutex;
  std::map<std::string, std::string> outside;  // where -> "api=..;ipc=.."
  server.Get("/outside.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kOutsidePage, "text/html");
  });
  server.Get("/result", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(outside_mutex);
    outside[req.get_param_value("where")] =
        "api=" + req.get_param_value("api") + ";ipc=" + req.get_param_value("ipc");
    res.set_content("ok", "text/plain");
  });
  // bind_to_any_port picks a free port, so the port is only known after binding; listen_after_bind
  // blocks and therefore runs on its own thread.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server_thread([&] { server.listen_after_bind(); });
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::string page = std::string(kPage);
  std::string inject =
      "<script>window.__FRAME_URL__=" + nlohmann::json(base + "/outside.html?where=frame").dump() +
      ";window.__IN_SCOPE__=" +
      nlohmann::json((home / ".ruzo-vuzuz/uploads/thumb.txt").string()).dump() +
      ";window.__OUT_SCOPE__=" + nlohmann::json((root / "secret.txt").string()).dump() +
      ";</script>";
  // The globals are inserted before the module script so they are defined when it runs; json dump
  // turns each url or path into a quoted, escaped JavaScript string.
  page.insert(page.find("<script type=\"module\">"), inject);
  std::string packed = brotli(page);
  std::string video;
  {
    std::ifstream in(ruzo::testing::test_source_dir() / "tests/desktop/fixtures/tiny.webm",
                     std::ios::binary);
    video.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string packed_video = brotli(video);
  // Each asset gives its path, MIME type, compressed bytes, compressed length and original length.
  const EmbeddedAsset assets[] = {
      {"/index.html", "text/html", reinterpret_cast<const unsigned char*>(packed.data()),
       packed.size(), page.size()},
      {"/tiny.webm", "video/webm", reinterpret_cast<const unsigned char*>(packed_video.data()),
       packed_video.size(), video.size()}};

  AppConfig config;
  config.product_name = "RuzoVuzuz";
  config.identifier = "com.ruzovuzuz.test";
  config.version = "0.1.10";
  config.windows = {
      {"entry", WindowOptions{.url = "index.html", .title = "Zavad", .inner_size = {520, 600}}}};
  // Only window:inner_size and event:listen are granted, and only to entry and settings, so the
  // page's window.close() is refused by the ACL.
  config.permissions =
      PermissionTable({{"window:inner_size", {PermissionEntry{true, {"entry", "settings"}, {}}}},
                       {"event:listen", {PermissionEntry{true, {"entry", "settings"}, {}}}}});
  config.assets = AssetTable(assets);
  config.asset_scope = AssetScope({"$HOME/.ruzo-vuzuz/**", "**/.ruzo-vuzuz/**"}, home);
  config.data_dir = root / "webview";
  std::string icon;
  {
    std::ifstream in(ruzo::testing::test_source_dir() / "src/context/fallback-icon.png",
                     std::ios::binary);
    icon.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The span points into icon, which outlives app because both live until the test ends.
  config.default_icon_png = std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(icon.data()), icon.size());

  auto made = make_gtk_app(config);
  ASSERT_TRUE(made) << made.error();
  App& app = **made;

  std::mutex m;
  std::map<std::string, std::map<std::string, nlohmann::json>> steps;  // label -> step -> value
  // steps is written by the command handler and outside by the server thread while the poller
  // reads both, so each map is read under its own lock.
  auto finished = [&] {
    std::lock_guard lock(m);
    std::lock_guard lock2(outside_mutex);
    return steps["entry"].contains("ping2") && steps["entry"].contains("video") &&
           steps["settings"].contains("ping1") && outside.contains("window") &&
           outside.contains("frame");
  };
  app.set_command_handler([&](std::string name, nlohmann::json args, std::string label,
                              Reply reply) {
    if (name == "echo") return reply(nlohmann::json{{"echo", args}});
    // i=0 waits 200 ms and i=39 waits 5 ms, so later calls are answered first; the parallel step
    // passes only if each answer reaches the promise of its own call.
    if (name == "slow_echo") {
      // Answered from workers, later calls first.
      int i = args.value("i", 0);
      // reply and args are captured by copy because the detached thread answers after the handler
      // has returned.
      std::thread([reply, args, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 - 5 * i));
        reply(args);
      }).detach();
      return;
    }
    // Unknown commands fail with this message, which the page receives as a rejection and reports
    // as the missing step.
    if (name != "report") return reply(ruzo::fail("Command " + name + " not found"));
    std::string step = args.value("step", "");
    {
      std::lock_guard lock(m);
      steps[label][step] = args.value("value", nlohmann::json());
    }
    // After entry is listening it gets 7, then the 100 KiB broadcast, then 9; its first listener
    // throws, yet the second counts each event, giving ping1=7, ping2=102400 (the string's length)
    // and ping3=9.
    if (step == "listening" && label == "entry") {
      // A second program window (sharing the web process) and an outside one.
      EXPECT_TRUE(
          app.create_window("settings", WindowOptions{.url = "index.html", .title = "Zavad 设置"}));
      EXPECT_TRUE(
          app.create_window("dsh-web", WindowOptions{.url = base + "/outside.html?where=window"}));
      (void)app.emit_to("entry", "ping", 7);
      (void)app.emit_all("ping", std::string(100 * 1024, 'x'));
      // Behind a payload the page must fetch: still delivered after it.
      (void)app.emit_to("entry", "ping", 9);
    }
    // settings gets its own ping once its listener is set, which is the ping1=8 checked below.
    if (step == "listening" && label == "settings") (void)app.emit_to("settings", "ping", 8);
    if (step == "error") app.exit(1);
    // The report command is answered with null so the page's await resolves and its script moves
    // to the next step.
    reply(nullptr);
  });
  // The outside pages report to the server; poll for the end off the loop.
  std::thread poller([&] {
    // Polls every 100 ms for up to 600 rounds, about 60 s, then exits with 0 whether or not every
    // result arrived.
    for (int i = 0; i < 600 && !finished(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app.exit(0);
  });
  app.set_exit_handler([] {});
  auto tray = [&] {
    return app.set_tray(
        TrayOptions{.tooltip = "Zavad", .items = {{"quit", "退出"}}}, [](const std::string&) {},
        [] {});
  };
  // A bound on the whole run: a hung page fails the test instead of CTest.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  // If run has not returned within 60 s, exit(3) makes the code 3 and the test fails.
  std::thread watchdog([&] {
    std::unique_lock done_lock(done_mutex);
    if (!done_cv.wait_for(done_lock, std::chrono::seconds(60), [&] { return done; })) app.exit(3);
  });

  Result<void> tray_result;
  // The tray is set from the run body and its result is kept to be checked once run has returned.
  int code = app.run([&] { tray_result = tray(); });
  {
    std::lock_guard done_lock(done_mutex);
    // done is set under the lock and then notified, so the watchdog wakes at once instead of
    // waiting out its 60 s.
    done = true;
  }
  done_cv.notify_all();
  watchdog.join();
  poller.join();
  // stop makes the blocking listen return, so server_thread can be joined.
  server.stop();
  server_thread.join();

  EXPECT_EQ(code, 0);
  EXPECT_TRUE(tray_result) << tray_result.error();
  std::lock_guard lock(m);
  auto& entry = steps["entry"];
  EXPECT_EQ(entry["label"], "entry");
  EXPECT_EQ(entry["title"], "Zavad");
  EXPECT_EQ(entry["frozen"], true);
  EXPECT_EQ(entry["echo"], (nlohmann::json{{"echo", {{"text", "你好"}}}}));
  // window:close is absent from the permissions table, so the built-in is refused.
  EXPECT_EQ(entry["close"], "Command window:close not allowed by ACL");
  EXPECT_EQ(entry["missing"], "Command missing_command not found");
  EXPECT_EQ(entry["size"]["width"], 520);
  EXPECT_EQ(entry["in_scope"], "thumbnail");
  // The out-of-scope fetch may end in a status or an error; any answer other than the file's
  // content passes.
  EXPECT_NE(entry["out_scope"], "secret");
  EXPECT_EQ(entry["ping1"], 7);
  EXPECT_EQ(entry["ping2"], 100 * 1024);
  EXPECT_EQ(entry["ping3"], 9);
  EXPECT_FALSE(entry.contains("error")) << entry["error"];
  EXPECT_EQ(entry["video"], "playing");
  EXPECT_EQ(entry["parallel"], true);
  EXPECT_EQ(steps["settings"]["label"], "settings");
  EXPECT_EQ(steps["settings"]["title"], "Zavad 设置");
  EXPECT_EQ(steps["settings"]["ping1"], 8);
  // dsh-web loads the outside page, which has no page API and never reaches the command handler,
  // so no steps are stored for it.
  EXPECT_FALSE(steps.contains("dsh-web"));
  std::lock_guard lock2(outside_mutex);
  // Both the outside window and its frame must report api=false; the window's IPC fetch must also
  // have been refused.
  EXPECT_EQ(outside["window"].substr(0, 10), "api=false;");
  EXPECT_EQ(outside["frame"].substr(0, 10), "api=false;");
  EXPECT_NE(outside["window"].find("ipc=refused"), std::string::npos) << outside["window"];
  fs::remove_all(root);
}

}  // namespace
}  // namespace ruzo::desktop
