/*
 * Forwards both jobs to the services layer's functions on the held manager, which must not be
 * null, and returns their results unchanged.
 */
#include "shell/service_jobs_adapter.h"

#include <utility>

#include "services/service_manager.h"

namespace ruzo::shell {

ServiceManagerJobs::ServiceManagerJobs(std::shared_ptr<services::ServiceManager> manager)
    : m_manager(std::move(manager)) {}

Result<void> ServiceManagerJobs::ensure_tts_running() {
  return services::ensure_tts_running(*m_manager);
}

Result<void> ServiceManagerJobs::restart_services() {
  return services::restart_services(*m_manager);
}

}  // namespace ruzo::shell
