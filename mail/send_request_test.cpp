/*
 * Checks the send request codec against a record built by hand, so that an encoder and decoder
 * sharing the same layout mistake would still be caught. HandRecord holds the expected field
 * values, while input() and recipients() supply the same values in API form; a change on one side
 * needs the matching change on the other. The fixture owns one decoded request, request_, which
 * decode() replaces on each call; tests that call send_request_decode directly free and null it
 * themselves. The attachment tests write real files under the fixture's folder and check what
 * capture, encoding and decoding report about them.
 */
#include "mail/send_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mail/checkpoint_payload.h"
#include "mail/mail_test_support.h"
#include "mail/parent_jobs.h"
#include "mail/sent_archive.h"
#include "testing/fs_test_support.h"

namespace {

using mailtest::guid_of;

// Written into the records and also passed to the decoder, which must refuse a record whose task
// id differs from the one it is asked for.
constexpr const char* kTask = "Jan-01-26_01-02-03-pm-abcd";

// Counts direct entries only. With the error_code overload a folder that cannot be opened gives
// the end iterator, so it counts as 0 instead of throwing.
size_t entries_in(const std::string& folder) {
  std::error_code ignored;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ignored); it != std::filesystem::directory_iterator();
       ++it)
    n++;
  return n;
}

// The record written field by field, as the stored layout says; the
// encoder's output must equal it.
struct HandRecord {
  // Has no initializer: SetUp fills it in hand_, and the copies made by the tests take it from
  // there.
  uint8_t guid[16];
  std::string task = kTask;
  std::string wallet = "Wallets/Mail";
  std::string subject = "Hello";
  std::string body = "Body text";
  std::string document = "KWIX-DOCUMENT";
  int recipients = 2;
  // Replaces only the stored count, not the recipients written after it, so a record can claim
  // more than it holds.
  uint64_t claimed_recipients = 0;  // 0: as many as written

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(CHECKPOINT_MAGIC, CHECKPOINT_MAGIC + 8);
    // Most significant byte first: 4660 (0x1234) becomes six zero bytes, then 0x12 and 0x34.
    auto u64 = [&out](uint64_t v) {
      for (int i = 7; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
    };
    // A 64-bit length and then the bytes without a terminator, so "Hello" takes 8 + 5 = 13 bytes.
    auto str = [&](const std::string& s) {
      u64(s.size());
      out.insert(out.end(), s.begin(), s.end());
    };
    // The kind number; with the 8 magic bytes it makes 16 bytes of framing before the GUID.
    u64(0);
    out.insert(out.end(), guid, guid + 16);
    str(task);
    // SEND_PATH_KIND_DATA_ROOT: the wallet path that follows is relative to the data root.
    u64(1);
    str(wallet);
    // Sender serial, denomination, lifetime days and weeks, fee flag, inbox fee. The 30 and 4 are
    // the defaults the encoder must put in place of the 0 and -1 from input().
    for (uint64_t v : {uint64_t{4660}, uint64_t{2}, uint64_t{30}, uint64_t{4}, uint64_t{0}, uint64_t{700000000}})
      u64(v);
    str(subject);
    str(body);
    str(document);
    u64(claimed_recipients ? claimed_recipients : uint64_t(recipients));
    for (int i = 0; i < recipients; i++) {
      // Must match recipients(): for i = 1 this writes 101, 1, 1, 11, 14 and then "101@byte".
      for (uint64_t v : {uint64_t(100 + i), uint64_t{1}, uint64_t(i % 3), uint64_t{11}, uint64_t{14}}) u64(v);
      str(std::to_string(100 + i) + "@byte");
    }
    u64(0);
    return out;
  }
};

