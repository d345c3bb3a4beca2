/*
 * Checks the text form, the buffer growth, the files on disk and the renderer hook against a real
 * temporary wallet folder. The fixture gives each test a freshly cleared receipt pointing at its
 * own directory, and a test sets only the fields it is about before comparing text or files. The
 * renderer is process-wide, so the fixture resets it after each test to keep one test's choice out
 * of the next.
 */
#include "core/tx_receipt.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/text_test_support.h"

namespace {

class TxReceipt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(wallet_.empty());
    receipt_init(&r_);
    // The receipt only borrows this pointer; `wallet_` is const and lives as long as the fixture,
    // so it stays valid for the whole test.
    r_.wallet = wallet_.c_str();
  }
  void TearDown() override { receipt_set_renderer(nullptr); }

  // Calls the plain-text renderer directly, so an installed replacement has no effect on what this
  // returns.
  std::string render() const {
    char* bytes = nullptr;
    size_t length = 0;
    EXPECT_EQ(receipt_render_text(&r_, &bytes, &length), RESULT_SUCCESS);
    std::string s(bytes, length);
    // The terminator sits just past the reported length, which does not count it.
    EXPECT_EQ(bytes[length], '\0');
    free(bytes);
    return s;
  }

  std::vector<std::string> receipts() const { return test_list_dir(wallet_ + "/Receipts"); }

  // Members are initialised in the order declared, so the directory must stand before `wallet_`,
  // which reads its path.
  TestDir tmp_{"tx_receipt"};
  const std::string wallet_ = tmp_.path();
  TransactionReceipt r_;
};

TEST_F(TxReceipt, InitClearsAndMarksConsensusAbsent) {
  TransactionReceipt r;
  // Filling with a nonzero byte first makes sure the zeros seen below come from receipt_init and
  // not from memory that happened to be clear.
  memset(&r, 0x5a, sizeof r);
  receipt_init(&r);
  EXPECT_EQ(r.consensus, -1);
  EXPECT_EQ(r.wallet, nullptr);
  EXPECT_EQ(r.bank, 0u);
  EXPECT_EQ(r.total_value, 0u);
  EXPECT_EQ(r.coins, nullptr);
}

// The errors count stays zero, so its line must be missing from the expected text, while
// duplicates and corrupted files are set and must show.
TEST_F(TxReceipt, DepositRendersAsThePlainForm) {
  r_.type = RECEIPT_DEPOSIT;
  r_.task_id = "Sep-15-26_02-51-44-pm-f03f";
  r_.memo = "Paycheck";
  r_.bank = 3;
  r_.bank_value = 300000000;
  r_.fracked = 1;
  r_.fracked_value = 25000000;  // 0.25 TK
  r_.total_value = 325000000;
  r_.duplicate = 2;
  r_.corrupted = 1;
  const std::string text = render();
  // The date is the one line that changes from run to run. The pattern takes its newline too,
  // which is why "DATE" in the expected text has none.
  const std::regex date("Date:      [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n");
  EXPECT_TRUE(std::regex_search(text, date));
  const std::string expected =
      "Ombrix receipt\n"
      "=============\n"
      "Type:      Deposit\n"
      "DATE"
      "Task:      Sep-15-26_02-51-44-pm-f03f\n"
      "Memo:      Paycheck\n"
      "Wallet:    " +
      wallet_ +
      "\n"
      "\n"
      "Coins\n"
      "-----\n"
      "Bank:             3       3.00000000 TK\n"
      "Fracked:          1       0.25000000 TK\n"
      "Limbo:            0       0.00000000 TK\n"
      "Counterfeit:      0       0.00000000 TK\n"
      "Duplicate:        2\n"
      "Corrupted:        1   (unreadable files moved to Corrupted or Trash)\n"
      "Total value:              3.25000000 TK\n";
  EXPECT_EQ(std::regex_replace(text, date, "DATE"), expected);
}

TEST_F(TxReceipt, ValuesAreExactAndCountsUnsigned) {
  // No transaction kind has this number, so the type falls back to "Unknown".
  r_.type = 9;
  // Above the signed 32-bit maximum, so a signed format would print it as a negative number.
  r_.bank = 4000000000u;
  // The largest 64-bit amount. It is wider than the 14 places, which are a minimum, so it must
  // come out whole, down to the last digit.
  r_.bank_value = 18446744073709551615ull;
  r_.total_value = 123456789;  // 1.23456789 TK
  r_.errors = 5;
  r_.move_failures = 7;
  const std::string text = render();
  EXPECT_TRUE(test_text_has(
      text, {"Type:      Unknown\n", "Bank:        4000000000   184467440737.09551615 TK\n",
             "Total value:              1.23456789 TK\n", "Errors:           5\n", "Move failures: 7\n"}));
  // A zero count drops its line, and a type that is not a locker kind drops the locker lines.
  EXPECT_TRUE(test_text_lacks(text, {"Duplicate", "Locker:"}));
}

