/*
 * Sends whole requests through the backend over a prepared data folder and checks the return
 * value, the reply and, for acceptance, the stored hosting row. Most tests write a config and a
 * row first, then change the component record or the hook table to reach one branch. The last test
 * calls the view conversion directly, without a data folder.
 */
#include "hosting/hosting_backend.h"

#include <ctime>

#include "core/mail_address.h"
#include "hosting/hosting_command.h"
#include "hosting/hosting_run_test_support.h"

namespace {

using hosting_run_test::HostingRun;

class HostingBackendTest : public HostingRun {
 protected:
  // The hook table is process-wide, so the defaults are restored here or a replaced hook would
  // leak into the next test.
  void TearDown() override {
    hosting_backend_hooks_set(nullptr);
    HostingRun::TearDown();
  }
  int request(int32_t kind) {
    HostingBackendRequest r{};
    r.kind = kind;
    // A fresh zeroed reply makes `hosting_present` equal to 0 proof that this request did not set
    // it.
    reply_ = HostingBackendReply{};
    return hosting_backend_request(data_.c_str(), &r, &reply_);
  }
  // Reads the stored record and writes it back with only the state changed, so a record must
  // already exist. A failed ASSERT leaves this helper only; the calling test goes on.
  void set_component_state(uint32_t state) {
    auto record = std::make_unique<ComponentRecord>();
    ASSERT_EQ(component_record_read(data_.c_str(), nullptr, COMPONENT_SERVER, record.get()), 1);
    record->state = state;
    char path[4096];
    ASSERT_TRUE(component_record_path(data_.c_str(), COMPONENT_SERVER, path, sizeof path));
    ASSERT_EQ(component_record_write(path, record.get()), 1);
  }