class SendRequestTest : public mailtest::MailDbTest {
 protected:
  void SetUp() override {
    MailDbTest::SetUp();
    guid_of(7, guid_);
    // Without the same GUID in record and lookup, the cases expecting success would fail.
    memcpy(hand_.guid, guid_, 16);
  }
  std::vector<SendRequestRecipient> recipients(int count) {
    std::vector<SendRequestRecipient> list(count);
    for (int i = 0; i < count; i++) {
      SendRequestRecipient& p = list[i];
      memset(&p, 0, sizeof p);
      p.serial_number = 100 + i;
      p.denomination = 1;
      p.kind = uint8_t(i % 3);
      p.primary_beacon = 11;
      p.secondary_beacon = 14;
      snprintf(p.address, sizeof p.address, "%d@byte", 100 + i);
    }
    return list;
  }
  // The result only borrows `list` and wallet_, so the caller keeps the vector alive until
  // encoding is done. Fields not set here stay zero, which gives fee flag 0 and no files.
  SendRequestInput input(const std::vector<SendRequestRecipient>& list) {
    wallet_ = dir_ + "/Wallets/Mail";
    SendRequestInput in{};
    in.guid = guid_;
    in.task_id = kTask;
    in.wallet_path = wallet_.c_str();
    in.sender_serial = 4660;
    in.sender_denomination = 2;
    in.lifetime_days = 0;    // defaults: 30 days
    in.lifetime_weeks = -1;  // and 4 weeks
    in.inbox_fee_units = 700000000;
    in.subject = "Hello";
    in.body = "Body text";
    in.body_length = 9;
    in.document = reinterpret_cast<const uint8_t*>("KWIX-DOCUMENT");
    in.document_length = 13;
    in.recipients = list.data();
    in.recipient_count = int32_t(list.size());
    return in;
  }
  CoreResult decode(const std::vector<uint8_t>& bytes, bool verify = false) {
    send_request_free(request_);
    request_ = nullptr;
    return send_request_decode_payload(guid_, kTask, bytes.data(), bytes.size(), &request_, verify);
  }
  void TearDown() override {
    send_request_free(request_);
    MailDbTest::TearDown();
  }
  uint8_t guid_[16];
  std::string wallet_;
  HandRecord hand_;
  SendRequest* request_ = nullptr;
};

TEST_F(SendRequestTest, EncoderWritesTheStoredLayout) {
  auto list = recipients(2);
  SendRequestInput in = input(list);
  uint8_t* payload = nullptr;
  size_t length = 0;
  ASSERT_EQ(send_request_encode(&in, &payload, &length), RESULT_SUCCESS);
  std::vector<uint8_t> encoded(payload, payload + length);
  free(payload);
  EXPECT_EQ(encoded, hand_.bytes());
  ASSERT_EQ(decode(encoded), RESULT_SUCCESS);
  // Stored as "Wallets/Mail", yet decoded back to the full path under the fixture's folder.
  EXPECT_EQ(std::string(request_->wallet_path), wallet_);
  EXPECT_EQ(request_->lifetime_days, 30u);
  EXPECT_EQ(request_->lifetime_weeks, 4u);
  EXPECT_EQ(request_->inbox_fee_units, 700000000u);
  EXPECT_EQ(std::string(request_->subject, request_->subject_length), "Hello");
  EXPECT_EQ(request_->document[request_->document_length], 0);  // a zero byte after the end
  EXPECT_STREQ(request_->recipients[1].address, "101@byte");
  EXPECT_EQ(request_->recipients[1].kind, 1);
}

TEST_F(SendRequestTest, RecordRules) {
  const struct {
    const char* what;
    void (*change)(HandRecord*);
    CoreResult result;
  } cases[] = {
      {"50 recipients", [](HandRecord* h) { h->recipients = 50; }, RESULT_SUCCESS},
      {"count says 51", [](HandRecord* h) { h->recipients = 50, h->claimed_recipients = 51; }, RESULT_FILE_ERROR},
      {"empty body", [](HandRecord* h) { h->body.clear(); }, RESULT_SUCCESS},
      {"empty document", [](HandRecord* h) { h->document.clear(); }, RESULT_FILE_ERROR},
      {"NUL in subject", [](HandRecord* h) { h->subject = std::string("a\0b", 3); }, RESULT_FILE_ERROR},
      {"other task id", [](HandRecord* h) { h->task = "other-task"; }, RESULT_FILE_ERROR},
      {"other guid", [](HandRecord* h) { h->guid[3] ^= 1; }, RESULT_FILE_ERROR},
      {"wallet climbs out", [](HandRecord* h) { h->wallet = "../x"; }, RESULT_FILE_ERROR},
  };
  // Each case alters a fresh copy of the valid record, so a refusal comes from that one change.
  // The task id and GUID cases work because decode() still asks for guid_ and kTask.
  for (const auto& c : cases) {
    HandRecord h = hand_;
    c.change(&h);
    EXPECT_EQ(decode(h.bytes()), c.result) << c.what;
  }
  std::vector<uint8_t> trailing = hand_.bytes();
  trailing.push_back(0);
  EXPECT_EQ(decode(trailing), RESULT_FILE_ERROR);
  std::vector<uint8_t> cut = hand_.bytes();
  // The cuts leave nothing, framing one byte short of its 16, half a record, and a record lacking
  // only the last byte of its file count.
  for (size_t keep : {size_t{0}, size_t{15}, cut.size() / 2, cut.size() - 1})
    EXPECT_EQ(decode(std::vector<uint8_t>(cut.begin(), cut.begin() + long(keep))), RESULT_FILE_ERROR) << keep;
}