TEST_F(TxReceipt, LockerLinesFollowConsensus) {
  r_.type = RECEIPT_LOCKER_DOWNLOAD;
  r_.locker = "ABCD-EFGH-1234";
  std::string text = render();
  EXPECT_NE(text.find("Locker:    ABCD-EFGH-1234\n"), std::string::npos);
  // Consensus is still -1 from receipt_init, so a locker receipt shows the code without a
  // consensus line.
  EXPECT_EQ(text.find("Consensus"), std::string::npos);
  r_.consensus = 23;
  r_.type = RECEIPT_LOCKER_UPLOAD;
  text = render();
  EXPECT_TRUE(test_text_has(text, {"Type:      Locker upload\n", "Consensus: 23 of 25 KALDUs\n"}));
  // A missing code keeps the line and shows a dash, since the locker type alone decides whether
  // the line appears.
  r_.locker = nullptr;
  EXPECT_NE(render().find("Locker:    -\n"), std::string::npos);
}

TEST_F(TxReceipt, LegacyBlockOnlyWithLegacyFigures) {
  r_.type = RECEIPT_UPGRADE;
  r_.expired = 4;  // alone it does not open the block
  EXPECT_EQ(render().find("Legacy conversion"), std::string::npos);
  // The first of the five legacy counts to be set; from here the block appears, and the expired
  // count from above is shown with it.
  r_.tkv3_minted = 2;
  r_.tkv3_minted_value = 200000000;
  r_.tkv1_converted = 12;
  r_.tkv1_converted_value = 150000000;
  const std::string text = render();
  // The counterfeit and TKv2 rows were never set and still appear with zeros, because the block is
  // written as a whole.
  EXPECT_NE(text.find("\nLegacy conversion\n-----------------\n"
                      "TKv1 converted:      12 notes      1.50000000 TK\n"
                      "TKv1 counterfeit:     0 notes      0.00000000 TK\n"
                      "TKv2 converted:       0 notes      0.00000000 TK\n"
                      "TKv2 counterfeit:     0 notes      0.00000000 TK\n"
                      "TKv3 minted:          2 coins      2.00000000 TK\n"
                      "Expired: 4   Legacy counterfeit: 0\n"),
            std::string::npos)
      << text;
}

TEST_F(TxReceipt, CoinLinesShowOneLetterPerNode) {
  ReceiptCoinLine coins[2];
  // Leaves the second coin's label null, which must show as a dash.
  memset(coins, 0, sizeof coins);
  coins[0].serial_number = 16777215;
  // The denomination is signed, so a negative one must keep its sign within the three places.
  coins[0].denomination = -8;
  memset(coins[0].status, 10, sizeof coins[0].status);
  coins[0].label = "Bank";
  coins[1].serial_number = 7;
  coins[1].denomination = 11;
  // Only nine values are listed and the other sixteen become 0. The codes 11, 0, 7 and 9 have no
  // letter, so the line reads "p?unef" followed by nineteen question marks.
  const uint8_t statuses[RECEIPT_NODE_COUNT] = {10, 11, 12, 13, 14, 15, 0, 7, 9};
  memcpy(coins[1].status, statuses, sizeof statuses);
  r_.coins = coins;
  r_.coin_count = 2;
  EXPECT_EQ(render().find("Coin detail"), std::string::npos);  // not asked for
  r_.detail_kind = RECEIPT_DETAIL_COINS;
  const std::string text = render();
  EXPECT_NE(text.find("\nCoin detail (2)\n----------------\n"
                      "SN 16777215   den  -8  Bank        ppppppppppppppppppppppppp\n"
                      "SN 7          den  11  -           p?unef???????????????????\n"
                      "(p=pass f=fail e=error n=no response u=unknown, one letter per KALDU 0..24)\n"),
            std::string::npos)
      << text;
}

