// GUI runs that need a process each: page storage written in one run is
// there in the next, a dialog open at exit still answers its worker, page
// requests the workers refuse are answered, and a command answering after
// the App is gone touches nothing of it. Each run forks before any GTK call.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <brotli/encode.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/gtk/gtk_app.h"
#include "xvfb.h"

namespace ruzo::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
const api = window.__RUZO__;
const phase = new URLSearchParams(location.search).get('phase');
if (phase === 'write') localStorage.setItem('ruzo-storage-test', 'persisted');
api.invoke('report', { value: localStorage.getItem('ruzo-storage-test') });
</script></body></html>)HTML";

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Runs `body` in a child process and answers its exit status; a child
// that hangs is stopped after a deadline.
int run_in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -2;
}

// One program window; the exit status says what the page reported
// (0: the stored value, 1: anything else, 2: setup).
int run_phase(const fs::path& data_dir, const std::string& phase) {
  return run_in_child([&] {
    std::string page = kPage;
    std::string packed = brotli(page);
    const EmbeddedAsset assets[] = {{"/index.html", "text/html",
                                     reinterpret_cast<const unsigned char*>(packed.data()),
                                     packed.size(), page.size()}};
    AppConfig config;
    config.windows = {{"entry", WindowOptions{.url = "index.html?phase=" + phase}}};
    config.assets = AssetTable(assets);
    config.data_dir = data_dir;
    auto made = make_gtk_app(config);
    if (!made) return 2;
    App& app = **made;
    app.set_command_handler([&app](std::string, nlohmann::json args, std::string, Reply reply) {
      reply(nullptr);
      app.exit(args.value("value", nlohmann::json()) == "persisted" ? 0 : 1);
    });
    std::thread([&app] {
      std::this_thread::sleep_for(std::chrono::seconds(45));
      app.exit(3);
    }).detach();
    return app.run(nullptr);
  });
}

TEST(GtkStorage, LocalStorageOutlivesTheProcess) {
  Xvfb xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  char tmpl[] = "/tmp/rv-storage-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path data = fs::path(tmpl) / "webview";

  EXPECT_EQ(run_phase(data, "read"), 1);  // nothing stored yet
  EXPECT_EQ(run_phase(data, "write"), 0);
  EXPECT_EQ(run_phase(data, "read"), 0);
  fs::remove_all(tmpl);
}

// A dialog still open at exit answers its waiting worker instead of
// leaving it blocked; on the event-loop thread the dialog refuses to wait.
TEST(GtkDialog, OpenDialogIsSettledAtExit) {
  Xvfb xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  int code = run_in_child([] {
    auto made = make_gtk_app(AppConfig{});
    if (!made) return 2;
    App& app = **made;
    std::string worker_answer;
    std::thread worker;
    bool refused_on_loop = false;
    int rc = app.run([&] {
      refused_on_loop = !app.open_dialog(OpenDialogOptions{.title = "选择文件"});
      worker = std::thread([&] {
        std::thread([&app] {
          std::this_thread::sleep_for(std::chrono::seconds(2));
          app.exit(0);
        }).detach();
        auto answer = app.open_dialog(OpenDialogOptions{.title = "选择文件", .directory = true});
        worker_answer = answer ? "answered" : answer.error();
      });
    });
    worker.join();
    if (rc != 0 || !refused_on_loop) return 3;
    return worker_answer == App::kLoopStopped ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
}

// Requests the schemes hand to the workers (a large page file, a local
// file) are answered 503 when the workers refuse them, instead of a load
// that never ends.
constexpr const char* kRefusedPage = R"HTML(<!doctype html><html><body><script>
const api = window.__RUZO__;
const status = (url) => fetch(url).then((r) => r.status, (e) => 'error ' + e);
Promise.all([status('/large.txt'), status(api.convertFileSrc('/tmp/.ruzo-vuzuz/thumb.png'))])
  .then(([large, local]) => api.invoke('report', { large, local }));
</script></body></html>)HTML";

TEST(GtkSchemes, RequestsTheWorkersRefuseAreAnswered) {
  Xvfb xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  char tmpl[] = "/tmp/rv-refused-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path data = fs::path(tmpl) / "webview";
  // 0: both answered 503; 1: another answer; 3: no answer in time.
  const int code = run_in_child([&] {
    const std::string page = kRefusedPage;
    const std::string packed_page = brotli(page);
    // Over the size the page scheme decompresses on the loop.
    const std::string large(300 * 1024, 'x');
    const std::string packed_large = brotli(large);
    const EmbeddedAsset assets[] = {
        {"/index.html", "text/html", reinterpret_cast<const unsigned char*>(packed_page.data()),
         packed_page.size(), page.size()},
        {"/large.txt", "text/plain", reinterpret_cast<const unsigned char*>(packed_large.data()),
         packed_large.size(), large.size()}};
    AppConfig config;
    config.windows = {{"entry", WindowOptions{.url = "index.html"}}};
    config.assets = AssetTable(assets);
    config.asset_scope = AssetScope({"**/.ruzo-vuzuz/**"}, "/tmp");
    config.data_dir = data;
    auto workers = std::make_shared<GrowingThreadPool>();
    workers->shutdown();
    config.workers = workers;
    auto made = make_gtk_app(config);
    if (!made) return 2;
    App& app = **made;
    app.set_command_handler([&app](std::string, nlohmann::json args, std::string, Reply reply) {
      reply(nullptr);
      app.exit(args == nlohmann::json{{"large", 503}, {"local", 503}} ? 0 : 1);
    });
    std::thread([&app] {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      app.exit(3);
    }).detach();
    return app.run(nullptr);
  });
  EXPECT_EQ(code, 0);
  fs::remove_all(tmpl);
}

// A command may answer after its window and the App are gone (a body that
// ran past the exit): the answer is dropped without reading the App.
TEST(GtkSchemes, AnAnswerAfterTheAppIsGoneIsDropped) {
  Xvfb xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  char tmpl[] = "/tmp/rv-late-answer-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path data = fs::path(tmpl) / "webview";
  // 0: the late answer was dropped; 4: the call never came; anything else
  // (the address checker stopping the child) a read of the App.
  const int code = run_in_child([&] {
    const std::string page = kPage;
    const std::string packed = brotli(page);
    const EmbeddedAsset assets[] = {{"/index.html", "text/html",
                                     reinterpret_cast<const unsigned char*>(packed.data()),
                                     packed.size(), page.size()}};
    AppConfig config;
    config.windows = {{"entry", WindowOptions{.url = "index.html?phase=read"}}};
    config.assets = AssetTable(assets);
    config.data_dir = data;
    Reply late;
    auto made = make_gtk_app(config);
    if (!made) return 2;
    std::unique_ptr<App> app = std::move(*made);
    app->set_command_handler([&late, &app](std::string, nlohmann::json, std::string, Reply reply) {
      late = std::move(reply);
      app->exit(0);
    });
    std::thread([&app] {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      app->exit(3);
    }).detach();
    if (app->run(nullptr) != 0 || !late) return 4;
    app.reset();
    late(nlohmann::ordered_json{{"answered", "late"}});
    return 0;
  });
  EXPECT_EQ(code, 0);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace ruzo::desktop
