// The nodes' coin state kept in a folder: a wallet's coins pass on a network
// restarted from it, damaged files are refused untouched, serial numbers
// never repeat, and one network at a time uses the folder.
#include "testnet/node_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_file_test_support.h"
#include "coins/deposit.h"
#include "coins/gate_hooks.h"
#include "coins/health.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "core/wire_codec.h"
#include "testnet/coin_service.h"
#include "testing/fs_test_support.h"
#include "testnet/testnet.h"

namespace fs = std::filesystem;
using Bytes = coin_test::Bytes;

namespace {

// Every entry of a folder (the wallet folders hold coin files only).
int files_in(const std::string& folder) { return coin_test::count_files_containing(folder, ""); }

// A network with the coin commands and the state of `state_dir`.
struct StatefulNet {
  TestnetState* state = nullptr;
  Testnet* net = nullptr;
  TestnetCoinService* coins = nullptr;

  CoreResult start(const std::string& state_dir, char message[TESTNET_STATE_MESSAGE_SIZE]) {
    CoreResult rc = testnet_state_open(state_dir.c_str(), &state, message);
    if (rc != RESULT_SUCCESS) return rc;
    TestnetOptions options;
    testnet_options_init(&options);
    if ((rc = testnet_start(&options, &net)) != RESULT_SUCCESS) return rc;
    if ((rc = testnet_coin_service_start(net, &coins)) != RESULT_SUCCESS) return rc;
    return testnet_state_attach(state, net);
  }
  // Without a final save, as a killed network would end.
  void stop() {
    if (net) testnet_stop(net);
    testnet_coin_service_free(coins);
    testnet_state_close(state);
    *this = StatefulNet{};
  }
};

class NodeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    // Blocks claimed in this test's folder: a fresh state here gets the first.
    setenv(TESTNET_SERIAL_CLAIM_DIR_ENV, dir_.c_str(), 1);
    state_dir_ = dir_ + "/Testnet";
    coins_install_gate_hooks();  // coin files are written through the wallet write gate
  }
  void TearDown() override {
    network_.stop();
    unsetenv(TESTNET_SERIAL_CLAIM_DIR_ENV);
  }
  void start() {
    char message[TESTNET_STATE_MESSAGE_SIZE];
    ASSERT_EQ(network_.start(state_dir_, message), RESULT_SUCCESS) << message;
  }

  TestDir tmp_{"node_state"};
  const std::string dir_ = tmp_.path();
  std::string state_dir_;
  StatefulNet network_;
};

TEST_F(NodeStateTest, WalletCoinsPassOnTheNetworkRestartedFromItsState) {
  platform_set_data_dir(dir_.c_str());
  TimingPolicy p;
  policy_defaults(&p);
  p.executor_early_finish_count = 0;  // every node is heard, so every node's state is tested
  ASSERT_EQ(policy_install(&p), RESULT_SUCCESS);
  const std::string wallet = dir_ + "/Wallets/Default";
  ASSERT_EQ(wallet_create_folders(wallet.c_str()), RESULT_SUCCESS);
  ASSERT_EQ(wallet_registry_add(wallet.c_str(), 0), RESULT_SUCCESS);
  char resolved[WALLET_PATH_SIZE];
  ASSERT_TRUE(wallet_registry_path_at(0, resolved, sizeof resolved));
  transport_echo_times_set_autosave(false);
  TransportOps ops;
  ASSERT_EQ(transport_get_ops(&ops), RESULT_SUCCESS);
  core_set_transport(&ops);
  auto point_transport = [&](Testnet* net) { ASSERT_EQ(testnet_point_transport(net), RESULT_SUCCESS); };

  start();
  point_transport(network_.net);
  const std::string received = dir_ + "/Received";
  uint32_t first = 0;
  ASSERT_EQ(testnet_state_issue(network_.state, 0, 3, received.c_str(), &first), RESULT_SUCCESS);
  DepositRequest request = coin_test::test_deposit_request(received.c_str(), resolved, &ops);
  DepositResult result;
  ASSERT_EQ(deposit_run(&request, nullptr, nullptr, &result), RESULT_SUCCESS);
  ASSERT_EQ(result.bank, 3u);

  // The deposit took the coins into ownership: the nodes hold new numbers
  // that only the saves made before each answer can carry over.
  network_.stop();
  start();
  point_transport(network_.net);
  // Detect is keyed with a coin outside the batch: one in a second wallet.
  const std::string keys = dir_ + "/Wallets/Keys";
  ASSERT_EQ(wallet_create_folders(keys.c_str()), RESULT_SUCCESS);
  ASSERT_EQ(wallet_registry_add(keys.c_str(), 0), RESULT_SUCCESS);
  char keys_bank[WALLET_PATH_SIZE];
  ASSERT_EQ(wallet_folder_path(keys.c_str(), WALLET_FOLDER_BANK, keys_bank, sizeof keys_bank), RESULT_SUCCESS);
  ASSERT_EQ(testnet_state_issue(network_.state, 1, 1, keys_bank, nullptr), RESULT_SUCCESS);
  ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
  HealthCheckResult r;
  memset(&r, 0, sizeof r);
  EXPECT_EQ(health_run_detect(resolved, &ops, &r), RESULT_SUCCESS);
  health_manager_stop();
  EXPECT_EQ(r.detected, 3);
  EXPECT_EQ(r.detect_fracked, 0);
  char bank[WALLET_PATH_SIZE];
  ASSERT_EQ(wallet_folder_path(resolved, WALLET_FOLDER_BANK, bank, sizeof bank), RESULT_SUCCESS);
  EXPECT_EQ(files_in(bank), 3);
  uint64_t total = 0;
  ASSERT_EQ(wallet_bank_total(resolved, &total), RESULT_SUCCESS);
  EXPECT_EQ(total, 3u * 100000000u);

  core_set_transport(nullptr);
  transport_release_ops();
  wallet_registry_clear();
  platform_set_data_dir(nullptr);
}

