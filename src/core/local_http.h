#pragma once

// One HTTP exchange with a service on 127.0.0.1: a client of its own (no
// proxy, no redirect, no keep-alive) and a deadline over the whole exchange.
// The daemon helpers and the capture-card test both send through it. Any
// thread except the GTK thread.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ruzo {

// How a port text reads in "http://127.0.0.1:{}": empty is http's default
// port; anything but 1-5 digits up to 65535 makes no address.
std::optional<int> url_port(std::string_view text);

struct LocalHttpAnswer {
  int status = -1;  // -1: no status line arrived
  std::string content_type;
  std::string body;
  bool complete = false;  // the client finished the exchange (whole body read)
  bool timed_out = false;
  bool too_large = false;
  httplib::Error error = httplib::Error::Success;
  std::optional<std::string> exception;  // what a throwing client said
};

// Sends `request` and reads the body of a status for which `read_body`
// holds, at most `max_body_bytes` of it.
LocalHttpAnswer local_http_send(int port, httplib::Request request,
                                std::chrono::milliseconds timeout,
                                const std::function<bool(int status)>& read_body,
                                size_t max_body_bytes);

}  // namespace ruzo
