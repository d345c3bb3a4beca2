// The saved-settings start-up step with the sample-data core: opening
// Settings asks the core for its setup status, and that status must not
// bring up the setup wizard's disclaimer over the pane.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/frame_test_support.h"
#include "gui/job_system.h"
#include "gui/scripted_core_test_support.h"
#include "gui/shell/app.h"
#include "gui/shell/app_test_support.h"
#include "gui/shell/skerro_log.h"
#include "gui/ui_event.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

constexpr int kFramesMax = 2000;  // a status that never comes fails instead of hanging
constexpr int32_t kDestSettings = 6;
constexpr int kChildLimitMs = 300000;  // a hang bound for sixteen starts, not a speed goal

// Frames until the setup status has been applied and no job runs.
bool status_applied(App* app) {
  for (int i = 0; i < kFramesMax; i++) {
    frame_test_run(&app->state, app->jobs, 16);
    if (app->state.setup_status_received && scripted_jobs_idle(app->jobs)) return true;
  }
  return false;
}

// One start on the Settings pane's `section` over `settings` in `dir`.
void open_settings_section(const std::string& dir, const std::string& settings, int32_t section) {
  std::unique_ptr<ProgramArgs> args;
  App* app = app_test_start_sample(dir, settings, {"--start=settings:" + std::to_string(section)}, &args);
  ASSERT_NE(nullptr, app);
  EXPECT_EQ(0, app->core_bound);
  EXPECT_EQ(1, app->state.setup_status_request);  // asked for by opening Settings
  ASSERT_TRUE(status_applied(app));
  EXPECT_EQ(0, app->state.setup_stage);
  EXPECT_EQ(0, app->state.setup_shown);
  EXPECT_EQ(kDestSettings, app->state.dest_pane);
  EXPECT_EQ(section, app->state.settings_section);
  EXPECT_EQ(0, app->state.disclaimer_save_request);  // nothing is written back
  EXPECT_EQ(APP_EXIT_OK, app_shutdown(app, 0));
}

// args: a scratch data folder. Starts the app on every section of the
// Settings pane in turn, without and with a stored disclaimer mark; 1 when
// a check failed (printed above).
TEST_CHILD(SettingsSectionsOpenAfterTheSetupStatus) {
  skerro_log_set_quiet(true);
  // A stored mark is not what keeps the wizard away: the sample mode reads none.
  for (const std::string settings : {"", "disclaimer=0.10.0\n"}) {
    for (int32_t section = 0; section < 8; section++) {
      SCOPED_TRACE(settings + "section " + std::to_string(section));
      open_settings_section(args.at(0), settings, section);
    }
  }
  return ::testing::Test::HasFailure() ? 1 : 0;
}

class SampleCoreSettings : public AppSampleTest {
 protected:
  SampleCoreSettings() : AppSampleTest("appsettings") {}
};

TEST_F(SampleCoreSettings, EverySectionOpensOnTheSettingsPaneAfterTheSetupStatus) {
  // The settings file's path is kept for the process once read: the starts
  // run in a child, so the folder does not outlive this test for the others.
  std::string output;
  const int code = test_child_run("SettingsSectionsOpenAfterTheSetupStatus", {dir_}, kChildLimitMs, &output);
  EXPECT_EQ(0, code) << "the starting child: " << test_child_result_text(code, kChildLimitMs) << "\n" << output;
}

}  // namespace
