// Coin export against a real registered wallet, the real write gate and
// session, and crashes simulated by child processes killed at failpoints.
#include "coins/coin_export.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <tuple>
#include <vector>

#include "coins/coin_child_test_support.h"
#include "coins/coin_file_test_support.h"
#include "coins/coin_file_write.h"
#include "core/fs_durable.h"
#include "core/platform.h"
#include "testing/process_test_support.h"

namespace {

using namespace coin_test;

// Amounts are counted in units, 100,000,000 to one TK, so 11 * TK is 1,100,000,000. In these tests
// a coin of denomination 0 is worth 1 TK and one of denomination 1 is worth 10 TK.
constexpr uint64_t TK = 100000000ULL;

// Gives each test its own output folder path under the fixture's directory and keeps the two
// process-wide test hooks from leaking between tests. Crash tests run the export in a child
// process, then inspect and recover the wallet from this one, so only what reached the disk
// carries over.
class CoinExport : public DataWalletFixture {
 protected:
  void SetUp() override {
    DataWalletFixture::SetUp();
    out_ = dir_ + "/out";
    // Both hooks outlive a single test, so they are cleared here and again in TearDown. Without
    // that, a fake make-change step installed by one test would still answer in the next.
    export_test_arm_failpoint(nullptr);
    export_test_set_make_change(nullptr);
  }
  void TearDown() override {
    export_test_arm_failpoint(nullptr);
    export_test_set_make_change(nullptr);
    DataWalletFixture::TearDown();
  }

  // The request borrows the characters of wallet_, out_ and the tag rather than copying them.
  // Build a new one after changing out_, as the crash loop does, or its destination pointer may
  // dangle.
  ExportRequest request(uint64_t amount, bool one_file = true, const char* tag = "gift") const {
    ExportRequest r{};
    r.wallet = wallet_.c_str();
    r.destination = out_.c_str();
    r.tag = tag;
    r.amount = amount;
    r.file_count = 1;
    r.one_file = one_file ? 1 : 0;
    return r;
  }
  std::string journal() const { return wallet_ + "/" EXPORT_JOURNAL_NAME; }
  // What an export says it did: files written, coins in them, their value.
  static std::tuple<int32_t, int32_t, uint64_t> done(const ExportResult& result) {
    return {result.files_created, result.coins_exported, result.value_units};
  }

  // Runs the export in a child that kills itself at the failpoint (or, with
  // "staging", as its staged output commits); the check that it died by
  // SIGKILL there.
  ::testing::AssertionResult export_killed_at(const char* point, const ExportRequest& req) {
    // The child gets the wallet and data folder first, then the request and the failpoint. Death
    // by SIGKILL is expected as status 128 + 9 = 137, so a child that finishes the export or fails
    // earlier makes the assertion fail.
    std::vector<std::string> args = coin_child_args(wallet_, data_);
    for (const std::string& a : coin_child_export_args(req, point)) args.push_back(a);
    return coin_child_ran("ExportInChild", args, 128 + SIGKILL, std::string("an export killed at ") + point);
  }

  // Answers an empty vector when the file cannot be read, which callers catch by asserting the
  // number of coins before they index. The coins are copied out so that the reader's array can be
  // released here.
  std::vector<CoinRecord> read_output(const std::string& path) {
    CoinRecord* coins = nullptr;
    size_t count = 0;
    std::vector<CoinRecord> out;
    if (coin_file_read_multi(path.c_str(), &coins, &count) != RESULT_SUCCESS) return out;
    out.assign(coins, coins + count);
    coin_records_free(coins);
    return out;
  }

