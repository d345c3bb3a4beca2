// The profile pane over the in-process binding and the simulated nodes: a
// lookup, a save and the reads after it run through the job runners into the
// real core, and their results come back to the pane.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bindings/gui_helpers.h"
#include "bindings/inproc_test_support.h"
#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/job_result.h"
#include "gui/job_runners.h"
#include "gui/job_system.h"
#include "gui/profile_pane.h"
#include "gui/ui_dispatch.h"
#include "gui/view_model.h"

namespace {

class ProfileOverTheCore : public inproctest::InprocBindingTest {
 protected:
  void SetUp() override {
    InprocBindingTest::SetUp();
    if (HasFatalFailure()) return;
    state_ = test_app_state();
    ASSERT_TRUE(state_);
    address_ = inproctest::address_of(inproctest::kOwnSerial, inproctest::kOwnClass);
    str_copy_bounded(s()->identity_address, sizeof s()->identity_address, address_.c_str());
  }
  void TearDown() override {
    state_.reset();
    InprocBindingTest::TearDown();
  }
  AppState* s() { return state_.get(); }

  // The network lookup of the own record, applied to the pane.
  void lookup() {
    std::unique_ptr<JobResult> result = test_job_result(JOB_KIND_DIRECTORY_LOOKUP);
    s()->profile_lookup_busy = 1;
    ASSERT_EQ(CORE_CODE_DONE, job_run_directory_lookup(&ops_, address_.c_str(), result.get())) << result->message;
    profile_result_apply(s(), result.get());
  }
  // The mirror's answer, as the pane gets it before the network's.
  void lookup_direct() {
    std::unique_ptr<JobResult> result = test_job_result(JOB_KIND_DIRECTORY_LOOKUP);
    ASSERT_EQ(CORE_CODE_DONE, directory_lookup_direct(&ops_, address_.c_str(), result.get()));
    profile_result_apply(s(), result.get());
  }
  // The save the pane asked for, run and applied.
  void save() {
    ASSERT_EQ(1, s()->dir_post_request);
    std::unique_ptr<JobResult> result = test_job_result(JOB_KIND_DIRECTORY_POST);
    ASSERT_EQ(CORE_CODE_DONE, job_run_directory_post(&ops_, &s()->profile_post, result.get())) << result->message;
    s()->dir_post_request = 0;
    profile_result_apply(s(), result.get());
  }
  int32_t listed() {
    std::unique_ptr<ViewModel> view(new ViewModel());
    view_model_build(s(), view.get());
    return view->profile_listed;
  }

  TestAppState state_;
  std::string address_;
};

// A first save lists the record with the nodes that stored it; neither the
// lookup after it nor the mirror's answer loses that count.
TEST_F(ProfileOverTheCore, ASavedProfileKeepsItsPassCount) {
  lookup();
  if (HasFatalFailure()) return;
  ASSERT_EQ(1, s()->profile_confirmed);
  EXPECT_EQ(0, s()->profile_loaded_record.registered);
  EXPECT_EQ(0, listed());

  text_field_set_text(&s()->profile_first_field, "Ada");
  text_field_set_text(&s()->profile_last_field, "Lovelace");
  ASSERT_EQ(1, profile_save(s(), PROFILE_SECTION_ALL)) << s()->profile_status;
  save();
  if (HasFatalFailure()) return;
  EXPECT_STREQ("Saved to 25 of 25 KALDU servers", s()->pane_notices[NOTICE_PROFILE]);
  EXPECT_EQ(1, s()->profile_loaded_record.registered);
  EXPECT_EQ(25, s()->profile_loaded_record.pass_count);
  EXPECT_EQ(1, listed());

  lookup_direct();
  if (HasFatalFailure()) return;
  EXPECT_STREQ("Lovelace", s()->profile_loaded_record.last_name);
  EXPECT_EQ(25, s()->profile_loaded_record.pass_count);

  lookup();
  if (HasFatalFailure()) return;
  const int32_t agreed = s()->profile_loaded_record.pass_count;
  EXPECT_GE(agreed, 2);  // the nodes whose answers agreed
  EXPECT_STREQ("Ada", s()->profile_loaded_record.first_name);

  // A second save of the names alone reports the nodes again.
  text_field_set_text(&s()->profile_first_field, "Augusta");
  ASSERT_EQ(1, profile_save(s(), PROFILE_SECTION_NAMES)) << s()->profile_status;
  save();
  if (HasFatalFailure()) return;
  EXPECT_EQ(25, s()->profile_loaded_record.pass_count);
  EXPECT_STREQ("Augusta", s()->profile_loaded_record.first_name);
}

}  // namespace