TEST_F(NodeStateTest, SerialNumbersNeverRepeatAcrossRestarts) {
  start();
  uint32_t first = 0;
  ASSERT_EQ(testnet_state_issue(network_.state, 0, 3, (dir_ + "/a").c_str(), &first), RESULT_SUCCESS);
  EXPECT_EQ(first, (uint32_t)TESTNET_SERIAL_BLOCK_BASE);
  network_.stop();

  start();
  // A coin made by change already sits at the next serial number.
  uint8_t an[16] = {7};
  ASSERT_EQ(testnet_node_set_coin_an(network_.net, 4, 0, TESTNET_SERIAL_BLOCK_BASE + 3, an), RESULT_SUCCESS);
  ASSERT_EQ(testnet_state_issue(network_.state, 0, 2, (dir_ + "/b").c_str(), &first), RESULT_SUCCESS);
  EXPECT_EQ(first, (uint32_t)TESTNET_SERIAL_BLOCK_BASE + 4);
  EXPECT_EQ(testnet_state_next_serial(network_.state), (uint32_t)TESTNET_SERIAL_BLOCK_BASE + 6);
  network_.stop();

  start();
  EXPECT_EQ(testnet_state_next_serial(network_.state), (uint32_t)TESTNET_SERIAL_BLOCK_BASE + 6);
  // Three coins on 25 nodes, the coin made by change and two more on 25.
  EXPECT_EQ(testnet_state_coin_count(network_.state), (size_t)(3 * 25 + 1 + 2 * 25));
}

