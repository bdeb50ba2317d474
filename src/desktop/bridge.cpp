#include "desktop/bridge.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/json_util.h"
#include "desktop/assets.h"
#include "desktop/validation.h"

extern char** environ;

namespace ruzo::desktop {
namespace {

constexpr std::size_t kMaxStashedPerPage = 256;

struct ArgError {
  std::string text;
};

std::string invalid_args(const std::string& name, const std::string& what) {
  return "invalid args for command " + name + ": " + what;
}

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

Result<nlohmann::json> as_json(Result<void> r) {
  if (!r) return fail(r.error());
  return nlohmann::json(nullptr);
}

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

}  // namespace

IpcAnswer error_answer(int status, std::string text) {
  return IpcAnswer{status, std::move(text), "text/plain; charset=utf-8"};
}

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

Bridge::Bridge(App& app, PermissionTable table)
    : m_app(app), m_table(std::move(table)), m_opener(open_url_with_system) {}

void Bridge::set_command_handler(CommandHandler handler) {
  m_handler = std::move(handler);
}

void Bridge::set_url_opener(UrlOpener opener) {
  m_opener = std::move(opener);
}

const std::vector<std::string>& Bridge::builtin_names() {
  static const std::vector<std::string> names{"window:scale_factor",
                                              "window:inner_position",
                                              "window:outer_position",
                                              "window:inner_size",
                                              "window:outer_size",
                                              "window:current_monitor",
                                              "window:primary_monitor",
                                              "window:available_monitors",
                                              "window:set_size",
                                              "window:set_position",
                                              "window:start_dragging",
                                              "window:set_ignore_cursor_events",
                                              "window:close",
                                              "window:is_visible",
                                              "window:is_focused",
                                              "event:listen",
                                              "event:unlisten",
                                              "event:emit",
                                              "event:emit_to",
                                              "dialog:open",
                                              "shell:open"};
  return names;
}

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

void Bridge::reset_page(const std::string& label) {
  std::lock_guard lock(m_mutex);
  m_listeners.erase(label);
  std::erase_if(m_stash, [&](const auto& item) { return item.second.label == label; });
}

std::uint64_t Bridge::stash_payload(const std::string& label, std::string payload_json) {
  std::lock_guard lock(m_mutex);
  // A page that never fetches (hung, or gone without a reset) must not make
  // the stash grow without bound: drop its oldest entries.
  std::size_t count = 0;
  for (const auto& [id, s] : m_stash) count += s.label == label ? 1 : 0;
  for (auto it = m_stash.begin(); count >= kMaxStashedPerPage && it != m_stash.end();) {
    if (it->second.label == label) {
      it = m_stash.erase(it);
      --count;
    } else {
      ++it;
    }
  }
  std::uint64_t id = m_next_stash++;
  m_stash.emplace(id, Stashed{label, std::move(payload_json)});
  return id;
}

bool Bridge::from_our_page(const IpcCall& call) {
  return call.origin && *call.origin == kPageOrigin && call.window_kind == PageKind::Local &&
         call.page_kind == PageKind::Local && !call.label.empty();
}

void Bridge::handle(IpcCall call, Done done) {
  // Every request is settled exactly once, whoever answers it and when.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  Done once = [settled, done = std::move(done)](IpcAnswer answer) {
    if (!settled->exchange(true)) done(std::move(answer));
  };

  // The path is "/" followed by the percent-encoded name; the name itself is
  // kept exactly as sent, so "/app_exit" or "app_exit?x" is no command.
  std::string name = percent_decode(call.path);
  if (!name.empty() && name.front() == '/') name.erase(0, 1);

  // Only our own pages, in windows made for them, reach any command.
  if (!from_our_page(call)) return once(error_answer(403, not_allowed_text(name)));
  if (call.method != "POST") return once(error_answer(405, "method not allowed"));
  if (name.empty()) return once(error_answer(404, "Command  not found"));

  // A program command gets the payload as sent: its argument reader decides
  // what a value that is no object means (no keys). The built-in operations
  // read only objects.
  nlohmann::json payload = nlohmann::json::object();
  if (!call.body.empty()) {
    auto parsed = parse_json(call.body);
    if (!parsed) return once(error_answer(400, invalid_args(name, parsed.error())));
    payload = std::move(*parsed);
  }
  const nlohmann::json args = payload.is_object() ? payload : nlohmann::json::object();

  // The page fetching a large event payload: part of event delivery, which
  // every listening page already passed the permission check for.
  if (name == "event:fetch") {
    std::lock_guard lock(m_mutex);
    auto id = args.find("id");
    if (id == args.end() || !id->is_number_unsigned())
      return once(error_answer(400, invalid_args(name, "`id`")));
    auto it = m_stash.find(id->get<std::uint64_t>());
    if (it == m_stash.end() || it->second.label != call.label)
      return once(error_answer(404, "event payload gone"));
    IpcAnswer answer{200, std::move(it->second.payload), "application/json"};
    m_stash.erase(it);
    return once(std::move(answer));
  }

