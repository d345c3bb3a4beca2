// The end of the road of one message, in the window: this process runs the
// simulated world; a sender's core (a child process) sends a message through
// it and a recipient's core (another child, its own data folder) receives and
// stores it. Then a third child opens the recipient's folder as the program
// does (the in-process core, its node list naming the simulated world only)
// and runs real frames on SDL's offscreen driver: after the first list
// refresh the Inbox shows that message as row 0. The window runs in a
// process of its own because the settings file's path is kept by the
// process that first resolves it: a window an earlier test opened here on
// another folder would have the settings of that folder read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/wallet_folders.h"
#include "core/mail_address.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/desktop_send_task.h"
#include "desktop_api/receiving.h"
#include "gui/search_notices.h"
#include "gui/shell/app.h"
#include "gui/shell/app_test_support.h"
#include "gui/shell/frame_loop.h"
#include "gui/shell/road_test_support.h"
#include "gui/shell/ui_context.h"
#include "gui/view_model.h"
#include "testnet/coin_service.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

// In a child's data root: the recipient's address (sender) or a line (recipient, window).
constexpr char kSenderMarker[] = "road-inbox-sender.txt";
constexpr char kRecipientMarker[] = "road-inbox-recipient.txt";
constexpr char kWindowMarker[] = "road-inbox-window.txt";
constexpr char kSubject[] = "Figures for the road of one message";
// Floors of the children's waits (road_wait_ms scales them with the load).
constexpr int kMailWaitMs = 90000;  // the recipient's wait for the message
constexpr int kListWaitMs = 60000;  // the window's wait for its first list
constexpr int8_t kIdentityClass = 1;
constexpr uint32_t kSenderSerial = 62500, kRecipientSerial = 62701;

std::string bank_of(const std::string& client_data, const char* wallet) {
  return client_data + "/Wallets/" + wallet + "/" + wallet_folder_name(WALLET_FOLDER_BANK);
}

// The sender's core: runs only as the child of RoadInbox, in its data root.
TEST(RoadInboxSender, SendsOneMessage) {
  const std::string root = test_current_dir();
  const std::string to = test_read_file(root + "/" + kSenderMarker);
  if (to.empty()) GTEST_SKIP() << "runs as a child of RoadInbox";
  desktop_api_test_set_identity_lock_dir(root.c_str());
  DesktopApiContext ctx{};
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_init(&ctx, root.c_str(), 0, nullptr, nullptr, &r)) << r.message;
  SendEmailRequest request{};
  request.recipients = to.c_str();
  request.subject = kSubject;
  request.body = "Sent by one core, stored by another, listed by the window.";
  SendEmailHandle handle{};
  EXPECT_EQ(DESKTOP_API_OK, desktop_api_send_email(&ctx, &request, &handle, &r)) << r.message;
  str_copy_trunc(ctx.shutdown_reason, DESKTOP_SHUTDOWN_USER_REQUEST, sizeof ctx.shutdown_reason);
  desktop_api_shutdown(&ctx);
}

// The recipient's core: runs only as the child of RoadInbox, in its data root.
TEST(RoadInboxRecipient, ReceivesOneMessage) {
  const std::string root = test_current_dir();
  if (!platform_path_exists((root + "/" + kRecipientMarker).c_str())) GTEST_SKIP() << "runs as a child of RoadInbox";
  DesktopTestRecipient recipient;
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, recipient.start(root, &r)) << r.message;
  const int limit_ms = road_wait_ms(kMailWaitMs);
  EXPECT_TRUE(recipient.wait_for_mail(limit_ms / 1000)) << "no message received in " << limit_ms << " ms";
  recipient.stop();
}

size_t coin_files_under(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec))
    if (entry.path().extension() == ".bin") ++n;
  return n;
}

class RoadInbox : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_test_offscreen_env();
    // The children inherit it: no health pass, no recovery of old work.
    ASSERT_EQ(RESULT_SUCCESS, world_.start_in_process());
    recipient_ = test_make_temp_dir("roadinbox");
    ASSERT_FALSE(recipient_.empty());
  }
  void TearDown() override {
    unsetenv(DESKTOP_ENV_BOOT_HEALTH);
    unsetenv(DESKTOP_ENV_BOOT_RECOVERY);
    if (!recipient_.empty()) test_remove_tree(recipient_);
    world_.stop();
  }

  // A data root with the world's node list and a mailbox identity coin; the
  // sender also gets two coins to pay with.
  void make_root(const std::string& root, uint32_t identity, bool paying) {
    const std::string client = root + "/Client_Data";
    const std::string mail_bank = bank_of(client, "Mail");
    ASSERT_EQ(0, os_mkdir_p(mail_bank.c_str()));
    ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), kIdentityClass, identity, 1, mail_bank.c_str(), nullptr));
    if (paying) {
      const std::string bank = bank_of(client, "Default");
      ASSERT_EQ(0, os_mkdir_p(bank.c_str()));
      ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, identity + 100, 2, bank.c_str(), nullptr));
    }
    ASSERT_EQ(RESULT_SUCCESS, testnet_write_node_list(world_.net(), (client + "/" NODE_LIST_FILE_NAME).c_str()));
  }

  // Runs this test program as a child in `root` on one test; its log on failure.
  void run_child(const std::string& root, const char* filter) {
    const pid_t pid =
        test_program_start({test_self_program(), std::string("--gtest_filter=") + filter}, root + "/child.log", root);
    ASSERT_GT(pid, 0);
    const std::string log = root + "/child.log";
    // A child's own wait is bounded by road_wait_ms(kMailWaitMs) at the most.
    const int limit_ms = road_wait_most_ms(kMailWaitMs) + 60000;
    const int rc = test_program_wait(pid, limit_ms);
    ASSERT_EQ(0, rc) << filter << ": " << test_child_result_text(rc, limit_ms) << "\n" << test_read_file(log);
    ASSERT_EQ(std::string::npos, test_read_file(log).find("[  SKIPPED ]")) << test_read_file(log);
  }

  // The settings a first start in the window leaves: this version's
  // disclaimer accepted and "Not now" to a password for the plaintext coin
  // files, so the program opens on the Inbox.
  void accept_first_start() {
    const std::string client = recipient_ + "/Client_Data";
    char skip[64];
    std::snprintf(skip, sizeof skip, "%016" PRIx32 ":%zu:0", kRecipientSerial, coin_files_under(client + "/Wallets"));
    ASSERT_TRUE(test_write_file(client + "/settings.txt",
                                std::string("disclaimer=") + SKERRO_VERSION_TEXT + "\ncoin_protection_dismissed=" + skip +
                                    "\n"));
  }

  DesktopTestWorld world_;
  std::string recipient_;
};

