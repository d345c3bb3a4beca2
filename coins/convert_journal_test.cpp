// The conversion recovery journal: both layouts against golden files (the
// journal's random bytes fixed), round-trips, limits, truncation, the
// session rule of sealed journals, and publication.
#include "coins/convert_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_file_test_support.h"
#include "coins/t10_session.h"
#include "core/crypto.h"
#include "core/fs_durable.h"
#include "core/wire_codec.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"

namespace {

using coin_test::Bytes;
using coin_test::testdata;

// A counter as the journal's random source: nonces and replaced bytes are
// the same on every run.
void counting_random(uint8_t* out, size_t length, void* user) {
  // The position lives in the caller's counter, so successive draws continue the sequence: the
  // first 25 bytes are 0 to 24 and the next draw starts at 25.
  uint8_t* next = static_cast<uint8_t*>(user);
  for (size_t i = 0; i < length; ++i) out[i] = (*next)++;
}

// Gives each test a wallet, three new coins, two legacy coins and fixed values, with a counter
// that starts at 0 again for every test.
class ConvertJournal : public coin_test::WalletFixture {
 protected:
  void SetUp() override {
    WalletFixture::SetUp();
    convert_journal_test_set_random(counting_random, &counter);
    // Row 3 is 0x30 to 0x3F. The byte wraps at row 16, so rows 16 to 24 repeat rows 0 to 8.
    for (int n = 0; n < 25; ++n)
      for (int i = 0; i < 16; ++i) values[n][i] = (uint8_t)(n * 16 + i);
    for (int i = 0; i < 3; ++i) {
      // Denominations 0, 1 and 2 go with serial numbers 3000001, 3000002 and 3000003, so a coin
      // read from the wrong place shows up.
      CoinRecord c = coin_test::golden_coin((int8_t)i, 3000001u + (uint32_t)i, i + 5, true);
      fresh.push_back(c);
    }
    for (int i = 0; i < 2; ++i) {
      LegacyCoin c;
      memset(&c, 0, sizeof c);
      c.serial_number = 6291456u + (uint32_t)i;  // kinds 0 and 2
      c.kind = i == 0 ? 0 : 2;
      c.generation = 1;
      // The largest byte is 0xA0 + 24 + 45 + 1 = 230, so nothing wraps. The two coins differ by
      // one in every byte, which exposes a swap.
      for (int n = 0; n < 25; ++n)
        for (int b = 0; b < 16; ++b) c.an[n][b] = (uint8_t)(0xA0 + n + b * 3 + i);
      legacy.push_back(c);
    }
  }
  void TearDown() override {
    // The hook holds a pointer to this fixture's counter, so it must be cleared before the fixture
    // is destroyed.
    convert_journal_test_set_random(nullptr, nullptr);
    WalletFixture::TearDown();
  }

  std::string path(const char* id = "batch") {
    char p[FS_PATH_SIZE];
    EXPECT_EQ(convert_journal_path(wallet_.c_str(), id, p, sizeof p), RESULT_SUCCESS);
    return p;
  }
  // Goes through the write gate with generation 1. Only the first `l` legacy coins are written,
  // and `l` may be 0.
  CoreResult save(int l, const char* id = "batch") {
    return convert_journal_save(fresh.data(), (int)fresh.size(), values, wallet_.c_str(), id, legacy.data(), l, 1);
  }
  // Compares with the golden file (OMBRIX_UPDATE_GOLDEN=1 rewrites it).
  void expect_golden(const char* name, const Bytes& bytes) {
    // An update run rewrites the file and then still compares, which also checks that it was
    // written correctly.
    if (getenv("OMBRIX_UPDATE_GOLDEN") != nullptr) {
      ASSERT_TRUE(test_write_file(testdata(name), std::string(bytes.begin(), bytes.end())));
    }
    EXPECT_EQ(test_read_bytes(testdata(name)), bytes) << name;
  }
  // Confirmed session whose held key is the golden one (fixed salt).
  void confirm_with_golden_key() {
    // This also leaves a Type 10 file in the wallet, which keeps its journals sealed after a
    // logout. The golden key and salt are set afterwards, so they are the ones the journal is
    // sealed with.
    confirm_session("pw", coin_test::make_coin(777), "first.bin");
    ASSERT_EQ(t10_key_set(coin_test::golden_key(), coin_test::golden_salt()), RESULT_SUCCESS);
    ASSERT_TRUE(t10_session_is_confirmed());
  }

