// The start-up sweep of what killed writers leave in a wallet: redundant
// copies go, a coin that is no provable copy is kept in Trash (never back in
// Bank), torn temporaries and journal temporaries go. After the recoveries,
// Trash keeps no copy of a coin the wallet exported, and no copy the nodes
// prove dead of a coin the wallet holds under other numbers.
#include "coins/leftover_sweep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_census_test_support.h"
#include "coins/coin_child_test_support.h"
#include "coins/coin_export.h"
#include "coins/coin_file.h"
#include "coins/coin_file_test_support.h"
#include "coins/coin_file_write.h"
#include "coins/coin_net_test_support.h"
#include "coins/deposit.h"
#include "coins/recovery_pending.h"
#include "core/fs_durable.h"
#include "testing/process_test_support.h"

namespace {

using namespace coin_test;

class LeftoverSweep : public WalletFixture {};

TEST_F(LeftoverSweep, RemovesCopiesAndKeepsWhatIsNoProvableCopy) {
  const CoinRecord kept = make_coin(1, 1), spent = make_coin(2, 1), other = make_coin(3, 0);
  // Killed after the publish rename, before the temporary went: a copy.
  test_write_file(bank("1.bin"), tkv3(kept));
  const std::string copy = bank("1.bin.4242.1700000000000.tmp");
  test_write_file(copy, tkv3(kept));
  // Killed before the rename: the marker of a temporary that is there.
  const std::string copy2 = bank("1.bin.4242.1700000000001.2.tmp");
  test_write_file(copy2, tkv3(kept));
  test_write_file(copy2 + FS_PUBLISH_MARKER_SUFFIX, Bytes{1, 2});
  // The coin it was written for left the folder (spent): kept, but in Trash.
  const std::string orphan = bank("2.bin.4242.1700000000002.tmp");
  test_write_file(orphan, tkv3(spent));
  // Another coin under the target's name: not a copy of it either.
  test_write_file(bank("3.bin"), tkv3(other));
  const std::string differs = bank("3.bin.4242.1700000000003.tmp");
  test_write_file(differs, tkv3(golden_coin(0, 3, 7, true)));
  // Torn write, staging copy, and a journal temporary in Recovery.
  const std::string torn = folder(WALLET_FOLDER_GRADE) + "/4.bin.4242.1700000000004.tmp";
  test_write_file(torn, Bytes{1, 2, 3});
  const std::string staging = bank("5.bin" FS_MOVE_STAGING_SUFFIX);
  test_write_file(staging, tkv3(make_coin(5, 0)));
  std::filesystem::create_directories(wallet_ + "/Recovery");
  const std::string journal_tmp = wallet_ + "/Recovery/0123456789abcdef.mchange.0badf00d.tmp";
  test_write_file(journal_tmp, Bytes{'O', 'B', 'R', 'J', 1});
  // A user's file in Import is not touched.
  const std::string user = folder(WALLET_FOLDER_IMPORT) + "/mine.0badf00d.tmp";
  test_write_file(user, tkv3(make_coin(6, 0)));

  LeftoverSweepCounts counts{};
  leftover_sweep_wallet(wallet_.c_str(), &counts);
  EXPECT_EQ(counts.removed, 6);
  EXPECT_EQ(counts.trashed, 2);
  EXPECT_EQ(counts.kept, 0);
  for (const std::string& gone :
       {copy, copy2, copy2 + FS_PUBLISH_MARKER_SUFFIX, orphan, differs, torn, staging, journal_tmp})
    EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_EQ(test_read_bytes(bank("1.bin")), tkv3(kept));
  EXPECT_EQ(test_read_bytes(bank("3.bin")), tkv3(other));
  EXPECT_FALSE(exists(bank("2.bin")));  // a spent coin never comes back
  EXPECT_EQ(test_read_bytes(folder(WALLET_FOLDER_TRASH) + "/2.bin"), tkv3(spent));
  EXPECT_EQ(test_read_bytes(folder(WALLET_FOLDER_TRASH) + "/3.bin"), tkv3(golden_coin(0, 3, 7, true)));
  EXPECT_TRUE(exists(user));
  EXPECT_EQ(wallet_recovery_pending_count(), 0);

  LeftoverSweepCounts again{};
  leftover_sweep_wallet(wallet_.c_str(), &again);
  EXPECT_EQ(again.removed + again.trashed + again.kept, 0);
}

// After the journal recoveries: a Trash file holding the coin and numbers of
// a sealed Bank file goes (the two compared after decoding, never byte for
// byte); a plaintext Trash coin with no such twin is sealed in place, never
// deleted, in an encrypted wallet.
TEST_F(LeftoverSweep, TrashTwinsGoAndPlaintextTrashCoinsAreSealed) {
  const CoinRecord owned = make_coin(11, 1), alone = make_coin(12, 0);
  confirm_session("pass phrase", owned, "11.bin");
  const std::string trash = folder(WALLET_FOLDER_TRASH);
  test_write_file(trash + "/11.bin", tkv3(owned));
  test_write_file(trash + "/12.bin", tkv3(alone));
  const CoinRecord other_numbers = golden_coin(1, 11, 5, true);
  test_write_file(trash + "/11 (2).bin", tkv3(other_numbers));

  LeftoverSweepCounts counts{};
  leftover_settle_trash(wallet_.c_str(), &counts);
  EXPECT_EQ(counts.removed, 1);
  EXPECT_FALSE(exists(trash + "/11.bin"));
  EXPECT_TRUE(exists(bank("11.bin")));
  for (const std::string& name : {std::string("12.bin"), std::string("11 (2).bin")}) {
    SCOPED_TRACE(name);
    CoinFileHeader header;
    ASSERT_EQ(coin_file_read_header((trash + "/" + name).c_str(), &header, nullptr, nullptr), RESULT_SUCCESS);
    EXPECT_EQ(header.kind, COIN_FILE_KIND_TYPE10);
    CoinRecord read;
    ASSERT_EQ(coin_file_read((trash + "/" + name).c_str(), &read), RESULT_SUCCESS);
    const CoinRecord& expected = name == "12.bin" ? alone : other_numbers;
    EXPECT_EQ(memcmp(read.an, expected.an, sizeof read.an), 0);
  }
}

// ---------------------------------------------------------------------------
// Trash after the recoveries, against the 25 simulated nodes.

constexpr uint64_t TK = 100000000ULL;

// The coin writers' commit hook seen as the point "commit" for every
// destination in g_commit_folder: the temporary is written and synced, not
// yet renamed into place.
std::string g_commit_folder;
void (*g_commit_hook)(const char*) = nullptr;
void stop_at_commit_in_folder(void (*hook)(const char*)) {
  g_commit_hook = hook;
  coin_file_test_set_before_commit([](const char* destination) {
    if (g_commit_hook != nullptr && strncmp(destination, g_commit_folder.c_str(), g_commit_folder.size()) == 0)
      g_commit_hook("commit");
  });
}

// A deposit of "source" ("op=deposit") or an export of "amount" units into
// "destination" ("op=export"), ended (TEST_CHILD_STOPPED) the first time a
// coin writer is about to rename a temporary into "folder".
TEST_CHILD(LeftoverKilledWrite) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  g_commit_folder = a.get("folder") + "/";
  test_child_stop_at(stop_at_commit_in_folder, "commit");
  const std::string wallet = a.get("wallet"), op = a.get("op");
  if (op == "deposit") {
    const std::string source = a.get("source");
    DepositRequest r = test_deposit_request(source.c_str(), wallet.c_str(), coin_child_transport(), "killed");
    DepositResult result;
    printf("the deposit ran to its end: result %d\n", (int)deposit_run(&r, nullptr, nullptr, &result));
  } else if (op == "export") {
    const std::string destination = a.get("destination");
    ExportRequest request{};
    request.wallet = wallet.c_str();
    request.destination = destination.c_str();
    request.tag = "killed";
    request.amount = strtoull(a.get("amount").c_str(), nullptr, 10);
    request.file_count = 1;
    request.one_file = 1;
    ExportResult result{};
    printf("the export ran to its end: result %d\n", (int)export_coins_guarded(&request, &result));
    export_result_free(&result);
  } else {
    fprintf(stderr, "child: no operation named \"%s\"\n", op.c_str());
    return kCoinChildSetUpFailed;
  }
  return 0;
}

