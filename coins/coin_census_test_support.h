// Test-only coin census: every coin file of a set of wallets (all folders)
// and of outside folders, keyed by (denomination, serial number), sorted
// into the places that hold a coin and the places that only keep a copy of
// one that left, plus the journals the wallets still hold. Used by the
// crash tests to prove that nothing was lost, doubled or left behind.
//
// Accounting. A coin is "held" where its owner still has it:
//   - every wallet folder except the ones below (Bank, Fracked, Suspect,
//     Grade, Limbo, Import, ExportPending, Withdrawn, ... and temporaries in
//     them: a readable copy under a second name counts as a second holding);
//   - the outside folders the test names (a deposit's source, an export's
//     destination): a coin exported into an output file is still held;
//   - a locker on the nodes (added by the test, see CoinCensus::hold).
// Not held:
//   - Changed keeps the coin make change broke: retired on the nodes, its
//     value now in the ten new coins (checked: retired on 13 or more nodes);
//   - Exported keeps the archive copy of an exported coin (the output holds
//     it), Imported the deposited original and Pending the copy from before
//     an ownership change that Limbo recovery pairs with the Limbo coin (both
//     carry numbers the nodes no longer hold); Trash, Counterfeit, Duplicates and Corrupted keep what is not
//     money any more. A genuine coin found only there is a lost coin.
// A settled state holds each coin once, and the value held equals the value
// held before the operation.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_file_test_support.h"
#include "coins/locker_journal.h"
#include "coins/wallet_folders.h"
#include "core/coin_status.h"
#include "testnet/testnet.h"

namespace coin_test {

struct CoinKey {
  int8_t denomination;
  uint32_t serial_number;
  auto operator<=>(const CoinKey&) const = default;
};

struct CoinPlace {
  std::string path;  // the file (or "locker")
  int folder;        // wallet folder index; -1 outside a wallet
  CoinRecord coin;
};

inline bool census_folder_holds(int folder) {
  switch (folder) {
    case WALLET_FOLDER_CHANGED:
    case WALLET_FOLDER_EXPORTED:
    case WALLET_FOLDER_IMPORTED:
    case WALLET_FOLDER_PENDING:
    case WALLET_FOLDER_TRASH:
    case WALLET_FOLDER_COUNTERFEIT:
    case WALLET_FOLDER_DUPLICATES:
    case WALLET_FOLDER_CORRUPTED:
      return false;
    default:
      return true;
  }
}

struct CoinCensus {
  std::map<CoinKey, std::vector<CoinPlace>> held;
  std::map<CoinKey, std::vector<CoinPlace>> kept;  // copies in folders that hold nothing
  std::vector<std::string> journals;               // unfinished operations' journals

  void hold(const CoinRecord& coin, const std::string& path, int folder) {
    held[{coin.denomination, coin.serial_number}].push_back({path, folder, coin});
  }
  uint64_t held_units() const {
    uint64_t total = 0;
    for (const auto& [key, places] : held) total += denom_units(key.denomination) * places.size();
    return total;
  }
  bool holds(const CoinKey& key) const { return held.count(key) != 0; }
  // "<dn>/<sn> at <path>" of every held coin, for messages.
  std::string describe() const {
    std::string out;
    for (const auto& [key, places] : held)
      for (const CoinPlace& p : places)
        out += std::to_string(key.denomination) + "/" + std::to_string(key.serial_number) + " at " + p.path + "\n";
    return out;
  }
};

// Every coin of one file (single, multi-coin or Type 10 under the session).
inline std::vector<CoinRecord> census_read_file(const std::string& path) {
  std::vector<CoinRecord> out;
  CoinRecord* coins = nullptr;
  size_t count = 0;
  if (coin_file_read_multi(path.c_str(), &coins, &count) == RESULT_SUCCESS) {
    out.assign(coins, coins + count);
    coin_records_free(coins);
    return out;
  }
  CoinRecord one;
  if (coin_file_read(path.c_str(), &one) == RESULT_SUCCESS) out.push_back(one);
  return out;
}

inline void census_add_folder(CoinCensus* census, const std::string& path, int folder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    if (!e.is_regular_file()) continue;
    for (const CoinRecord& c : census_read_file(e.path().string())) {
      if (folder < 0 || census_folder_holds(folder))
        census->hold(c, e.path().string(), folder);
      else
        census->kept[{c.denomination, c.serial_number}].push_back({e.path().string(), folder, c});
    }
  }
}

