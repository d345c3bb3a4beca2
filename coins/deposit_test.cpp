// Deposit pipeline, POWN journal, deposit recovery and boot recovery against
// the 25 simulated nodes.
#include "coins/deposit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_census_test_support.h"
#include "coins/coin_child_test_support.h"
#include "coins/coin_detect.h"
#include "coins/coin_file.h"
#include "coins/coin_file_write.h"
#include "coins/coin_net_test_support.h"
#include "coins/coin_pown.h"
#include "coins/convert_recovery.h"
#include "coins/deposit_journal.h"
#include "coins/deposit_recovery.h"
#include "coins/health.h"
#include "coins/t10_scan.h"
#include "coins/t10_session.h"
#include "core/fs_durable.h"
#include "core/task_file.h"
#include "core/task_file_test_support.h"
#include "testnet/fix_service.h"
#include "testnet/legacy_coins.h"
#include "testing/process_test_support.h"

using namespace coin_test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

int bin_count(const std::string& folder) {
  int n = 0;
  for (const std::string& s : names_in(folder))
    if (s.size() > 4 && s.substr(s.size() - 4) == ".bin") ++n;
  return n;
}

class DepositTest : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    ASSERT_EQ(testnet_fix_service_start(net, &fix_), RESULT_SUCCESS);  // tickets and FIX2 for healing
    // The conversion commands, for legacy files.
    ASSERT_EQ(testnet_locker_service_start(net, &lockers_), RESULT_SUCCESS);
    ASSERT_EQ(testnet_convert_service_start(net, service, lockers_, &convert_), RESULT_SUCCESS);
    ASSERT_EQ(testnet_credit_service_install(convert_, &credit_), RESULT_SUCCESS);
    source_ = dir_ + "/source";
    fs::create_directories(source_);
  }
  void TearDown() override {
    sim.stop();  // the network stops before its services are freed
    testnet_fix_service_free(fix_);
    testnet_credit_service_free(credit_);
    testnet_convert_service_free(convert_);
    testnet_locker_service_free(lockers_);
    NetFixture::TearDown();
  }
  TestnetFixService* fix_ = nullptr;
  TestnetLockerService* lockers_ = nullptr;
  TestnetConvertService* convert_ = nullptr;
  TestnetCreditService* credit_ = nullptr;

  // Every coin file of the folder holds the numbers the 25 nodes hold.
  int authentic_files(int folder_index) {
    int ok = 0;
    const std::string folder_path = folder(folder_index);
    for (const std::string& name : names_in(folder_path)) {
      CoinRecord c;
      if (coin_file_read((folder_path + "/" + name).c_str(), &c) != RESULT_SUCCESS) continue;
      bool all = true;
      for (int i = 0; i < 25; ++i) {
        uint8_t an[16];
        all = all && testnet_node_coin_an(net, i, c.denomination, c.serial_number, an) && memcmp(an, c.an[i], 16) == 0;
      }
      if (all) ++ok;
    }
    return ok;
  }

  DepositRequest request(const char* task_id = nullptr) { return deposit_request(source_, "test deposit", task_id); }

  // The giver's coin goes bad on its last `nodes` nodes: they hold another
  // number for it, or (`forget`) do not know it at all.
  void spoil(const CoinRecord& coin, int nodes, bool forget) {
    for (int n = 25 - nodes; n < 25; ++n) {
      if (forget) {
        ASSERT_EQ(testnet_node_remove_coin(net, n, coin.denomination, coin.serial_number), RESULT_SUCCESS);
        continue;
      }
      uint8_t other[16];
      for (int b = 0; b < 16; ++b) other[b] = (uint8_t)(coin.an[n][b] ^ 0x5A);
      ASSERT_EQ(testnet_node_set_coin_an(net, n, coin.denomination, coin.serial_number, other), RESULT_SUCCESS);
    }
  }
  // The coin of that serial number in a wallet folder.
  bool coin_in(int folder_index, uint32_t serial, CoinRecord* out) {
    for (const std::string& name : names_in(folder(folder_index)))
      if (coin_file_read((folder(folder_index) + "/" + name).c_str(), out) == RESULT_SUCCESS &&
          out->serial_number == serial)
        return true;
    return false;
  }
  // The given coins are the wallet's in Bank on all 25 nodes; the giver's
  // numbers stand nowhere.
  void expect_owned_in_bank(const std::vector<CoinRecord>& given) {
    for (const CoinRecord& g : given) {
      SCOPED_TRACE(g.serial_number);
      CoinRecord owned;
      ASSERT_TRUE(coin_in(WALLET_FOLDER_BANK, g.serial_number, &owned));
      EXPECT_EQ(census_node_matches(net, owned), 25);
      EXPECT_EQ(census_node_matches(net, g), 0);
    }
  }

  // Nodes 0 .. up-1 answer, the others are down.
  void nodes_up(int up) {
    for (int n = 0; n < 25; ++n)
      set_knob(n, n < up ? [](TestnetNodeKnobs* k) { k->down = 0; } : [](TestnetNodeKnobs* k) { k->down = 1; });
  }

  std::string source_;

  // Runs a deposit of source_ (under `task_id`, when given) in a child that
  // ends at the deposit's failpoint `point`; the check that it got there.
  // With `password` the child unlocks the encrypted wallet first.
  // `to_trash`: the Bank file the child moves to Trash once unlocked (the
  // unlock is confirmed on it), before the deposit.
  ::testing::AssertionResult deposit_stopped_at(const char* task_id, const char* point,
                                                const char* password = nullptr, const std::string& to_trash = "") {
    std::vector<std::string> args = {coin_child_arg("stop", point)};
    if (!to_trash.empty()) args.push_back(coin_child_arg("to_trash", to_trash));
    return deposit_child(args, task_id, password, TEST_CHILD_STOPPED, std::string("a deposit stopped at ") + point);
  }
  // The same ended by the durable-file failpoint `point` at its `hit`th pass.
  ::testing::AssertionResult deposit_ended_at_file_point(const char* point, int hit) {
    return deposit_child({coin_child_arg("file_point", point), coin_child_arg("hit", std::to_string(hit))}, nullptr,
                         nullptr, FS_FAILPOINT_EXIT_CODE,
                         std::string("a deposit ended at ") + point + " #" + std::to_string(hit));
  }
  ::testing::AssertionResult deposit_child(std::vector<std::string> args, const char* task_id, const char* password,
                                           int expected, const std::string& awaited) {
    std::vector<std::string> setup = coin_child_args(wallet_, dir_, &sim);
    args.insert(args.begin(), setup.begin(), setup.end());
    args.push_back(coin_child_arg("source", source_));
    if (task_id != nullptr) args.push_back(coin_child_arg("task", task_id));
    if (password != nullptr) args.push_back(coin_child_arg("password", password));
    return coin_child_ran("DepositInChild", args, expected, awaited);
  }
};

// The child's count of coin files put in place in Suspect, and the one it
// stops before (0: none).
int g_suspect_commits = 0;
int g_suspect_commit_stop = 0;

