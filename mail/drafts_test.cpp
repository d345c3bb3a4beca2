/*
 * Runs the draft calls and the wallet export journal against a test mail database. Each test goes
 * through the public functions and then reads the tables with plain SQL, so that what was stored
 * is checked apart from what the calls report. Besides the normal path the tests pin down
 * refusals: messages outside folder 2, one attachment too many, an update failing halfway, and
 * locker codes that are empty or too long.
 */
#include "mail/drafts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mail/mail_test_support.h"

namespace {

using mailtest::guid_of;

class Drafts : public mailtest::MailDbTest {
 protected:
  // The number n serves both as the GUID seed and as the save time, so a draft with a higher n
  // lists as newer. A failed ASSERT leaves only this helper; the calling test goes on.
  void add_draft(int n, const char* subject) {
    EmailRecord r;
    memset(&r, 0, sizeof r);
    guid_of(n, r.email_id);
    snprintf(r.subject, sizeof r.subject, "%s", subject);
    r.sent_timestamp = n;
    r.contact_count = 1;
    r.contacts[0] = {5, 1, 0};
    ASSERT_EQ(draft_insert(&r), RESULT_SUCCESS);
  }
};

TEST_F(Drafts, InsertListAndUpdateParts) {
  // Nonzero starting values prove that the call writes all three outputs even when there is
  // nothing to list.
  EmailRecord* list = reinterpret_cast<EmailRecord*>(1);
  int count = 9, total = 9;
  ASSERT_EQ(drafts_list(0, 0, &list, &count, &total), RESULT_SUCCESS);
  ASSERT_NE(list, nullptr);  // an empty Drafts folder still gives an array
  EXPECT_EQ(count, 0);
  EXPECT_EQ(total, 0);
  email_list_free(list, count);

  add_draft(1, "one");
  add_draft(2, "two");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails WHERE folder = 2 AND is_read = 1"), 2);
  ASSERT_EQ(drafts_list(0, 0, &list, &count, &total), RESULT_SUCCESS);
  ASSERT_EQ(count, 2);
  // Save time 2 sorts before save time 1, so the draft added last comes first.
  EXPECT_STREQ(list[0].subject, "two");
  EXPECT_EQ(list[0].contact_count, 1);
  email_list_free(list, count);

  uint8_t g[16];
  guid_of(1, g);
  ASSERT_EQ(draft_update(g, nullptr, nullptr, 0), RESULT_SUCCESS);  // only the save time
  // The seeded times are 1 and 2, so any present-day save time is greater. The blob literal must
  // match what guid_of makes for 1.
  EXPECT_GT(scalar("SELECT sent_timestamp FROM ombrix_emails WHERE email_id = x'A5000000000000000000000000000001'"), 2);
  EXPECT_EQ(text_on(db(), "SELECT subject FROM ombrix_emails WHERE email_id = x'A5000000000000000000000000000001'"),
            "one");
  const std::string body = "new body text";
  ASSERT_EQ(draft_update(g, "renamed", body.c_str(), body.size()), RESULT_SUCCESS);
  // The search index has to follow the update: the new subject is found by a full-text match, not
  // just in the row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails_fts WHERE ombrix_emails_fts MATCH 'renamed'"), 1);

  EmailContactEntry to[2] = {{7, 5, 0}, {8, 9, 1}};
  // The draft came with one contact, number 5. Two rows afterwards, not three, show that the list
  // is replaced and not added to.
  ASSERT_EQ(draft_set_contacts(g, to, 2), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_email_contacts WHERE email_id = x'A5000000000000000000000000000001'"),
            2);
  // The entry for serial number 8 was given 9 as its second value, yet -1 is expected in the
  // table.
  EXPECT_EQ(scalar("SELECT denomination FROM ombrix_email_contacts WHERE serial_number = 8"), -1);
  // Null with a count of 0 clears the recipients here, whereas in draft_update_full a null array
  // keeps them.
  ASSERT_EQ(draft_set_contacts(g, nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_email_contacts WHERE email_id = x'A5000000000000000000000000000001'"),
            0);
}

TEST_F(Drafts, OperationsLeaveOtherFoldersAlone) {
  EmailRecord inbox;
  // Zeroing the record leaves its folder at 0, so this message is not a draft and the four calls
  // below must refuse it.
  memset(&inbox, 0, sizeof inbox);
  guid_of(3, inbox.email_id);
  snprintf(inbox.subject, sizeof inbox.subject, "inbox");
  ASSERT_EQ(email_insert(&inbox), RESULT_SUCCESS);
  EXPECT_EQ(draft_update(inbox.email_id, "x", nullptr, 0), RESULT_NOT_FOUND);
  EXPECT_EQ(draft_set_contacts(inbox.email_id, nullptr, 0), RESULT_NOT_FOUND);
  EXPECT_EQ(draft_delete(inbox.email_id), RESULT_NOT_FOUND);
  EXPECT_EQ(draft_update_full(inbox.email_id, "x", nullptr, 0, nullptr, 0, nullptr, 0), RESULT_NOT_FOUND);
  // The unchanged subject shows that the refused updates wrote nothing.
  EXPECT_EQ(text_on(db(), "SELECT subject FROM ombrix_emails"), "inbox");
  add_draft(4, "gone");
  uint8_t g[16];
  guid_of(4, g);
  ASSERT_EQ(draft_delete(g), RESULT_SUCCESS);
  // The one message left is the inbox one; the draft's row is gone.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails"), 1);
}

TEST_F(Drafts, FullUpdateIsOneTransaction) {
  add_draft(5, "before");
  uint8_t g[16];
  guid_of(5, g);
  // One more than DRAFT_MAX_ATTACHMENTS (32), for the refusal below; later calls pass only the
  // first 2 or 3.
  AttachmentRecord atts[33];
  memset(atts, 0, sizeof atts);
  for (int i = 0; i < 33; i++) {
    atts[i].file_type = static_cast<uint8_t>(i + 1);
    atts[i].storage_mode = ATTACHMENT_INLINE;
  }
  EmailContactEntry to[1] = {{9, 2, 0}};
  EXPECT_EQ(draft_update_full(g, "after", nullptr, 0, to, 1, atts, 33), RESULT_INVALID_PARAM);

  // This save sets the state the rollback must return to: subject "after", contact 9 and two
  // attachments.
  ASSERT_EQ(draft_update_full(g, "after", "b", 1, to, 1, atts, 2), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_attachments"), 2);
  // The third attachment fails (a path that cannot be stored): all of it rolls back.
  snprintf(atts[2].file_path, sizeof atts[2].file_path, "%s", "relative/../../x");
  atts[2].storage_mode = ATTACHMENT_FILE;
  // The data directory points to a missing place for this one call and is put back right after it.
  platform_set_data_dir((dir_ + "/missing").c_str());
  EmailContactEntry other[1] = {{10, 2, 0}};
  EXPECT_NE(draft_update_full(g, "failed", "c", 1, other, 1, atts, 3), RESULT_SUCCESS);
  platform_set_data_dir(dir_.c_str());
  // Subject, recipients and attachments are checked in turn, since a partial rollback could
  // restore one and lose another.
  EXPECT_EQ(text_on(db(), "SELECT subject FROM ombrix_emails"), "after");
  EXPECT_EQ(scalar("SELECT serial_number FROM ombrix_email_contacts"), 9);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_attachments"), 2);
  // No attachment array keeps them; a count of 0 removes them all.
  ASSERT_EQ(draft_update_full(g, nullptr, nullptr, 0, nullptr, 0, nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_attachments"), 2);
  // The array pointer only has to be non-null here; with a count of 0 no element is meant to be
  // stored.
  ASSERT_EQ(draft_update_full(g, nullptr, nullptr, 0, nullptr, 0, atts, 0), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_attachments"), 0);
}

using WalletExportJournals = mailtest::MailDbTest;

TEST_F(WalletExportJournals, InsertListAndCascadeDelete) {
  WalletExportJournal* list = nullptr;
  int count = 0;
  ASSERT_EQ(wallet_export_journal_list(&list, &count), RESULT_SUCCESS);
  EXPECT_EQ(list, nullptr);
  WalletExportCoin coins[3] = {{100, 1}, {200, 2}, {300, 3}};
  int64_t first = 0, second = 0;
  ASSERT_EQ(wallet_export_journal_insert("LOCKER-A", coins, 3, &first), RESULT_SUCCESS);
  ASSERT_EQ(wallet_export_journal_insert("LOCKER-B", coins, 1, &second), RESULT_SUCCESS);
  // A journal needs a code and at least one coin. The count of 2 below also shows that these
  // refusals left no journal behind.
  EXPECT_EQ(wallet_export_journal_insert("", coins, 1, &second), RESULT_INVALID_PARAM);
  EXPECT_EQ(wallet_export_journal_insert("X", coins, 0, &second), RESULT_INVALID_PARAM);
  ASSERT_EQ(wallet_export_journal_list(&list, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(list[0].locker_code, "LOCKER-A");
  ASSERT_EQ(list[0].coin_count, 3);
  EXPECT_EQ(list[0].coins[2].serial_number, 300u);
  EXPECT_EQ(list[1].coin_count, 1);
  wallet_export_journal_list_free(list, count);
  ASSERT_EQ(wallet_export_journal_delete(first), RESULT_SUCCESS);
  // Four coin rows were stored, 3 and 1; deleting the first journal takes its 3 along and leaves
  // 1.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_wallet_export_journal_coins"), 1);
  EXPECT_EQ(wallet_export_journal_delete(first), RESULT_NOT_FOUND);
}

// An upload's journal keeps its kind and a code as long as a typed one may
// be (63 characters); an export's stays of kind 0 as older journals are.
TEST_F(WalletExportJournals, KeepsTheKindAndALongCode) {
  WalletExportCoin coins[1] = {{100, 1}};
  // 63 characters plus the closing zero fill the 64-byte field exactly.
  const std::string longest(WALLET_EXPORT_LOCKER_SIZE - 1, 'K');
  int64_t id = 0;
  ASSERT_EQ(wallet_export_journal_insert("EXPORT-CODE", coins, 1, &id), RESULT_SUCCESS);
  ASSERT_EQ(wallet_export_journal_insert_state(longest.c_str(), coins, 1, WALLET_EXPORT_STATE_UPLOAD, &id),
            RESULT_SUCCESS);
  // With 64 characters there is no room for the closing zero, so the code is refused rather than
  // cut short.
  EXPECT_EQ(wallet_export_journal_insert_state((longest + "K").c_str(), coins, 1, WALLET_EXPORT_STATE_UPLOAD, &id),
            RESULT_INVALID_PARAM);
  WalletExportJournal* list = nullptr;
  int count = 0;
  ASSERT_EQ(wallet_export_journal_list(&list, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0].state, WALLET_EXPORT_STATE_EXPORT);
  EXPECT_EQ(list[1].state, WALLET_EXPORT_STATE_UPLOAD);
  // Comparing the whole string would expose a code shortened on its way through the table.
  EXPECT_EQ(longest, list[1].locker_code);
  wallet_export_journal_list_free(list, count);
}

}  // namespace
