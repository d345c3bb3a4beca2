// Grading over a real wallet tree: the grade rule, the moves into the grade
// folders, stale copies and Pending, what stays in Grade and what goes to
// Trash, and new coins written into Grade.
#include "coins/grading.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coins/coin_child_test_support.h"
#include "coins/coin_detect.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_test_support.h"
#include "coins/coin_net_test_support.h"
#include "core/coin_status.h"
#include "core/fs_durable.h"
#include "testing/coin_test_support.h"
#include "testing/process_test_support.h"

namespace {

using namespace coin_test;

constexpr uint8_t kPass = COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
constexpr uint8_t kFail = COIN_NODE_STATUS_FAILED_SUCCESS;
constexpr uint8_t kUnknown = COIN_NODE_STATUS_UNKNOWN_TIMEOUT;
constexpr uint8_t kPassAfterError = COIN_NODE_STATUS_AUTHENTIC_NET_ERROR;
constexpr uint8_t kFailTimeout = COIN_NODE_STATUS_FAILED_TIMEOUT;

// Statuses with this many passes and fails, the rest unknown; passes first.
std::vector<uint8_t> statuses(int passes, int fails) {
  std::vector<uint8_t> s(COIN_NODE_COUNT, kUnknown);
  int node = 0;
  for (int i = 0; i < passes; ++i) s[node++] = i % 2 ? kPass : kPassAfterError;
  for (int i = 0; i < fails; ++i) s[node++] = i % 2 ? kFail : kFailTimeout;
  return s;
}

CoinRecord coin_with(uint32_t serial_number, int8_t denomination, int passes, int fails) {
  CoinRecord coin = make_coin(serial_number, denomination);
  std::vector<uint8_t> s = statuses(passes, fails);
  memcpy(coin.node_status, s.data(), COIN_NODE_COUNT);
  return coin;
}

// The counts a grading pass should report; a field left at -1 is not checked.
struct ExpectedCounts {
  int bank = -1, fracked = -1, limbo = -1, counterfeit = -1, errors = -1, limbo_unpaired = -1, left_in_grade = -1;
};

void expect_counts(const GradeCounts& got, const ExpectedCounts& want) {
  const auto check = [](const char* what, int32_t value, int expected) {
    if (expected >= 0) {
      EXPECT_EQ(value, expected) << what;
    }
  };
  check("bank", got.bank, want.bank);
  check("fracked", got.fracked, want.fracked);
  check("limbo", got.limbo, want.limbo);
  check("counterfeit", got.counterfeit, want.counterfeit);
  check("errors", got.errors, want.errors);
  check("limbo_unpaired", got.limbo_unpaired, want.limbo_unpaired);
  check("left_in_grade", got.left_in_grade, want.left_in_grade);
}

std::string name_of(const CoinRecord& coin, const char* tag = nullptr) {
  std::string name = test_coin_file_name(coin, tag);
  EXPECT_FALSE(name.empty());
  return name;
}

TEST(GradeRule, TalliesAndGrades) {
  struct Case {
    int passes, fails;
    CoinGrade grade;
  } cases[] = {
      {25, 0, COIN_GRADE_BANK},        {24, 0, COIN_GRADE_FRACKED},     {24, 1, COIN_GRADE_FRACKED},
      {13, 0, COIN_GRADE_FRACKED},     {13, 12, COIN_GRADE_FRACKED},    {12, 12, COIN_GRADE_LIMBO},
      {12, 0, COIN_GRADE_LIMBO},       {0, 0, COIN_GRADE_LIMBO},        {12, 13, COIN_GRADE_COUNTERFEIT},
      {0, 25, COIN_GRADE_COUNTERFEIT}, {0, 13, COIN_GRADE_COUNTERFEIT},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> s = statuses(c.passes, c.fails);
    int passes = -1, fails = -1, unknowns = -1;
    coin_status_tally(s.data(), &passes, &fails, &unknowns);
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(fails, c.fails);
    EXPECT_EQ(unknowns, 25 - c.passes - c.fails);
    EXPECT_EQ(coin_grade_from_status(s.data()), c.grade) << c.passes << " passes, " << c.fails << " fails";
  }
  // Every value from 12 up is a fail, 7 to 11 a pass, below 7 unknown.
  std::vector<uint8_t> bands(COIN_NODE_COUNT, 0);
  for (int i = 0; i < 16; ++i) bands[i] = static_cast<uint8_t>(i);
  int passes, fails, unknowns;
  coin_status_tally(bands.data(), &passes, &fails, &unknowns);
  EXPECT_EQ(passes, 5);
  EXPECT_EQ(fails, 4);
  EXPECT_EQ(unknowns, 16);

  coin_status_tally(nullptr, &passes, &fails, &unknowns);
  EXPECT_EQ(passes + fails, 0);
  EXPECT_EQ(unknowns, 25);
  EXPECT_EQ(coin_grade_from_status(nullptr), COIN_GRADE_LIMBO);

  const int folders[] = {14, 0, 12, 17, 4, 14};
  const char* names[] = {"Unknown", "Bank", "Fracked", "Limbo", "Counterfeit", "Unknown"};
  for (int grade = 0; grade <= 5; ++grade) {
    EXPECT_EQ(coin_grade_folder_index(grade), folders[grade]);
    EXPECT_STREQ(coin_grade_name(grade), names[grade]);
  }
}

class Grading : public WalletFixture {
 protected:
  std::string grade(const std::string& name) const { return folder(WALLET_FOLDER_GRADE) + "/" + name; }
  std::string in(int index, const std::string& name) const { return folder(index) + "/" + name; }
  // Writes the coin into a folder as a plaintext file; answers its name.
  std::string put(int index, const CoinRecord& coin, const char* tag = nullptr) {
    std::string name = name_of(coin, tag);
    test_write_file(in(index, name), tkv3(coin));
    return name;
  }
  GradeContext context(const char* tag = nullptr) const {
    GradeContext c{};
    c.wallet_path = wallet_.c_str();
    c.tag_filter = tag;
    return c;
  }
  CoreResult run(const char* tag, GradeCounts* counts) const {
    GradeContext c = context(tag);
    return grade_folder(&c, counts);
  }
  std::vector<std::string> names_in(int index) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder(index))) names.push_back(e.path().filename());
    return names;
  }
};

