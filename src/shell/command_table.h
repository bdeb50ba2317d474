#pragma once

// The table of the program's own commands: every name with its kind
// (synchronous or asynchronous), its declared arguments and its entry, the
// function that reads those arguments from a call's payload and runs the
// body with typed values. Built once at start-up by the register_*_commands
// functions, then only read, from any thread.

#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "core/result.h"
#include "shell/command_args.h"
#include "shell/command_context.h"

namespace ruzo::shell {

// What a call answers: the JSON value the page resolves with (records keep
// their declared member order, free objects their byte order, a daemon's
// reply passed on is its own text: verbatim_json), or the error text it
// rejects with.
using CommandReply = Result<nlohmann::ordered_json>;

enum class CommandKind {
  // One at a time, in arrival order, on the command thread.
  Synchronous,
  // Each call a task of its own on the worker threads.
  Asynchronous,
};

// Where a synchronous command runs. A body that waits on outside services
// (health requests, a whole restart) would hold every other window's
// synchronous calls behind it on the command thread, so it runs apart, on a
// worker of its own; the page still sees an ordinary synchronous command.
//
// A body that only reads state held in memory (locks held for a moment at
// most, no disk, network or process) needs no trip to the command thread:
// when that thread is idle it runs at once on the caller's thread (the GTK
// thread), otherwise it queues in order like any synchronous command.
enum class CommandPlacement {
  InOrder,
  Apart,
  AtOnce,
};

// Reads the arguments and runs the body; every outcome, thrown exceptions
// included, becomes a reply.
using CommandEntry = std::function<CommandReply(const CommandPayload&, CommandContext&)>;

// Reads and checks the arguments as the entry does, without running the
// body: the argument error, or nothing. Never throws.
using CommandArgsCheck = std::function<Result<void>(const CommandPayload&)>;

struct Command {
  std::string name;
  CommandKind kind;
  std::vector<ArgInfo> args;
  CommandEntry entry;
  CommandPlacement placement = CommandPlacement::InOrder;
  // Set for commands registered with add(); empty for prepared ones.
  CommandArgsCheck check_args{};
};

// Builds a body's outcome into a reply: nothing as null, a flag, a text, an
// optional text (null when absent), a JSON value, a checked JSON text (handed
// on as written) or a record convertible to JSON; `Result<T>` carries an
// error text through unchanged.
namespace reply_detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<tl::expected<T, std::string>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
nlohmann::ordered_json to_json_value(T&& value) {
  using Plain = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<Plain, nlohmann::ordered_json>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_same_v<Plain, nlohmann::json>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (std::is_same_v<Plain, JsonText>) {
    return verbatim_json(std::forward<T>(value));
  } else if constexpr (std::is_same_v<Plain, std::optional<std::string>>) {
    if (!value) return nullptr;
    return *value;
  } else if constexpr (requires {
                         { to_json(value) } -> std::same_as<nlohmann::ordered_json>;
                       }) {
    // A record: written by its own to_json in its declared member order.
    return to_json(value);
  } else if constexpr (IsVector<Plain>::value) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& element : value) list.push_back(to_json_value(std::move(element)));
    return list;
  } else {
    return nlohmann::ordered_json(std::forward<T>(value));
  }
}

template <class T>
CommandReply to_reply(T&& outcome) {
  using Plain = std::remove_cvref_t<T>;
  if constexpr (IsResult<Plain>::value) {
    if (!outcome) return fail(std::move(outcome.error()));
    if constexpr (std::is_void_v<typename Plain::value_type>) {
      return nlohmann::ordered_json(nullptr);
    } else {
      return to_json_value(std::move(*outcome));
    }
  } else {
    return to_json_value(std::forward<T>(outcome));
  }
}

}  // namespace reply_detail

// The argument list of a command, in reading order.
template <class... Specs>
std::tuple<Specs...> args(Specs... specs) {
  return std::tuple<Specs...>(specs...);
}

// The text a body of a subsystem that is not wired yet answers with.
std::string not_available_text(std::string_view command);

// A body for a command whose subsystem has not landed: the arguments are
// still read and checked, then the call fails with not_available_text.
inline auto not_available(std::string_view command) {
  return [text = not_available_text(command)](CommandContext&, const auto&...) -> Result<void> {
    return fail(text);
  };
}

// The text an exception escaping a body becomes.
std::string exception_text(std::string_view what);

// Runs `read` (an argument check or a whole entry), turning an exception that
// escapes it into a failure carrying exception_text.
template <class Read>
auto catching(const Read& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception& error) {
    return fail(exception_text(error.what()));
  } catch (...) {
    return fail(exception_text("unknown exception"));
  }
}

// A body that needs its command's own name (the text its guard answers
// with): `make(name)` returns the body, and the table calls it with the name
// it registers, so each registration writes the name once.
template <class Make>
struct NamedBody {
  Make make;
};

template <class Make>
NamedBody<Make> named_body(Make make) {
  return NamedBody<Make>{std::move(make)};
}

// A guard around a body that needs a part of the context the table may be
// used without (the application, the services, the plug-in host): when
// `ready(context)` is false the call fails with not_available_text(name).
template <class Ready, class Body>
auto when_available(Ready ready, Body body) {
  return named_body([ready = std::move(ready), body = std::move(body)](std::string_view name) {
    return [text = not_available_text(name), ready, body](
               CommandContext& context,
               auto... values) -> decltype(body(context, std::move(values)...)) {
      if (!ready(context)) return fail(text);
      return body(context, std::move(values)...);
    };
  });
}