  // Frees whatever a load handed out, so a test can stop at a failed assertion without leaking.
  struct Loaded {
    CoreResult rc;
    CoinRecord* fresh = nullptr;
    int n = 0;
    uint8_t values[25][16];
    LegacyCoin* legacy = nullptr;
    int l = 0;
    uint8_t generation = 0;
    ~Loaded() {
      convert_new_coins_free(fresh, n);
      if (legacy) legacy_coins_free(legacy, (size_t)l);
    }
  };
  void load(const std::string& p, Loaded* out, bool want_legacy = true) {
    out->rc = convert_journal_load(p.c_str(), &out->fresh, &out->n, out->values, want_legacy ? &out->legacy : nullptr,
                                   &out->l, &out->generation);
  }

  uint8_t counter = 0;
  uint8_t values[25][16];
  std::vector<CoinRecord> fresh;
  std::vector<LegacyCoin> legacy;
};

TEST_F(ConvertJournal, PlainLayoutsMatchTheirGoldenFilesAndRoundTrip) {
  for (int l : {0, 2}) {
    SCOPED_TRACE(l);
    const char* id = l ? "with_legacy" : "plain";
    ASSERT_EQ(save(l, id), RESULT_SUCCESS);
    const Bytes bytes = test_read_bytes(path(id));
    // 404 + 1290 = 1694 bytes without legacy coins; the tail adds 9 + 810 = 819, which makes 2513.
    ASSERT_EQ(bytes.size(), 404 + 430 * 3 + (l ? 9 + 405 * 2 : 0));
    EXPECT_EQ(bytes[0], 3);       // N, little-endian
    EXPECT_EQ(bytes[404], 0xC1);  // first serial 3000001 = 0x2DC6C1, little-endian
    if (l) {
      EXPECT_EQ(memcmp(&bytes[404 + 430 * 3], "JV2!", 4), 0);
    }
    expect_golden(l ? "convert_journal_plain_legacy.bin" : "convert_journal_plain.bin", bytes);
    struct stat st;
    ASSERT_EQ(stat(path(id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((wallet_ + "/Recovery").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Loaded got;
    load(path(id), &got);
    ASSERT_EQ(got.rc, RESULT_SUCCESS);
    ASSERT_EQ(got.n, 3);
    EXPECT_EQ(memcmp(got.values, values, sizeof values), 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got.fresh[i].serial_number, fresh[i].serial_number);
      EXPECT_EQ(memcmp(got.fresh[i].an, fresh[i].an, sizeof fresh[i].an), 0);
      // A plain journal returns the statuses as they were saved, unlike a sealed one.
      EXPECT_EQ(memcmp(got.fresh[i].node_status, fresh[i].node_status, 25), 0);
    }
    ASSERT_EQ(got.l, l);  // no tail: none and RESULT_SUCCESS
    if (l) {
      EXPECT_EQ(got.generation, 1);
      EXPECT_EQ(got.legacy[1].kind, 2);
      EXPECT_EQ(memcmp(got.legacy[1].an, legacy[1].an, sizeof legacy[1].an), 0);
    }
  }
  // The temporary file is removed after publication and the ".publish" copy is renamed away, so
  // neither name may remain.
  EXPECT_FALSE(coin_test::exists(path("plain") + ".tmp"));
  EXPECT_FALSE(coin_test::exists(path("plain") + ".publish"));
}

TEST_F(ConvertJournal, SealedLayoutMatchesItsGoldenFileAndLoadsOnlyWhenConfirmed) {
  confirm_with_golden_key();
  ASSERT_EQ(save(2), RESULT_SUCCESS);
  const Bytes bytes = test_read_bytes(path());
  // The parts are 650 for the head with the values block, 15 for three entries and 1224 for two
  // legacy blocks, 1889 in all.
  ASSERT_EQ(bytes.size(), 650 + 5 * 3 + 612 * 2);
  EXPECT_EQ(memcmp(bytes.data(), "JV3!", 4), 0);
  EXPECT_EQ(be_get32(&bytes[4]), 3u);
  EXPECT_EQ(be_get32(&bytes[8]), 2u);
  EXPECT_EQ(bytes[12], 1);
  for (int n = 0; n < 25; ++n) EXPECT_EQ(bytes[13 + n], values[n][7]);
  EXPECT_EQ(bytes[38], TYPE10_FILE_TYPE);
  // Skips the first 5-byte entry and the denomination of the second, which lands on the second
  // coin's serial number.
  EXPECT_EQ(be_get32(&bytes[650 + 5 + 1]), 3000002u);
  // The values appear nowhere in clear.
  const std::string all(bytes.begin(), bytes.end());
  // Searches for the whole 16-byte row, since its byte 7 alone, 0x37, does stand in the clear
  // head.
  EXPECT_EQ(all.find(std::string((const char*)values[3], 16)), std::string::npos);
  expect_golden("convert_journal_sealed.bin", bytes);

  Loaded got;
  load(path(), &got);
  ASSERT_EQ(got.rc, RESULT_SUCCESS);
  EXPECT_EQ(memcmp(got.values, values, sizeof values), 0);  // byte 7s from the clear bytes
  ASSERT_EQ(got.n, 3);
  EXPECT_EQ(got.fresh[2].denomination, 2);
  EXPECT_EQ(got.fresh[2].node_status[24], COIN_NODE_STATUS_AUTHENTIC_UNTRIED);
  // Works out one derived number by hand: MD5 over the denomination, the big-endian serial number
  // and bytes 5 to 15 of the node's value, 1 + 4 + 11 = 16 bytes. Byte 7 is among them, 0x87 for
  // node 24, so the check fails if the load does not restore it.
  uint8_t md5_in[16] = {2};
  be_put32(md5_in + 1, 3000003);
  memcpy(md5_in + 5, values[24] + 5, 11);
  uint8_t want[16];
  crypto_md5_raw(md5_in, 16, want);
  EXPECT_EQ(memcmp(got.fresh[2].an[24], want, 16), 0);
  ASSERT_EQ(got.l, 2);
  EXPECT_EQ(got.legacy[0].serial_number, 6291456u);
  EXPECT_EQ(memcmp(got.legacy[1].an, legacy[1].an, sizeof legacy[1].an), 0);

  // Locked: RESULT_LOCKED, for reading and for writing, nothing touched.
  t10_logout();
  Loaded locked;
  load(path(), &locked);
  EXPECT_EQ(locked.rc, RESULT_LOCKED);
  EXPECT_EQ(locked.fresh, nullptr);
  // The key is gone, but the wallet's Type 10 file still calls for the sealed layout, so the write
  // is refused and no plain journal appears.
  EXPECT_EQ(save(2, "other"), RESULT_LOCKED);
  EXPECT_FALSE(coin_test::exists(path("other")));
  EXPECT_EQ(test_read_bytes(path()), bytes);
}

// A wallet holding one Type 10 file is sealed even with no key in memory
// (and then, locked, cannot be written).
TEST_F(ConvertJournal, Type10FileMeansSealed) {
  confirm_with_golden_key();
  bool found = false;
  ASSERT_EQ(wallet_has_type10_files(wallet_.c_str(), &found), RESULT_SUCCESS);
  EXPECT_TRUE(found);
  t10_logout();
  EXPECT_FALSE(t10_key_is_held());
  EXPECT_EQ(save(0), RESULT_LOCKED);
}

TEST_F(ConvertJournal, LimitsAndTruncation) {
  test_quiet_log();
  // L = 1411 is written; 1412 is refused.
  legacy.resize(1412, legacy[0]);
  EXPECT_EQ(save(1411), RESULT_SUCCESS);
  EXPECT_EQ(save(1412, "too_many"), RESULT_INVALID_PARAM);
  EXPECT_FALSE(coin_test::exists(path("too_many")));
  // The absent legacy array is valid with a count of 0, so only the empty list of new coins can
  // cause the refusal.
  EXPECT_EQ(convert_journal_save(fresh.data(), 0, values, wallet_.c_str(), "none", nullptr, 0, 1),
            RESULT_INVALID_PARAM);
  EXPECT_EQ(save(0, "../escape"), RESULT_INVALID_PARAM);

  // Truncated anywhere before the end of the new coins: RESULT_CORRUPT_FILE.
  ASSERT_EQ(save(0, "cut"), RESULT_SUCCESS);
  const Bytes whole = test_read_bytes(path("cut"));
  // 0 and 3 are too short even for the magic, 404 keeps the head but no record, and the last cut
  // takes one byte from the third record.
  for (size_t keep : {size_t(0), size_t(3), size_t(404), whole.size() - 1}) {
    SCOPED_TRACE(keep);
    ASSERT_TRUE(test_write_file(path("cut"), std::string(whole.begin(), whole.begin() + (long)keep)));
    Loaded got;
    load(path("cut"), &got);
    EXPECT_EQ(got.rc, RESULT_CORRUPT_FILE);
  }
  // A count above the limit (a plain file that starts "JV3!" would be one).
  Bytes big = whole;
  // The little-endian count becomes 0x0F4241 = 1,000,001, one above the limit; the fourth byte is
  // already 0.
  big[0] = 0x41;
  big[1] = 0x42;
  big[2] = 0x0F;
  ASSERT_TRUE(test_write_file(path("cut"), std::string(big.begin(), big.end())));
  Loaded got;
  load(path("cut"), &got);
  EXPECT_EQ(got.rc, RESULT_CORRUPT_FILE);
  // A malformed tail is no failure: no legacy coins.
  ASSERT_EQ(save(2, "tail"), RESULT_SUCCESS);
  Bytes tail = test_read_bytes(path("tail"));
  // One byte short, so the tail's two records no longer fit, while the new coins before it stay
  // whole.
  tail.resize(tail.size() - 1);
  ASSERT_TRUE(test_write_file(path("tail"), std::string(tail.begin(), tail.end())));
  Loaded cut_tail;
  load(path("tail"), &cut_tail);
  EXPECT_EQ(cut_tail.rc, RESULT_SUCCESS);
  EXPECT_EQ(cut_tail.l, 0);
}

TEST_F(ConvertJournal, SealedTruncatedLoadsCorrupt) {
  confirm_with_golden_key();
  ASSERT_EQ(save(2), RESULT_SUCCESS);
  const Bytes whole = test_read_bytes(path());
  // 20 ends inside the head, 649 is one byte short of the values block's end, and the last cut
  // falls in the final legacy block. In a sealed journal that last one fails the load, where a
  // plain journal would just drop its legacy coins.
  for (size_t keep : {size_t(20), size_t(649), whole.size() - 1}) {
    SCOPED_TRACE(keep);
    ASSERT_TRUE(test_write_file(path(), std::string(whole.begin(), whole.begin() + (long)keep)));
    Loaded got;
    load(path(), &got);
    EXPECT_EQ(got.rc, RESULT_CORRUPT_FILE);
  }
}

TEST_F(ConvertJournal, PublishAndDelete) {
  LogCapture log;
  const std::string p = path();
  ASSERT_EQ(save(0), RESULT_SUCCESS);
  // A stale ".publish" copy blocks publication: RESULT_FILE_ERROR, the old
  // journal stays.
  ASSERT_TRUE(test_write_file(p + ".publish", "stale"));
  // Any source path will do, and the content is not checked, so three plain letters are enough to
  // see which file ends up under the journal's name.
  ASSERT_TRUE(test_write_file(p + ".tmp2", "new"));
  EXPECT_EQ(convert_journal_publish((p + ".tmp2").c_str(), p.c_str()), RESULT_FILE_ERROR);
  EXPECT_EQ(test_read_bytes(p).size(), 404u + 430 * 3);
  std::remove((p + ".publish").c_str());
  EXPECT_EQ(convert_journal_publish((p + ".tmp2").c_str(), p.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(p), Bytes({'n', 'e', 'w'}));
  EXPECT_FALSE(coin_test::exists(p + ".tmp2"));

  convert_journal_delete(wallet_.c_str(), "batch");
  EXPECT_FALSE(coin_test::exists(p));
  EXPECT_TRUE(log.contains("Deleted recovery journal"));
  log.clear();
  // A second delete finds nothing to remove, so it must not log a deletion.
  convert_journal_delete(wallet_.c_str(), "batch");
  EXPECT_FALSE(log.contains("Deleted recovery journal"));
}

}  // namespace
