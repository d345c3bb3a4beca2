// Test fixture of the transfer engine: a scratch data folder, the simulated
// nodes with their object store, the transport pointed at them, a registered
// Mail wallet holding the mailbox identity coin and a registered transfer
// wallet holding a healthy helper coin (both issued on the simulated network,
// so the engine finds its signing coins as the product does), and the
// transfer manager on a fresh database.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "coins/gate_hooks.h"
#include "coins/key_coin.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/wire_codec.h"
#include "directory/mail_identity.h"
#include "testing/fs_test_support.h"
#include "testing/hash_test_support.h"
#include "testing/net_test_support.h"
#include "testing/process_test_support.h"
#include "testnet/coin_service.h"
#include "testnet/object_service.h"
#include "testnet/testnet.h"
#include "transfer/download_worker.h"
#include "transfer/object_dispatch.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_start.h"
#include "transfer/upload_worker.h"

namespace engine_test {

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) { return test_pattern_bytes(n, seed); }

// The whole file as bytes (empty when it cannot be read).
inline std::vector<uint8_t> read_file(const std::string& path) {
  const std::string bytes = test_read_file(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Waits (generously) until the record reaches a state that is not running.
inline ObjectTransfer wait_settled(const uint8_t id[16], int64_t max_ms = 120000) {
  ObjectTransfer r;
  memset(&r, 0, sizeof r);
  int64_t start = platform_monotonic_ms();
  while (platform_monotonic_ms() - start < max_ms) {
    if (!transfer_is_active(id) && transfer_get(id, &r) == RESULT_SUCCESS) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  transfer_get(id, &r);
  return r;
}

// A child program's limit; its own waits stay below it.
constexpr int kChildTimeoutMs = 120000;
constexpr int kChildWaitMs = 60000;

// The network as a child's SimNet::attach() reads it.
inline std::string world_of(const Testnet* net) {
  std::string text = testnet_address(net);
  for (int i = 0; i < TESTNET_NODE_COUNT; ++i) text += (i == 0 ? ' ' : ',') + std::to_string(testnet_node_port(net, i));
  return text;
}

// Bytes as a child's argument, and back.
inline std::string hex_of(const uint8_t* bytes, size_t length) {
  std::string text(2 * length + 1, '\0');
  hex_encode_lower(bytes, length, text.data());
  text.resize(2 * length);
  return text;
}
inline std::vector<uint8_t> bytes_of(const std::string& hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  hex_decode(hex.c_str(), out.data(), out.size());
  return out;
}

// The first arguments of a child the fixture starts (EngineFixture::child_args):
// data folder, network, the registered wallets (one a line).
constexpr size_t kChildSetupArgs = 3;

// In the child: the process-wide set-up of EngineFixture::start() on the
// parent's data folder and network (`attached`), then the manager on the
// test's database, as init_manager() starts it. A failing step's answer.
inline CoreResult child_setup(const std::vector<std::string>& args, SimNet* attached) {
  if (args.size() < kChildSetupArgs) return RESULT_INVALID_PARAM;
  const std::string& dir = args[0];
  platform_set_data_dir(dir.c_str());
  SimNetConfig config;
  config.install_slot = false;
  config.quiet_echo_times = false;
  CoreResult rc = attached->attach(args[1], config);
  if (rc != RESULT_SUCCESS) return rc;
  coins_install_gate_hooks();
  wallet_registry_clear();
  size_t at = 0;
  while (at < args[2].size()) {
    size_t end = args[2].find('\n', at);
    if (end == std::string::npos) end = args[2].size();
    if ((rc = wallet_registry_add(args[2].substr(at, end - at).c_str(), 0)) != RESULT_SUCCESS) return rc;
    at = end + 1;
  }
  transfer_manager_test_set_retry_base_ms(20);
  transfer_manager_install_default_runners();
  return transfer_manager_init((dir + "/ombrix.db").c_str(), attached->ops());
}

// A request of file type 1 for the object on `node`, keyed by `wallet`.
template <class Request>
Request request_for(const char* wallet, int node, const uint8_t* object_id) {
  Request q;
  memset(&q, 0, sizeof q);
  q.wallet_path = wallet;
  q.kaldu_id = (uint8_t)node;
  q.file_type = 1;
  q.object_id = object_id;
  return q;
}
inline UploadRequest upload_request_for(const char* wallet, const char* src, int node, const uint8_t* object_id) {
  UploadRequest q = request_for<UploadRequest>(wallet, node, object_id);
  q.source_path = src;
  q.locker_key = "LOCKER-KEY-0001";
  q.preferred_chunk = 1024 * 1024;
  return q;
}
inline DownloadRequest download_request_for(const char* wallet, const char* dst, int node, const uint8_t* object_id) {
  DownloadRequest q = request_for<DownloadRequest>(wallet, node, object_id);
  q.destination_path = dst;
  return q;
}

// In a child: waits up to kChildWaitMs for the range kill armed before
// (transfer_range_test_kill_after); 5, with a line saying so, when it never
// came.
inline int await_range_kill() {
  const int64_t start = platform_monotonic_ms();
  while (platform_monotonic_ms() - start < kChildWaitMs) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  printf("no range kill within %d s\n", kChildWaitMs / 1000);
  return 5;
}

class EngineFixture : public ::testing::Test {
 protected:
  // Starts the network, nodes and transport; `manager` also starts the manager.
  void start(bool manager = true) {
    dir_ = test_make_temp_dir("engine");
    ASSERT_FALSE(dir_.empty());
    platform_set_data_dir(dir_.c_str());
    ASSERT_EQ(file_io_make_dir((dir_ + "/files").c_str(), false), RESULT_SUCCESS);
    ASSERT_EQ(file_io_make_dir((dir_ + "/wallet").c_str(), false), RESULT_SUCCESS);
    TestnetOptions o;
    testnet_options_init(&o);
    o.udp = 0;
    ASSERT_EQ(testnet_start(&o, &net_), RESULT_SUCCESS);
    ASSERT_EQ(object_service_start(net_, (dir_ + "/nodes").c_str(), &svc_), RESULT_SUCCESS);
    point_transport();
    coins_install_gate_hooks();
    wallet_registry_clear();
    mail_identity_test_reset();
    issue_wallet(dir_ + "/Wallets/Mail", 2, 4242);  // the mailbox identity coin
    issue_wallet(dir_ + "/wallet", 1, 777);         // the helper coin that keys node requests
    if (manager) start_manager();
  }
  // A registered wallet holding one coin the nodes know, in Bank.
  void issue_wallet(const std::string& wallet, int8_t denomination, uint32_t serial) {
    ASSERT_EQ(wallet_create_folders(wallet.c_str()), RESULT_SUCCESS);
    ASSERT_EQ(wallet_registry_add(wallet.c_str(), 0), RESULT_SUCCESS);
    char bank[WALLET_PATH_SIZE];
    ASSERT_EQ(wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank), RESULT_SUCCESS);
    ASSERT_EQ(testnet_issue_coins(net_, denomination, serial, 1, bank, nullptr), RESULT_SUCCESS);
  }
  void point_transport() {
    ASSERT_EQ(transport_get_ops(&ops_), RESULT_SUCCESS);
    ASSERT_EQ(testnet_point_transport(net_), RESULT_SUCCESS);
  }
  // The manager on the test's database, retrying quickly (also in a child process).
  CoreResult init_manager() {
    transfer_manager_test_set_retry_base_ms(20);
    transfer_manager_install_default_runners();
    return transfer_manager_init(db().c_str(), &ops_);
  }
  void start_manager() { ASSERT_EQ(init_manager(), RESULT_SUCCESS); }
  // The stripes as upload sources "files/stripe<i>.bin".
  std::vector<std::string> write_stripe_sources(const std::vector<std::vector<uint8_t>>& stripes) {
    std::vector<std::string> srcs;
    for (size_t i = 0; i < stripes.size(); i++) {
      srcs.push_back(file(("stripe" + std::to_string(i) + ".bin").c_str()));
      EXPECT_TRUE(test_write_file(srcs[i], stripes[i]));
    }
    return srcs;
  }
  void TearDown() override {
    transfer_manager_shutdown();
    transport_echo_times_set_autosave(false);
    transport_release_ops();
    if (net_) testnet_stop(net_);
    if (svc_) object_service_stop(svc_);
    wallet_registry_clear();
    mail_identity_test_reset();
    platform_set_data_dir(nullptr);
    if (!dir_.empty()) test_remove_tree(dir_);
  }
  // The arguments child_setup() reads in a child, in front of `more`.
  std::vector<std::string> child_args(const std::vector<std::string>& more = {}) const {
    std::string wallets;
    char path[WALLET_PATH_SIZE];
    for (int i = 0; i < wallet_registry_count(); i++)
      if (wallet_registry_path_at(i, path, sizeof path)) wallets += std::string(path) + "\n";
    std::vector<std::string> args = {dir_, world_of(net_), wallets};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Where a child the fixture starts writes its output.
  std::string child_output() const { return dir_ + "/child.out"; }
  // Waits (up to kChildTimeoutMs) for the child process; it must have died by
  // SIGKILL. Its output, when it has a file, shows on failure.
  static void expect_killed(pid_t pid, const std::string& output_path = std::string()) {
    const int rc = test_program_wait(pid, kChildTimeoutMs);
    ASSERT_EQ(rc, 128 + SIGKILL) << "the child to die by SIGKILL: " << test_child_result_text(rc, kChildTimeoutMs)
                                 << (output_path.empty() ? "" : "\n" + test_read_file(output_path));
  }

  // Bytes of the upload `r` that `holder` has received (0 when it knows no such upload).
  virtual uint64_t held_bytes(int holder, const ObjectTransfer& r) {
    ObjectServiceUpload u;
    memset(&u, 0, sizeof u);
    object_service_upload(svc_, holder, r.transfer_id, &u);
    return u.found ? u.received_bytes : 0;
  }

  // After a kill: the ranges of `chunk` bytes the holders lack of the
  // uploads (operation ids, 16 bytes each, in `ids`) of the `stripes`, and
  // how many ranges there are in all.
  void count_missing_ranges(const std::vector<uint8_t>& ids, const int holders[],
                            const std::vector<std::vector<uint8_t>>& stripes, uint32_t chunk, uint64_t* missing,
                            uint64_t* total) {
    *missing = 0;
    *total = 0;
    for (size_t i = 0; i < stripes.size(); i++) {
      ObjectTransfer r;
      ASSERT_EQ(transfer_get(&ids[i * 16], &r), RESULT_SUCCESS);
      const uint64_t held = held_bytes(holders[i], r);
      if (HasFatalFailure()) return;
      ASSERT_LE(held, stripes[i].size());
      *missing += (stripes[i].size() - held + chunk - 1) / chunk;
      *total += (stripes[i].size() + chunk - 1) / chunk;
    }
  }

  // After the child that started four uploads was killed: their operation
  // ids (16 bytes each, written to `ids_file`), the manager started for
  // recovery selection only (nothing runs yet), and the ranges the holders
  // lack (count_missing_ranges).
  void recover_after_kill(pid_t pid, const std::string& ids_file, const int holders[],
                          const std::vector<std::vector<uint8_t>>& stripes, uint32_t chunk, std::vector<uint8_t>* ids,
                          uint64_t* missing, uint64_t* total) {
    *missing = 0;
    *total = 0;
    expect_killed(pid, child_output());
    if (HasFatalFailure()) return;
    *ids = read_file(ids_file);
    ASSERT_EQ(ids->size(), 64u) << "the four operation ids the child wrote before its kill\n"
                                << test_read_file(child_output());
    start_manager();
    count_missing_ranges(*ids, holders, stripes, chunk, missing, total);
  }

  std::string db() const { return dir_ + "/ombrix.db"; }
  std::string file(const char* name) const { return dir_ + "/files/" + name; }

  UploadRequest upload_request(const std::string& src, int node, const uint8_t* object_id) {
    wallet_ = dir_ + "/wallet";
    src_ = src;
    return upload_request_for(wallet_.c_str(), src_.c_str(), node, object_id);
  }
  DownloadRequest download_request(const std::string& dst, int node, const uint8_t* object_id) {
    wallet_ = dir_ + "/wallet";
    dst_ = dst;
    return download_request_for(wallet_.c_str(), dst_.c_str(), node, object_id);
  }
  // A request of file type 1 for the object on `node`, keyed by the test's wallet.
  template <class Request>
  Request request_to(int node, const uint8_t* object_id) {
    wallet_ = dir_ + "/wallet";
    return request_for<Request>(wallet_.c_str(), node, object_id);
  }

  std::string dir_, src_, dst_, wallet_;
  Testnet* net_ = nullptr;
  ObjectService* svc_ = nullptr;
  TransportOps ops_{};
};

}  // namespace engine_test
