#include "desktop_api/inproc_send.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "core/task_file.h"
#include "core/wire_codec.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/desktop_send_task.h"
#include "desktop_api/send_test_support.h"
#include "mail/dsend_queue.h"
#include "mail/object_upload.h"
#include "mail/parent_jobs.h"
#include "mail/send_bookkeeping.h"
#include "mail/send_publish.h"
#include "mail/sent_projection.h"
#include "mail/tell_retry.h"
#include "testing/process_test_support.h"
#include "transfer/transfer_manager.h"

namespace {

class InprocSend : public sendtest::SendWorld {
 protected:
  void SetUp() override {
    SendWorld::SetUp();
    if (HasFatalFailure()) return;
    to_ = {address(0), address(1)};
    names_.assign(size_t(INPROC_SEND_MAX_ATTACHMENTS) * INPROC_SEND_NAME_SIZE, '\0');
    snapshots_.assign(size_t(INPROC_SEND_MAX_ATTACHMENTS) * INPROC_SEND_PATH_SIZE, '\0');
  }

  // A request to the first two mailboxes with the given attachments.
  CoreSendRequest request(const std::vector<CoreSendAttachment>& attachments = {}) {
    recipients_.clear();
    for (const std::string& a : to_) recipients_.push_back({a.c_str(), INPROC_SEND_TO});
    attachments_ = attachments;
    CoreSendRequest r{};
    r.recipients = recipients_.data();
    r.recipient_count = int32_t(recipients_.size());
    r.subject = "Road test";
    r.body = "The body of the road test.";
    r.attachments = attachments_.data();
    r.attachment_count = int32_t(attachments_.size());
    r.compression_mode = 2;
    r.task_id = dsendtest::kTask;
    return r;
  }
  InprocResult core(const CoreSendRequest& r) { return inproc_send_core(&r, result_.get(), names_.data(), snapshots_.data()); }
  int attachment_rows(const uint8_t guid[16]) {
    AttachmentRecord* rows = nullptr;
    int count = 0;
    EXPECT_EQ(RESULT_SUCCESS, attachment_list(guid, &rows, &count));
    attachment_list_free(rows, count);
    return count;
  }

