#include "core/local_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "test_sync.h"

namespace ruzo {
namespace {

using namespace std::chrono_literals;

// The threads of this process, by id.
std::set<std::string> live_threads() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

TEST(LocalHttp, ExchangesOneAfterAnotherStartNoThreadEach) {
  // The server runs in this process, so its handler sees every thread alive
  // while an exchange and its deadline's watch are under way.
  std::mutex mutex;
  std::set<std::string> seen;
  httplib::Server server;
  server.Get("/", [&](const httplib::Request&, httplib::Response& response) {
    std::set<std::string> now = live_threads();
    {
      std::lock_guard lock(mutex);
      seen.insert(now.begin(), now.end());
    }
    response.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  ASSERT_TRUE(testing::wait_until([&] { return server.is_running(); }));

  const auto exchange = [&] {
    httplib::Request request;
    request.method = "GET";
    request.path = "/";
    return local_http_send(
        port, request, 10s, [](int) { return true; }, 1024);
  };
  // The first exchange finds every thread that is there for good: the
  // server's, the test's, the first watch's.
  ASSERT_TRUE(exchange().complete);
  std::set<std::string> before;
  {
    std::lock_guard lock(mutex);
    before = seen;
  }
  constexpr int kExchanges = 40;
  for (int i = 0; i < kExchanges; ++i) {
    const LocalHttpAnswer answer = exchange();
    ASSERT_TRUE(answer.complete) << i;
    ASSERT_EQ(answer.status, 200) << i;
    ASSERT_FALSE(answer.timed_out) << i;
  }
  server.stop();
  serving.join();

  // A thread started for each exchange's deadline would show here as one
  // new thread per exchange; kept workers show as none, or a few: a worker
  // still on its way back from the last watch when the next exchange comes
  // is not idle yet, and one more is started for it.
  std::lock_guard lock(mutex);
  std::size_t started = 0;
  for (const std::string& id : seen) started += before.contains(id) ? 0 : 1;
  EXPECT_LE(started, 4u) << "threads started over " << kExchanges << " exchanges";
}

}  // namespace
}  // namespace ruzo