class LeftoverTrashNet : public NetFixture {
 protected:
  // Runs `op` in a child that stops as a coin is about to be renamed into
  // the wallet folder `index`.
  ::testing::AssertionResult killed_writing_into(int index, const char* op, std::vector<std::string> more) {
    std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
    args.push_back(coin_child_arg("op", op));
    args.push_back(coin_child_arg("folder", folder(index)));
    args.insert(args.end(), more.begin(), more.end());
    return coin_child_ran("LeftoverKilledWrite", args, TEST_CHILD_STOPPED,
                          std::string("a ") + op + " stopped writing into " + wallet_folder_name(index));
  }
  // Nodes 0 .. up-1 answer, the others are down.
  void nodes_up(int up) {
    for (int n = 0; n < 25; ++n)
      set_knob(n, n < up ? [](TestnetNodeKnobs* k) { k->down = 0; } : [](TestnetNodeKnobs* k) { k->down = 1; });
  }
  // The start's recovery with `up` nodes answering.
  void start_with(int up) {
    nodes_up(up);
    BootRecoveryReport report;
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  }
  // Every coin of a folder's files (".tmp" and other leftovers included).
  static std::vector<CoinRecord> coins_in(const std::string& path) {
    std::vector<CoinRecord> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec))
      for (const CoinRecord& c : census_read_file(e.path().string())) out.push_back(c);
    return out;
  }
  std::vector<CoinRecord> coins_of(int index) { return coins_in(folder(index)); }
  int files_in(int index) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(index), ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  static bool same(const CoinRecord& a, const CoinRecord& b) {
    return a.denomination == b.denomination && a.serial_number == b.serial_number && memcmp(a.an, b.an, sizeof a.an) == 0;
  }
};

