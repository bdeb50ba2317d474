// What the command handler adds to a trivial synchronous command: matching
// the name among all 94 (in the busiest length group), reading the argument
// into a typed value, running the body and serialising the reply, against a
// direct call of the same body. A second line adds the hop to the command
// thread and back, as the bridge sees it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/json_util.h"
#include "shell/command_dispatcher.h"
#include "shell/command_registry.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ruzo::shell;

// 18 bytes long: the length group with the most names, so matching does its
// largest number of comparisons.
constexpr const char* NAME = "bench_echo_limit_x";

auto trivial_body = [](CommandContext&, std::uint64_t limit) { return limit; };

template <class Work>
double seconds_for(int iterations, Work work) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) work(i);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  auto table = std::make_shared<CommandTable>();
  register_all_commands(*table);
  table->add(NAME, CommandKind::Synchronous, args(CountOr{"limit", 200, 1, 500}), trivial_body);
  if (!table->finish()) return 1;

  CommandContext context;
  const CommandPayload payload = nlohmann::json{{"limit", 37}};
  constexpr int ITERATIONS = 200000;
  volatile std::uint64_t sink = 0;

  const double direct = seconds_for(ITERATIONS, [&](int i) {
    sink = sink + trivial_body(context, 37 + static_cast<std::uint64_t>(i & 1));
  });
  const double direct_serialised = seconds_for(ITERATIONS, [&](int i) {
    const nlohmann::ordered_json reply =
        trivial_body(context, 37 + static_cast<std::uint64_t>(i & 1));
    sink = sink + ruzo::dump_compact(reply).size();
  });
  const double handled = seconds_for(ITERATIONS, [&](int) {
    const Command* command = table->find(NAME);
    const CommandReply reply = command->entry(payload, context);
    sink = sink + ruzo::dump_compact(*reply).size();
  });

  CommandDispatcher dispatcher(table, std::make_shared<CommandContext>());
  constexpr int ROUND_TRIPS = 20000;
  std::mutex mutex;
  std::condition_variable answered;
  int replies = 0;
  const double dispatched = seconds_for(ROUND_TRIPS, [&](int) {
    dispatcher.invoke(NAME, payload, "bench", [&](CommandReply reply) {
      const auto size = ruzo::dump_compact(*reply).size();
      std::lock_guard lock(mutex);
      sink = sink + size;
      ++replies;
      answered.notify_one();
    });
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return replies > 0; });
    replies = 0;
  });

  const double per_direct = direct / ITERATIONS * 1e9;
  const double per_direct_serialised = direct_serialised / ITERATIONS * 1e9;
  const double per_handled = handled / ITERATIONS * 1e9;
  const double per_dispatched = dispatched / ROUND_TRIPS * 1e9;
  std::printf("%-44s %10.1f ns\n", "direct body call", per_direct);
  std::printf("%-44s %10.1f ns\n", "direct body call + serialise", per_direct_serialised);
  std::printf("%-44s %10.1f ns  ratio %.1f (vs direct + serialise %.2f)\n",
              "handler: match, read, run, serialise", per_handled, per_handled / per_direct,
              per_handled / per_direct_serialised);
  std::printf("%-44s %10.1f ns  ratio %.1f\n", "dispatcher round trip via the command thread",
              per_dispatched, per_dispatched / per_direct);
  return sink == 0 ? 1 : 0;
}