TEST_F(SendRequestTest, ChangedSnapshotFailsOnlyWithVerify) {
  const std::string source = dir_ + "/outside.txt";
  ASSERT_TRUE(test_write_file(source, std::string("attachment bytes")));
  auto list = recipients(1);
  SendRequestInput in = input(list);
  const char* paths[] = {source.c_str()};
  // source_paths stays null, so the snapshot also serves as the upload source.
  in.snapshot_paths = paths;
  in.file_count = 1;
  uint8_t* payload = nullptr;
  size_t length = 0;
  ASSERT_EQ(send_request_encode(&in, &payload, &length), RESULT_SUCCESS);
  ASSERT_EQ(parent_create(guid_, kTask, payload, length), RESULT_SUCCESS);
  free(payload);

  ParentJobRef job{};
  memcpy(job.guid, guid_, 16);
  snprintf(job.task_id, sizeof job.task_id, "%s", kTask);
  ASSERT_EQ(send_request_decode(&job, &request_, true), RESULT_SUCCESS);
  const std::string snapshot = request_->files[0].snapshot_path;
  EXPECT_TRUE(sent_snapshot_path_check(guid_, snapshot.c_str()));
  EXPECT_EQ(request_->files[0].snapshot_size, 16u);
  EXPECT_EQ(snapshot, std::string(request_->files[0].source_path));  // the same reference twice
  send_request_free(request_);
  request_ = nullptr;

  // Also 16 bytes long, like the original, so the size still matches and only the hash can reveal
  // the change.
  ASSERT_TRUE(test_write_file(snapshot, std::string("changed  bytes!!")));
  EXPECT_EQ(send_request_decode(&job, &request_, false), RESULT_SUCCESS);
  send_request_free(request_);
  request_ = nullptr;
  EXPECT_EQ(send_request_decode(&job, &request_, true), RESULT_FILE_ERROR);
  EXPECT_EQ(request_, nullptr);

  // Only the GUID differs, so no job is found; this must be told apart from the RESULT_FILE_ERROR
  // of a defective record.
  ParentJobRef unknown = job;
  unknown.guid[0] ^= 0xFF;
  EXPECT_EQ(send_request_decode(&unknown, &request_, false), RESULT_NOT_FOUND);
}

TEST_F(SendRequestTest, SnapshotOfTheSendIsReferencedWithoutACopy) {
  const std::string source = dir_ + "/report.txt";
  ASSERT_TRUE(test_write_file(source, std::string("report")));
  char snapshot[SENT_PATH_SIZE];
  ASSERT_EQ(sent_snapshot_capture(guid_, source.c_str(), snapshot), RESULT_SUCCESS);
  char folder[SENT_PATH_SIZE];
  ASSERT_EQ(sent_archive_folder(guid_, folder), RESULT_SUCCESS);
  const std::string snapshots = std::string(folder) + "/" SENT_SNAPSHOTS_FOLDER;
  ASSERT_EQ(entries_in(snapshots), 1u);

  // The path already lies in the send's snapshots folder, so the entry count must stay at 1.
  SendFileRef ref;
  ASSERT_EQ(send_file_ref_capture(guid_, snapshot, &ref), RESULT_SUCCESS);
  EXPECT_EQ(entries_in(snapshots), 1u);
  EXPECT_EQ(ref.path_kind, SEND_PATH_KIND_DATA_ROOT);
  EXPECT_EQ(ref.size, 6u);
  // rfind with position 0 is a prefix test: the stored path must start at the archive folder,
  // without the data root before it.
  EXPECT_EQ(std::string(ref.stored_path).rfind("Ombrix_Sent/", 0), 0u) << ref.stored_path;

  // A source outside the snapshots is copied into a new one.
  ASSERT_EQ(send_file_ref_capture(guid_, source.c_str(), &ref), RESULT_SUCCESS);
  EXPECT_EQ(entries_in(snapshots), 2u);
}

}  // namespace
