// The send pipeline killed at seeded random moments: a message to two
// recipients goes out from a child process that is SIGKILLed somewhere
// between the facade's call and its end (preparing, uploading, telling,
// publishing, or after it finished); the next start, a fresh child process
// of its own, then runs what the core runs at start (task sync, publishing,
// orphan reconciliation, the durable send worker's pass, the tell-retry
// pass) until the task is final. After
// every kill: each recipient told exactly once and one Sent row, or, when
// the kill came before the send was durable, nobody told, no Sent row and a
// task that says to start again; never a task that says the opposite of
// what happened, and no coin file lost or doubled.
//
// The seed (77 unless OMBRIX_SEND_KILL_SEED gives another) is printed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "desktop_api/boot_sequence.h"
#include "desktop_api/desktop_send_task.h"
#include "desktop_api/send_test_support.h"
#include "mail/dsend_queue.h"
#include "mail/emails.h"
#include "mail/send_publish.h"
#include "mail/tell_retry.h"
#include "mail/upload_test_support.h"
#include "testing/process_test_support.h"
#include "transfer/transfer_manager.h"

namespace {

constexpr int kKills = 5;
constexpr int kRecoveryPasses = 12;
constexpr int kRestartWaitMs = 300000;  // a hang bound, not a speed goal
// The start-up sweep names the activity by the task's text: a send killed
// while still preparing ("Preparing message and documents") names none.
constexpr const char* kInterrupted[] = {
    "Ombrix closed before the send finished. Nothing was lost; start it again",
    "Ombrix closed before this task finished. Nothing was lost; start it again"};

bool says_interrupted(const std::string& message) {
  for (const char* text : kInterrupted)
    if (message.rfind(text, 0) == 0) return true;
  return false;
}

// The sender: the facade's send to the recipients args[2] under the task
// args[3], reported under way just before the call.
TEST_CHILD(SendKillSender) {
  uploadtest::MailChild child;
  DesktopApiContext ctx{};
  if (args.size() < 4 || !sendtest::attach_send_world(&child, args, &ctx)) return uploadtest::kChildSetUpFailed;
  SendEmailRequest r{};
  r.recipients = args[2].c_str();
  r.subject = "Killed on the way";
  r.body = "Each recipient once.";
  r.task_id = args[3].c_str();
  SendEmailHandle handle{};
  DesktopApiResult result{};
  test_child_ready();
  desktop_api_send_email(&ctx, &r, &handle, &result);
  return 0;
}

// What the next start runs for sends, until the task args[2] is final.
TEST_CHILD(SendKillNextStart) {
  uploadtest::MailChild child;
  DesktopApiContext ctx{};
  if (args.size() < 3 || !sendtest::attach_send_world(&child, args, &ctx)) return uploadtest::kChildSetUpFailed;
  const std::string wallet = child.dir() + "/wallet";
  const char* task = args[2].c_str();
  auto running = [task] {
    TestTaskState state;
    return test_task_read(task, &state) && state.status == TASK_STATUS_RUNNING;
  };
  dsend_startup_task_sync();
  send_task_publish_pending();
  desktop_api_reconcile_orphans(&ctx);
  for (int i = 0; i < kRecoveryPasses && running(); i++) {
    dsend_process_now(child.ops());
    tell_dispatch_lock();  // as the retry worker holds it
    tell_retry_pass(child.ops(), wallet.c_str(), nullptr);
    tell_dispatch_unlock();
    send_task_publish_pending();
  }
  transfer_manager_shutdown();
  ombrix_db_close();
  return 0;
}

class SendKill : public sendtest::SendWorld {
 protected:
  void SetUp() override {
    SendWorld::SetUp();
    if (HasFatalFailure()) return;
    boxes_.resize(2);
  }

  int sent_rows() {
    EmailRecord* rows = nullptr;
    int count = 0;
    EXPECT_EQ(RESULT_SUCCESS, ombrix_db_email_list(1, 500, 0, &rows, &count));
    email_list_free(rows, count);
    return count;
  }
  std::vector<uint32_t> told() {
    std::vector<uint32_t> n;
    for (const EncryptionKeyCoin& b : boxes_) n.push_back(beacon_tell_accepted(tells_, b.denomination, b.serial_number));
    return n;
  }

