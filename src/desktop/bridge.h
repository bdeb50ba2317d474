#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/executor.h"
#include "desktop/app.h"
#include "desktop/payload_budget.h"
#include "desktop/permissions.h"

namespace ruzo::desktop {

// One POST to the IPC scheme as the backend saw it. The label and the
// kinds come from the requesting web view, never from the page.
struct IpcCall {
  std::string method;                       // "POST"
  std::optional<std::string> origin;        // the Origin header, when sent
  std::string path;                         // URL path: "/<percent-encoded name>"
  std::string body;                         // JSON arguments
  std::string label;                        // the web view's window ("" when unknown)
  PageKind window_kind = PageKind::Remote;  // what the window was made for
  PageKind page_kind = PageKind::Remote;    // what the view shows right now
};

struct IpcAnswer {
  int status = 200;
  std::string body;  // JSON on 200, the error text otherwise
  std::string content_type = "application/json";
};

// The native half of the page bridge: origin and permission checks, the
// built-in operations ("window:*", "event:*", "dialog:open", "shell:open")
// run against the App, and program commands handed to the command handler.
// It also keeps which events each window's page listens for.
//
// `handle` runs on the event-loop thread; `done` is called exactly once,
// from any thread (dialogs and program commands answer from workers).
struct BuiltinCall;
class BuiltinTable;

class Bridge {
 public:
  using Done = std::function<void(IpcAnswer)>;
  using UrlOpener = std::function<Result<void>(const std::string& url)>;

  // `workers` run what waits (a dialog, opening a URL); none: a pool of the
  // bridge's own.
  Bridge(App& app, PermissionTable table, std::shared_ptr<ThreadExecutor> workers = nullptr);

  void set_command_handler(CommandHandler handler);
  // Replaces xdg-open (tests).
  void set_url_opener(UrlOpener opener);

  void handle(IpcCall call, Done done);

  // Listeners of a window's page. Any thread.
  bool listens(const std::string& label, const std::string& event) const;
  // Every event the page of `label` listens for right now (one look for a
  // whole batch of events). Any thread.
  std::set<std::string> listened(const std::string& label) const;
  // The page was replaced (navigation, reload, window gone): its listeners
  // and the payloads it did not fetch go. Any thread.
  void reset_page(const std::string& label);

  // Payloads too large to evaluate inline wait here until the page of
  // `label` fetches them once with "event:fetch", in the order it was handed
  // them. An entry of a live page is never dropped, however many wait: the
  // stash's bytes count in the payload budget, which holds the producer
  // back instead. Any thread.
  std::uint64_t stash_payload(const std::string& label, std::string payload_json);

  // The bytes of event payloads not delivered yet: the stash's, and those
  // the backend queued for delivery. Any thread.
  PayloadBudget& payload_budget() { return m_budget; }

  const PermissionTable& permissions() const { return m_table; }

  // The built-in operation names the bridge answers.
  static const std::vector<std::string>& builtin_names();

  // Whether a call comes from our own page in a window made for it. Any
  // thread. The backend asks before reading a body, so an outside frame
  // cannot make the program buffer one.
  static bool from_our_page(const IpcCall& call);

 private:
  Result<nlohmann::json> run_builtin(const std::string& name, const nlohmann::json& args,
                                     const std::string& label, bool& answered_later,
                                     const Done& done);
  static const BuiltinTable& builtins();
  // The bodies of the built-ins that keep state or answer later.
  Result<nlohmann::json> count_listener(const std::string& label, const std::string& event,
                                        int step);
  Result<nlohmann::json> open_dialog_later(BuiltinCall& call, const OpenDialogOptions& options);
  Result<nlohmann::json> open_url_later(BuiltinCall& call, const std::string& url);

  App& m_app;
  PermissionTable m_table;
  CommandHandler m_handler;
  UrlOpener m_opener;
  std::shared_ptr<ThreadExecutor> m_workers;

  mutable std::mutex m_mutex;
  std::map<std::string, std::map<std::string, int>> m_listeners;  // label -> event -> count
  struct Stashed {
    std::string label;
    std::string payload;
  };
  std::map<std::uint64_t, Stashed> m_stash;
  std::uint64_t m_next_stash = 1;
  PayloadBudget m_budget;
};

// "Command {} not allowed by ACL" answers 403, other failures 400.
IpcAnswer error_answer(int status, std::string text);

// The default URL opener: http, https and mailto only, `xdg-open URL`
// without a shell; waits for xdg-open on the calling thread.
Result<void> open_url_with_system(const std::string& url);

}  // namespace ruzo::desktop
