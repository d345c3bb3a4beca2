// The compose window over the in-process core on the simulated network: a
// core that desktop_api_init started on a scratch data folder with its
// mailbox identity and coins, the GUI's job system on the in-process table,
// and the window laid out from the state every frame. A message typed into
// the window shows its progress while the core holds the send and is stored
// in Sent; the recipient, a child process whose own core receives through its
// beacon, finds it in its Inbox.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bindings/core_ops.h"
#include "bindings/inproc_binding.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "core/mail_address.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/receiving.h"
#include "gui/app_state.h"
#include "gui/job_system.h"
#include "gui/screens/compose_road_test_support.h"
#include "gui/shell/road_test_support.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_frame_test_support.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/ui_dispatch.h"
#include "gui/view_model.h"
#include "hosting/hosting_backend.h"
#include "testnet/coin_service.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testnet/testnet.h"
#include "updates/theme_text.h"

// The receiver-lock folder and the send hold are test-build hooks of the core.
#ifdef OMBRIX_FAILPOINTS

namespace {

constexpr int8_t kClass = 1;
constexpr uint32_t kOwnSerial = 7060;
constexpr uint32_t kRecipientSerial = 7061;
constexpr char kRecipientMarker[] = "compose-road-recipient.txt";  // in the recipient's data root
constexpr char kReport[] = "compose-road-inbox.txt";
constexpr int kRecipientWaitMs = 60000;  // floor of the recipient's wait (road_wait_ms scales it)
constexpr int kSendWaitMs = 60000;       // floor of the waits on the sender's job
constexpr char kSubject[] = "Minutes of the road";
constexpr char kBody[] = "See you at ten.";

std::string bank_of(const std::string& wallet) { return wallet + "/" + wallet_folder_name(WALLET_FOLDER_BANK); }

// The rows of a folder as the in-process table lists them.
bool folder_holds(const CoreOps& table, int32_t folder, const char* subject, int32_t* unread = nullptr) {
  std::vector<MessageRow> rows(CORE_MESSAGE_ROWS_MAX);
  int32_t count = 0;
  if (table.messages_list_sorted(table.state, folder, 0, 0, rows.data(), static_cast<int32_t>(rows.size()), &count) !=
      CORE_CODE_DONE)
    return false;
  for (int32_t i = 0; i < count; i++)
    if (std::strcmp(rows[i].subject, subject) == 0) {
      if (unread) *unread = rows[i].unread;
      return true;
    }
  return false;
}

// Polls `done` every `poll_ms` until it holds or the limit (`floor_ms`
// scaled with the load) has passed.
template <class Done>
bool road_eventually(Done done, int floor_ms = kSendWaitMs, int poll_ms = 1) {
  for (const RoadDeadline deadline(floor_ms); !deadline.passed();) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return done();
}

// The recipient's core: runs only as the child of ComposeSendRoad, in its own
// data root; it writes what its Inbox lists for the message.
TEST(ComposeRoadRecipient, FindsTheMessageInItsInbox) {
  const std::string root = std::filesystem::current_path().string();
  if (!platform_path_exists((root + "/" + kRecipientMarker).c_str())) GTEST_SKIP() << "runs as a child";
  desktop_api_test_set_identity_lock_dir(root.c_str());
  DesktopApiContext ctx{};
  DesktopApiResult r{};
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_init(&ctx, root.c_str(), 0, nullptr, nullptr, &r)) << r.message;
  CoreOps table{};
  inproc_ops_init(&table, &ctx);
  int32_t unread = 0;
  const bool found =
      road_eventually([&] { return folder_holds(table, GUI_FOLDER_INBOX, kSubject, &unread); }, kRecipientWaitMs, 50);
  std::ofstream(root + "/" + kReport) << (found ? kSubject : "(nothing)") << "\n" << unread << "\n";
  host_supervisor_watch_stop();
  desktop_api_beacon_stop(&ctx);
  desktop_api_shutdown(&ctx);
  t10_session_test_reset();
  EXPECT_TRUE(found) << "the message not in the Inbox";
}