  std::vector<std::string> to_;
  std::vector<CoreSendRecipient> recipients_;
  std::vector<CoreSendAttachment> attachments_;
  std::vector<char> names_, snapshots_;
  std::unique_ptr<CoreSendResult> result_ = std::make_unique<CoreSendResult>();
};

TEST_F(InprocSend, SendsUploadsTellsAndArchivesTheSnapshot) {
  const std::string file = write_attachment("notes.txt", std::string(50000, 'n'));
  CoreSendRequest r = request({{file.c_str(), nullptr}});
  ASSERT_EQ(INPROC_OK, inproc_send_timed(&r, result_.get())) << result_->message;
  EXPECT_STREQ("", result_->message);
  EXPECT_EQ(2, result_->recipient_count);
  EXPECT_EQ(1, result_->attachment_count);
  EXPECT_EQ(1, result_->all_told);
  EXPECT_GT(result_->stripes_committed, 0);
  int64_t rowid = 0;
  ASSERT_EQ(RESULT_SUCCESS, email_sent_rowid(result_->send_guid, &rowid));
  EXPECT_EQ(uint64_t(rowid), result_->sent_row_id);  // the message's own Sent row
  EXPECT_GT(result_->sent_row_id, 0u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(to_[size_t(i)], result_->recipients[i].address);
    EXPECT_EQ(11, result_->recipients[i].beacon);
    EXPECT_EQ(1, result_->recipients[i].told);
  }
  EXPECT_EQ(0, files_with_prefix(INPROC_SEND_TEMP_PREFIX));  // compressed, and removed after the queue
  AttachmentRecord* rows = nullptr;
  int count = 0;
  ASSERT_EQ(RESULT_SUCCESS, attachment_list(result_->send_guid, &rows, &count));
  ASSERT_EQ(1, count);
  EXPECT_TRUE(sent_snapshot_path_check(result_->send_guid, rows[0].file_path)) << rows[0].file_path;
  attachment_list_free(rows, count);
  EXPECT_EQ(std::string(50000, 'n'), test_read_file(file));  // the caller's file is only read

  // The same GUID again is refused: it already has a durable send.
  uint8_t guid[16];
  memcpy(guid, result_->send_guid, 16);
  CoreSendRequest again = request();
  again.send_guid = guid;
  EXPECT_EQ(INPROC_SEND_JOB_EXISTS, core(again));
  EXPECT_STREQ(INPROC_SEND_JOB_EXISTS_TEXT, result_->message);
}

// What killed sends left is removed at the next start: every compression
// temporary of an earlier instance (a queued send keeps its own copies among
// its snapshots), and an archive folder nothing names, with the send's own
// attachment rows into it (written before the send was queued). What a
// message row, a parent job or a draft's attachment row names, and whatever
// this instance made (also inside an old folder), stays.
TEST_F(InprocSend, TheStartUpSweepRemovesLeftoversNothingNames) {
  const std::string file = write_attachment("kept.txt", std::string(3000, 'k'));
  CoreSendRequest r = request({{file.c_str(), nullptr}});
  ASSERT_EQ(INPROC_OK, inproc_send_timed(&r, result_.get())) << result_->message;
  uint8_t sent[16];
  memcpy(sent, result_->send_guid, 16);
  const uint8_t killed[16] = {0xB1, 1}, queued[16] = {0xB1, 2}, fresh[16] = {0xB1, 3}, archived[16] = {0xB1, 4},
                drafted[16] = {0xB1, 5}, touched[16] = {0xB1, 6}, draft_id[16] = {0xD2, 1};
  ASSERT_EQ(RESULT_SUCCESS, parent_create(queued, "Dec-14-26_09-31-00-am-sw01", "request", 7));
  const int64_t now = int64_t(time(nullptr));
  auto set_time = [](const std::string& path, int64_t when) {
    const struct timeval times[2] = {{time_t(when), 0}, {time_t(when), 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times)) << path;
  };
  // An archive folder with one snapshot and a compression temporary, all
  // last changed at `when`; with `row_of`, an attachment row of that message
  // pointing at the snapshot.
  auto leave = [&](const uint8_t guid[16], int64_t when, const uint8_t* row_of = nullptr) {
    char folder[SENT_PATH_SIZE];
    ASSERT_EQ(RESULT_SUCCESS, sent_archive_folder(guid, folder));
    const std::string snapshot = std::string(folder) + "/snapshots/0a/file-a.txt";
    ASSERT_EQ(RESULT_SUCCESS, file_io_make_dir((std::string(folder) + "/snapshots/0a").c_str(), true));
    ASSERT_TRUE(test_write_file(snapshot, std::string("snapshot")));
    char hex[33];
    hex_encode_upper(guid, 16, hex);
    const std::string temp = dir_ + "/" INPROC_SEND_TEMP_PREFIX + hex + "_0.tmp";
    ASSERT_TRUE(test_write_file(temp, std::string("partial")));
    if (row_of != nullptr) {
      AttachmentRecord row{};
      memcpy(row.email_id, row_of, 16);
      row.file_type = SENT_FILE_TYPE_BASE + 1;
      snprintf(row.name, sizeof row.name, "a");
      snprintf(row.extension, sizeof row.extension, "txt");
      row.storage_mode = ATTACHMENT_FILE;
      snprintf(row.file_path, sizeof row.file_path, "%s", snapshot.c_str());
      row.size_bytes = 8;
      ASSERT_EQ(RESULT_SUCCESS, attachment_replace_atomic(&row));
    }
    for (const std::string& path : {snapshot, snapshot.substr(0, snapshot.rfind('/')),
                                    std::string(folder) + "/snapshots", std::string(folder), temp})
      set_time(path, when);
  };
  for (const uint8_t* guid : {static_cast<const uint8_t*>(sent), killed, queued, touched}) leave(guid, now - 600);
  leave(archived, now - 600, archived);  // killed between the archive record and the queue
  leave(drafted, now - 600, draft_id);   // a draft still uses its snapshot
  leave(fresh, now + 60);
  char folder[SENT_PATH_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, sent_archive_folder(touched, folder));
  ASSERT_EQ(RESULT_SUCCESS, file_io_make_dir((std::string(folder) + "/snapshots/0b").c_str(), true));
  ASSERT_TRUE(test_write_file(std::string(folder) + "/snapshots/0b/file-b.txt", std::string("this instance")));
  set_time(std::string(folder) + "/snapshots", now - 600);  // only the new file tells

  ctx_.started_at = now;
  desktop_api_reconcile_orphans(&ctx_);
  EXPECT_TRUE(archive_exists(sent));
  EXPECT_FALSE(archive_exists(killed));
  EXPECT_TRUE(archive_exists(queued));
  EXPECT_TRUE(archive_exists(fresh));
  EXPECT_FALSE(archive_exists(archived));
  EXPECT_TRUE(archive_exists(drafted));
  EXPECT_TRUE(archive_exists(touched));
  EXPECT_EQ(0, attachment_rows(archived));
  EXPECT_EQ(1, attachment_rows(draft_id));
  EXPECT_EQ(1, files_with_prefix(INPROC_SEND_TEMP_PREFIX));  // this instance's
  AttachmentRecord* rows = nullptr;
  int count = 0;
  ASSERT_EQ(RESULT_SUCCESS, attachment_list(sent, &rows, &count));
  ASSERT_EQ(1, count);
  EXPECT_TRUE(sent_snapshot_path_check(sent, rows[0].file_path)) << rows[0].file_path;
  attachment_list_free(rows, count);
}

TEST_F(InprocSend, RefusedRequestsChangeNothing) {
  const std::string file = write_attachment("a.bin", "abc");
  const std::string missing = dir_ + "/files/missing.bin";
  const std::string big_body(INPROC_SEND_MAX_BODY + 1, 'b');
  struct Case {
    const char* name;
    void (*change)(CoreSendRequest*, const void*);
    const void* arg;
    InprocResult code;
  };
  static std::vector<CoreSendRecipient> many;
  many.assign(51, {"1.2@byte", INPROC_SEND_TO});
  static std::vector<CoreSendAttachment> attachments245;
  attachments245.assign(245, {"/x", nullptr});
  const CoreSendAttachment relative{"files/a.bin", nullptr};
  const CoreSendAttachment absent{missing.c_str(), nullptr};
  const Case cases[] = {
      {"no recipients", [](CoreSendRequest* r, const void*) { r->recipient_count = 0; }, nullptr,
       INPROC_BAD_ARGUMENT},
      {"51 recipients",
       [](CoreSendRequest* r, const void*) {
         r->recipients = many.data();
         r->recipient_count = 51;
       },
       nullptr, INPROC_BAD_ARGUMENT},
      {"245 attachments",
       [](CoreSendRequest* r, const void*) {
         r->attachments = attachments245.data();
         r->attachment_count = 245;
       },
       nullptr, INPROC_BAD_ARGUMENT},
      {"body one byte over", [](CoreSendRequest* r, const void* body) { r->body = static_cast<const char*>(body); },
       big_body.c_str(), INPROC_BAD_ARGUMENT},
      {"relative path",
       [](CoreSendRequest* r, const void* a) {
         r->attachments = static_cast<const CoreSendAttachment*>(a);
         r->attachment_count = 1;
       },
       &relative, INPROC_BAD_ARGUMENT},
      {"missing file",
       [](CoreSendRequest* r, const void* a) {
         r->attachments = static_cast<const CoreSendAttachment*>(a);
         r->attachment_count = 1;
       },
       &absent, INPROC_SEND_PREPARE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreSendRequest r = request({{file.c_str(), nullptr}});
    uint8_t guid[16];
    crypto_random_fill(guid, 16);
    r.send_guid = guid;
    c.change(&r, c.arg);
    EXPECT_EQ(c.code, core(r));
    // A file that cannot be read is named, with the reason; the other
    // refusals are the caller's to word.
    EXPECT_STREQ(
        c.code == INPROC_SEND_PREPARE_FAILED ? "Cannot read the attachment missing.bin: No such file or directory" : "",
        result_->message);
    EXPECT_FALSE(archive_exists(guid));
  }
}

TEST_F(InprocSend, ABodyAtTheLimitPassesTheChecksButNotTheEncoding) {
  const std::string body(INPROC_SEND_MAX_BODY, 'b');
  CoreSendRequest r = request();
  r.body = body.c_str();
  EXPECT_EQ(INPROC_BAD_ARGUMENT, core(r));
  EXPECT_STREQ(INPROC_SEND_ENCODING_TEXT, result_->message);
  EXPECT_TRUE(archive_exists(result_->send_guid));  // it got as far as the archive
}

TEST_F(InprocSend, AttachmentNamesAndBadRecipients) {
  const std::string backslash = write_attachment("report\\", "abc");
  const std::string plain = write_attachment("plain.txt", "abc");
  CoreSendRequest r = request({{backslash.c_str(), nullptr}, {plain.c_str(), ""}, {plain.c_str(), "Shown.txt"}});
  recipients_[1].kind = 3;
  EXPECT_EQ(INPROC_BAD_RECIPIENT, core(r));
  EXPECT_EQ("Invalid recipient: " + to_[1], result_->message);
  EXPECT_EQ(3, result_->attachment_count);
  EXPECT_STREQ("attachment", &names_[0]);
  EXPECT_STREQ("plain.txt", &names_[INPROC_SEND_NAME_SIZE]);
  EXPECT_STREQ("Shown.txt", &names_[2 * INPROC_SEND_NAME_SIZE]);

  recipients_[1] = {"", INPROC_SEND_TO};
  EXPECT_EQ(INPROC_BAD_RECIPIENT, core(r));
  EXPECT_STREQ("Invalid recipient: ", result_->message);
}

TEST_F(InprocSend, ACancelBeforeTheUploadStopsTheSend) {
  send_cancel_register(dsendtest::kTask);
  ASSERT_EQ(SEND_CANCEL_RECORDED, send_cancel_request(dsendtest::kTask));
  uint8_t guid[16];
  crypto_random_fill(guid, 16);
  CoreSendRequest r = request();
  r.send_guid = guid;
  EXPECT_EQ(INPROC_SEND_CANCELLED, core(r));
  EXPECT_STREQ(INPROC_SEND_CANCELLED_TEXT, result_->message);
  EXPECT_FALSE(archive_exists(guid));
  bool owned = true;
  EXPECT_EQ(RESULT_SUCCESS, send_task_owner_exists(dsendtest::kTask, &owned));
  EXPECT_FALSE(owned);
  EXPECT_EQ(0u, accepted_tells());
  send_cancel_unregister(dsendtest::kTask);
}

DesktopApiContext* g_ctx = nullptr;
DesktopApiResult g_cancel_result{};
uint32_t g_too_late = 0;

TEST_F(InprocSend, ACancelAfterTheWindowClosedIsRefusedAndTheSendGoesOn) {
  send_cancel_register(dsendtest::kTask);
  g_ctx = &ctx_;
  g_cancel_result = {};
  g_too_late = 0;
  dsend_test_set_after_upload([](const uint8_t*) {
    desktop_api_send_cancel(g_ctx, dsendtest::kTask, &g_too_late, &g_cancel_result);
  });
  CoreSendRequest r = request();
  EXPECT_EQ(INPROC_OK, core(r)) << result_->message;
  EXPECT_EQ(DESKTOP_API_CONFLICT, g_cancel_result.code);
  EXPECT_STREQ(SEND_EMAIL_TOO_LATE_TEXT, g_cancel_result.message);
  EXPECT_EQ(1u, g_too_late);
  EXPECT_EQ(2u, accepted_tells());
  send_cancel_unregister(dsendtest::kTask);
}

// A cancel while an attachment is still being copied for the send (its
// preparation): the send ends at the next step, nothing queued, nobody told.
TEST_F(InprocSend, ACancelWhileAnAttachmentIsPreparedEndsTheSendBeforeItIsQueued) {
  send_cancel_register(dsendtest::kTask);
  g_ctx = &ctx_;
  g_cancel_result = {};
  g_too_late = 9;
  inproc_send_test_set_failpoint([](const char* point) {
    if (strcmp(point, INPROC_SEND_FAILPOINT_SNAPSHOT) == 0 && g_too_late == 9)
      desktop_api_send_cancel(g_ctx, dsendtest::kTask, &g_too_late, &g_cancel_result);
  });
  const std::string first = write_attachment("first.bin", std::string(300000, 'f'));
  const std::string second = write_attachment("second.bin", std::string(300000, 's'));
  uint8_t guid[16];
  crypto_random_fill(guid, 16);
  CoreSendRequest r = request({{first.c_str(), nullptr}, {second.c_str(), nullptr}});
  r.send_guid = guid;
  EXPECT_EQ(INPROC_SEND_CANCELLED, core(r)) << result_->message;
  inproc_send_test_set_failpoint(nullptr);
  EXPECT_EQ(DESKTOP_API_OK, g_cancel_result.code) << g_cancel_result.message;
  EXPECT_EQ(0u, g_too_late);
  EXPECT_STREQ(INPROC_SEND_CANCELLED_TEXT, result_->message);
  bool owned = true;
  EXPECT_EQ(RESULT_SUCCESS, send_task_owner_exists(dsendtest::kTask, &owned));
  EXPECT_FALSE(owned) << "a cancelled send was queued";
  EXPECT_EQ(0u, accepted_tells());
  send_cancel_unregister(dsendtest::kTask);
}

// The stage percents a large attachment's copy wrote, and whether the cancel
// was asked for (once one fell between the copy's start and end).
std::vector<int> g_stage_percents;
bool g_copy_cancel_asked = false;

// A large attachment's copy reports its progress as it goes and stops at the
// next chunk once the user cancels: the send ends cancelled long before the
// copy would have, nothing queued.
TEST_F(InprocSend, ALargeAttachmentsCopyReportsItsProgressAndStopsWhenCancelled) {
  send_cancel_register(dsendtest::kTask);
  g_stage_percents.clear();
  g_copy_cancel_asked = false;
  task_test_set_failpoint([](const char* point) {
    if (strcmp(point, TASK_FAILPOINT_TEMP_WRITTEN) != 0) return;
    TestTaskState task;
    if (!test_task_read(dsendtest::kTask, &task) || task.message != "Staging attachment 1 of 1") return;
    const size_t at = task.data.find("\"stage_percent\": ");
    if (at == std::string::npos) return;
    const int percent = atoi(task.data.c_str() + at + strlen("\"stage_percent\": "));
    g_stage_percents.push_back(percent);
    if (percent > 0 && percent < 100 && !g_copy_cancel_asked) {
      g_copy_cancel_asked = true;
      EXPECT_EQ(SEND_CANCEL_RECORDED, send_cancel_request(dsendtest::kTask));
    }
  });
  ASSERT_EQ(RESULT_SUCCESS, task_create(dsendtest::kTask, SEND_EMAIL_PREPARING_TEXT));  // as the send glue does
  const std::string film = write_attachment("film.bin", std::string(16 << 20, 'f'));
  CoreSendRequest r = request({{film.c_str(), nullptr}});
  const InprocResult rc = core(r);
  task_test_set_failpoint(nullptr);
  EXPECT_EQ(INPROC_SEND_CANCELLED, rc) << result_->message;
  EXPECT_TRUE(g_copy_cancel_asked) << "no progress between the copy's start and end";
  ASSERT_FALSE(g_stage_percents.empty());
  EXPECT_LT(*std::max_element(g_stage_percents.begin(), g_stage_percents.end()), 50)
      << "the copy went on after the cancel";
  bool owned = true;
  EXPECT_EQ(RESULT_SUCCESS, send_task_owner_exists(dsendtest::kTask, &owned));
  EXPECT_FALSE(owned) << "a cancelled send was queued";
  send_cancel_unregister(dsendtest::kTask);
}

Testnet* g_net = nullptr;

void every_node(Testnet* net, bool down) {
  TestnetNodeKnobs k;
  testnet_knobs_init(&k);
  k.down = down ? 1 : 0;
  testnet_set_knobs(net, -1, &k);
}

// Every node goes down as the prepared send is queued: its first run stores
// nothing and it waits to retry. A cancel then is honoured at once; with the
// nodes back no run takes the send up again, nobody is told and the message
// is kept in Drafts.
TEST_F(InprocSend, ACancelWhileTheSendWaitsWithEveryNodeDownKeepsItFromEveryRecipient) {
  use_fake_clock();
  send_cancel_register(dsendtest::kTask);
  g_net = net_;
  inproc_send_test_set_failpoint([](const char* point) {
    if (strcmp(point, INPROC_SEND_FAILPOINT_BEFORE_QUEUE) == 0) every_node(g_net, true);
  });
  const std::string file = write_attachment("plan.bin", std::string(200000, 'p'));
  CoreSendRequest r = request({{file.c_str(), nullptr}});
  const InprocResult first_run = core(r);
  inproc_send_test_set_failpoint(nullptr);
  ASSERT_NE(INPROC_OK, first_run);
  bool owned = false;
  ASSERT_EQ(RESULT_SUCCESS, send_task_owner_exists(dsendtest::kTask, &owned));
  ASSERT_TRUE(owned) << "the send was not left to its retries: " << result_->message;

  DesktopApiResult cancel{};
  uint32_t too_late = 9;
  EXPECT_EQ(DESKTOP_API_OK, desktop_api_send_cancel(&ctx_, dsendtest::kTask, &too_late, &cancel)) << cancel.message;
  EXPECT_EQ(0u, too_late);
  send_cancel_unregister(dsendtest::kTask);

  every_node(net_, false);
  std::string message;
  for (int pass = 0; pass < 600 && task_status(dsendtest::kTask, &message) != TASK_STATUS_SUCCESS; pass++) {
    dsendtest::g_fake_wall += 3600;
    dsendtest::g_fake_mono += 3600 * 1000;
    dsend_process_now(&ops_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(TASK_STATUS_SUCCESS, task_status(dsendtest::kTask, &message)) << "the stopped send was not put away";
  EXPECT_EQ(DSEND_STOPPED_DRAFT_TEXT, message);
  EXPECT_EQ(0u, accepted_tells()) << "a cancelled send reached a recipient";
}

// ---------------------------------------------------------------------------
// Sends killed on the way, and the next start

constexpr int kChildLimitMs = 180000;  // a hang bound, not a speed goal
constexpr int kRecoveryPasses = 12;

// Takes the send lock for the rest of the child's life, as another send would
// hold it. Never given back, which the analysis cannot follow.
bool keep_send_lock() OMBRIX_NO_THREAD_SAFETY_ANALYSIS { return dsend_send_trylock(); }

// A send of args[6] to args[2] and args[3] under the task args[4] with the
// GUID args[5] (hex), stopped at the point args[7] (its args[8]-th pass):
// a send point, or a task-file point. With args[9] "hold" another send
// holds the send lock, so the queue only records the send.
TEST_CHILD(InprocSendStoppedAt) {
  uploadtest::MailChild child;
  DesktopApiContext ctx{};
  if (args.size() != 10 || !sendtest::attach_send_world(&child, args, &ctx)) return uploadtest::kChildSetUpFailed;
  const char* task = args[4].c_str();
  if (task_create(task, "Preparing message and documents") != RESULT_SUCCESS) {
    printf("the task could not be made\n");
    return uploadtest::kChildSetUpFailed;
  }
  uint8_t guid[16];
  hex_decode(args[5].c_str(), guid, 16);
  const bool task_point = args[7].rfind("task.", 0) == 0;
  test_child_stop_at(task_point ? task_test_set_failpoint : inproc_send_test_set_failpoint, args[7].c_str(),
                     atoi(args[8].c_str()));
  if (args[9] == "hold" && !keep_send_lock()) {
    printf("the send lock could not be held\n");
    return uploadtest::kChildSetUpFailed;
  }
  const CoreSendRecipient recipients[2] = {{args[2].c_str(), INPROC_SEND_TO}, {args[3].c_str(), INPROC_SEND_TO}};
  const CoreSendAttachment attachment{args[6].c_str(), nullptr};
  CoreSendRequest r{};
  r.recipients = recipients;
  r.recipient_count = 2;
  r.subject = "Killed on the way";
  r.body = "Each recipient once.";
  r.attachments = &attachment;
  r.attachment_count = 1;
  r.compression_mode = 2;
  r.send_guid = guid;
  r.task_id = task;
  auto result = std::make_unique<CoreSendResult>();
  const InprocResult rc = inproc_send_timed(&r, result.get());
  printf("the send ended (%d: %s) without reaching %s\n", int(rc), result->message, args[7].c_str());
  return 0;
}

// The next start's view of what a killed send left.
struct Leftovers {
  bool archive = false;      // the send's archive folder
  int rows = 0;              // its attachment rows
  int temporaries = 0;       // compression temporaries of the data folder
  int task_temporaries = 0;  // temporary files in Tasks
};

class InprocSendKilled : public InprocSend {
 protected:
  void SetUp() override {
    InprocSend::SetUp();
    if (HasFatalFailure()) return;
    attachment_ = write_attachment("notes.txt", std::string(60000, 'n'));  // compresses well
  }

  // A fresh send (GUID and task) in a child stopped at `point`.
  void send_stopped_at(const char* point, int hits, bool hold) {
    crypto_random_fill(guid_, 16);
    ASSERT_EQ(RESULT_SUCCESS, task_id_generate(task_, sizeof task_));
    char hex[33];
    hex_encode_lower(guid_, 16, hex);
    const std::vector<std::string> args = {address(0), address(1), task_, hex, attachment_, point,
                                           std::to_string(hits), hold ? "hold" : "run"};
    const int rc = test_program_wait(start_child("InprocSendStoppedAt", args), kChildLimitMs);
    killed_at_ = int64_t(time(nullptr));
    ASSERT_EQ(TEST_CHILD_STOPPED, rc) << "the send did not stop at " << point << ": "
                                      << test_child_result_text(rc, kChildLimitMs) << "\n"
                                      << child_printed("InprocSendStoppedAt");
  }

  Leftovers leftovers() {
    Leftovers l;
    l.archive = archive_exists(guid_);
    l.rows = attachment_rows(guid_);
    l.temporaries = files_with_prefix(INPROC_SEND_TEMP_PREFIX);
    DIR* d = opendir((dir_ + "/" TASK_DIR_NAME).c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      const size_t n = strlen(e->d_name);
      l.task_temporaries += n > 4 && strcmp(e->d_name + n - 4, ".tmp") == 0;
    }
    if (d != nullptr) closedir(d);
    return l;
  }

  // The next start, as the core runs it once the database and the transfer
  // manager are open again (reopen_mail): the given-up sends' tasks synced,
  // settled sends published, then the orphan step (with its start-up
  // sweep). What the
  // killed run made is older than this start: the clock is first let pass
  // the second of the kill.
  void start_again() {
    for (int i = 0; i < 400 && int64_t(time(nullptr)) <= killed_at_; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(int64_t(time(nullptr)), killed_at_) << "the clock did not pass the second of the kill within 4 s";
    ctx_.started_at = int64_t(time(nullptr));
    dsend_startup_task_sync();
    send_task_publish_pending();
    desktop_api_reconcile_orphans(&ctx_);
  }

  // The passes of the durable send worker and the tell retries, until the
  // task is final.
  void recover() {
    const std::string wallet = dir_ + "/wallet";
    for (int i = 0; i < kRecoveryPasses && task_status(task_) == TASK_STATUS_RUNNING; i++) {
      dsend_process_now(&ops_);
      tell_dispatch_lock();
      tell_retry_pass(&ops_, wallet.c_str(), nullptr);
      tell_dispatch_unlock();
      send_task_publish_pending();
    }
  }

  std::vector<uint32_t> told() {
    std::vector<uint32_t> n;
    for (size_t i = 0; i < 2; i++) n.push_back(beacon_tell_accepted(tells_, boxes_[i].denomination, boxes_[i].serial_number));
    return n;
  }

  // The queue recorded the send (its request is stored).
  bool queued() {
    uint8_t* request = nullptr;
    size_t length = 0;
    const bool stored = parent_checkpoint_read(guid_, PARENT_SLOT_REQUEST, &request, &length) == RESULT_SUCCESS;
    free(request);
    return stored;
  }
  // The send's attachment rows point at files that are there.
  bool snapshots_in_place() {
    AttachmentRecord* rows = nullptr;
    int count = 0;
    bool there = attachment_list(guid_, &rows, &count) == RESULT_SUCCESS && count > 0;
    for (int i = 0; there && i < count; i++) there = file_io_is_file(rows[i].file_path);
    attachment_list_free(rows, count);
    return there;
  }
  // The last `down` nodes do not answer; the others do.
  void set_nodes_down(int down) {
    for (int node = 0; node < 25; node++) {
      TestnetNodeKnobs k;
      testnet_knobs_init(&k);
      k.down = node >= 25 - down ? 1 : 0;
      ASSERT_EQ(testnet_set_knobs(net_, node, &k), RESULT_SUCCESS);
    }
  }

  uint8_t guid_[16];
  char task_[TASK_ID_SIZE] = "";
  std::string attachment_;
  int64_t killed_at_ = 0;
};

// Killed between the archive record and the queue, after the queue (the
// send ran, or was only recorded behind another send) and in the middle of
// a task write: after the next start no archive folder or attachment row of
// a send that will never run, no compression temporary and no task
// temporary stays; a send the queue recorded keeps its snapshots and goes
// out, each recipient told once.
TEST_F(InprocSendKilled, NothingAKilledSendLeftStaysAndAQueuedSendStillGoesOut) {
  struct Case {
    const char* name;
    const char* point;
    int hits;
    bool hold;     // another send holds the send lock
    bool durable;  // the queue had recorded the send
    Leftovers left;  // what the kill left (archive, rows, temporaries, task temporaries)
  } cases[] = {
      {"archive recorded", INPROC_SEND_FAILPOINT_ARCHIVED, 1, false, false, {true, 1, 0, 0}},
      {"compressed, not yet queued", INPROC_SEND_FAILPOINT_BEFORE_QUEUE, 1, false, false, {true, 1, 1, 0}},
      {"sent, temporaries not yet removed", INPROC_SEND_FAILPOINT_AFTER_QUEUE, 1, false, true, {true, 1, 1, 0}},
      {"queued behind another send", INPROC_SEND_FAILPOINT_AFTER_QUEUE, 1, true, true, {true, 1, 1, 0}},
      {"a task write cut after the queue recorded the send", TASK_FAILPOINT_TEMP_WRITTEN, 2, true, true,
       {true, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> before = told();
    send_stopped_at(c.point, c.hits, c.hold);
    if (HasFatalFailure()) return;
    reopen_mail();
    if (HasFatalFailure()) return;
    const Leftovers left = leftovers();
    EXPECT_EQ(c.left.archive, left.archive);
    EXPECT_EQ(c.left.rows, left.rows);
    EXPECT_EQ(c.left.temporaries, left.temporaries);
    EXPECT_EQ(c.left.task_temporaries, left.task_temporaries);
    EXPECT_EQ(c.durable, queued());

    start_again();
    if (HasFatalFailure()) return;
    const Leftovers after = leftovers();
    EXPECT_EQ(0, after.temporaries);
    EXPECT_EQ(0, after.task_temporaries);
    EXPECT_EQ(c.durable, after.archive);
    EXPECT_EQ(c.durable ? 1 : 0, after.rows);
    EXPECT_EQ(c.durable, snapshots_in_place());

    recover();
    const std::vector<uint32_t> now = told();
    std::string message;
    const std::string status = task_status(task_, &message);
    if (c.durable) {
      EXPECT_EQ(before[0] + 1, now[0]);
      EXPECT_EQ(before[1] + 1, now[1]);
      EXPECT_EQ(TASK_STATUS_SUCCESS, status) << message;
    } else {
      EXPECT_EQ(before, now);
      EXPECT_EQ(TASK_STATUS_FAILED, status) << message;
      EXPECT_EQ(0u, message.rfind("Ombrix closed before", 0)) << message;
    }
  }
}

// Offline twin of the send the queue had only recorded: killed before its
// temporaries went, started again with every node down, then with 12 up,
// then with all up. The sweep takes the temporaries at once and never the
// snapshots the send uploads from; nobody is told while every node is down,
// nobody twice, and with every node back each recipient once.
TEST_F(InprocSendKilled, AQueuedSendKilledBeforeItsTemporariesWentGoesOutOnceTheNodesAreBack) {
  const std::vector<uint32_t> before = told();
  send_stopped_at(INPROC_SEND_FAILPOINT_AFTER_QUEUE, 1, true);
  if (HasFatalFailure()) return;
  use_fake_clock();
  set_nodes_down(25);
  reopen_mail();
  if (HasFatalFailure()) return;
  start_again();
  if (HasFatalFailure()) return;
  EXPECT_EQ(0, files_with_prefix(INPROC_SEND_TEMP_PREFIX));
  for (int up : {0, 12}) {
    SCOPED_TRACE(std::to_string(up) + " nodes up");
    set_nodes_down(25 - up);
    dsend_process_now(&ops_);
    const std::vector<uint32_t> now = told();
    if (up == 0) {
      EXPECT_EQ(before, now);
    }
    for (size_t i = 0; i < now.size(); i++) EXPECT_LE(now[i], before[i] + 1) << "a recipient told twice";
    EXPECT_TRUE(archive_exists(guid_));
    EXPECT_TRUE(snapshots_in_place());
    wait_no_transfer_worker();
    if (HasFatalFailure()) return;
    dsendtest::g_fake_wall += 3600;
    dsendtest::g_fake_mono += 3600 * 1000;
  }
  set_nodes_down(0);
  recover();
  const std::vector<uint32_t> now = told();
  EXPECT_EQ(before[0] + 1, now[0]);
  EXPECT_EQ(before[1] + 1, now[1]);
  EXPECT_EQ(TASK_STATUS_SUCCESS, task_status(task_));
}

// ---------------------------------------------------------------------------
// Stripe upload tasks of a delivered send

std::atomic<int> g_held_endings{0};
pthread_t g_sending_thread;

// Holds for good every task-ending write made off the sending thread (the
// stripe uploads' workers end their tasks after their transfers ended), so
// the process ends with those tasks open, as a kill right then leaves them.
void hold_endings_off_the_sending_thread(const char* point) {
  if (strcmp(point, TASK_FAILPOINT_FINISHING) != 0 || pthread_equal(pthread_self(), g_sending_thread)) return;
  g_held_endings.fetch_add(1);
  for (;;) pause();
}

// In a child: the send under `task` to the mailboxes args[2] and args[3]
// with the attachment args[5].
InprocResult send_to_two(const std::vector<std::string>& args, const char* task, const char* subject,
                         const char* body, CoreSendResult* result) {
  const CoreSendRecipient recipients[2] = {{args[2].c_str(), INPROC_SEND_TO}, {args[3].c_str(), INPROC_SEND_TO}};
  const CoreSendAttachment attachment{args[5].c_str(), nullptr};
  CoreSendRequest r{};
  r.recipients = recipients;
  r.recipient_count = 2;
  r.subject = subject;
  r.body = body;
  r.attachments = &attachment;
  r.attachment_count = 1;
  r.compression_mode = 2;
  r.task_id = task;
  return inproc_send_timed(&r, result);
}

// The child's clocks of the durable send queue, moved by the child only.
int64_t g_child_wall = dsendtest::kWall0;
int64_t g_child_mono = 1000000;
int64_t child_wall() { return g_child_wall; }
int64_t child_mono() { return g_child_mono; }

// How the send of InprocSendStripeTasksLeftOpen ends (args[6]).
constexpr const char* kDelivered = "delivered";  // every recipient told
constexpr const char* kTellsPending = "tells pending";  // delivered; the beacons refuse for now
constexpr const char* kGivenUp = "given up";  // two of its three servers refuse for good

// A send of args[5] to args[2] and args[3] under the task args[4], ending as
// args[6] says (a given-up send runs again on the queue's clock until it is
// given up); then the child ends as a kill would, the stripe tasks whose
// endings were held still open.
TEST_CHILD(InprocSendStripeTasksLeftOpen) {
  uploadtest::MailChild child;
  DesktopApiContext ctx{};
  if (args.size() != 7 || !sendtest::attach_send_world(&child, args, &ctx)) return uploadtest::kChildSetUpFailed;
  const char* task = args[4].c_str();
  const std::string& mode = args[6];
  if (task_create(task, "Preparing message and documents") != RESULT_SUCCESS) {
    printf("the task could not be made\n");
    return uploadtest::kChildSetUpFailed;
  }
  g_sending_thread = pthread_self();
  task_test_set_failpoint(hold_endings_off_the_sending_thread);
  if (mode == kGivenUp) dsend_test_set_clock(child_wall, child_mono);
  auto result = std::make_unique<CoreSendResult>();
  const InprocResult rc = send_to_two(args, task, "Delivered", "Stripe tasks left open.", result.get());
  if (mode == kDelivered && rc != INPROC_OK) {
    printf("the send failed (%d: %s)\n", int(rc), result->message);
    return 1;
  }
  bool given_up = false;
  for (int pass = 0; mode == kGivenUp && !given_up && pass < 8; pass++) {
    g_child_wall += 3600;
    g_child_mono += 3600 * 1000;
    dsend_process_now(child.ops());
    parent_job_task_is_given_up(task, &given_up);
  }
  bool delivered = false;
  send_task_has_sent_intent(task, &delivered);
  if (delivered != (mode != kGivenUp) || given_up != (mode == kGivenUp)) {
    printf("the send ended (%d: %s), delivered %d, given up %d, not as %s\n", int(rc), result->message,
           int(delivered), int(given_up), mode.c_str());
    return 1;
  }
  if (g_held_endings.load() == 0) {
    printf("no stripe task was still to be ended when the send returned\n");
    return 0;
  }
  fflush(nullptr);
  _exit(TEST_CHILD_STOPPED);
}

// A send delivered (its recipients told, or their notifications still
// pending) or given up, killed before the tasks of its stripe uploads were
// ended: at the next start those tasks say how the send ended (not that an
// upload was interrupted and should be started again): done with a delivered
// send, failed with the give-up text of a given-up one. A stripe the transfer
// manager still holds is left to it. The next start asks no node for this:
// every node is down during it.
TEST_F(InprocSendKilled, StripeTasksOfADeliveredSendEndWithTheSendsOutcome) {
  struct Case {
    const char* mode;
    const char* send_status;  // of the send's task after the start
    const char* send_message;  // its first words
    const char* stripe_status;
  } cases[] = {
      {kDelivered, TASK_STATUS_SUCCESS, "Message sent: 2/2", TASK_STATUS_SUCCESS},
      {kTellsPending, TASK_STATUS_RUNNING, "Send recovery pending: 0/2", TASK_STATUS_SUCCESS},
      {kGivenUp, TASK_STATUS_FAILED, "Could not deliver: 2 of 3 storage servers are unavailable",
       TASK_STATUS_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    set_nodes_down(0);
    if (HasFatalFailure()) return;
    for (int beacon : {TELL_BEACON_PRIMARY, TELL_BEACON_SECONDARY})
      beacon_tell_set_refusal(tells_, beacon, strcmp(c.mode, kTellsPending) == 0 ? 200 : 0);  // 200: not for good
    if (strcmp(c.mode, kGivenUp) == 0) {
      // The second and third upload servers (nodes 1 and 8) refuse for good:
      // their server keys are not registered.
      for (int node : {1, 8}) {
        TestnetNodeKnobs k;
        testnet_knobs_init(&k);
        k.status_override = OBJECT_UPLOAD_STATUS_KEYS_UNREGISTERED;
        ASSERT_EQ(testnet_set_knobs(net_, node, &k), RESULT_SUCCESS);
      }
    }
    ASSERT_EQ(RESULT_SUCCESS, task_id_generate(task_, sizeof task_));
    const int rc = test_program_wait(
        start_child("InprocSendStripeTasksLeftOpen", {address(0), address(1), task_, attachment_, c.mode}),
        kChildLimitMs);
    killed_at_ = int64_t(time(nullptr));
    ASSERT_EQ(TEST_CHILD_STOPPED, rc) << "the send did not end with stripe tasks open: "
                                      << test_child_result_text(rc, kChildLimitMs) << "\n"
                                      << child_printed("InprocSendStripeTasksLeftOpen");
    set_nodes_down(25);
    reopen_mail();
    if (HasFatalFailure()) return;
    // The stripe uploads that ended with their tasks left open, and those
    // the transfer manager holds.
    ObjectTransfer* stripes = nullptr;
    size_t count = 0;
    ASSERT_EQ(RESULT_SUCCESS, transfer_list_by_parent(task_, &stripes, &count));
    std::vector<std::string> open, held;
    for (size_t i = 0; i < count; i++) {
      const bool ended = stripes[i].state == TRANSFER_STATE_COMPLETED ||
                         stripes[i].state == TRANSFER_STATE_CANCELLED || stripes[i].state == TRANSFER_STATE_FAILED;
      if (stripes[i].task_id[0] && task_status(stripes[i].task_id) == TASK_STATUS_RUNNING)
        (ended ? open : held).emplace_back(stripes[i].task_id);
    }
    free(stripes);
    ASSERT_FALSE(open.empty()) << "no ended stripe upload had its task left open";

    start_again();
    if (HasFatalFailure()) return;
    std::string send_message;
    const std::string send_status = task_status(task_, &send_message);
    ASSERT_EQ(c.send_status, send_status) << send_message;
    EXPECT_EQ(0u, send_message.rfind(c.send_message, 0)) << send_message;
    for (const std::string& id : open) {
      std::string message;
      EXPECT_EQ(c.stripe_status, task_status(id.c_str(), &message)) << id;
      EXPECT_EQ(send_message, message) << id;
    }
    for (const std::string& id : held) EXPECT_EQ(TASK_STATUS_RUNNING, task_status(id.c_str())) << id;
  }
}

// ---------------------------------------------------------------------------
// Stripe upload tasks of a send killed while it uploaded

// The kill of InprocSendKilledWhileUploading: at the stripe task ending
// numbered g_kill_at_ending (from 1), or once the upload ended (0).
std::atomic<int> g_kill_at_ending{0};
std::atomic<int> g_endings{0};

void kill_at_an_ending(const char* point) {
  if (strcmp(point, TASK_FAILPOINT_FINISHING) != 0 || pthread_equal(pthread_self(), g_sending_thread)) return;
  if (g_endings.fetch_add(1) + 1 != g_kill_at_ending.load()) return;
  fflush(nullptr);
  raise(SIGKILL);
}

// A send of args[5] to args[2] and args[3] under the task args[4], killed
// while it uploads: as the stripe task ending numbered args[6] is written,
// or once the upload ended, before any recipient was told ("0").
TEST_CHILD(InprocSendKilledWhileUploading) {
  uploadtest::MailChild child;
  DesktopApiContext ctx{};
  if (args.size() != 7 || !sendtest::attach_send_world(&child, args, &ctx)) return uploadtest::kChildSetUpFailed;
  const char* task = args[4].c_str();
  if (task_create(task, "Preparing message and documents") != RESULT_SUCCESS) {
    printf("the task could not be made\n");
    return uploadtest::kChildSetUpFailed;
  }
  g_sending_thread = pthread_self();
  g_kill_at_ending = atoi(args[6].c_str());
  if (g_kill_at_ending.load() > 0)
    task_test_set_failpoint(kill_at_an_ending);
  else
    dsend_test_set_after_upload([](const uint8_t*) {
      fflush(nullptr);
      raise(SIGKILL);
    });
  auto result = std::make_unique<CoreSendResult>();
  const InprocResult rc =
      send_to_two(args, task, "Killed while uploading", "Delivered after the restart.", result.get());
  printf("the send ended (%d: %s) before its kill\n", int(rc), result->message);
  return 1;
}

// A send killed while it uploaded (early in the meta part, once the meta
// part was stored, once the body was stored, once the whole upload ended)
// goes out after the next start; then every task of its stripe uploads ends
// as the send did, none failed as an upload interrupted that the user should
// start again.
TEST_F(InprocSendKilled, StripeTasksOfASendKilledWhileUploadingEndWithItsOutcome) {
  struct Case {
    const char* name;
    int kill_at_ending;
  } cases[] = {{"in the meta part", 1}, {"after the meta part", 3}, {"after the body", 6}, {"after the upload", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_nodes_down(0);
    if (HasFatalFailure()) return;
    const std::vector<uint32_t> before = told();
    ASSERT_EQ(RESULT_SUCCESS, task_id_generate(task_, sizeof task_));
    const int rc = test_program_wait(
        start_child("InprocSendKilledWhileUploading",
                    {address(0), address(1), task_, attachment_, std::to_string(c.kill_at_ending)}),
        kChildLimitMs);
    killed_at_ = int64_t(time(nullptr));
    ASSERT_EQ(128 + SIGKILL, rc) << "the send was not killed while uploading: "
                                 << test_child_result_text(rc, kChildLimitMs) << "\n"
                                 << child_printed("InprocSendKilledWhileUploading");
    reopen_mail();
    if (HasFatalFailure()) return;
    start_again();
    if (HasFatalFailure()) return;
    recover();
    std::string send_message;
    ASSERT_EQ(TASK_STATUS_SUCCESS, task_status(task_, &send_message)) << send_message;
    const std::vector<uint32_t> now = told();
    EXPECT_EQ(before[0] + 1, now[0]);
    EXPECT_EQ(before[1] + 1, now[1]);
    wait_no_transfer_worker();
    if (HasFatalFailure()) return;
    ObjectTransfer* stripes = nullptr;
    size_t count = 0;
    ASSERT_EQ(RESULT_SUCCESS, transfer_list_by_parent(task_, &stripes, &count));
    int tasks = 0;
    for (size_t i = 0; i < count; i++) {
      if (!stripes[i].task_id[0]) continue;
      tasks++;
      std::string message;
      EXPECT_EQ(TASK_STATUS_SUCCESS, task_status(stripes[i].task_id, &message))
          << stripes[i].task_id << " (transfer state " << stripes[i].state << "): " << message;
      EXPECT_EQ(std::string::npos, message.find("start it again")) << stripes[i].task_id << ": " << message;
    }
    free(stripes);
    EXPECT_GT(tasks, 0);
  }
}

}  // namespace