// A deposit of "source" into the wallet, ended at the deposit failpoint
// "stop", the durable-file failpoint "file_point" (its "hit"th pass), or
// before the "suspect_commit"th coin file is put in place in Suspect.
TEST_CHILD(DepositInChild) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  // Unlocked on it, the one sealed coin of Bank goes to Trash first.
  const std::string to_trash = a.get("to_trash");
  if (!to_trash.empty()) {
    char bank[WALLET_PATH_SIZE], trash[WALLET_PATH_SIZE];
    if (wallet_folder_path(a.get("wallet").c_str(), WALLET_FOLDER_BANK, bank, sizeof bank) != RESULT_SUCCESS ||
        wallet_folder_path(a.get("wallet").c_str(), WALLET_FOLDER_TRASH, trash, sizeof trash) != RESULT_SUCCESS ||
        rename((std::string(bank) + "/" + to_trash).c_str(), (std::string(trash) + "/" + to_trash).c_str()) != 0)
      return kCoinChildSetUpFailed;
  }
  const std::string stop = a.get("stop"), file_point = a.get("file_point"), source = a.get("source"),
                    wallet = a.get("wallet"), task = a.get("task");
  if (!stop.empty()) test_child_stop_at(deposit_test_set_failpoint, stop.c_str());
  if (!file_point.empty()) fs_failpoint_arm(file_point.c_str(), a.number("hit"));
  if (!a.get("suspect_commit").empty()) {
    g_suspect_commit_stop = a.number("suspect_commit");
    coin_file_test_set_before_commit([](const char* destination) {
      if (strstr(destination, "/Suspect/") != nullptr && ++g_suspect_commits == g_suspect_commit_stop)
        _exit(TEST_CHILD_STOPPED);
    });
  }
  DepositRequest r = test_deposit_request(source.c_str(), wallet.c_str(), coin_child_transport(), "test deposit",
                                          task.empty() ? nullptr : task.c_str());
  DepositResult result;
  const CoreResult rc = deposit_run(&r, nullptr, nullptr, &result);
  printf("the deposit ran to its end without stopping: result %d\n", (int)rc);
  return 0;
}

TEST(DepositRequestFolder, IsAClearedModeOneRequestForTheFolder) {
  const TransportOps ops{};
  const DepositRequest r = deposit_request_folder("/in", "Default", &ops, "memo");
  EXPECT_STREQ(r.source_folder, "/in");
  EXPECT_STREQ(r.wallet, "Default");
  EXPECT_EQ(r.transport, &ops);
  EXPECT_EQ(r.mode, 1);
  EXPECT_STREQ(r.memo, "memo");
  EXPECT_EQ(r.files, nullptr);
  EXPECT_EQ(r.file_count, 0);
  EXPECT_EQ(r.task_id, nullptr);
  EXPECT_EQ(r.skip_fix, 0);
  EXPECT_EQ(r.force_unencrypted, 0);
  for (uint8_t b : r.import_option) EXPECT_EQ(b, 0);
  const DepositRequest import_only = deposit_request_folder(nullptr, "Default", &ops, nullptr);
  EXPECT_EQ(import_only.source_folder, nullptr);
  EXPECT_EQ(import_only.memo, nullptr);
}

TEST_F(DepositTest, FolderOfSingleMultiLegacyAndTextFiles) {
  ASSERT_EQ(testnet_issue_coins(net, 1, 1000, 4, source_.c_str(), nullptr), RESULT_SUCCESS);
  // A multi-coin file of three coins.
  const std::string tmp = dir_ + "/tmp_multi";
  std::vector<CoinRecord> three(3);
  ASSERT_EQ(testnet_issue_coins(net, 0, 2000, 3, tmp.c_str(), three.data()), RESULT_SUCCESS);
  ASSERT_EQ(coin_file_write_multi((source_ + "/three.bin").c_str(), three.data(), three.size()), RESULT_SUCCESS);
  // A TKv1 stack of one 1 TK coin the nodes know: converted in the deposit.
  ASSERT_EQ(testnet_issue_legacy_coins(service, TESTNET_LEGACY_TKV1, 1000, 1, (source_ + "/old.stack").c_str(), nullptr),
            RESULT_SUCCESS);
  test_write_file(source_ + "/notes.txt", Bytes{'h', 'i'});

  DepositRequest r = request("dep-1");
  DepositResult result;
  ASSERT_EQ(deposit_run(&r, nullptr, nullptr, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.bank, 8u);  // 4 + 3 + the converted coin
  EXPECT_EQ(result.converted, 1u);
  EXPECT_EQ(result.legacy.tkv1_converted, 1u);
  EXPECT_EQ(result.legacy.tkv3_minted, 1);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 8);
  EXPECT_EQ(authentic_files(WALLET_FOLDER_BANK), 8);
  for (const std::string& name : names_in(folder(WALLET_FOLDER_BANK)))
    EXPECT_NE(name.find("'dep-1'"), std::string::npos) << name;
  EXPECT_FALSE(exists(folder(WALLET_FOLDER_IMPORT_TKV1) + "/old.stack"));
  EXPECT_TRUE(exists(folder(WALLET_FOLDER_IMPORTED) + "/old.stack"));
  EXPECT_TRUE(exists(source_ + "/notes.txt"));  // not a coin file: left where it was
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 0);
  EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);  // settled once graded

  TestTaskState task;
  ASSERT_TRUE(test_task_read("dep-1", &task));
  EXPECT_EQ(task.status, "success");
  EXPECT_EQ(task.progress, 100);
  EXPECT_EQ(task.message, "Deposit complete");
  char data[4096];
  ASSERT_EQ(task_read_data("dep-1", data, sizeof data), RESULT_SUCCESS);
  EXPECT_NE(strstr(data, "\"bank\":8"), nullptr) << data;
  EXPECT_EQ(strstr(data, "legacy_parked"), nullptr) << data;
  EXPECT_NE(strstr(data, "receipt_id"), nullptr) << data;
  EXPECT_TRUE(exists(result.receipt_path)) << result.receipt_path;

  // The same id again is refused (busy), nothing touched.
  DepositResult again;
  EXPECT_EQ(deposit_run(&r, nullptr, nullptr, &again), RESULT_BUSY);
  DepositRequest bad = request("../evil");
  EXPECT_EQ(deposit_run(&bad, nullptr, nullptr, &again), RESULT_INVALID_PARAM);
}