TEST_F(TxReceipt, WritesUnderTheTaskNamePrivately) {
  r_.task_id = "Sep-15-26_02-51-44-pm-f03f";
  r_.bank = 1;
  char path[512];
  ASSERT_EQ(receipt_write(&r_, path, sizeof path), RESULT_SUCCESS);
  const std::string expected = wallet_ + "/Receipts/Sep-15-26_02-51-44-pm-f03f.txt";
  EXPECT_EQ(std::string(path), expected);
  const std::string first = test_read_file(expected);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(first.rfind("Ombrix receipt\n", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(expected.c_str(), &st), 0);
  // Only the owner may read or write the receipt, and the folder below is closed to others in the
  // same way.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((wallet_ + "/Receipts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same task again replaces it.
  r_.bank = 2;
  // The path output is optional: null with size 0 is accepted and the file is still written.
  ASSERT_EQ(receipt_write(&r_, nullptr, 0), RESULT_SUCCESS);
  EXPECT_NE(test_read_file(expected).find("Bank:             2"), std::string::npos);
  // A single entry shows that the second write took the place of the first.
  EXPECT_EQ(receipts().size(), 1u);
}

TEST_F(TxReceipt, UnnamedReceiptShowsDashesAndTheTimeName) {
  // An empty id and a null memo are treated alike: both show a dash, and the empty id also skips
  // the name check.
  r_.task_id = "";
  r_.memo = nullptr;
  char path[512];
  ASSERT_EQ(receipt_write(&r_, path, sizeof path), RESULT_SUCCESS);
  const std::string text = test_read_file(path);
  EXPECT_TRUE(test_text_has(text, {"Task:      -\n", "Memo:      -\n"}));
  const std::vector<std::string> names = receipts();
  ASSERT_EQ(names.size(), 1u);
  // The name comes from the local time as date, underscore and time of day, so the test can check
  // only its shape.
  EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]{8}_[0-9]{6}\\.txt"))) << names[0];
}