TEST_F(RoadInbox, TheFirstListRefreshShowsTheDeliveredMessageAsRowZero) {
  // The road: the sender's core sends, the recipient's core stores.
  const std::string sender = world_.data_root();
  make_root(sender, kSenderSerial, true);
  make_root(recipient_, kRecipientSerial, false);
  if (HasFatalFailure()) return;
  char to[MAIL_ADDRESS_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, mail_address_format(kRecipientSerial, kIdentityClass, to));
  ASSERT_TRUE(test_write_file(sender + "/" + kSenderMarker, to));
  run_child(sender, "RoadInboxSender.SendsOneMessage");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test_write_file(recipient_ + "/" + kRecipientMarker, "recipient\n"));
  run_child(recipient_, "RoadInboxRecipient.ReceivesOneMessage");
  if (HasFatalFailure()) return;
  std::remove((recipient_ + "/" + kRecipientMarker).c_str());

  // The window on the recipient's folder, in a program of its own.
  accept_first_start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test_write_file(recipient_ + "/" + kWindowMarker, "window\n"));
  run_child(recipient_, "RoadInboxWindow.TheFirstListRefreshShowsTheMessageAsRowZero");
}

// The window on the recipient's folder, as `Ombrix --data-dir` opens it:
// runs only as the child of RoadInbox, in that folder.
class RoadInboxWindow : public ::testing::Test {
 protected:
  void TearDown() override {
    if (loop_started_) frame_loop_teardown(app_, &loop_);
    if (app_) app_shutdown(app_, 0);
  }

  int32_t step() { return frame_loop_step(app_, &loop_); }

  App* app_ = nullptr;
  FrameLoop loop_{};
  bool loop_started_ = false;
};

TEST_F(RoadInboxWindow, TheFirstListRefreshShowsTheMessageAsRowZero) {
  const std::string root = test_current_dir();
  if (!platform_path_exists((root + "/" + kWindowMarker).c_str())) GTEST_SKIP() << "runs as a child of RoadInbox";
  gui_test_offscreen_env();
  desktop_api_test_set_identity_lock_dir(root.c_str());
  ProgramArgs args({"Ombrix", "--data-dir", root});
  int exit_code = 0;
  frame_loop_test_startup(&args, &app_, &exit_code);
  if (HasFatalFailure()) return;
  ASSERT_NE(nullptr, app_) << exit_code << "\n" << test_read_file(root + "/Client_Data/skerro.log");
  ASSERT_EQ(1, app_->inproc_active);
  ASSERT_EQ(FRAME_LOOP_OK, frame_loop_setup(app_, &loop_));
  loop_started_ = true;

  // Frames until the first refresh has put rows into the list the window draws.
  bool listed = false;
  for (const RoadDeadline deadline(kListWaitMs); !listed && !deadline.passed();) {
    ASSERT_LT(step(), 0) << "the loop ended";
    listed = app_->view && app_->view->setup_stage == 0 && app_->view->list_row_count > 0;
  }
  const AppState& state = app_->state;
  ASSERT_TRUE(listed) << "no rows from the first list refresh; setup stage " << state.setup_stage
                      << " (disclaimer accepted in the settings: \"" << state.accepted_disclaimer_id
                      << "\", checked: \"" << state.setup_status.current_version << "\")\n"
                      << test_read_file(root + "/Client_Data/skerro.log");
  const ViewModel* view = app_->view;
  EXPECT_EQ(1, view->list_row_count);
  EXPECT_STREQ(kSubject, view->list_rows[0].subject);
  EXPECT_NE(0u, view->list_rows[0].key);
  EXPECT_EQ(view->list_rows[0].key, app_->ui_ctx->row_keys[0]);  // the row the frame drew carries the message
  bool drawn = false;
  const KitRenderCommandArray& commands = app_->ui_ctx->render_commands;
  for (int32_t i = 0; i < commands.length && !drawn; i++) {
    const KitRenderCommand& c = commands.items[i];
    drawn = c.type == KIT_RENDER_TEXT && std::string(c.text.text.chars, c.text.text.length) == kSubject;
  }
  EXPECT_TRUE(drawn);

  // News of a stored message asks for the pending notices at the next tick,
  // so the message's notice row does not stay beside it.
  app_->state.notices_poll_ms = 60000;
  new_mail_notify(&app_->state, nullptr);
  EXPECT_EQ(0, app_->state.notices_poll_ms);

  loop_started_ = false;
  frame_loop_teardown(app_, &loop_);
  EXPECT_EQ(APP_EXIT_OK, app_shutdown(app_, 0));
  app_ = nullptr;
}

}  // namespace