TEST_F(DepositTest, CurrentCoinNamedStackIsCountedAndNamedWhereItWent) {
  // Sorted as a legacy stack by its name, it does not read as one: the live
  // coin is moved to Corrupted, and the summary and the receipt say so.
  const std::string tmp = dir_ + "/tmp_live";
  ASSERT_EQ(testnet_issue_coins(net, 1, 3000, 1, tmp.c_str(), nullptr), RESULT_SUCCESS);
  ASSERT_EQ(names_in(tmp).size(), 1u);
  ASSERT_EQ(rename((tmp + "/" + names_in(tmp)[0]).c_str(), (source_ + "/live.stack").c_str()), 0);
  // Coins of the deposit give the conversion its key coin.
  ASSERT_EQ(testnet_issue_coins(net, 1, 1000, 2, source_.c_str(), nullptr), RESULT_SUCCESS);

  DepositRequest r = request("dep-stack");
  DepositResult result;
  ASSERT_EQ(deposit_run(&r, nullptr, nullptr, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.bank, 2u);
  EXPECT_EQ(result.corrupted, 1u);
  EXPECT_EQ(result.legacy.unreadable_files, 1u);
  EXPECT_TRUE(exists(folder(WALLET_FOLDER_CORRUPTED) + "/live.stack"));
  ASSERT_TRUE(exists(result.receipt_path)) << result.receipt_path;
  const std::string receipt = test_read_file(result.receipt_path);
  EXPECT_NE(receipt.find("live.stack -> " + folder(WALLET_FOLDER_CORRUPTED) + "\n"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("Corrupted:        1   (unreadable files moved to Corrupted or Trash)\n"), std::string::npos)
      << receipt;
}

TEST_F(DepositTest, SecondDepositUsesKeyCoinAndSameSerialOtherDenominationIsDeposited) {
  ASSERT_EQ(testnet_issue_coins(net, 1, 500, 3, source_.c_str(), nullptr), RESULT_SUCCESS);
  DepositRequest r = request();
  DepositResult first;
  ASSERT_EQ(deposit_run(&r, nullptr, nullptr, &first), RESULT_SUCCESS);
  ASSERT_EQ(first.bank, 3u);
  // Serial 500 again, but denomination 2: a different coin.
  ASSERT_EQ(testnet_issue_coins(net, 2, 500, 1, source_.c_str(), nullptr), RESULT_SUCCESS);
  DepositResult second;
  ASSERT_EQ(deposit_run(&r, nullptr, nullptr, &second), RESULT_SUCCESS);
  EXPECT_EQ(second.duplicates, 0u);
  EXPECT_EQ(second.bank, 1u);
  EXPECT_EQ(authentic_files(WALLET_FOLDER_BANK), 4);
}

TEST_F(DepositTest, EmptyFolderCompletesWithoutReceipt) {
  DepositRequest r = request("empty-1");
  DepositResult result;
  ASSERT_EQ(deposit_run(&r, nullptr, nullptr, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.receipt_path[0], '\0');
  TestTaskState task;
  ASSERT_TRUE(test_task_read("empty-1", &task));
  EXPECT_EQ(task.status, "success");
  EXPECT_EQ(task.message, "Deposit complete");
}

TEST_F(DepositTest, JournalIsSealedWhenWalletsAreEncrypted) {
  std::vector<CoinRecord> c = issue(1, 70, 1);
  const std::string name = names_in(folder(WALLET_FOLDER_BANK))[0];
  fs::remove(folder(WALLET_FOLDER_BANK) + "/" + name);
  confirm_session("correct horse", c[0], name);
  std::vector<CoinRecord> coins(1);
  ASSERT_EQ(testnet_issue_coins(net, 1, 71, 1, (dir_ + "/x").c_str(), coins.data()), RESULT_SUCCESS);
  pown_generate_random_pans(&coins[0]);
  const char* names[] = {"one.bin"};
  char path[512];
  ASSERT_EQ(deposit_journal_write(wallet_.c_str(), coins.data(), names, 1, 0, nullptr, path), RESULT_SUCCESS);
  Bytes bytes = test_read_bytes(path);
  ASSERT_GT(bytes.size(), 12u);
  EXPECT_EQ(bytes[5], 1);  // sealed
  // No clear number in the file.
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), coins[0].pan[3], coins[0].pan[3] + 16), bytes.end());
  DepositJournal j;
  ASSERT_EQ(deposit_journal_read(path, &j), RESULT_SUCCESS);
  ASSERT_EQ(j.count, 1u);
  EXPECT_EQ(memcmp(j.entries[0].pan, coins[0].pan, sizeof coins[0].pan), 0);
  deposit_journal_free(&j);
}

#ifdef OMBRIX_FAILPOINTS
// A failed folder scan is no list: with Grade unreadable, settling leaves the
// journal whole, though the coin filed there lies in no folder it could read.
TEST_F(DepositTest, SettlingKeepsEveryJournalEntryWhenAFolderCannotBeRead) {
  std::vector<CoinRecord> coins(2);
  ASSERT_EQ(testnet_issue_coins(net, 1, 80, 2, (dir_ + "/x").c_str(), coins.data()), RESULT_SUCCESS);
  for (CoinRecord& c : coins) pown_generate_random_pans(&c);
  const char* names[] = {"one.bin", "two.bin"};
  char path[512];
  ASSERT_EQ(deposit_journal_write(wallet_.c_str(), coins.data(), names, 2, 0, nullptr, path), RESULT_SUCCESS);
  ASSERT_EQ(coin_file_save((folder(WALLET_FOLDER_SUSPECT) + "/one.bin").c_str(), &coins[0]), RESULT_SUCCESS);
  ASSERT_EQ(coin_file_save((folder(WALLET_FOLDER_GRADE) + "/two.bin").c_str(), &coins[1]), RESULT_SUCCESS);
  const auto entries = [&] {
    DepositJournal j;
    if (deposit_journal_read(path, &j) != RESULT_SUCCESS) return (size_t)0;
    const size_t n = j.count;
    deposit_journal_free(&j);
    return n;
  };
  for (int broken : {WALLET_FOLDER_SUSPECT, WALLET_FOLDER_GRADE, WALLET_FOLDER_LIMBO}) {
    wallet_scan_test_fail_folder(broken);
    EXPECT_EQ(deposit_journal_settle(wallet_.c_str()), RESULT_FILE_ERROR) << wallet_folder_name(broken);
    wallet_scan_test_fail_folder(-1);
    EXPECT_EQ(entries(), 2u) << "a journal rewritten while " << wallet_folder_name(broken) << " could not be read";
  }
  // Read again, the scan settles what it sees: the coin graded into Bank goes.
  ASSERT_EQ(wallet_move_coin_file(wallet_.c_str(), "two.bin", WALLET_FOLDER_GRADE, WALLET_FOLDER_BANK), RESULT_SUCCESS);
  EXPECT_EQ(deposit_journal_settle(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(entries(), 1u);
}
#endif

// Settling drops a Pending copy only when its coin is filed under the
// copy's name and waits nowhere: a coin in Bank, Fracked or Counterfeit
// loses it; a coin in Limbo, one no longer in the wallet, and a filed file
// of that name holding another coin keep theirs.
TEST_F(DepositTest, SettlingDropsOnlyThePendingCopiesOfFiledCoins) {
  std::vector<CoinRecord> coins(7);
  ASSERT_EQ(testnet_issue_coins(net, 1, 90, coins.size(), (dir_ + "/x").c_str(), coins.data()), RESULT_SUCCESS);
  const struct {
    const char* name;
    int folder;  // where the coin lies (-1: nowhere)
    bool other_coin;  // the filed file holds another coin
    bool copy_kept;
  } cases[] = {
      {"bank.bin", WALLET_FOLDER_BANK, false, false},     {"fracked.bin", WALLET_FOLDER_FRACKED, false, false},
      {"fake.bin", WALLET_FOLDER_COUNTERFEIT, false, false}, {"limbo.bin", WALLET_FOLDER_LIMBO, false, true},
      {"grade.bin", WALLET_FOLDER_GRADE, false, true},     {"spent.bin", -1, false, true},
      {"other.bin", WALLET_FOLDER_BANK, true, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(coin_file_save((folder(WALLET_FOLDER_PENDING) + "/" + c.name).c_str(), &coins[i]), RESULT_SUCCESS);
    if (c.folder >= 0)
      ASSERT_EQ(coin_file_save((folder(c.folder) + "/" + c.name).c_str(), &coins[c.other_coin ? 0 : i]),
                RESULT_SUCCESS);
  }
  EXPECT_EQ(deposit_journal_settle(wallet_.c_str()), RESULT_SUCCESS);
  for (const auto& c : cases)
    EXPECT_EQ(exists(folder(WALLET_FOLDER_PENDING) + "/" + c.name), c.copy_kept) << c.name;
}

// Test builds: makes every coin write into Suspect fail (a folder takes the
// destination name just before the rename).
void block_suspect_writes(const char* destination) {
  if (strstr(destination, "/Suspect/") != nullptr) mkdir(destination, 0700);
}

TEST_F(DepositTest, CoinsThatCannotBeWrittenFailTheTaskAndStayInImport) {
  ASSERT_EQ(testnet_issue_coins(net, 1, 7000, 2, source_.c_str(), nullptr), RESULT_SUCCESS);
  coin_file_test_set_before_commit(block_suspect_writes);
  DepositRequest r = request("unwritten-1");
  DepositResult result;
  EXPECT_EQ(deposit_run(&r, nullptr, nullptr, &result), RESULT_FILE_ERROR);
  coin_file_test_set_before_commit(nullptr);
  EXPECT_EQ(result.errors, 2);
  EXPECT_EQ(result.corrupted, 0u);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_IMPORT)), 2);
  TestTaskState task;
  ASSERT_TRUE(test_task_read("unwritten-1", &task));
  EXPECT_EQ(task.status, "failed");
  EXPECT_NE(task.message.find("2 coin(s) could not be written"), std::string::npos) << task.message;
  ASSERT_TRUE(exists(result.receipt_path));
  Bytes receipt = test_read_bytes(result.receipt_path);
  const std::string text(receipt.begin(), receipt.end());
  EXPECT_NE(text.find("Errors:           2"), std::string::npos) << text;
  EXPECT_EQ(text.find("moved to Trash"), std::string::npos) << text;

  // The next deposit takes them up: nothing was lost.
  for (const std::string& name : names_in(folder(WALLET_FOLDER_SUSPECT)))
    fs::remove(folder(WALLET_FOLDER_SUSPECT) + "/" + name);
  DepositRequest next = request("unwritten-2");
  ASSERT_EQ(deposit_run(&next, nullptr, nullptr, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.bank, 2u);
  EXPECT_EQ(authentic_files(WALLET_FOLDER_BANK), 2);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_IMPORT)), 0);
}