TEST_F(TxReceipt, BadNamesAndWalletsAreRefusedBeforeWriting) {
  const std::string too_long(59, 'a');
  // Covers separators, dots, bytes outside ASCII, a space and a name that is too long; each would
  // otherwise become part of a path.
  for (const char* name : {"../x", "a/b", "..", "a.b", "r\xc3\xa9\x63u", too_long.c_str(), "a b"}) {
    SCOPED_TRACE(name);
    r_.task_id = name;
    // The old content shows that the path output is emptied even when the receipt is refused.
    char path[512] = "stale";
    EXPECT_EQ(receipt_write(&r_, path, sizeof path), RESULT_INVALID_PARAM);
    EXPECT_STREQ(path, "");
  }
  struct stat st;
  EXPECT_NE(stat((wallet_ + "/Receipts").c_str(), &st), 0);  // nothing was made

  // A valid id leaves the wallet as the only reason for the next two refusals.
  r_.task_id = "ok";
  r_.wallet = nullptr;
  EXPECT_EQ(receipt_write(&r_, nullptr, 0), RESULT_INVALID_PARAM);
  r_.wallet = "";
  EXPECT_EQ(receipt_write(&r_, nullptr, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(receipt_write(nullptr, nullptr, 0), RESULT_INVALID_PARAM);
  // A wallet that does not exist is not created.
  const std::string missing = wallet_ + "/no-such-wallet";
  r_.wallet = missing.c_str();
  // The wallet path itself is well formed, so the failure comes only when the folder cannot be
  // made inside it.
  EXPECT_EQ(receipt_write(&r_, nullptr, 0), RESULT_FILE_ERROR);
  EXPECT_NE(stat(missing.c_str(), &st), 0);
}

// Stands in for a structured renderer. It prints `converted`, which the plain text leaves out, so
// the tests can tell the two forms apart.
CoreResult json_renderer(const TransactionReceipt* r, char** out, size_t* out_length) {
  char buf[64];
  int n = snprintf(buf, sizeof buf, "{\"bank\":%u,\"converted\":%u}", r->bank, r->converted);
  *out = static_cast<char*>(malloc(n + 1));
  // Copies the terminator as well, while the reported length leaves it out. The block comes from
  // malloc because the receiver releases it with free.
  memcpy(*out, buf, n + 1);
  *out_length = n;
  return RESULT_SUCCESS;
}

// Fails as the renderer contract asks: both outputs are cleared and nothing is allocated.
CoreResult failing_renderer(const TransactionReceipt*, char** out, size_t* out_length) {
  *out = nullptr;
  *out_length = 0;
  return RESULT_MEMORY_ERROR;
}

TEST_F(TxReceipt, ReplacementRendererWritesJsonAndHandsBytesBack) {
  r_.task_id = "t1";
  r_.bank = 5;
  r_.converted = 9;
  char* bytes = nullptr;
  size_t length = 0;
  ASSERT_EQ(receipt_write_and_emit(&r_, nullptr, 0, &bytes, &length), RESULT_SUCCESS);
  EXPECT_EQ(bytes, nullptr);  // plain text is not handed back

  receipt_set_renderer(json_renderer);
  char path[512];
  ASSERT_EQ(receipt_write_and_emit(&r_, path, sizeof path, &bytes, &length), RESULT_SUCCESS);
  EXPECT_EQ(std::string(path), wallet_ + "/Receipts/t1.json");
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(bytes, length), "{\"bank\":5,\"converted\":9}");
  // The file and the returned buffer must hold the same bytes, since both come from a single
  // rendering.
  EXPECT_EQ(test_read_file(path), "{\"bank\":5,\"converted\":9}");
  free(bytes);
  ASSERT_EQ(receipt_render(&r_, &bytes, &length), RESULT_SUCCESS);
  EXPECT_EQ(std::string(bytes, length), "{\"bank\":5,\"converted\":9}");
  free(bytes);

  receipt_set_renderer(failing_renderer);
  r_.task_id = "t2";
  // The renderer's own code comes back unchanged, and rendering comes before any path or folder
  // work.
  EXPECT_EQ(receipt_write(&r_, nullptr, 0), RESULT_MEMORY_ERROR);
  // These are t1.txt and t1.json: the differing extensions keep both forms of one task side by
  // side, and t2 left nothing.
  EXPECT_EQ(receipts().size(), 2u);

  receipt_set_renderer(nullptr);
  // With the hook cleared, the same call gives the plain text again.
  ASSERT_EQ(receipt_render(&r_, &bytes, &length), RESULT_SUCCESS);
  EXPECT_EQ(std::string(bytes, length).rfind("Ombrix receipt\n", 0), 0u);
  free(bytes);
  EXPECT_EQ(receipt_render(nullptr, &bytes, &length), RESULT_INVALID_PARAM);
  EXPECT_EQ(receipt_render(&r_, nullptr, &length), RESULT_INVALID_PARAM);
}

TEST_F(TxReceipt, AppendGrowsToMinimumThenDoubles) {
  char* text = nullptr;
  size_t used = 0, cap = 0;
  // Starts from a null buffer. Four characters and the terminator need 5 bytes, which the minimum
  // raises to 2048.
  ASSERT_EQ(receipt_appendf(&text, &used, &cap, "%s-%d", "ab", 7), RESULT_SUCCESS);
  EXPECT_EQ(std::string(text), "ab-7");
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(cap, size_t{RECEIPT_APPEND_MIN_CAPACITY});
  const std::string chunk(3000, 'x');
  ASSERT_EQ(receipt_appendf(&text, &used, &cap, "%s", chunk.c_str()), RESULT_SUCCESS);
  // 4 used, 3000 new and the terminator make 3005, more than 2048, so one doubling is enough.
  EXPECT_EQ(cap, 4096u);
  EXPECT_EQ(used, 3004u);
  EXPECT_EQ(std::string(text), "ab-7" + chunk);
  // Appending nothing succeeds and leaves the used length alone.
  ASSERT_EQ(receipt_appendf(&text, &used, &cap, "%s", ""), RESULT_SUCCESS);
  EXPECT_EQ(used, 3004u);
  // A null format is refused before the buffer is touched, so the earlier text must still be
  // intact.
  EXPECT_EQ(receipt_appendf(&text, &used, &cap, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(std::string(text), "ab-7" + chunk);
  free(text);
}

TEST(CoreReceiptHook, WritesNothingAndAnswersNotSupported) {
  char path[64] = "stale";
  EXPECT_EQ(core_receipt_write_unavailable("/w", "Upgrade", "Upgraded legacy coins to TKv3", path, sizeof path),
            RESULT_NOT_SUPPORTED);
  EXPECT_STREQ(path, "");
  // Without a path buffer there is nothing to empty, and the answer stays the same.
  EXPECT_EQ(core_receipt_write_unavailable("/w", "Upgrade", "t", nullptr, 0), RESULT_NOT_SUPPORTED);
}

}  // namespace