TEST_F(Grading, FilesGoToTheirGradeFolders) {
  struct Case {
    const char* what;
    int passes, fails;
    int8_t denomination;
    int folder;
  } cases[] = {
      {"25 passes", 25, 0, 1, WALLET_FOLDER_BANK},
      {"24 passes", 24, 0, 0, WALLET_FOLDER_FRACKED},
      {"13 passes", 13, 0, 2, WALLET_FOLDER_FRACKED},
      {"12 passes, 12 fails, 1 unknown", 12, 12, -1, WALLET_FOLDER_LIMBO},
      {"13 fails beside 12 passes", 12, 13, 3, WALLET_FOLDER_COUNTERFEIT},
  };
  std::vector<std::pair<std::string, Bytes>> files;
  uint32_t sn = 100;
  for (const Case& c : cases) {
    CoinRecord coin = coin_with(sn++, c.denomination, c.passes, c.fails);
    std::string name = put(WALLET_FOLDER_GRADE, coin);
    test_write_file(in(WALLET_FOLDER_PENDING, name), tkv3(coin));  // the backup from before POWN
    files.emplace_back(name, test_read_bytes(grade(name)));
  }
  GradeCounts counts;
  LogCapture log;
  ASSERT_EQ(run(nullptr, &counts), RESULT_SUCCESS);
  expect_counts(counts, {.bank = 1, .fracked = 2, .limbo = 1, .counterfeit = 1, .errors = 0, .limbo_unpaired = 0});
  EXPECT_EQ(counts.bank_value, denom_units(1));
  EXPECT_EQ(counts.fracked_value, denom_units(0) + denom_units(2));
  EXPECT_EQ(counts.limbo_value, denom_units(-1));
  EXPECT_EQ(counts.counterfeit_value, denom_units(3));
  EXPECT_TRUE(log.contains("Graded: 1 bank, 2 fracked, 1 limbo, 1 counterfeit, 0 errors"));
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string& name = files[i].first;
    EXPECT_FALSE(exists(grade(name)));
    EXPECT_EQ(test_read_bytes(in(cases[i].folder, name)), files[i].second);  // moved as it was
    // Only the Limbo coin keeps its Pending copy.
    EXPECT_EQ(exists(in(WALLET_FOLDER_PENDING, name)), cases[i].folder == WALLET_FOLDER_LIMBO);
  }
  EXPECT_TRUE(names_in(WALLET_FOLDER_GRADE).empty());
}