// The folders a deposit and its import make are private like the rest of
// the wallet tree.
TEST_F(DepositTest, FoldersItMakesAreOwnerOnly) {
  const int made[] = {WALLET_FOLDER_IMPORT,   WALLET_FOLDER_PENDING,     WALLET_FOLDER_SUSPECT,
                      WALLET_FOLDER_IMPORTED, WALLET_FOLDER_CORRUPTED,   WALLET_FOLDER_DUPLICATES,
                      WALLET_FOLDER_TRASH,    WALLET_FOLDER_IMPORT_TKV1, WALLET_FOLDER_IMPORT_TKV2};
  for (int f : made) fs::remove_all(folder(f));
  ASSERT_EQ(testnet_issue_coins(net, 1, 7100, 1, source_.c_str(), nullptr), RESULT_SUCCESS);
  const mode_t old_mask = umask(022);
  DepositRequest r = request();
  DepositResult result;
  EXPECT_EQ(deposit_run(&r, nullptr, nullptr, &result), RESULT_SUCCESS);
  umask(old_mask);
  EXPECT_EQ(result.bank, 1u);
  for (int f : made) {
    struct stat st;
    ASSERT_EQ(stat(folder(f).c_str(), &st), 0) << wallet_folder_name(f);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << wallet_folder_name(f);
  }
}

// A deposit killed at each point of the pipeline, finished by boot recovery.
class DepositCrashTest : public DepositTest, public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(DepositCrashTest, BootRecoveryFinishesEveryCoin) {
  const char* point = std::get<0>(GetParam());
  const bool with_key = std::get<1>(GetParam());
  if (with_key) key_coin(990000);
  ASSERT_EQ(testnet_issue_coins(net, 1, 3000, 5, source_.c_str(), nullptr), RESULT_SUCCESS);
  const int before = bin_count(folder(WALLET_FOLDER_BANK));

  ASSERT_TRUE(deposit_stopped_at("crash-1", point)) << "the failpoint was not reached";

  BootRecoveryReport report;
  ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  EXPECT_EQ(report.errors, 0);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), before + 5) << point;
  EXPECT_EQ(authentic_files(WALLET_FOLDER_BANK), before + 5) << point;
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 0);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_GRADE)), 0);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_TRASH)), 0);
  EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);
  TestTaskState task;
  ASSERT_TRUE(test_task_read("crash-1", &task));
  EXPECT_NE(task.status, "running");
}

INSTANTIATE_TEST_SUITE_P(Points, DepositCrashTest,
                         ::testing::Combine(::testing::Values("after_unpack", "after_snapshot", "after_journal",
                                                              "after_pown", "after_commit", "after_grade"),
                                            ::testing::Bool()));

// Kill tests with their offline twin: the parameter runs recovery first with
// every node down (nothing lost, the work kept), then with the nodes up.
class DepositKillTest : public DepositTest, public ::testing::WithParamInterface<bool> {
 protected:
  void recover(bool offline_first, const std::function<void()>& check_kept) {
    if (offline_first) {
      // Every node down, then only 12 up: nothing decided, nothing lost.
      for (int up : {0, 12}) {
        SCOPED_TRACE(up);
        nodes_up(up);
        BootRecoveryReport report;
        coin_boot_recovery(&ops, &report);
        check_kept();
      }
      nodes_up(25);
    }
    BootRecoveryReport report;
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    if (offline_first) {
      ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
      HealthCheckResult health;
      EXPECT_EQ(health_check_wallet(wallet_.c_str(), &ops, true, &health), RESULT_SUCCESS);
      health_manager_stop();
    }
  }
  // Every coin of the deposit in Bank, authentic, exactly once, whether the
  // recovery first ran with the nodes down or not.
  void finished(int coins) {
    const int bank = bin_count(folder(WALLET_FOLDER_BANK));
    EXPECT_EQ(authentic_files(WALLET_FOLDER_BANK), bank);
    EXPECT_EQ(bank, coins);
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_PENDING)), 0) << "copies from before the change of owner left behind";
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_DUPLICATES)), 0);
  }
  // Coins of the deposit anywhere they may wait.
  int waiting() {
    return bin_count(folder(WALLET_FOLDER_IMPORT)) + bin_count(folder(WALLET_FOLDER_SUSPECT)) +
           bin_count(folder(WALLET_FOLDER_GRADE)) + bin_count(folder(WALLET_FOLDER_LIMBO));
  }
};

// Killed between MOVE and UNPACK: the files wait in Import.
TEST_P(DepositKillTest, BetweenMoveAndUnpack) {
  ASSERT_EQ(testnet_issue_coins(net, 1, 8000, 5, source_.c_str(), nullptr), RESULT_SUCCESS);
  ASSERT_TRUE(deposit_stopped_at("moved-1", "after_move"));
  ASSERT_EQ(bin_count(folder(WALLET_FOLDER_IMPORT)), 5);
  recover(GetParam(), [&] {
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 0);
    EXPECT_EQ(waiting(), 5);
  });
  finished(5);
}