  // The send in a child process, killed `delay_ms` after it got under way
  // (unless it ended first); true when it was killed. `ran_ms` (optional)
  // takes how long it ran from then.
  bool send_and_kill(const char* task, int64_t delay_ms, int64_t* ran_ms = nullptr) {
    const std::string to = address(0) + "; " + address(1);
    int ready_fd = -1;
    const pid_t pid = start_child("SendKillSender", {to, task}, &ready_fd);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return false;
    if (!test_child_wait_ready(pid, ready_fd, kRestartWaitMs)) {
      const int rc = test_program_kill(pid);
      ADD_FAILURE() << "the sender did not get under way: " << test_child_result_text(rc, kRestartWaitMs) << "\n"
                    << child_printed("SendKillSender");
      return false;
    }
    const auto start = std::chrono::steady_clock::now();
    const int rc = test_program_wait(pid, int(delay_ms));
    if (ran_ms)
      *ran_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (rc == TEST_CHILD_HUNG) return true;
    EXPECT_EQ(0, rc) << "the sender ended badly: " << test_child_result_text(rc, int(delay_ms)) << "\n"
                     << child_printed("SendKillSender");
    return false;
  }

  // What the next start runs for sends, until the task is final: in a new
  // child process, as the killed sender was, so nothing a run left in memory
  // (retry back-offs, locks, transfer workers) carries over.
  void start_again(const char* task) {
    const int rc = test_program_wait(start_child("SendKillNextStart", {task}), kRestartWaitMs);
    EXPECT_EQ(0, rc) << "the restarted core did not end well: " << test_child_result_text(rc, kRestartWaitMs)
                     << "\n"
                     << child_printed("SendKillNextStart");
    reopen_mail();
  }

  // A full send, unkilled: how long it runs, in milliseconds.
  int64_t calibrate(const char* task) {
    int64_t ms = 0;
    EXPECT_FALSE(send_and_kill(task, 120000, &ms)) << "a full send did not end within 120 s";
    reopen_mail();
    return ms;
  }
};

TEST_F(SendKill, EveryRecipientToldOnceWhereverTheSenderIsKilled) {
  const char* given = getenv("OMBRIX_SEND_KILL_SEED");
  const uint32_t seed = given ? uint32_t(strtoul(given, nullptr, 10)) : 77u;
  std::printf("send kill seed: %u (OMBRIX_SEND_KILL_SEED=%u replays it)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  wallet_ = dir_ + "/wallet";

  char task[TASK_ID_MAX_LENGTH + 1];
  ASSERT_EQ(RESULT_SUCCESS, task_id_generate(task, sizeof task));
  std::vector<uint32_t> before_told = told();
  const int64_t full_ms = calibrate(task);
  ASSERT_EQ(TASK_STATUS_SUCCESS, task_status(task));
  ASSERT_EQ(told(), (std::vector<uint32_t>{before_told[0] + 1, before_told[1] + 1}));
  std::printf("send kill: a full send takes %lld ms\n", (long long)full_ms);

  // One seeded moment in each of kKills equal spans of a full send, so the
  // kills spread over every phase, the short tell step at the end included.
  std::mt19937 random(seed);
  for (int k = 0; k < kKills; k++) {
    ASSERT_EQ(RESULT_SUCCESS, task_id_generate(task, sizeof task));
    std::uniform_int_distribution<int64_t> moment(full_ms * k / kKills, full_ms * (k + 1) / kKills);
    const int64_t delay = moment(random);
    SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(delay) + " ms, task " + task);
    const std::map<uint32_t, int> coins = coins_by_serial();
    before_told = told();
    const int rows = sent_rows();

    const bool killed = send_and_kill(task, delay);
    start_again(task);
    if (HasFatalFailure()) return;

    const std::vector<uint32_t> now = told();
    const uint32_t first = now[0] - before_told[0], second = now[1] - before_told[1];
    std::string message;
    const std::string status = task_status(task, &message);
    std::printf("send kill %d: %s after %lld ms; told %u and %u; task %s: %s\n", k, killed ? "killed" : "finished",
                (long long)delay, first, second, status.c_str(), message.c_str());
    EXPECT_EQ(coins, coins_by_serial());
    EXPECT_EQ(first, second) << "one recipient told, the other not";
    if (first == 1 && second == 1) {
      EXPECT_EQ(rows + 1, sent_rows());
      EXPECT_EQ(TASK_STATUS_SUCCESS, status) << message;
      EXPECT_TRUE(message == SEND_EMAIL_SENT_TEXT ||
                  message == "Message sent: 2/2 recipients accepted; Sent copy saved")
          << message;
    } else {
      EXPECT_EQ(0u, first) << "a recipient told twice";
      EXPECT_EQ(0u, second) << "a recipient told twice";
      EXPECT_EQ(rows, sent_rows());
      // Killed before the send was durable: nothing went out, and the task
      // (when it was made at all) says so.
      if (!status.empty()) {
        EXPECT_EQ(TASK_STATUS_FAILED, status) << message;
        EXPECT_TRUE(says_interrupted(message)) << message;
      }
    }
  }
}

}  // namespace