TEST_F(Grading, StaleCopiesAndPendingCopies) {
  // A coin in Grade and in Fracked that grades Bank ends up only in Bank.
  CoinRecord healed = coin_with(7, 0, 25, 0);
  CoinRecord old = coin_with(7, 0, 20, 0);
  std::string name = put(WALLET_FOLDER_FRACKED, old);
  test_write_file(in(WALLET_FOLDER_LIMBO, name), tkv3(old));
  put(WALLET_FOLDER_GRADE, healed);
  test_write_file(in(WALLET_FOLDER_PENDING, name), tkv3(old));
  LogCapture log;
  int8_t denomination = 9;
  GradeContext ctx = context();
  EXPECT_EQ(grade_coin_file(wallet_.c_str(), name.c_str(), &ctx, &denomination), COIN_GRADE_BANK);
  EXPECT_EQ(denomination, 0);
  EXPECT_EQ(test_read_bytes(in(WALLET_FOLDER_BANK, name)), tkv3(healed));
  for (int f : {WALLET_FOLDER_GRADE, WALLET_FOLDER_FRACKED, WALLET_FOLDER_LIMBO, WALLET_FOLDER_PENDING})
    EXPECT_FALSE(exists(in(f, name))) << wallet_folder_name(f);
  EXPECT_TRUE(log.contains("Removed duplicate coin from "));

  // Without a context Pending is not touched.
  CoinRecord second = coin_with(8, 0, 25, 0);
  std::string second_name = put(WALLET_FOLDER_GRADE, second);
  put(WALLET_FOLDER_PENDING, second);
  EXPECT_EQ(grade_coin_file(wallet_.c_str(), second_name.c_str(), nullptr, nullptr), COIN_GRADE_BANK);
  EXPECT_TRUE(exists(in(WALLET_FOLDER_PENDING, second_name)));

  // A Limbo coin keeps its Pending copy even when the caller did not ask.
  CoinRecord unclear = coin_with(9, 0, 10, 10);
  std::string limbo_name = put(WALLET_FOLDER_GRADE, unclear);
  put(WALLET_FOLDER_PENDING, unclear);
  ctx.keep_pending_for_limbo = 0;
  EXPECT_EQ(grade_coin_file(wallet_.c_str(), limbo_name.c_str(), &ctx, nullptr), COIN_GRADE_LIMBO);
  EXPECT_TRUE(exists(in(WALLET_FOLDER_LIMBO, limbo_name)));
  EXPECT_TRUE(exists(in(WALLET_FOLDER_PENDING, limbo_name)));

  // A Limbo coin without a Pending copy stays in Limbo, counted unpaired.
  CoinRecord lone = coin_with(10, 0, 0, 0);
  std::string lone_name = put(WALLET_FOLDER_GRADE, lone);
  GradeCounts counts;
  ASSERT_EQ(grade_folder(&ctx, &counts), RESULT_SUCCESS);
  expect_counts(counts, {.limbo = 1, .limbo_unpaired = 1});
  EXPECT_TRUE(exists(in(WALLET_FOLDER_LIMBO, lone_name)));
  EXPECT_FALSE(exists(in(WALLET_FOLDER_TRASH, lone_name)));
  EXPECT_TRUE(log.contains("has no Pending copy — left in Limbo (unpaired)"));
}

