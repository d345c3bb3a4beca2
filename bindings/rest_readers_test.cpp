/*
 * Checks the functions that turn JSON reply texts into fixed-size C records, together with the
 * helpers that build form bodies, base64 texts and recipient lists. A typical test loads a reply
 * by name with rest_fixture or writes one inline, passes it to a reader with an output record and
 * a capacity, then compares the returned code and the filled fields. Output variables often start
 * at a marker such as -1 or 9, so that a value the reader wrote can be told from one it left
 * alone. Many tests reuse one record across calls, so the order of calls inside a test matters:
 * later expectations depend on what earlier replies left behind.
 */
#include "bindings/rest_readers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/binding_convert.h"
#include "bindings/gui_helpers.h"
#include "bindings/rest_fixture_test_support.h"

namespace {

// Handed to the readers that take a current time, so results do not depend on the machine's clock.
// It lies 3600 seconds after 1700000000, the sort time expected of the first message and the first
// notification.
const int64_t NOW = 1700003600;

// ---------------------------------------------------------------------------
// Mail replies

TEST(RestMailReaders, IdentityReadsClassWordsAndRegistration) {
  // One record serves all the calls below. The "No identity" and 0 expected later therefore also
  // show that the Kilo identity from the call before was replaced.
  IdentityInfo info;
  EXPECT_EQ(rest_parse_identity(rest_fixture("identity_registered.json").c_str(), &info), CORE_CODE_DONE);
  EXPECT_STREQ(info.address, "0.4.210@Byte");
  EXPECT_EQ(info.class_code, CORE_CLASS_BYTE);  // BYTE in capitals is the word byte

  EXPECT_EQ(rest_parse_identity(rest_fixture("identity_word_plural.json").c_str(), &info), CORE_CODE_DONE);
  EXPECT_STREQ(info.address, "0.0.7@Kilo");  // from "email"
  EXPECT_EQ(info.class_code, CORE_CLASS_KILO);  // bytes is no class word; "class" is tried

  // A number is not the boolean true.
  EXPECT_EQ(rest_parse_identity(rest_fixture("identity_registered_number.json").c_str(), &info), CORE_CODE_NOT_FOUND);
  EXPECT_STREQ(info.address, "No identity");
  EXPECT_EQ(info.class_code, 0);

  // The boolean error outranks "registered":true. The address becomes empty here, whereas a reply
  // that is merely not registered gets the "No identity" text.
  EXPECT_EQ(rest_parse_identity(R"({"error":true,"registered":true,"address":"x"})", &info), CORE_CODE_FAILED);
  EXPECT_STREQ(info.address, "");
  // A null argument gives REFUSED, a different code from the FAILED of a reply that reports an
  // error, so a caller's mistake can be told from a bad answer.
  EXPECT_EQ(rest_parse_identity(nullptr, &info), CORE_CODE_REFUSED);
  EXPECT_EQ(rest_parse_identity("{}", nullptr), CORE_CODE_REFUSED);
}

TEST(RestMailReaders, FolderCountsMatchKeysIgnoringCaseAndKeepRepeats) {
  FolderCountRow rows[6];
  int32_t count = -1;
  EXPECT_EQ(rest_parse_folder_counts(rest_fixture("folder_counts.json").c_str(), rows, 6, &count), CORE_CODE_DONE);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(rows[0].kind, GUI_FOLDER_INBOX);
  EXPECT_STREQ(rows[0].name, "Inbox");
  EXPECT_EQ(rows[0].total, 12);
  EXPECT_EQ(rows[0].unread, 3);
  EXPECT_EQ(rows[1].kind, GUI_FOLDER_SENT);
  EXPECT_EQ(rows[1].unread, 0);
  EXPECT_EQ(rows[2].kind, GUI_FOLDER_INBOX);  // the key given twice gives two rows
  EXPECT_EQ(rows[2].unread, 1);

  // The same reply gave three rows above. With room for two the reader stops there and still
  // returns DONE, so a caller cannot learn from the code that rows were left out.
  EXPECT_EQ(rest_parse_folder_counts(rest_fixture("folder_counts.json").c_str(), rows, 2, &count), CORE_CODE_DONE);
  EXPECT_EQ(count, 2);

  // Reset to a marker so that the 0 checked below proves the failing call wrote the count.
  count = -1;
  EXPECT_EQ(rest_parse_folder_counts(rest_fixture("folder_counts_unknown.json").c_str(), rows, 6, &count),
            CORE_CODE_FAILED);
  EXPECT_EQ(count, 0);
  // An array under "folders" fails even when it is empty, since the folder kinds are read from
  // member keys. A capacity of 0 is refused instead.
  EXPECT_EQ(rest_parse_folder_counts(R"({"folders":[]})", rows, 6, &count), CORE_CODE_FAILED);
  EXPECT_EQ(rest_parse_folder_counts("{}", rows, 0, &count), CORE_CODE_REFUSED);
}

// Collects what the row callback is given, in call order: the 64-bit row id and the full id text.
// It travels through the reader as the untyped context pointer.
struct RowSeen {
  std::vector<std::pair<uint64_t, std::string>> rows;
};

// Row callback for the message list reader. The context must point to a RowSeen, as the cast is
// unchecked. The id text is copied into a std::string, so the record does not depend on the
// pointer after the call returns.
void remember_row(void* context, uint64_t row_id, const char* email_id) {
  static_cast<RowSeen*>(context)->rows.emplace_back(row_id, email_id);
}

TEST(RestMailReaders, MessageListReadsEachRowByTheRules) {
  std::vector<MessageRow> rows(8);
  int32_t count = -1;
  RowSeen seen;
  std::string text = rest_fixture("message_list.json");
  // ASSERT rather than EXPECT, because the row checks below mean nothing if the reader failed or
  // wrote fewer rows.
  ASSERT_EQ(rest_parse_message_list(text.c_str(), NOW, rows.data(), 8, &count, remember_row, &seen), CORE_CODE_DONE);
  ASSERT_EQ(count, 3);

  const MessageRow& a = rows[0];
  // The id text is 0123456789abcdef00000000000000ff, as the callback check below shows. The row id
  // 0xff equals its last 16 hex digits, so the first 16 are not part of the number.
  EXPECT_EQ(a.id, 0xff);
  EXPECT_STREQ(a.subject, "First subject");  // the first of two "subject" members
  EXPECT_STREQ(a.sender_address, "0.4.210@Byte");
  EXPECT_STREQ(a.display_address, "0.4.210@Byte");
  EXPECT_STREQ(a.body_preview, "Hello there");
  EXPECT_EQ(a.sender_class_code, 2);
  EXPECT_EQ(a.sort_time, 1700000000);
  EXPECT_EQ(a.sent_time, 1699999000);
  EXPECT_EQ(a.unread, 1);
  EXPECT_EQ(a.starred, 1);
  EXPECT_EQ(a.has_attachments, 1);
  EXPECT_EQ(a.inbox_fee, 25);
  EXPECT_EQ(a.draft, 1);
  // The expected value goes through gui_folder_from_core as well, so this checks that the core's
  // folder 2 is mapped without fixing the GUI's own number.
  EXPECT_EQ(a.gui_folder, gui_folder_from_core(2));
  // Only the presence of a label is checked, not its wording. The row that is not an object has no
  // time and keeps an empty label.
  EXPECT_STRNE(a.time_label, "");

  const MessageRow& b = rows[1];
  EXPECT_EQ(b.id, 0u);  // the hyphenated id
  EXPECT_STREQ(b.sender_address, "SN 1234");
  EXPECT_EQ(b.sender_class_code, 0);  // code 5 is beyond the classes
  EXPECT_EQ(b.sort_time, 1700000500);  // trashed time first
  EXPECT_EQ(b.sent_time, 1700000100);
  EXPECT_EQ(b.unread, 0);
  EXPECT_EQ(b.draft, 0);

  const MessageRow& c = rows[2];  // not an object: defaults
  EXPECT_EQ(c.id, 0u);
  EXPECT_STREQ(c.subject, "");
  EXPECT_STREQ(c.time_label, "");
  EXPECT_EQ(c.unread, 0);

  // Three rows but two callbacks: the item that is not an object takes up a row without being
  // reported. The hyphenated id is reported with its full text although its row id is 0, so the
  // text is what identifies that message.
  ASSERT_EQ(seen.rows.size(), 2u);
  EXPECT_EQ(seen.rows[0].first, 0xffu);
  EXPECT_EQ(seen.rows[0].second, "0123456789abcdef00000000000000ff");
  EXPECT_EQ(seen.rows[1].second, "01234567-89ab-cdef-0123-456789abcdef");

  // The folder total has its own reader, which parses the same text again. It is 57 while the list
  // holds three rows, so it must not be used as a row count.
  int32_t total = -1;
  EXPECT_EQ(rest_parse_total_in_folder(text.c_str(), &total), CORE_CODE_DONE);
  EXPECT_EQ(total, 57);

  // Capacity bounds the rows.
  EXPECT_EQ(rest_parse_message_list(text.c_str(), NOW, rows.data(), 1, &count, nullptr, nullptr), CORE_CODE_DONE);
  // The reply has three items, and count gives the rows written, not the rows present. Null for
  // the callback and its context is accepted.
  EXPECT_EQ(count, 1);
}

TEST(RestMailReaders, MessageListFallsBackToResults) {
  MessageRow rows[4];
  int32_t count = 0;
  std::string text = rest_fixture("message_list_results.json");
  ASSERT_EQ(rest_parse_message_list(text.c_str(), NOW, rows, 4, &count, nullptr, nullptr), CORE_CODE_DONE);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(rows[0].subject, "Found");
  EXPECT_EQ(rows[0].id, 0xabcu);
  // A real total is not taken.
  int32_t total = 9;
  // DONE does not mean that a total was found. When the member is not a usable integer the
  // variable keeps its old value, here 9, so callers need to set a default first.
  EXPECT_EQ(rest_parse_total_in_folder(text.c_str(), &total), CORE_CODE_DONE);
  EXPECT_EQ(total, 9);
  // This reader takes the total even from a reply with "error":true. The page reader tested below
  // treats the same flag as a failure and leaves the total alone.
  EXPECT_EQ(rest_parse_total_in_folder(R"({"error":true,"total_in_folder":4})", &total), CORE_CODE_DONE);
  EXPECT_EQ(total, 4);
  EXPECT_EQ(rest_parse_total_in_folder("{", &total), CORE_CODE_FAILED);

  // "results" is the second choice for "emails", but neither helps when it is an object. An empty
  // "emails" array, by contrast, is a good reply with no rows.
  EXPECT_EQ(rest_parse_message_list(R"({"emails":{},"results":{}})", NOW, rows, 4, &count, nullptr, nullptr),
            CORE_CODE_FAILED);
  EXPECT_EQ(rest_parse_message_list(R"({"emails":[]})", NOW, rows, 4, &count, nullptr, nullptr), CORE_CODE_DONE);
  EXPECT_EQ(count, 0);
  // Only the boolean true marks an error, so the text "x" is ignored. The empty object in the list
  // still makes a row.
  EXPECT_EQ(rest_parse_message_list(R"({"error":"x","emails":[{}]})", NOW, rows, 4, &count, nullptr, nullptr),
            CORE_CODE_DONE);
  EXPECT_EQ(count, 1);
}

TEST(RestMailReaders, MessagePageTakesRowsAndTotalFromOneReply) {
  // One reply with the expected outcome of reading rows and total in a single call.
  struct Case {
    std::string text;
    CoreCode code;
    int32_t count;
    int32_t total;  // 9: left as it was
  };
  // The failing cases show the two outputs behaving differently: count is written as 0, but total
  // keeps its preset 9. The fourth case has a readable total of 4 and still reports 9, because
  // without rows the whole reply fails.
  const Case cases[] = {
      {rest_fixture("message_list.json"), CORE_CODE_DONE, 3, 57},
      {rest_fixture("message_list_results.json"), CORE_CODE_DONE, 1, 9},  // a real total is not taken
      {R"({"emails":[],"total_in_folder":4})", CORE_CODE_DONE, 0, 4},
      {R"({"total_in_folder":4})", CORE_CODE_FAILED, 0, 9},  // no rows: no total either
      {R"({"error":true,"emails":[],"total_in_folder":4})", CORE_CODE_FAILED, 0, 9},
      {"{", CORE_CODE_FAILED, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Room for four rows, so the three of the longest reply fit and capacity does not affect the
    // expected counts.
    MessageRow rows[4];
    int32_t count = -1;
    int32_t total = 9;
    EXPECT_EQ(rest_parse_message_page(c.text.c_str(), NOW, rows, 4, &count, &total, nullptr, nullptr), c.code);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(total, c.total);
    // Without a total the rows read the same.
    int32_t plain = -1;
    EXPECT_EQ(rest_parse_message_page(c.text.c_str(), NOW, rows, 4, &plain, nullptr, nullptr, nullptr), c.code);
    EXPECT_EQ(plain, c.count);
  }
}

TEST(RestMailReaders, MessageJoinsRecipientsAndWritesItsLines) {
  auto detail = std::make_unique<MessageDetail>();
  ASSERT_EQ(rest_parse_message(rest_fixture("message_get.json").c_str(), NOW, detail.get()), CORE_CODE_DONE);
  EXPECT_EQ(detail->id, 0x10u);
  EXPECT_STREQ(detail->from, "SN 1234");
  // Two names are written out and the rest become a number, so four recipients read "a, b, +2
  // more". The two in cc need no such tail.
  EXPECT_STREQ(detail->to, "a, b, +2 more");
  EXPECT_STREQ(detail->cc, "e, f");
  EXPECT_STREQ(detail->payment_line, "Fee paid 40 TK");
  EXPECT_STREQ(detail->read_state, "Unread");
  EXPECT_STREQ(detail->body, "Line one\nLine two");
  EXPECT_STREQ(detail->time_label, "");  // a text time is not read

  // The same record is read into again. The empty fields expected below had values from the first
  // reply, so they also show that the reader clears them.
  ASSERT_EQ(rest_parse_message(rest_fixture("message_get_cc_only.json").c_str(), NOW, detail.get()), CORE_CODE_DONE);
  EXPECT_STREQ(detail->to, "");
  EXPECT_STREQ(detail->cc, "");  // ignored while "to" is not an array
  EXPECT_STREQ(detail->from, "");
  EXPECT_STREQ(detail->read_state, "");
  EXPECT_STREQ(detail->payment_line, "");

  // A long recipient is cut at the end of the line and the join stops.
  std::string long_name(200, 'x');
  std::string text = R"({"to":[")" + long_name + R"(","b","c"]})";
  ASSERT_EQ(rest_parse_message(text.c_str(), NOW, detail.get()), CORE_CODE_DONE);
  // 127 of the 200 characters remain, which with the terminator makes 128. Nothing marks the cut,
  // and neither "b", "c" nor a "+2 more" follows, so a full line does not show that recipients are
  // missing.
  EXPECT_EQ(std::string(detail->to), long_name.substr(0, 127));
}

TEST(RestMailReaders, AttachmentsAreLabelledAndCappedAt32) {
  auto detail = std::make_unique<MessageDetail>();
  // A marker that differs from the four attachments expected, to show that the reader sets the
  // count afresh and does not add to it.
  detail->attachment_count = 7;
  ASSERT_EQ(rest_parse_attachments(rest_fixture("attachments.json").c_str(), detail.get()), CORE_CODE_DONE);
  ASSERT_EQ(detail->attachment_count, 4);
  // Units change at 1024: 1023 stays in bytes and the next step reads "1 KiB". KiB is written
  // whole and MiB with one decimal. A negative size is printed as it came, and the dangerous mark
  // adds " | flagged".
  EXPECT_STREQ(detail->attachments[0].size, "1023 B");
  EXPECT_STREQ(detail->attachments[1].size, "1 KiB");
  EXPECT_STREQ(detail->attachments[1].file_path, "/tmp/one-k.bin");
  EXPECT_STREQ(detail->attachments[2].size, "1.0 MiB");
  EXPECT_STREQ(detail->attachments[3].size, "-5 B | flagged");
  EXPECT_EQ(detail->attachments[3].dangerous, 1);
  EXPECT_EQ(detail->attachments[0].progress, 100);

  std::string many = R"({"attachments":[)";
  // Makes {"name":"f0"} to {"name":"f32"}, 33 entries and so one over the limit. The std::string
  // around the literal is needed because two character pointers cannot be added.
  for (int i = 0; i < 33; i++) many += (i ? "," : "") + std::string(R"({"name":"f)") + std::to_string(i) + "\"}";
  many += "]}";
  // Unlike the list readers that return DONE when their capacity runs out, this one reports the
  // overflow. The first 32 entries, f0 to f31, are filled in all the same, so REFUSED does not
  // mean an untouched record here.
  EXPECT_EQ(rest_parse_attachments(many.c_str(), detail.get()), CORE_CODE_REFUSED);
  EXPECT_EQ(detail->attachment_count, 32);
  EXPECT_STREQ(detail->attachments[31].name, "f31");

  // A failed reply leaves the list as it was.
  EXPECT_EQ(rest_parse_attachments(R"({"error":true})", detail.get()), CORE_CODE_FAILED);
  EXPECT_EQ(detail->attachment_count, 32);
  // A member of the wrong type is read as an empty list and empties the record. Only the reply
  // with the error flag keeps the 32 entries.
  EXPECT_EQ(rest_parse_attachments(R"({"attachments":"none"})", detail.get()), CORE_CODE_DONE);
  EXPECT_EQ(detail->attachment_count, 0);
}

TEST(RestMailReaders, NotificationsSkipDownloadedAndTakeIdsFromGuids) {
  CoreNotificationRow rows[4];
  int32_t count = 0;
  ASSERT_EQ(rest_parse_notifications(rest_fixture("notifications.json").c_str(), NOW, rows, 4, &count),
            CORE_CODE_DONE);
  ASSERT_EQ(count, 2);
  // The top bit is set, so the id needs an unsigned 64-bit type; a signed one would show it as
  // negative. The second row takes its id from "id" and gets 6.
  EXPECT_EQ(rows[0].id, 0x8899AABBCCDDEEFFull);  // the guid wins over "id"
  EXPECT_STREQ(rows[0].sender_address, "0.0.9@Bit");
  EXPECT_EQ(rows[0].total_size, 4096);
  EXPECT_EQ(rows[0].download_failed, 1);
  EXPECT_EQ(rows[0].sort_time, 1700000000);
  EXPECT_EQ(rows[1].id, 6u);
  EXPECT_STREQ(rows[1].sender_address, "Unknown sender");
  EXPECT_EQ(rows[1].unavailable, 1);
  // An object where the array belongs gives DONE and no rows. The message list reader fails on the
  // same mistake.
  EXPECT_EQ(rest_parse_notifications(R"({"notifications":{}})", NOW, rows, 4, &count), CORE_CODE_DONE);
  EXPECT_EQ(count, 0);
}

// ---------------------------------------------------------------------------
// Transfers, wallets and receipts

TEST(RestWalletReaders, CapabilitiesKeepEightClassesAndReadDecimalTexts) {
  CoreObjectCapabilities caps;
  char message[64];
  ASSERT_EQ(rest_parse_object_capabilities(rest_fixture("capabilities_nine_classes.json").c_str(), &caps, message,
                                           sizeof message),
            CORE_CODE_DONE);
  // The reply lists nine storage classes and the record keeps the first eight. The call still
  // returns DONE, so the ninth is lost without a sign. Index 7 is thus the last valid entry.
  EXPECT_EQ(caps.storage_class_count, 8);
  EXPECT_EQ(caps.storage_classes[7].class_id, 8);
  EXPECT_EQ(caps.storage_classes[7].available_bytes, 88);
  // 100 MiB exactly: 100 * 1024 * 1024 = 104857600.
  EXPECT_EQ(caps.largest_object_bytes, 104857600);
  EXPECT_EQ(caps.node_index, 7);
  EXPECT_EQ(caps.most_parallel_ranges, 2);
  EXPECT_STREQ(message, "ready");
}

TEST(RestWalletReaders, TransferRepliesFailOnSuccessFalseOrErrorTrue) {
  ObjectTransferInfo info;
  char message[64];
  EXPECT_EQ(rest_parse_transfer_info(rest_fixture("transfer_failed.json").c_str(), &info, message, sizeof message),
            CORE_CODE_FAILED);
  EXPECT_STREQ(message, "Node 7 refused the upload");
  EXPECT_STREQ(info.operation_id, "");  // cleared record
  // "error":true is enough to fail a reply that also says success. As the reply brings no text of
  // its own, the message becomes "core error".
  EXPECT_EQ(rest_parse_transfer_info(R"({"error":true,"success":true})", &info, message, sizeof message),
            CORE_CODE_FAILED);
  EXPECT_STREQ(message, "core error");
  EXPECT_EQ(rest_parse_transfer_info("nope", &info, message, sizeof message), CORE_CODE_FAILED);
  EXPECT_STREQ(message, "not a JSON object");

  // Here "error" is a text and not the boolean true, so the reply is a good one: the text goes to
  // info.error, while message holds the progress text.
  ASSERT_EQ(rest_parse_transfer_info(rest_fixture("transfer_error_text.json").c_str(), &info, message, sizeof message),
            CORE_CODE_DONE);
  EXPECT_STREQ(info.error, "range 3 retried");
  EXPECT_STREQ(info.operation_id, "0123456789abcdef0123456789abcdef");
  EXPECT_STREQ(info.path, "/home/u/file.bin");
  EXPECT_EQ(info.total_bytes, 2048);
  EXPECT_EQ(info.progress, 50);
  EXPECT_EQ(info.cancel_requested, 0);
  EXPECT_STREQ(message, "uploading");
}

TEST(RestWalletReaders, GradeResult) {
  // The summary is appended to what the buffer holds, hence the prefix column. "bank_count" and
  // "authentic" feed the same number: in the third case the array is unusable and "3 coins" is
  // read as 3. A zero is shown for authentic coins but left out for the other counts, and -1 is
  // left out too. A value follows after " | ", even when it is 0.
  const struct {
    const char* reply;
    const char* prefix;
    const char* summary;
  } cases[] = {
      {R"({"bank_count":0})", "", "0 authentic"},
      {R"({"authentic":5,"fracked":2,"value_bank":12.5})", "", "5 authentic, 2 fracked | 12.5 TK"},
      {R"({"bank_count":[1],"authentic":"3 coins","graded_to_fracked":0,"counterfeit_count":1})", "",
       "3 authentic, 1 counterfeit"},
      {R"({"limbo":2,"duplicate_count":1,"corrupted_count":4,"error_count":1,"total_value":0})", "",
       "2 in limbo, 1 already in the wallet, 4 unreadable, 1 errors | 0 TK"},
      {R"({"bank_count":-1,"fracked_count":0})", "", ""},
      {R"({"bank_count":1})", "Deposit", "Deposit, 1 authentic"},
  };
  for (const auto& c : cases) {
    RestJsonHold hold(rest_json_parse_text(c.reply));
    char buffer[128];
    // The buffer must hold a terminated string before the call, even an empty one, because the
    // reader continues after it.
    str_copy_bounded(buffer, sizeof buffer, c.prefix);
    rest_parse_grade_result(hold.root(), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.summary) << c.reply;
  }
  RestJsonHold hold(rest_json_parse_text(R"({"authentic":5,"fracked":2})"));
  // "5 authentic" has 11 characters and fills the 12 bytes together with the terminator. Nothing
  // of ", 2 fracked" fits, and the text that was already written stays intact.
  char small[12] = "";
  rest_parse_grade_result(hold.root(), small, sizeof small);
  EXPECT_STREQ(small, "5 authentic");
}

TEST(RestWalletReaders, BalanceNamesTheWalletAfterItsPath) {
  // The record is input as well as output: wallet_path has to be set before the call, since the
  // wallet's name is taken from it and not from the reply.
  BalanceInfo info{};
  str_copy_bounded(info.wallet_path, sizeof info.wallet_path, "/home/u/Wallets/Savings");
  info.online = 1;
  ASSERT_EQ(rest_parse_balance(rest_fixture("balance.json").c_str(), &info, nullptr, 0), CORE_CODE_DONE);
  EXPECT_STREQ(info.wallet_name, "Savings");
  EXPECT_DOUBLE_EQ(info.total_value, 1250.5);
  EXPECT_EQ(info.fracked_notes, 2);
  EXPECT_EQ(info.online, 1);  // untouched

  // Both kinds of slash separate folders and the last one of either kind counts, so this mixed
  // path gives "Mail". When nothing follows the last separator, as in "/w/ends/", the whole path
  // is used as the name.
  str_copy_bounded(info.wallet_path, sizeof info.wallet_path, "C:\\W/x\\Mail");
  ASSERT_EQ(rest_parse_balance("{}", &info, nullptr, 0), CORE_CODE_DONE);
  EXPECT_STREQ(info.wallet_name, "Mail");
  str_copy_bounded(info.wallet_path, sizeof info.wallet_path, "/w/ends/");
  ASSERT_EQ(rest_parse_balance("{}", &info, nullptr, 0), CORE_CODE_DONE);
  EXPECT_STREQ(info.wallet_name, "/w/ends/");

  char message[32];
  // A marker to show that a failed reply leaves the earlier balance in place and changes only the
  // message.
  info.total_value = 7;
  EXPECT_EQ(rest_parse_balance(R"({"success":false,"error":"locked"})", &info, message, sizeof message),
            CORE_CODE_FAILED);
  EXPECT_STREQ(message, "locked");
  EXPECT_DOUBLE_EQ(info.total_value, 7);
}

TEST(RestWalletReaders, CoinBreakdownGroupsAndSortsValues) {
  CoinBreakdown b{};
  ASSERT_EQ(rest_parse_coin_breakdown(rest_fixture("coins.json").c_str(), &b), CORE_CODE_DONE);
  ASSERT_EQ(b.line_count, 2);
  // Equal values are grouped into one line and the lines are sorted with the highest value first,
  // whatever their order in the reply.
  EXPECT_DOUBLE_EQ(b.lines[0].denomination_value, 250);
  EXPECT_EQ(b.lines[0].coin_count, 1);
  EXPECT_DOUBLE_EQ(b.lines[1].denomination_value, 1);
  EXPECT_EQ(b.lines[1].coin_count, 2);

  // Builds the values 1 to 21 and then a second 21, which makes 21 different values for a record
  // that holds 20 lines.
  std::string many = R"({"coins":[)";
  for (int i = 1; i <= 21; i++) many += (i > 1 ? "," : "") + std::string(R"({"value":)") + std::to_string(i) + "}";
  many += R"(,{"value":21}]})";
  ASSERT_EQ(rest_parse_coin_breakdown(many.c_str(), &b), CORE_CODE_DONE);
  EXPECT_EQ(b.line_count, 20);
  // The limit applies in reply order, before sorting. The values 1 to 20 take the lines, and both
  // coins of 21 are dropped although 21 is the highest. The top line is therefore 20, and the
  // lines add up to 20 coins out of 22.
  EXPECT_DOUBLE_EQ(b.lines[0].denomination_value, 20);
  int32_t coins = 0;
  for (int i = 0; i < b.line_count; i++) coins += b.lines[i].coin_count;
  EXPECT_EQ(coins, 20);

  // A marker: the failing call below must keep the line count and not clear it.
  b.line_count = 3;
  EXPECT_EQ(rest_parse_coin_breakdown(R"({"error":true})", &b), CORE_CODE_FAILED);
  EXPECT_EQ(b.line_count, 3);
}

TEST(RestWalletReaders, WalletActionSummaries) {
  // The action number chooses how the detail is worded. Actions 1 and 6 use the grade summary, 7
  // falls back to "Backup written" without a destination, and 0, 2 and 8 leave the detail empty.
  // In action 4 a "files_created" of 0 gives way to the length of "files", hence "3 files". A
  // failure puts both texts into the headline, "No coins (folder empty)", with "core error"
  // standing in for an absent message.
  const struct {
    int32_t action;
    const char* reply;
    CoreCode code;
    const char* headline;
    const char* detail;
  } cases[] = {
      {1, R"({"message":"Deposited","bank_count":3,"value_bank":3})", 0, "Deposited", "3 authentic | 3 TK"},
      {2, R"({"fracked":2})", 0, "", ""},
      {3, R"({"coins_found":0,"fracked":1})", 0, "", "1 fracked"},
      {4, R"({"files_created":0,"files":["/e/a.bin","/e/b.bin","/e/c.bin"],"coins_exported":1,"value_exported":2.5})",
       0, "", "3 files, 1 coin, 2.5 TK"},
      {5, R"({"coin_count":1,"value":"7"})", 0, "", "1 coin, 7 TK in the locker"},
      {6, R"({"authentic":4,"coins_processed":4})", 0, "", "4 authentic | 4 checked"},
      {7, R"({})", 0, "", "Backup written"},
      {7, R"({"destination":"/b/backup.zip"})", 0, "", "/b/backup.zip"},
      {0, R"({"message":"fine"})", 0, "fine", ""},
      {8, R"({"bank_count":1})", 0, "", ""},
      {1, R"({"success":false,"message":"No coins","detail":"folder empty"})", 5, "No coins (folder empty)", ""},
      {1, R"({"status":"failed","detail":"x"})", 5, "core error (x)", ""},
      {1, "not json", 5, "not a JSON object", ""},
  };
  for (const auto& c : cases) {
    WalletActionResult r;
    EXPECT_EQ(rest_parse_wallet_action(c.reply, c.action, &r), c.code) << c.reply;
    // The action is copied into the result on failure too, even when the reply is not JSON, so a
    // result can be matched to its request.
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.done, c.code == 0 ? 1 : 0) << c.reply;
    EXPECT_STREQ(r.headline, c.headline) << c.reply;
    EXPECT_STREQ(r.detail, c.detail) << c.reply;
  }
  WalletActionResult r;
  // For action 5 the locker key goes to short_result, and path carries the task id instead of a
  // file path. For action 4 below, path is the exported file.
  ASSERT_EQ(rest_parse_wallet_action(R"({"task_id":"t-1","locker_key":"ABC-123"})", 5, &r), CORE_CODE_DONE);
  EXPECT_STREQ(r.short_result, "ABC-123");
  EXPECT_STREQ(r.path, "t-1");
  ASSERT_EQ(rest_parse_wallet_action(R"({"files":["/e/a.bin"]})", 4, &r), CORE_CODE_DONE);
  EXPECT_STREQ(r.path, "/e/a.bin");
}

TEST(RestWalletReaders, WalletsKeepRowsWithAPath) {
  WalletRow rows[8];
  int32_t count = 0;
  ASSERT_EQ(rest_parse_wallets(rest_fixture("wallets.json").c_str(), rows, 8, &count), CORE_CODE_DONE);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(rows[0].name, "Default");
  EXPECT_EQ(rows[0].online, 1);  // the number 0 is not false
  EXPECT_STREQ(rows[1].name, "Savings");
  EXPECT_EQ(rows[1].online, 0);
  EXPECT_EQ(rows[2].online, 1);
  ASSERT_EQ(rest_parse_wallets(rest_fixture("wallets.json").c_str(), rows, 2, &count), CORE_CODE_DONE);
  EXPECT_EQ(count, 2);  // the row without a path was overwritten by the next
  EXPECT_STREQ(rows[1].name, "Savings");
}

TEST(RestWalletReaders, TransactionsReadRawLines) {
  // Supplies the wallet name stamped on the rows: the name and path come from the caller's record,
  // passed in next to the reply.
  WalletRow wallet{};
  str_copy_bounded(wallet.name, sizeof wallet.name, "Default");
  str_copy_bounded(wallet.path, sizeof wallet.path, "/w/Default");
  std::vector<TransactionRow> rows(10);
  int32_t count = 0;
  ASSERT_EQ(rest_parse_transactions(rest_fixture("transactions.json").c_str(), &wallet, rows.data(), 10, &count),
            CORE_CODE_DONE);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(rows[0].task_id, "task-1");
  EXPECT_STREQ(rows[0].wallet_name, "Default");
  EXPECT_DOUBLE_EQ(rows[0].deposit, 12.5);
  EXPECT_STREQ(rows[1].description, "Transfer");
}

TEST(RestWalletReaders, ReceiptNamesAndContent) {
  CoreReceiptName names[4];
  int32_t count = -1;
  ASSERT_EQ(rest_parse_receipts(rest_fixture("receipts.json").c_str(), names, 4, &count), CORE_CODE_DONE);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(names[1], "r2.json");
  EXPECT_STREQ(names[2], "r3.json");
  ASSERT_EQ(rest_parse_receipts(rest_fixture("receipts_files_object.json").c_str(), names, 4, &count),
            CORE_CODE_DONE);
  EXPECT_EQ(count, 0);  // an object under "files" hides "receipts"

  char content[256];
  char message[64] = "";
  ASSERT_EQ(rest_parse_receipt(rest_fixture("receipt_object.json").c_str(), content, sizeof content, message,
                               sizeof message),
            CORE_CODE_DONE);
  // Content that is an object is written out as indented JSON, two blanks for each level, with an
  // empty object kept on one line as {}. Content that is a text is copied without quotes, as the
  // next case shows.
  EXPECT_STREQ(content,
               "{\n  \"task\": \"t-1\",\n  \"coins\": [\n    1,\n    2\n  ],\n  \"ok\": true,\n  \"empty\": {}\n}");

  std::string long_text = R"({"content":")" + std::string(40, 'r') + "\"}";
  char small[16];
  ASSERT_EQ(rest_parse_receipt(long_text.c_str(), small, sizeof small, nullptr, 0), CORE_CODE_DONE);
  // The cut text is 11 characters and three dots, 14 in all for a buffer of 16. The nested case
  // below stops at the same length, counting line breaks and blanks.
  EXPECT_STREQ(small, "rrrrrrrrrrr...");
  // Deep content is written only as far as the buffer shows it.
  std::string deep = R"({"content":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // DONE here also needs the parser to take arrays nested 100000 deep. A parser or cleanup that
  // called itself once for each level would use that many stack frames.
  ASSERT_EQ(rest_parse_receipt(deep.c_str(), small, sizeof small, nullptr, 0), CORE_CODE_DONE);
  EXPECT_STREQ(small, "[\n  [\n    [...");
  ASSERT_EQ(rest_parse_receipt(R"({"content":12})", small, sizeof small, nullptr, 0), CORE_CODE_DONE);
  EXPECT_STREQ(small, "12");
  // A missing content member is a failure with its own message, while a number such as 12 is
  // accepted and written as text. A buffer of size 0 is refused, having no room even for the
  // terminator.
  EXPECT_EQ(rest_parse_receipt(R"({"name":"x"})", small, sizeof small, message, sizeof message), CORE_CODE_FAILED);
  EXPECT_STREQ(message, "Receipt has no content");
  EXPECT_EQ(rest_parse_receipt("{}", small, 0, nullptr, 0), CORE_CODE_REFUSED);
}

