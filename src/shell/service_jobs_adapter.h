#pragma once

// The voice commands ask the background services for two blocking jobs
// (make sure the TTS proxy runs; restart everything). The companion layer
// knows them only as an interface; this adapter hands them to the shared
// ServiceManager.

#include <memory>

#include "companion/service_jobs.h"
#include "core/result.h"

namespace ruzo::services {
class ServiceManager;
}

namespace ruzo::shell {

class ServiceManagerJobs final : public companion::ServiceJobs {
 public:
  // Holds the manager for as long as the job that uses it runs.
  explicit ServiceManagerJobs(std::shared_ptr<services::ServiceManager> manager);

  // Both block on the services' operation lock, processes and health
  // checks: worker threads only, never the GTK thread.
  Result<void> ensure_tts_running() override;
  Result<void> restart_services() override;

 private:
  std::shared_ptr<services::ServiceManager> m_manager;
};

}  // namespace ruzo::shell
