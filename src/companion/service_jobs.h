#pragma once

#include <chrono>

#include "core/result.h"

namespace ruzo::companion {

// What the voice commands need of the background services. The shell adapts
// its ServiceManager to this; tests pass a fake. Both calls block (they take
// the services' operation lock) and are made from command worker threads.
struct ServiceJobs {
  virtual ~ServiceJobs() = default;
  // Succeeds once the TTS proxy answers its health check; otherwise fails with
  // the services' text (e.g. "TTS 服务不可用，请检查网络或重启应用").
  virtual Result<void> ensure_tts_running() = 0;
  // Stops and starts all services; the error text of the start on failure.
  virtual Result<void> restart_services() = 0;
};

// Runs ensure_tts_running; an exception escaping it becomes
// "internal task error: {}". Worker thread.
Result<void> ensure_tts_running_job(ServiceJobs& services);

// Runs restart_services and, after a successful restart, pauses `pause`
// before returning; an exception becomes "internal task error: {}".
Result<void> restart_services_job(ServiceJobs& services,
                                  std::chrono::milliseconds pause = std::chrono::milliseconds(800));

}  // namespace ruzo::companion
