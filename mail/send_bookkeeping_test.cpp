/*
 * Checks against a database how a send's notifications and intent are recorded, how notification
 * rows change status, and how a finished send is filed and published. Entries built by make_entry
 * go through a claim, which stores a row per entry and hands back its id in tell_id; the tests
 * then drive the rows by that id and read the tables back with SQL. The full path is claim, settle
 * each row, file with sent_intents_finish_all, then publish the task. Within a test, separate
 * cases take separate guid numbers so that rows of one do not affect another.
 */
#include "mail/send_bookkeeping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "mail/contacts.h"
#include "mail/emails.h"
#include "mail/mail_test_support.h"

namespace {

using mailtest::guid_of;

std::unique_ptr<OutboxEntry> make_entry(int guid, uint32_t recipient, int8_t recipient_class, uint8_t beacon) {
  auto e = std::make_unique<OutboxEntry>();
  mailtest::outbox_entry_fill(e.get(), guid, recipient, recipient_class, 4096, 2);
  TellContext& c = e->context;
  // Both copies of a server item get equal bytes while the two items differ: item 0 begins 0, 1, 2
  // and item 1 begins 1, 2, 3.
  for (int s = 0; s < 2; s++)
    for (int b = 0; b < TELL_SERVER_ITEM_SIZE; b++) c.servers[s].bytes[b] = c.servers_copy[s].bytes[b] = uint8_t(s + b);
  c.header[TELL_HEADER_TIME_OFFSET] = 0x11;
  c.manifest_version = 1;
  // Two entries of 16 bytes make the length of 32, which is also how many manifest bytes the loop
  // below fills; change these numbers together.
  c.manifest_file_count = 2;
  c.manifest_entry_size = 16;
  c.manifest_length = 32;
  c.manifest_flags = 3;
  for (int i = 0; i < 32; i++) c.manifest[i] = uint8_t(i * 7);
  c.inbox_fee_known = 1;
  c.sender_an[0] = 0x99;  // never stored
  e->beacon = beacon;
  return e;
}

// Several tests count whole tables without a WHERE clause, so they rely on each test starting with
// no rows of its own kind.
class SendBookkeeping : public mailtest::MailDbTest {
 protected:
  // Two entries of one send, in one contiguous array.
  std::vector<OutboxEntry> entries(int guid) {
    std::vector<OutboxEntry> out(2);
    // The two entries differ in recipient, class and beacon, so a later check can single out one
    // row by its beacon (14) or its serial number (57).
    out[0] = *make_entry(guid, 56, 1, 11);
    out[1] = *make_entry(guid, 57, 5, 14);
    return out;
  }
  // The address text names the recipients that entries() builds, 56 and 57; the contact check on
  // "57@epic" depends on the two staying in step.
  SentIntentText intent(const char* task = "Jan-01-26_01-02-03-pm-abcd") {
    return SentIntentText{"subject", "56@byte, 57@epic", "preview", "the body", 5000, task};
  }
  // Stores a checkpoint row for the message directly, so a claim can meet a given state without a
  // real send. It returns void because ASSERT_* needs that; a failed assertion leaves this helper
  // only, and the calling test goes on.
  void write_state(int guid, int revision, int state) {
    std::vector<uint8_t> p = {0, 0, 0, 'O', 'B', 'P', 'S', 1};
    auto put = [&p](uint64_t v) {
      // Numbers go in as 8 bytes, highest first: a revision of 1 becomes seven zero bytes and then
      // 1. The payload comes to 8 + 5 * 8 + 16 = 64 bytes.
      for (int i = 7; i >= 0; i--) p.push_back(uint8_t(v >> (8 * i)));
    };
    put(6);
    put(revision);
    put(state);
    put(0);
    put(0);
    for (int i = 0; i < 16; i++) p.push_back(0);
    uint8_t digest[32];
    // The digest covers the complete payload, so it has to be taken after the last push_back.
    ASSERT_EQ(crypto_sha256(p.data(), p.size(), digest), RESULT_SUCCESS);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  db(), "INSERT INTO ombrix_parent_checkpoints (guid, slot, payload, sha256) VALUES (?, ?, ?, ?)", -1,
                  &stmt, nullptr),
              SQLITE_OK);
    uint8_t g[16];
    guid_of(guid, g);
    sqlite3_bind_blob(stmt, 1, g, 16, SQLITE_TRANSIENT);
    // The slot follows the revision, 1 giving 1000, so different revisions written for one guid
    // use different slots.
    sqlite3_bind_int(stmt, 2, 999 + revision);
    sqlite3_bind_blob(stmt, 3, p.data(), int(p.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 4, digest, 32, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }
};

TEST_F(SendBookkeeping, IntentKeyNamesSenderMessageRecipientAndBeacon) {
  auto e = make_entry(1, 56, 1, 14);
  e->context.manifest_version = 0;
  char key[OUTBOX_INTENT_KEY_SIZE];
  ASSERT_TRUE(tell_outbox_intent_key(e.get(), key));
  // After the guid in hex come the recipient class 1 and the recipient 56; the beacon 14 stands
  // next to last.
  EXPECT_STREQ(key, "v1:2:1234:a5000000000000000000000000000001:1:56:0:14:0");
  e->context.manifest_version = 1;
  // Only the last field of the key follows this byte, going from 0 to 7. The change of
  // manifest_version from 0 to 1 leaves the other fields as they were.
  e->context.header[TELL_HEADER_OUTBOX_BYTE] = 7;
  ASSERT_TRUE(tell_outbox_intent_key(e.get(), key));
  EXPECT_STREQ(key, "v1:2:1234:a5000000000000000000000000000001:1:56:0:14:7");
}

TEST_F(SendBookkeeping, ClaimingASendTwiceReusesItsNotifications) {
  auto first = entries(1);
  SentIntentText text = intent();
  ASSERT_EQ(send_task_owner_claim(first.data(), 2, &text), RESULT_SUCCESS);
  EXPECT_GT(first[0].tell_id, 0);
  EXPECT_NE(first[0].tell_id, first[1].tell_id);
  EXPECT_EQ(first[0].status, PENDING_TELL_PENDING);
  EXPECT_EQ(first[0].context.sender_an[0], 0x99);  // the caller's secret stays in memory
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_pending_tells"), 2);
  EXPECT_EQ(text_on(db(), "SELECT last_error FROM ombrix_pending_tells LIMIT 1"), PENDING_TELL_PREPARED_TEXT);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_pending_tells WHERE beacon_kaldu = 14"), 1);
  // The authenticity number is never stored.
  uint8_t* blob = nullptr;
  size_t size = 0;
  ASSERT_EQ(pending_tell_get_context(first[0].tell_id, &blob, &size), RESULT_SUCCESS);
  ASSERT_EQ(size, size_t{TELL_CONTEXT_BLOB_SIZE});
  // make_entry set sender_an[0] to 0x99, so a 0 at offset 72 shows that the number was blanked in
  // the stored blob and not merely left out of a column.
  EXPECT_EQ(blob[8 + 64], 0);
  free(blob);

  // One row is settled between the claims. The second claim must then report that row as sent,
  // although its entry comes fresh from make_entry, and must not set it back to pending.
  ASSERT_EQ(pending_tell_set_status(first[1].tell_id, "sent", nullptr), RESULT_SUCCESS);
  auto again = entries(1);
  again[0].context.header[TELL_HEADER_TIME_OFFSET] = 0x22;  // only the request time differs
  ASSERT_EQ(send_task_owner_claim(again.data(), 2, &text), RESULT_SUCCESS);
  EXPECT_EQ(again[0].tell_id, first[0].tell_id);
  EXPECT_EQ(again[1].tell_id, first[1].tell_id);
  EXPECT_EQ(again[1].status, PENDING_TELL_SENT);
  EXPECT_EQ(again[0].context.header[TELL_HEADER_TIME_OFFSET], 0x11);  // the stored context wins
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_pending_tells"), 2);
}

TEST_F(SendBookkeeping, ClaimRefusalsRecordNothing) {
  auto changed = entries(2);
  SentIntentText text = intent();
  ASSERT_EQ(send_task_owner_claim(changed.data(), 2, &text), RESULT_SUCCESS);
  changed = entries(2);
  // One flipped bit, 35 becoming 34, is enough to make the entry disagree with its stored context.
  // The claim is refused as a whole: entry 0 still matches, yet its tell_id stays 0.
  changed[1].context.manifest[5] ^= 1;
  EXPECT_EQ(send_task_owner_claim(changed.data(), 2, &text), RESULT_ERROR);
  EXPECT_EQ(changed[0].tell_id, 0);
  SentIntentText other = intent();
  other.subject = "another subject";
  // Rebuilding the entries undoes the manifest change, so the subject is the one remaining
  // difference from the recorded send.
  changed = entries(2);
  EXPECT_EQ(send_task_owner_claim(changed.data(), 2, &other), RESULT_ERROR);
  changed = entries(2);
  SentIntentText other_task = intent("Feb-01-26_01-02-03-pm-0000");
  EXPECT_EQ(send_task_owner_claim(changed.data(), 2, &other_task), RESULT_ERROR);  // owned by another task

  // Identical entries give the same outbox key twice in one call. That is refused as a bad
  // parameter, and the count of 0 shows that the first of the pair was not stored either.
  std::vector<OutboxEntry> twice(2);
  twice[0] = *make_entry(3, 60, 1, 11);
  twice[1] = *make_entry(3, 60, 1, 11);
  EXPECT_EQ(tell_outbox_claim(twice.data(), 2), RESULT_INVALID_PARAM);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_pending_tells WHERE file_guid = x'A5000000000000000000000000000003'"),
            0);
  SentIntentText bad_task = intent("bad task id!");
  auto fresh = entries(4);
  EXPECT_EQ(send_task_owner_claim(fresh.data(), 2, &bad_task), RESULT_INVALID_PARAM);
  EXPECT_EQ(tell_outbox_claim(fresh.data(), 0), RESULT_INVALID_PARAM);

