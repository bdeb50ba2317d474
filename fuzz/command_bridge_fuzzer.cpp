// A page's command call as the IPC scheme hands it to the bridge: the path
// naming the command, the Origin header, the invoking window and the body.
// The bridge checks origin and permissions, parses the body, runs the
// built-in operations against the recording fake application and hands
// program commands to the real dispatcher. The dispatcher's table holds every
// command of the program with its real argument readers; only the bodies are
// left out: each entry reads and checks its arguments and stops there.
//
// Input: line 1 the URL path ("/get_im_config"), line 2 the Origin header
// (an empty line: none sent), line 3 the window label, the rest the body.

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "context/capability.h"
#include "desktop/assets.h"
#include "desktop/bridge.h"
#include "desktop/fake_app.h"
#include "fuzz_support.h"
#include "shell/command_dispatcher.h"
#include "shell/command_registry.h"

namespace {

using namespace ruzo;

// The program's table with each body replaced by its argument check. Built
// once: it is never changed after start-up, in the program as here.
std::shared_ptr<const shell::CommandTable> checking_table() {
  static const std::shared_ptr<const shell::CommandTable> table = [] {
    auto real = shell::build_command_table();
    if (!real) std::abort();
    auto checking = std::make_shared<shell::CommandTable>();
    for (const shell::Command* command : (*real)->commands()) {
      if (!command->check_args) std::abort();
      shell::CommandArgsCheck check = command->check_args;
      checking->insert(shell::Command{
          command->name, command->kind, command->args,
          [check](const shell::CommandPayload& payload, shell::CommandContext&) -> shell::CommandReply {
            if (auto checked = check(payload); !checked) return fail(checked.error());
            return nlohmann::ordered_json(nullptr);
          },
          command->placement, check});
    }
    return std::shared_ptr<const shell::CommandTable>(std::move(checking));
  }();
  return table;
}

// One dispatcher, as in the program: its threads are made once, and it
// keeps nothing of a call once the call is answered.
const std::shared_ptr<shell::CommandDispatcher>& checking_dispatcher() {
  static const std::shared_ptr<shell::CommandDispatcher> dispatcher =
      std::make_shared<shell::CommandDispatcher>(checking_table(),
                                                 std::make_shared<shell::CommandContext>());
  return dispatcher;
}

const desktop::PermissionTable& permissions() {
  static const desktop::PermissionTable table = [] {
    auto resolved = context::resolve_capability(context::default_capability(),
                                                context::permission_manifests());
    if (!resolved) std::abort();
    return *resolved;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  auto [path, after_path] = fuzz::split_first_line(input);
  auto [origin, after_origin] = fuzz::split_first_line(after_path);
  auto [label, body] = fuzz::split_first_line(after_origin);

  // The file dialog answers from a thread of its own that outlives this
  // input's application; it is the one operation left out.
  if (desktop::percent_decode(path).ends_with("dialog:open")) return 0;

  desktop::FakeApp app;
  for (const char* window : {"main", "companion", "settings"}) {
    (void)app.create_window(window, desktop::WindowOptions{});
  }
  desktop::Bridge bridge(app, permissions());
  bridge.set_url_opener([](const std::string&) -> Result<void> { return {}; });
  const std::shared_ptr<shell::CommandDispatcher>& dispatcher = checking_dispatcher();
  bridge.set_command_handler([dispatcher](std::string name, nlohmann::json args,
                                          std::string window_label, desktop::Reply reply) {
    dispatcher->invoke(name, shell::CommandPayload{std::move(args)}, std::move(window_label),
                       std::move(reply));
  });

  desktop::IpcCall call;
  call.method = "POST";
  if (!origin.empty()) call.origin = std::string(origin);
  call.path = std::string(path);
  call.body = std::string(body);
  call.label = std::string(label);
  call.window_kind = desktop::PageKind::Local;
  call.page_kind = desktop::PageKind::Local;

  auto answered = std::make_shared<std::promise<desktop::IpcAnswer>>();
  std::future<desktop::IpcAnswer> answer = answered->get_future();
  bridge.handle(std::move(call), [answered](desktop::IpcAnswer reply) {
    answered->set_value(std::move(reply));
  });
  const desktop::IpcAnswer reply = answer.get();
  if (reply.status == 200 && reply.body.empty()) std::abort();
  return 0;
}
