/*
 * Runs the message reads against a real mail store through the desktop test fixture. Helpers
 * insert messages and attachments, and the tests then compare result codes, messages and converted
 * rows. They cover the order of refusals (locked, bad arguments, closed database), the bounding of
 * limits, and the different sender texts of listing and search. Codes are compared as plain
 * numbers: 0 is success, 1 bad arguments, 2 locked or not ready, 3 not found.
 */
#include "desktop_api/message_reads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"
#include "mail/attachments.h"
#include "mail/emails.h"

namespace {

class MessageReads : public DesktopApiTest {
 protected:
  // A stored message; `seed` makes its GUID.
  EmailRecord store(uint8_t seed, int folder, uint32_t sender, uint8_t klass, const char* body) {
    EmailRecord m{};
    // Seed 1 gives a GUID of sixteen 0x01 bytes, so a test can rebuild the GUID without keeping
    // the record.
    memset(m.email_id, seed, sizeof m.email_id);
    snprintf(m.subject, sizeof m.subject, "Subject %u", seed);
    // The member keeps the text alive while the record points into it for the insert.
    body_ = body;
    m.body = body_.data();
    m.body_length = body_.size();
    m.folder = folder;
    m.sender_sn = sender;
    m.sender_denomination = klass;
    // A higher seed means a later message, which fixes the expected newest-first order.
    m.received_timestamp = 1800000000 + seed;
    m.inbox_fee_units = 250000000;
    EXPECT_EQ(RESULT_SUCCESS, email_insert(&m));
    // The returned copy must not carry the pointer, because the next store call changes body_.
    m.body = nullptr;
    return m;
  }
  // A failed ASSERT in this helper returns from the helper only; the calling test goes on.
  void attach(const uint8_t guid[16], int count) {
    for (int i = 0; i < count; i++) {
      AttachmentRecord row{};
      memcpy(row.email_id, guid, 16);
      // Gives the rows of one message different file types.
      row.file_type = uint8_t(10 + i);
      snprintf(row.name, sizeof row.name, "file%d.exe", i);
      snprintf(row.extension, sizeof row.extension, "exe");
      row.storage_mode = 0;
      ASSERT_EQ(RESULT_SUCCESS, attachment_replace(&row));
    }
  }