// The first deposit into an encrypted wallet, killed once the nodes took the
// new numbers: its Suspect copy holds numbers the nodes no longer know, and
// the only other Type 10 file lies in Trash. The right password still
// unlocks, and recovery finishes the deposit.
TEST_P(DepositKillTest, FirstEncryptedDepositThenTheRightPasswordUnlocks) {
  coin_detect_install_session_providers();
  std::vector<CoinRecord> c = issue(1, 8100, 1);
  const std::string name = names_in(folder(WALLET_FOLDER_BANK))[0];
  fs::remove(folder(WALLET_FOLDER_BANK) + "/" + name);
  confirm_session("correct horse", c[0], name);
  ASSERT_EQ(testnet_issue_coins(net, 1, 8200, 2, source_.c_str(), nullptr), RESULT_SUCCESS);
  // The child unlocks on the sealed coin, then moves it to Trash.
  ASSERT_TRUE(deposit_stopped_at("enc-1", "after_pown", "correct horse", name));
  ASSERT_TRUE(exists(folder(WALLET_FOLDER_TRASH) + "/" + name));

  t10_logout();  // the restart
  EXPECT_TRUE(t10_boot_scan());
  T10LoadResult load{};
  char password[] = "correct horse";
  ASSERT_EQ(t10_unlock_with_password(password, &load), RESULT_SUCCESS);
  ASSERT_EQ(load.state, T10_CONFIRMED);
  t10_boot_locked_clear();

  recover(GetParam(), [&] {
    EXPECT_EQ(waiting(), 2);
    EXPECT_GE(deposit_journal_count(wallet_.c_str()), 1);
  });
  finished(2);
}

// An encrypted wallet whose coins were all spent (none in Bank or Fracked):
// after a restart the sealed check record written when the password was
// confirmed tells the right password (CONFIRMED) from a wrong one (never
// confirmed), and a deposit into it works.
TEST_F(DepositTest, AnEmptiedEncryptedWalletConfirmsTheRightPasswordOnly) {
  coin_detect_install_session_providers();
  convert_recovery_install_hook();
  std::vector<CoinRecord> c = issue(1, 8900, 1);
  const std::string name = names_in(folder(WALLET_FOLDER_BANK))[0];
  fs::remove(folder(WALLET_FOLDER_BANK) + "/" + name);
  confirm_session("correct horse", c[0], name);
  t10_run_post_confirm_hook();  // as the start does once confirmed
  // Spent: the only Type 10 file left lies in Trash.
  fs::rename(folder(WALLET_FOLDER_BANK) + "/" + name, folder(WALLET_FOLDER_TRASH) + "/" + name);

  for (const char* attempt : {"wrong horse", "correct horse"}) {
    SCOPED_TRACE(attempt);
    t10_logout();  // the restart
    EXPECT_TRUE(t10_boot_scan());
    T10LoadResult load{};
    std::string typed = attempt;
    t10_unlock_with_password(typed.data(), &load);
    EXPECT_EQ(t10_session_is_confirmed(), std::string(attempt) == "correct horse");
  }
  t10_boot_locked_clear();
  ASSERT_EQ(testnet_issue_coins(net, 1, 8901, 2, source_.c_str(), nullptr), RESULT_SUCCESS);
  DepositRequest r = request();
  DepositResult result;
  EXPECT_EQ(deposit_run(&r, nullptr, nullptr, &result), RESULT_SUCCESS);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 2);
  EXPECT_EQ(authentic_files(WALLET_FOLDER_BANK), 2);
}

// Killed inside the batched moves: the POWN step's move to Grade after some
// links (coins under both names) or after some unlinks, and grading's move
// into Bank after some links, after some unlinks, and after the last one,
// before grading dropped the coins' Pending copies. Each coin ends in Bank
// exactly once and no Pending copy is left; with every node down first none
// is lost, the POWN journal stays while coins wait and so does the Pending
// copy of every coin still waiting.
TEST_P(DepositKillTest, InsideTheBatchedMoves) {
  struct Point {
    const char* name;
    int hit;  // 5 coins: links and unlinks 1-5 move to Grade, 6-10 into Bank
    bool journal_kept;
  } points[] = {{"link_move.after_link", 3, true},    {"link_move.after_unlink", 2, true},
                {"link_move.after_link", 7, false},   {"link_move.after_unlink", 8, false},
                {"link_move.after_unlink", 10, false}};
  uint32_t sn = 8300;
  int total = 0;
  for (const Point& p : points) {
    SCOPED_TRACE(std::string(p.name) + " #" + std::to_string(p.hit));
    ASSERT_EQ(testnet_issue_coins(net, 1, sn, 5, source_.c_str(), nullptr), RESULT_SUCCESS);
    sn += 5;
    total += 5;
    ASSERT_TRUE(deposit_ended_at_file_point(p.name, p.hit));
    recover(GetParam(), [&] {
      std::set<std::string> coins;
      for (int f : {WALLET_FOLDER_BANK, WALLET_FOLDER_IMPORT, WALLET_FOLDER_SUSPECT, WALLET_FOLDER_GRADE,
                    WALLET_FOLDER_LIMBO})
        for (const std::string& name : names_in(folder(f)))
          if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0) coins.insert(name);
      EXPECT_EQ((int)coins.size(), total);
      if (p.journal_kept) {
        EXPECT_GE(deposit_journal_count(wallet_.c_str()), 1);
      }
      // A coin linked into Suspect and Bank both is filed already.
      for (int f : {WALLET_FOLDER_SUSPECT, WALLET_FOLDER_GRADE, WALLET_FOLDER_LIMBO})
        for (const std::string& name : names_in(folder(f)))
          if (!exists(folder(WALLET_FOLDER_BANK) + "/" + name))
            EXPECT_TRUE(exists(folder(WALLET_FOLDER_PENDING) + "/" + name)) << "the copy of a waiting coin went: " << name;
    });
    finished(total);
  }
}

// Killed while unpacking: every coin file but the last is written into
// Suspect and no source file has moved on from Import. The start finishes
// the deposit and knows the written coins for its own, so their files go to
// Imported and none lands in Duplicates; the last file is deposited anew.
TEST_P(DepositKillTest, KilledBeforeItsFilesLeaveImport) {
  ASSERT_EQ(testnet_issue_coins(net, 1, 8600, 5, source_.c_str(), nullptr), RESULT_SUCCESS);
  ASSERT_TRUE(deposit_child({coin_child_arg("suspect_commit", "5")}, "unpack-1", nullptr, TEST_CHILD_STOPPED,
                            "a deposit stopped before its fifth coin reached Suspect"));
  ASSERT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 4);
  ASSERT_EQ(bin_count(folder(WALLET_FOLDER_IMPORT)), 5);
  recover(GetParam(), [&] {
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 0);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_DUPLICATES)), 0);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 5);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_IMPORT)), 0);
  });
  finished(5);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_IMPORTED)), 5);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_IMPORT)), 0);
}

// A first deposit (POWN SUM, no key coin) killed between UNPACK and the POWN
// journal: the start-up recovery with the nodes down or 12 up sends POWN that
// decides nothing; the coins wait in Suspect with their journal, never
// "Recovered", and the start with the nodes up owns them, once.
TEST_P(DepositKillTest, FirstDepositKilledBeforeItsJournal) {
  ASSERT_EQ(testnet_issue_coins(net, 1, 8400, 4, source_.c_str(), nullptr), RESULT_SUCCESS);
  ASSERT_TRUE(deposit_stopped_at("first-1", "after_unpack"));
  recover(GetParam(), [&] {
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 0);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_LIMBO)), 0);
    EXPECT_EQ(waiting(), 4);
    EXPECT_GE(deposit_journal_count(wallet_.c_str()), 1);
    TestTaskState task;
    if (test_task_read("first-1", &task)) {
      EXPECT_NE(task.status, "success");
    }
  });
  finished(4);
  TestTaskState task;
  ASSERT_TRUE(test_task_read("first-1", &task));
  EXPECT_EQ(task.status, "success");
}

