// Test support for the facade's coin operations (included by *_test.cpp
// only): the started-core world of desktop_api_test_support (whose nodes
// serve coins and lockers) with a fresh wallet session, the Default and Mail
// wallets registered, a key coin of its own (add_key_coin, also for a core
// desktop_api_init started), the same set-up in a child program over such a
// world (attach_child), and small helpers to issue coins into a wallet
// folder, read a folder's coins back and count export journals.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_file.h"
#include "coins/coin_file_write.h"
#include "coins/coin_net_test_support.h"
#include "coins/gate_hooks.h"
#include "coins/key_coin.h"
#include "coins/t10_scan.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "desktop_api/desktop_api_test_support.h"
#include "mail/drafts.h"
#include "testnet/coin_service.h"
#include "testnet/locker_service.h"

namespace coin_world {

constexpr uint32_t kKeyCoinSerial = 990000;

// A key coin in a wallet of its own, so requests never key with a coin they
// move (detect, for one, needs a helper coin outside the batch it checks).
inline void add_key_coin(DesktopTestWorld* world) {
  const std::string keys = world->wallets() + "/" + ENCRYPTION_KEYS_WALLET_NAME;
  ASSERT_EQ(RESULT_SUCCESS, wallet_create_folders(keys.c_str()));
  ASSERT_EQ(RESULT_SUCCESS, wallet_registry_add(keys.c_str(), 0));
  char bank[512];
  ASSERT_EQ(RESULT_SUCCESS, wallet_folder_path(keys.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank));
  std::filesystem::create_directories(bank);
  ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world->net(), 0, kKeyCoinSerial, 1, bank, nullptr));
}

// The world options of CoinWorldTest.
inline DesktopTestWorldOptions world_options() {
  DesktopTestWorldOptions o;
  o.net.install_policy = true;  // every node waited for
  return o;
}

// In a child program over a CoinWorldTest's world (args from its
// child_args(), at `at`): the world attached with the test's options and the
// key coin's wallet registered as add_key_coin registered it.
inline CoreResult attach_child(DesktopTestChildWorld* child, const std::vector<std::string>& args, size_t at = 0) {
  CoreResult rc = child->attach(args, at, world_options());
  if (rc == RESULT_SUCCESS)
    rc = wallet_registry_add((child->wallets() + "/" + ENCRYPTION_KEYS_WALLET_NAME).c_str(), 0);
  return rc;
}

class CoinWorldTest : public DesktopApiTest {
 protected:
  DesktopTestWorldOptions options() const override { return world_options(); }
  void SetUp() override {
    t10_session_test_reset();
    t10_scan_test_reset();
    wallet_registry_clear();
    coins_install_gate_hooks();
    DesktopApiTest::SetUp();
    lockers = world_.lockers();
    ASSERT_NE(nullptr, lockers);
    ASSERT_EQ(RESULT_SUCCESS, wallet_registry_add(world_.default_wallet().c_str(), 0));
    ASSERT_EQ(RESULT_SUCCESS, wallet_registry_add(world_.mail_wallet().c_str(), 0));
    add_key_coin(&world_);
  }
  void TearDown() override {
    world_.stop();
    t10_logout();
    wallet_registry_clear();
    t10_session_test_reset();
    t10_scan_test_reset();
  }

  std::string folder(int index, const std::string& wallet = std::string()) {
    char out[512];
    EXPECT_EQ(RESULT_SUCCESS, wallet_folder_path(wallet.empty() ? world_.default_wallet().c_str() : wallet.c_str(),
                                                 index, out, sizeof out));
    return out;
  }
  // Fresh coins registered on the 25 nodes, one file each in the folder.
  std::vector<CoinRecord> issue(int8_t denomination, uint32_t first_serial, size_t count,
                                int index = WALLET_FOLDER_BANK, const std::string& wallet = std::string()) {
    std::vector<CoinRecord> out(count);
    std::filesystem::create_directories(folder(index, wallet));
    EXPECT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), denomination, first_serial, count,
                                                  folder(index, wallet).c_str(), out.data()));
    return out;
  }
  std::vector<std::string> files(int index, const std::string& wallet = std::string()) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(index, wallet), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<CoinRecord> coins_in(int index, const std::string& wallet = std::string()) {
    std::vector<CoinRecord> out;
    for (const std::string& name : files(index, wallet)) {
      CoinRecord c;
      if (coin_file_read((folder(index, wallet) + "/" + name).c_str(), &c) == RESULT_SUCCESS) out.push_back(c);
    }
    return out;
  }
  // Writes `coin` over its file in the folder (found by serial number).
  void rewrite(int index, const CoinRecord& coin) {
    for (const std::string& name : files(index)) {
      const std::string path = folder(index) + "/" + name;
      CoinRecord c;
      if (coin_file_read(path.c_str(), &c) == RESULT_SUCCESS && c.serial_number == coin.serial_number) {
        ASSERT_EQ(RESULT_SUCCESS, coin_file_save(path.c_str(), &coin));
        return;
      }
    }
    FAIL() << "no file of coin " << coin.serial_number;
  }
  // Nodes first .. first + count - 1 down (no answer at all) or up again.
  void nodes_down(int first, int count, bool down) {
    for (int n = first; n < first + count; ++n)
      ASSERT_EQ(RESULT_SUCCESS, world_.sim()->change_knobs(n, down ? [](TestnetNodeKnobs* k) { k->down = 1; }
                                                                   : [](TestnetNodeKnobs* k) { k->down = 0; }));
  }
  int journal_count() {
    WalletExportJournal* list = nullptr;
    int count = 0;
    EXPECT_EQ(RESULT_SUCCESS, wallet_export_journal_list(&list, &count));
    wallet_export_journal_list_free(list, count);
    return count;
  }
  uint32_t locker_total(uint32_t TestnetLockerStats::*field) { return coin_test::locker_stat_total(lockers, field); }
  // Every coin passes DetectHash on all 25 nodes.
  void expect_authentic(const std::vector<CoinRecord>& coins) { coin_test::expect_authentic_everywhere(coins); }

  TestnetLockerService* lockers = nullptr;  // the world's
};

}  // namespace coin_world