  std::string out_;
};

// With coins of 10, 10 and 1 TK, an amount of 11 takes one 10, passes over the second because only
// 1 is left, and takes the 1.
TEST_F(CoinExport, SelectionTakesLargestFirstAndNamesTheDenominationToBreak) {
  test_write_file(bank("a.bin"), tkv3(make_coin(1, 1)));
  test_write_file(bank("b.bin"), tkv3(make_coin(2, 1)));
  test_write_file(bank("c.bin"), tkv3(make_coin(3, 0)));
  // Leftover copies of a coin beside it are never candidates.
  test_write_file(bank("c.bin" FS_MOVE_STAGING_SUFFIX), tkv3(make_coin(3, 0)));
  // These copies would change the answers below if they were counted: with three 1 TK files an
  // amount of 3 would be exact, and 22 would be payable as 10 + 10 + 1 + 1.
  test_write_file(bank("c.bin" FS_PUBLISH_MARKER_SUFFIX), tkv3(make_coin(3, 0)));
  ExportSelection s{};
  ASSERT_EQ(export_select_coins(wallet_.c_str(), 11 * TK, &s), RESULT_SUCCESS);
  ASSERT_EQ(s.count, 2);
  EXPECT_EQ(s.total_units, 11 * TK);
  EXPECT_EQ(s.coins[0].denomination, 1);
  EXPECT_EQ(s.coins[1].serial_number, 3u);
  EXPECT_TRUE(s.exact);

  // The wallet holds 21 TK but only one 1 TK coin, so 3 needs change and a 10 TK coin is the one
  // to break. The selection still held the two coins of the call before; a count of 0 shows that
  // they do not linger.
  EXPECT_EQ(export_select_coins(wallet_.c_str(), 3 * TK, &s), RESULT_EXACT_AMOUNT_UNAVAILABLE);
  EXPECT_TRUE(s.change_needed);
  EXPECT_EQ(s.break_denomination, 1);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(export_select_coins(wallet_.c_str(), 22 * TK, &s), RESULT_INSUFFICIENT_FUNDS);
  EXPECT_EQ(export_select_coins_checked(wallet_.c_str(), 0, &s), RESULT_INVALID_PARAM);
  export_selection_free(&s);
}

// Tests both sides of the limit. One unit above it is refused as a bad request, while the limit
// itself gets as far as selection and fails there for lack of funds; the different codes show
// which check answered.
TEST_F(CoinExport, AmountLimitIsOneMillionTk) {
  LogCapture log;
  ExportResult result{};
  ExportRequest r = request(EXPORT_MAX_UNITS + 1);
  EXPECT_EQ(export_coins_guarded(&r, &result), RESULT_INVALID_PARAM);
  EXPECT_TRUE(log.contains("Export: Amount exceeds maximum (1M Tavisk)"));
  r = request(EXPORT_MAX_UNITS);
  EXPECT_EQ(export_coins_guarded(&r, &result), RESULT_INSUFFICIENT_FUNDS);  // accepted, just not in the wallet
  r = request(0);
  EXPECT_EQ(export_coins_guarded(&r, &result), RESULT_INVALID_PARAM);
}

// Follows a whole export: one coin from Bank and one from Fracked go into a single file, while a
// coin that the amount does not need stays where it is.
TEST_F(CoinExport, ExactAmountWritesTheFileArchivesTheCoinsAndCompletesTheJournal) {
  const CoinRecord ten = make_coin(10, 1), one = make_coin(11, 0), spare = make_coin(12, -1);
  test_write_file(bank("ten.bin"), tkv3(ten));
  test_write_file(folder(WALLET_FOLDER_FRACKED) + "/one.bin", tkv3(one));
  test_write_file(bank("spare.bin"), tkv3(spare));

  ExportRequest r = request(11 * TK);
  ExportResult result{};
  ASSERT_EQ(export_coins_guarded(&r, &result), RESULT_SUCCESS);
  EXPECT_EQ(done(result), std::make_tuple(1, 2, 11 * TK));
  ASSERT_EQ(result.path_count, 1);
  const std::string output = result.paths[0];
  EXPECT_EQ(output, out_ + "/11 Tavisk 'gift'.bin");

  std::vector<CoinRecord> coins = read_output(output);
  ASSERT_EQ(coins.size(), 2u);
  // Coins are written largest first, so index 0 is the 10 TK coin. Its authenticity number is
  // compared because the journal never holds it: it can only have come through the staged coin
  // file.
  EXPECT_EQ(memcmp(coins[0].an, ten.an, sizeof ten.an), 0);
  EXPECT_EQ(coins[1].serial_number, 11u);
  EXPECT_FALSE(exists(bank("ten.bin")));
  EXPECT_FALSE(exists(folder(WALLET_FOLDER_FRACKED) + "/one.bin"));
  EXPECT_TRUE(exists(bank("spare.bin")));
  EXPECT_EQ(count_files_containing(folder(WALLET_FOLDER_EXPORTED), ".bin"), 2);
  // The three places are checked together because a coin must end in exactly one of them: gone
  // from its source folder, none left in ExportPending, both in Exported.
  EXPECT_EQ(count_files_containing(folder(WALLET_FOLDER_EXPORT_PENDING), ".bin"), 0);
  EXPECT_FALSE(exists(journal()));
  // The journal is renamed to its completion marker, not deleted, so one finished export leaves
  // exactly one such file.
  EXPECT_EQ(count_files_containing(wallet_, EXPORT_COMPLETE_PREFIX), 1);
  EXPECT_EQ(count_files_containing(out_, ".stage"), 0);

  ExportLocations locations;
  ASSERT_EQ(export_locations_load(&locations), RESULT_SUCCESS);
  ASSERT_EQ(locations.count, 1);
  EXPECT_EQ(std::string(locations.items[0].path), out_);
  // The caller owns the path list, so it is released before the same struct is handed to another
  // export.
  export_result_free(&result);

  // The same name again: the output exists, so nothing moves.
  test_write_file(bank("ten2.bin"), tkv3(make_coin(20, 1)));
  test_write_file(bank("one2.bin"), tkv3(make_coin(21, 0)));
  // The refusal must come without a journal left behind, because the next export would resume that
  // journal instead of doing its own work.
  EXPECT_EQ(export_coins_guarded(&r, &result), RESULT_BUSY);
  EXPECT_TRUE(exists(bank("ten2.bin")));
  EXPECT_FALSE(exists(journal()));
  export_result_free(&result);
}

// Without a tag, and with one file for each coin, the names come from value and serial number, as
// in "1 Tavisk #41.bin". Each coin has a journal of its own, so a failure part way leaves the
// earlier coins fully exported.
TEST_F(CoinExport, OneFileOffWritesEachCoinUnderItsOwnJournal) {
  test_write_file(bank("a.bin"), tkv3(make_coin(30, 1)));
  test_write_file(bank("b.bin"), tkv3(make_coin(31, 0)));
  ExportRequest r = request(11 * TK, false, nullptr);
  ExportResult result{};
  ASSERT_EQ(export_coins_guarded(&r, &result), RESULT_SUCCESS);
  EXPECT_EQ(done(result), std::make_tuple(2, 2, 11 * TK));
  ASSERT_EQ(result.path_count, 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read_output(result.paths[i]).size(), 1u);
  EXPECT_EQ(count_files_containing(wallet_, EXPORT_COMPLETE_PREFIX), 2);
  export_result_free(&result);

  // The second coin's file cannot be written (its name is taken): only the
  // first counts, and the second coin stays in the wallet.
  test_write_file(bank("c.bin"), tkv3(make_coin(40, 1)));
  test_write_file(bank("d.bin"), tkv3(make_coin(41, 0)));
  // Any file of that name blocks the coin, whatever it contains. Serial 40 is worth 10 TK and goes
  // first, so the export fails only at its second coin.
  test_write_file(out_ + "/1 Tavisk #41.bin", Bytes{1, 2, 3});
  ASSERT_EQ(export_coins_guarded(&r, &result), RESULT_BUSY);
  // The result is filled even though the call answers an error, so callers must read and release
  // it in that case too.
  EXPECT_EQ(done(result), std::make_tuple(1, 1, 10 * TK));
  EXPECT_TRUE(exists(bank("d.bin")));
  export_result_free(&result);
}

// Every crash point: a later recovery completes the export exactly once.
TEST_F(CoinExport, KilledExportIsResumedFromEveryState) {
  // The serial number grows by 10 each round, giving the pairs 110/111, 120/121, 130/131 and
  // 140/141, so a coin from an earlier round cannot pass for one of this round.
  uint32_t sn = 100;
  for (const char* point : {"export.staged", "export.state1", "export.moved", "export.archived"}) {
    SCOPED_TRACE(point);
    // substr(7) drops "export.", giving folders such as out-staged. Every round exports the same
    // amount and tag, hence the same file name, and a shared folder would answer RESULT_BUSY from
    // the second round on.
    out_ = dir_ + "/out-" + std::string(point).substr(7);
    sn += 10;
    test_write_file(bank("x.bin"), tkv3(make_coin(sn, 1)));
    test_write_file(bank("y.bin"), tkv3(make_coin(sn + 1, 0)));
    ASSERT_TRUE(export_killed_at(point, request(11 * TK)));
    // The journal must still be there at every point, even once the coins are archived, since
    // moving it to its marker is the last step.
    ASSERT_TRUE(exists(journal()));

    ASSERT_EQ(export_journal_recover(wallet_.c_str()), RESULT_SUCCESS);
    EXPECT_FALSE(exists(journal()));
    const std::string output = out_ + "/11 Tavisk 'gift'.bin";
    std::vector<CoinRecord> coins = read_output(output);
    ASSERT_EQ(coins.size(), 2u);
    EXPECT_EQ(coins[0].serial_number, sn);
    EXPECT_FALSE(exists(bank("x.bin")));
    EXPECT_FALSE(exists(bank("y.bin")));
    EXPECT_EQ(count_files_containing(folder(WALLET_FOLDER_EXPORT_PENDING), ".bin"), 0);
    EXPECT_EQ(count_files_containing(out_, ".stage"), 0);
    EXPECT_EQ(export_journal_recover(wallet_.c_str()), RESULT_SUCCESS);  // nothing left to do
  }
  // Four crash points with two coins each make 8 archived files. A coin archived twice or a name
  // used again would change the count.
  EXPECT_EQ(count_files_containing(folder(WALLET_FOLDER_EXPORTED), ".bin"), 8);
}

// Killed while the staged output's temporary was complete and not yet in
// place: the resumed export leaves one file with the coin, not two.
TEST_F(CoinExport, KilledWhileStagingLeavesNoSecondCopyOfTheCoin) {
  test_write_file(bank("x.bin"), tkv3(make_coin(70, 1)));
  const ExportRequest req = request(10 * TK);
  ASSERT_TRUE(export_killed_at("staging", req));
  // This temporary already holds the coin, so leaving it beside the finished file would put the
  // same coin on disk twice in the user's folder.
  ASSERT_EQ(count_files_containing(out_, ".tmp"), 1);  // the staged output's temporary

  ASSERT_EQ(export_journal_recover(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(exists(journal()));
  std::vector<std::string> files;
  // Lists every file in the folder, not just the .bin files, so a leftover temporary or staged
  // output would be counted as well.
  for (const auto& e : std::filesystem::directory_iterator(out_)) files.push_back(e.path().filename());
  ASSERT_EQ(files.size(), 1u) << files[0];
  std::vector<CoinRecord> coins = read_output(out_ + "/" + files[0]);
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].serial_number, 70u);
  EXPECT_FALSE(exists(bank("x.bin")));
}

// Once state 1 is on disk, recovery must move the recorded output into place and not build
// another. The file's identity is noted before the resume and compared after it.
TEST_F(CoinExport, ResumeAfterOutputWrittenMovesTheSameFileWithoutRewritingIt) {
  test_write_file(bank("x.bin"), tkv3(make_coin(50, 1)));
  ASSERT_TRUE(export_killed_at("export.state1", request(10 * TK)));
  ExportJournal j{};
  Bytes bytes = test_read_bytes(journal());
  ASSERT_EQ(export_journal_decode(bytes.data(), bytes.size(), &j), RESULT_SUCCESS);
  EXPECT_EQ(j.header.state, EXPORT_STATE_OUTPUT_WRITTEN);
  struct stat staged;
  ASSERT_EQ(stat(j.header.staged_output, &staged), 0);
  const std::string destination = j.header.destination;
  export_journal_free(&j);
  char text[EXPORT_PATH_SIZE];
  // A pending journal alone does not call for review: with no error from the last attempt the
  // answer is 0. The destination is still copied out, so a caller can name the file in either
  // case.
  EXPECT_EQ(export_journal_check_interrupted(wallet_.c_str(), RESULT_SUCCESS, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), destination);

  // The next export resumes the journal and answers its outcome only.
  test_write_file(bank("z.bin"), tkv3(make_coin(51, 1)));
  ExportRequest r = request(10 * TK);
  ExportResult result{};
  ASSERT_EQ(export_coins_guarded(&r, &result), RESULT_SUCCESS);
  // The resumed export is not counted in the result, and the new request is not carried out: z.bin
  // stays in the Bank. A caller that sees success with 0 files has to ask again for its own
  // export.
  EXPECT_EQ(result.files_created, 0);
  EXPECT_TRUE(exists(bank("z.bin")));
  struct stat placed;
  ASSERT_EQ(stat(destination.c_str(), &placed), 0);
  // A rename within a file system keeps the inode and modification time, whereas a freshly written
  // file would normally differ in them.
  EXPECT_EQ(placed.st_ino, staged.st_ino);  // moved, not written again
  EXPECT_EQ(placed.st_mtime, staged.st_mtime);
  export_result_free(&result);
}

// The journal records the SHA-256 of each coin file, so a staged file with other contents stops
// recovery. The journal stays in place until it is parked, which is what frees the wallet for
// other exports.
TEST_F(CoinExport, ChangedStagedCoinStopsRecoveryAndCanBeParkedForReview) {
  test_write_file(bank("x.bin"), tkv3(make_coin(60, 1)));
  ASSERT_TRUE(export_killed_at("export.staged", request(10 * TK)));
  const std::string staged_coin = folder(WALLET_FOLDER_EXPORT_PENDING);
  std::string name;
  // One coin was exported, so the folder holds a single file and the loop ends with its path.
  for (const auto& e : std::filesystem::directory_iterator(staged_coin)) name = e.path().string();
  ASSERT_FALSE(name.empty());
  test_write_file(name, tkv3(make_coin(61, 1)));  // someone else's coin now
  EXPECT_EQ(export_journal_recover(wallet_.c_str()), RESULT_BUSY);
  EXPECT_TRUE(exists(journal()));
  // The same question as after a clean resume, but with a corrupt-file error as the last outcome,
  // now answers 1. The text buffer is optional.
  EXPECT_EQ(export_journal_check_interrupted(wallet_.c_str(), RESULT_CORRUPT_FILE, nullptr, 0), 1);

  char review[EXPORT_PATH_SIZE];
  ASSERT_EQ(export_journal_park_for_review(wallet_.c_str(), review, sizeof review), RESULT_SUCCESS);
  EXPECT_FALSE(exists(journal()));
  const std::string base = std::string(review).substr(wallet_.size() + 1);
  // The prefix has 15 characters, so the name is 15 + 13 + 1 + 16 = 45 long and the second dash
  // stands at index 28.
  ASSERT_EQ(base.size(), strlen(".export-review-") + 13 + 1 + 16) << base;
  EXPECT_EQ(base[15 + 13], '-');
  char latest[EXPORT_PATH_SIZE];
  // The time has a fixed width of 13 digits, so the order of names is the order of times. This
  // planted file has time 1 and must lose to the one just parked, although it was created later.
  test_write_file(wallet_ + "/.export-review-0000000000001-00", Bytes{});
  ASSERT_EQ(export_review_find_latest(wallet_.c_str(), latest, sizeof latest), 1);
  EXPECT_EQ(std::string(latest), std::string(review));
  EXPECT_EQ(export_review_find_latest(out_.c_str(), latest, sizeof latest), 0);
}

TEST_F(CoinExport, JournalCodecRoundTripsAndRefusesMalformedBytes) {
  // These entries live on the stack, so j must not go to export_journal_free. The decoded journal
  // owns its entries and is released that way.
  ExportJournalEntry entries[2] = {};
  ExportJournal j{};
  j.entries = entries;
  j.header.entry_count = 2;
  j.header.state = 1;
  j.header.total_units = 11 * TK;
  j.header.output_size = 846;
  j.header.output_sha256[31] = 0xEE;
  strcpy(j.header.destination, "/d/out.bin");
  strcpy(j.header.staged_output, "/d/out.bin.0011223344556677.stage");
  strcpy(j.header.marker, "/w/.export-complete-0011223344556677");
  strcpy(entries[1].source, "/w/Bank/b.bin");
  entries[1].serial_number = 0xA1B2C3D4;
  entries[1].denomination = -3;
  Bytes bytes(export_journal_size(2));
  ASSERT_EQ(bytes.size(), 1600u + 2 * 1576u);
  ASSERT_EQ(export_journal_encode(&j, bytes.data(), bytes.size()), RESULT_SUCCESS);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("OBEXP2\0\0", 8));
  EXPECT_EQ(bytes[8], 2);
  EXPECT_EQ(bytes[12], 1);
  // Pins the layout by hand, since a round trip alone would not notice both directions changing
  // together. Within an entry the three paths and the digest take 3 * 512 + 32 = 1568 bytes, then
  // come the serial number and, at 1572, the denomination, where -3 is stored as 0xFD.
  EXPECT_EQ(bytes[1600 + 1576 + 1568], 0xD4);  // little-endian serial number
  EXPECT_EQ(bytes[1600 + 1576 + 1572], 0xFD);

