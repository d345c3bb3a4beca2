/*
 * Checks the credit journal first as bytes, then as files. The byte tests compare encoding and
 * sealing with stored golden files, then hand cut or altered bytes to the decoders and expect a
 * refusal. The file tests work in a fixture wallet and take a journal through save, read, the
 * fallback to its temporary copy and delete, first with a plain wallet and then with an encrypted
 * one. Both groups share one fixed transaction and two fixed targets, which must stay equal to
 * what the golden files hold.
 */
#include "coins/credit_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_file_test_support.h"
#include "core/wire_codec.h"

namespace {

using namespace coin_test;

// The transaction and targets of testdata/make_credit_golden.py.
CreditTxn golden_txn() {
  CreditTxn t;
  // The first byte is (n + 1) * 3, from 3 for node 0 to 75 for node 24, so no two ids are equal.
  // Larger sums wrap: byte 11 of node 24 is 75 + 187 = 262, stored as 6.
  for (int n = 0; n < COIN_NODE_COUNT; ++n)
    for (int j = 0; j < CREDIT_TXN_ID_SIZE; ++j) t.ids[n][j] = static_cast<uint8_t>((n + 1) * 3 + j * 17);
  return t;
}
std::vector<CoinRecord> golden_targets() {
  // The second serial number, 4000000000, is above the signed 32-bit range, so a signed conversion
  // on the way to disk or back would show.
  return {golden_coin(0, 0x00012345, 1, false), golden_coin(6, 4000000000u, 2, false)};
}

// Compares just what a journal record stores. Decoding leaves the other fields zero, so comparing
// whole records could fail on data that was never written.
bool same_target(const CoinRecord& a, const CoinRecord& b) {
  return a.denomination == b.denomination && a.serial_number == b.serial_number && memcmp(a.an, b.an, sizeof a.an) == 0;
}

bool contains(const Bytes& hay, const uint8_t* needle, size_t n) {
  return std::search(hay.begin(), hay.end(), needle, needle + n) != hay.end();
}

// The size is the 408-byte header plus 2 x 405 bytes of records. Encoder and decoder are each held
// against the stored file, so a layout change made in both alike still fails here.
TEST(CreditJournalBytes, PlainGoldenFileOfTwoTargets) {
  const Bytes golden = test_read_bytes(testdata("credit_journal_2.cjournal"));
  ASSERT_EQ(golden.size(), 1218u);
  const CreditTxn txn = golden_txn();
  const std::vector<CoinRecord> targets = golden_targets();
  Bytes out;
  ASSERT_EQ(credit_journal_encode(&txn, targets.data(), 2, &out), RESULT_SUCCESS);
  EXPECT_EQ(out, golden);

  CreditTxn back;
  std::vector<CoinRecord> read;
  ASSERT_EQ(credit_journal_decode(golden.data(), golden.size(), &back, &read), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(&back, &txn, sizeof txn), 0);
  ASSERT_EQ(read.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(same_target(read[i], targets[i]));
}

// With salt and nonce fixed the cipher's output is repeatable, so the sealed bytes can be compared
// whole. The overhead of 44 is salt 16, nonce 12 and tag 16; the magic is 4 bytes in both layouts
// and adds nothing.
TEST(CreditJournalBytes, SealedGoldenFileWithFixedNonce) {
  const Bytes golden = test_read_bytes(testdata("credit_journal_2_sealed.cjournal"));
  const Bytes plain = test_read_bytes(testdata("credit_journal_2.cjournal"));
  ASSERT_EQ(golden.size(), plain.size() + CREDIT_JOURNAL_SEAL_OVERHEAD);
  Bytes sealed;
  ASSERT_EQ(credit_journal_seal(plain, golden_key(), golden_salt(), golden_nonce(), &sealed), RESULT_SUCCESS);
  EXPECT_EQ(sealed, golden);

  Bytes opened;
  ASSERT_EQ(credit_journal_unseal(golden.data(), golden.size(), golden_key(), &opened), RESULT_SUCCESS);
  EXPECT_EQ(opened, plain);
  // No transaction id is in clear.
  const CreditTxn txn = golden_txn();
  for (int n = 0; n < COIN_NODE_COUNT; ++n) EXPECT_FALSE(contains(golden, txn.ids[n], CREDIT_TXN_ID_SIZE)) << n;

  // Another key, or any changed byte (the clear head included), opens nothing.
  uint8_t other[32];
  memcpy(other, golden_key(), 32);
  other[0] ^= 1;
  EXPECT_EQ(credit_journal_unseal(golden.data(), golden.size(), other, &opened), RESULT_FILE_ERROR);
  // One offset for each region: 5 lies in the salt (4-19), 25 in the nonce (20-31), 40 in the
  // ciphertext (from 32) and the last byte in the tag.
  for (size_t at : {size_t{5}, size_t{25}, size_t{40}, golden.size() - 1}) {
    Bytes bent = golden;
    bent[at] ^= 0x40;
    EXPECT_EQ(credit_journal_unseal(bent.data(), bent.size(), golden_key(), &opened), RESULT_FILE_ERROR) << at;
  }
}

TEST(CreditJournalBytes, LimitsAndDamage) {
  const CreditTxn txn = golden_txn();
  // Holds one record more than the limit, so the call with 1,412 targets is refused for its count
  // while its array is really that long.
  std::vector<CoinRecord> many(CREDIT_JOURNAL_MAX_TARGETS + 1, golden_coin(1, 77, 3, false));
  Bytes full;
  ASSERT_EQ(credit_journal_encode(&txn, many.data(), CREDIT_JOURNAL_MAX_TARGETS, &full), RESULT_SUCCESS);
  EXPECT_EQ(full.size(), CREDIT_JOURNAL_HEADER_SIZE + 1411u * CREDIT_JOURNAL_RECORD_SIZE);
  Bytes out;
  EXPECT_EQ(credit_journal_encode(&txn, many.data(), CREDIT_JOURNAL_MAX_TARGETS + 1, &out), RESULT_INVALID_PARAM);
  EXPECT_EQ(credit_journal_encode(&txn, nullptr, 1, &out), RESULT_INVALID_PARAM);
  // A null target pointer is valid when the count is 0; the journal is then the bare header with
  // the ids.
  ASSERT_EQ(credit_journal_encode(&txn, nullptr, 0, &out), RESULT_SUCCESS);
  EXPECT_EQ(out.size(), CREDIT_JOURNAL_HEADER_SIZE);

  const Bytes golden = test_read_bytes(testdata("credit_journal_2.cjournal"));
  // Patches the count field of a full journal that has one spare byte. With 1,411 the spare byte
  // is an ignored tail; with 1,412 the count is over the limit.
  auto with_count = [&](uint32_t count) {
    Bytes b = full;
    b.push_back(0);  // room for a 1,412th record would still be short
    memcpy(b.data() + CREDIT_JOURNAL_COUNT_OFFSET, &count, 4);
    return b;
  };
  const struct {
    const char* what;
    Bytes bytes;
    CoreResult rc;
  } cases[] = {
      {"count 1412", with_count(1412), RESULT_FILE_ERROR},
      {"count 1411", with_count(1411), RESULT_SUCCESS},
      {"short record", Bytes(golden.begin(), golden.end() - 1), RESULT_FILE_ERROR},
      {"short header", Bytes(golden.begin(), golden.begin() + 407), RESULT_FILE_ERROR},
      {"sealed magic", [&] {
         Bytes b = golden;
         memcpy(b.data(), "CJ3E", 4);
         return b;
       }(),
       RESULT_FILE_ERROR},
      {"old magic", [&] {
         Bytes b = golden;
         b[3] = '2';
         return b;
       }(),
       RESULT_FILE_ERROR},
      {"trailing bytes", [&] {
         Bytes b = golden;
         b.push_back(9);
         return b;
       }(),
       RESULT_SUCCESS},
  };
  for (const auto& c : cases) {
    CreditTxn back;
    std::vector<CoinRecord> read;
    EXPECT_EQ(credit_journal_decode(c.bytes.data(), c.bytes.size(), &back, &read), c.rc) << c.what;
    // A refused journal must not hand back part of its targets, even when the first records were
    // whole.
    if (c.rc != RESULT_SUCCESS) {
      EXPECT_TRUE(read.empty()) << c.what;
    }
  }
}

class CreditJournalFile : public WalletFixture {
 protected:
  // Uses EXPECT because a gtest ASSERT returns without a value and cannot stand in a function that
  // returns a string.
  std::string journal(const char* id = "batch-1") {
    char path[512];
    EXPECT_EQ(credit_journal_path(wallet_.c_str(), id, path, sizeof path), RESULT_SUCCESS);
    return path;
  }
  int file_mode(const std::string& path) {
    struct stat st;
    // A missing file gives -1, which equals no permission value, so a mode check fails instead of
    // passing by chance.
    return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
  }
};

TEST_F(CreditJournalFile, PathsAndRefusedIds) {
  EXPECT_EQ(journal("b1"), wallet_ + "/Recovery/b1.cjournal");
  char path[512];
  for (const char* bad : {"", ".hidden", "a/b"})
    EXPECT_EQ(credit_journal_path(wallet_.c_str(), bad, path, sizeof path), RESULT_INVALID_PARAM) << bad;
  // Too small for any wallet path: "/Recovery/b1.cjournal" alone is 21 characters before the
  // terminator.
  char small[16];
  EXPECT_EQ(credit_journal_path(wallet_.c_str(), "b1", small, sizeof small), RESULT_INVALID_PARAM);
  EXPECT_STREQ(small, "");
}

TEST_F(CreditJournalFile, PlainWalletRoundTripOwnerOnlyNoTemporaryLeft) {
  // With the folder gone, the save has to create it, and the 0700 check below sees the mode the
  // journal code gave it.
  std::filesystem::remove_all(wallet_ + "/Recovery");
  const CreditTxn txn = golden_txn();
  const std::vector<CoinRecord> targets = golden_targets();
  const std::string path = journal();
  ASSERT_EQ(credit_journal_save(&txn, path.c_str(), targets.data(), 2), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(path), test_read_bytes(testdata("credit_journal_2.cjournal")));
  EXPECT_EQ(file_mode(path), 0600);
  EXPECT_EQ(file_mode(wallet_ + "/Recovery"), 0700);
  EXPECT_FALSE(exists(path + ".tmp"));

  CreditTxn back;
  std::vector<CoinRecord> read;
  // A ".TMP" ending in any case names the same journal.
  ASSERT_EQ(credit_journal_read((path + ".TmP").c_str(), &back, &read), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(&back, &txn, sizeof txn), 0);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(same_target(read[1], targets[1]));

  // Rewritten without targets, then only the temporary copy left: still read.
  ASSERT_EQ(credit_journal_write(&txn, path.c_str(), nullptr, 0), RESULT_SUCCESS);
  // Leaves the state of a first write that stopped after filling the temporary file but before the
  // rename.
  std::filesystem::rename(path, path + ".tmp");
  LogCapture log;
  ASSERT_EQ(credit_journal_read(path.c_str(), &back, &read), RESULT_SUCCESS);
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(log.contains("credit journal: live file missing, reading tmp"));

  ASSERT_EQ(credit_journal_write(&txn, path.c_str(), targets.data(), 2), RESULT_SUCCESS);
  EXPECT_FALSE(exists(path + ".tmp"));  // the write's temporary file became the journal
  // Plants a leftover beside the live journal, so the delete has two files to remove.
  ASSERT_TRUE(test_write_file(path + ".tmp", "stale"));
  ASSERT_EQ(credit_journal_delete(path.c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(path + ".tmp"));
  EXPECT_EQ(credit_journal_read(path.c_str(), &back, &read), RESULT_NOT_FOUND);
  // Deleting again finds nothing and still succeeds, so a caller may repeat the delete.
  EXPECT_EQ(credit_journal_delete(path.c_str()), RESULT_SUCCESS);
}

TEST_F(CreditJournalFile, EncryptedWalletSealsAndOpensOnlyWhenConfirmed) {
  confirm_session("pw-credit", make_coin(4242, 1), "first.bin");
  const CreditTxn txn = golden_txn();
  const std::vector<CoinRecord> targets = golden_targets();
  const std::string path = journal();
  ASSERT_EQ(credit_journal_save(&txn, path.c_str(), targets.data(), 2), RESULT_SUCCESS);
  const Bytes bytes = test_read_bytes(path);
  ASSERT_EQ(bytes.size(), 1218u + CREDIT_JOURNAL_SEAL_OVERHEAD);
  EXPECT_EQ(memcmp(bytes.data(), CREDIT_JOURNAL_SEALED_MAGIC, 4), 0);
  EXPECT_EQ(file_mode(path), 0600);
  for (int n = 0; n < COIN_NODE_COUNT; ++n) EXPECT_FALSE(contains(bytes, txn.ids[n], CREDIT_TXN_ID_SIZE)) << n;
  // Takes node 3's number of each target as the sample for the records, as the ids above are for
  // the header.
  for (const CoinRecord& t : targets) EXPECT_FALSE(contains(bytes, t.an[3], COIN_AN_SIZE));

  CreditTxn back;
  std::vector<CoinRecord> read;
  ASSERT_EQ(credit_journal_read(path.c_str(), &back, &read), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(&back, &txn, sizeof txn), 0);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(same_target(read[0], targets[0]));

  // Locked: neither read nor written, the file untouched.
  t10_logout();
  EXPECT_EQ(credit_journal_read(path.c_str(), &back, &read), RESULT_LOCKED);
  // The null targets with count 0 are valid arguments, so the refusal comes from the lock. Had the
  // write gone through, the empty journal would differ from the bytes compared next.
  EXPECT_EQ(credit_journal_save(&txn, path.c_str(), nullptr, 0), RESULT_LOCKED);
  EXPECT_EQ(test_read_bytes(path), bytes);
  EXPECT_FALSE(exists(path + ".tmp"));
}

}  // namespace