  std::string body_;
  ApiMessageSummary rows_[8];
  // Starts at -1 so that a count of 0 proves the call wrote it.
  int32_t count_ = -1;
  DesktopApiResult result_{};
};

TEST_F(MessageReads, LockedAnswersFromEveryReadEvenWithMissingArguments) {
  context_flag_store(ctx()->locked, 1);
  // The null and zero arguments would be refused on their own; code 2 shows that the lock is
  // answered first.
  EXPECT_EQ(2u, list_messages(ctx(), 0, 0, 0, nullptr, 0, nullptr, &result_));
  EXPECT_STREQ("Ombrix is locked", result_.message);
  EXPECT_EQ(2u, query_messages(ctx(), nullptr, nullptr, 0, nullptr, nullptr, &result_));
  EXPECT_EQ(2u, get_message(ctx(), nullptr, nullptr, &result_));
  EXPECT_EQ(2u, desktop_api_messages_search(ctx(), nullptr, 0, nullptr, 0, nullptr, &result_));
  EXPECT_STREQ("Ombrix is locked", result_.message);
}

TEST_F(MessageReads, ListsWithTheClassWordAndFolderNineIsTheInbox) {
  store(1, 0, 300, 2, "first body");
  store(2, 0, 5, 5, "epic body");
  store(3, 1, 7, 1, "sent body");
  // Three bad values are repaired at once: folder 9 becomes 0, limit 0 becomes the capacity of 8,
  // and offset -4 becomes 0. The message in folder 1 must not appear.
  ASSERT_EQ(0u, list_messages(ctx(), 9, 0, -4, rows_, 8, &count_, &result_));
  ASSERT_EQ(2, count_);
  EXPECT_STREQ("5@epic", rows_[0].correspondent);  // newest first
  EXPECT_STREQ("1.44@kilo", rows_[1].correspondent);
  EXPECT_STREQ("first body", rows_[1].preview);
  EXPECT_EQ(2u, rows_[1].inbox_fee_tk);
  ASSERT_EQ(0u, list_messages(ctx(), 0, 100, 0, rows_, 1, &count_, &result_));
  EXPECT_EQ(1, count_);  // capped by the capacity

  ASSERT_EQ(0u, desktop_api_messages_search(ctx(), "epic", 10, rows_, 8, &count_, &result_)) << result_.message;
  ASSERT_EQ(1, count_);
  EXPECT_STREQ("5", rows_[0].correspondent);  // search shows an epic sender as a bare number
}

TEST_F(MessageReads, QueryAndSearchRefusals) {
  ApiMessageQuery q;
  desktop_api_message_query_init(&q);
  EXPECT_EQ(50, q.limit);
  EXPECT_EQ(-1, q.paid);
  q.text = "\"unbalanced";
  EXPECT_EQ(1u, query_messages(ctx(), &q, rows_, 8, &count_, nullptr, &result_));
  EXPECT_STREQ("invalid mail query", result_.message);
  EXPECT_EQ(1u, desktop_api_messages_search(ctx(), "", 10, rows_, 8, &count_, &result_));
  EXPECT_STREQ("search query is empty", result_.message);
  // With the database closed the empty text still gets its own refusal, not the empty success a
  // list would give.
  ctx()->mail_db_open = 0;
  EXPECT_EQ(1u, desktop_api_messages_search(ctx(), "", 10, rows_, 8, &count_, &result_));
  EXPECT_STREQ("search query is empty", result_.message);
}

TEST_F(MessageReads, WithTheDatabaseClosedListsAreEmptyAndGetRefuses) {
  store(1, 0, 300, 2, "body");
  ctx()->mail_db_open = 0;
  EXPECT_EQ(0u, list_messages(ctx(), 0, 10, 0, rows_, 8, &count_, &result_));
  EXPECT_EQ(0, count_);
  ApiMessageQuery q;
  desktop_api_message_query_init(&q);
  int32_t total = -1;
  EXPECT_EQ(0u, query_messages(ctx(), &q, rows_, 8, &count_, &total, &result_));
  EXPECT_EQ(0, count_);
  EXPECT_EQ(0, total);
  EXPECT_EQ(0u, desktop_api_messages_search(ctx(), "body", 10, rows_, 8, &count_, &result_));
  EXPECT_EQ(0, count_);
  uint8_t guid[16];
  // This is the GUID of the message stored above, so the refusal comes from the closed database
  // and not from a missing message.
  memset(guid, 1, 16);
  // The struct holds a 16 KB body and 32 attachment slots, so it is kept off the stack.
  auto detail = std::make_unique<ApiMessageDetail>();
  EXPECT_EQ(2u, get_message(ctx(), guid, detail.get(), &result_));
  EXPECT_STREQ("mail database is not open", result_.message);
}

TEST_F(MessageReads, GetMessageAttachmentsAndTheirLimit) {
  const EmailRecord m = store(4, 1, 9, 1, "sent with files");
  attach(m.email_id, 2);
  auto detail = std::make_unique<ApiMessageDetail>();
  ASSERT_EQ(0u, get_message(ctx(), m.email_id, detail.get(), &result_)) << result_.message;
  EXPECT_STREQ("sent with files", detail->body);
  EXPECT_EQ(2u, detail->attachment_count);
  // The files are named as .exe, which the store reports as executable.
  EXPECT_EQ(1u, detail->attachments[0].risky);
  EXPECT_EQ(-1, detail->payment_amount);
  EXPECT_EQ(255, detail->payment_purpose);
  // A Sent message whose receipt is missing still opens, with no stored objects.
  EXPECT_EQ(0u, detail->object_count);
  EXPECT_EQ(0u, detail->objects_stored);
  EXPECT_STREQ("", detail->document_path);

  const EmailRecord many = store(5, 0, 9, 1, "many files");
  // One more than the array holds, the smallest count that is refused.
  attach(many.email_id, 33);
  EXPECT_EQ(1u, get_message(ctx(), many.email_id, detail.get(), &result_));
  EXPECT_STREQ("This message exceeds the desktop attachment limit (32 files)", result_.message);
  // No stored message uses this seed, so the lookup itself fails.
  uint8_t unknown[16];
  memset(unknown, 0x77, 16);
  EXPECT_EQ(3u, get_message(ctx(), unknown, detail.get(), &result_));
  EXPECT_STREQ("get message failed", result_.message);
}

}  // namespace