// States opened at once each claim a block of serial numbers of their own;
// a state opened again keeps its block, the block of a removed folder is
// claimed again, and with every block held by an existing folder a fresh
// state is refused with the reason.
TEST_F(NodeStateTest, FreshStatesClaimSerialBlocksOfTheirOwn) {
  constexpr int kStates = 8;
  std::vector<TestnetState*> states(kStates, nullptr);
  std::vector<CoreResult> results(kStates, RESULT_ERROR);
  std::vector<std::thread> openers;
  for (int i = 0; i < kStates; ++i)
    openers.emplace_back([&, i] {
      char message[TESTNET_STATE_MESSAGE_SIZE];
      results[i] = testnet_state_open((dir_ + "/net" + std::to_string(i)).c_str(), &states[i], message);
    });
  for (std::thread& t : openers) t.join();
  std::set<uint32_t> firsts;
  for (int i = 0; i < kStates; ++i) {
    ASSERT_EQ(results[i], RESULT_SUCCESS) << i;
    const uint32_t first = testnet_state_next_serial(states[i]);
    EXPECT_EQ((first - TESTNET_SERIAL_BLOCK_BASE) % TESTNET_SERIAL_BLOCK_SIZE, 0u) << first;
    firsts.insert(first);
  }
  EXPECT_EQ(firsts.size(), (size_t)kStates);
  EXPECT_EQ(*firsts.begin(), (uint32_t)TESTNET_SERIAL_BLOCK_BASE);

  // Opened again without having issued: the same block.
  const uint32_t third = testnet_state_next_serial(states[3]);
  testnet_state_close(states[3]);
  char message[TESTNET_STATE_MESSAGE_SIZE];
  ASSERT_EQ(testnet_state_open((dir_ + "/net3").c_str(), &states[3], message), RESULT_SUCCESS) << message;
  EXPECT_EQ(testnet_state_next_serial(states[3]), third);
  // Its folder removed: the next fresh state takes the block.
  testnet_state_close(states[3]);
  test_remove_tree(dir_ + "/net3");
  ASSERT_EQ(testnet_state_open((dir_ + "/later").c_str(), &states[3], message), RESULT_SUCCESS) << message;
  EXPECT_EQ(testnet_state_next_serial(states[3]), third);
  for (TestnetState* state : states) testnet_state_close(state);

  // Every block held by a folder that exists: refused.
  for (uint32_t block = 1; block <= TESTNET_SERIAL_BLOCK_COUNT; ++block) {
    char claim[512];
    snprintf(claim, sizeof claim, TESTNET_SERIAL_CLAIM_FORMAT, dir_.c_str(), (unsigned)block);
    ASSERT_TRUE(test_write_file(claim, dir_ + "\n"));
  }
  TestnetState* refused = nullptr;
  EXPECT_EQ(testnet_state_open((dir_ + "/one-too-many").c_str(), &refused, message), RESULT_BUSY);
  EXPECT_EQ(refused, nullptr);
  EXPECT_NE(strstr(message, "every serial-number block"), nullptr) << message;
}

