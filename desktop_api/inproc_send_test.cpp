#include "desktop_api/inproc_send.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/wire_codec.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/desktop_send_task.h"
#include "desktop_api/send_test_support.h"
#include "mail/parent_jobs.h"
#include "mail/send_bookkeeping.h"
#include "mail/sent_projection.h"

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

// What sends killed before they were queued leave (an archive folder without
// a Sent row, a compression temporary) is removed at the next start; what a
// message row or a parent job names, and what this instance made, stays.
TEST_F(InprocSend, TheStartUpSweepRemovesLeftoversNothingNames) {
  const std::string file = write_attachment("kept.txt", std::string(3000, 'k'));
  CoreSendRequest r = request({{file.c_str(), nullptr}});
  ASSERT_EQ(INPROC_OK, inproc_send_timed(&r, result_.get())) << result_->message;
  uint8_t sent[16];
  memcpy(sent, result_->send_guid, 16);
  const uint8_t killed[16] = {0xB1, 1}, queued[16] = {0xB1, 2}, fresh[16] = {0xB1, 3};
  ASSERT_EQ(RESULT_SUCCESS, parent_create(queued, "Dec-14-26_09-31-00-am-sw01", "request", 7));
  const int64_t now = int64_t(time(nullptr));
  auto leave = [&](const uint8_t guid[16], int64_t when) {
    char folder[SENT_PATH_SIZE];
    ASSERT_EQ(RESULT_SUCCESS, sent_archive_folder(guid, folder));
    ASSERT_EQ(RESULT_SUCCESS, file_io_make_dir((std::string(folder) + "/snapshots").c_str(), true));
    char hex[33];
    hex_encode_upper(guid, 16, hex);
    const std::string temp = dir_ + "/" INPROC_SEND_TEMP_PREFIX + hex + "_0.tmp";
    ASSERT_TRUE(test_write_file(temp, std::string("partial")));
    const struct timeval times[2] = {{time_t(when), 0}, {time_t(when), 0}};
    ASSERT_EQ(0, utimes(folder, times));
    ASSERT_EQ(0, utimes(temp.c_str(), times));
  };
  for (const uint8_t* guid : {static_cast<const uint8_t*>(sent), killed, queued}) leave(guid, now - 600);
  leave(fresh, now + 60);
  ctx_.started_at = now;
  desktop_api_reconcile_orphans(&ctx_);
  EXPECT_TRUE(archive_exists(sent));
  EXPECT_FALSE(archive_exists(killed));
  EXPECT_TRUE(archive_exists(queued));
  EXPECT_TRUE(archive_exists(fresh));
  EXPECT_EQ(3, files_with_prefix(INPROC_SEND_TEMP_PREFIX));  // the killed send's one is gone
  EXPECT_TRUE(sent_snapshot_path_check(sent, [&] {
    AttachmentRecord* rows = nullptr;
    int count = 0;
    std::string path;
    if (attachment_list(sent, &rows, &count) == RESULT_SUCCESS && count == 1) path = rows[0].file_path;
    attachment_list_free(rows, count);
    return path;
  }().c_str()));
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
    EXPECT_STREQ("", result_->message);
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

}  // namespace