// Killed during POWN's rewrite of the Suspect files: the temporaries hold the
// new numbers, their targets the old ones, so the start-up sweep keeps them
// in Trash; the journal recovery then files the same coins into Bank. The
// Trash copies are dropped once Bank holds the same coins and numbers: one
// coin, one file.
TEST_P(DepositKillTest, TrashTwinsOfAKillDuringPownGo) {
  key_coin(990300);
  ASSERT_EQ(testnet_issue_coins(net, 1, 8800, 3, source_.c_str(), nullptr), RESULT_SUCCESS);
  ASSERT_TRUE(deposit_stopped_at("twin-1", "after_pown"));
  // What the killed rewrite left: each coin under its new numbers in a
  // temporary beside its Suspect file.
  std::string journal_path;
  for (const std::string& name : names_in(wallet_ + "/Recovery"))
    if (name.rfind("pown-", 0) == 0) journal_path = wallet_ + "/Recovery/" + name;
  DepositJournal j;
  ASSERT_EQ(deposit_journal_read(journal_path.c_str(), &j), RESULT_SUCCESS);
  coin_write_plaintext_mode_begin();
  for (size_t i = 0; i < j.count; ++i) {
    CoinRecord c;
    memset(&c, 0, sizeof c);
    c.denomination = j.entries[i].denomination;
    c.serial_number = j.entries[i].serial_number;
    memcpy(c.an, j.entries[i].pan, sizeof c.an);
    for (uint8_t& st : c.node_status) st = COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
    const std::string tmp = folder(WALLET_FOLDER_SUSPECT) + "/" + j.entries[i].file_name + ".1234.5678.tmp";
    ASSERT_EQ(coin_file_save(tmp.c_str(), &c), RESULT_SUCCESS);
  }
  coin_write_plaintext_mode_end();
  deposit_journal_free(&j);

  recover(GetParam(), [&] {
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 1);  // the key coin
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 3);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_TRASH)), 3);
  });
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 4);
  EXPECT_EQ(authentic_files(WALLET_FOLDER_BANK), 4);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_TRASH)), 0);
  EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);
}

// A first deposit whose POWN SUM 13 nodes refused for one bad coin, killed
// before its coins were settled one by one: with the nodes down or 12 up
// nothing is decided and nothing filed; with every node up the two good coins
// are the wallet's in Bank and the bad one is Counterfeit.
TEST_P(DepositKillTest, PartlyRefusedFirstDepositSettledCoinByCoin) {
  std::vector<CoinRecord> given(3);
  ASSERT_EQ(testnet_issue_coins(net, 1, 8450, 3, source_.c_str(), given.data()), RESULT_SUCCESS);
  spoil(given[2], 13, false);
  ASSERT_TRUE(deposit_stopped_at("partly-1", "after_commit"));
  recover(GetParam(), [&] {
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 0);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_COUNTERFEIT)), 0);
    EXPECT_EQ(waiting(), 3);
    EXPECT_GE(deposit_journal_count(wallet_.c_str()), 1);
  });
  finished(2);
  expect_owned_in_bank({given[0], given[1]});
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_COUNTERFEIT)), 1);
}

INSTANTIATE_TEST_SUITE_P(OfflineFirst, DepositKillTest, ::testing::Bool());

// A first deposit made while the nodes are down, then with 12 up: POWN SUM
// decides nothing, so the task says how many coins wait and that it will
// retry (never "Deposit complete"), and the coins stay in Suspect with their
// journal. The start (or the health check) with the nodes up finishes them
// from the journal: every coin owned, once.
class DepositOfflineTest : public DepositTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DepositOfflineTest, FirstDepositWaitsThenTheJournalFinishesIt) {
  const bool by_health_check = GetParam();
  ASSERT_EQ(testnet_issue_coins(net, 1, 8500, 4, source_.c_str(), nullptr), RESULT_SUCCESS);
  for (int up : {0, 12}) {
    SCOPED_TRACE(up);
    nodes_up(up);
    if (up == 0) {
      DepositRequest r = request("offline-1");
      DepositResult result;
      EXPECT_EQ(deposit_run(&r, nullptr, nullptr, &result), RESULT_RECOVERY_PENDING);
      EXPECT_EQ(result.limbo, 0u);
    } else {
      BootRecoveryReport report;
      coin_boot_recovery(&ops, &report);
    }
    TestTaskState task;
    ASSERT_TRUE(test_task_read("offline-1", &task));
    EXPECT_NE(task.status, "success");
    EXPECT_EQ(task.message.find("Deposit complete"), std::string::npos);
    if (up == 0) {
      EXPECT_NE(task.message.find("4 coin(s) not yet confirmed"), std::string::npos) << task.message;
      EXPECT_NE(task.message.find("retried automatically"), std::string::npos) << task.message;
    }
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 4);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_LIMBO)), 0);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 0);
    EXPECT_GE(deposit_journal_count(wallet_.c_str()), 1);
  }
  nodes_up(25);
  if (by_health_check) {
    ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
    HealthCheckResult health;
    EXPECT_EQ(health_check_wallet(wallet_.c_str(), &ops, true, &health), RESULT_SUCCESS);
    health_manager_stop();
  } else {
    BootRecoveryReport report;
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  }
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 4);
  EXPECT_EQ(authentic_files(WALLET_FOLDER_BANK), 4);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)) + bin_count(folder(WALLET_FOLDER_LIMBO)), 0);
  EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);
  TestTaskState task;
  ASSERT_TRUE(test_task_read("offline-1", &task));
  if (!by_health_check) {
    EXPECT_EQ(task.status, "success");
  }
}

INSTANTIATE_TEST_SUITE_P(BootOrHealth, DepositOfflineTest, ::testing::Bool());

// A first deposit (POWN SUM, no key coin) of three coins, one of them bad on
// some nodes: those nodes refuse the whole sum, which proves nothing against
// the other coins. Each coin is then settled on its own: the two good coins
// are the wallet's in Bank on every node, the giver's numbers gone; the bad
// one has more than 12 failures and is Counterfeit.
TEST_F(DepositTest, ASumRefusedByTheNodesOfOneBadCoinSettlesEachCoinOnItsOwn) {
  const struct {
    const char* name;
    int bad_nodes;
    bool unknown;  // the nodes do not know the coin at all
  } cases[] = {{"bad on 13 nodes", 13, false}, {"bad on 20 nodes", 20, false}, {"unknown to every node", 25, true}};
  uint32_t serial = 8600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CoinRecord> given(3);
    ASSERT_EQ(testnet_issue_coins(net, 1, serial, 3, source_.c_str(), given.data()), RESULT_SUCCESS);
    serial += 3;
    spoil(given[2], c.bad_nodes, c.unknown);
    const std::string task = "refused-" + std::to_string(serial);
    DepositRequest r = request(task.c_str());
    DepositResult result;
    EXPECT_EQ(deposit_run(&r, nullptr, nullptr, &result), RESULT_SUCCESS);
    EXPECT_EQ(result.bank, 2u);
    EXPECT_EQ(result.counterfeit, 1u);
    expect_owned_in_bank({given[0], given[1]});
    CoinRecord bad;
    EXPECT_TRUE(coin_in(WALLET_FOLDER_COUNTERFEIT, given[2].serial_number, &bad));
    EXPECT_FALSE(coin_in(WALLET_FOLDER_BANK, given[2].serial_number, &bad));
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 0);
    EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);
  }
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 6);
  EXPECT_EQ(authentic_files(WALLET_FOLDER_BANK), 6);
}