// A deposit killed as UNPACK renames its coins into Suspect: the start-up
// sweep keeps the temporaries, the giver's numbers, in Trash; the deposit is
// taken up again and the nodes take the coins under new numbers, which makes
// those copies dead. With the nodes down, then 12 up, the deposit waits and
// every copy stays; once the coins are the wallet's in Bank, the nodes say
// the Trash copies' numbers are not theirs and the copies go.
class LeftoverTrashDeposit : public LeftoverTrashNet, public ::testing::WithParamInterface<bool> {};

TEST_P(LeftoverTrashDeposit, DeadCopiesOfAKilledDepositLeaveTrash) {
  const bool offline_first = GetParam();
  const std::string source = dir_ + "/source";
  std::filesystem::create_directories(source);
  std::vector<CoinRecord> given(3);
  ASSERT_EQ(testnet_issue_coins(net, 1, 7100, 3, source.c_str(), given.data()), RESULT_SUCCESS);
  ASSERT_TRUE(killed_writing_into(WALLET_FOLDER_SUSPECT, "deposit", {coin_child_arg("source", source)}));

  if (offline_first) {
    for (int up : {0, 12}) {
      SCOPED_TRACE(up);
      start_with(up);
      EXPECT_EQ(files_in(WALLET_FOLDER_BANK), 0);
      EXPECT_EQ(files_in(WALLET_FOLDER_SUSPECT), 3);  // waiting for the nodes, with their journal
      EXPECT_EQ(files_in(WALLET_FOLDER_TRASH), 3);    // the giver's numbers, still standing on 13 nodes
    }
  }
  start_with(25);
  const std::vector<CoinRecord> bank = coins_of(WALLET_FOLDER_BANK);
  ASSERT_EQ(bank.size(), 3u);
  for (const CoinRecord& c : bank) EXPECT_EQ(census_node_matches(net, c), 25) << c.serial_number;
  for (const CoinRecord& g : given) EXPECT_EQ(census_node_matches(net, g), 0) << g.serial_number;
  EXPECT_EQ(files_in(WALLET_FOLDER_TRASH), 0);
  EXPECT_EQ(files_in(WALLET_FOLDER_SUSPECT), 0);
}

