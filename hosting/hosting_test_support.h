// Test-only fixture of the hosting tests that talk to the nodes: the
// key-exchange service on a simulated network, a wallets root (the fresh
// data folder) whose wallet_paths.txt names one wallet, key coins written
// into that wallet's Bank with chosen passing nodes and registered on the
// network, and a wrap of the key-exchange handlers that records the
// encryption type of every request the nodes see. Included by *_test.cpp
// files only; one fixture per process (the transport is process-wide).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "coins/gate_hooks.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/coin_status.h"
#include "core/wire_codec.h"
#include "directory/jkx.h"
#include "testing/coin_test_support.h"
#include "testnet/directory_service.h"
#include "testing/fs_test_support.h"
#include "testing/jkx_test_support.h"
#include "testing/net_test_support.h"

namespace hosting_test {

// Node statuses: authentic on the nodes of `mask`, failed elsewhere.
inline void set_pass_mask(CoinRecord* coin, uint32_t mask) {
  for (int i = 0; i < COIN_NODE_COUNT; i++)
    coin->node_status[i] = (mask >> i) & 1 ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS : COIN_NODE_STATUS_FAILED_SUCCESS;
}
// Bits first..first+count-1.
inline uint32_t node_range(int first, int count) {
  uint32_t m = 0;
  for (int i = first; i < first + count; i++) m |= 1u << i;
  return m;
}

// What the key-exchange nodes saw, over all nodes.
struct SeenTypes {
  std::atomic<int> requests{0};
  std::atomic<int> not_pair{0};  // requests whose encryption type was not 8
};

class HostingNet : public ::testing::Test {
 protected:
  void SetUp() override {
    coins_install_gate_hooks();
    SimNetConfig config;
    config.udp = false;
    ASSERT_EQ(jkx_.start(config), RESULT_SUCCESS);
    root_ = jkx_.dir();
    wallet_ = root_ + "/Wallets/Default";
    ASSERT_EQ(wallet_create_folders(wallet_.c_str()), RESULT_SUCCESS);
    ASSERT_TRUE(test_write_file(root_ + "/" + WALLET_REGISTRY_FILE, wallet_ + "\n"));
    wrap_handlers();
  }
  void TearDown() override {
    jkx_.stop();
    wallet_registry_clear();
  }

  // The coin into `folder` of `wallet`, authentic on `mask` per its file,
  // and its numbers on every node.
  void put_coin(const std::string& wallet, int folder, CoinRecord coin, uint32_t mask) {
    set_pass_mask(&coin, mask);
    char path[WALLET_PATH_SIZE];
    ASSERT_EQ(wallet_folder_path(wallet.c_str(), folder, path, sizeof path), RESULT_SUCCESS);
    ASSERT_TRUE(test_write_file(std::string(path) + "/" + test_coin_file_name(coin), test_coin_tkv3(coin)));
    ASSERT_EQ(test_net_register_coins(jkx_.net(), {&coin}), RESULT_SUCCESS);
  }

  // The coin into the wallet's Bank, as put_coin.
  void add_coin(CoinRecord coin, uint32_t mask) { put_coin(wallet_, WALLET_FOLDER_BANK, coin, mask); }

  // The 16-byte server identity of a coin.
  static void identity_of(const CoinRecord& coin, uint8_t out[16]) {
    memset(out, 0, 16);
    out[0] = (uint8_t)coin.denomination;
    be_put32(out + 1, coin.serial_number);
  }

  uint32_t served(uint8_t command) {
    uint32_t n = 0;
    for (int i = 0; i < JKX_NODE_COUNT; i++) n += jkx_service_served(jkx_.svc(), i, command);
    return n;
  }

  void knobs(int node, void (*set)(TestnetNodeKnobs*)) {
    ASSERT_EQ(jkx_.sim().change_knobs(node, set), RESULT_SUCCESS);
  }

  JkxTestNet jkx_{"hosting"};
  std::string root_;
  std::string wallet_;
  SeenTypes seen_;

 private:
  struct Wrap {
    TestnetHandlerFn inner = nullptr;
    void* inner_user = nullptr;
    SeenTypes* seen = nullptr;
  };
  static void wrapped(const TestnetCall* call, TestnetReply* reply, void* user) {
    Wrap* w = static_cast<Wrap*>(user);
    w->seen->requests++;
    if (call->enc_type != 8) w->seen->not_pair++;
    w->inner(call, reply, w->inner_user);
  }
  void wrap_handlers() {
    const uint8_t commands[] = {JKX_CMD_PRELOAD, JKX_CMD_SHARE, JKX_CMD_SHARE_TICKET, JKX_CMD_REDEEM};
    for (int node = 0; node < JKX_NODE_COUNT; node++) {
      for (int c = 0; c < 4; c++) {
        Wrap& w = wraps_[node][c];
        w.seen = &seen_;
        ASSERT_EQ(testnet_get_handler(jkx_.net(), node, JKX_GROUP, commands[c], &w.inner, &w.inner_user),
                  RESULT_SUCCESS);
        ASSERT_EQ(testnet_set_handler(jkx_.net(), node, JKX_GROUP, commands[c], wrapped, &w), RESULT_SUCCESS);
      }
    }
  }
  Wrap wraps_[JKX_NODE_COUNT][4];
};

// The identity fixture of the directory tests: HostingNet plus a second
// registered wallet named "Mail" (the mailbox coin's home) and the HYL
// directory on the same nodes.
class HostingIdentityNet : public HostingNet {
 protected:
  void SetUp() override {
    HostingNet::SetUp();
    if (HasFatalFailure()) return;
    mail_ = root_ + "/Wallets/Mail";
    ASSERT_EQ(wallet_create_folders(mail_.c_str()), RESULT_SUCCESS);
    ASSERT_TRUE(test_write_file(root_ + "/" + WALLET_REGISTRY_FILE, wallet_ + "\n" + mail_ + "\n"));
    wallet_registry_clear();
    ASSERT_EQ(wallet_registry_load(root_.c_str()), RESULT_SUCCESS);
    ASSERT_EQ(directory_service_start(jkx_.net(), &directory_), RESULT_SUCCESS);
  }
  void TearDown() override {
    HostingNet::TearDown();
    directory_service_stop(directory_);
  }

  std::string mail_;
  DirectoryService* directory_ = nullptr;
};

}  // namespace hosting_test