  ExportJournal back{};
  ASSERT_EQ(export_journal_decode(bytes.data(), bytes.size(), &back), RESULT_SUCCESS);
  EXPECT_EQ(back.header.total_units, 11 * TK);
  EXPECT_EQ(std::string(back.header.marker), j.header.marker);
  EXPECT_EQ(back.entries[1].serial_number, 0xA1B2C3D4u);
  EXPECT_EQ(back.entries[1].denomination, -3);
  export_journal_free(&back);

  // Each case overwrites one byte and may change the length. Cases that test something else write
  // 'O' at offset 0, which is the byte already there, so only their own damage remains.
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    int size_change;
  } cases[] = {
      {"magic", 0, 'X', 0},
      {"byte after magic", 7, 1, 0},
      {"count 0", 8, 0, 0},
      {"state 3", 12, 3, 0},
      {"trailing byte", 0, 'O', 1},
      {"short", 0, 'O', -1},
      {"unterminated path", 0, 'O', 0},
  };
  for (const Case& c : cases) {
    Bytes bad = bytes;
    bad[c.offset] = c.value;
    if (c.size_change > 0) bad.push_back(0);
    if (c.size_change < 0) bad.pop_back();
    // The destination field starts at 8 + 4 + 4 + 8 + 8 + 32 = 64. Filling all 512 bytes leaves no
    // NUL inside the field.
    if (std::string(c.what) == "unterminated path") memset(bad.data() + 64, 'a', 512);
    EXPECT_EQ(export_journal_decode(bad.data(), bad.size(), &back), RESULT_CORRUPT_FILE) << c.what;
  }
}