// A multi-coin file's name is no coin identity: grading it never replaces or
// removes a file of the same name in a grade folder.
TEST_F(Grading, MultiCoinFileIsNoCopyOfASameNamedCoin) {
  CoinRecord banked = coin_with(30, 0, 25, 0);
  std::string name = put(WALLET_FOLDER_BANK, banked);
  CoinRecord limbo = coin_with(30, 0, 5, 5);
  test_write_file(in(WALLET_FOLDER_LIMBO, name), tkv3(limbo));
  std::vector<CoinRecord> pair = {make_coin(31), make_coin(32)};
  Bytes multi(coin_tkv3_multi_size(pair.size()));
  ASSERT_EQ(coin_tkv3_multi_encode(pair.data(), pair.size(), multi.data(), multi.size()), RESULT_SUCCESS);
  test_write_file(in(WALLET_FOLDER_GRADE, name), multi);

  GradeCounts counts;
  ASSERT_EQ(run(nullptr, &counts), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(in(WALLET_FOLDER_BANK, name)), tkv3(banked));
  EXPECT_EQ(test_read_bytes(in(WALLET_FOLDER_LIMBO, name)), tkv3(limbo));
  EXPECT_EQ(test_read_bytes(in(WALLET_FOLDER_TRASH, name)), multi);  // kept whole
  EXPECT_FALSE(exists(in(WALLET_FOLDER_GRADE, name)));
  EXPECT_EQ(counts.bank + counts.fracked + counts.limbo + counts.counterfeit, 0);
  EXPECT_EQ(counts.errors, 1);
}

