/*
 * Runs the attachment store, the download queue and the sent-message functions against a test
 * database. Most tests call a function and then read the raw columns with SQL, so that what is
 * stored and what is returned are checked separately. The Attachments fixture supplies zeroed
 * records and a list helper; the SentProjection tests use the shared database fixture directly.
 */
#include "mail/attachments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "mail/emails.h"
#include "mail/mail_test_support.h"
#include "mail/sent_projection.h"
#include "testing/fs_test_support.h"

namespace {

using mailtest::guid_of;

class Attachments : public mailtest::MailDbTest {
 protected:
  // The record is zeroed first, so data is null, the path is empty and size_bytes is 0 unless a
  // test sets them. The guid number picks the message, and the type also forms the name, such as
  // file1.
  AttachmentRecord make(int guid, uint8_t type, int32_t mode) {
    AttachmentRecord a;
    memset(&a, 0, sizeof a);
    guid_of(guid, a.email_id);
    a.file_type = type;
    a.storage_mode = mode;
    snprintf(a.name, sizeof a.name, "file%d", type);
    snprintf(a.extension, sizeof a.extension, "txt");
    return a;
  }
  // The attachments listed for message `guid`.
  static CoreResult list_of(int guid, AttachmentRecord** list, int* count) {
    uint8_t g[16];
    guid_of(guid, g);
    return attachment_list(g, list, count);
  }
};

// Every record here has message 1 and type 1, so each write competes for the same row: a file,
// then a placeholder, then inline data, then a file again.
TEST_F(Attachments, ReplaceKeepsDataAgainstPlaceholdersAndStoresPathsRelative) {
  std::string file = dir_ + "/Ombrix_Attachments/x/report.pdf";
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  ASSERT_TRUE(test_write_file(file, std::string("pdf")));
  AttachmentRecord a = make(1, 1, ATTACHMENT_FILE);
  snprintf(a.file_path, sizeof a.file_path, "%s", file.c_str());
  a.size_bytes = 3;
  ASSERT_EQ(attachment_replace(&a), RESULT_SUCCESS);
  // The file lies under the test's data folder, so the folder prefix is dropped and the kind
  // becomes 1.
  EXPECT_EQ(text_on(db(), "SELECT file_path FROM ombrix_attachments"), "Ombrix_Attachments/x/report.pdf");
  EXPECT_EQ(scalar("SELECT path_kind FROM ombrix_attachments"), 1);

  AttachmentRecord placeholder = make(1, 1, ATTACHMENT_NOT_DOWNLOADED);
  // The call reports success although it writes nothing; only the unchanged storage mode below
  // shows that the file row was kept.
  ASSERT_EQ(attachment_replace(&placeholder), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT storage_mode FROM ombrix_attachments"), ATTACHMENT_FILE);

  AttachmentRecord inline_data = make(1, 1, ATTACHMENT_INLINE);
  uint8_t bytes[5] = {1, 2, 3, 4, 5};
  inline_data.data = bytes;
  inline_data.data_length = sizeof bytes;
  // size_bytes is still 0 here, so the stored size has to come from data_length, which gives the 5
  // expected from the list.
  ASSERT_EQ(attachment_replace_atomic(&inline_data), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_attachments"), 1);

  AttachmentRecord* list = nullptr;
  int count = 0;
  ASSERT_EQ(list_of(1, &list, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].size_bytes, 5);
  EXPECT_EQ(list[0].data, nullptr);
  AttachmentRecord got;
  // got is not initialized; attachment_get clears it before it fills it.
  ASSERT_EQ(attachment_get(list[0].attachment_id, &got), RESULT_SUCCESS);
  ASSERT_EQ(got.data_length, 5u);
  EXPECT_EQ(memcmp(got.data, bytes, 5), 0);
  attachment_free_data(&got);

  // The on-demand download wrote the file: the row now points at it.
  ASSERT_EQ(attachment_update_storage(list[0].attachment_id, ATTACHMENT_FILE, file.c_str(), 3), RESULT_SUCCESS);
  ASSERT_EQ(attachment_get(list[0].attachment_id, &got), RESULT_SUCCESS);
  // The folder may itself be reached through a symbolic link, so the expected value is the
  // canonical path and not the string that was passed in.
  EXPECT_EQ(std::string(got.file_path), std::filesystem::canonical(file).string());
  // There is still data to free: the storage update left the five inline bytes in the row, and
  // attachment_get copied them again.
  attachment_free_data(&got);
  // A null path is accepted, so the result comes from the id that matches no row.
  EXPECT_EQ(attachment_update_storage(999, ATTACHMENT_FILE, nullptr, 0), RESULT_NOT_FOUND);
  attachment_list_free(list, count);
}

// The rows are inserted with plain SQL because attachment_replace would convert the paths first.
// They cover kind 0 with a foreign path, kind 1 leaving the folder and kind 2 outside it.
TEST_F(Attachments, StoredPathsReadBackSafely) {
  // Another installation's absolute path under Ombrix_Attachments resolves here.
  exec(
      "INSERT INTO ombrix_attachments (email_id, file_type, storage_mode, file_path, path_kind) VALUES "
      "(x'A5000000000000000000000000000002', 1, 1, 'C:\\Users\\x\\Client_Data\\ombrix_attachments\\m\\a.txt', 0), "
      "(x'A5000000000000000000000000000002', 2, 1, '../../etc/passwd', 1), "
      "(x'A5000000000000000000000000000002', 3, 1, '/var/elsewhere/b.txt', 2)");
  AttachmentRecord* list = nullptr;
  int count = 0;
  ASSERT_EQ(list_of(2, &list, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 3);
  // The folder name matches in lower case and keeps its stored spelling, while backslashes come
  // back as slashes.
  EXPECT_EQ(std::string(list[0].file_path), std::filesystem::canonical(dir_).string() + "/ombrix_attachments/m/a.txt");
  EXPECT_STREQ(list[1].file_path, "");  // leaves the data folder: blanked
  // A kind-2 path is returned whether or not the file exists.
  EXPECT_STREQ(list[2].file_path, "/var/elsewhere/b.txt");
  AttachmentRecord got;
  // The list only blanks the path of this row, but a single read reports the conversion's error.
  EXPECT_EQ(attachment_get(list[1].attachment_id, &got), RESULT_PERMISSION_DENIED);
  attachment_list_free(list, count);
}

// One row is taken through all eight scheduled attempts and then a manual one. The clock is a
// plain number, so no waiting is needed.
TEST_F(Attachments, PendingDownloadsClaimReleaseAndBackOff) {
  uint8_t g[16];
  guid_of(3, g);
  ASSERT_EQ(pending_attachment_download_insert(10, g, 1), RESULT_SUCCESS);
  ASSERT_EQ(pending_attachment_download_insert(10, g, 9), RESULT_SUCCESS);  // left unchanged
  EXPECT_EQ(scalar("SELECT file_type FROM ombrix_pending_attachment_downloads"), 1);

  int64_t now = 1000;
  ASSERT_EQ(pending_attachment_download_claim(10, true, now), RESULT_SUCCESS);
  EXPECT_EQ(pending_attachment_download_claim(10, true, now), RESULT_BUSY);
  // A manual claim skips the due time and the retry limit, but not the in-flight flag.
  EXPECT_EQ(pending_attachment_download_claim(10, false, now), RESULT_BUSY);
  // Back-off after each attempt, by the retry count the claim left.
  const int64_t backoff[] = {30, 60, 120, 240, 480, 960, 1920, 3600};
  for (int attempt = 1; attempt <= 8; attempt++) {
    // The first attempt was already claimed above. Its release at 1000 makes the row due at 1030,
    // and the loop moves now to exactly that second.
    if (attempt > 1) {
      // One second before the due time must fail; the due second itself must succeed, which fixes
      // the comparison as inclusive.
      EXPECT_EQ(pending_attachment_download_claim(10, true, now - 1), RESULT_BUSY) << attempt;  // not yet due
      ASSERT_EQ(pending_attachment_download_claim(10, true, now), RESULT_SUCCESS) << attempt;
    }
    ASSERT_EQ(pending_attachment_download_release(10, now, "timeout"), RESULT_SUCCESS);
    // The last round would be 30 x 128 = 3840 s without the cap, so it is the one that tests 3600.
    EXPECT_EQ(scalar("SELECT next_attempt FROM ombrix_pending_attachment_downloads"), now + backoff[attempt - 1])
        << attempt;
    now += backoff[attempt - 1];
  }
  // The row is due again, so the refusal comes from the retry count of 8 alone.
  EXPECT_EQ(pending_attachment_download_claim(10, true, now), RESULT_BUSY);  // out of scheduled attempts
  ASSERT_EQ(pending_attachment_download_claim(10, false, now), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT retry_count FROM ombrix_pending_attachment_downloads"), 1);
  ASSERT_EQ(pending_attachment_download_release(10, now, nullptr), RESULT_SUCCESS);
  // The row was released just above, so the text "again" must not reach last_error.
  ASSERT_EQ(pending_attachment_download_release(10, now, "again"), RESULT_SUCCESS);  // not in flight: no change
  EXPECT_EQ(text_on(db(), "SELECT last_error FROM ombrix_pending_attachment_downloads"), "");

  PendingAttachmentDownload* list = nullptr;
  int count = 0;
  ASSERT_EQ(pending_attachment_download_due_list(&list, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].attachment_id, 10);
  EXPECT_FALSE(list[0].in_flight);
  // Queue entries hold no heap pointers, so one free releases the whole list.
  free(list);
  EXPECT_EQ(pending_attachment_download_claim(0, true, now), RESULT_INVALID_PARAM);
  EXPECT_EQ(pending_attachment_download_claim(10, true, -1), RESULT_INVALID_PARAM);
}

// Cleanup runs once while the attachment exists and once after the message is deleted, so the
// second count also shows that email_delete removed the attachment row.
TEST_F(Attachments, OrphanCleanupFollowsMessageDeletion) {
  EmailRecord r;
  memset(&r, 0, sizeof r);
  guid_of(4, r.email_id);
  ASSERT_EQ(email_insert(&r), RESULT_SUCCESS);
  AttachmentRecord a = make(4, 1, ATTACHMENT_NOT_DOWNLOADED);
  ASSERT_EQ(attachment_replace(&a), RESULT_SUCCESS);
  int64_t id = scalar("SELECT attachment_id FROM ombrix_attachments");
  ASSERT_EQ(pending_attachment_download_insert(id, r.email_id, 1), RESULT_SUCCESS);
  // Starts at -1 so that a count of 0 proves the function wrote to it.
  int removed = -1;
  ASSERT_EQ(pending_attachment_download_cleanup(&removed), RESULT_SUCCESS);
  EXPECT_EQ(removed, 0);
  ASSERT_EQ(email_delete(r.email_id), RESULT_SUCCESS);
  ASSERT_EQ(pending_attachment_download_cleanup(&removed), RESULT_SUCCESS);
  EXPECT_EQ(removed, 1);
  // Cleanup already took the row, so deleting it by id finds nothing.
  EXPECT_EQ(pending_attachment_download_delete(id), RESULT_NOT_FOUND);
}

using SentProjection = mailtest::MailDbTest;

// The second insert reuses the GUID with other values and must succeed without changing anything:
// the subject stays "hello" and the time stays 900.
TEST_F(SentProjection, InsertIsIdempotentAndKeepsEpicClasses) {
  uint8_t g[16];
  guid_of(5, g);
  EmailContactEntry to[2] = {{70, 5, 0}, {71, 9, 1}};
  ASSERT_EQ(sent_insert(g, "hello", "70@epic", "prev", "full body", 900, 42, 5, to, 2), RESULT_SUCCESS);
  ASSERT_EQ(sent_insert(g, "changed", "x", "y", "z", 901, 42, 1, to, 1), RESULT_SUCCESS);
  EmailRecord out;
  ASSERT_EQ(email_get(g, &out), RESULT_SUCCESS);
  EXPECT_STREQ(out.subject, "hello");
  EXPECT_EQ(std::string(out.body), "full body");
  EXPECT_EQ(out.folder, 1);
  EXPECT_TRUE(out.is_read);
  EXPECT_EQ(out.sender_denomination, 5);
  EXPECT_EQ(out.received_timestamp, 900);
  email_record_free_body(&out);
  EXPECT_EQ(scalar("SELECT denomination FROM ombrix_email_contacts WHERE serial_number = 70"), 5);
  // The second recipient was passed with 9, which is stored as -1, while the first one's 5 is
  // kept.
  EXPECT_EQ(scalar("SELECT denomination FROM ombrix_email_contacts WHERE serial_number = 71"), -1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_sent_emails"), 1);

  uint8_t g2[16];
  guid_of(6, g2);
  // With a null body the preview is stored as the body. The 7 passed here is stored as 2, where
  // the 5 of the first message was kept.
  ASSERT_EQ(sent_insert(g2, "preview only", "r", "the preview", nullptr, 950, 42, 7, nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(text_on(db(), "SELECT body FROM ombrix_emails WHERE email_id = x'A5000000000000000000000000000006'"),
            "the preview");
  EXPECT_EQ(
      scalar("SELECT sender_denomination FROM ombrix_emails WHERE email_id = x'A5000000000000000000000000000006'"), 2);
  EXPECT_EQ(sent_insert(g2, "", "", "", "", 1, 1, 1, nullptr, 51), RESULT_INVALID_PARAM);

  int64_t rowid = 0;
  EXPECT_EQ(email_sent_rowid(g, &rowid), RESULT_SUCCESS);
  EXPECT_GT(rowid, 0);
  uint8_t unknown[16];
  guid_of(99, unknown);
  EXPECT_EQ(email_sent_rowid(unknown, &rowid), RESULT_NOT_FOUND);

  SentEmailRecord* list = nullptr;
  int count = 0, total = 0;
  ASSERT_EQ(sent_list(0, 0, &list, &count, &total), RESULT_SUCCESS);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(total, 2);
  // The message with time 950 comes before the one with 900, so the newest is first.
  EXPECT_STREQ(list[0].subject, "preview only");
  free(list);
}

// All three rows carry the same file GUID. K3 has status 1 and is left out, although its time of 5
// would put it first.
TEST_F(SentProjection, ConsumedLockersOfASend) {
  exec(
      "INSERT INTO ombrix_locker_pool (locker_key, pool_type, funded_amount, funded_units, status, consumed_at, "
      "file_guid) VALUES ('ABCDEFGHIJKLMNOPQRS', 0, 1, 100000000, 2, 20, x'A5000000000000000000000000000005'), "
      "('K2', 1, 0, -5, 2, 10, x'A5000000000000000000000000000005'), "
      "('K3', 0, 1, 1, 1, 5, x'A5000000000000000000000000000005')");
  uint8_t g[16];
  guid_of(5, g);
  ConsumedLockerRecord* list = nullptr;
  int count = 0;
  ASSERT_EQ(pool_list_consumed(g, &list, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 2);
  // K2 was consumed at 10 and the long key at 20, so the order is by time and not by insertion.
  EXPECT_STREQ(list[0].locker_key, "K2");
  // The stored -5 is read back as 0.
  EXPECT_EQ(list[0].funded_units, 0);
  // The stored key has 19 characters and comes back cut to its first 16.
  EXPECT_STREQ(list[1].locker_key, "ABCDEFGHIJKLMNOP");
  free(list);
}

}  // namespace