TEST_F(CoinExport, EncryptedWalletExportsPlaintextAndNeedsAConfirmedSession) {
  const CoinRecord coin = make_coin(70, 1);
  confirm_session("pw", coin, "10 Tavisk #70.bin");
  ExportRequest r = request(10 * TK);
  ExportResult result{};
  ASSERT_EQ(export_coins_guarded(&r, &result), RESULT_SUCCESS);
  ASSERT_EQ(result.path_count, 1);
  // The output must equal the plaintext form byte for byte, so that it can be read without this
  // wallet's session.
  EXPECT_EQ(test_read_bytes(result.paths[0]), tkv3(coin));
  EXPECT_FALSE(exists(bank("10 Tavisk #70.bin")));
  export_result_free(&result);

  test_write_file(bank("p.bin"), tkv3(make_coin(71, 1)));
  t10_logout();
  // The output of the first export still exists, so these codes also show that the session is
  // checked before the destination. Called directly, the export reports the unconfirmed key
  // itself; through the guard, the gate refuses first and its RESULT_LOCKED is passed on
  // unchanged.
  EXPECT_EQ(export_coins(&r, &result), RESULT_KEY_UNCONFIRMED);
  EXPECT_EQ(export_coins_guarded(&r, &result), RESULT_LOCKED);
  EXPECT_TRUE(exists(bank("p.bin")));
}