// ---------------------------------------------------------------------------
// Contacts and directory

TEST(RestDirectoryReaders, ContactsTakeClassWordsAndAddresses) {
  std::vector<ContactRow> rows(8);
  int32_t count = 0;
  ASSERT_EQ(rest_parse_contacts(rest_fixture("contacts.json").c_str(), rows.data(), 8, &count), CORE_CODE_DONE);
  ASSERT_EQ(count, 2);
  char expected[64];
  // The expected address is built by the shared formatter from serial number 70000 and class 4, so
  // this compares the two functions and does not fix the address text itself.
  mailbox_address_format(70000, 4, expected, sizeof expected);
  EXPECT_EQ(rows[0].denomination, 4);
  EXPECT_STREQ(rows[0].address, expected);
  EXPECT_EQ(rows[0].favourite, 1);
  EXPECT_EQ(rows[0].send_count, 9);
  EXPECT_STREQ(rows[0].class_text, "Giga");
  EXPECT_EQ(rows[1].serial_number, 0);
  // -1 means that the contact has no class, which differs from a class code of 0. Its serial
  // number is 0 as well, but it has an address and so stays in the list.
  EXPECT_EQ(rows[1].denomination, -1);
  EXPECT_STREQ(rows[1].address, "0.0.1@Bit");
  // The contact whose serial number came as a text (42) had serial number 0
  // and no address, so it is not listed.
}