// POWN in batches: with the batch size lowered to 2 (the real ones, 1,770
// and 13,097, take thousands of coin files), 5 coins make 3 requests per
// node in either mode, and every coin is taken into ownership.
class DepositBatchTest : public DepositTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DepositBatchTest, PownSplitsIntoBatches) {
  const bool with_key = GetParam();
  if (with_key) key_coin(990002);
  ASSERT_EQ(testnet_issue_coins(net, 1, 9000, 5, folder(WALLET_FOLDER_SUSPECT).c_str(), nullptr), RESULT_SUCCESS);
  TestnetNodeStats before[25];
  for (int i = 0; i < 25; ++i) ASSERT_EQ(testnet_node_stats(net, i, &before[i]), RESULT_SUCCESS);
  deposit_test_set_pown_batch_limit(2);
  DepositRequest r = request("split-1");
  EXPECT_EQ(deposit_phase_pown(&r, nullptr, nullptr), RESULT_SUCCESS);
  deposit_test_set_pown_batch_limit(0);
  for (int i = 0; i < 25; ++i) {
    TestnetNodeStats after;
    ASSERT_EQ(testnet_node_stats(net, i, &after), RESULT_SUCCESS);
    EXPECT_EQ(after.requests - before[i].requests, 3u) << "node " << i;
  }
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 0);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_GRADE)), 5);
  EXPECT_EQ(authentic_files(WALLET_FOLDER_GRADE), 5);
}

INSTANTIATE_TEST_SUITE_P(KeyOrSum, DepositBatchTest, ::testing::Bool());

// A sync that cannot be confirmed while the POWN phase moves its coins to
// Grade stops the phase at that coin: the others stay in Suspect with their
// journal. The replay stops the same way. Recovery with every node down keeps
// everything; with the nodes up it finishes each coin once.
TEST_F(DepositTest, AnUnconfirmedSyncStopsTheMoveToGradeAndTheJournalFinishesIt) {
  key_coin(990300);
  ASSERT_EQ(testnet_issue_coins(net, 1, 9300, 3, folder(WALLET_FOLDER_SUSPECT).c_str(), nullptr), RESULT_SUCCESS);
  deposit_test_fail_sync_at(1);
  DepositRequest r = request("sync-1");
  EXPECT_EQ(deposit_phase_pown(&r, nullptr, nullptr), RESULT_DURABILITY_UNCERTAIN);
  deposit_test_fail_sync_at(0);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_GRADE)), 0);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 3);
  EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 1);

  int recovered = -1;
  set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 1; });
  EXPECT_EQ(deposit_journal_recover(wallet_.c_str(), &recovered), RESULT_SUCCESS);
  set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 0; });
  EXPECT_EQ(recovered, 0);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 3);
  EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 1);

  deposit_test_fail_sync_at(2);
  EXPECT_EQ(deposit_journal_recover(wallet_.c_str(), &recovered), RESULT_DURABILITY_UNCERTAIN);
  deposit_test_fail_sync_at(0);
  EXPECT_EQ(recovered, 1);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_GRADE)), 1);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 2);
  EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 1);

  EXPECT_EQ(deposit_journal_recover(wallet_.c_str(), &recovered), RESULT_SUCCESS);
  EXPECT_EQ(recovered, 2);
  EXPECT_EQ(deposit_journal_recover(wallet_.c_str(), &recovered), RESULT_SUCCESS);
  EXPECT_EQ(recovered, 0);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 0);
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_GRADE)), 3);
  EXPECT_EQ(authentic_files(WALLET_FOLDER_GRADE), 3);
}

// Killed after the journal, before POWN reached any node. The recovery's
// repeated POWN then fails (every node down, a refused key coin, no key coin
// at all): the coins hold the giver's numbers everywhere, so they must stay in
// Suspect with their journal, never reach Bank. With the nodes (and the key)
// back the next recovery owns them, once.
TEST_F(DepositTest, AFailedRepeatOfPownKeepsTheGiversCoinsOutOfBank) {
  const struct {
    const char* name;
    bool down;
    bool refuse_key;
    bool no_key;
  } cases[] = {{"every node down", true, false, false},
               {"key coin refused", false, true, false},
               {"no key coin", false, false, true}};
  uint32_t serial = 3100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder(WALLET_FOLDER_BANK));
    fs::create_directories(folder(WALLET_FOLDER_BANK));
    key_coin(990100 + serial);
    ASSERT_EQ(testnet_issue_coins(net, 1, serial, 3, source_.c_str(), nullptr), RESULT_SUCCESS);
    const std::string task = "crash-" + std::to_string(serial);
    serial += 3;
    ASSERT_TRUE(deposit_stopped_at(task.c_str(), "after_journal"));
    ASSERT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 3);

    const std::string parked = dir_ + "/parked-key";
    if (c.no_key) {
      fs::create_directories(parked);
      for (const std::string& name : names_in(folder(WALLET_FOLDER_BANK)))
        fs::rename(folder(WALLET_FOLDER_BANK) + "/" + name, parked + "/" + name);
    }
    if (c.down) set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 1; });
    if (c.refuse_key) set_knob(-1, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 1; });
    BootRecoveryReport report;
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 3);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), c.no_key ? 0 : 1);  // the key coin only
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_FRACKED)), 0);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_LIMBO)), 0);
    EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 1);
    TestTaskState status;
    ASSERT_TRUE(test_task_read(task, &status));
    EXPECT_NE(status.message.find("will retry"), std::string::npos) << status.message;

    set_knob(-1, [](TestnetNodeKnobs* k) {
      k->down = 0;
      k->refuse_key_coin = 0;
    });
    if (c.no_key) {
      for (const std::string& name : names_in(parked))
        fs::rename(parked + "/" + name, folder(WALLET_FOLDER_BANK) + "/" + name);
    }
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 4);
    EXPECT_EQ(authentic_files(WALLET_FOLDER_BANK), 4);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 0);
    EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);
  }
}

