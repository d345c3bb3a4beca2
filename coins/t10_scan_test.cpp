// The keyless wallet scan, the boot check and key confirmation, over real
// wallet folders, with stand-in detect providers.
#include "coins/t10_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_file_test_support.h"
#include "coins/locker_journal.h"
#include "coins/session_check.h"
#include "core/coin_status.h"

namespace {

using namespace coin_test;

// Two fixed salts, so a test can seal several coins under one salt and check that distinct salts
// are counted, not files.
uint8_t kSaltA[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
uint8_t kSaltB[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};

// Fixture for the scan tests. Files go straight to disk as raw bytes through the test writer
// rather than coin_file_save, so a test can place damaged, empty or sealed files whatever the
// session would allow.
class T10Scan : public WalletFixture {
 protected:
  void put(int folder_index, const std::string& name, const Bytes& bytes) {
    test_write_file(folder(folder_index) + "/" + name, bytes);
  }
  // Builds an interim-encrypted file from an ordinary one-coin plaintext encoding by setting byte
  // 5 to 1. That single byte moves the file from plaintext_count to legacy_count; the body stays
  // as it was, which is enough for a scan that does not decrypt.
  Bytes interim() {
    Bytes b = tkv3(make_coin(50));
    b[5] = 1;
    return b;
  }
  // Encodes two coins into one well-formed file. The scan must leave it out of every count, so
  // adding it to a wallet changes neither the totals nor the fingerprint.
  Bytes multi() {
    std::vector<CoinRecord> coins = {make_coin(60), make_coin(61)};
    Bytes b(coin_tkv3_multi_size(2));
    EXPECT_EQ(coin_tkv3_multi_encode(coins.data(), 2, b.data(), b.size()), RESULT_SUCCESS);
    return b;
  }
};

// Recomputes one wallet's fingerprint independently. The path bytes are folded in one at a time,
// then each count as a whole 64-bit value in the fixed order plaintext, Type 10, interim. The
// constants are repeated as literals so that a change to the header's values fails here. The
// unsigned char keeps path bytes above 127 from being sign-extended before the XOR.
uint64_t expected_fingerprint(const std::string& wallet, uint64_t plain, uint64_t type10, uint64_t legacy) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (unsigned char c : wallet) h = (h ^ c) * 0x100000001B3ull;
  h = (h ^ plain) * 0x100000001B3ull;
  h = (h ^ type10) * 0x100000001B3ull;
  h = (h ^ legacy) * 0x100000001B3ull;
  return h;
}

// ---------------------------------------------------------------------------
// Scan

TEST_F(T10Scan, CountsEveryKindOfFile) {
  put(WALLET_FOLDER_BANK, "plain.bin", tkv3(make_coin(1)));
  put(WALLET_FOLDER_FRACKED, "plain2.bin", tkv3(make_coin(2)));
  put(WALLET_FOLDER_BANK, "legacy.bin", interim());
  put(WALLET_FOLDER_BANK, "multi.bin", multi());  // not counted
  put(WALLET_FOLDER_LIMBO, "a.bin", seal(make_coin(3), golden_key(), kSaltA));
  put(WALLET_FOLDER_SUSPECT, "b.bin", seal(make_coin(4), golden_key(), kSaltA));  // same salt
  put(WALLET_FOLDER_PENDING, "c.bin", seal(make_coin(5), golden_key(), kSaltB));
  // A Type 10 file is 612 bytes, so dropping one leaves 611: still recognisable by its start, but
  // counted as corrupt instead of being ignored like junk.bin.
  Bytes short10 = seal(make_coin(6), golden_key(), kSaltA);
  short10.pop_back();
  put(WALLET_FOLDER_BANK, "short.bin", short10);  // corrupt
  Bytes flipped = seal(make_coin(7), golden_key(), kSaltA);
  // The length stays right and only one bit changes, so this file can be told from a valid one
  // only by a check over its content that works without the key.
  flipped[100] ^= 1;
  put(WALLET_FOLDER_GRADE, "flipped.bin", flipped);         // corrupt
  put(WALLET_FOLDER_BANK, "junk.bin", {0x01, 0x02, 0x03});  // no header: not counted
  // Not looked at: other names, hidden files, folders outside the scan.
  put(WALLET_FOLDER_BANK, "upper.BIN", seal(make_coin(8), golden_key(), kSaltA));
  put(WALLET_FOLDER_BANK, ".hidden.bin", seal(make_coin(9), golden_key(), kSaltA));
  put(WALLET_FOLDER_BANK, "note.txt", {0x0A});
  put(WALLET_FOLDER_EXPORT, "e.bin", seal(make_coin(10), golden_key(), kSaltA));
  put(WALLET_FOLDER_RECEIPTS, "r.bin", Bytes(20, 0x0A));

  T10ScanResult result;
  char first[WALLET_PATH_SIZE];
  ASSERT_EQ(t10_scan_wallet_files(nullptr, &result, first, sizeof first), RESULT_SUCCESS);
  EXPECT_TRUE(result.complete);
  // Expected totals: Type 10 is a, b and c; plaintext is plain and plain2; corrupt is short and
  // flipped. The three valid sealed files use two salts, because a and b share kSaltA.
  EXPECT_EQ(result.type10_count, 3u);
  EXPECT_EQ(result.plaintext_count, 2u);
  EXPECT_EQ(result.legacy_count, 1u);
  EXPECT_EQ(result.corrupt_count, 2u);
  EXPECT_EQ(result.salt_count, 2u);
  // The arguments are 2 plaintext, 3 Type 10 and 1 interim. The two corrupt files have no part in
  // the fingerprint, so a change in damaged files alone would not move it.
  EXPECT_EQ(result.fingerprint, expected_fingerprint(wallet_, 2, 3, 1));
  // Limbo comes before Suspect and Pending in the scan order.
  EXPECT_EQ(std::string(first), folder(WALLET_FOLDER_LIMBO) + "/a.bin");
  uint8_t salt[16];
  // Reading the salt back through the returned path shows that the path is whole and names a file
  // that passes the validity check.
  EXPECT_EQ(coin_type10_read_salt_checked(first, salt), RESULT_SUCCESS);

  // A short path buffer gets a cut path, not an overflow.
  char tiny[8];
  // Eight bytes hold seven characters and the terminator, hence the length of 7. The scan still
  // succeeds: a cut path is not an error.
  ASSERT_EQ(t10_scan_wallet_files(nullptr, &result, tiny, sizeof tiny), RESULT_SUCCESS);
  EXPECT_EQ(strlen(tiny), 7u);
  EXPECT_EQ(t10_scan_wallet_files(nullptr, nullptr, nullptr, 0), RESULT_INVALID_PARAM);
}

TEST_F(T10Scan, FilterAndFingerprintAcrossWallets) {
  const std::string second = dir_ + "/Wallets/Second";
  ASSERT_EQ(wallet_create_folders(second.c_str()), RESULT_SUCCESS);
  ASSERT_EQ(wallet_registry_add(second.c_str(), 0), RESULT_SUCCESS);
  put(WALLET_FOLDER_BANK, "p.bin", tkv3(make_coin(1)));
  test_write_file(second + "/Bank/t.bin", seal(make_coin(2), golden_key(), kSaltA));

  T10ScanResult all, one;
  ASSERT_EQ(t10_scan_wallet_files(nullptr, &all, nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(all.type10_count, 1u);
  EXPECT_EQ(all.plaintext_count, 1u);
  // Wallet fingerprints are combined by XOR, so the order in which wallets are visited does not
  // matter. Each part includes its wallet's path, so the same counts in two different wallets do
  // not simply cancel out.
  EXPECT_EQ(all.fingerprint, expected_fingerprint(wallet_, 1, 0, 0) ^ expected_fingerprint(second, 0, 1, 0));

  ASSERT_EQ(t10_scan_wallet_files(wallet_.c_str(), &one, nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(one.type10_count, 0u);
  EXPECT_EQ(one.plaintext_count, 1u);
  // The filter is resolved like registered paths.
  ASSERT_EQ(t10_scan_wallet_files((second + "/../Second/").c_str(), &one, nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(one.type10_count, 1u);
  EXPECT_EQ(one.plaintext_count, 0u);
  ASSERT_EQ(t10_scan_wallet_files("/not/registered", &one, nullptr, 0), RESULT_SUCCESS);
  // A filter that matches no wallet is not an error: the scan succeeds, counts nothing and calls
  // itself complete, and the fingerprint keeps the empty XOR value 0. A caller cannot tell a
  // mistyped path from an empty result by the return code.
  EXPECT_EQ(one.type10_count + one.plaintext_count, 0u);
  EXPECT_TRUE(one.complete);
  EXPECT_EQ(one.fingerprint, 0u);

  // Any counted change moves the fingerprint.
  put(WALLET_FOLDER_FRACKED, "p2.bin", tkv3(make_coin(3)));
  T10ScanResult after;
  ASSERT_EQ(t10_scan_wallet_files(nullptr, &after, nullptr, 0), RESULT_SUCCESS);
  EXPECT_NE(after.fingerprint, all.fingerprint);
}

TEST_F(T10Scan, MissingFoldersAreCompleteUnreadableOnesAreNot) {
  // A folder that does not exist can hide no coins, so its absence leaves the scan complete. The
  // next step puts a regular file at the same path, which exists but cannot be listed, and that
  // must make the scan incomplete.
  std::filesystem::remove_all(folder(WALLET_FOLDER_FRACKED));
  T10ScanResult result;
  ASSERT_EQ(t10_scan_wallet_files(nullptr, &result, nullptr, 0), RESULT_SUCCESS);
  EXPECT_TRUE(result.complete);

  // A scan folder that exists but cannot be opened as a folder.
  test_write_file(folder(WALLET_FOLDER_FRACKED), Bytes{1});
  ASSERT_EQ(t10_scan_wallet_files(nullptr, &result, nullptr, 0), RESULT_SUCCESS);
  EXPECT_FALSE(result.complete);
  // The counts start at 9 so that a 0 afterwards proves the call wrote the output even though it
  // returned an error.
  uint32_t type10 = 9, plain = 9, legacy = 9;
  EXPECT_EQ(t10_scan_summary(&type10, &plain, &legacy), RESULT_ERROR);
  EXPECT_EQ(type10, 0u);

  // The cache fails closed: "Type 10 files exist".
  t10_encrypted_cache_invalidate();
  {
    LogCapture log;
    EXPECT_EQ(t10_refresh_encrypted_cache(), RESULT_ERROR);
    EXPECT_TRUE(log.contains("refresh_encrypted_cache incomplete scan — cache forced TRUE (fail closed)"));
  }
  // The refresh reported an error, yet the cache is valid and answers true. Failing closed means
  // storing the cautious answer, so the gate refuses plaintext writes instead of treating the
  // wallet as unencrypted.
  EXPECT_TRUE(t10_encrypted_cache_is_valid());
  EXPECT_TRUE(t10_wallet_has_encrypted_files());
  EXPECT_EQ(wallet_gate_check(), RESULT_LOCKED);
  // Returns to the missing-folder state already shown to be complete, so the next incomplete
  // result can come only from the dangling link.
  std::filesystem::remove(folder(WALLET_FOLDER_FRACKED));

  // A coin file that cannot be opened (a dangling link) likewise.
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), bank("gone.bin").c_str()), 0);
  ASSERT_EQ(t10_scan_wallet_files(nullptr, &result, nullptr, 0), RESULT_SUCCESS);
  EXPECT_FALSE(result.complete);
}

// An empty coin file and a FIFO named like one hold no coin: the scan stays
// complete, plaintext writes go on, and a gate user never waits on the FIFO.
TEST_F(T10Scan, EmptyFileAndFifoLockNothing) {
  put(WALLET_FOLDER_BANK, "p.bin", tkv3(make_coin(1)));
  put(WALLET_FOLDER_BANK, "empty.bin", {});
  const std::string fifo = bank("pipe.bin");
  // A plain open of a FIFO for reading blocks until some process opens it for writing. Nothing
  // here does, so a scan that opened it that way would hang while holding the gate's mutex.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // Two threads use the gate (each write enters it and, with the cache
  // invalid, scans under the gate's mutex). Bounded wait: a thread stuck in
  // the FIFO's open is freed by opening its write end, then joined.
  t10_encrypted_cache_invalidate();
  std::atomic<int> done{0};
  // Each thread writes only its own element, and the elements are read only after the joins, so no
  // further locking is needed.
  CoreResult rc[2] = {RESULT_ERROR, RESULT_ERROR};
  std::vector<std::thread> users;
  for (int i = 0; i < 2; ++i)
    users.emplace_back([&, i] {
      CoinRecord coin = make_coin(10 + (uint32_t)i);
      rc[i] = coin_file_save(bank("w" + std::to_string(i) + ".bin").c_str(), &coin);
      ++done;
    });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Must be taken before the rescue loop, which runs until both threads are done and would make a
  // later reading true even after a hang.
  const bool finished = done.load() == 2;
  while (done.load() < 2) {  // rescue a hung scan so the test can end
    // With O_NONBLOCK, opening the write end fails at once when nobody is reading, so the rescue
    // itself cannot hang. When it succeeds, it releases the blocked reader, and the close then
    // gives that reader end of file. The loop repeats because the second thread may block after
    // the first is freed.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The joins come before any ASSERT. A failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the whole process.
  for (std::thread& t : users) t.join();
  ASSERT_TRUE(finished) << "a gate user hung on the FIFO";
  EXPECT_EQ(rc[0], RESULT_SUCCESS);
  EXPECT_EQ(rc[1], RESULT_SUCCESS);

  LogCapture log;
  T10ScanResult result;
  ASSERT_EQ(t10_scan_wallet_files(nullptr, &result, nullptr, 0), RESULT_SUCCESS);
  EXPECT_TRUE(result.complete);
  // Three plaintext coins: p.bin and the two files the threads saved, w0.bin and w1.bin.
  EXPECT_EQ(result.plaintext_count, 3u);
  EXPECT_EQ(result.corrupt_count, 0u);
  EXPECT_TRUE(log.contains("scan skipped an empty coin file"));
  EXPECT_TRUE(log.contains("scan skipped a coin name that is not a regular file"));
  EXPECT_FALSE(t10_boot_scan());
  EXPECT_EQ(wallet_gate_check(), RESULT_SUCCESS);
}

TEST_F(T10Scan, CountsAndSummaryStoreTheCache) {
  put(WALLET_FOLDER_BANK, "p.bin", tkv3(make_coin(1)));
  put(WALLET_FOLDER_BANK, "l.bin", interim());
  t10_encrypted_cache_invalidate();
  uint32_t type10 = 9, plain = 9, legacy = 9;
  ASSERT_EQ(t10_scan_summary(&type10, &plain, &legacy), RESULT_SUCCESS);
  EXPECT_EQ(type10, 0u);
  EXPECT_EQ(plain, 1u);
  EXPECT_EQ(legacy, 1u);
  EXPECT_TRUE(t10_encrypted_cache_is_valid());
  // An interim-encrypted file does not make the cache answer true, although the same file does
  // lock the boot check. The two answers follow different rules and must not be swapped for one
  // another.
  EXPECT_FALSE(t10_wallet_has_encrypted_files());

  put(WALLET_FOLDER_BANK, "t.bin", seal(make_coin(2), golden_key(), kSaltA));
  T10ScanResult result;
  ASSERT_EQ(t10_scan_counts(&result), RESULT_SUCCESS);
  EXPECT_EQ(result.type10_count, 1u);
  // The sealed file was written behind the session's back. The complete scan stored by
  // t10_scan_counts is what turns the cached answer from false to true and brings the salt count
  // to 1.
  EXPECT_TRUE(t10_wallet_has_encrypted_files());
  EXPECT_EQ(t10_salt_count(), 1);
  EXPECT_EQ(t10_scan_counts(nullptr), RESULT_INVALID_PARAM);
}

// ---------------------------------------------------------------------------
// Boot check

TEST_F(T10Scan, BootCheck) {
  struct Case {
    const char* what;
    // An empty file name stands for a dangling link in place of a file, which the loop below
    // creates as gone.bin.
    std::vector<std::pair<std::string, Bytes>> bank_files;
    bool locked;
    const char* line;
  } cases[] = {
      {"plaintext only",
       {{"p.bin", tkv3(make_coin(1))}},
       false,
       "BOOT: encrypted=0 plaintext=1 legacy=0 corrupt=0 complete=1 locked=0"},
      {"one interim-encrypted file",
       {{"p.bin", tkv3(make_coin(1))}, {"l.bin", interim()}},
       true,
       "BOOT: encrypted=0 plaintext=1 legacy=1 corrupt=0 complete=1 locked=1"},
      {"a 611-byte Type 10 file",
       {{"c.bin",
         [] {
           Bytes b = seal(make_coin(2), golden_key(), kSaltA);
           b.pop_back();
           return b;
         }()}},
       true,
       "BOOT: encrypted=0 plaintext=0 legacy=0 corrupt=1 complete=1 locked=1"},
      {"a Type 10 file",
       {{"t.bin", seal(make_coin(3), golden_key(), kSaltA)}},
       true,
       "BOOT: encrypted=1 plaintext=0 legacy=0 corrupt=0 complete=1 locked=1"},
      {"an unreadable file", {{"", {}}}, true, "complete=0 locked=1"},
  };
  for (const Case& c : cases) {
    // Empties the folder for each case, so the exact counts in the expected log line cover only
    // that case's files.
    std::filesystem::remove_all(folder(WALLET_FOLDER_BANK));
    std::filesystem::create_directory(folder(WALLET_FOLDER_BANK));
    for (const auto& [name, bytes] : c.bank_files) {
      if (name.empty())
        ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), bank("gone.bin").c_str()), 0);
      else
        test_write_file(bank(name), bytes);
    }
    LogCapture log;
    EXPECT_EQ(t10_boot_scan(), c.locked) << c.what;
    EXPECT_EQ(t10_boot_is_locked(), c.locked) << c.what;
    EXPECT_TRUE(log.contains(c.line)) << c.what;
    EXPECT_TRUE(t10_encrypted_cache_is_valid()) << c.what;
  }
  // The last case leaves the flag set. Clearing it changes the stored answer without another scan,
  // although the unreadable link is still in the wallet.
  t10_boot_locked_clear();
  EXPECT_FALSE(t10_boot_is_locked());
}

// An encrypted wallet whose coins were all spent keeps its session check
// record: the scan reports it with its salt, the boot check locks and the
// cache counts the wallet as encrypted, so no coin is written in plaintext. A
// record that cannot be read makes the scan incomplete; a file that is not a
// sealed record proves nothing and locks nothing.
TEST_F(T10Scan, ASessionCheckRecordKeepsAnEmptiedWalletEncrypted) {
  confirm_session("pw", make_coin(3), "1 Tavisk #3.bin");
  uint8_t salt[T10_SALT_SIZE];
  // The salt is taken from the coin file while it still exists, to compare later with the salt the
  // scan reads from the check record.
  ASSERT_EQ(coin_type10_read_salt(bank("1 Tavisk #3.bin").c_str(), salt), RESULT_SUCCESS);
  session_check_write_all();
  std::string record;
  ASSERT_EQ(recovery_journal_path(wallet_.c_str(), SESSION_CHECK_NAME, &record), RESULT_SUCCESS);
  const Bytes sealed = test_read_bytes(record);
  ASSERT_FALSE(sealed.empty());
  std::filesystem::remove(bank("1 Tavisk #3.bin"));  // spent
  t10_logout();

  // Starts with the same four letters as a journal, but its kind byte marks it as plain, so it is
  // no evidence of an encrypted wallet.
  Bytes plain = {'O', 'B', 'R', 'J', RECOVERY_JOURNAL_PLAIN, 'x'};
  // Keeps the head and only 8 bytes after it, so the file starts like a sealed record but has no
  // complete salt to report.
  Bytes cut(sealed.begin(), sealed.begin() + RECOVERY_JOURNAL_HEAD + 8);
  struct Case {
    const char* what;
    Bytes bytes;  // empty: a link to itself, which cannot be opened
    uint32_t counted;
    bool complete;
    bool locked;
  } cases[] = {
      {"the sealed record", sealed, 1, true, true},
      {"a plain record", plain, 0, true, false},
      {"a sealed record cut inside its salt", cut, 0, true, false},
      {"an unreadable record", {}, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes whatever the previous case left. For the self-link this deletes the link itself and
    // does not follow it.
    std::filesystem::remove(record);
    if (c.bytes.empty())
      ASSERT_EQ(symlink(record.c_str(), record.c_str()), 0);
    else
      test_write_file(record, c.bytes);
    T10ScanResult result;
    ASSERT_EQ(t10_scan_wallet_files(nullptr, &result, nullptr, 0), RESULT_SUCCESS);
    EXPECT_EQ(result.complete, c.complete);
    // A check record is reported in check_records and never as a Type 10 file, so code that looks
    // only at type10_count would take this wallet for an unencrypted one.
    EXPECT_EQ(result.type10_count, 0u);
    EXPECT_EQ(result.check_records, c.counted);
    if (c.counted > 0) {
      EXPECT_EQ(memcmp(result.check_salt, salt, sizeof salt), 0);
    }
    {
      LogCapture log;
      EXPECT_EQ(t10_boot_scan(), c.locked);
      EXPECT_TRUE(log.contains(c.locked ? "locked=1" : "locked=0"));
    }
    EXPECT_EQ(t10_wallet_has_encrypted_files(), c.locked);
    CoinRecord coin = make_coin(4);
    // After the logout no key is held, so a locked wallet must refuse the save and leave no file.
    // In the two unlocked cases the coin is really written.
    EXPECT_EQ(coin_file_save(bank("1 Tavisk #4.bin").c_str(), &coin), c.locked ? RESULT_LOCKED : RESULT_SUCCESS);
    EXPECT_EQ(exists(bank("1 Tavisk #4.bin")), !c.locked);
    // Takes away the coin an unlocked case wrote, so the next case again starts from a wallet
    // without coins. Nothing happens if the save was refused.
    std::filesystem::remove(bank("1 Tavisk #4.bin"));
  }
}

// ---------------------------------------------------------------------------
// Key confirmation

int g_hash_calls = 0;
int g_detect_calls = 0;
std::vector<uint32_t> g_search_excludes;
T10DetectReport g_hash_report;
T10DetectReport g_detect_report;
CoreResult g_hash_rc = RESULT_SUCCESS;
CoreResult g_detect_rc = RESULT_SUCCESS;
uint32_t g_helper_sn = 0;  // the helper found; 0: none; the coin's own: only without exclusion
uint32_t g_detect_key_sn = 0;

// Fills the report even when g_hash_rc is an error, so a test can show that answers delivered with
// a failed call are not counted.
CoreResult fake_hash(const CoinRecord* coins, int count, T10DetectReport* report) {
  ++g_hash_calls;
  EXPECT_EQ(count, 1);
  EXPECT_NE(coins, nullptr);
  *report = g_hash_report;
  return g_hash_rc;
}

CoreResult fake_detect(const T10HelperKey* key, const CoinRecord*, int count, T10DetectReport* report) {
  ++g_detect_calls;
  EXPECT_EQ(count, 1);
  g_detect_key_sn = key->serial_number;
  *report = g_detect_report;
  return g_detect_rc;
}

// Records each exclusion in call order. With g_helper_sn at 42, a search excluding 42 finds
// nothing, while one with 0 finds serial 42.
CoreResult fake_search(uint32_t exclude, T10HelperKey* key) {
  g_search_excludes.push_back(exclude);
  if (g_helper_sn == 0 || g_helper_sn == exclude) return RESULT_NOT_FOUND;
  memset(key, 0, sizeof *key);
  key->serial_number = g_helper_sn;
  key->found = 1;
  return RESULT_SUCCESS;
}

// Fills nodes from 0 upward, group by group; the five counts together must not exceed
// COIN_NODE_COUNT. For report_of(10, 0, 3, 1, 2), nodes 0 to 9 answer 241, nodes 10 to 12 answer
// 243 with a pass, node 13 with a fail, nodes 14 and 15 with a status that counts as neither, and
// the rest answer 16. The tally is 13 passes and 1 fail.
T10DetectReport report_of(int all_pass, int all_fail, int mixed_pass, int mixed_fail, int mixed_other) {
  T10DetectReport r;
  memset(&r, 0, sizeof r);
  int node = 0;
  for (int i = 0; i < all_pass; ++i) r.node_status[node++] = 241;
  for (int i = 0; i < all_fail; ++i) r.node_status[node++] = 242;
  for (int i = 0; i < mixed_pass; ++i) {
    r.node_status[node] = 243;
    r.coin_status[node++] = COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
  }
  for (int i = 0; i < mixed_fail; ++i) {
    r.node_status[node] = 243;
    r.coin_status[node++] = COIN_NODE_STATUS_FAILED_SUCCESS;
  }
  for (int i = 0; i < mixed_other; ++i) {
    r.node_status[node] = 243;
    r.coin_status[node++] = COIN_NODE_STATUS_AUTHENTIC_NET_ERROR;
  }
  while (node < COIN_NODE_COUNT) r.node_status[node++] = 16;  // encryption failure: counts nothing
  return r;
}

class T10Confirm : public T10Scan {
 protected:
  void SetUp() override {
    T10Scan::SetUp();
    g_hash_calls = g_detect_calls = 0;
    g_search_excludes.clear();
    g_hash_rc = g_detect_rc = RESULT_SUCCESS;
    // Differs from serial 42 that confirm uses, so by default the first search, which excludes the
    // coin, already finds a helper.
    g_helper_sn = 777;
    g_detect_key_sn = 0;
    g_hash_report = report_of(0, 0, 0, 0, 0);
    g_detect_report = report_of(0, 0, 0, 0, 0);
  }
  void install_all() {
    t10_set_detect_hash_provider(fake_hash);
    t10_set_detect_provider(fake_detect);
    t10_set_helper_key_search(fake_search);
  }
  void confirm(int* pass, int* fail, int* usable) {
    CoinRecord coin = make_coin(42);
    ASSERT_EQ(t10_confirm_candidate_key(&coin, pass, fail, usable), RESULT_SUCCESS);
  }
};

TEST_F(T10Confirm, EmptySlotsAreInconclusive) {
  LogCapture log;
  int pass = 9, fail = 9, usable = 9;
  confirm(&pass, &fail, &usable);
  EXPECT_EQ(pass + fail + usable, 0);
  EXPECT_TRUE(log.contains("detect_hash unavailable/inconclusive (pass=0 fail=0 usable=0)"));
  EXPECT_TRUE(log.contains("no detect provider installed — confirmation inconclusive (candidate)"));
  CoinRecord coin = make_coin(1);
  EXPECT_EQ(t10_confirm_candidate_key(nullptr, &pass, &fail, &usable), RESULT_INVALID_PARAM);
  EXPECT_EQ(t10_confirm_candidate_key(&coin, &pass, nullptr, &usable), RESULT_INVALID_PARAM);
}

TEST_F(T10Confirm, DetectHashDecidesAlone) {
  install_all();
  g_hash_report = report_of(10, 0, 3, 1, 2);  // 13 passes, 1 fail
  int pass, fail, usable;
  confirm(&pass, &fail, &usable);
  EXPECT_EQ(pass, 13);
  EXPECT_EQ(fail, 1);
  // Usable is passes plus fails, 13 + 1. The two nodes with a 243 and a neutral coin status add
  // nothing.
  EXPECT_EQ(usable, 14);
  EXPECT_EQ(g_detect_calls, 0);

  // Thirteen fails is the smallest number above the threshold of 12, so the encrypted detect is
  // again not asked.
  g_hash_report = report_of(0, 13, 0, 0, 0);  // a wrong key decides too
  confirm(&pass, &fail, &usable);
  EXPECT_EQ(fail, 13);
  EXPECT_EQ(g_detect_calls, 0);
}

TEST_F(T10Confirm, UndecidedDetectHashFallsBackToDetect) {
  install_all();
  // Ten passes and ten fails: neither is above 12, so detect-hash has not decided and the
  // encrypted detect runs.
  g_hash_report = report_of(10, 10, 0, 0, 0);
  g_detect_report = report_of(20, 0, 2, 1, 0);
  // These run tallies deliberately disagree with the per-node answers, which give 1 fail. The
  // result must come from the nodes; 4 and 2 may appear only in the log.
  g_detect_report.fail_count = 4;
  g_detect_report.error_count = 2;
  LogCapture log;
  int pass, fail, usable;
  confirm(&pass, &fail, &usable);
  EXPECT_EQ(g_hash_calls, 1);
  EXPECT_EQ(g_detect_calls, 1);
  // 20 + 2 passes from the encrypted detect alone. The ten passes of detect-hash are not added,
  // since the same nodes would then be counted twice.
  EXPECT_EQ(pass, 22);
  EXPECT_EQ(fail, 1);
  EXPECT_EQ(usable, 23);
  EXPECT_EQ(g_detect_key_sn, 777u);
  EXPECT_EQ(g_search_excludes, std::vector<uint32_t>({42}));
  EXPECT_TRUE(log.contains("falling back to encrypted detect"));
  EXPECT_TRUE(log.contains("confirm detect pass=22 fail=1 usable=23 (raw fail_count=4 error_count=2)"));
}

TEST_F(T10Confirm, HelperKeySearchFallsBackToNoExclusion) {
  install_all();
  g_helper_sn = 42;  // only the coin itself can key the request
  g_detect_report = report_of(25, 0, 0, 0, 0);
  int pass, fail, usable;
  confirm(&pass, &fail, &usable);
  // The first search excludes the coin under test; only when that finds nothing is a second one
  // made with 0, which lets the coin key its own request.
  EXPECT_EQ(g_search_excludes, std::vector<uint32_t>({42, 0}));
  EXPECT_EQ(g_detect_key_sn, 42u);
  EXPECT_EQ(pass, 25);
}

TEST_F(T10Confirm, TransportTroubleIsInconclusive) {
  install_all();
  g_hash_rc = RESULT_NETWORK_ERROR;
  g_detect_rc = RESULT_NETWORK_ERROR;
  // The report holds 25 passes, enough to confirm, but it comes with an error code, so it must be
  // ignored.
  g_detect_report = report_of(25, 0, 0, 0, 0);
  {
    LogCapture log;
    int pass, fail, usable;
    confirm(&pass, &fail, &usable);
    EXPECT_EQ(pass + fail + usable, 0);
    EXPECT_TRUE(log.contains("detect_execute_ex returned 3 — inconclusive"));
  }
  g_detect_rc = RESULT_SUCCESS;
  // Detect now works but both helper searches fail, so the 25 passes waiting in its report are
  // never fetched.
  g_helper_sn = 0;
  {
    LogCapture log;
    int pass, fail, usable;
    confirm(&pass, &fail, &usable);
    EXPECT_EQ(pass + fail + usable, 0);
    EXPECT_TRUE(log.contains("no KALDU helper key for confirmation — staying candidate (inconclusive)"));
  }
}

// Twelve refusals of detect-hash decide nothing; when the encrypted detect
// cannot add an answer they are still reported, below the threshold.
TEST_F(T10Confirm, UndecidedRefusalsSurviveAFallbackWithoutAnswers) {
  install_all();
  g_hash_report = report_of(1, 12, 0, 0, 0);
  struct Case {
    uint32_t helper;
    CoreResult detect_rc;
  };
  // The three ways the fallback adds nothing: no helper key, a failed detect, and a successful
  // detect whose nodes all answered 16. In each, the 1 pass and 12 fails of detect-hash must
  // survive, and 12 is still not more than 12.
  const Case cases[] = {{0, RESULT_SUCCESS}, {777, RESULT_NETWORK_ERROR}, {777, RESULT_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper);
    g_helper_sn = c.helper;
    g_detect_rc = c.detect_rc;
    int pass, fail, usable;
    confirm(&pass, &fail, &usable);
    EXPECT_EQ(1, pass);
    EXPECT_EQ(12, fail);
    EXPECT_EQ(13, usable);
  }
}

// Would return an error and leave the report unfilled, so the 25 passes at the end of the next
// test can only come from the provider installed first.
CoreResult other_hash(const CoinRecord*, int, T10DetectReport*) { return RESULT_ERROR; }

TEST_F(T10Confirm, SlotsAreOneShot) {
  t10_set_detect_hash_provider(nullptr);  // does not lock the slot
  t10_set_detect_hash_provider(fake_hash);
  LogCapture log;
  t10_set_detect_hash_provider(other_hash);
  EXPECT_TRUE(log.contains("T10-SESSION: detect_hash provider already installed — ignoring subsequent set"));
  t10_set_detect_provider(fake_detect);
  // Installing the very same function again is also logged and ignored: what counts is that the
  // slot is filled, not which function is offered.
  t10_set_detect_provider(fake_detect);
  EXPECT_TRUE(log.contains("T10-SESSION: detect provider already installed — ignoring subsequent set"));
  g_hash_report = report_of(25, 0, 0, 0, 0);
  int pass, fail, usable;
  confirm(&pass, &fail, &usable);
  EXPECT_EQ(pass, 25);  // the first provider answered
}

// ---------------------------------------------------------------------------
// The session's unlock with the scan and the reader wired in

class T10Unlock : public T10Confirm {
 protected:
  // An encrypted wallet: first encryption, then logout.
  void encrypted_wallet(const char* password) {
    confirm_session(password, make_coin(900), "1 Tavisk #900.bin");
    CoinRecord coin = make_coin(901);
    ASSERT_EQ(coin_file_save(bank("1 Tavisk #901.bin").c_str(), &coin), RESULT_SUCCESS);
    t10_logout();
  }
};

TEST_F(T10Unlock, UnreachableNodesLeaveTheSessionCandidate) {
  encrypted_wallet("secret");
  T10LoadResult load{};
  // A writable array, because the unlock overwrites the caller's password in place; a string
  // literal must not be modified.
  char password[] = "secret";
  ASSERT_EQ(t10_unlock_with_password(password, &load), RESULT_SUCCESS);
  EXPECT_EQ(password[0], '\0');  // wiped
  EXPECT_EQ(load.state, T10_CANDIDATE);
  EXPECT_EQ(load.usable, 0);
  // Coins can be read, none can be written.
  CoinRecord coin;
  ASSERT_EQ(coin_file_read(bank("1 Tavisk #901.bin").c_str(), &coin), RESULT_SUCCESS);
  EXPECT_TRUE(coin_record_same_stored(&coin, &(const CoinRecord&)make_coin(901)));
  CoinRecord changed = coin;
  // Moves the status to another value within 0 to 15, for example 15 to 0, so the save below
  // carries a real change to the stored coin.
  changed.node_status[0] = static_cast<uint8_t>((changed.node_status[0] + 1) % 16);
  EXPECT_EQ(coin_file_save(bank("1 Tavisk #901.bin").c_str(), &changed), RESULT_LOCKED);
  EXPECT_EQ(coin_file_save(bank("1 Tavisk #902.bin").c_str(), &changed), RESULT_LOCKED);
  EXPECT_FALSE(exists(bank("1 Tavisk #902.bin")));
}

// An encrypted wallet whose only coin waits in Import, which no confirmation
// asks the nodes about: its check record refuses a wrong password (21, no key
// left) and confirms the right one.
TEST_F(T10Unlock, TheCheckRecordRefusesAWrongPasswordWhenNoCoinCanBeAsked) {
  confirm_session("secret", make_coin(900), "1 Tavisk #900.bin");
  session_check_write_all();
  // Moved only after the check record is written and before the logout, so the later unlocks find
  // a record but no coin the nodes can be asked about.
  std::filesystem::rename(bank("1 Tavisk #900.bin"), folder(WALLET_FOLDER_IMPORT) + "/1 Tavisk #900.bin");
  t10_logout();
  install_all();
  g_hash_report = report_of(25, 0, 0, 0, 0);  // would pass any key: never asked

  T10LoadResult load{};
  EXPECT_EQ(t10_load_password("wrong", &load), RESULT_KEY_UNCONFIRMED);
  EXPECT_EQ(load.state, T10_NO_KEY);
  EXPECT_EQ(load.usable, 0);
  // Unlike an inconclusive check, which keeps the key as a candidate, a refusal by the record
  // drops it, so the reconfirm that follows has nothing to work on.
  EXPECT_FALSE(t10_key_is_held());
  EXPECT_EQ(t10_reconfirm_candidate(&load), RESULT_KEY_UNCONFIRMED);  // nothing left to confirm

  ASSERT_EQ(t10_load_password("secret", &load), RESULT_SUCCESS);
  EXPECT_EQ(load.state, T10_CONFIRMED);
  // Covers both attempts: neither the wrong nor the right password led to a question to the nodes.
  EXPECT_EQ(g_hash_calls, 0);
  CoinRecord coin;
  ASSERT_EQ(coin_file_read((folder(WALLET_FOLDER_IMPORT) + "/1 Tavisk #900.bin").c_str(), &coin), RESULT_SUCCESS);
  EXPECT_EQ(coin.serial_number, 900u);
}

TEST_F(T10Unlock, NodeVotesConfirmOrRejectTheKey) {
  encrypted_wallet("secret");
  install_all();
  g_hash_report = report_of(25, 0, 0, 0, 0);
  T10LoadResult load{};
  ASSERT_EQ(t10_load_password("secret", &load), RESULT_SUCCESS);
  EXPECT_EQ(load.state, T10_CONFIRMED);
  EXPECT_EQ(load.pass, 25);
  CoinRecord coin = make_coin(903);
  EXPECT_EQ(coin_file_save(bank("1 Tavisk #903.bin").c_str(), &coin), RESULT_SUCCESS);
  t10_logout();

  // A wrong password decrypts to numbers the nodes reject.
  g_hash_report = report_of(0, 25, 0, 0, 0);
  EXPECT_EQ(t10_load_password("wrong", &load), RESULT_KEY_UNCONFIRMED);
  EXPECT_EQ(load.state, T10_NO_KEY);
  EXPECT_GT(load.fail, 12);
  CoinRecord read;
  // A rejected key is gone, so even reading is locked. A candidate key, by contrast, still lets
  // coins be read.
  EXPECT_EQ(coin_file_read(bank("1 Tavisk #903.bin").c_str(), &read), RESULT_LOCKED);
}

}  // namespace