  // A stopped send is refused with 16.
  write_state(5, 1, 5);
  auto stopped = entries(5);
  EXPECT_EQ(tell_outbox_claim(stopped.data(), 2), RESULT_BUSY);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_pending_tells WHERE file_guid = x'A5000000000000000000000000000005'"),
            0);
  // A message with notification rows of its own (no outbox key) gets no keyed ones.
  uint8_t g6[16];
  guid_of(6, g6);
  ASSERT_EQ(pending_tell_insert(g6, 56, 1, 11, nullptr, 0, nullptr), RESULT_SUCCESS);
  auto unkeyed = entries(6);
  // A count of 1 limits the claim to the first entry, whose recipient 56 and beacon 11 equal those
  // of the unkeyed row just inserted.
  EXPECT_EQ(tell_outbox_claim(unkeyed.data(), 1), RESULT_ERROR);
  // Refused inside an open transaction.
  exec("BEGIN");
  // Guid 7 has no rows yet, which leaves the open transaction as the reason for the refusal.
  auto inside = entries(7);
  EXPECT_EQ(tell_outbox_claim(inside.data(), 1), RESULT_ERROR);
  exec("ROLLBACK");
}

TEST_F(SendBookkeeping, NotificationStatusChanges) {
  auto e = entries(8);
  ASSERT_EQ(tell_outbox_claim(e.data(), 2), RESULT_SUCCESS);
  int64_t a = e[0].tell_id, b = e[1].tell_id;
  // Going back to pending through pending_tell_set_status counts as a retry, 0 to 1.
  // pending_tell_keep_pending below also leaves the row pending but does not count, so the second
  // read is still 1.
  ASSERT_EQ(pending_tell_set_status(a, "pending", "timeout"), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT retry_count FROM ombrix_pending_tells WHERE id = " + std::to_string(a)), 1);
  EXPECT_EQ(pending_tell_set_status(a, "bogus", nullptr), RESULT_INVALID_PARAM);
  ASSERT_EQ(pending_tell_keep_pending(a, "again", nullptr, 0), RESULT_SUCCESS);
  // A null buffer is accepted with size 0, as in the call above, but not with size 5.
  EXPECT_EQ(pending_tell_keep_pending(a, "x", nullptr, 5), RESULT_INVALID_PARAM);
  EXPECT_EQ(scalar("SELECT retry_count FROM ombrix_pending_tells WHERE id = " + std::to_string(a)), 1);
  ASSERT_EQ(pending_tell_set_status(a, "sent", nullptr), RESULT_SUCCESS);
  // Sent is final for both calls: each looks for a row that is not yet sent and answers
  // RESULT_NOT_FOUND, even when asked for the same status again.
  EXPECT_EQ(pending_tell_set_status(a, "sent", nullptr), RESULT_NOT_FOUND);
  EXPECT_EQ(pending_tell_keep_pending(a, "late", nullptr, 0), RESULT_NOT_FOUND);

  int changed = -1;
  uint8_t g[16];
  guid_of(8, g);
  EXPECT_EQ(pending_tell_update_for_beacon(g, 14, "delivered", nullptr, 0, nullptr, &changed), RESULT_INVALID_PARAM);
  // Beacon 14 belongs to row b alone, so one row changes.
  ASSERT_EQ(pending_tell_update_for_beacon(g, 14, "failed", nullptr, 0, "refused", &changed), RESULT_SUCCESS);
  EXPECT_EQ(changed, 1);
  ASSERT_EQ(pending_tell_update_for_beacon(g, 7, "failed", nullptr, 0, nullptr, &changed), RESULT_SUCCESS);
  EXPECT_EQ(changed, 0);  // beacon 11's row is sent already
  ASSERT_EQ(pending_tell_requeue_failed(b), RESULT_SUCCESS);
  // The first requeue made the row pending, so there is no failed row left for the second to find.
  EXPECT_EQ(pending_tell_requeue_failed(b), RESULT_NOT_FOUND);

  PendingTellRecord* list = nullptr;
  int count = 0;
  ASSERT_EQ(pending_tell_list("pending", &list, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].id, b);
  EXPECT_EQ(list[0].beacon, 14);
  EXPECT_EQ(list[0].recipient_denomination, 5);
  free(list);
  ASSERT_EQ(pending_tell_list("", &list, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 2);
  free(list);

  // Keyed rows are never purged; an unkeyed sent row is.
  uint8_t g9[16];
  guid_of(9, g9);
  ASSERT_EQ(pending_tell_insert(g9, 1, 1, 11, nullptr, 0, nullptr), RESULT_SUCCESS);
  exec("UPDATE ombrix_pending_tells SET status = 'sent' WHERE file_guid = x'A5000000000000000000000000000009'");
  int removed = 0;
  ASSERT_EQ(pending_tell_purge_sent(&removed), RESULT_SUCCESS);
  EXPECT_EQ(removed, 1);
  // The two survivors are the keyed rows of guid 8. Row a is sent as well, so the purge cannot be
  // going by status alone.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_pending_tells"), 2);
}

TEST_F(SendBookkeeping, FinishedSendsReachTheSentFolderAndArePublished) {
  EXPECT_EQ(sent_intents_finish_all(), RESULT_SUCCESS);  // nothing open
  auto e = entries(10);
  SentIntentText text = intent();
  ASSERT_EQ(send_task_owner_claim(e.data(), 2, &text), RESULT_SUCCESS);
  bool exists = false;
  ASSERT_EQ(send_task_owner_exists(text.task_id, &exists), RESULT_SUCCESS);
  EXPECT_TRUE(exists);
  ASSERT_EQ(sent_intent_exists(e[0].context.file_guid, &exists), RESULT_SUCCESS);
  EXPECT_TRUE(exists);

  SendTaskOwnerRecord* owners = nullptr;
  int count = 0;
  ASSERT_EQ(send_task_owner_list(&owners, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(owners[0].pending, 2);
  EXPECT_FALSE(owners[0].done);
  free(owners);
  // Both rows are still pending here, and publishing needs each of them settled first.
  EXPECT_EQ(send_task_owner_publish(text.task_id), RESULT_ERROR);  // not settled yet

  ASSERT_EQ(pending_tell_set_status(e[0].tell_id, "sent", nullptr), RESULT_SUCCESS);
  // A failed notification counts as settled too, so one sent and one failed row are enough for the
  // send to be filed.
  ASSERT_EQ(pending_tell_set_status(e[1].tell_id, "failed", "refused"), RESULT_SUCCESS);
  ASSERT_EQ(sent_intents_finish_all(), RESULT_SUCCESS);
  EmailRecord sent;
  ASSERT_EQ(email_get(e[0].context.file_guid, &sent), RESULT_SUCCESS);
  EXPECT_EQ(sent.folder, 1);
  EXPECT_EQ(std::string(sent.body), "the body");
  // Recipient 57 is kept in the sent message and counted as a contact below even though its
  // notification failed.
  EXPECT_EQ(sent.contact_count, 2);
  email_record_free_body(&sent);
  EXPECT_EQ(scalar("SELECT denomination FROM ombrix_email_contacts WHERE serial_number = 57"), 5);
  ContactRecord contact;
  ASSERT_EQ(contact_get(57, &contact), RESULT_SUCCESS);
  EXPECT_EQ(contact.send_count, 1u);
  EXPECT_STREQ(contact.auto_address, "57@epic");

  ASSERT_EQ(send_task_owner_publish(text.task_id), RESULT_SUCCESS);
  EXPECT_EQ(send_task_owner_publish(text.task_id), RESULT_ERROR);  // already published
  ASSERT_EQ(send_task_owner_list(&owners, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 0);
  free(owners);
}

TEST_F(SendBookkeeping, AnIntentMissingANotificationStaysOpen) {
  auto e = entries(11);
  // A claim without a task id still records an intent, so the test can open one with no task owner
  // involved.
  SentIntentText text = intent(nullptr);
  ASSERT_EQ(send_task_owner_claim(e.data(), 2, &text), RESULT_SUCCESS);
  // Removes only the link between intent and notification; the row in ombrix_pending_tells
  // remains.
  exec("DELETE FROM ombrix_sent_intent_tells WHERE tell_id = " + std::to_string(e[1].tell_id));
  EXPECT_EQ(sent_intents_finish_all(), RESULT_ERROR);
  EXPECT_EQ(scalar("SELECT done FROM ombrix_sent_intents"), 0);
  // The error comes with nothing half done: no message is filed and no contact is counted while
  // the intent is open.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails"), 0);
  EXPECT_EQ(contact_count(), 0);
}

}  // namespace