// The journals of unfinished operations (receipts of finished ones are not),
// parked ones too: a parked journal is an operation nothing settles.
inline bool census_is_journal(const std::string& name) {
  for (const char* extension :
       {".pj", ".mchange", ".lockerdl", ".wmove", ".bin", ".cjournal", ".cjournal.tmp", RECOVERY_JOURNAL_PARKED_SUFFIX})
    if (name.size() > strlen(extension) &&
        name.compare(name.size() - strlen(extension), std::string::npos, extension) == 0)
      return true;
  return false;
}

inline CoinCensus coin_census_take(const std::vector<std::string>& wallets, const std::vector<std::string>& outside) {
  CoinCensus census;
  for (const std::string& wallet : wallets) {
    for (int f = 0; f < WALLET_FOLDER_COUNT; ++f) {
      char path[WALLET_PATH_SIZE];
      if (wallet_folder_path(wallet.c_str(), f, path, sizeof path) == RESULT_SUCCESS)
        census_add_folder(&census, path, f);
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(wallet + "/" RECOVERY_FOLDER_NAME, ec))
      if (census_is_journal(e.path().filename().string())) census.journals.push_back(e.path().string());
    for (const auto& e : std::filesystem::directory_iterator(wallet, ec))
      if (e.path().filename().string().find("export-journal") != std::string::npos ||
          e.path().filename().string().find("export-review") != std::string::npos)
        census.journals.push_back(e.path().string());
  }
  for (const std::string& folder : outside) census_add_folder(&census, folder, -1);
  return census;
}

// Nodes whose number for the coin is the coin's own.
inline int census_node_matches(Testnet* net, const CoinRecord& coin) {
  int n = 0;
  for (int i = 0; i < COIN_NODE_COUNT; ++i) {
    uint8_t an[COIN_AN_SIZE];
    n += testnet_node_coin_an(net, i, coin.denomination, coin.serial_number, an) &&
         memcmp(an, coin.an[i], COIN_AN_SIZE) == 0;
  }
  return n;
}

// A settled state against the state before the operation: the same value
// held, each coin held once, every held coin file owned (13 or more nodes
// hold its numbers), every broken coin retired, nothing in a folder no later
// run empties, no journal left. `final_folders` are the wallet folders a
// settled coin may rest in (outside folders always may).
inline void expect_census_settled(Testnet* net, const CoinCensus& before, const CoinCensus& after,
                                  const std::vector<int>& final_folders) {
  EXPECT_EQ(after.held_units(), before.held_units()) << "before:\n"
                                                     << before.describe() << "after:\n"
                                                     << after.describe();
  for (const auto& [key, places] : after.held) {
    EXPECT_EQ(places.size(), 1u) << "held twice: " << int(key.denomination) << "/" << key.serial_number << "\n"
                                 << after.describe();
    for (const CoinPlace& p : places) {
      if (p.path == "locker") continue;
      EXPECT_GE(census_node_matches(net, p.coin), 13) << "not owned: " << p.path;
      if (p.folder >= 0) {
        bool final_place = false;
        for (int f : final_folders) final_place |= p.folder == f;
        EXPECT_TRUE(final_place) << "left in " << wallet_folder_name(p.folder) << ": " << p.path;
      }
    }
  }
  for (const auto& [key, places] : before.held)
    EXPECT_TRUE(after.holds(key) ||
                (after.kept.count(key) != 0 && after.kept.at(key)[0].folder == WALLET_FOLDER_CHANGED))
        << "lost: " << int(key.denomination) << "/" << key.serial_number;
  for (const auto& [key, places] : after.kept)
    for (const CoinPlace& p : places) {
      if (p.folder == WALLET_FOLDER_CHANGED) {
        EXPECT_LT(census_node_matches(net, p.coin), 13) << "not retired: " << p.path;
      }
    }
  EXPECT_TRUE(after.journals.empty()) << after.journals[0];
}

}  // namespace coin_test
