/*
 * Pins down the stored form of a send state record and the rules for writing its revisions. The
 * first tests work on bytes alone: an exact expected payload, then damaged variants of a valid
 * one. The fixture tests run against a mail database with one parent job, and check both the
 * result code and the rows left behind, so a refused write is seen to store nothing. The last test
 * races two threads for the same revision.
 */
#include "mail/send_state_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mail/checkpoint_payload.h"
#include "mail/mail_test_support.h"
#include "mail/parent_jobs.h"

namespace {

using mailtest::guid_of;

// Zeroes the whole struct first, so the bytes behind the text's NUL are known and two records can
// be compared with memcmp.
SendStateRecord record(int revision, int state, const char* text = "") {
  SendStateRecord r;
  memset(&r, 0, sizeof r);
  r.revision = revision;
  r.state = state;
  snprintf(r.text, sizeof r.text, "%s", text);
  return r;
}

std::vector<uint8_t> encode(const SendStateRecord& r) {
  PayloadBuilder b;
  payload_builder_init(&b);
  EXPECT_EQ(send_state_checkpoint_encode(&r, &b), RESULT_SUCCESS);
  // Copies the bytes out, since the builder's buffer is gone after the free below.
  std::vector<uint8_t> out(b.data, b.data + b.length);
  payload_builder_free(&b);
  return out;
}

TEST(SendStateCheckpoint, GoldenBytes) {
  SendStateRecord r = record(2, SEND_STATE_WAITING, "hi");
  // A negative time shows that the sign survives the unsigned 64-bit field: -2 is stored as FF FF
  // FF FF FF FF FF FE.
  r.due_time = -2;
  for (int i = 0; i < 16; i++) r.token[i] = static_cast<uint8_t>(0xF0 + i);
  const std::vector<uint8_t> expected = {
      0x00, 0x00, 0x00, 'O',  'B',  'P',  'S',  0x01,  // magic
      0,    0,    0,    0,    0,    0,    0,    6,     // kind
      0,    0,    0,    0,    0,    0,    0,    2,     // revision
      0,    0,    0,    0,    0,    0,    0,    3,     // state
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,  // due time -2
      0,    0,    0,    0,    0,    0,    0,    2,     // text length
      'h',  'i',                                       // text
      0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
  const std::vector<uint8_t> bytes = encode(r);
  EXPECT_EQ(bytes, expected);
  ASSERT_EQ(bytes.size(), 64u + 2u);
  SendStateRecord back;
  // Revision 2 belongs to slot 1001; any other slot number would make the same bytes corrupt.
  ASSERT_EQ(send_state_checkpoint_decode(bytes.data(), bytes.size(), 1001, &back), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(&back, &r, sizeof r), 0);
}

TEST(SendStateCheckpoint, MalformedPayloadsAreCorrupt) {
  // Offsets in the 66 bytes: magic 0 to 7, kind to 15, revision to 23, state to 31, due time to
  // 39, text length to 47, the text "no" at 48 and 49, then the token. Numbers are big-endian, so
  // their low byte comes last.
  const std::vector<uint8_t> good = encode(record(1, SEND_STATE_GIVEN_UP, "no"));
  struct Case {
    const char* what;
    size_t offset;  // byte to set, or SIZE_MAX to append, or length to cut to below
    int value;
  } cases[] = {
      {"magic", 3, 'X'},          {"kind", 15, 5},          {"state 0", 31, 0},
      {"state 7", 31, 7},         {"revision", 23, 2},      {"text length 512", 46, 2},
      {"NUL in text", 48, 0},     {"upper revision bits", 18, 1},
  };
  // Each case changes one byte of a valid payload. Setting byte 46 to 2 makes the text length 2 *
  // 256 + 2 = 514, above 511; setting byte 18 to 1 makes the revision 2^40 + 1, whose low 32 bits
  // still read 1.
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    bad[c.offset] = static_cast<uint8_t>(c.value);
    SendStateRecord out;
    EXPECT_EQ(send_state_checkpoint_decode(bad.data(), bad.size(), 1000, &out), RESULT_CORRUPT_FILE) << c.what;
  }
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  SendStateRecord out;
  EXPECT_EQ(send_state_checkpoint_decode(longer.data(), longer.size(), 1000, &out), RESULT_CORRUPT_FILE);
  // Tries every shorter length from 0 to 65, so the payload ends once inside each field and at
  // each field border.
  for (size_t cut = 0; cut < good.size(); cut++)
    EXPECT_EQ(send_state_checkpoint_decode(good.data(), cut, 1000, &out), RESULT_CORRUPT_FILE) << cut;
  EXPECT_EQ(send_state_checkpoint_decode(good.data(), good.size(), 1000, &out), RESULT_SUCCESS);
}

class SendStateRecords : public mailtest::MailDbTest {
 protected:
  void SetUp() override {
    MailDbTest::SetUp();
    guid_of(1, guid_);
    // Checkpoints hang on a parent job; without this one the writes below would answer
    // RESULT_NOT_FOUND.
    ASSERT_EQ(parent_create(guid_, "task-1", "request", 7), RESULT_SUCCESS);
  }
  SendStateRecord latest() {
    SendStateRecord r;
    EXPECT_EQ(send_state_record_read(guid_, &r), RESULT_SUCCESS);
    return r;
  }
  int64_t state_rows() { return scalar("SELECT COUNT(*) FROM ombrix_parent_checkpoints WHERE slot >= 1000"); }
  uint8_t guid_[16];
};

TEST_F(SendStateRecords, NothingStoredReadsAsRevisionZero) {
  SendStateRecord r = latest();
  EXPECT_EQ(r.revision, 0);
  EXPECT_EQ(r.state, SEND_STATE_NONE);
}

TEST_F(SendStateRecords, RevisionRule) {
  SendStateRecord two = record(2, SEND_STATE_WAITING, "later");
  // Nothing is stored, so the latest revision counts as 0 and only revision 1 may follow.
  EXPECT_EQ(send_state_record_write(guid_, &two), RESULT_BUSY);
  EXPECT_EQ(state_rows(), 0);
  SendStateRecord one = record(1, SEND_STATE_WAITING, "first");
  ASSERT_EQ(send_state_record_write(guid_, &one), RESULT_SUCCESS);
  ASSERT_EQ(send_state_record_write(guid_, &two), RESULT_SUCCESS);
  SendStateRecord three = record(3, SEND_STATE_QUEUED);
  ASSERT_EQ(send_state_record_write(guid_, &three), RESULT_SUCCESS);
  EXPECT_EQ(send_state_record_write(guid_, &three), RESULT_SUCCESS);  // the same bytes again
  SendStateRecord other_three = record(3, SEND_STATE_QUEUED, "other");
  // Revision 3 equals the stored one and passes the revision check; the refusal comes from the
  // slot, which already holds other bytes.
  EXPECT_EQ(send_state_record_write(guid_, &other_three), RESULT_BUSY);
  EXPECT_EQ(send_state_record_write(guid_, &one), RESULT_BUSY);  // older than the stored one
  SendStateRecord five = record(5, SEND_STATE_RUNNING);
  // Revision 3 is the latest, so 5 would leave a gap at 4.
  EXPECT_EQ(send_state_record_write(guid_, &five), RESULT_BUSY);
  EXPECT_EQ(latest().revision, 3);
  SendStateRecord back;
  ASSERT_EQ(send_state_record_read_revision(guid_, 2, &back), RESULT_SUCCESS);
  EXPECT_STREQ(back.text, "later");
}

TEST_F(SendStateRecords, ArgumentsOutsideTheRules) {
  SendStateRecord r = record(1, SEND_STATE_WAITING);
  memset(r.text, 'x', sizeof r.text);  // no NUL
  EXPECT_EQ(send_state_record_write(guid_, &r), RESULT_INVALID_PARAM);
  for (int state : {0, 7}) {
    SendStateRecord s = record(1, state);
    EXPECT_EQ(send_state_record_write(guid_, &s), RESULT_INVALID_PARAM) << state;
  }
  SendStateRecord zero = record(0, SEND_STATE_QUEUED);
  EXPECT_EQ(send_state_record_write(guid_, &zero), RESULT_INVALID_PARAM);
  SendStateRecord big = record(SEND_STATE_MAX_REVISION, SEND_STATE_QUEUED);
  // 2147482648 still fits in int32_t, so it is the range check that refuses it and not a wrapped
  // value.
  big.revision = SEND_STATE_MAX_REVISION + 1;
  EXPECT_EQ(send_state_record_write(guid_, &big), RESULT_INVALID_PARAM);
  EXPECT_EQ(state_rows(), 0);
}

TEST_F(SendStateRecords, LongestTextRoundTrips) {
  SendStateRecord r = record(1, SEND_STATE_GIVEN_UP);
  // Fills 511 bytes and leaves the last of the 512 for the NUL; the stored payload is then 64 +
  // 511 = 575 bytes.
  memset(r.text, 'y', SEND_STATE_TEXT_MAX);
  r.text[SEND_STATE_TEXT_MAX] = '\0';
  r.due_time = 0;
  ASSERT_EQ(send_state_record_write(guid_, &r), RESULT_SUCCESS);
  EXPECT_EQ(strlen(latest().text), static_cast<size_t>(SEND_STATE_TEXT_MAX));
}

TEST_F(SendStateRecords, NoStopOnceASentIntentExists) {
  // The guid literal has to equal the one guid_of(1) gives the fixture, or the stop below would
  // find no intent and succeed.
  exec("INSERT INTO ombrix_sent_intents (guid, subject, recipients, preview, body, timestamp, recipient_count) "
       "VALUES (x'A5000000000000000000000000000001', 's', 'r', 'p', 'b', 1, 1)");
  SendStateRecord stop = record(1, SEND_STATE_STOPPED);
  EXPECT_EQ(send_state_record_write(guid_, &stop), RESULT_BUSY);
  EXPECT_EQ(state_rows(), 0);
  SendStateRecord wait = record(1, SEND_STATE_WAITING);
  // The intent blocks state 5 alone; a waiting record for the same send is still accepted.
  EXPECT_EQ(send_state_record_write(guid_, &wait), RESULT_SUCCESS);
}

TEST_F(SendStateRecords, StoredRecordsThatDoNotParseReadAsCorrupt) {
  // Slot 1005 holding a record that says revision 4.
  const std::vector<uint8_t> four = encode(record(4, SEND_STATE_WAITING));
  // Goes straight to the checkpoint store, because the record write would never put revision 4 in
  // slot 1005, the slot of revision 6.
  ASSERT_EQ(parent_checkpoint_write(guid_, 1005, four.data(), four.size()), RESULT_SUCCESS);
  SendStateRecord r;
  EXPECT_EQ(send_state_record_read(guid_, &r), RESULT_CORRUPT_FILE);
  // A corrupt latest revision stops every later write.
  SendStateRecord six = record(6, SEND_STATE_WAITING);
  // The write reads the latest revision first and returns that failure before it looks at the
  // revision it was given.
  EXPECT_EQ(send_state_record_write(guid_, &six), RESULT_CORRUPT_FILE);
  EXPECT_EQ(state_rows(), 1);
}

TEST_F(SendStateRecords, OneByteAfterTheTokenReadsAsCorrupt) {
  std::vector<uint8_t> one = encode(record(1, SEND_STATE_WAITING));
  // Slot, revision and fields all agree here, so the single byte left over is the only reason to
  // refuse the payload.
  one.push_back(0);
  ASSERT_EQ(parent_checkpoint_write(guid_, 1000, one.data(), one.size()), RESULT_SUCCESS);
  SendStateRecord r;
  EXPECT_EQ(send_state_record_read(guid_, &r), RESULT_CORRUPT_FILE);
}

TEST_F(SendStateRecords, TwoWritersOfTheSameRevisionOneWins) {
  for (int revision = 1; revision <= 20; revision++) {
    std::atomic<int> ready{0};
    CoreResult results[2];
    std::thread writers[2];
    for (int w = 0; w < 2; w++) {
      // The index is captured by value because the loop changes it while the thread starts;
      // everything else is shared by reference and outlives the joins.
      writers[w] = std::thread([&, w] {
        SendStateRecord r = record(revision, SEND_STATE_WAITING, w == 0 ? "first writer" : "second writer");
        ready++;
        // Both threads spin until the other has arrived, so the two writes start as close together
        // as possible.
        while (ready.load() < 2) {
        }
        results[w] = send_state_record_write(guid_, &r);
      });
    }
    for (auto& t : writers) t.join();
    const int won = (results[0] == RESULT_SUCCESS) + (results[1] == RESULT_SUCCESS);
    const int lost = (results[0] == RESULT_BUSY) + (results[1] == RESULT_BUSY);
    // The lock puts one write after the other. The second finds its own revision already stored,
    // passes the revision check and then fails on the differing text in the slot.
    ASSERT_EQ(won, 1) << revision;
    ASSERT_EQ(lost, 1) << revision;
    SendStateRecord stored = latest();
    EXPECT_EQ(stored.revision, revision);
    EXPECT_STREQ(stored.text, results[0] == RESULT_SUCCESS ? "first writer" : "second writer");
  }
}

}  // namespace