// Stand-in for make change (the real one runs on the nodes): breaks the
// first Bank coin of the denomination into ten of the next lower one.
std::string g_bank;
// The hook is a plain function pointer and cannot capture the fixture, so the Bank folder comes
// through g_bank, which a test must set first. Serial numbers and file names are fixed at 900 to
// 909, which suits one break in a test: a second would use the same names.
CoreResult fake_break(const char*, int denomination, bool* success) {
  *success = false;
  for (const auto& e : std::filesystem::directory_iterator(g_bank)) {
    CoinRecord c;
    if (coin_file_read(e.path().c_str(), &c) != RESULT_SUCCESS || c.denomination != denomination) continue;
    std::filesystem::remove(e.path());
    for (int k = 0; k < 10; ++k)
      test_write_file(g_bank + "/n" + std::to_string(900 + k) + ".bin", tkv3(make_coin(900 + k, denomination - 1)));
    *success = true;
    // Returns at once because the folder has just been changed under the iterator, which must not
    // be advanced to the new files.
    return RESULT_SUCCESS;
  }
  return RESULT_NOT_FOUND;
}

TEST_F(CoinExport, ChangeRoundsBreakACoinWhenAllowed) {
  g_bank = folder(WALLET_FOLDER_BANK);
  test_write_file(bank("ten.bin"), tkv3(make_coin(80, 1)));
  ExportSelection s{};
  // Runs before the fake is installed and must leave the 10 TK coin whole, since the next call
  // needs it to break.
  EXPECT_EQ(export_make_change_rounds(wallet_.c_str(), 3 * TK, false, &s), RESULT_EXACT_AMOUNT_UNAVAILABLE);
  export_test_set_make_change(&fake_break);
  // The first selection asks for a 10 TK coin to be broken; the fake turns it into ten coins of 1
  // TK, and the repeated selection finds three of them for an exact 3 TK.
  ASSERT_EQ(export_make_change_rounds(wallet_.c_str(), 3 * TK, true, &s), RESULT_SUCCESS);
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.total_units, 3 * TK);
  export_selection_free(&s);
}