INSTANTIATE_TEST_SUITE_P(OfflineFirst, LeftoverTrashDeposit, ::testing::Bool());

// An export killed as it archives its coins into Exported, the output
// already in place: the start-up sweep keeps the archive's temporary, a coin
// whose numbers stand on the nodes and that the output file holds, in
// Trash; the export's recovery then archives the same coins. Trash keeps no
// copy of them, whether the start finds the nodes down, 12 up or all up (the
// export needs none).
TEST_F(LeftoverTrashNet, NoLiveCopyOfAnExportedCoinStaysInTrash) {
  issue(1, 7200, 1);
  issue(0, 7201, 1);
  const std::string out = dir_ + "/out";
  ASSERT_TRUE(killed_writing_into(WALLET_FOLDER_EXPORTED, "export",
                                  {coin_child_arg("destination", out), coin_child_arg("amount", std::to_string(11 * TK))}));
  EXPECT_EQ(files_in(WALLET_FOLDER_EXPORT_PENDING), 2);

  for (int up : {0, 12, 25}) {
    SCOPED_TRACE(up);
    start_with(up);
    EXPECT_EQ(files_in(WALLET_FOLDER_EXPORT_PENDING), 0);
    EXPECT_EQ(files_in(WALLET_FOLDER_BANK), 0);
    const std::vector<CoinRecord> exported = coins_of(WALLET_FOLDER_EXPORTED);
    ASSERT_EQ(exported.size(), 2u);
    for (const CoinRecord& e : exported) EXPECT_EQ(census_node_matches(net, e), 25) << e.serial_number;
    for (const CoinRecord& t : coins_of(WALLET_FOLDER_TRASH))
      for (const CoinRecord& e : exported)
        EXPECT_FALSE(same(t, e)) << "a live copy of exported coin " << e.serial_number << " in Trash";
  }
  EXPECT_EQ(coins_in(out).size(), 2u);  // the output holds both coins
}

// The decision itself, with the coin already in Bank: a Trash copy under
// other numbers goes only once 13 nodes answer that the numbers are not
// theirs; a copy whose numbers 13 nodes still hold stays, whatever Bank
// holds. Nodes down or 12 up decide nothing.
TEST_F(LeftoverTrashNet, ACopyUnderOtherNumbersGoesOnlyWhenThirteenNodesProveItDead) {
  std::vector<CoinRecord> coins = issue(1, 7300, 2);
  // 7300: Trash holds numbers no node holds. 7301: Trash holds the numbers
  // 13 nodes hold while Bank's file says otherwise.
  CoinRecord dead = coins[0], live = coins[1];
  for (int n = 0; n < 25; ++n)
    for (int b = 0; b < 16; ++b) dead.an[n][b] ^= 0x33;
  for (int n = 0; n < 13; ++n) {
    for (int b = 0; b < 16; ++b) live.an[n][b] ^= 0x44;
    ASSERT_EQ(testnet_node_set_coin_an(net, n, live.denomination, live.serial_number, live.an[n]), RESULT_SUCCESS);
  }
  const std::string trash = folder(WALLET_FOLDER_TRASH);
  test_write_file(trash + "/dead.bin", tkv3(dead));
  test_write_file(trash + "/live.bin", tkv3(live));

  auto settle_with = [&](int up) {
    nodes_up(up);
    LeftoverSweepCounts counts{};
    leftover_settle_trash(wallet_.c_str(), &counts);
    return counts.removed;
  };
  for (int up : {0, 12}) {
    SCOPED_TRACE(up);
    EXPECT_EQ(settle_with(up), 0);
    EXPECT_TRUE(exists(trash + "/dead.bin"));
    EXPECT_TRUE(exists(trash + "/live.bin"));
  }
  EXPECT_EQ(settle_with(25), 1);
  EXPECT_FALSE(exists(trash + "/dead.bin"));
  EXPECT_EQ(test_read_bytes(trash + "/live.bin"), tkv3(live));
  EXPECT_EQ(files_in(WALLET_FOLDER_BANK), 2);
}

}  // namespace