  if (auto allowed = m_table.check(name, call.label, PageKind::Local); !allowed) {
    return once(error_answer(403, allowed.error()));
  }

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
    if (later) return;
    if (!result) return once(error_answer(400, result.error()));
    return once(IpcAnswer{200, dump_compact(*result), "application/json"});
  }

  if (!m_handler) return once(error_answer(404, "Command " + name + " not found"));
  try {
    m_handler(name, std::move(payload), call.label, [once](Result<nlohmann::ordered_json> r) {
      if (!r) return once(error_answer(400, r.error()));
      once(IpcAnswer{200, dump_compact(*r), "application/json"});
    });
  } catch (const std::exception& e) {
    once(error_answer(500, e.what()));
  }
}

Result<nlohmann::json> Bridge::run_builtin(const std::string& name, const nlohmann::json& args,
                                           const std::string& label, bool& later,
                                           const Done& done) {
  if (name == "window:scale_factor") return as_json(m_app.scale_factor(label));
  if (name == "window:inner_position") return as_json(m_app.inner_position(label));
  if (name == "window:outer_position") return as_json(m_app.outer_position(label));
  if (name == "window:inner_size") return as_json(m_app.inner_size(label));
  if (name == "window:outer_size") return as_json(m_app.outer_size(label));
  if (name == "window:current_monitor") return as_json(m_app.current_monitor(label));
  if (name == "window:primary_monitor") return as_json(m_app.primary_monitor());
  if (name == "window:available_monitors") return as_json(m_app.available_monitors());
  if (name == "window:is_visible") return as_json(m_app.is_visible(label));
  if (name == "window:is_focused") return as_json(m_app.is_focused(label));
  if (name == "window:start_dragging") return as_json(m_app.start_dragging(label));
  if (name == "window:close") return as_json(m_app.close(label));
  if (name == "window:set_ignore_cursor_events") {
    return as_json(m_app.set_ignore_cursor_events(label, bool_arg(args, "ignore", name)));
  }
  if (name == "window:set_size") {
    std::string type = unit_arg(args, name);
    double w = number_arg(args, "width", name), h = number_arg(args, "height", name);
    if (w < 0 || h < 0) throw ArgError{invalid_args(name, "negative size")};
    const double scale = type == "Logical" ? m_app.scale_factor(label).value_or(1.0) : 1.0;
    check_device_pixels(w, scale, "width", name);
    check_device_pixels(h, scale, "height", name);
    if (type == "Logical") return as_json(m_app.set_size(label, LogicalSize{w, h}));
    return as_json(m_app.set_size(label, PhysicalSize{static_cast<std::uint32_t>(std::lround(w)),
                                                      static_cast<std::uint32_t>(std::lround(h))}));
  }
  if (name == "window:set_position") {
    std::string type = unit_arg(args, name);
    double x = number_arg(args, "x", name), y = number_arg(args, "y", name);
    const double scale = type == "Logical" ? m_app.scale_factor(label).value_or(1.0) : 1.0;
    check_device_pixels(x, scale, "x", name);
    check_device_pixels(y, scale, "y", name);
    if (type == "Logical") return as_json(m_app.set_position(label, LogicalPosition{x, y}));
    return as_json(
        m_app.set_position(label, PhysicalPosition{static_cast<std::int32_t>(std::lround(x)),
                                                   static_cast<std::int32_t>(std::lround(y))}));
  }
  if (name == "event:listen" || name == "event:unlisten") {
    std::string event = string_arg(args, "event", name);
    if (!is_valid_event_name(event)) return fail(kInvalidEventName);
    std::lock_guard lock(m_mutex);
    int& count = m_listeners[label][event];
    if (name == "event:listen") {
      ++count;
    } else if (count > 0) {
      --count;
    }
    return nlohmann::json(nullptr);
  }
  if (name == "event:emit") {
    return as_json(
        m_app.emit_all(string_arg(args, "event", name), args.value("payload", nlohmann::json())));
  }
  if (name == "event:emit_to") {
    return as_json(m_app.emit_to(string_arg(args, "target", name), string_arg(args, "event", name),
                                 args.value("payload", nlohmann::json())));
  }
  if (name == "dialog:open") {
    OpenDialogOptions options = dialog_options(args, name);
    // The dialog waits for the user; only a worker may wait.
    later = true;
    App* app = &m_app;
    std::thread([app, options, done] {
      Result<DialogAnswer> answer = fail("dialog failed");
      try {
        answer = app->open_dialog(options);
      } catch (const std::exception& e) {
        answer = fail(e.what());
      }
      if (!answer) return done(error_answer(400, answer.error()));
      done(IpcAnswer{200, dump_compact(dialog_answer_json(*answer, options.multiple)),
                     "application/json"});
    }).detach();
    return nlohmann::json(nullptr);
  }
  if (name == "shell:open") {
    std::string url = string_arg(args, "url", name);
    if (!is_openable_url(url)) return fail("url not allowed: " + url);
    later = true;
    UrlOpener opener = m_opener;
    std::thread([opener, url, done] {
      Result<void> r = fail("no url opener");
      try {
        if (opener) r = opener(url);
      } catch (const std::exception& e) {
        r = fail(e.what());
      }
      if (!r) return done(error_answer(400, r.error()));
      done(IpcAnswer{200, "null", "application/json"});
    }).detach();
    return nlohmann::json(nullptr);
  }
  return fail("Command " + name + " not found");
}

}  // namespace ruzo::desktop
