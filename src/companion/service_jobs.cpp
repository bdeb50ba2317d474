/*
 * Wraps the two blocking ServiceJobs calls so no exception leaves a worker thread. run_job turns
 * any throw into a failed Result, and passes an ordinary Result through unchanged.
 */
#include "companion/service_jobs.h"

#include <exception>
#include <string>
#include <thread>

namespace ruzo::companion {
namespace {

template <class Body>
Result<void> run_job(Body&& body) {
  try {
    return body();
  } catch (const std::exception& failure) {
    return fail(std::string("internal task error: ") + failure.what());
  } catch (...) {
    return fail("internal task error: unknown failure");
  }
}

}  // namespace

Result<void> ensure_tts_running_job(ServiceJobs& services) {
  return run_job([&] { return services.ensure_tts_running(); });
}

Result<void> restart_services_job(ServiceJobs& services, std::chrono::milliseconds pause) {
  return run_job([&]() -> Result<void> {
    auto restarted = services.restart_services();
    if (restarted) {
      // A failed restart skips the pause and returns its error at once.
      std::this_thread::sleep_for(pause);
    }
    return restarted;
  });
}

}  // namespace ruzo::companion
