/*
 * Answers the IPC requests of the program's own pages. handle checks the origin, method and
 * permission table, then sends each command either to a table of built-in window, event, dialog
 * and shell operations or to the program's command handler; every answer leaves through a wrapper
 * that delivers only the first one. Built-ins read typed arguments from the call's object and may
 * answer later from a worker thread for blocking work. Per-window listener counts and stashed
 * event payloads share one mutex, and stashed bytes are counted against a budget that a page's
 * fetch or reset releases.
 */
#include "desktop/bridge.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>

#include "core/json_util.h"
#include "desktop/assets.h"
#include "desktop/validation.h"

// Handed to posix_spawnp so the opener process inherits this process's environment.
extern char** environ;

namespace ruzo::desktop {
namespace {

// The payload bytes queued for the pages and stashed unfetched beyond which
// the socket reader waits: the bound the outbound queue and a peer's answer
// have too, far above what ordinary pushes ever leave waiting.
constexpr std::size_t kMaxHeldEventBytes = 64u * 1024u * 1024u;

// Thrown by the argument readers and by built-in bodies; handle turns it into a 400 answer with
// this text.
struct ArgError {
  std::string text;
};

std::string invalid_args(const std::string& name, const std::string& what) {
  return "invalid args for command " + name + ": " + what;
}

// Rejects a missing key, a non-number and NaN or infinity alike, each with its own message.
double number_arg(const nlohmann::json& args, const char* key, const std::string& name) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number())
    throw ArgError{invalid_args(name, std::string("`") + key + "` must be a number")};
  double v = it->get<double>();
  if (!std::isfinite(v))
    throw ArgError{invalid_args(name, std::string("`") + key + "` must be finite")};
  return v;
}

bool bool_arg(const nlohmann::json& args, const char* key, const std::string& name) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean())
    throw ArgError{invalid_args(name, std::string("`") + key + "` must be a boolean")};
  return it->get<bool>();
}

std::string string_arg(const nlohmann::json& args, const char* key, const std::string& name) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    throw ArgError{invalid_args(name, std::string("`") + key + "` must be a string")};
  return it->get<std::string>();
}

// X11 keeps window sizes and positions in 16 bits: a larger value would
// wrap on its way to the window system.
constexpr double kMaxDevicePixels = 32767;

// A size or position the window system can take, in device pixels.
void check_device_pixels(double value, double scale, const char* key, const std::string& name) {
  // Checked after scaling, so a logical 20000 at scale 2 is 40000 device pixels and is refused;
  // the absolute value bounds negative positions too.
  const double device = value * scale;
  if (!std::isfinite(device) || std::fabs(device) > kMaxDevicePixels) {
    throw ArgError{
        invalid_args(name, std::string("`") + key + "` must be within 32767 device pixels")};
  }
}

std::string unit_arg(const nlohmann::json& args, const std::string& name) {
  std::string type = string_arg(args, "type", name);
  if (type != "Logical" && type != "Physical")
    throw ArgError{invalid_args(name, "`type` must be Logical or Physical")};
  return type;
}

// Converts an App result to the answer's JSON: positions and sizes through to_json, an optional
// monitor to an object or null, a monitor list to an array, any other value as it is.
template <class T>
Result<nlohmann::json> as_json(Result<T> r) {
  if (!r) return fail(r.error());
  if constexpr (std::is_same_v<T, PhysicalPosition> || std::is_same_v<T, PhysicalSize>) {
    return to_json(*r);
  } else if constexpr (std::is_same_v<T, std::optional<Monitor>>) {
    return r->has_value() ? to_json(**r) : nlohmann::json(nullptr);
  } else if constexpr (std::is_same_v<T, std::vector<Monitor>>) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : *r) list.push_back(to_json(m));
    return list;
  } else {
    return nlohmann::json(*r);
  }
}

// A successful void operation answers JSON null.
Result<nlohmann::json> as_json(Result<void> r) {
  if (!r) return fail(r.error());
  return nlohmann::json(nullptr);
}