TEST(RestDirectoryReaders, ContactIndexLeavesOutContactsWithoutAClassWord) {
  // Unlike the other lists, this one is allocated by the reader and then belongs to the caller.
  ContactIndexEntry* entries = nullptr;
  int32_t count = -1;
  ASSERT_EQ(rest_parse_contact_index(rest_fixture("contact_index.json").c_str(), &entries, &count), CORE_CODE_DONE);
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(entries[0].display_name, "Only");
  EXPECT_EQ(entries[0].denomination, 2);
  EXPECT_STREQ(entries[1].display_name, "Bo Ek");
  EXPECT_EQ(entries[1].name_prompt_suppressed, 1);
  // Reading beyond count works only because the array is larger than the number of kept entries.
  // The test relies on that; other callers should stop at count.
  EXPECT_EQ(entries[2].serial_number, 0);  // after the kept ones: zero
  // Has to be std::free and not delete[], and has to come before the next call, which overwrites
  // the pointer without freeing the old array.
  std::free(entries);

  // No contacts gives a null pointer with DONE, not an empty allocation, so callers must look at
  // count before using the array.
  EXPECT_EQ(rest_parse_contact_index(R"({"contacts":[]})", &entries, &count), CORE_CODE_DONE);
  EXPECT_EQ(entries, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(rest_parse_contact_index(R"({"contacts":{}})", &entries, &count), CORE_CODE_FAILED);
  EXPECT_EQ(rest_parse_contact_index("{}", nullptr, &count), CORE_CODE_REFUSED);
}

TEST(RestDirectoryReaders, DirectoryUserAndNotRegistered) {
  DirectoryUser user;
  char message[64];
  ASSERT_EQ(rest_parse_directory_user(rest_fixture("directory_user.json").c_str(), &user, message, sizeof message),
            CORE_CODE_DONE);
  EXPECT_EQ(user.registered, 1);
  EXPECT_EQ(user.serial_number, 1234);
  EXPECT_EQ(user.denomination, 3);
  EXPECT_STREQ(user.description, "Hello world");
  EXPECT_STREQ(user.inbox_fee, "2.5");
  EXPECT_EQ(user.pass_count, 24);
  EXPECT_EQ(user.created_time, 1700000000);
  EXPECT_STREQ(message, "found");

  std::string failed = rest_fixture("directory_not_registered.json");
  // A user who is not registered has a code of its own, and the class and serial number from the
  // reply are still filled in.
  EXPECT_EQ(rest_parse_directory_user(failed.c_str(), &user, message, sizeof message), CORE_CODE_NOT_FOUND);
  EXPECT_EQ(user.denomination, 2);
  EXPECT_EQ(user.serial_number, 9);
  // The same reply without a message buffer gives FAILED. NOT_FOUND is reported only when there is
  // a buffer for the message, so a caller who needs to tell the two apart must pass one.
  EXPECT_EQ(rest_parse_directory_user(failed.c_str(), &user, nullptr, 0), CORE_CODE_FAILED);
  EXPECT_EQ(rest_parse_directory_user("{}", &user, message, sizeof message), CORE_CODE_FAILED);
  EXPECT_STREQ(message, "Directory answer has no user");
  EXPECT_EQ(rest_parse_directory_user("{", &user, message, sizeof message), CORE_CODE_FAILED);
  EXPECT_STREQ(message, "not a JSON object");
}

TEST(RestDirectoryReaders, SearchAndLists) {
  DirectorySearchRow rows[4];
  int32_t count = 0;
  // A null message with size 0 is accepted; the message buffer is optional for both list readers
  // in this test.
  ASSERT_EQ(rest_parse_directory_search(rest_fixture("directory_search.json").c_str(), rows, 4, &count, nullptr, 0),
            CORE_CODE_DONE);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(rows[0].serial_number, 10);
  EXPECT_STREQ(rows[0].description, "plain text here");  // blanks are not base64
  EXPECT_STREQ(rows[0].inbox_fee, "0");  // a number is not read
  EXPECT_EQ(rows[1].denomination, 0);  // true reads as the default
  ASSERT_EQ(rest_parse_directory_search(rest_fixture("directory_search_users_object.json").c_str(), rows, 4, &count,
                                        nullptr, 0),
            CORE_CODE_DONE);
  EXPECT_EQ(count, 0);

  CoreHylListEntry entries[4];
  ASSERT_EQ(rest_parse_hyl_list(rest_fixture("hyl_list.json").c_str(), entries, 4, &count, nullptr, 0),
            CORE_CODE_DONE);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(entries[0].serial_number, 300);
  EXPECT_STREQ(entries[0].list_type, "white");
  EXPECT_EQ(entries[1].serial_number, 302);
  // The field holds seven characters and the terminator, so a longer list word is cut. Code that
  // compares list types has to expect the shortened form.
  EXPECT_STREQ(entries[1].list_type, "blackis");  // 7 characters
  char expected[64];
  mailbox_address_format(300, 1, expected, sizeof expected);
  EXPECT_STREQ(entries[0].address, expected);
}

TEST(RestDirectoryReaders, Base64Forms) {
  // Encoding uses the URL alphabet without padding. The bytes FB FF split into the six-bit values
  // 62, 63 and 60, which are written "-", "_" and "8".
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {{"a", "YQ"}, {"ab", "YWI"}, {"abc", "YWJj"}, {"\xFB\xFF", "-_8"}, {"", ""}};
  for (const auto& c : cases) {
    char encoded[16];
    ASSERT_EQ(base64url_encode_text(c.text, encoded, sizeof encoded), 1) << c.text;
    EXPECT_STREQ(encoded, c.encoded);
    char decoded[16];
    ASSERT_EQ(base64_decode_any(encoded, decoded, sizeof decoded), 1) << c.text;
    EXPECT_STREQ(decoded, c.text);
  }
  char out[16];
  // Decoding also takes the standard alphabet with padding: "+/8=" gives the same two bytes as
  // "-_8".
  EXPECT_EQ(base64_decode_any("+/8=", out, sizeof out), 1);
  EXPECT_STREQ(out, "\xFB\xFF");
  // A blank makes the decoder refuse the whole text. The directory search relies on this to show
  // "plain text here" as it stands.
  EXPECT_EQ(base64_decode_any("YW Jj", out, sizeof out), 0);
  EXPECT_EQ(base64_decode_any("YWJj", out, 3), 0);  // no room for the terminator
  // A null text counts as empty and succeeds, in both directions. A null output buffer fails.
  EXPECT_EQ(base64_decode_any(nullptr, out, sizeof out), 1);
  EXPECT_EQ(base64_decode_any("YQ", nullptr, 4), 0);
  char four[4];
  EXPECT_EQ(base64url_encode_text("abc", four, sizeof four), 0);
  EXPECT_EQ(base64url_encode_text("ab", four, sizeof four), 0);  // a group needs four characters and the terminator
  char five[5];
  // "ab" needs only "YWI" and a terminator, 4 bytes, but it takes 5 to be accepted, since room is
  // checked for a full group of four characters.
  EXPECT_EQ(base64url_encode_text("ab", five, sizeof five), 1);
  EXPECT_EQ(base64url_encode_text(nullptr, five, sizeof five), 1);
  EXPECT_STREQ(five, "");
}

// ---------------------------------------------------------------------------
// Setup, status, tasks and the compose form

TEST(RestSetupReaders, SnapshotKeepsWhatOtherRepliesFilled) {
  auto s = std::make_unique<SetupStatus>();
  // The setup readers update the record in place and leave alone what their reply does not cover,
  // so it has to start from known zeros.
  std::memset(s.get(), 0, sizeof *s);
  ASSERT_EQ(rest_parse_disclaimer(rest_fixture("disclaimer.json").c_str(), s.get()), CORE_CODE_DONE);
  EXPECT_EQ(s->update_required, 1);
  EXPECT_EQ(s->on_usb, 1);
  // This reply brings the root path. The two flags set by the disclaimer reply must survive it.
  ASSERT_EQ(rest_parse_usb_config(rest_fixture("usb_root_only.json").c_str(), s.get()), CORE_CODE_DONE);
  EXPECT_EQ(s->update_required, 1);
  EXPECT_EQ(s->on_usb, 1);
  EXPECT_STREQ(s->root_path, "/media/other");
  ASSERT_EQ(rest_parse_version_check(rest_fixture("version_check.json").c_str(), s.get()), CORE_CODE_DONE);
  EXPECT_STREQ(s->latest_version, "1.3.0");  // kept from the disclaimer reply
  EXPECT_EQ(s->update_available, 0);         // a text reads as 0, and is always rewritten
  // A failed reply changes nothing, so the program name from the first reply is still there.
  EXPECT_EQ(rest_parse_disclaimer(R"({"error":true,"program":"x"})", s.get()), CORE_CODE_FAILED);
  EXPECT_STREQ(s->program, "Ombrix");
  // A null reply is FAILED here, while a null record is REFUSED. The identity reader refuses both.
  EXPECT_EQ(rest_parse_provision_status(nullptr, s.get()), CORE_CODE_FAILED);
  EXPECT_EQ(rest_parse_setup_encryption("{}", nullptr), CORE_CODE_REFUSED);
  ASSERT_EQ(rest_parse_setup_encryption(R"({"login_required":true,"encrypted_count":3.2,"key_state":"confirmed"})",
                                        s.get()),
            CORE_CODE_DONE);
  // 3.2 loses its fraction when it is stored in the integer count.
  EXPECT_EQ(s->encrypted_file_count, 3);
  EXPECT_STREQ(s->key_state, "confirmed");
}

TEST(RestSetupReaders, UpdateInfoTakesEachReplyItCanRead) {
  UpdateInfo info;
  // Two replies feed one record, and one readable reply is enough for DONE. The first reports an
  // error, so its "offline" text is not taken and the message stays empty. Only when both are null
  // is the call refused.
  ASSERT_EQ(rest_parse_update_info(R"({"error":true,"message":"offline"})",
                                   rest_fixture("staged_update.json").c_str(), &info),
            CORE_CODE_DONE);
  EXPECT_STREQ(info.message, "");
  EXPECT_EQ(info.staged_available, 1);
  EXPECT_STREQ(info.staged_version, "1.3.0");
  EXPECT_EQ(info.staged_size, 123456);
  EXPECT_STREQ(info.current_version, "1.1.9");
  // A size given as text is not read. The 0 also shows that the 123456 from the call before was
  // cleared.
  ASSERT_EQ(rest_parse_update_info(nullptr, R"({"size_bytes":"99"})", &info), CORE_CODE_DONE);
  EXPECT_EQ(info.staged_size, 0);
  EXPECT_EQ(rest_parse_update_info(nullptr, nullptr, &info), CORE_CODE_REFUSED);
}

TEST(RestSetupReaders, SupportZip) {
  const struct {
    const char* reply;
    CoreCode code;
    const char* path;
    const char* message;
  } cases[] = {
      {"support_zip_empty.json", 5, "/tmp/support.zip", "Support ZIP contained no files"},
      {"support_zip_status_error.json", 5, "/tmp/support.zip", "Failed to create support ZIP"},
  };
  for (const auto& c : cases) {
    char path[64];
    char message[64];
    EXPECT_EQ(rest_parse_support_zip(rest_fixture(c.reply).c_str(), path, sizeof path, message, sizeof message),
              c.code)
        << c.reply;
    // The path is filled in on failure too, so it alone does not prove that a usable ZIP exists;
    // the code has to be checked.
    EXPECT_STREQ(path, c.path) << c.reply;
    EXPECT_STREQ(message, c.message) << c.reply;
  }
  char path[64];
  char message[64];
  // The number 1 is accepted as success here, while rest_parse_success further down insists on the
  // boolean true.
  EXPECT_EQ(rest_parse_support_zip(R"({"success":1,"full_path":"/z.zip","files_added":2,"message":"ok"})", path,
                                   sizeof path, message, sizeof message),
            CORE_CODE_DONE);
  EXPECT_STREQ(message, "ok");
  // An array is valid JSON but not an object, so it counts as an invalid response. Only a null
  // text is refused.
  EXPECT_EQ(rest_parse_support_zip("[]", path, sizeof path, message, sizeof message), CORE_CODE_FAILED);
  EXPECT_STREQ(message, "Invalid support-zip response");
  EXPECT_EQ(rest_parse_support_zip(nullptr, path, sizeof path, message, sizeof message), CORE_CODE_REFUSED);
}

TEST(RestStatusReaders, EchoLocalAndEncryptionStatus) {
  int32_t ready = -1, total = -1;
  ASSERT_EQ(rest_parse_echo(rest_fixture("echo_totals.json").c_str(), &ready, &total), CORE_CODE_DONE);
  EXPECT_EQ(ready, 20);
  EXPECT_EQ(total, 25);
  ASSERT_EQ(rest_parse_echo(rest_fixture("echo_kaldus.json").c_str(), &ready, &total), CORE_CODE_DONE);
  EXPECT_EQ(ready, 2);
  EXPECT_EQ(total, 4);
  EXPECT_EQ(rest_parse_echo(R"({"error":true,"total_available":3})", &ready, &total), CORE_CODE_FAILED);
  // Failure sets the ready count to 0, so the 2 from the reply before cannot be mistaken for a
  // current figure.
  EXPECT_EQ(ready, 0);

  int32_t healthy = -1, beacons = -1, servers = -1;
  ASSERT_EQ(rest_parse_local_status(rest_fixture("local_status.json").c_str(), &healthy, &beacons, &servers),
            CORE_CODE_DONE);
  EXPECT_EQ(healthy, 0);
  EXPECT_EQ(beacons, 0);
  EXPECT_EQ(servers, 4);
  // All three items count as beacons, but only the boolean true counts as healthy, which gives 1
  // of 3. Null is accepted for an output that is not wanted.
  ASSERT_EQ(rest_parse_local_status(R"({"beacon":{"beacons":[{"healthy":true},{"healthy":1},{}]}})", &healthy,
                                    &beacons, nullptr),
            CORE_CODE_DONE);
  EXPECT_EQ(healthy, 1);
  EXPECT_EQ(beacons, 3);

  int32_t encrypted = -1, plain = -1, login = -1;
  ASSERT_EQ(rest_parse_encryption_status(R"({"encrypted_count":4,"plaintext_count":1,"login_required":1})",
                                         &encrypted, &plain, &login),
            CORE_CODE_DONE);
  EXPECT_EQ(encrypted, 4);
  EXPECT_EQ(plain, 1);
  EXPECT_EQ(login, 0);  // only a boolean counts
}

TEST(RestStatusReaders, TaskStatusStates) {
  // State 1 stands for the finished words, 2 for cancelled, error and failed replies, and 0 for
  // the other words, such as "queued". Words are matched with their case, so "Cancelled" gives 0.
  // A status of "error" still returns code 0, because the reply itself was read; code 5 means that
  // the reply failed. Callers must look at both.
  const struct {
    const char* reply;
    CoreCode code;
    int32_t state;
    const char* message;
  } cases[] = {
      {R"({"status":"Cancelled"})", 0, 0, ""},
      {R"({"status":"cancelled","message":"stopped"})", 0, 2, "stopped"},
      {R"({"status":"complete"})", 0, 1, ""},
      {R"({"status":"completed"})", 0, 1, ""},
      {R"({"status":"success","progress":40.6})", 0, 1, ""},
      {R"({"status":"error"})", 0, 2, ""},
      {R"({"status":"queued","data":5})", 0, 0, ""},
      {R"({"error":true,"message":"gone"})", 5, 2, "gone"},
      {"{", 5, 2, "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto t = std::make_unique<TaskStatus>();
    EXPECT_EQ(rest_parse_task_status(c.reply, t.get()), c.code) << c.reply;
    EXPECT_EQ(t->state, c.state) << c.reply;
    EXPECT_STREQ(t->message, c.message) << c.reply;
    // No case yields a result text, not even the one whose "data" is the number 5.
    EXPECT_STREQ(t->result, "") << c.reply;
  }
  auto t = std::make_unique<TaskStatus>();
  ASSERT_EQ(rest_parse_task_status(rest_fixture("task_payload.json").c_str(), t.get()), CORE_CODE_DONE);
  EXPECT_EQ(t->state, 1);
  EXPECT_EQ(t->progress, 100);
  EXPECT_STREQ(t->message, "Sent to 3 servers");
  // The payload is written back as compact JSON, with quotes escaped again and no blanks between
  // members, unlike the indented form used for receipts.
  EXPECT_STREQ(t->result, R"({"sent":[1,2,3],"note":"a \"quoted\" word","ratio":0.5,"none":null})");
}

TEST(RestStatusReaders, TaskStartedAndSuccess) {
  char task[8];
  char message[32];
  ASSERT_EQ(rest_parse_task_started(R"({"task_id":"task-123456789","message":"queued"})", task, sizeof task, message,
                                    sizeof message),
            CORE_CODE_DONE);
  // Cut to seven characters and the terminator. A shortened id no longer names the task, so real
  // callers need a buffer that holds the whole id.
  EXPECT_STREQ(task, "task-12");
  EXPECT_STREQ(message, "queued");
  EXPECT_EQ(rest_parse_task_started(R"({"error":true})", task, sizeof task, message, sizeof message),
            CORE_CODE_FAILED);
  EXPECT_STREQ(message, "core error");
  // Failure empties the task buffer, so the id of an earlier task cannot be taken for the new one.
  EXPECT_STREQ(task, "");
  EXPECT_EQ(rest_parse_task_started("x", nullptr, 0, message, sizeof message), CORE_CODE_FAILED);
  EXPECT_STREQ(message, "not a JSON object");

  // The result is a flag, 1 for success and 0 otherwise, the reverse of the core codes, where 0 is
  // success. The number 1 is not taken as true, but the message is still copied.
  EXPECT_EQ(rest_parse_success(R"({"success":1,"message":"saved"})", message, sizeof message), 0);
  EXPECT_STREQ(message, "saved");
  // The error text is used as the message even though the call succeeds, so a filled message does
  // not mean failure.
  EXPECT_EQ(rest_parse_success(R"({"success":true,"error":"but fine"})", message, sizeof message), 1);
  EXPECT_STREQ(message, "but fine");
  EXPECT_EQ(rest_parse_success("[true]", message, sizeof message), 0);
  EXPECT_EQ(rest_parse_success(nullptr, nullptr, 0), 0);
}

TEST(RestComposeForm, RecipientListsAreNormalised) {
  // Commas and semicolons both separate. Blanks around a name go, blanks inside it stay, and empty
  // entries vanish: "  a, ; b;" splits into "a", an empty entry, "b" and another empty one, which
  // leaves "a;b".
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a, ; b;", "a;b"},
      {"Ann Lee , Bo", "Ann Lee;Bo"},
      {";;,", ""},
      {"a;", "a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The function is not told the buffer's size, so the buffer must have RECIPIENT_LIST_SIZE
    // bytes.
    char out[RECIPIENT_LIST_SIZE];
    recipient_list_normalize(c.in, out);
    EXPECT_STREQ(out, c.out) << c.in;
  }
  std::string long_list(400, 'x');
  char out[RECIPIENT_LIST_SIZE];
  recipient_list_normalize(long_list.c_str(), out);
  // A single name of 400 characters is cut to 255, leaving a byte for the terminator, and is not
  // dropped.
  EXPECT_EQ(std::strlen(out), 255u);
}

TEST(RestComposeForm, EncodesFieldsInOrderAndRefusesTooManyAttachments) {
  auto record = std::make_unique<ComposeRecord>();
  std::memset(record.get(), 0, sizeof *record);
  str_copy_bounded(record->to, sizeof record->to, "0.0.1@Bit");
  // Entered untidily on purpose: the encoder normalises the list first, so the form carries
  // cc=a%3Bb.
  str_copy_bounded(record->cc, sizeof record->cc, "  a, ; b;");
  str_copy_bounded(record->body, sizeof record->body, "Hi there");
  // Both units are set, and the form shows duration=7: the weeks are sent and the 3 days do not
  // appear.
  record->retention_weeks = 7;
  record->retention_days = 3;
  record->attachment_count = 1;
  str_copy_bounded(record->attachment_paths[0], sizeof record->attachment_paths[0], "/home/u/my file~_.txt");
  char form[512];
  ASSERT_EQ(compose_form_encode(record.get(), form, sizeof form), 1);
  // A blank becomes "+", and "@", ";" and "/" become triplets, while letters, digits, ".", "~" and
  // "_" stay as they are. Fields left empty in the record are not written at all.
  EXPECT_STREQ(form,
               "to=0.0.1%40Bit&cc=a%3Bb&body=Hi+there&duration=7&attachment_file_path=%2Fhome%2Fu%2Fmy+file~_.txt");

  record->retention_weeks = 0;  // no retention: no duration field
  ASSERT_EQ(compose_form_encode(record.get(), form, sizeof form), 1);
  EXPECT_EQ(std::strstr(form, "duration"), nullptr);

  // The first field alone takes 14 characters, and "&cc=a%3Bb" would bring the form to 23, so 20
  // bytes cannot hold it and the call reports 0.
  char small[20];
  EXPECT_EQ(compose_form_encode(record.get(), small, sizeof small), 0);

  // One more than the 32 paths allowed. The count is checked before anything is written, which is
  // why the buffer still says "keep". A negative count is refused as well.
  record->attachment_count = 33;
  char untouched[16] = "keep";
  EXPECT_EQ(compose_form_encode(record.get(), untouched, sizeof untouched), 0);
  EXPECT_STREQ(untouched, "keep");
  record->attachment_count = -1;
  EXPECT_EQ(compose_form_encode(record.get(), form, sizeof form), 0);
  EXPECT_EQ(compose_form_encode(nullptr, form, sizeof form), 0);
}

TEST(RestComposeForm, FormFieldNeedsRoomForATripletAndTheTerminator) {
  char buffer[8];
  // Length written so far. The function moves it forward, and the next call continues from there,
  // adding "&" when it is not the first field.
  size_t at = 0;
  // An empty value succeeds without writing, so the offset stays 0 and the next field still starts
  // without "&".
  EXPECT_EQ(form_field_append(buffer, sizeof buffer, &at, "a", ""), 1);
  EXPECT_EQ(at, 0u);
  EXPECT_EQ(form_field_append(buffer, sizeof buffer, &at, "a", "/"), 1);
  EXPECT_STREQ(buffer, "a=%2F");
  // "a=%2F" uses 5 of the 8 bytes, which leaves 3.
  EXPECT_EQ(form_field_append(buffer, sizeof buffer, &at, "b", "c"), 0);  // "&b=c" needs 5 more
}

}  // namespace
