// Test-only: the real ombrix-server as a child process on a simulated
// network's loopback address, for the tests that need a server rather than
// a knob (the double in testnet/content_server.h stays for forced refusals
// and statuses, dropped replies and shifted clocks). Its operator wallet is
// a plaintext wallet under its own wallets root holding the class-3 identity
// coin and a key coin, both known to the nodes; its master keys are
// provisioned to the nodes' key exchange by `ombrix-server --provision`. The
// program runs from a private copy whose data folder names the network.
// Header only: the directory and transfer tests include it; they need the
// program built (OMBRIX_SERVER_PROGRAM).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"
#include "core/endpoint.h"
#include "core/file_io.h"
#include "core/node_list.h"
#include "core/paths.h"
#include "core/platform.h"
#include "directory/server_test_support.h"
#include "testing/coin_test_support.h"
#include "testing/fs_test_support.h"
#include "testnet/jkx_service.h"
#include "testing/process_test_support.h"
#include "testing/wait_test_support.h"
#include "testnet/testnet.h"

namespace server_test {

class RealContentServer {
 public:
  static constexpr uint8_t kKeyId = 2;
  static constexpr uint8_t kNodeId = 7;
  static constexpr uint32_t kSerial = 0x1234;
  static constexpr int kTimeoutMs = 20000;  // on an idle machine; limit_ms() scales it to the load

  RealContentServer() = default;
  RealContentServer(const RealContentServer&) = delete;
  RealContentServer& operator=(const RealContentServer&) = delete;
  ~RealContentServer() { stop_server(); }

  // Provisions and starts the server under `dir` on `net`; with
  // `with_wallets` false it runs without wallets_root (no ticket
  // redemption: ticket sessions stay tentative). `extra` arguments go to the
  // serving command line. The nodes' key exchange is `exchange` when given
  // (another server's, which keeps it), else one started here. Fatal gtest
  // failures on error.
  void start(Testnet* net, const std::string& dir, bool with_wallets = true,
             const std::vector<std::string>& extra = {}, JkxService* exchange = nullptr) {
    if (exchange == nullptr) {
      ASSERT_EQ(jkx_service_start(net, &jkx), RESULT_SUCCESS);
    }
    bin_ = dir + "/server-bin";
    storage_ = dir + "/server-storage";
    wallets_ = dir + "/server-wallets";
    output_ = dir + "/server.out";
    ASSERT_EQ(file_io_make_dir((bin_ + "/" PATHS_DATA_DIR_NAME).c_str(), true), RESULT_SUCCESS);
    std::filesystem::copy_file(OMBRIX_SERVER_PROGRAM, bin_ + "/ombrix-server");
    ASSERT_EQ(testnet_write_node_list(net, (bin_ + "/" PATHS_DATA_DIR_NAME "/" NODE_LIST_FILE_NAME).c_str()),
              RESULT_SUCCESS);
    write_operator_wallet(net);
    if (::testing::Test::HasFatalFailure()) return;
    std::string out;
    ASSERT_EQ(test_program_run(args({"--wallets-root", wallets_, "--provision"}), &out, limit_ms(), dir), 0) << out;

    serve_ = args({"--bind-address", testnet_address(net), "--node-id", std::to_string(kNodeId)});
    if (with_wallets) serve_.insert(serve_.end(), {"--wallets-root", wallets_});
    serve_.insert(serve_.end(), extra.begin(), extra.end());
    dir_ = dir;
    pid_ = test_program_start(serve_, output_, dir);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(wait_running()) << test_read_file(output_);

    ASSERT_EQ(server_identity_pack(3, kSerial, cs_id), RESULT_SUCCESS);
    ep = server_endpoint(3, kSerial, testnet_address(net), (uint16_t)std::stoul(status("port")), kKeyId, kNodeId);
  }

  // SIGKILL: what the server kept only in memory (sessions, open uploads)
  // is gone; start_again serves the same storage on the same port.
  void kill_server() {
    ASSERT_GT(pid_, 0);
    kill(pid_, SIGKILL);
    ASSERT_EQ(test_program_wait(pid_, limit_ms()), 128 + SIGKILL);
    pid_ = -1;
  }
  void start_again() {
    ASSERT_EQ(pid_, -1);
    std::vector<std::string> serve = serve_;
    serve.insert(serve.end(), {"--port", std::to_string(ep.port)});
    std::filesystem::remove(storage_ + "/ombrix-server.status");
    pid_ = test_program_start(serve, output_, dir_);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(wait_running()) << test_read_file(output_);
    ASSERT_EQ(status("port"), std::to_string(ep.port));
  }

