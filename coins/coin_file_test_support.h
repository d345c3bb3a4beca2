// Test-only helpers shared by the coin tests: the golden coins and their
// images, a registered wallet and a session brought to CONFIRMED the real way
// (first encryption); with the shared folder, file and log helpers.
// Included by *_test.cpp files only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_file_write.h"
#include "coins/coin_import.h"
#include "coins/deposit.h"
#include "coins/gate_hooks.h"
#include "coins/t10_scan.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/wallet_gate.h"
#include "testing/coin_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"

namespace coin_test {

using Bytes = std::vector<uint8_t>;

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A name or line callback that appends each text to the
// std::vector<std::string> at user and asks for more.
inline bool collect_text(const char* text, void* user) {
  static_cast<std::vector<std::string>*>(user)->push_back(text);
  return true;
}
inline std::string testdata(const char* name) { return std::string(OMBRIX_SOURCE_ROOT) + "/coins/testdata/" + name; }

// Files in a folder whose name contains `part` (leftover temporaries etc.).
inline int count_files_containing(const std::string& folder, const char* part) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().find(part) != std::string::npos) ++n;
  return n;
}

// The coins of testdata/make_golden.py.
inline CoinRecord golden_coin(int8_t denomination, uint32_t serial_number, int seed, bool with_status) {
  CoinRecord c;
  memset(&c, 0, sizeof c);
  c.denomination = denomination;
  c.serial_number = serial_number;
  for (int node = 0; node < COIN_NODE_COUNT; ++node) {
    for (int j = 0; j < COIN_AN_SIZE; ++j) c.an[node][j] = static_cast<uint8_t>(seed * 31 + node * 16 + j * 7 + 3);
    if (with_status) c.node_status[node] = static_cast<uint8_t>((seed + node * 5) % 16);
  }
  return c;
}
inline CoinRecord golden_single() { return golden_coin(1, 0x00A1B2C3, 1, true); }
inline std::vector<CoinRecord> golden_multi() {
  return {golden_coin(0, 1001, 2, false), golden_coin(-2, 1002, 3, false), golden_coin(11, 0xFFFFFFFF, 4, false)};
}
inline CoinRecord golden_type10() {
  CoinRecord c = golden_coin(2, 123456, 5, true);
  c.carried_value = 0x0ABCDE;
  return c;
}
inline const uint8_t* golden_key() {
  static uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}
inline const uint8_t* golden_salt() {
  static uint8_t salt[16];
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(0xA0 + i);
  return salt;
}
inline const uint8_t* golden_nonce() {
  static uint8_t nonce[12];
  for (int i = 0; i < 12; ++i) nonce[i] = static_cast<uint8_t>(1 + i);
  return nonce;
}
inline const uint8_t* golden_carried() {
  static const uint8_t carried[7] = {1, 2, 3, 4, 5, 6, 0x77};
  return carried;
}

// A coin with its own serial number and a simple pattern of numbers.
inline CoinRecord make_coin(uint32_t serial_number, int8_t denomination = 0) {
  return golden_coin(denomination, serial_number, static_cast<int>(serial_number % 97), true);
}

inline Bytes seal(const CoinRecord& coin, const uint8_t* key, const uint8_t* salt) {
  Bytes out = test_coin_type10(coin, key, salt, golden_nonce());
  EXPECT_FALSE(out.empty());
  return out;
}

inline Bytes tkv3(const CoinRecord& coin) {
  Bytes out = test_coin_tkv3(coin);
  EXPECT_FALSE(out.empty());
  return out;
}

// Recomputes the trailing CRC-32C of a Type 10 image after an edit.
inline void fix_crc(Bytes& b) {
  uint32_t crc = crypto_crc32c(b.data(), TYPE10_CRC_OFFSET);
  b[608] = static_cast<uint8_t>(crc >> 24);
  b[609] = static_cast<uint8_t>(crc >> 16);
  b[610] = static_cast<uint8_t>(crc >> 8);
  b[611] = static_cast<uint8_t>(crc);
}