// A state issues only inside its block and never its block's last number,
// so its next serial number always lies in the block; a state made before
// blocks goes on below the first block.
TEST_F(NodeStateTest, IssuingStaysInsideTheStatesBlock) {
  start();
  ASSERT_EQ(testnet_state_issue(network_.state, 0, 1, (dir_ + "/a").c_str(), nullptr), RESULT_SUCCESS);
  network_.stop();
  const std::string path = state_dir_ + "/" TESTNET_STATE_FILE_NAME;
  const Bytes good = test_read_bytes(path);
  ASSERT_GT(good.size(), 100u);
  // The state file with another next serial number (bytes 12 to 15, the
  // digest after everything).
  auto with_next = [&](uint32_t next) {
    Bytes d = good;
    be_put32(d.data() + 12, next);
    crypto_sha256(d.data(), d.size() - 32, d.data() + d.size() - 32);
    return d;
  };
  constexpr uint32_t kBlockEnd = TESTNET_SERIAL_BLOCK_BASE + 2 * TESTNET_SERIAL_BLOCK_SIZE - 1;  // of block 2
  struct Case {
    uint32_t next;
    size_t count;
    bool issued;
  };
  const Case cases[] = {
      {100001, 2, true},
      {TESTNET_SERIAL_BLOCK_BASE - 2, 1, true},
      {TESTNET_SERIAL_BLOCK_BASE - 2, 2, false},
      {kBlockEnd - 2, 2, true},
      {kBlockEnd - 2, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    ASSERT_TRUE(test_write_file(path, with_next(c.next)));
    start();
    uint32_t first = 0;
    const CoreResult rc = testnet_state_issue(network_.state, 0, c.count, (dir_ + "/b").c_str(), &first);
    EXPECT_EQ(rc, c.issued ? RESULT_SUCCESS : RESULT_INVALID_PARAM);
    if (c.issued) EXPECT_EQ(first, c.next);
    EXPECT_EQ(testnet_state_next_serial(network_.state), c.issued ? c.next + (uint32_t)c.count : c.next);
    network_.stop();
  }
}

TEST_F(NodeStateTest, DamagedFileIsRefusedAndLeftAsItIs) {
  start();
  ASSERT_EQ(testnet_state_issue(network_.state, 0, 2, (dir_ + "/a").c_str(), nullptr), RESULT_SUCCESS);
  network_.stop();
  const std::string path = state_dir_ + "/" TESTNET_STATE_FILE_NAME;
  const Bytes good = test_read_bytes(path);
  ASSERT_GT(good.size(), 100u);

  struct Case {
    const char* name;
    Bytes (*damage)(Bytes);
  };
  const Case cases[] = {
      {"empty", [](Bytes) { return Bytes(); }},
      {"cut short",
       [](Bytes d) {
         d.resize(d.size() - 23);
         return d;
       }},
      {"header only",
       [](Bytes d) {
         d.resize(20);
         return d;
       }},
      {"one bit flipped",
       [](Bytes d) {
         d[40] ^= 1;
         return d;
       }},
      {"not a state file",
       [](Bytes d) {
         d[0] = 'X';
         return d;
       }},
      {"other version",
       [](Bytes d) {
         d[11] = 9;
         return d;
       }},
      {"bytes appended",
       [](Bytes d) {
         d.push_back(0);
         return d;
       }},
  };
  for (const Case& c : cases) {
    const Bytes bad = c.damage(good);
    test_write_file(path, bad);
    TestnetState* state = nullptr;
    char message[TESTNET_STATE_MESSAGE_SIZE] = {0};
    EXPECT_EQ(testnet_state_open(state_dir_.c_str(), &state, message), RESULT_CORRUPT_FILE) << c.name;
    EXPECT_EQ(state, nullptr) << c.name;
    EXPECT_NE(strstr(message, path.c_str()), nullptr) << c.name << ": " << message;
    EXPECT_NE(strstr(message, "left as it is"), nullptr) << c.name << ": " << message;
    EXPECT_EQ(test_read_bytes(path), bad) << c.name;
  }
  test_write_file(path, good);
  start();
  EXPECT_EQ(testnet_state_coin_count(network_.state), (size_t)(2 * 25));
}

TEST_F(NodeStateTest, OneNetworkAtATimeUsesTheFolder) {
  start();
  TestnetState* second = nullptr;
  char message[TESTNET_STATE_MESSAGE_SIZE];
  EXPECT_EQ(testnet_state_open(state_dir_.c_str(), &second, message), RESULT_LOCKED);
  EXPECT_NE(strstr(message, "another simulated network"), nullptr) << message;
  network_.stop();
  ASSERT_EQ(testnet_state_open(state_dir_.c_str(), &second, message), RESULT_SUCCESS) << message;
  testnet_state_close(second);
}

// A save that fails withholds the answer: the client never hears of a change
// the folder does not hold; once the folder is writable again a repeat is
// answered and kept.
TEST_F(NodeStateTest, FailedSaveWithholdsTheAnswer) {
  platform_set_data_dir(dir_.c_str());
  start();
  CoinRecord coin;
  ASSERT_EQ(testnet_issue_coins(network_.net, 0, 42, 1, (dir_ + "/a").c_str(), &coin), RESULT_SUCCESS);
  ASSERT_EQ(testnet_state_save(network_.state), RESULT_SUCCESS);
  transport_echo_times_set_autosave(false);
  TransportOps ops;
  ASSERT_EQ(transport_get_ops(&ops), RESULT_SUCCESS);
  ASSERT_EQ(testnet_point_transport(network_.net), RESULT_SUCCESS);
  uint8_t pan[16];
  for (int i = 0; i < 16; ++i) pan[i] = (uint8_t)(0xA0 + i);
  std::vector<uint8_t> body = {0, 0, 0, 0, 42};  // denomination 0, serial 42
  body.insert(body.end(), coin.an[6], coin.an[6] + 16);
  body.insert(body.end(), pan, pan + 16);
  auto pown = [&](NodeResult* r) {
    ExecutorOptions o;
    executor_options_init(&o);
    o.transport = &ops;
    o.timeout_ms = 1500;
    o.header_byte3 = TESTNET_SHARD_CURRENT;
    executor_result_init(r);
    return executor_run_single(6, 1, 20, body.data(), body.size(), &o, r);
  };

  // A folder in the file's place: no rename can replace it, even for root.
  const std::string path = state_dir_ + "/" TESTNET_STATE_FILE_NAME;
  const Bytes saved = test_read_bytes(path);
  ASSERT_EQ(unlink(path.c_str()), 0);
  fs::create_directories(path + "/in-the-way");
  NodeResult r;
  pown(&r);
  EXPECT_FALSE(r.answered);
  executor_result_release(&r);
  fs::remove_all(path);
  test_write_file(path, saved);
  pown(&r);
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.status, TESTNET_COIN_STATUS_ALL_PASS);
  executor_result_release(&r);

  network_.stop();
  start();
  uint8_t held[16];
  ASSERT_TRUE(testnet_node_coin_an(network_.net, 6, 0, 42, held));
  EXPECT_EQ(memcmp(held, pan, 16), 0);
  transport_release_ops();
  platform_set_data_dir(nullptr);
}

}  // namespace