  // SIGTERM and the orderly stop; before the network stops.
  void stop_server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    EXPECT_EQ(test_program_wait(pid_, limit_ms()), 0) << test_read_file(output_);
    pid_ = -1;
  }
  // The key-exchange service; after the network stops.
  void stop_exchange() {
    if (jkx != nullptr) jkx_service_stop(jkx);
    jkx = nullptr;
  }

  std::string status(const char* key) const { return value_of(storage_ + "/ombrix-server.status", key); }
  // What the server has served so far (the test build's counts file, written
  // before each reply leaves): new requests of (group, command) decrypted,
  // retransmissions excluded; connections accepted; exact retransmissions
  // answered from the cached reply.
  uint64_t served(uint8_t group, uint8_t command) const {
    return count("served_" + std::to_string(group) + "_" + std::to_string(command));
  }
  uint64_t connections() const { return count("connections"); }
  uint64_t retransmissions() const { return count("retransmissions"); }
  const std::string& storage() const { return storage_; }
  // A committed object's data file in the server's storage, found by size
  // and SHA-256 ("" when none).
  std::string stored_file(uint64_t size, const uint8_t hash[32]) const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(storage_ + "/objects")) {
      if (!e.is_regular_file() || e.file_size() != size) continue;
      std::vector<uint8_t> bytes = test_read_bytes(e.path().string());
      uint8_t got[32];
      if (crypto_sha256(bytes.data(), bytes.size(), got) == RESULT_SUCCESS && memcmp(got, hash, 32) == 0)
        return e.path().string();
    }
    return std::string();
  }

  JkxService* jkx = nullptr;
  uint8_t cs_id[16] = {};
  ServerEndpoint ep{};

 private:
  std::vector<std::string> args(std::initializer_list<std::string> more) const {
    std::vector<std::string> a = {bin_ + "/ombrix-server", "--storage-dir", storage_, "--cs-denomination", "3",
                                  "--cs-serial", std::to_string(kSerial), "--key-id", std::to_string(kKeyId)};
    a.insert(a.end(), more);
    return a;
  }
  // wallet_paths.txt naming one wallet whose Bank holds the identity coin
  // and a key coin as plaintext files, authentic on every node.
  void write_operator_wallet(Testnet* net) {
    const std::string wallet = wallets_ + "/Wallets/Operator";
    ASSERT_EQ(wallet_create_folders(wallet.c_str()), RESULT_SUCCESS);
    ASSERT_TRUE(test_write_file(wallets_ + "/" WALLET_REGISTRY_FILE, wallet + "\n"));
    char bank[WALLET_PATH_SIZE];
    ASSERT_EQ(wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank), RESULT_SUCCESS);
    for (CoinRecord coin : {test_coin(3, kSerial, 0x21), test_coin(1, 4242, 0x31)}) {
      test_coin_set_statuses(&coin, 25, 0);
      ASSERT_TRUE(test_write_file(std::string(bank) + "/" + test_coin_file_name(coin), test_coin_tkv3(coin)));
      ASSERT_EQ(testnet_register_coin(net, coin.denomination, coin.serial_number, coin.an), RESULT_SUCCESS);
    }
  }
  static std::string value_of(const std::string& path, const std::string& key) {
    std::string text = test_read_file(path);
    std::string prefix = key + "=";
    size_t at = text.rfind("\n" + prefix);
    if (text.compare(0, prefix.size(), prefix) == 0) at = 0;
    else if (at != std::string::npos) at++;
    if (at == std::string::npos) return std::string();
    size_t end = text.find('\n', at);
    return text.substr(at + prefix.size(), end - at - prefix.size());
  }
  uint64_t count(const std::string& key) const {
    const std::string v = value_of(storage_ + "/ombrix-server.counts", key);
    return v.empty() ? 0 : std::stoull(v);
  }
  bool wait_running() const {
    std::string state;
    test_wait_until(
        [&] {
          state = status("state");
          return state == "running" || state == "failed";
        },
        limit_ms(), 20);
    return state == "running";
  }
  // A child's limit: a busy machine provisions and starts it more slowly.
  static int limit_ms() { return test_load_scaled_ms(kTimeoutMs); }

  std::string bin_, storage_, wallets_, output_, dir_;
  std::vector<std::string> serve_;
  pid_t pid_ = -1;
};

}  // namespace server_test
