#include "shell/service_jobs_adapter.h"

#include <gtest/gtest.h>

#include "service_test_env.h"

namespace ruzo::shell {
namespace {

using services::testing::ServiceTestEnv;

// The voice commands' jobs act on the real service manager: the stand-in
// TTS proxy and daemon are started, and the manager's texts come through.
TEST(ServiceManagerJobs, JobsRunOnTheServiceManager) {
  ServiceTestEnv env;
  env.make_manager();
  ServiceManagerJobs jobs(env.manager);

  ASSERT_TRUE(jobs.ensure_tts_running());
  EXPECT_EQ(env.records("start", "tts").size(), 1u);

  const Result<void> restarted = jobs.restart_services();
  ASSERT_TRUE(restarted) << restarted.error();
  // The restart waits for the daemon's health only; the new proxy writes its
  // start record once its interpreter is up.
  EXPECT_TRUE(services::testing::wait_until([&] { return env.records("start", "tts").size() == 2u; }));
  EXPECT_EQ(env.records("start", "daemon").size(), 1u);
}

TEST(ServiceManagerJobs, FailuresKeepTheManagersText) {
  ServiceTestEnv env;
  env.write_script({{"tts", {{"exit_at_start", 3}}}});
  env.make_manager();
  ServiceManagerJobs jobs(env.manager);

  const Result<void> ensured = jobs.ensure_tts_running();
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), services::TTS_UNAVAILABLE_TEXT);
}

}  // namespace
}  // namespace ruzo::shell