TEST_F(Grading, CleanUpTrashesOnlyWhatIsNoCoin) {
  CoinRecord mine = coin_with(20, 0, 25, 0);
  CoinRecord other_task = coin_with(21, 0, 25, 0);
  std::string mine_name = put(WALLET_FOLDER_GRADE, mine, "task-a");
  std::string other_name = put(WALLET_FOLDER_GRADE, other_task, "task-b");
  test_write_file(grade("notes.txt"), Bytes{'h', 'i'});
  test_write_file(in(WALLET_FOLDER_TRASH, "notes.txt"), Bytes{'o', 'l', 'd'});  // Trash never loses a file
  test_write_file(grade("1 Tavisk #22.bin"), Bytes(100, 0x09));                 // not a readable coin
  Bytes interim = tkv3(coin_with(23, 0, 25, 0));
  interim[5] = 1;  // an older encryption: no key here yet
  test_write_file(grade("1 Tavisk #23.bin"), interim);
  Bytes in_flight = tkv3(coin_with(24, 0, 25, 0));
  in_flight.resize(200);  // a writer's temporary file, half written
  test_write_file(grade("1 Tavisk #24.bin.77.123.tmp"), in_flight);

  LogCapture log;
  GradeCounts counts;
  ASSERT_EQ(run("task-a", &counts), RESULT_SUCCESS);
  expect_counts(counts, {.bank = 1, .errors = 0});  // the filter kept #22 out of grading
  EXPECT_TRUE(exists(in(WALLET_FOLDER_BANK, mine_name)));
  EXPECT_TRUE(exists(grade(other_name)));  // another task's coin stays
  EXPECT_TRUE(exists(grade("1 Tavisk #23.bin")));
  EXPECT_TRUE(exists(grade("1 Tavisk #24.bin.77.123.tmp")));
  EXPECT_FALSE(exists(grade("notes.txt")));
  EXPECT_FALSE(exists(grade("1 Tavisk #22.bin")));
  EXPECT_EQ(test_read_bytes(in(WALLET_FOLDER_TRASH, "notes.txt")), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(test_read_bytes(in(WALLET_FOLDER_TRASH, "notes (2).txt")), (Bytes{'h', 'i'}));
  EXPECT_TRUE(exists(in(WALLET_FOLDER_TRASH, "1 Tavisk #22.bin")));
  EXPECT_TRUE(log.contains("Grade cleanup: moved 2 residual files from Grade to Trash"));

  // Graded without a filter, an unreadable .bin counts as an error (Trash).
  test_write_file(grade("1 Tavisk #25.bin"), Bytes(439, 0x01));
  ASSERT_EQ(run(nullptr, &counts), RESULT_SUCCESS);
  expect_counts(counts, {.bank = 1, .errors = 1, .left_in_grade = 1});  // left: the interim-encrypted file
  EXPECT_TRUE(exists(in(WALLET_FOLDER_TRASH, "1 Tavisk #25.bin")));
  EXPECT_TRUE(exists(in(WALLET_FOLDER_BANK, other_name)));
  EXPECT_TRUE(log.contains("Failed to read coin "));
}

TEST_F(Grading, LockedType10StaysAndTheGateGuardsThePass) {
  confirm_session("pw", make_coin(900), "1 Tavisk #900.bin");
  // Sealed under another key: no key for its salt, so it cannot be read.
  uint8_t other_salt[16];
  memset(other_salt, 0x5A, sizeof other_salt);
  test_write_file(grade("1 Tavisk #30.bin"), seal(coin_with(30, 0, 25, 0), golden_key(), other_salt));
  // A coin of this wallet's key grades like any other and stays encrypted.
  CoinRecord sealed = coin_with(31, 0, 25, 0);
  ASSERT_EQ(coin_file_save(grade("1 Tavisk #31.bin").c_str(), &sealed), RESULT_SUCCESS);
  Bytes sealed_bytes = test_read_bytes(grade("1 Tavisk #31.bin"));
  ASSERT_EQ(sealed_bytes.size(), 612u);

  LogCapture log;
  GradeCounts counts;
  ASSERT_EQ(run(nullptr, &counts), RESULT_SUCCESS);
  expect_counts(counts, {.bank = 1, .errors = 0, .left_in_grade = 1});
  EXPECT_TRUE(exists(grade("1 Tavisk #30.bin")));
  EXPECT_EQ(test_read_bytes(bank("1 Tavisk #31.bin")), sealed_bytes);
  EXPECT_TRUE(log.contains("(locked/unconfirmed/unsupported) — leaving file in place"));

  // Logged out, the wallet is locked: the gate refuses the whole pass.
  t10_logout();
  put(WALLET_FOLDER_GRADE, coin_with(32, 0, 25, 0));
  EXPECT_EQ(run(nullptr, &counts), RESULT_LOCKED);
  EXPECT_TRUE(exists(grade("1 Tavisk #32.bin")));
  EXPECT_TRUE(exists(grade("1 Tavisk #30.bin")));
}

std::string g_rewrite_path;
Bytes g_rewrite_bytes;
void rewrite_destination(const char* destination) {
  if (g_rewrite_path == destination) test_write_file(destination, g_rewrite_bytes);
}

TEST_F(Grading, ChangedDestinationIsNeverOverwritten) {
  CoinRecord coin = coin_with(40, 0, 25, 0);
  std::string name = put(WALLET_FOLDER_GRADE, coin);
  put(WALLET_FOLDER_BANK, coin_with(40, 0, 25, 0));
  g_rewrite_path = in(WALLET_FOLDER_BANK, name);
  g_rewrite_bytes = tkv3(coin_with(40, 0, 24, 1));  // another writer, just now
  grade_test_set_before_move(rewrite_destination);
  GradeCounts counts;
  EXPECT_EQ(run(nullptr, &counts), RESULT_SUCCESS);
  grade_test_set_before_move(nullptr);
  expect_counts(counts, {.bank = 0, .errors = 0, .left_in_grade = 1});
  EXPECT_EQ(test_read_bytes(in(WALLET_FOLDER_BANK, name)), g_rewrite_bytes);
  EXPECT_EQ(test_read_bytes(grade(name)), tkv3(coin));  // kept for the next pass
  EXPECT_FALSE(exists(in(WALLET_FOLDER_TRASH, name)));

  // The next pass replaces the (now unchanged) older copy.
  ASSERT_EQ(run(nullptr, &counts), RESULT_SUCCESS);
  EXPECT_EQ(counts.bank, 1);
  EXPECT_EQ(test_read_bytes(in(WALLET_FOLDER_BANK, name)), tkv3(coin));
}

// A grading pass of "wallet" ended at the durable-file failpoint "point".
TEST_CHILD(GradeEndedAtFilePoint) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  const std::string wallet = a.get("wallet"), point = a.get("point");
  fs_failpoint_arm(point.c_str(), 1);
  GradeContext c{};
  c.wallet_path = wallet.c_str();
  GradeCounts counts;
  const CoreResult rc = grade_folder(&c, &counts);
  printf("the grading ran to its end: result %d\n", (int)rc);
  return 0;
}