class ComposeSendRoad : public UiFrameJobLoop {
 protected:
  // The started core replaces the scripted one before the state is made.
  void script_ops() override {
    ASSERT_EQ(RESULT_SUCCESS, world_.start_in_process());
    desktop_api_test_set_identity_lock_dir(world_.data_root().c_str());
    ASSERT_EQ(0, os_mkdir_p(bank_of(world_.mail_wallet()).c_str()));
    ASSERT_EQ(RESULT_SUCCESS,
              testnet_issue_coins(world_.net(), kClass, kOwnSerial, 1, bank_of(world_.mail_wallet()).c_str(), nullptr));
    ASSERT_EQ(0, os_mkdir_p(bank_of(world_.default_wallet()).c_str()));
    ASSERT_EQ(RESULT_SUCCESS,
              testnet_issue_coins(world_.net(), 2, 100, 20, bank_of(world_.default_wallet()).c_str(), nullptr));
    DesktopApiResult result{};
    ASSERT_EQ(DESKTOP_API_OK, desktop_api_init(&ctx_, world_.data_root().c_str(), 0, nullptr, nullptr, &result))
        << result.message;
    started_ = true;
    ops = CoreOps{};
    inproc_ops_init(&ops, &ctx_);
  }

  void SetUp() override {
    UiFrameJobLoop::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(started_);
  }

  void TearDown() override {
    compose_road_hold_release();
    UiFrameJobLoop::TearDown();
    host_supervisor_watch_stop();
    if (started_) {
      desktop_api_beacon_stop(&ctx_);
      desktop_api_shutdown(&ctx_);
    }
    t10_session_test_reset();
    desktop_api_test_set_identity_lock_dir(nullptr);
    unsetenv(DESKTOP_ENV_BOOT_HEALTH);
    unsetenv(DESKTOP_ENV_BOOT_RECOVERY);
    if (!recipient_.empty()) test_remove_tree(recipient_);
    world_.stop();
  }

  // A recipient's data root: the world's node list and its identity coin.
  std::string recipient_root() {
    const std::string root = test_make_temp_dir("compose_road");
    const std::string client = root + "/Client_Data";
    const std::string bank = bank_of(client + "/Wallets/Mail");
    EXPECT_EQ(0, os_mkdir_p(bank.c_str()));
    EXPECT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), kClass, kRecipientSerial, 1, bank.c_str(), nullptr));
    EXPECT_EQ(RESULT_SUCCESS, testnet_write_node_list(world_.net(), (client + "/" NODE_LIST_FILE_NAME).c_str()));
    EXPECT_TRUE(test_write_file(root + "/" + kRecipientMarker, std::string("recipient\n")));
    return root;
  }
  bool sent_holds(const char* subject) { return folder_holds(ops, GUI_FOLDER_SENT, subject); }

  DesktopTestWorld world_;
  DesktopApiContext ctx_{};
  bool started_ = false;
  std::string recipient_;
};

