/*
 * Tests the mailbox operations against a real SQLite database in a test folder, checking both what
 * the calls return and what the tables, indexes and files hold afterwards. Messages are built
 * under small numbers that become GUIDs, go in through the insert calls or plain SQL, and listings
 * are turned back into those numbers so a whole result compares as one vector. Plain SQL sets up
 * states the operations do not produce themselves, such as fixed trash times, odd flag values or
 * paths from another installation. The later tests also trace the statements the mail code runs
 * and read their query plans, so a lost index fails a test even when the results stay right. Two
 * of them close the shared connection, change the file through a raw one and open it again, in
 * that order.
 */
#include "mail/emails.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>

#include "mail/attachments.h"
#include "mail/contacts.h"
#include "mail/mail_test_support.h"

namespace {

using mailtest::guid_of;

// Holds the message builders and the storage behind their borrowed bodies. A record from make
// points into bodies_, so it is valid only while the fixture lives and must not go to
// email_record_free_body; records filled by email_get own their body and must.
class Emails : public mailtest::MailDbTest {
 protected:
  // A message with `subject` and `body`; the caller frees nothing (body is
  // borrowed from the string).
  EmailRecord make(int n, const std::string& subject, const std::string& body, int folder = 0, uint32_t sender = 500,
                   int64_t received = 1000) {
    EmailRecord r;
    // Zeroing leaves flags, fee and contact_count at 0, so a test sets just the fields it is
    // about. A message without participants is therefore the normal case here.
    memset(&r, 0, sizeof r);
    guid_of(n, r.email_id);
    snprintf(r.subject, sizeof r.subject, "%s", subject.c_str());
    bodies_.push_back(body);
    // The cast only fits the record's non-const field. The pointer comes from the string stored in
    // bodies_, not from the parameter, which may be a temporary that is gone when make returns.
    r.body = const_cast<char*>(bodies_.back().c_str());
    r.body_length = bodies_.back().size();
    r.received_timestamp = received;
    r.sent_timestamp = 0;
    r.folder = folder;
    r.sender_sn = sender;
    // Every built message has class 2 unless a test changes it. The receive test relies on this:
    // sender 500 in class 2 is the stored sender, and 500 in class 3 counts as someone else.
    r.sender_denomination = 2;
    return r;
  }
  void insert(int n, const std::string& subject, const std::string& body, int folder = 0, uint32_t sender = 500,
              int64_t received = 1000) {
    EmailRecord r = make(n, subject, body, folder, sender, received);
    // A fatal assertion leaves only this helper, so after a failed insert the calling test still
    // runs on. That is also why the helper returns void, which ASSERT macros require.
    ASSERT_EQ(email_insert(&r), RESULT_SUCCESS);
  }
  std::vector<int> numbers(EmailRecord* list, int count) {
    std::vector<int> out;
    // The message number sits in the last two bytes, high byte first: the id A5...07 gives 7, and
    // bytes 01 02 at the end would give 258. The result keeps the order of the list, so one
    // comparison checks both content and sorting.
    for (int i = 0; i < count; i++) out.push_back(list[i].email_id[15] | (list[i].email_id[14] << 8));
    return out;
  }
  // A list, not a vector, because its elements never move. With a vector, a later push_back could
  // relocate the strings and leave earlier records with dangling body pointers.
  std::list<std::string> bodies_;
};

TEST_F(Emails, InsertReadAndReinsertKeepTheStoredFolderAndFlags) {
  EmailRecord r = make(1, "first subject", "alpha body");
  r.inbox_fee_units = 250000000;
  r.contact_count = 4;
  r.contacts[0] = {11, 1, EMAIL_CONTACT_TO};
  // Class 5 is the highest that is kept. The next two entries, 6 and 255, lie outside 0-5 and are
  // stored as -1, which is why the count of -1 rows below is 2.
  r.contacts[1] = {12, 5, EMAIL_CONTACT_CC};
  r.contacts[2] = {13, 6, EMAIL_CONTACT_TO};
  r.contacts[3] = {14, 255, EMAIL_CONTACT_TO};
  ASSERT_EQ(email_insert(&r), RESULT_SUCCESS);
  // The row carries the fee in two columns: inbox_fee_units keeps 250000000 as given, while
  // inbox_fee holds a whole number, here 2.
  EXPECT_EQ(scalar("SELECT inbox_fee FROM ombrix_emails"), 2);

  EmailRecord out;
  ASSERT_EQ(email_get(r.email_id, &out), RESULT_SUCCESS);
  EXPECT_STREQ(out.subject, "first subject");
  EXPECT_EQ(std::string(out.body, out.body_length), "alpha body");
  EXPECT_EQ(out.inbox_fee_units, 250000000);
  ASSERT_EQ(out.contact_count, 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_email_contacts WHERE denomination = -1"), 2);
  EXPECT_EQ(scalar("SELECT denomination FROM ombrix_email_contacts WHERE serial_number = 12"), 5);
  email_record_free_body(&out);

  ASSERT_EQ(email_move_to_trash(r.email_id), RESULT_SUCCESS);
  ASSERT_EQ(email_mark_read(r.email_id, 1), RESULT_SUCCESS);
  // The new record says folder 0 and unread, while the stored row is in Trash and read. The second
  // insert must take the subject and body but leave folder, trashed flag and read flag as the user
  // set them.
  EmailRecord again = make(1, "second subject", "beta body");
  ASSERT_EQ(email_insert(&again), RESULT_SUCCESS);
  ASSERT_EQ(email_get(r.email_id, &out), RESULT_SUCCESS);
  EXPECT_STREQ(out.subject, "second subject");
  EXPECT_EQ(out.folder, 3);
  EXPECT_TRUE(out.is_trashed);
  EXPECT_TRUE(out.is_read);
  email_record_free_body(&out);
  // The full-text index follows the new text only.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails_fts WHERE ombrix_emails_fts MATCH 'alpha'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails_fts WHERE ombrix_emails_fts MATCH 'beta'"), 1);

  uint8_t unknown[16];
  guid_of(99, unknown);
  // Nothing is freed after this call, since no record was found. The flag and move calls must
  // report an unknown GUID too, instead of succeeding without changing a row.
  EXPECT_EQ(email_get(unknown, &out), RESULT_NOT_FOUND);
  EXPECT_EQ(email_mark_star(unknown, 1), RESULT_NOT_FOUND);
  EXPECT_EQ(email_move(unknown, 0), RESULT_NOT_FOUND);
}

TEST_F(Emails, AFailingParticipantStoresNothing) {
  // The trigger aborts the insert of participant 666 only. Participant 5 comes first in the
  // record, so the failure arrives after part of the message has been written, and the three zero
  // counts show that message, participant and full-text entry are undone together.
  exec(
      "CREATE TRIGGER refuse_participant BEFORE INSERT ON ombrix_email_contacts WHEN new.serial_number = 666 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EmailRecord r = make(2, "s", "b");
  r.contact_count = 2;
  r.contacts[0] = {5, 1, 0};
  r.contacts[1] = {666, 1, 0};
  EXPECT_EQ(email_insert(&r), RESULT_ERROR);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_email_contacts"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails_fts WHERE ombrix_emails_fts MATCH 'b'"), 0);
}

TEST_F(Emails, ReceivedDataNeverRewritesLocalRowsOrAnotherSendersMessage) {
  insert(1, "my sent mail", "sent text", 1, 42);
  insert(2, "my draft", "draft text", 2, 42);
  insert(3, "inbox mail", "inbox text", 0, 500);

  LogCapture log;
  struct Row {
    int guid;
    uint32_t sender;
    uint8_t denomination;
    CoreResult expected;
  } rows[] = {
      {1, 42, 2, EMAIL_RECEIVE_REFUSED},   // a Sent row, even from "ourselves"
      {2, 42, 2, EMAIL_RECEIVE_REFUSED},   // a Drafts row
      {3, 501, 2, EMAIL_RECEIVE_REFUSED},  // another sender's message
      {3, 500, 3, EMAIL_RECEIVE_REFUSED},  // the same serial in another class
      {3, 500, 2, RESULT_SUCCESS},         // the same sender again
      {4, 777, 5, RESULT_SUCCESS},         // a new message
  };
  // The rows run in order on one database. The accepted row for message 3 replaces its text after
  // the refusals were checked, and message 4 already exists when email_receive_allowed is asked
  // about it, so it is allowed as the same sender's message.
  for (const Row& row : rows) {
    EmailRecord r = make(row.guid, "secret words", "received text", 0, row.sender);
    r.sender_denomination = row.denomination;
    EXPECT_EQ(email_insert_received(&r), row.expected) << row.guid << "/" << row.sender;
    // Starts as true so that the refused rows prove the call writes false itself.
    bool allowed = true;
    ASSERT_EQ(email_receive_allowed(r.email_id, row.sender, row.denomination, &allowed), RESULT_SUCCESS);
    EXPECT_EQ(allowed, row.expected == RESULT_SUCCESS);
  }
  EmailRecord out;
  uint8_t g[16];
  guid_of(1, g);
  // Message 1 was the target of a refused receive, so its old subject shows that a refusal leaves
  // the stored row untouched and does not merely return a code.
  ASSERT_EQ(email_get(g, &out), RESULT_SUCCESS);
  EXPECT_STREQ(out.subject, "my sent mail");
  email_record_free_body(&out);
  guid_of(4, g);
  ASSERT_EQ(email_get(g, &out), RESULT_SUCCESS);
  EXPECT_EQ(out.sender_denomination, 5);  // epic senders keep their class
  email_record_free_body(&out);
  EXPECT_TRUE(log.contains("received message refused", LOG_WARN));
  // Every received message carries the subject "secret words", so this catches a log line that
  // quotes the subject, whether the message was refused or stored.
  for (const auto& line : log.all()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// The busy time-outs are shortened for the test through the test-only hook.
TEST_F(Emails, InsertReportsBusyWhenAnotherConnectionHoldsTheWriteLock) {
  ombrix_db_test_set_busy_times(20, 200);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything. A plain BEGIN would
  // take no lock until the first statement, and the insert under test would go through.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EmailRecord r = make(5, "s", "b");
  EXPECT_EQ(email_insert(&r), RESULT_BUSY);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ombrix_db_test_set_busy_times(0, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails"), 0);
  // The same record is used again once the lock is released. The busy answer must neither leave a
  // partial row nor a transaction open on the shared connection, or this insert would fail.
  EXPECT_EQ(email_insert(&r), RESULT_SUCCESS);
}

// Writes the file, making its folders first.
void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(test_write_file(path, text));
}

// One message gets seven attachment rows, covering files inside the mail folders, outside them,
// behind a link, beside them, and under another installation's path. After the delete all rows are
// gone, but only three files are.
TEST_F(Emails, DeleteRemovesOnlyFilesOfTheMailboxFolders) {
  insert(7, "with files", "b");
  uint8_t g[16];
  guid_of(7, g);
  TestDir outside_tmp("maildb_outside");
  const std::string outside_dir = outside_tmp.path();
  std::string inside = dir_ + "/Ombrix_Attachments/7/a.txt";
  std::string sent = dir_ + "/Ombrix_Sent/7/b.txt";
  std::string other_install = dir_ + "/Ombrix_Attachments/7/moved.txt";
  std::string outside = outside_dir + "/keep.txt";
  std::string linked_target = outside_dir + "/linked.txt";
  std::string link = dir_ + "/Ombrix_Attachments/7/link.txt";
  std::string loose = dir_ + "/notes.txt";
  for (const auto& p : {inside, sent, other_install, outside, linked_target, loose}) write_file(p, "x");
  // The link itself lies in Ombrix_Attachments but resolves to a file outside the data folder. The
  // delete judges the real path, so both the link and its target must stay; a check on the path
  // text alone would accept it.
  ASSERT_EQ(symlink(linked_target.c_str(), link.c_str()), 0);

  int type = 0;
  auto add = [&](const std::string& path) {
    AttachmentRecord a;
    memset(&a, 0, sizeof a);
    memcpy(a.email_id, g, 16);
    // Counts up with each add call, so the rows get kinds 1 to 5 in call order. The check on
    // file_type 3 below therefore looks at the outside path, and the rows added by plain SQL use 9
    // and 10 to stay clear of these.
    a.file_type = static_cast<uint8_t>(++type);
    a.storage_mode = ATTACHMENT_FILE;
    snprintf(a.file_path, sizeof a.file_path, "%s", path.c_str());
    ASSERT_EQ(attachment_replace(&a), RESULT_SUCCESS) << path;
  };
  add(inside);
  add(sent);
  add(outside);  // stored as kind 2
  add(link);
  add(loose);  // inside the data folder but in none of its mail folders
  // A row of an older version: the absolute path of another installation.
  exec("INSERT INTO ombrix_attachments (email_id, file_type, storage_mode, file_path, path_kind) VALUES (x'" +
       std::string("A5000000000000000000000000000007") +
       "', 9, 1, '/old/install/Client_Data/Ombrix_Attachments/7/moved.txt', 0)");
  // And one whose kind-0 path exists outside the mailbox folders.
  exec("INSERT INTO ombrix_attachments (email_id, file_type, storage_mode, file_path, path_kind) VALUES (x'" +
       std::string("A5000000000000000000000000000007") + "', 10, 1, '" + linked_target + "', 0)");
  EXPECT_EQ(scalar("SELECT path_kind FROM ombrix_attachments WHERE file_type = 3"), 2);

  LogCapture log;
  ASSERT_EQ(email_delete(g), RESULT_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(inside));
  EXPECT_FALSE(std::filesystem::exists(sent));
  // The stored path starts with /old/install, yet the file removed is the one in this data folder.
  // The delete finds it by the part from Ombrix_Attachments on, so a mailbox that was moved still
  // cleans up its own files.
  EXPECT_FALSE(std::filesystem::exists(other_install));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(linked_target));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(loose));
  // Files that stay on disk lose their attachment rows, so this warning is the remaining trace of
  // them.
  EXPECT_TRUE(log.contains("left", LOG_WARN));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_attachments"), 0);
  EXPECT_EQ(email_delete(g), RESULT_NOT_FOUND);
}

TEST_F(Emails, PermanentDeleteNeedsTrash) {
  insert(8, "s", "b");
  uint8_t g[16];
  guid_of(8, g);
  EXPECT_EQ(email_delete_permanent(g), RESULT_INVALID_PARAM);
  ASSERT_EQ(email_move_to_trash(g), RESULT_SUCCESS);
  EXPECT_GT(scalar("SELECT trashed_at FROM ombrix_emails"), 0);
  ASSERT_EQ(email_move(g, 5), RESULT_SUCCESS);
  // One sum checks both columns: with the time cleared, a trashed flag left at 1 would give 10,
  // and a time left behind would show as itself. Leaving Trash must reset both, or the permanent
  // delete would still accept the message.
  EXPECT_EQ(scalar("SELECT is_trashed * 10 + trashed_at FROM ombrix_emails"), 0);
  ASSERT_EQ(email_move_to_trash(g), RESULT_SUCCESS);
  EXPECT_EQ(email_delete_permanent(g), RESULT_SUCCESS);
  EXPECT_EQ(email_delete_permanent(g), RESULT_NOT_FOUND);
}

TEST_F(Emails, FolderListingsPageAndOrder) {
  for (int i = 1; i <= 5; i++) insert(i, "m", "b", 0, 500, 100 * i);
  insert(6, "sent", "b", 1);
  // Set by SQL because email_move_to_trash stamps its own time. Message 1 gets 50 and message 2
  // gets 90, so the Trash order 2, 1 follows from known values.
  exec(
      "UPDATE ombrix_emails SET is_trashed = 1, folder = 3, trashed_at = 50 WHERE email_id = "
      "x'A5000000000000000000000000000001'");
  exec(
      "UPDATE ombrix_emails SET is_trashed = 1, folder = 3, trashed_at = 90 WHERE email_id = "
      "x'A5000000000000000000000000000002'");
  exec(
      "UPDATE ombrix_emails SET is_starred = 1 WHERE email_id IN (x'A5000000000000000000000000000003', "
      "x'A5000000000000000000000000000001')");

  EmailRecord* list = nullptr;
  int count = 0;
  ASSERT_EQ(ombrix_db_email_list(0, 2, 0, &list, &count), RESULT_SUCCESS);
  EXPECT_EQ(numbers(list, count), (std::vector<int>{5, 4}));
  email_list_free(list, count);
  // A limit of 0 means no limit, but the offset still counts: the Inbox holds 5, 4, 3, and
  // skipping one leaves 4, 3.
  ASSERT_EQ(ombrix_db_email_list(0, 0, 1, &list, &count), RESULT_SUCCESS);
  EXPECT_EQ(numbers(list, count), (std::vector<int>{4, 3}));
  email_list_free(list, count);
  // An offset at the end of the set, here 3 of 3, is a success with a null list and count 0, not
  // an error. Callers must not read the list before checking the count.
  ASSERT_EQ(ombrix_db_email_list(0, 10, 3, &list, &count), RESULT_SUCCESS);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(ombrix_db_email_list(3, 0, 0, &list, &count), RESULT_SUCCESS);
  EXPECT_EQ(numbers(list, count), (std::vector<int>{2, 1}));
  EXPECT_EQ(list[0].trashed_at, 90);
  email_list_free(list, count);
  ASSERT_EQ(ombrix_db_email_list(4, 0, 0, &list, &count), RESULT_SUCCESS);
  EXPECT_EQ(numbers(list, count), (std::vector<int>{3}));  // trashed 1 is not in the Starred view
  email_list_free(list, count);

  exec("UPDATE ombrix_emails SET inbox_fee_units = 9 WHERE email_id = x'A5000000000000000000000000000003'");
  exec("UPDATE ombrix_emails SET is_read = 1 WHERE email_id = x'A5000000000000000000000000000005'");
  struct Row {
    int kind;
    std::vector<int> expected;
  } rows[] = {{EMAIL_SORT_NEWEST, {5, 4, 3}},
              {EMAIL_SORT_HIGHEST_FEE, {3, 5, 4}},
              {EMAIL_SORT_STARRED, {3, 5, 4}},
              {EMAIL_SORT_UNREAD_FIRST, {4, 3, 5}}};
  // Each kind falls back to newest first among equals. With the only fee and star on message 3,
  // both of those orders give 3, 5, 4; with only message 5 read, unread first gives 4, 3, 5.
  for (const Row& row : rows) {
    ASSERT_EQ(email_list_sorted(0, 0, 0, row.kind, &list, &count), RESULT_SUCCESS);
    EXPECT_EQ(numbers(list, count), row.expected) << row.kind;
    email_list_free(list, count);
  }
  EXPECT_EQ(email_count_folder(0), 3);
  EXPECT_EQ(email_count_folder(3), 2);
  EXPECT_EQ(email_count_folder(4), 1);
  // Counts over all folders, Trash and Sent included: messages 1, 2, 3, 4 and 6 are unread, and
  // only 5 has been read.
  EXPECT_EQ(email_count_unread(), 5);
}

TEST_F(Emails, QueryFiltersSortsAndRefusesUnbalancedQuotes) {
  insert(1, "apple pie", "recipe", 0, 500, 100);
  insert(2, "banana bread", "recipe", 0, 501, 200);
  insert(3, "cherry tart", "dessert", 0, 502, 300);
  insert(4, "to a contact", "sent", 1, 1, 400);
  insert(5, "to a stranger", "sent", 1, 1, 500);
  // Both Sent messages have sender 1, so only these participant rows tell them apart: message 4
  // went to 500, who becomes a contact below, and message 5 to 999, who does not.
  exec(
      "INSERT INTO ombrix_email_contacts (email_id, serial_number, user_type, denomination) VALUES "
      "(x'A5000000000000000000000000000004', 500, 0, 2), (x'A5000000000000000000000000000005', 999, 0, 2)");
  ContactRecord c;
  memset(&c, 0, sizeof c);
  c.serial_number = 500;
  strcpy(c.auto_address, "1.244@kilo");
  strcpy(c.last_name, "Zed");
  ASSERT_EQ(contact_add(&c), RESULT_SUCCESS);
  // The record is reused, so only the fields that differ are set again. Sender 501 gets no
  // contact, which puts message 2 first in the ascending sender name order, before Adams (3) and
  // Zed (1).
  c.serial_number = 502;
  strcpy(c.auto_address, "1.246@kilo");
  strcpy(c.last_name, "Adams");
  ASSERT_EQ(contact_add(&c), RESULT_SUCCESS);
  exec("UPDATE ombrix_emails SET is_read = 1 WHERE email_id = x'A5000000000000000000000000000002'");

  EmailQuery q;
  email_query_init(&q);
  EmailRecord* list = nullptr;
  int count = 0, total = 0;
  ASSERT_EQ(ombrix_db_email_query(&q, &list, &count, &total), RESULT_SUCCESS);
  EXPECT_EQ(numbers(list, count), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(total, 3);
  email_list_free(list, count);

  struct Row {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything. Each one
    // changes only the fields its case is about.
    void (*set)(EmailQuery*);
    std::vector<int> expected;
  } rows[] = {
      {"match", [](EmailQuery* x) { x->match = "recipe"; }, {2, 1}},
      {"match phrase", [](EmailQuery* x) { x->match = "\"banana bread\""; }, {2}},
      {"unread", [](EmailQuery* x) { x->read = 0; }, {3, 1}},
      {"known sender", [](EmailQuery* x) { x->known_sender = 1; }, {3, 1}},
      {"subject ascending",
       [](EmailQuery* x) {
         x->sort_key = 3;
         x->sort_direction = 1;
       },
       {1, 2, 3}},
      {"sender name",
       [](EmailQuery* x) {
         x->sort_key = 2;
         x->sort_direction = 1;
       },
       {2, 3, 1}},
      {"unread first",
       [](EmailQuery* x) {
         x->unread_first = 1;
         x->sort_direction = 1;
       },
       {1, 3, 2}},
      {"sent to no contact",
       [](EmailQuery* x) {
         x->folder = 1;
         // For the Sent folder known_sender looks at the recipients, since the sender is the
         // mailbox itself. Judging by the sender would put messages 4 and 5 on the same side.
         x->known_sender = 0;
       },
       {5}},
      {"sent to a contact",
       [](EmailQuery* x) {
         x->folder = 1;
         x->known_sender = 1;
       },
       {4}},
      {"any folder paged",
       [](EmailQuery* x) {
         // Across all folders the order by date is 5, 4, 3, 2, 1; skipping one and taking two
         // gives 4, 3.
         x->folder = -1;
         x->limit = 2;
         x->offset = 1;
       },
       {4, 3}},
  };
  for (const Row& row : rows) {
    // Resets the query for every row, so a filter from the previous case cannot narrow the next
    // one.
    email_query_init(&q);
    row.set(&q);
    ASSERT_EQ(ombrix_db_email_query(&q, &list, &count, &total), RESULT_SUCCESS) << row.name;
    EXPECT_EQ(numbers(list, count), row.expected) << row.name;
    email_list_free(list, count);
  }

  email_query_init(&q);
  q.match = "\"banana";
  EXPECT_EQ(ombrix_db_email_query(&q, &list, &count, &total), RESULT_INVALID_PARAM);
  q.match = nullptr;
  q.folder = 6;
  EXPECT_EQ(ombrix_db_email_query(&q, &list, &count, &total), RESULT_INVALID_PARAM);
  // A malformed expression cannot change the statement: it finds nothing.
  email_query_init(&q);
  // None of these texts contains a double quote, so they pass the quote check that refuses the
  // unbalanced "banana above and reach the full-text engine as expressions.
  for (const char* bad : {"AND", "recipe) OR (1", "x'; DROP TABLE ombrix_emails; --", "subject:"}) {
    q.match = bad;
    ASSERT_EQ(ombrix_db_email_query(&q, &list, &count, &total), RESULT_SUCCESS) << bad;
    EXPECT_EQ(count, 0) << bad;
    EXPECT_EQ(total, 0) << bad;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails"), 5);
}

TEST_F(Emails, FolderCountsIncludeUndownloadedTells) {
  exec(
      "INSERT INTO ombrix_received_tells (file_guid, downloaded, is_trashed) VALUES (x'01', 0, 0), (x'02', 0, 0), "
      "(x'03', 0, 0), (x'04', 0, 1), (x'05', 1, 0)");
  FolderCounts counts;
  ASSERT_EQ(folder_counts(&counts), RESULT_SUCCESS);
  // Three tells are undownloaded and not in Trash, so they raise both Inbox numbers. The fourth is
  // trashed and counts for the Trash total at index 6; the fifth is downloaded and is not counted.
  EXPECT_EQ(counts.counts[0], 3);
  EXPECT_EQ(counts.counts[1], 3);
  EXPECT_EQ(counts.counts[6], 1);
  insert(1, "a", "b");
  insert(2, "a", "b", 1);
  exec("UPDATE ombrix_emails SET is_starred = 1");
  ASSERT_EQ(folder_counts(&counts), RESULT_SUCCESS);
  EXPECT_EQ(counts.counts[0], 4);
  EXPECT_EQ(counts.counts[2], 1);
  // A folder's total is at twice its value and its unread count right after it, so Starred (4) has
  // 8 and 9. A starred message counts there as well as in its own folder.
  EXPECT_EQ(counts.counts[8], 2);
  EXPECT_EQ(counts.counts[9], 2);
}

// The counters the list shows, computed again with plain statements that use
// no index.
FolderCounts plain_folder_counts(sqlite3* db) {
  FolderCounts out;
  memset(&out, 0, sizeof out);
  int32_t* c = out.counts;
  auto rows = [db](const char* sql, auto each) {
    sqlite3_stmt* stmt = nullptr;
    // Does not stop on failure, and need not: the statement is then null, on which sqlite3_step
    // returns an error and sqlite3_finalize does nothing, so the counters stay 0.
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) each(stmt);
    sqlite3_finalize(stmt);
  };
  rows(
      "SELECT folder, COUNT(*), SUM(CASE WHEN is_read = 0 THEN 1 ELSE 0 END) FROM ombrix_emails NOT INDEXED "
      "WHERE is_trashed = 0 GROUP BY folder ORDER BY folder",
      [c](sqlite3_stmt* stmt) {
        const int folder = sqlite3_column_int(stmt, 0);
        // sqlite3_column_int reads NULL, 0.5 and 'x' as 0, so such groups pass this range check as
        // folder 0, while -1 and 7 are dropped.
        if (folder < 0 || folder > 5) return;
        // Assigns instead of adding, so of several groups that read as folder 0 the last one in
        // ORDER BY order stands: NULL, then numbers, then text. In the "odd folders" case that is
        // 'x', giving the pair 1, 1. folder_counts is held to the same result.
        c[folder * 2] = sqlite3_column_int(stmt, 1);
        c[folder * 2 + 1] = sqlite3_column_int(stmt, 2);
      });
  // Writes the total and the unread count side by side at the given place, replacing what the
  // folder grouping put there. The COALESCE is needed because SUM over no rows is NULL.
  auto pair = [&rows](const char* where, int32_t* at) {
    const std::string sql =
        std::string("SELECT COUNT(*), COALESCE(SUM(CASE WHEN is_read = 0 THEN 1 ELSE 0 END), 0) FROM ombrix_emails ") +
        "NOT INDEXED WHERE " + where;
    rows(sql.c_str(), [at](sqlite3_stmt* stmt) {
      at[0] = sqlite3_column_int(stmt, 0);
      at[1] = sqlite3_column_int(stmt, 1);
    });
  };
  pair("is_trashed = 1", &c[6]);
  // Must follow the Trash pair, which assigns this entry. Trashed tells raise the total only,
  // while the pending ones below raise both Inbox numbers.
  c[6] += Emails::scalar_on(db, "SELECT COUNT(*) FROM ombrix_received_tells WHERE is_trashed = 1 AND downloaded = 0");
  const int32_t pending = static_cast<int32_t>(
      Emails::scalar_on(db, "SELECT COUNT(*) FROM ombrix_received_tells WHERE downloaded = 0 AND is_trashed = 0"));
  c[0] += pending;
  c[1] += pending;
  // Runs after the grouping, so rows whose stored folder is 4 do not count as starred by their
  // folder; only the star flag decides.
  pair("is_starred = 1 AND is_trashed = 0", &c[8]);
  return out;
}

std::vector<int32_t> counters(const FolderCounts& counts) {
  // Copies all twelve counters into a vector, because a vector compares element by element and
  // prints its values when a test fails, which the struct does not.
  return std::vector<int32_t>(counts.counts, counts.counts + 12);
}

// The detail lines of a statement's query plan; one line naming the
// statement when it does not prepare.
std::vector<std::string> plan_lines(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  // Returns a line instead of an empty list, since the callers read an empty list as a good plan.
  // No finalize is needed, as the statement is null when preparing fails.
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    return {"does not prepare: " + sql};
  while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
  sqlite3_finalize(stmt);
  return out;
}

// The plan lines of a counting statement that read a message row or walk a
// whole index other than a partial one.
std::vector<std::string> wide_count_lines(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  for (const std::string& line : plan_lines(db, sql)) {
    if (line.rfind("does not prepare", 0) == 0) return {line};
    if (line.find("ombrix_emails ") == std::string::npos) continue;
    // COVERING INDEX in a plan line means SQLite answers from the index alone; a plain INDEX would
    // still fetch each message row from the table.
    const bool covering = line.find("COVERING INDEX") != std::string::npos;
    const bool partial_walk = line.find("idx_ombrix_emails_unread") != std::string::npos ||
                              line.find("idx_ombrix_emails_trashed") != std::string::npos;
    const bool seek = line.rfind("SEARCH", 0) == 0;
    // A SEARCH with a covering index passes, and so does a SCAN of one of the two partial indexes,
    // which hold just the rows being counted. A SCAN of any other covering index is reported,
    // because its cost grows with the whole mailbox.
    if (!covering || !(seek || partial_walk)) out.push_back(line);
  }
  return out;
}

int trace_count_reads(unsigned, void* context, void* statement, void*) {
  // sqlite3_sql gives the text with its placeholders, so the statement can be prepared again later
  // for its query plan.
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql && strstr(sql, "ombrix_emails") != nullptr) static_cast<std::vector<std::string>*>(context)->push_back(sql);
  return 0;
}

TEST_F(Emails, FolderCountersEqualPlainCountsWhateverTheFlagsHold) {
  // Rows as the operations store them and as older or foreign writers may
  // have left them: flags beyond 0 and 1, NULLs, folders outside 0 to 5.
  struct Case {
    const char* name;
    const char* rows;  // (folder, is_read, is_trashed, is_starred) tuples
  };
  // Only the exact value 1 means trashed or starred, and only 0 means unread. In "odd flags" the
  // Inbox therefore counts 3 with 0 unread, Trash 3 with 2 unread, and the Drafts rows with
  // trashed NULL or 2 fall in no pair.
  const Case cases[] = {
      {"empty", ""},
      {"ordinary",
       "(0,0,0,0),(0,1,0,0),(0,0,0,1),(1,1,0,0),(1,0,0,1),(2,0,0,0),(3,0,1,0),(3,1,1,1),(5,0,0,0),(5,1,0,1)"},
      {"odd flags",
       "(0,2,0,0),(0,255,0,2),(0,NULL,0,1),(1,-1,0,0),(2,0,NULL,0),(2,0,2,0),(3,0,1,2),(3,7,1,0),(0,0,1,1),"
       "(5,0,0,NULL)"},
      {"odd folders", "(4,0,0,1),(7,0,0,0),(-1,1,0,0),(NULL,0,0,0),(NULL,1,0,1),(0.5,0,0,0),('x',0,0,0),(0,1,0,0)"},
      {"folder values only in Trash", "(NULL,0,1,0),(0.5,0,1,0),(9,0,1,0),(1,0,0,0)"},
      {"no Inbox but NULL folders", "(NULL,0,0,0),(NULL,1,0,0),(2,1,0,0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM ombrix_emails");
    // The empty case inserts nothing, because VALUES without a tuple is not valid SQL.
    if (*c.rows)
      exec(std::string("WITH v(f, r, t, s) AS (VALUES ") + c.rows +
           ") INSERT INTO ombrix_emails (email_id, subject, body, received_timestamp, folder, is_read, is_trashed, "
           "is_starred) SELECT randomblob(16), 's', 'b', 1000, f, r, t, s FROM v");
    FolderCounts counts;
    ASSERT_EQ(folder_counts(&counts), RESULT_SUCCESS);
    EXPECT_EQ(counters(counts), counters(plain_folder_counts(db())));
    EXPECT_EQ(email_count_unread(), scalar("SELECT COUNT(*) FROM ombrix_emails NOT INDEXED WHERE is_read = 0"));
    // A single folder's count includes every row with that folder value whatever its trashed flag,
    // unlike the pairs of folder_counts. Only the Starred view leaves trashed messages out.
    for (int folder = 0; folder <= 5; folder++)
      EXPECT_EQ(email_count_folder(folder),
                folder == MAIL_FOLDER_STARRED
                    ? scalar("SELECT COUNT(*) FROM ombrix_emails NOT INDEXED WHERE is_starred = 1 AND is_trashed = 0")
                    : scalar("SELECT COUNT(*) FROM ombrix_emails NOT INDEXED WHERE folder = " + std::to_string(folder)))
          << folder;
  }

  // The counters follow the operations that change folders and flags, with
  // undownloaded tells on top.
  exec("DELETE FROM ombrix_emails");
  exec("INSERT INTO ombrix_received_tells (file_guid, downloaded, is_trashed) VALUES (x'01', 0, 0), (x'02', 0, 1)");
  // Spreads the messages over Inbox, Sent, Drafts and Archive: 3 goes to folder 5 since 3 % 4 is
  // 3, while 4 goes to folder 1.
  for (int i = 1; i <= 40; i++) insert(i, "m", "b", i % 4 == 3 ? 5 : i % 3);
  uint8_t guid[16];
  for (int i = 1; i <= 40; i++) {
    guid_of(i, guid);
    if (i % 2 == 0) {
      // Passes 2 as the flag for every eighth message, so the comparison also covers a caller that
      // gives a true value other than 1.
      ASSERT_EQ(email_mark_read(guid, i % 8 == 0 ? 2 : 1), RESULT_SUCCESS);
    }
    if (i % 5 == 0) {
      ASSERT_EQ(email_mark_star(guid, 1), RESULT_SUCCESS);
    }
    if (i % 7 == 0) {
      ASSERT_EQ(email_move_to_trash(guid), RESULT_SUCCESS);
    }
  }
  guid_of(14, guid);
  ASSERT_EQ(email_move(guid, MAIL_FOLDER_ARCHIVE), RESULT_SUCCESS);
  guid_of(21, guid);
  // Message 21 is odd and was never marked read, so this writes the value it already has. The call
  // must still succeed: not found is for an unknown GUID, not for an unchanged flag.
  ASSERT_EQ(email_mark_read(guid, 0), RESULT_SUCCESS);
  FolderCounts counts;
  ASSERT_EQ(folder_counts(&counts), RESULT_SUCCESS);
  EXPECT_EQ(counters(counts), counters(plain_folder_counts(db())));
  EXPECT_EQ(counts.counts[6], 4 + 1);  // 7, 21, 28, 35 (14 left Trash) and the trashed tell
  EXPECT_EQ(email_count_unread(), scalar("SELECT COUNT(*) FROM ombrix_emails NOT INDEXED WHERE is_read = 0"));

  // Counting seeks index ranges or walks a partial index; it reads no message.
  std::vector<std::string> reads;
  sqlite3_trace_v2(db(), SQLITE_TRACE_STMT, trace_count_reads, &reads);
  ASSERT_EQ(folder_counts(&counts), RESULT_SUCCESS);
  email_count_unread();
  // The trace keeps a pointer to the local vector, so it has to come off before that vector goes
  // out of scope.
  sqlite3_trace_v2(db(), 0, nullptr, nullptr);
  // The exact number matters: a further counting statement would be one more read each time the
  // folder list is refreshed, and fewer would mean the trace missed something.
  EXPECT_EQ(reads.size(), 4u);
  for (const std::string& sql : reads) EXPECT_EQ(wide_count_lines(db(), sql), std::vector<std::string>{}) << sql;
}

// The SQL text of every statement that reads the messages table.
int trace_list_reads(unsigned, void* context, void* statement, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  // The trailing space keeps out the full-text table, whose name starts the same way, and the FROM
  // keeps out inserts and updates of messages.
  if (sql && strstr(sql, "FROM ombrix_emails ") != nullptr)
    static_cast<std::vector<std::string>*>(context)->push_back(sql);
  return 0;
}

// The plan lines of a statement that read the messages table without an
// index or sort its rows apart from the index order.
std::vector<std::string> unindexed_plan_lines(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  for (const std::string& line : plan_lines(db, sql)) {
    if (line.rfind("does not prepare", 0) == 0) return {line};
    const bool reads_rows = line.rfind("SCAN", 0) == 0 || line.rfind("SEARCH", 0) == 0;
    // Plans name a table by its alias, so a joined query shows the messages as e, either inside
    // the line or at its end.
    const bool messages = line.find("ombrix_emails") != std::string::npos || line.find(" e ") != std::string::npos ||
                          (line.size() >= 2 && line.compare(line.size() - 2, 2, " e") == 0);
    // The word INDEX matches plain and covering indexes alike, since a listing may read the
    // message rows. A TEMP B-TREE line means SQLite sorts the rows itself, so even a small page
    // would first have to collect the whole folder.
    if ((reads_rows && messages && line.find("INDEX") == std::string::npos) ||
        line.find("TEMP B-TREE") != std::string::npos)
      out.push_back(line);
  }
  return out;
}

TEST_F(Emails, OlderFileGainsTheListIndexesAndEveryListReadUsesThem) {
  // A file from a build without the indexes, holding mail in three folders.
  for (int i = 1; i <= 30; i++) {
    EmailRecord r = make(i, "m", "b", i % 3, 500, 1000 + i);
    // Only the Sent messages get a sending time, and it falls as the number rises: 1 is sent at
    // 4999 and 4 at 4996, while their received times are 1001 and 1004. The two clocks thus give
    // opposite orders and show which one a listing uses.
    r.sent_timestamp = i % 3 == 1 ? 5000 - i : 0;
    ASSERT_EQ(email_insert(&r), RESULT_SUCCESS);
  }
  // Row ids follow the insert order, so this stars 4, 8, 12, 16, 20, 24 and 28, seven messages
  // from all three folders.
  exec("UPDATE ombrix_emails SET is_starred = 1 WHERE rowid % 4 = 0");
  const char* const kIndexes[] = {"idx_ombrix_emails_folder_time",   "idx_ombrix_emails_folder_shown",
                                  "idx_ombrix_emails_starred_shown", "idx_ombrix_emails_parse_error",
                                  "idx_ombrix_emails_unread",        "idx_ombrix_emails_trashed"};
  // The shared connection is closed before the file is changed through the raw one, and the raw
  // one before reopening, so the open step meets the file as it would at a program start.
  ombrix_db_close();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
  for (const char* index : kIndexes)
    ASSERT_EQ(sqlite3_exec(raw, (std::string("DROP INDEX ") + index).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  for (const char* index : kIndexes)
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") + index + "'"),
              1)
        << index;
  // The integrity check also compares index entries with the table rows, so it would notice an
  // index that was created but not filled correctly.
  EXPECT_EQ(text_on(db(), "PRAGMA integrity_check"), "ok");

  std::vector<std::string> reads;
  sqlite3_trace_v2(db(), SQLITE_TRACE_STMT, trace_list_reads, &reads);
  EmailRecord* list = nullptr;
  int count = 0;
  // The Inbox holds the multiples of 3 up to 30; skipping 30 and 27 leaves 24, 21, 18, 15.
  ASSERT_EQ(ombrix_db_email_list(0, 4, 2, &list, &count), RESULT_SUCCESS);
  EXPECT_EQ(numbers(list, count), (std::vector<int>{24, 21, 18, 15}));
  email_list_free(list, count);
  // This listing goes by received time even for Sent, so it starts with 28, whereas the query
  // below orders the same folder by sending time and starts with 1.
  ASSERT_EQ(email_list_sorted(1, 3, 0, EMAIL_SORT_NEWEST, &list, &count), RESULT_SUCCESS);
  EXPECT_EQ(numbers(list, count), (std::vector<int>{28, 25, 22}));
  email_list_free(list, count);
  for (int folder : {MAIL_FOLDER_INBOX, MAIL_FOLDER_SENT, MAIL_FOLDER_STARRED}) {
    EmailQuery query;
    email_query_init(&query);
    query.folder = folder;
    query.limit = 3;
    query.offset = 1;
    int total = 0;
    ASSERT_EQ(ombrix_db_email_query(&query, &list, &count, &total), RESULT_SUCCESS);
    // Sent copies show their sending time: 1 sent at 4999 is the newest.
    const std::vector<int> expected = folder == MAIL_FOLDER_INBOX  ? std::vector<int>{27, 24, 21}
                                      : folder == MAIL_FOLDER_SENT ? std::vector<int>{4, 7, 10}
                                                                   : std::vector<int>{16, 28, 24};
    // Starred mixes both clocks: 4, 16 and 28 are Sent copies at 4996, 4984 and 4972, and 24
    // follows with its received time 1024. Skipping the first gives 16, 28, 24.
    EXPECT_EQ(numbers(list, count), expected) << folder;
    EXPECT_EQ(total, 10 - (folder == MAIL_FOLDER_STARRED ? 3 : 0)) << folder;
    email_list_free(list, count);
  }
  EXPECT_EQ(email_count_folder(MAIL_FOLDER_DRAFTS), 10);
  EXPECT_EQ(email_count_unread(), 30);
  FolderCounts counts;
  ASSERT_EQ(folder_counts(&counts), RESULT_SUCCESS);
  EXPECT_EQ(counts.counts[2 * MAIL_FOLDER_SENT], 10);
  EXPECT_EQ(counts.counts[2 * MAIL_FOLDER_STARRED], 7);
  sqlite3_trace_v2(db(), 0, nullptr, nullptr);

  // Guards the loop below, which would pass without checking anything if the trace had caught no
  // statements.
  EXPECT_GE(reads.size(), 12u);
  for (const std::string& sql : reads) EXPECT_EQ(unindexed_plan_lines(db(), sql), std::vector<std::string>{}) << sql;

  // The step does nothing on later opens.
  ombrix_db_close();
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_ombrix_emails_%'"), 6);
}

TEST_F(Emails, FileWithTheEarlierListIndexesGainsTheCounterIndexesOnce) {
  // A file from the build that had the list indexes but counted without the
  // partial indexes.
  for (int i = 1; i <= 12; i++) insert(i, "m", "b", i % 3);
  uint8_t guid[16];
  guid_of(3, guid);
  ASSERT_EQ(email_move_to_trash(guid), RESULT_SUCCESS);
  guid_of(4, guid);
  ASSERT_EQ(email_mark_read(guid, 1), RESULT_SUCCESS);
  ombrix_db_close();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
  // Drops just the two partial indexes, so the open step has to add what is missing one by one and
  // cannot take the presence of the list indexes as a sign that all are there.
  ASSERT_EQ(sqlite3_exec(raw, "DROP INDEX idx_ombrix_emails_unread; DROP INDEX idx_ombrix_emails_trashed;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  // Lists each index with the page its tree starts on. The inner SELECT fixes the order, so two
  // texts are equal when the same indexes sit on the same pages; it is compared before and after a
  // second open.
  const std::string roots =
      "SELECT group_concat(name || ':' || rootpage, ' ') FROM (SELECT name, rootpage FROM sqlite_master "
      "WHERE type = 'index' AND name LIKE 'idx_ombrix_emails_%' ORDER BY name)";
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                   "('idx_ombrix_emails_unread', 'idx_ombrix_emails_trashed')"),
            2);
  EXPECT_EQ(text_on(db(), "PRAGMA integrity_check"), "ok");
  // Both hold the rows they stand for.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails INDEXED BY idx_ombrix_emails_unread WHERE is_read = 0"), 11);
  // INDEXED BY makes SQLite refuse the statement when that index cannot serve it, so these counts
  // cannot quietly come from the table.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails INDEXED BY idx_ombrix_emails_trashed WHERE is_trashed = 1"), 1);
  FolderCounts counts;
  ASSERT_EQ(folder_counts(&counts), RESULT_SUCCESS);
  // Each folder began with four messages. Message 3 left the Inbox for Trash, giving 3, 3 and 1,
  // 1; message 4 was read in Sent, giving 4, 3; Drafts stay at 4, 4.
  EXPECT_EQ(counters(counts), (std::vector<int32_t>{3, 3, 4, 3, 4, 4, 1, 1, 0, 0, 0, 0}));
  const std::string after_first = text_on(db(), roots);

  ombrix_db_close();
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(text_on(db(), roots), after_first);  // the later open built nothing
}

TEST_F(Emails, SearchIsRankedAndBounded) {
  // Message 33 names the word three times and the others once, so it must rank first although
  // neither its number nor its received time sets it apart.
  for (int i = 1; i <= 70; i++) insert(i, "note " + std::to_string(i), i == 33 ? "harbor harbor harbor" : "harbor");
  insert(71, "unrelated", "nothing here");
  EmailRecord* list = nullptr;
  int count = 0;
  ASSERT_EQ(email_search("harbor", 100, &list, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 70);
  EXPECT_EQ(numbers(list, 1)[0], 33);  // the best match first
  email_list_free(list, count);
  // A maximum of 0 falls back to 50, which only shows because 70 messages match.
  ASSERT_EQ(email_search("harbor", 0, &list, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 50);
  email_list_free(list, count);
  EXPECT_EQ(email_search("\"harbor", 10, &list, &count), RESULT_INVALID_PARAM);
  // Has no double quote and so passes the quote check, but it is not a complete expression. The
  // result is a success with nothing found, as for a word that no message contains.
  ASSERT_EQ(email_search("NEAR(", 10, &list, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(email_search("zebra", 10, &list, &count), RESULT_SUCCESS);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
