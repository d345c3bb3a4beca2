// A start of a known installation, as `Ombrix --data-dir` makes it: the
// in-process core on a folder with a mailbox identity, mail in the Inbox (or
// none) and this version's disclaimer accepted, the nodes a simulated world on
// loopback. Real frames run on SDL's offscreen driver until the Inbox shows
// and the first installation check has answered.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/wallet_folders.h"
#include "core/platform.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/receiving.h"
#include "gui/shell/app.h"
#include "gui/shell/app_test_support.h"
#include "gui/shell/frame_loop.h"
#include "gui/view_model.h"
#include "mail/emails.h"
#include "mail/mail_db.h"
#include "testnet/coin_service.h"
#include "testing/fs_test_support.h"

namespace {

constexpr uint32_t kIdentitySerial = 62811;
constexpr int kMessages = 3;
constexpr int kFramesMax = 4000;  // a hung start fails instead of hanging

class StartInbox : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_test_offscreen_env();
    ASSERT_EQ(RESULT_SUCCESS, world_.start_in_process());
  }
  void TearDown() override {
    if (loop_started_) frame_loop_teardown(app_, &loop_);
    if (app_) app_shutdown(app_, 0);
    unsetenv(DESKTOP_ENV_BOOT_HEALTH);
    unsetenv(DESKTOP_ENV_BOOT_RECOVERY);
    world_.stop();
  }

  // The identity coin, the settings an earlier start left and an Inbox of
  // `messages` messages.
  void make_known_installation(int messages = kMessages) {
    const std::string client = world_.client_data();
    const std::string bank = world_.mail_wallet() + "/" + wallet_folder_name(WALLET_FOLDER_BANK);
    ASSERT_EQ(0, os_mkdir_p(bank.c_str()));
    ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, kIdentitySerial, 1, bank.c_str(), nullptr));
    char skip[64];
    std::snprintf(skip, sizeof skip, "%016" PRIx32 ":1:0", kIdentitySerial);
    ASSERT_TRUE(test_write_file(client + "/settings.txt", std::string("disclaimer=") + SKERRO_VERSION_TEXT +
                                                              "\ncoin_protection_dismissed=" + skip + "\n"));
    ASSERT_EQ(RESULT_SUCCESS, platform_set_data_dir(client.c_str()));
    ASSERT_EQ(RESULT_SUCCESS, ombrix_db_open(client.c_str(), nullptr, 0));
    for (int i = 0; i < messages; i++) {
      EmailRecord r;
      std::memset(&r, 0, sizeof r);
      r.email_id[0] = 0x5A;
      r.email_id[15] = static_cast<uint8_t>(i + 1);
      std::snprintf(r.subject, sizeof r.subject, "Stored before the start %d", i);
      r.body = const_cast<char*>("A few words.");
      r.body_length = std::strlen(r.body);
      r.received_timestamp = 1760000000 + i;
      r.folder = MAIL_FOLDER_INBOX;
      r.sender_sn = 4242;
      r.sender_denomination = 1;
      EXPECT_EQ(RESULT_SUCCESS, email_insert(&r));
    }
    ombrix_db_close();
    platform_set_data_dir(nullptr);
  }

  // Starts the program on the installation and sets up its frame loop.
  void start() {
    const std::string root = world_.data_root();
    ProgramArgs args({"Ombrix", "--data-dir", root});
    int exit_code = 0;
    frame_loop_test_startup(&args, &app_, &exit_code);
    ASSERT_NE(nullptr, app_) << exit_code << "\n" << test_read_file(root + "/Client_Data/skerro.log");
    ASSERT_EQ(1, app_->inproc_active);
    ASSERT_EQ(FRAME_LOOP_OK, frame_loop_setup(app_, &loop_));
    loop_started_ = true;
    // A loaded machine must not run out the check's grace: its expiry has its own tests.
    if (app_->state.setup_check_grace_ms > 0) app_->state.setup_check_grace_ms = 600000;
  }

  // The start-up figures the log gives, each once.
  void expect_start_figures_once() {
    const std::string log = test_read_file(world_.data_root() + "/Client_Data/skerro.log");
    for (const char* line : {"startup: first frame presented ", "startup: Inbox list shown "}) {
      const size_t at = log.find(line);
      EXPECT_NE(std::string::npos, at) << line << "\n" << log;
      if (at != std::string::npos) {
        EXPECT_EQ(std::string::npos, log.find(line, at + 1)) << line;
      }
    }
  }

  DesktopTestWorld world_;
  App* app_ = nullptr;
  FrameLoop loop_{};
  bool loop_started_ = false;
};

TEST_F(StartInbox, TheInboxShowsWithoutTheCheckingPageWhenTheCheckHasNothingToSay) {
  make_known_installation();
  if (HasFatalFailure()) return;
  const std::string root = world_.data_root();
  ASSERT_NO_FATAL_FAILURE(start());

  // Frames until the Inbox shows the stored mail and the check has answered:
  // no frame in between lays out a page of the setup wizard.
  std::vector<int32_t> stages;
  bool listed = false;
  for (int i = 0; i < kFramesMax && !(listed && app_->state.setup_status_received); i++) {
    ASSERT_LT(frame_loop_step(app_, &loop_), 0) << "the loop ended";
    if (app_->view->setup_stage != 0) stages.push_back(app_->view->setup_stage);
    listed = app_->view->list_row_count == kMessages;
  }
  ASSERT_TRUE(listed) << test_read_file(root + "/Client_Data/skerro.log");
  ASSERT_EQ(1, app_->state.setup_status_received);
  EXPECT_TRUE(stages.empty()) << "a wizard page showed first: stage " << stages.front();
  EXPECT_EQ(0, app_->state.setup_stage);
  EXPECT_STREQ("Stored before the start 2", app_->view->list_rows[0].subject);

  expect_start_figures_once();
}

// An empty Inbox has no rows to wait for: the start is over once its first
// page was read and no job is in flight. That frame shows the line that says
// the Inbox holds nothing, and the start-up figure for it is logged then, not
// while the loading line shows.
TEST_F(StartInbox, AnEmptyInboxGivesTheStartUpFigureOnceItsPageWasRead) {
  make_known_installation(0);
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(start());

  bool read = false;
  for (int i = 0; i < kFramesMax && !read; i++) {
    ASSERT_LT(frame_loop_step(app_, &loop_), 0) << "the loop ended";
    const bool page_read = app_->state.folder_pages[GUI_FOLDER_INBOX] >= 1;
    if (loop_.inbox_shown_logged) {
      ASSERT_TRUE(page_read) << "logged while the Inbox was still loading";
    }
    read = page_read && app_->state.jobs_in_flight == 0 && app_->state.setup_status_received;
  }
  ASSERT_TRUE(read) << "the Inbox's first page was not read, with no job in flight, in " << kFramesMax << " frames\n"
                    << test_read_file(world_.data_root() + "/Client_Data/skerro.log");
  // That frame's view: the empty Inbox, not its loading line.
  EXPECT_EQ(0, app_->view->setup_stage);
  EXPECT_EQ(0, app_->view->list_row_count);
  EXPECT_EQ(0, app_->view->list_loading);
  EXPECT_EQ(1, loop_.inbox_shown_logged);
  expect_start_figures_once();
}

}  // namespace
