#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ruzo::companion {

// Delivers one event to every program window. The shell wires it to the
// desktop's "emit to all"; tests record what arrives. May be called from any
// thread; a failed delivery is the emitter's own business and is dropped.
using EmitFn = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// Several events for every program window, in order, handed to the pages
// together: what one read of the socket brought, each payload already
// written as compact JSON text. A delivery that waits for the pages to make
// room gives up, dropping the events, once `stop` is requested: the reader
// is being stopped. Any thread.
struct Emitted {
  std::string event;
  std::string payload_json;
};
using EmitManyFn = std::function<void(std::vector<Emitted> events, std::stop_token stop)>;

// Receives one diagnostic line (without the trailing line feed). The default
// is the console's line writer (console_line); tests capture the lines
// instead.
using LogSink = std::function<void(std::string_view line)>;

// Calls the emitter and swallows whatever it throws: an event that cannot be
// delivered must never stop the reader or fail a command. Any thread.
void emit_safely(const EmitFn& emit, std::string_view event, const nlohmann::json& payload);

}  // namespace ruzo::companion