// A keyed deposit whose POWN was refused (key coin refused) or reached only
// 12 nodes: the giver's numbers still stand on 13 or more nodes, so the
// health check files no coin into Bank while that holds, whether the coins
// wait in Suspect or (as an earlier grading left them) in Limbo. Once the
// nodes take the POWN, the check owns them, once.
TEST_F(DepositTest, TheHealthCheckNeverBanksCoinsTheGiverStillOwns) {
  const struct {
    const char* name;
    bool refuse_key;
    bool in_limbo;
  } cases[] = {{"key coin refused", true, false},
               {"12 nodes reached", false, false},
               {"key coin refused, coins in Limbo", true, true},
               {"12 nodes reached, coins in Limbo", false, true}};
  uint32_t serial = 3300;
  ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
  auto health_check = [&] {
    HealthCheckResult health;
    EXPECT_EQ(health_check_wallet(wallet_.c_str(), &ops, true, &health), RESULT_SUCCESS);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder(WALLET_FOLDER_BANK));
    fs::create_directories(folder(WALLET_FOLDER_BANK));
    key_coin(990200 + serial);
    ASSERT_EQ(testnet_issue_coins(net, 1, serial, 3, source_.c_str(), nullptr), RESULT_SUCCESS);
    serial += 3;
    if (c.refuse_key)
      set_knob(-1, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 1; });
    else
      nodes_up(12);
    DepositRequest r = request();
    DepositResult result;
    EXPECT_EQ(deposit_run(&r, nullptr, nullptr, &result), RESULT_RECOVERY_PENDING);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 3);
    if (c.in_limbo) {
      for (const std::string& name : names_in(folder(WALLET_FOLDER_SUSPECT)))
        fs::rename(folder(WALLET_FOLDER_SUSPECT) + "/" + name, folder(WALLET_FOLDER_LIMBO) + "/" + name);
    }
    // Still refused (or back to 12 nodes): nothing of the deposit in Bank.
    if (!c.refuse_key) nodes_up(25);
    health_check();
    if (!c.refuse_key) {
      // With every node up the POWN is repeated at once: owned.
      EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 4);
      EXPECT_EQ(authentic_files(WALLET_FOLDER_BANK), 4);
      EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);
      continue;
    }
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 1);  // the key coin only
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_FRACKED)), 0);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)) + bin_count(folder(WALLET_FOLDER_LIMBO)), 3);
    EXPECT_GE(deposit_journal_count(wallet_.c_str()), 1);
    set_knob(-1, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 0; });
    health_check();
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_BANK)), 4);
    EXPECT_EQ(authentic_files(WALLET_FOLDER_BANK), 4);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)) + bin_count(folder(WALLET_FOLDER_LIMBO)), 0);
    EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);
  }
  health_manager_stop();
}

TEST_F(DepositTest, NodesThatTimedOutDuringPownAreSettledFromTheJournal) {
  key_coin(990001);
  std::vector<CoinRecord> given(2);
  ASSERT_EQ(testnet_issue_coins(net, 1, 4000, 2, source_.c_str(), given.data()), RESULT_SUCCESS);
  // Kill after POWN, then let recovery face three nodes that are down.
  ASSERT_TRUE(deposit_stopped_at("crash-2", "after_pown"));
  for (int i = 0; i < 3; ++i) set_knob(i, [](TestnetNodeKnobs* k) { k->down = 1; });
  BootRecoveryReport report;
  ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  // 22 nodes confirm: Fracked, never lost; the journal goes once graded.
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_FRACKED)), 2);
  EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);
  // The nodes come back; one health check heals both coins into Bank.
  for (int i = 0; i < 3; ++i) set_knob(i, [](TestnetNodeKnobs* k) { k->down = 0; });
  ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
  HealthCheckResult health;
  ASSERT_EQ(health_check_wallet(wallet_.c_str(), &ops, true, &health), RESULT_SUCCESS);
  health_manager_stop();
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_FRACKED)), 0);
  EXPECT_EQ(authentic_files(WALLET_FOLDER_BANK), 3);  // the key coin and both deposited coins
  expect_owned_in_bank(given);  // no fix wrote the giver's numbers back on the three
}

// A deposit the nodes took whose POWN answers are lost or refused on 12
// nodes: the coin is the wallet's on the 13 that answered. Once the faults
// clear, a start, a health check and a heal leave it the wallet's on all 25
// and the giver's numbers on none (no fix writes them back).
TEST_F(DepositTest, TwelveUnansweredNodesEndWithTheWalletsNumbersNotTheGivers) {
  const struct {
    const char* name;
    bool keyed;
    uint8_t fault;
  } cases[] = {{"summing, 12 answers lost", false, TESTNET_FAULT_NO_ANSWER},
               {"keyed, 12 answers lost", true, TESTNET_FAULT_NO_ANSWER},
               {"keyed, 12 refusals", true, TESTNET_FAULT_REFUSE}};
  uint32_t serial = 5100;
  ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int f : {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED}) {
      fs::remove_all(folder(f));
      fs::create_directories(folder(f));
    }
    if (c.keyed) key_coin(990300 + serial);
    std::vector<CoinRecord> given(2);
    ASSERT_EQ(testnet_issue_coins(net, 1, serial, 2, source_.c_str(), given.data()), RESULT_SUCCESS);
    serial += 2;
    TestnetCommandFault fault;
    testnet_command_fault_init(&fault);
    fault.kind = c.fault;
    for (int n = 0; n < 12; ++n)
      for (uint8_t command : {(uint8_t)POWN_COMMAND, (uint8_t)POWN_SUM_COMMAND})
        ASSERT_EQ(testnet_set_command_fault(net, n, POWN_GROUP, command, &fault), RESULT_SUCCESS);
    DepositRequest r = request();
    DepositResult result;
    deposit_run(&r, nullptr, nullptr, &result);
    testnet_clear_command_faults(net);

    BootRecoveryReport report;
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    HealthCheckResult health;
    EXPECT_EQ(health_check_wallet(wallet_.c_str(), &ops, true, &health), RESULT_SUCCESS);
    int fixed = 0, failed = 0;
    deposit_fix_fracked(wallet_.c_str(), &ops, &fixed, &failed, nullptr);
    expect_owned_in_bank(given);
    EXPECT_EQ(bin_count(folder(WALLET_FOLDER_SUSPECT)), 0);
    EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);
  }
  health_manager_stop();
}

TEST_F(DepositTest, TaskSweepAtBootFailsTasksLeftRunning) {
  ASSERT_EQ(task_create("left-1", "Starting deposit..."), RESULT_SUCCESS);
  ASSERT_EQ(task_progress("left-1", 40, "Authenticating coins with KALDU..."), RESULT_SUCCESS);
  BootRecoveryReport report;
  ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  EXPECT_EQ(report.tasks_swept, 1);
  TestTaskState task;
  ASSERT_TRUE(test_task_read("left-1", &task));
  EXPECT_EQ(task.status, "failed");
  EXPECT_EQ(task.message,
            "Ombrix closed before this task finished. Nothing was lost; start it again if you still need it.");
}

TEST_F(DepositTest, OrphanScanTrashesUntaggedPlainCoinsOnly) {
  ASSERT_EQ(testnet_issue_coins(net, 1, 6000, 1, folder(WALLET_FOLDER_SUSPECT).c_str(), nullptr), RESULT_SUCCESS);
  ASSERT_EQ(testnet_issue_coins(net, 1, 6001, 1, (dir_ + "/t").c_str(), nullptr), RESULT_SUCCESS);
  const std::string tagged = folder(WALLET_FOLDER_SUSPECT) + "/1 Tavisk #6001 'task-9'.bin";
  fs::rename(dir_ + "/t/" + names_in(dir_ + "/t")[0], tagged);
  EXPECT_EQ(deposit_cleanup_orphans(dir_.c_str()), 0);  // the root of wallets is dir_/Wallets
  EXPECT_EQ(deposit_cleanup_orphans((dir_ + "/Wallets").c_str()), 1);
  DepositRecoveryStatus s;
  deposit_recovery_status_copy(&s);
  EXPECT_EQ(s.orphans_moved, 1);
  EXPECT_STREQ(s.tasks[0].task_id, "task-9");
  EXPECT_TRUE(exists(tagged));
  EXPECT_EQ(bin_count(folder(WALLET_FOLDER_TRASH)), 1);
}

}  // namespace