TEST_F(CoinExport, LocationsKeepTwentyMostRecentFirstAndRenderJson) {
  ExportLocations l{};
  // Twenty-one different paths against a limit of 20: the last one recorded comes first and the
  // oldest falls off the end.
  for (int i = 0; i < 21; ++i) ASSERT_EQ(export_location_record(&l, ("/p" + std::to_string(i)).c_str()), 0);
  ASSERT_EQ(l.count, 20);
  EXPECT_EQ(std::string(l.items[0].path), "/p20");
  EXPECT_EQ(std::string(l.items[19].path), "/p1");  // /p0 pushed out
  // A path already in the list moves to the front without a second entry, so the count stays at 20
  // and /p20 slips to index 1.
  ASSERT_EQ(export_location_record(&l, "/p5"), RESULT_SUCCESS);
  EXPECT_EQ(std::string(l.items[0].path), "/p5");
  EXPECT_EQ(std::string(l.items[1].path), "/p20");
  EXPECT_EQ(l.count, 20);
  EXPECT_EQ(export_location_record(&l, ""), RESULT_INVALID_PARAM);

  ASSERT_EQ(export_locations_save(&l), RESULT_SUCCESS);
  ExportLocations back{};
  ASSERT_EQ(export_locations_load(&back), RESULT_SUCCESS);
  ASSERT_EQ(back.count, 20);
  EXPECT_EQ(std::string(back.items[0].path), "/p5");
  EXPECT_EQ(back.items[0].last_used, l.items[0].last_used);

  ExportLocations two{};
  // The path holds a backslash, quotes and a comma: the first two need escaping in JSON and the
  // comma does not.
  snprintf(two.items[0].path, EXPORT_PATH_SIZE, "C:\\a \"b\",c");
  two.items[0].last_used = 7;
  two.count = 1;
  char json[128];
  ASSERT_EQ(export_locations_json(&two, json, sizeof json), RESULT_SUCCESS);
  EXPECT_EQ(std::string(json), "[{\"path\":\"C:\\\\a \\\"b\\\",c\",\"last_used\":7}]");
  char tiny[8];
  // An entry that does not fit is left out, so the text remains valid JSON instead of being cut
  // short. "[]" needs 3 bytes with its NUL, which is why a size of 2 is refused.
  ASSERT_EQ(export_locations_json(&two, tiny, sizeof tiny), RESULT_SUCCESS);
  EXPECT_EQ(std::string(tiny), "[]");
  EXPECT_EQ(export_locations_json(&two, tiny, 2), RESULT_INVALID_PARAM);
}