// Fields with the wrong type are skipped and keep their defaults; only a non-object options value
// or filter entry is an error.
OpenDialogOptions dialog_options(const nlohmann::json& args, const std::string& name) {
  // The page passes its options as {options: {...}} or flat.
  const nlohmann::json& o = args.contains("options") ? args["options"] : args;
  if (!o.is_object()) throw ArgError{invalid_args(name, "`options` must be an object")};
  OpenDialogOptions out;
  if (auto it = o.find("title"); it != o.end() && it->is_string())
    out.title = it->get<std::string>();
  if (auto it = o.find("multiple"); it != o.end() && it->is_boolean())
    out.multiple = it->get<bool>();
  if (auto it = o.find("directory"); it != o.end() && it->is_boolean())
    out.directory = it->get<bool>();
  if (auto it = o.find("defaultPath"); it != o.end() && it->is_string())
    out.default_path = it->get<std::string>();
  if (auto it = o.find("filters"); it != o.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) throw ArgError{invalid_args(name, "a filter must be an object")};
      DialogFilter filter;
      if (auto n = f.find("name"); n != f.end() && n->is_string())
        filter.name = n->get<std::string>();
      if (auto e = f.find("extensions"); e != f.end() && e->is_array()) {
        for (const auto& ext : *e) {
          if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
        }
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

// A cancelled dialog and an empty selection both give null; otherwise an array when several paths
// were allowed, else just the first path.
nlohmann::json dialog_answer_json(const DialogAnswer& answer, bool multiple) {
  if (!answer || answer->empty()) return nullptr;
  if (multiple) return *answer;
  return answer->front();
}

bool is_openable_url(const std::string& url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return starts("http://") || starts("https://") || starts("mailto:");
}

// The readers of a built-in's arguments: each reads one typed value from
// the call's object, or throws the argument error the page sees.
struct NumberArg {
  const char* key;
  // Each reader takes the command name only to put it into the error text.
  double read(const nlohmann::json& a, const std::string& name) const {
    return number_arg(a, key, name);
  }
};
struct FlagArg {
  const char* key;
  bool read(const nlohmann::json& a, const std::string& name) const {
    return bool_arg(a, key, name);
  }
};
struct TextArg {
  const char* key;
  std::string read(const nlohmann::json& a, const std::string& name) const {
    return string_arg(a, key, name);
  }
};
// "Logical" or "Physical".
struct UnitArg {
  std::string read(const nlohmann::json& a, const std::string& name) const {
    return unit_arg(a, name);
  }
};
// An event's payload: any value, null when absent.
struct PayloadArg {
  nlohmann::json read(const nlohmann::json& a, const std::string&) const {
    // A missing payload key gives a null payload instead of an error.
    return a.value("payload", nlohmann::json());
  }
};
struct DialogArg {
  OpenDialogOptions read(const nlohmann::json& a, const std::string& name) const {
    return dialog_options(a, name);
  }
};

// Bundles the reader specs for BuiltinTable::add; args() with no specs is for operations without
// arguments.
template <class... Specs>
std::tuple<Specs...> args(Specs... specs) {
  return std::tuple<Specs...>(specs...);
}

}  // namespace

// One built-in call as its body sees it. A body that answers later (from a
// worker) sets `later` and calls `done` itself.
struct BuiltinCall {
  // These references point into handle's own frame and are valid only while the body runs; a body
  // that answers later must copy `done` into its task.
  Bridge& bridge;
  const std::string& name;
  const std::string& label;
  const Bridge::Done& done;
  bool later = false;
};

// The built-in operations by name, each registered with its typed
// arguments and its body. Built once, then only read, from any thread.
class BuiltinTable {
 public:
  using Entry = std::function<Result<nlohmann::json>(BuiltinCall&, const nlohmann::json& args)>;

  // Wraps the body in an entry that runs every reader and then the body with the values read;
  // names are also kept in registration order for builtin_names.
  template <class... Specs, class Body>
  void add(std::string name, std::tuple<Specs...> specs, Body body) {
    m_names.push_back(name);
    m_entries.emplace(
        std::move(name),
        [specs, body](BuiltinCall& call, const nlohmann::json& a) -> Result<nlohmann::json> {
          // A braced list reads the arguments left to right.
          auto values = std::apply(
              [&](const auto&... spec) {
                // A reader's throw stops the entry here, so the body never runs and the first
                // failing argument is the one reported.
                return std::tuple<decltype(spec.read(a, call.name))...>{spec.read(a, call.name)...};
              },
              specs);
          return std::apply([&](auto&... value) { return body(call, value...); }, values);
        });
  }

  // Returns null for a name not registered.
  const Entry* find(const std::string& name) const {
    auto it = m_entries.find(name);
    return it == m_entries.end() ? nullptr : &it->second;
  }
  std::vector<std::string> names() const { return m_names; }

 private:
  std::map<std::string, Entry> m_entries;
  std::vector<std::string> m_names;
};

// Error answers carry their text as plain UTF-8 text.
IpcAnswer error_answer(int status, std::string text) {
  return IpcAnswer{status, std::move(text), "text/plain; charset=utf-8"};
}

// The default URL opener: it checks the URL again, spawns xdg-open by PATH lookup and blocks until
// it exits, retrying a wait interrupted by a signal; a spawn failure, a death by signal or a
// nonzero exit is an error.
Result<void> open_url_with_system(const std::string& url) {
  if (!is_openable_url(url)) return fail("url not allowed: " + url);
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(std::string("xdg-open: ") + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("xdg-open: ") + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("xdg-open failed");
  return {};
}

// Without given workers the bridge makes its own pool; the budget bounds the stashed payload
// bytes.
Bridge::Bridge(App& app, PermissionTable table, std::shared_ptr<ThreadExecutor> workers)
    : m_app(app),
      m_table(std::move(table)),
      m_opener(open_url_with_system),
      m_workers(workers ? std::move(workers) : std::make_shared<GrowingThreadPool>()),
      m_budget(kMaxHeldEventBytes) {}

void Bridge::set_command_handler(CommandHandler handler) {
  m_handler = std::move(handler);
}

// open_url_later copies the opener when each request arrives, so a replacement affects only later
// requests.
void Bridge::set_url_opener(UrlOpener opener) {
  m_opener = std::move(opener);
}

// Copied once from the built-in table, in registration order.
const std::vector<std::string>& Bridge::builtin_names() {
  static const std::vector<std::string> names = builtins().names();
  return names;
}

// A count that has fallen back to zero still has an entry but counts as not listening.
bool Bridge::listens(const std::string& label, const std::string& event) const {
  std::lock_guard lock(m_mutex);
  auto it = m_listeners.find(label);
  if (it == m_listeners.end()) return false;
  auto e = it->second.find(event);
  return e != it->second.end() && e->second > 0;
}

std::set<std::string> Bridge::listened(const std::string& label) const {
  std::set<std::string> events;
  std::lock_guard lock(m_mutex);
  auto it = m_listeners.find(label);
  if (it == m_listeners.end()) return events;
  for (const auto& [event, count] : it->second) {
    if (count > 0) events.insert(event);
  }
  return events;
}

// Drops the window's listener counts and its unfetched payloads; the released bytes go back to the
// budget only after the mutex is let go.
void Bridge::reset_page(const std::string& label) {
  std::size_t released = 0;
  {
    std::lock_guard lock(m_mutex);
    m_listeners.erase(label);
    std::erase_if(m_stash, [&](const auto& item) {
      if (item.second.label != label) return false;
      released += item.second.payload.size();
      return true;
    });
  }
  m_budget.release(released);
}

// Stash ids come from one increasing counter; the caller hands the id to the page, which fetches
// the payload with "event:fetch".
std::uint64_t Bridge::stash_payload(const std::string& label, std::string payload_json) {
  // Counted before the entry is visible: a fetch or a reset of the page may
  // release it as soon as the lock is let go.
  const std::size_t bytes = payload_json.size();
  m_budget.hold(bytes);
  try {
    std::lock_guard lock(m_mutex);
    const std::uint64_t id = m_next_stash++;
    m_stash.emplace(id, Stashed{label, std::move(payload_json)});
    return id;
  } catch (...) {
    // No entry was made, so nothing would ever release these bytes, and the
    // producer would wait on them for good.
    m_budget.release(bytes);
    throw;
  }
}

// All five conditions are required: an origin present and equal to the page origin, a local
// window, a local page and a non-empty label.
bool Bridge::from_our_page(const IpcCall& call) {
  return call.origin && *call.origin == kPageOrigin && call.window_kind == PageKind::Local &&
         call.page_kind == PageKind::Local && !call.label.empty();
}

void Bridge::handle(IpcCall call, Done done) {
  // Every request is settled exactly once, whoever answers it and when.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  // The atomic exchange lets exactly one caller through, even when a worker and this thread answer
  // the same request.
  Done once = [settled, done = std::move(done)](IpcAnswer answer) {
    if (!settled->exchange(true)) done(std::move(answer));
  };

  // The path is "/" followed by the percent-encoded name; the name itself is
  // kept exactly as sent, so "/app_exit" or "app_exit?x" is no command.
  std::string name = percent_decode(call.path);
  // Only one leading slash is removed, so "/event%3Alisten" becomes "event:listen" while "//x"
  // keeps "/x" as its name and matches nothing.
  if (!name.empty() && name.front() == '/') name.erase(0, 1);

  // Only our own pages, in windows made for them, reach any command.
  if (!from_our_page(call)) return once(error_answer(403, not_allowed_text(name)));
  if (call.method != "POST") return once(error_answer(405, "method not allowed"));
  if (name.empty()) return once(error_answer(404, "Command  not found"));

  // A program command gets the payload as sent: its argument reader decides
  // what a value that is no object means (no keys). The built-in operations
  // read only objects.
  nlohmann::json payload = nlohmann::json::object();
  // An empty body counts as an empty object; a body that is not valid JSON is answered 400 before
  // any command runs.
  if (!call.body.empty()) {
    auto parsed = parse_json(call.body);
    if (!parsed) return once(error_answer(400, invalid_args(name, parsed.error())));
    payload = std::move(*parsed);
  }
  // A non-object payload gives built-ins an empty object, so they answer with the error for their
  // first missing argument.
  const nlohmann::json args = payload.is_object() ? payload : nlohmann::json::object();

  // The page fetching a large event payload: part of event delivery, which
  // every listening page already passed the permission check for.
  if (name == "event:fetch") {
    auto id = args.find("id");
    if (id == args.end() || !id->is_number_unsigned())
      return once(error_answer(400, invalid_args(name, "`id`")));
    IpcAnswer answer{200, "", "application/json"};
    {
      std::lock_guard lock(m_mutex);
      auto it = m_stash.find(id->get<std::uint64_t>());
      if (it == m_stash.end() || it->second.label != call.label)
        return once(error_answer(404, "event payload gone"));
      answer.body = std::move(it->second.payload);
      m_stash.erase(it);
    }
    m_budget.release(answer.body.size());
    return once(std::move(answer));
  }

  // Checked after event:fetch and before both built-ins and program commands.
  if (auto allowed = m_table.check(name, call.label, PageKind::Local); !allowed) {
    return once(error_answer(403, allowed.error()));
  }

  // Argument errors and other exceptions from a built-in become a 400 answer; a synchronous result
  // becomes 200 with compact JSON.
  if (is_builtin_command(name)) {
    bool later = false;
    Result<nlohmann::json> result = fail("");
    try {
      result = run_builtin(name, args, call.label, later, once);
    } catch (const ArgError& e) {
      result = fail(e.text);
    } catch (const std::exception& e) {
      result = fail(e.what());
    }
    // The body has posted work that will answer through `once`, so nothing is answered here.
    if (later) return;
    if (!result) return once(error_answer(400, result.error()));
    return once(IpcAnswer{200, dump_compact(*result), "application/json"});
  }

  // The program's handler gets the payload as parsed, which may not be an object; an exception it
  // throws before returning is answered 500, while an error it reports through the callback
  // becomes 400.
  if (!m_handler) return once(error_answer(404, "Command " + name + " not found"));
  try {
    m_handler(name, std::move(payload), call.label, [once](Result<nlohmann::ordered_json> r) {
      if (!r) return once(error_answer(400, r.error()));
      once(IpcAnswer{200, dump_reply(*r), "application/json"});
    });
  } catch (const std::exception& e) {
    once(error_answer(500, e.what()));
  }
}

// `later` reports whether the body took over answering; handle returns without an answer in that
// case.
Result<nlohmann::json> Bridge::run_builtin(const std::string& name, const nlohmann::json& args,
                                           const std::string& label, bool& later,
                                           const Done& done) {
  const BuiltinTable::Entry* entry = builtins().find(name);
  if (entry == nullptr) return fail("Command " + name + " not found");
  BuiltinCall call{*this, name, label, done};
  Result<nlohmann::json> result = (*entry)(call, args);
  later = call.later;
  return result;
}

// The built-in operations, each with its arguments read in declared order
// into typed values (the first failure is the one reported) and a body over
// those values.
const BuiltinTable& Bridge::builtins() {
  // A function-local static, so the table is built once, even with concurrent first calls, and
  // only read afterwards.
  static const BuiltinTable table = [] {
    BuiltinTable t;
    // Gives the bodies access to the bridge's private App reference.
    auto app = [](BuiltinCall& call) -> App& { return call.bridge.m_app; };
    t.add("window:scale_factor", args(),
          [=](BuiltinCall& c) { return as_json(app(c).scale_factor(c.label)); });
    t.add("window:inner_position", args(),
          [=](BuiltinCall& c) { return as_json(app(c).inner_position(c.label)); });
    t.add("window:outer_position", args(),
          [=](BuiltinCall& c) { return as_json(app(c).outer_position(c.label)); });
    t.add("window:inner_size", args(),
          [=](BuiltinCall& c) { return as_json(app(c).inner_size(c.label)); });
    t.add("window:outer_size", args(),
          [=](BuiltinCall& c) { return as_json(app(c).outer_size(c.label)); });
    t.add("window:current_monitor", args(),
          [=](BuiltinCall& c) { return as_json(app(c).current_monitor(c.label)); });
    t.add("window:primary_monitor", args(),
          [=](BuiltinCall& c) { return as_json(app(c).primary_monitor()); });
    t.add("window:available_monitors", args(),
          [=](BuiltinCall& c) { return as_json(app(c).available_monitors()); });
    // Logical sizes are checked at the window's scale factor, or 1.0 when it cannot be read;
    // physical sizes are rounded, so 1280.4 by 720.6 becomes 1280 by 721.
    t.add("window:set_size", args(UnitArg{}, NumberArg{"width"}, NumberArg{"height"}),
          [=](BuiltinCall& c, const std::string& type, double w, double h) {
            if (w < 0 || h < 0) throw ArgError{invalid_args(c.name, "negative size")};
            const double scale =
                type == "Logical" ? app(c).scale_factor(c.label).value_or(1.0) : 1.0;
            check_device_pixels(w, scale, "width", c.name);
            check_device_pixels(h, scale, "height", c.name);
            if (type == "Logical") return as_json(app(c).set_size(c.label, LogicalSize{w, h}));
            return as_json(
                app(c).set_size(c.label, PhysicalSize{static_cast<std::uint32_t>(std::lround(w)),
                                                      static_cast<std::uint32_t>(std::lround(h))}));
          });
    // Unlike sizes, negative positions are allowed as long as they stay within the device-pixel
    // bound.
    t.add("window:set_position", args(UnitArg{}, NumberArg{"x"}, NumberArg{"y"}),
          [=](BuiltinCall& c, const std::string& type, double x, double y) {
            const double scale =
                type == "Logical" ? app(c).scale_factor(c.label).value_or(1.0) : 1.0;
            check_device_pixels(x, scale, "x", c.name);
            check_device_pixels(y, scale, "y", c.name);
            if (type == "Logical")
              return as_json(app(c).set_position(c.label, LogicalPosition{x, y}));
            return as_json(app(c).set_position(
                c.label, PhysicalPosition{static_cast<std::int32_t>(std::lround(x)),
                                          static_cast<std::int32_t>(std::lround(y))}));
          });
    t.add("window:start_dragging", args(),
          [=](BuiltinCall& c) { return as_json(app(c).start_dragging(c.label)); });
    t.add("window:set_ignore_cursor_events", args(FlagArg{"ignore"}),
          [=](BuiltinCall& c, bool ignore) {
            return as_json(app(c).set_ignore_cursor_events(c.label, ignore));
          });
    t.add("window:close", args(), [=](BuiltinCall& c) { return as_json(app(c).close(c.label)); });
    t.add("window:is_visible", args(),
          [=](BuiltinCall& c) { return as_json(app(c).is_visible(c.label)); });
    t.add("window:is_focused", args(),
          [=](BuiltinCall& c) { return as_json(app(c).is_focused(c.label)); });
    // Counted per window and event, so a page that listens twice must unlisten twice before it
    // stops receiving the event.
    t.add("event:listen", args(TextArg{"event"}), [](BuiltinCall& c, const std::string& event) {
      return c.bridge.count_listener(c.label, event, +1);
    });
    t.add("event:unlisten", args(TextArg{"event"}), [](BuiltinCall& c, const std::string& event) {
      return c.bridge.count_listener(c.label, event, -1);
    });
    t.add("event:emit", args(TextArg{"event"}, PayloadArg{}),
          [=](BuiltinCall& c, const std::string& event, const nlohmann::json& payload) {
            return as_json(app(c).emit_all(event, payload));
          });
    t.add("event:emit_to", args(TextArg{"target"}, TextArg{"event"}, PayloadArg{}),
          [=](BuiltinCall& c, const std::string& target, const std::string& event,
              const nlohmann::json& payload) {
            return as_json(app(c).emit_to(target, event, payload));
          });
    // Answered later from a worker; see open_dialog_later.
    t.add("dialog:open", args(DialogArg{}), [](BuiltinCall& c, const OpenDialogOptions& options) {
      return c.bridge.open_dialog_later(c, options);
    });
    t.add("shell:open", args(TextArg{"url"}),
          [](BuiltinCall& c, const std::string& url) { return c.bridge.open_url_later(c, url); });
    return t;
  }();
  return table;
}

// The event name is validated before the lock; an unlisten never takes a count below zero but may
// leave a zero entry behind.
Result<nlohmann::json> Bridge::count_listener(const std::string& label, const std::string& event,
                                              int step) {
  if (!is_valid_event_name(event)) return fail(kInvalidEventName);
  std::lock_guard lock(m_mutex);
  int& count = m_listeners[label][event];
  if (step > 0) {
    ++count;
  } else if (count > 0) {
    --count;
  }
  return nlohmann::json(nullptr);
}

// The task holds copies of the options and of `done`, since the call's references die when handle
// returns; if the workers refuse the task, `later` stays false and handle answers the loop-stopped
// error at once.
Result<nlohmann::json> Bridge::open_dialog_later(BuiltinCall& call,
                                                 const OpenDialogOptions& options) {
  // The dialog waits for the user; only a worker may wait.
  App* app = &m_app;
  call.later = m_workers->post([app, options, done = call.done] {
    Result<DialogAnswer> answer = fail("dialog failed");
    try {
      answer = app->open_dialog(options);
    } catch (const std::exception& e) {
      // Any exception from the dialog becomes a 400 answer instead of escaping the worker.
      answer = fail(e.what());
    }
    if (!answer) return done(error_answer(400, answer.error()));
    done(IpcAnswer{200, dump_compact(dialog_answer_json(*answer, options.multiple)),
                   "application/json"});
  });
  if (!call.later) return fail(App::kLoopStopped);
  return nlohmann::json(nullptr);
}

// The URL is checked before posting, so a refused URL is answered at once and never reaches a
// worker.
Result<nlohmann::json> Bridge::open_url_later(BuiltinCall& call, const std::string& url) {
  if (!is_openable_url(url)) return fail("url not allowed: " + url);
  UrlOpener opener = m_opener;
  call.later = m_workers->post([opener, url, done = call.done] {
    Result<void> r = fail("no url opener");
    try {
      if (opener) r = opener(url);
    } catch (const std::exception& e) {
      r = fail(e.what());
    }
    if (!r) return done(error_answer(400, r.error()));
    // Success answers JSON null, like the synchronous built-ins.
    done(IpcAnswer{200, "null", "application/json"});
  });
  if (!call.later) return fail(App::kLoopStopped);
  return nlohmann::json(nullptr);
}

}  // namespace ruzo::desktop