TEST_F(ComposeSendRoad, TypedMessageShowsItsProgressAndReachesTheRecipientsInbox) {
  recipient_ = recipient_root();
  char to[MAIL_ADDRESS_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, mail_address_format(kRecipientSerial, kClass, to));
  // The recipient starts while the message is written and waits for it.
  const pid_t child =
      test_program_start({test_self_program(), "--gtest_filter=ComposeRoadRecipient.FindsTheMessageInItsInbox"},
                         recipient_ + "/child.log", recipient_);
  ASSERT_GT(child, 0);
  compose_road_hold_install();
  click(UI_EVENT_COMPOSE);
  draw();
  ASSERT_TRUE(shows("New message"));
  EXPECT_FALSE(laid_out("compose_progress"));

  fill("compose_to", to);
  fill("compose_subject", kSubject);
  fill("compose_body", kBody);
  ASSERT_STREQ(to, s->compose_to);
  ASSERT_STREQ(kSubject, s->compose_subject);

  ASSERT_NO_FATAL_FAILURE(press_send());
  ASSERT_EQ(1, s->compose_busy);

  // The core holds the send: its polls run, and a frame brings its progress.
  ASSERT_TRUE(road_eventually([&] { return compose_road_hold_entered(); })) << "the send never reached the hold";
  bool progressed = false;
  ASSERT_TRUE(road_eventually([&] {
    seen.clear();
    recorded_frame();
    for (const UiEvent& e : seen)
      if (e.kind == UI_EVENT_SEND_PROGRESS) progressed = true;
    return progressed;
  })) << "no progress event of the held send";
  // The core answers at once and the send runs on: every poll of it while
  // held is pending, and the form stays busy.
  for (const UiEvent& e : seen) {
    if (e.kind == UI_EVENT_JOB_DONE && e.args.job_done.kind == JOB_KIND_SEND) {
      EXPECT_EQ(CORE_CODE_BUSY, e.args.job_done.status);
    }
  }
  EXPECT_EQ(1, s->compose_busy);
  draw();
  ASSERT_TRUE(laid_out("compose_progress"));
  EXPECT_TRUE(shows(vm->compose_step_text));
  EXPECT_TRUE(shows(std::to_string(vm->compose_percent) + "%"));  // beside the line, not over its end
  EXPECT_TRUE(laid_out("compose_step", 0));
  EXPECT_TRUE(shows("Preparing"));
  EXPECT_TRUE(shows("Notifying recipient"));
  EXPECT_TRUE(shows("Sending..."));
  EXPECT_TRUE(shows_start("You can close this;"));

  // Let the core go: the job ends, the window closes, Sent holds the message.
  compose_road_hold_release();
  bool done = false;
  int32_t status = -1;
  ASSERT_TRUE(road_eventually([&] {
    seen.clear();
    recorded_frame();
    for (const UiEvent& e : seen)
      if (e.kind == UI_EVENT_JOB_DONE && e.args.job_done.kind == JOB_KIND_SEND) {
        done = true;
        status = e.args.job_done.status;
      }
    return done && s->compose_busy == 0;
  })) << "the send's job did not end (done " << done << ", busy " << s->compose_busy << ")";
  EXPECT_EQ(CORE_CODE_DONE, status);
  EXPECT_EQ(0, s->compose_open);
  // The send ran on its own thread: the recipients were told, and its Sent
  // copy follows as that thread ends.
  EXPECT_TRUE(road_eventually([&] { return sent_holds(kSubject); }, kSendWaitMs, 50)) << "no Sent copy";
  draw();
  EXPECT_FALSE(shows("New message"));

  // The recipient's core lists it in its Inbox, unread.
  const int child_limit_ms = road_wait_most_ms(kRecipientWaitMs) + 30000;
  const int rc = test_program_wait(child, child_limit_ms);
  EXPECT_EQ(0, rc) << "the recipient: " << test_child_result_text(rc, child_limit_ms) << "\n"
                   << test_read_file(recipient_ + "/child.log");
  EXPECT_EQ(std::string(kSubject) + "\n1\n", test_read_file(recipient_ + "/" + kReport));
}

TEST_F(ComposeSendRoad, AnAddressThatDoesNotParseShowsBesideToAndQueuesNoJob) {
  compose_road_hold_install();  // a send would stop here
  click(UI_EVENT_COMPOSE);
  fill("compose_to", "bob@nowhere");
  fill("compose_subject", kSubject);
  ASSERT_NO_FATAL_FAILURE(press_send());
  EXPECT_EQ(0, s->compose_busy);
  EXPECT_TRUE(idle());
  EXPECT_EQ(0, s->send_job);
  draw();
  EXPECT_EQ(2, vm->field_error_slot);
  ASSERT_NE(nullptr, vm->field_error_text);
  EXPECT_TRUE(laid_out("field_error", 2));
  EXPECT_TRUE(shows_start("bob@nowhere:"));  // a wide error wraps under the field
  EXPECT_FALSE(compose_road_hold_entered());
  EXPECT_FALSE(sent_holds(kSubject));
}

}  // namespace

#endif  // OMBRIX_FAILPOINTS