// The same guard for a body that needs what it checks held for the call (a
// locked weak handle, a shared pointer): `get(context)` takes hold of it and
// the body receives it after the context; nothing held fails as above.
template <class Get, class Body>
auto holding(Get get, Body body) {
  return named_body([get = std::move(get), body = std::move(body)](std::string_view name) {
    return [text = not_available_text(name), get, body](
               CommandContext& context,
               auto... values) -> decltype(body(context, get(context), std::move(values)...)) {
      auto held = get(context);
      if (!held) return fail(text);
      return body(context, std::move(held), std::move(values)...);
    };
  });
}

namespace table_detail {
template <class T>
struct IsNamedBody : std::false_type {};
template <class Make>
struct IsNamedBody<NamedBody<Make>> : std::true_type {};
}  // namespace table_detail

class CommandTable {
 public:
  // Longest name the table can hold; a longer name (and one of a length no
  // command has) is refused before any comparison.
  static constexpr std::size_t MAX_NAME_LENGTH = 40;

  // Registers `name` with its declared arguments (read in the given order,
  // the first failure reported) and its body, called with the context and
  // one typed value per argument. A name registered twice is recorded as a
  // start-up error (see finish()).
  template <class... Specs, class Body>
  void add(std::string_view name, CommandKind kind, std::tuple<Specs...> specs, Body body,
           CommandPlacement placement = CommandPlacement::InOrder) {
    if constexpr (table_detail::IsNamedBody<Body>::value) {
      add(name, kind, std::move(specs), body.make(name), placement);
      return;
    } else {
      add_body(name, kind, std::move(specs), std::move(body), placement);
    }
  }

  // Adds a prepared command (tests and benchmarks use this for stubs).
  void insert(Command command);

  // The outcome of registration: the first duplicate or over-long name, if
  // any. Start-up stops on a failure here.
  Result<void> finish() const;

  // Any thread. Exact, case-sensitive, byte-for-byte match; compares only
  // against names of the same length and allocates nothing.
  const Command* find(std::string_view name) const;

  std::size_t size() const { return m_commands.size(); }
  const std::vector<const Command*>& commands() const { return m_order; }

 private:
  template <class... Specs, class Body>
  void add_body(std::string_view name, CommandKind kind, std::tuple<Specs...> specs, Body body,
                CommandPlacement placement) {
    std::vector<ArgInfo> infos;
    std::apply(
        [&](const auto&... spec) {
          (infos.push_back(ArgInfo{spec.key, spec.KIND}), ...);
        },
        specs);
    CommandArgsCheck check = [command = std::string(name),
                              specs](const CommandPayload& payload) -> Result<void> {
      return catching([&]() -> Result<void> {
        auto values = read_args(command, specs, payload, std::index_sequence_for<Specs...>{});
        if (!values) return fail(std::move(values.error()));
        return {};
      });
    };
    CommandEntry entry = [command = std::string(name), specs = std::move(specs),
                          body = std::move(body)](const CommandPayload& payload,
                                                  CommandContext& context) -> CommandReply {
      return catching([&]() -> CommandReply {
        return run_entry(command, specs, body, payload, context,
                         std::index_sequence_for<Specs...>{});
      });
    };
    insert(Command{std::string(name), kind, std::move(infos), std::move(entry), placement,
                   std::move(check)});
  }

  // Every argument as its typed value, or the first failure in declared order.
  template <class... Specs, std::size_t... I>
  static Result<std::tuple<std::optional<typename Specs::value_type>...>> read_args(
      const std::string& command, const std::tuple<Specs...>& specs,
      const CommandPayload& payload, std::index_sequence<I...>) {
    const ArgSource source(command, payload);
    std::tuple<std::optional<typename Specs::value_type>...> values;
    std::string error;
    const auto read_one = [&](const auto& spec, auto& slot) {
      auto value = spec.read(source);
      if (!value) {
        error = arg_text::invalid_args(spec.key, command, value.error());
        return false;
      }
      slot.emplace(std::move(*value));
      return true;
    };
    (void)read_one;
    // The fold stops at the first failing argument, in declared order.
    const bool read = (read_one(std::get<I>(specs), std::get<I>(values)) && ...);
    if (!read) return fail(std::move(error));
    return values;
  }

  template <class... Specs, class Body, std::size_t... I>
  static CommandReply run_entry(const std::string& command, const std::tuple<Specs...>& specs,
                                const Body& body, const CommandPayload& payload,
                                CommandContext& context, std::index_sequence<I...> order) {
    auto read = read_args(command, specs, payload, order);
    if (!read) return fail(std::move(read.error()));
    auto& values = *read;
    if constexpr (std::is_void_v<decltype(body(context, std::move(*std::get<I>(values))...))>) {
      body(context, std::move(*std::get<I>(values))...);
      return nlohmann::ordered_json(nullptr);
    } else {
      return reply_detail::to_reply(body(context, std::move(*std::get<I>(values))...));
    }
  }

  // Commands grouped by name length; matching looks at one group only.
  std::array<std::vector<const Command*>, MAX_NAME_LENGTH + 1> m_by_length{};
  std::vector<std::unique_ptr<Command>> m_commands;
  std::vector<const Command*> m_order;
  std::optional<std::string> m_error;
};

}  // namespace ruzo::shell
