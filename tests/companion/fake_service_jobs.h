#pragma once

#include <functional>
#include <stdexcept>

#include "companion/service_jobs.h"

namespace ruzo::companion::testing {

// Stands in for the service manager; restart may bring up a stand-in daemon.
class FakeServiceJobs : public ServiceJobs {
 public:
  Result<void> ensure_tts_running() override {
    ++ensure_calls;
    if (ensure_throws) {
      throw std::runtime_error("boom");
    }
    return ensure_result;
  }
  Result<void> restart_services() override {
    ++restart_calls;
    if (on_restart) {
      on_restart();
    }
    return restart_result;
  }
  int ensure_calls = 0;
  int restart_calls = 0;
  bool ensure_throws = false;
  Result<void> ensure_result;
  Result<void> restart_result;
  std::function<void()> on_restart;
};

}  // namespace ruzo::companion::testing
