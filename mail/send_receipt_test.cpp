/*
 * Exercises the receipt code against a real temporary data folder: records are saved, loaded back,
 * edited through the update calls and reconciled as at start-up. The fixture supplies a wallet
 * path, a fixed GUID and two heap records, one to write from and one to load into. Several tests
 * start from fill(), change the one field they are about and look at the reloaded record, the JSON
 * text or both. Others write the JSON by hand to reach input that a save would not produce. Folder
 * creation matters: a hand-written file needs the Receipts folder ensured first.
 */
#include "mail/send_receipt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"
#include "transfer/object_cmd.h"

namespace {

// Each test gets a fresh instance, so no receipt file or record carries over from one test to the
// next.
class SendReceiptTest : public ::testing::Test {
 protected:
  // The data dir must be set before any receipt or task call, since the reconciliation test also
  // creates task files.
  void SetUp() override {
    dir_ = test_make_temp_dir("receipt");
    ASSERT_FALSE(dir_.empty());
    platform_set_data_dir(dir_.c_str());
    wallet_ = dir_ + "/Wallets/Mail";
    // Bytes 0x10 to 0x1F, so the file name is predictable: 101112131415161718191a1b1c1d1e1f.json.
    for (int i = 0; i < 16; i++) guid_[i] = uint8_t(0x10 + i);
    // The records live on the heap because one holds 34 files of 25 stripes plus several 4096-byte
    // paths. The parentheses value-initialise them, which zeroes every byte including padding; the
    // byte comparison in the round-trip test relies on that.
    record_.reset(new SendReceipt());
    loaded_.reset(new SendReceipt());
  }
  void TearDown() override {
    // The override is dropped before the folder it names is removed.
    platform_set_data_dir(nullptr);
    test_remove_tree(dir_);
  }
  std::string path(const uint8_t* guid) {
    // EXPECT rather than ASSERT is used here because ASSERT needs a void function.
    char out[RECEIPT_PATH_SIZE];
    EXPECT_EQ(send_receipt_path_make(wallet_.c_str(), guid, out, sizeof out), 0);
    return out;
  }
  // A receipt with every field set, texts without control characters.
  void fill(SendReceipt* r) {
    // Must come first, because it clears the record. It also derives the request id from the first
    // 15 characters of the task id, here "Jan-01-26_01-02".
    send_receipt_init(r, wallet_.c_str(), guid_, "Jan-01-26_01-02-03-pm-abcd");
    r->created_at = 1700000000;
    r->sender_serial = 4660;
    r->sender_denomination = 3;
    // Covers each kind of character the writer treats differently: quote, backslash, the three
    // control characters with short escapes, and two UTF-8 bytes that go out unescaped.
    snprintf(r->upload_error, sizeof r->upload_error, "%s", "quote \" back \\ tab\tline\nret\r caf\xC3\xA9");
    r->upload_started_at = 1700000001;
    r->upload_finished_at = 1700000002;
    snprintf(r->subject, sizeof r->subject, "%s", "Subject \xE2\x9C\x93");
    snprintf(r->body_preview, sizeof r->body_preview, "%s", "preview");
    r->file_count = 2;
    for (int f = 0; f < 2; f++) {
      SendReceiptFile* file = &r->files[f];
      snprintf(file->role, sizeof file->role, "%s", f ? "attachment" : "body");
      file->file_type = f ? 10 : 1;
      snprintf(file->source, sizeof file->source, "/tmp/source-%d", f);
      file->size_bytes = 1000 + f;
      file->stripe_count = 3;
      file->stripes_uploaded = 2;
      file->stripes_failed = 1;
      snprintf(file->status, sizeof file->status, "%s", "partial");
      // The three stripes differ on purpose: 0 is a plain upload, 1 has been deleted and carries a
      // delete operation id, 2 is a failed parity stripe with an error text. That matches the
      // counts of 2 uploaded and 1 failed above.
      for (int s = 0; s < 3; s++) {
        SendReceiptStripe* st = &file->stripes[s];
        st->stripe_index = s;
        st->server_id = 5 + s;
        st->stripe_size = 334;
        st->operation_id[0] = uint8_t(0xA0 + s);
        st->operation_id[15] = 0x01;
        snprintf(st->task_id, sizeof st->task_id, "task-%d", s);
        snprintf(st->locker_code, sizeof st->locker_code, "LK%d", s);
        st->expires_at = 1800000000 + s;
        if (s == 1) {
          st->delete_operation_id[3] = 0x33;
          st->deleted = 1;
          snprintf(st->delete_error, sizeof st->delete_error, "%s", "none");
        }
        st->parity = s == 2;
        st->ok = s != 2;
        if (s == 2) snprintf(st->error, sizeof st->error, "%s", "timed out");
      }
    }
    r->servers_total = 3;
    r->servers_ok = 2;
    r->servers_fail = 1;
    // The sum of the two file sizes, 1000 + 1001.
    r->total_group_size = 2001;
    r->manifest_version = 1;
    r->manifest_file_count = 1;
    r->manifest_entry_size = 16;
    // One entry of 16 bytes, so length equals file count times entry size; a change to one of the
    // three needs the others changed too.
    r->manifest_length = 16;
    r->manifest_flags = 2;
    const uint8_t entry[16] = {1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF};
    memcpy(r->manifest_short, entry, 16);
    r->inbox_fee_acquired = 1;
    // Not a whole number of tk, so the round trip shows that the exact units survive although the
    // tk value on disk is cut to 2.
    r->required_inbox_fee_units = 250000000;
    r->inbox_fee_known = 1;
    snprintf(r->inbox_fee_locker, sizeof r->inbox_fee_locker, "%s", "FEE-LOCKER");
    // "partial" and its NUL cover bytes 0 to 7 only, which would leave "ted" in bytes 8 to 10. The
    // loaded record has zeros there, so the byte comparison would fail.
    memset(r->tell_status, 0, sizeof r->tell_status);  // no remnant of "not_started" behind the text
    snprintf(r->tell_status, sizeof r->tell_status, "%s", "partial");
    r->tell_started_at = 1700000003;
    r->recipient_count = 3;
    for (int i = 0; i < 3; i++) {
      SendReceiptRecipient* p = &r->recipients[i];
      snprintf(p->address, sizeof p->address, "%d@byte", 56 + i);
      snprintf(p->kind, sizeof p->kind, "%s", i == 0 ? "to" : i == 1 ? "cc" : "bcc");
      p->serial_number = 56 + i;
      p->denomination = 1;
      // Rows 0 and 1 are on beacon 11, row 2 on beacon 14, so both beacons the update call knows
      // are present.
      p->beacon = i == 2 ? 14 : 11;
      p->status = i == 0 ? RECEIPT_RECIPIENT_SENT : RECEIPT_RECIPIENT_RETRY_QUEUED;
      p->attempts = i + 1;
      snprintf(p->last_error, sizeof p->last_error, "%s", i ? "busy" : "");
      p->tell_command_code = RECEIPT_TELL_COMMAND_CODE;
      p->started_at = 1700000004;
      p->finished_at = i == 0 ? 1700000005 : 0;
    }
    // The summary counters come from the rows, so this has to follow them: total 3, sent 1, retry
    // queued 2.
    send_receipt_recount(r);
  }
  std::string dir_, wallet_;
  uint8_t guid_[16];
  std::unique_ptr<SendReceipt> record_, loaded_;
};

// Save also stamps updated_at in record_ itself, which is why the saved and the loaded record can
// be equal to the last byte.
TEST_F(SendReceiptTest, SavedReceiptLoadsBackFieldForField) {
  fill(record_.get());
  ASSERT_EQ(ombrix_receipt_save(record_.get()), RESULT_SUCCESS);
  EXPECT_TRUE(send_receipt_exists(wallet_.c_str(), guid_));
  EXPECT_NE(path(guid_).find("/Receipts/101112131415161718191a1b1c1d1e1f.json"), std::string::npos);
  ASSERT_EQ(ombrix_receipt_load(wallet_.c_str(), guid_, loaded_.get()), RESULT_SUCCESS);
  EXPECT_STREQ(loaded_->upload_error, record_->upload_error);
  EXPECT_STREQ(loaded_->subject, record_->subject);
  EXPECT_EQ(loaded_->files[1].stripes[2].parity, 1);
  EXPECT_STREQ(loaded_->files[1].stripes[2].error, "timed out");
  EXPECT_EQ(loaded_->recipients[2].beacon, 14);
  EXPECT_EQ(memcmp(loaded_->manifest_short, record_->manifest_short, 16), 0);
  const auto* a = reinterpret_cast<const uint8_t*>(loaded_.get());
  const auto* b = reinterpret_cast<const uint8_t*>(record_.get());
  // Counting up to the first differing byte, instead of using memcmp on the whole, makes a failure
  // print an offset from which the field can be found. A new field that is not both written and
  // read shows up here once fill() gives it a value.
  size_t first_difference = 0;
  while (first_difference < sizeof(SendReceipt) && a[first_difference] == b[first_difference]) first_difference++;
  EXPECT_EQ(first_difference, sizeof(SendReceipt));
  // Compact: no blanks or line breaks outside strings.
  std::string text = test_read_file(path(guid_));
  // rfind with position 0 can match only at the start, so this is a "starts with" test. It pins
  // the order of the first keys as well as the lower-case GUID.
  EXPECT_EQ(text.rfind("{\"version\":1,\"file_guid\":\"101112131415161718191a1b1c1d1e1f\",", 0), 0u) << text;
  EXPECT_NE(text.find("\"error\":\"quote \\\" back \\\\ tab\\tline\\nret\\r caf\xC3\xA9\""), std::string::npos);
  // 250000000 units at 100000000 per tk give 2; the remainder is dropped.
  EXPECT_NE(text.find("\"required_inbox_fee_tk\":2,"), std::string::npos);
}

// An entry size of 72 moves the manifest from manifest_short to manifest_long, so the short entry
// left by fill() is cleared first.
TEST_F(SendReceiptTest, LongManifestEntriesLoadBack) {
  fill(record_.get());
  ObjectManifestEntry e{};
  e.file_type = 1;
  e.flags = 0;
  e.storage_protocol = 1;
  e.hash_algorithm = 1;
  for (int i = 0; i < 16; i++) e.object_id[i] = uint8_t(i + 1);
  e.generation = 1;
  e.size_bytes = 4096;
  // Gives 32 different hash bytes, so a swapped or shifted byte cannot go unnoticed.
  for (int i = 0; i < 32; i++) e.object_hash[i] = uint8_t(0xF0 ^ i);
  memset(record_->manifest_short, 0, sizeof record_->manifest_short);
  record_->manifest_entry_size = 72;
  record_->manifest_length = 72;
  ASSERT_EQ(object_manifest_entry_encode(&e, record_->manifest_long), RESULT_SUCCESS);
  ASSERT_EQ(ombrix_receipt_save(record_.get()), RESULT_SUCCESS);
  ASSERT_EQ(ombrix_receipt_load(wallet_.c_str(), guid_, loaded_.get()), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(loaded_->manifest_long, record_->manifest_long, 72), 0);
  // Object ids are written in upper-case hex, unlike the receipt's own GUID.
  EXPECT_NE(test_read_file(path(guid_)).find("\"object_id\":\"0102030405060708090A0B0C0D0E0F10\""), std::string::npos);
}

TEST_F(SendReceiptTest, ControlCharacterReadsBackAsQuestionMark) {
  fill(record_.get());
  snprintf(record_->subject, sizeof record_->subject, "%s", "bell\x07here\x1f");
  ASSERT_EQ(ombrix_receipt_save(record_.get()), RESULT_SUCCESS);
  EXPECT_NE(test_read_file(path(guid_)).find("bell\\u0007here\\u001f"), std::string::npos);
  ASSERT_EQ(ombrix_receipt_load(wallet_.c_str(), guid_, loaded_.get()), RESULT_SUCCESS);
  EXPECT_STREQ(loaded_->subject, "bell?here?");
}

// Writes a hand-made receipt text for guid_.
void write_text(const std::string& file, const std::string& text) { ASSERT_TRUE(test_write_file(file, text)); }

// 1 tk counts as 100000000 units, so a tk value of 2 loads as 200000000. When the units key is
// present its 5 wins, whichever of the two keys comes first.
TEST_F(SendReceiptTest, InboxFeeInTkCountsOnlyWithoutUnits) {
  ASSERT_EQ(send_receipt_folder_ensure(wallet_.c_str()), RESULT_SUCCESS);
  // Also checks the reader's leniency: an upper-case GUID is accepted, and an unknown key is
  // skipped with its nested values, where the brace inside the string must not be taken for the
  // end of an object.
  const std::string head = "{\"file_guid\":\"101112131415161718191A1B1C1D1E1F\",\"unknown\":{\"a\":[1,{\"b\":\"}\"}]},";
  const struct {
    std::string upload;
    uint64_t units;
  } cases[] = {
      {"\"upload\":{\"required_inbox_fee_tk\": 2 }}", 200000000},
      {"\"upload\":{\"required_inbox_fee_tk\":2,\"required_inbox_fee_units\":5}}", 5},
      {"\"upload\":{\"required_inbox_fee_units\":5,\"required_inbox_fee_tk\":2}}", 5},
  };
  for (const auto& c : cases) {
    // A failed ASSERT inside write_text leaves only that helper, not this test.
    write_text(path(guid_), head + c.upload);
    ASSERT_EQ(ombrix_receipt_load(wallet_.c_str(), guid_, loaded_.get()), RESULT_SUCCESS) << c.upload;
    EXPECT_EQ(loaded_->required_inbox_fee_units, c.units) << c.upload;
  }
}

// Each case replaces the same file. The limits are probed right at the edge: 51 rows fail and 50
// load, and a manifest length of 17713 is one more than the 17712 that 246 entries of 72 bytes
// take.
TEST_F(SendReceiptTest, RefusedReceipts) {
  ASSERT_EQ(send_receipt_folder_ensure(wallet_.c_str()), RESULT_SUCCESS);
  std::string rows;
  // Rows are joined by commas, so cutting at the last ",{" further down removes exactly the 51st
  // row.
  for (int i = 0; i < 51; i++) rows += std::string(i ? "," : "") + "{\"serial_number\":" + std::to_string(i) + "}";
  const std::string good = "\"file_guid\":\"101112131415161718191a1b1c1d1e1f\"";
  const struct {
    const char* what;
    std::string text;
    CoreResult result;
  } cases[] = {
      {"empty file", "", RESULT_ERROR},
      {"other guid", "{\"file_guid\":\"ffffffffffffffffffffffffffffffff\"}", RESULT_ERROR},
      {"short guid", "{\"file_guid\":\"1011\"}", RESULT_ERROR},
      {"51 recipients", "{" + good + ",\"tell\":{\"recipients\":[" + rows + "]}}", RESULT_ERROR},
      {"negative fee", "{" + good + ",\"upload\":{\"required_inbox_fee_units\":-1}}", RESULT_ERROR},
      {"negative tk", "{" + good + ",\"upload\":{\"required_inbox_fee_tk\":-1}}", RESULT_ERROR},
      {"manifest too long", "{" + good + ",\"upload\":{\"manifest\":{\"manifest_len\":17713}}}", RESULT_ERROR},
      {"unterminated", "{" + good + ",\"upload\":{", RESULT_ERROR},
      {"50 recipients is fine", "{" + good + ",\"tell\":{\"recipients\":[" + rows.substr(0, rows.rfind(",{")) + "]}}",
       RESULT_SUCCESS},
  };
  for (const auto& c : cases) {
    write_text(path(guid_), c.text);
    EXPECT_EQ(ombrix_receipt_load(wallet_.c_str(), guid_, loaded_.get()), c.result) << c.what;
  }
  // No receipt is saved under this GUID, so the answer is "not found" rather than the general
  // error of the cases above.
  uint8_t missing[16] = {9};
  EXPECT_EQ(ombrix_receipt_load(wallet_.c_str(), missing, loaded_.get()), RESULT_NOT_FOUND);
}

TEST_F(SendReceiptTest, GuidMismatchIsLogged) {
  fill(record_.get());
  ASSERT_EQ(ombrix_receipt_save(record_.get()), RESULT_SUCCESS);
  uint8_t other[16];
  memcpy(other, guid_, 16);
  other[0] = 0x77;
  // The file is now named for a GUID starting with 77 while its text still says 10, as after a
  // mistaken copy or rename.
  ASSERT_EQ(rename(path(guid_).c_str(), path(other).c_str()), 0);
  LogCapture log;
  EXPECT_EQ(ombrix_receipt_load(wallet_.c_str(), other, loaded_.get()), RESULT_ERROR);
  EXPECT_TRUE(log.contains("ombrix_receipt_load: file_guid mismatch in", LOG_ERROR));
}

// File 1 keeps its "timed out" text, so one failed stripe still has an error key and the other has
// none.
TEST_F(SendReceiptTest, FailedStripeWithoutTextHasNoErrorKey) {
  fill(record_.get());
  record_->files[0].stripes[2].error[0] = '\0';
  char* text = nullptr;
  ASSERT_EQ(send_receipt_to_json(record_.get(), &text, nullptr), RESULT_SUCCESS);
  // The text is copied and freed at once, so a failing expectation below cannot leak it.
  std::string json(text);
  free(text);
  // Equal first and last positions mean the pair occurs no more than once.
  EXPECT_EQ(json.find("\"status\":\"failed\",\"error\""), json.rfind("\"status\":\"failed\",\"error\""));
  // The closing brace right after the status shows that the key is left out, not written as an
  // empty string.
  EXPECT_NE(json.find("\"status\":\"failed\"}"), std::string::npos);
}

// Row 1 has serial 57, two attempts and the error "busy". Settling it as sent makes attempts 3,
// clears the error and, since row 0 was sent already, turns the tell status from "partial" to
// "success" with a finish time.
TEST_F(SendReceiptTest, LastRetriedRecipientSettlesTheTell) {
  fill(record_.get());
  record_->recipient_count = 2;  // one "sent", one "retry_queued" on beacon 11
  ASSERT_EQ(ombrix_receipt_save(record_.get()), RESULT_SUCCESS);
  // No row has serial 99, so nothing matches.
  EXPECT_EQ(ombrix_receipt_update_recipient(wallet_.c_str(), guid_, 99, 11, RECEIPT_RECIPIENT_SENT, nullptr),
            RESULT_NOT_FOUND);
  ASSERT_EQ(ombrix_receipt_update_recipient(wallet_.c_str(), guid_, 57, 11, RECEIPT_RECIPIENT_SENT, nullptr),
            RESULT_SUCCESS);
  ASSERT_EQ(ombrix_receipt_load(wallet_.c_str(), guid_, loaded_.get()), RESULT_SUCCESS);
  EXPECT_STREQ(loaded_->tell_status, "success");
  EXPECT_GT(loaded_->tell_finished_at, 0);
  EXPECT_EQ(loaded_->recipients[1].attempts, 3);
  EXPECT_STREQ(loaded_->recipients[1].last_error, "");
  EXPECT_EQ(loaded_->summary_sent, 2);
}

// A foreign task id is refused, while an empty one skips the comparison. A null text selects the
// default message.
TEST_F(SendReceiptTest, UploadFailedMarkChecksTheParentTask) {
  fill(record_.get());
  ASSERT_EQ(ombrix_receipt_save(record_.get()), RESULT_SUCCESS);
  EXPECT_EQ(ombrix_receipt_mark_upload_failed(wallet_.c_str(), guid_, "other-task", "x"), RESULT_INVALID_PARAM);
  ASSERT_EQ(ombrix_receipt_mark_upload_failed(wallet_.c_str(), guid_, "", nullptr), RESULT_SUCCESS);
  ASSERT_EQ(ombrix_receipt_load(wallet_.c_str(), guid_, loaded_.get()), RESULT_SUCCESS);
  EXPECT_STREQ(loaded_->upload_status, "failed");
  EXPECT_STREQ(loaded_->upload_error, "Upload failed");
}

// The first four cases are settled. The last three stay as they are: one is protected, one already
// has a final upload status, and one belongs to a cancelled task.
TEST_F(SendReceiptTest, StartUpReconciliationGivesEachOutcomeItsText) {
  EXPECT_EQ(receipt_reconcile_interrupted(wallet_.c_str(), nullptr, 0), 0);  // no folder yet
  const struct {
    const char* task;
    const char* task_status;  // nullptr: no task file
    const char* upload_status;
    bool is_protected;
    const char* want_status;
    const char* want_error;
  } cases[] = {
      {"task-missing", nullptr, "in_progress", false, "failed",
       "Ombrix closed before the upload finished. Start it again if you still need it."},
      {"task-success", "success", "in_progress", false, "unknown",
       "Receipt finalization was interrupted after the parent task reported success; upload outcome requires "
       "verification"},
      {"task-failed", "failed", "in_progress", false, "failed",
       "Receipt finalization was interrupted; the parent task had already failed"},
      {"task-running", "running", "in_progress", false, "failed",
       "Ombrix closed before the upload finished. Start it again if you still need it."},
      {"task-protected", "running", "in_progress", true, "in_progress", ""},
      {"task-done", "running", "success", false, "success", ""},
      {"task-cancelled", "cancelled", "in_progress", false, "in_progress", ""},
  };
  const int n = int(sizeof cases / sizeof cases[0]);
  const char* protected_ids[] = {"task-protected"};
  for (int i = 0; i < n; i++) {
    // The second byte is the case number, so each case has its own receipt file.
    uint8_t guid[16] = {0xC0, uint8_t(i)};
    send_receipt_init(record_.get(), wallet_.c_str(), guid, cases[i].task);
    snprintf(record_->upload_status, sizeof record_->upload_status, "%s", cases[i].upload_status);
    ASSERT_EQ(ombrix_receipt_save(record_.get()), RESULT_SUCCESS);
    // Leaves this case without a task record, as if the task file had gone.
    if (!cases[i].task_status) continue;
    // A "running" case needs no further call, because a newly created task already has that
    // status.
    ASSERT_EQ(task_create(cases[i].task, "Uploading"), RESULT_SUCCESS);
    if (!strcmp(cases[i].task_status, "success")) task_complete_plain(cases[i].task, "done");
    if (!strcmp(cases[i].task_status, "failed")) task_fail(cases[i].task, "failed");
    if (!strcmp(cases[i].task_status, "cancelled")) task_cancel(cases[i].task, "stopped");
  }
  LogCapture log;
  // The count covers receipts changed, not receipts looked at: 4 of the 7.
  EXPECT_EQ(receipt_reconcile_interrupted(wallet_.c_str(), protected_ids, 1), 4);
  EXPECT_EQ(log.count("Ombrix receipt reconciliation: terminalized interrupted receipt", LOG_WARN), 4);
  for (int i = 0; i < n; i++) {
    uint8_t guid[16] = {0xC0, uint8_t(i)};
    ASSERT_EQ(ombrix_receipt_load(wallet_.c_str(), guid, loaded_.get()), RESULT_SUCCESS);
    EXPECT_STREQ(loaded_->upload_status, cases[i].want_status) << cases[i].task;
    EXPECT_STREQ(loaded_->upload_error, cases[i].want_error) << cases[i].task;
  }
  char status[TASK_STATUS_SIZE], message[TASK_MESSAGE_SIZE];
  // Reconciliation also closes the task record of an interrupted upload, with a message worded
  // differently from the receipt's error. The protected task below must remain untouched.
  ASSERT_EQ(task_read_status("task-running", status, sizeof status, nullptr, message, sizeof message), RESULT_SUCCESS);
  EXPECT_STREQ(status, "failed");
  EXPECT_STREQ(message,
               "Ombrix closed before the upload finished. Nothing was lost; start it again if you still need it.");
  ASSERT_EQ(task_read_status("task-protected", status, sizeof status, nullptr, nullptr, 0), RESULT_SUCCESS);
  EXPECT_STREQ(status, "running");
  // A second pass finds nothing left to do.
  EXPECT_EQ(receipt_reconcile_interrupted(wallet_.c_str(), protected_ids, 1), 0);
}

}  // namespace