// Grades in a child ended at a durable-file failpoint; the check that it
// ended there.
::testing::AssertionResult grade_ended_at(const std::string& wallet, const char* point) {
  std::vector<std::string> args = coin_child_args(wallet);
  args.push_back(coin_child_arg("point", point));
  return coin_child_ran("GradeEndedAtFilePoint", args, FS_FAILPOINT_EXIT_CODE,
                        std::string("a grading pass ended at ") + point);
}

TEST_F(Grading, AMoveKilledBetweenLinkAndUnlinkEndsWithOneName) {
  struct Case {
    const char* what;
    int passes;  // 25: to Bank; 0 fails of 25 unreadable: to Trash
    bool corrupt;
    int folder;
  } cases[] = {{"into Bank", 25, false, WALLET_FOLDER_BANK}, {"into Trash", 0, true, WALLET_FOLDER_TRASH}};
  uint32_t sn = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoinRecord coin = coin_with(sn++, 1, c.passes, 0);
    std::string name = put(WALLET_FOLDER_GRADE, coin);
    if (c.corrupt) test_write_file(grade(name), Bytes{1, 2, 3});
    ASSERT_TRUE(grade_ended_at(wallet_, "link_move.after_link"));
    ASSERT_TRUE(exists(grade(name)));  // one file under two names
    ASSERT_TRUE(exists(in(c.folder, name)));

    GradeCounts counts;
    ASSERT_EQ(run(nullptr, &counts), RESULT_SUCCESS);
    EXPECT_FALSE(exists(grade(name)));
    struct stat st;
    ASSERT_EQ(stat(in(c.folder, name).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(names_in(c.folder).size(), 1u);
    std::filesystem::remove(in(c.folder, name));
  }
}

TEST_F(Grading, NewCoinsAreWrittenIntoGradeUnderTheTag) {
  std::vector<CoinRecord> coins = {coin_with(50, 0, 25, 0), coin_with(51, 1, 20, 0)};
  GradeTarget target{wallet_.c_str(), "task-7"};
  LogCapture log;
  ASSERT_EQ(grade_write_new_coins(coins.data(), 2, &target), RESULT_SUCCESS);
  EXPECT_TRUE(log.contains("Wrote 2 of 2 new TKv3 coins to Grade"));
  for (const CoinRecord& c : coins) EXPECT_EQ(test_read_bytes(grade(name_of(c, "task-7"))), tkv3(c));
  EXPECT_EQ(grade_write_new_coins(coins.data(), 0, &target), RESULT_FILE_ERROR);
  EXPECT_EQ(grade_write_new_coins(nullptr, 1, &target), RESULT_INVALID_PARAM);
  // A coin that cannot be written (serial number 0) is reported.
  std::vector<CoinRecord> mixed = {coin_with(52, 0, 25, 0), coin_with(0, 0, 25, 0)};
  EXPECT_EQ(grade_write_new_coins(mixed.data(), 2, &target), RESULT_FILE_ERROR);
  EXPECT_TRUE(log.contains("Failed to write new coin SN 0"));

  GradeCounts counts;
  ASSERT_EQ(run("task-7", &counts), RESULT_SUCCESS);
  expect_counts(counts, {.bank = 2, .fracked = 1});
}

TEST_F(Grading, BadArguments) {
  int8_t denomination = 5;
  EXPECT_EQ(grade_coin_file(nullptr, "x.bin", nullptr, &denomination), COIN_GRADE_NONE);
  EXPECT_EQ(denomination, 0);
  EXPECT_EQ(grade_coin_file(wallet_.c_str(), nullptr, nullptr, nullptr), COIN_GRADE_NONE);
  EXPECT_EQ(grade_coin_file(wallet_.c_str(), "../Bank/x.bin", nullptr, nullptr), COIN_GRADE_NONE);
  GradeCounts counts;
  EXPECT_EQ(grade_folder(nullptr, &counts), RESULT_INVALID_PARAM);
  EXPECT_EQ(run(nullptr, nullptr), RESULT_INVALID_PARAM);
  // A wallet without a Grade folder has nothing to grade.
  std::filesystem::remove_all(folder(WALLET_FOLDER_GRADE));
  EXPECT_EQ(run(nullptr, &counts), RESULT_SUCCESS);
}

// ---------------------------------------------------------------------------
// The road of a coin command: Detect on the simulated nodes leaves per-node
// statuses, the coins are written into Grade and graded by them.

class GradingNet : public NetFixture {};

TEST_F(GradingNet, DetectStatusesDecideTheFolders) {
  std::vector<CoinRecord> coins = issue(0, 8000, 3, WALLET_FOLDER_SUSPECT);
  // The nodes disagree with the wallet about some numbers.
  uint8_t other[COIN_AN_SIZE];
  memset(other, 0xEE, sizeof other);
  for (int node = 0; node < 5; ++node)
    ASSERT_EQ(testnet_node_set_coin_an(net, node, 0, coins[1].serial_number, other), RESULT_SUCCESS);
  for (int node = 0; node < 20; ++node)
    ASSERT_EQ(testnet_node_set_coin_an(net, node, 0, coins[2].serial_number, other), RESULT_SUCCESS);
  set_knob(24, [](TestnetNodeKnobs* k) { k->down = 1; });

  // Nothing known before the run, so the silent node stays unknown.
  for (CoinRecord& c : coins) coin_node_status_clear(&c);
  EncKey plain = {nullptr, 0, nullptr, 1};
  DetectSummary summary;
  std::vector<DetectCoinResult> results(coins.size());
  ASSERT_EQ(detect_execute(&plain, coins.data(), static_cast<int>(coins.size()), &summary, results.data()),
            RESULT_SUCCESS);
  for (size_t i = 0; i < coins.size(); ++i) memcpy(coins[i].node_status, results[i].node_status, COIN_NODE_COUNT);
  GradeTarget target{wallet_.c_str(), "detect-1"};
  ASSERT_EQ(grade_write_new_coins(coins.data(), static_cast<int>(coins.size()), &target), RESULT_SUCCESS);

  GradeContext context{wallet_.c_str(), 1, "detect-1"};
  GradeCounts counts;
  ASSERT_EQ(grade_folder(&context, &counts), RESULT_SUCCESS);
  // 24 passes and a silent node; 19 passes; 4 passes and 20 fails.
  expect_counts(counts, {.bank = 0, .fracked = 2, .counterfeit = 1});
  const int expected[] = {WALLET_FOLDER_FRACKED, WALLET_FOLDER_FRACKED, WALLET_FOLDER_COUNTERFEIT};
  for (size_t i = 0; i < coins.size(); ++i) {
    char name[WALLET_FILE_NAME_SIZE];
    ASSERT_EQ(coin_file_name_for_coin(name, sizeof name, 0, coins[i].serial_number, "detect-1"), RESULT_SUCCESS);
    CoinRecord filed;
    ASSERT_EQ(coin_file_read((folder(expected[i]) + "/" + name).c_str(), &filed), RESULT_SUCCESS) << i;
    EXPECT_TRUE(coin_record_same_stored(&filed, &coins[i])) << i;
  }
  for (CoinRecord& c : coins) crypto_wipe(&c, sizeof c);
}

}  // namespace