// A wallet's folder tree at dir_ + sub in a fresh temporary folder named
// after tag; not registered, nothing else set up. Removed at the end.
class WalletTreeFixture : public ::testing::Test {
 protected:
  WalletTreeFixture(const char* tag, const char* sub) : tag_(tag), sub_(sub) {}
  void SetUp() override {
    dir_ = test_make_temp_dir(tag_);
    wallet_ = dir_ + sub_;
    ASSERT_EQ(wallet_create_folders(wallet_.c_str()), RESULT_SUCCESS);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string folder(int index) const { return wallet_ + "/" + wallet_folder_name(index); }

  const char* tag_;
  const char* sub_;
  std::string dir_;
  std::string wallet_;
};

// A temporary folder with one registered wallet (full tree), the real hooks
// installed and the session at its start state.
class WalletFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    t10_session_test_reset();
    t10_scan_test_reset();
    wallet_registry_clear();
    coins_install_gate_hooks();
    dir_ = test_make_temp_dir("coins");
    ASSERT_FALSE(dir_.empty());
    wallet_ = dir_ + "/Wallets/Default";
    ASSERT_EQ(wallet_create_folders(wallet_.c_str()), RESULT_SUCCESS);
    ASSERT_EQ(wallet_registry_add(wallet_.c_str(), 0), RESULT_SUCCESS);
    char resolved[WALLET_PATH_SIZE];
    ASSERT_EQ(wallet_registry_path_at(0, resolved, sizeof resolved), true);
    wallet_ = resolved;
    dir_ = wallet_.substr(0, wallet_.size() - strlen("/Wallets/Default"));
  }
  void TearDown() override {
    coin_file_test_set_before_commit(nullptr);
    if (wallet_gate_set_frozen(false) != RESULT_SUCCESS) ADD_FAILURE() << "gate still held";
    t10_logout();
    wallet_registry_clear();
    t10_session_test_reset();
    t10_scan_test_reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string folder(int index) const {
    char out[WALLET_PATH_SIZE];
    EXPECT_EQ(wallet_folder_path(wallet_.c_str(), index, out, sizeof out), RESULT_SUCCESS);
    return out;
  }
  std::string bank(const std::string& name) const { return folder(WALLET_FOLDER_BANK) + "/" + name; }

  // First encryption the real way: derive a key for the plaintext wallet,
  // begin establishing, seal `first` into Bank with the establishing
  // authority, confirm. Leaves the session CONFIRMED with one Type 10 file.
  void confirm_session(const char* password, const CoinRecord& first, const std::string& first_name) {
    T10LoadResult load{};
    ASSERT_EQ(t10_load_password(password, &load), RESULT_SUCCESS);
    ASSERT_TRUE(t10_session_is_establishing_ready());
    ASSERT_EQ(t10_begin_establish(), RESULT_SUCCESS);
    T10Authority auth;
    ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);
    ASSERT_EQ(coin_file_save_type10(bank(first_name).c_str(), &first, auth.key, auth.salt, &auth, nullptr),
              RESULT_SUCCESS);
    ASSERT_EQ(t10_confirm_established(&auth), RESULT_SUCCESS);
    t10_authority_wipe(&auth);
    ASSERT_TRUE(t10_session_is_confirmed());
    ASSERT_TRUE(t10_wallet_has_encrypted_files());
  }

  std::string dir_;
  std::string wallet_;
};

// A wallet fixture whose process data folder is dir_/Client_Data (data_),
// set back to the default at the end.
class DataWalletFixture : public WalletFixture {
 protected:
  void SetUp() override {
    WalletFixture::SetUp();
    data_ = dir_ + "/Client_Data";
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    platform_set_data_dir(data_.c_str());
  }
  void TearDown() override {
    platform_set_data_dir(nullptr);
    WalletFixture::TearDown();
  }
  std::string data_;
};

// Node `node`'s request body from a per-node builder (`build(node, &body,
// &length, context)`) copied into *out and the builder's buffer freed; the
// builder's answer.
template <class Build, class Context>
CoreResult node_body(Build build, int node, Context* context, Bytes* out) {
  uint8_t* body = nullptr;
  size_t length = 0;
  CoreResult rc = build(node, &body, &length, context);
  out->assign(body, body + (body != nullptr ? length : 0));
  free(body);
  return rc;
}

// A mode-1 deposit of the coin files in `source` into `wallet` over
// `transport` (the texts stay the caller's).
inline DepositRequest test_deposit_request(const char* source, const char* wallet, const TransportOps* transport,
                                           const char* memo = nullptr, const char* task_id = nullptr) {
  DepositRequest r = deposit_request_folder(source, wallet, transport, memo);
  r.task_id = task_id;
  return r;
}

// A legacy coin of the upgrade tests: `serial` of `generation` (1 TKv1,
// 2 TKv2) with the expiry given, each AN byte made from the serial, the node
// and the byte's place.
inline LegacyCoin legacy_coin(uint32_t serial, uint8_t generation = 1, uint8_t month = 0, uint16_t year = 0) {
  LegacyCoin c{};
  c.serial_number = serial;
  c.generation = generation;
  c.expiry_month = month;
  c.expiry_year = year;
  for (int n = 0; n < COIN_NODE_COUNT; ++n)
    for (int b = 0; b < COIN_AN_SIZE; ++b) c.an[n][b] = (uint8_t)(serial * 7 + n * 13 + b);
  return c;
}

// `count` legacy coins of `generation` from serial `first` on.
inline std::vector<LegacyCoin> legacy_stack(size_t count, uint32_t first, uint8_t generation = 1) {
  std::vector<LegacyCoin> coins;
  for (size_t i = 0; i < count; ++i) coins.push_back(legacy_coin(first + (uint32_t)i, generation));
  return coins;
}

}  // namespace coin_test