  HostingBackendReply reply_{};
};

TEST_F(HostingBackendTest, KindsOutsideHostingAreUnsupportedWithoutTouchingHosting) {
  // 6 and 20 lie just outside the accepted range 7..19.
  for (int32_t kind : {6, 20, 0, -1}) {
    EXPECT_EQ(request(kind), 1) << kind;
    EXPECT_STREQ(reply_.message, HOSTING_BACKEND_UNSUPPORTED);
    EXPECT_EQ(reply_.hosting_present, 0);
  }
  // No database file shows that the refusal came before any hosting command ran.
  EXPECT_FALSE(std::filesystem::exists(data_ + "/hosting.sqlite"));
  HostingBackendRequest r{};
  r.kind = HOSTING_KIND_STATUS;
  EXPECT_EQ(hosting_backend_request(nullptr, &r, &reply_), 1);
  EXPECT_EQ(hosting_backend_request(data_.c_str(), nullptr, &reply_), 1);
  EXPECT_EQ(hosting_backend_request(data_.c_str(), &r, nullptr), 1);
}

TEST_F(HostingBackendTest, StatusFillsTheViewAndTheComponentStatus) {
  write_config(false);
  write_row(false);
  ASSERT_EQ(request(HOSTING_KIND_STATUS), 0) << reply_.message;
  EXPECT_EQ(reply_.hosting_present, 1);
  EXPECT_EQ(reply_.header_a, 1);
  EXPECT_EQ(reply_.header_b, 3);
  EXPECT_STREQ(reply_.view.folder, storage_.c_str());
  EXPECT_EQ(reply_.view.enabled, 0);
  EXPECT_GT(reply_.view.port, 0);
  EXPECT_GT(reply_.view.revision, 0);
  // No programs were installed or accepted, so the record reads as absent.
  EXPECT_EQ(reply_.view.component.state, 0);
  EXPECT_STREQ(reply_.view.component.status,
               "Server components are unverified or not installed. Download server before enabling hosting.");
}

TEST_F(HostingBackendTest, AcceptingPresentProgramsRecordsThemAndClearsTheRestartBackoff) {
  write_config(true);
  write_row(true);
  install_programs();
  // Far enough ahead that the clock cannot reach it during the test; a smaller `retry_at`
  // afterwards can only come from the reset.
  int64_t later = (int64_t)time(nullptr) + 100000;
  set_row("UPDATE hosting SET retry_at=" + std::to_string(later) +
          ",restarts=4,service_message='Restart failed: Server components are unverified. x' WHERE id=1");
  ASSERT_EQ(request(HOSTING_KIND_ACCEPT_PRESENT), 0) << reply_.message;
  EXPECT_EQ(reply_.hosting_present, 1);
  EXPECT_STREQ(reply_.view.component.status, "Installed (unverified - accepted by you).");
  EXPECT_EQ(reply_.view.component.unverified, 1);
  auto st = row();
  EXPECT_LT(st->retry_at, later);
  EXPECT_EQ(st->restarts, 0);
}

TEST_F(HostingBackendTest, AcceptingAgainOnInstalledComponentsIsRefusedButStillShowsTheStatus) {
  write_config(false);
  write_row(false);
  install_programs();
  accept_programs();
  // An available update counts as installed, so acceptance is refused for this state as well as
  // for the ready one.
  set_component_state(COMPONENT_STATE_UPDATE_AVAILABLE);
  EXPECT_EQ(request(HOSTING_KIND_ACCEPT_PRESENT), 1);
  EXPECT_STREQ(reply_.message, HOSTING_BACKEND_ALREADY_ACCEPTED);
  EXPECT_EQ(reply_.hosting_present, 1);
  EXPECT_EQ(reply_.view.component.state, 3);
}

TEST_F(HostingBackendTest, AnInstallWithoutLocalBuildHookIsRefusedWithTheStatus) {
  write_config(false);
  write_row(false);
  HostingBackendHooks hooks{};
  // An all-empty table still has a working component check through the fallback, so the reply
  // carries a status while the local install is refused.
  hosting_backend_hooks_set(&hooks);
  EXPECT_EQ(request(HOSTING_KIND_INSTALL_LOCAL), 1);
  EXPECT_STREQ(reply_.message, HOSTING_BACKEND_NO_UNVERIFIED);
  EXPECT_EQ(reply_.hosting_present, 1);
}

// Writes a state and a text before failing, so the test can tell whether partial output is
// discarded.
int failing_check(void*, const char*, ComponentStatus* out) {
  out->state = 2;
  snprintf(out->status, sizeof out->status, "partial");
  return -1;
}

TEST_F(HostingBackendTest, AFailingComponentCheckOnlySetsTheCheckFailedFlag) {
  write_config(false);
  write_row(false);
  HostingBackendHooks hooks{};
  hooks.component_check = failing_check;
  hosting_backend_hooks_set(&hooks);
  // The request itself succeeds, because a failed component check leaves no message.
  EXPECT_EQ(request(HOSTING_KIND_STATUS), 0);
  EXPECT_EQ(reply_.hosting_present, 1);
  EXPECT_EQ(reply_.view.component.check_failed, 1);
  EXPECT_EQ(reply_.view.component.state, 0);
  EXPECT_STREQ(reply_.view.component.status, "");
}

TEST_F(HostingBackendTest, TheLaunchIdentityShowsAsItsMailboxAddress) {
  HostingReply* answer = static_cast<HostingReply*>(calloc(1, sizeof(HostingReply)));
  HostingStatusView view{};
  answer->state.launch_sn = 0x4321;
  answer->state.launch_dn = 3;
  // 7 lies outside the shown range 1..5, so the view must report 0.
  answer->state.status = 7;
  hosting_status_view_fill(answer, &view);
  char expected[MAIL_ADDRESS_SIZE];
  ASSERT_EQ(mail_address_format(0x4321, 3, expected), RESULT_SUCCESS);
  EXPECT_STREQ(view.address, expected);
  EXPECT_EQ(view.status, 0);
  free(answer);
}

}  // namespace