// A line too long for a location, or with a NUL, is left out whole: read in
// pieces, its tail would become a location of its own.
TEST_F(CoinExport, LocationsFileLeavesOutALongOrNulLineWhole) {
  // The tail is a valid location line by itself. In the first case 575 characters fill a 576-byte
  // buffer up to its NUL, so a reader working in pieces would meet "/planted,9" at the start of
  // its next piece.
  const std::string tail = "/planted,9";
  struct Case {
    std::string name;
    std::string line;
  } cases[] = {
      {"over the line buffer", std::string(EXPORT_PATH_SIZE + 64 - 1, 'a') + tail},
      {"far over", std::string(3 * EXPORT_PATH_SIZE, 'b') + tail},
      {"path one byte too long", "/" + std::string(EXPORT_PATH_SIZE - 1, 'c') + ",5"},
      {"NUL inside", std::string("/x\0", 3) + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The good line after the bad one shows that reading picks up again at the next line. It ends
    // in CR LF, so the carriage return must not spoil the number 3.
    ASSERT_TRUE(test_write_file(data_ + "/" EXPORT_LOCATIONS_FILE, "path,last_used\n" + c.line + "\n/kept,3\r\n"));
    ExportLocations l{};
    ASSERT_EQ(export_locations_load(&l), RESULT_SUCCESS);
    ASSERT_EQ(l.count, 1);
    EXPECT_EQ(std::string(l.items[0].path), "/kept");
    EXPECT_EQ(l.items[0].last_used, 3);
  }
  // The longest path a save writes still loads.
  const std::string longest = "/" + std::string(EXPORT_PATH_SIZE - 2, 'd');
  ASSERT_TRUE(test_write_file(data_ + "/" EXPORT_LOCATIONS_FILE, longest + ",4\n"));
  ExportLocations l{};
  ASSERT_EQ(export_locations_load(&l), RESULT_SUCCESS);
  ASSERT_EQ(l.count, 1);
  EXPECT_EQ(std::string(l.items[0].path), longest);
}

TEST_F(CoinExport, NamesAreRandomHexOrSanitised) {
  char name[EXPORT_RANDOM_NAME_SIZE];
  ASSERT_EQ(export_random_name(name, sizeof name), RESULT_SUCCESS);
  EXPECT_EQ(strlen(name), 32u);
  EXPECT_EQ(strspn(name, "0123456789abcdef"), 32u);
  // The 32 digits and their NUL would fit in 36 bytes, but the function insists on the full 37.
  EXPECT_EQ(export_random_name(name, 36), RESULT_INVALID_PARAM);
  // Ten letters with the nine forbidden characters between them: each is replaced by one
  // underscore, so the length stays the same and the array can be edited in place.
  char text[] = "a/b\\c:d*e?f\"g<h>i|j";
  export_sanitize_filename(text);
  EXPECT_STREQ(text, "a_b_c_d_e_f_g_h_i_j");
}

}  // namespace
