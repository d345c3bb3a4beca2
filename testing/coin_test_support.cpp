/*
 * Builds coins and turns them into the forms tests need: file images, file names and key
 * structures. The coin numbers come from the testnet's own generator, so equal arguments give
 * equal coins. The makers that can fail return an empty value instead of reporting an error, so a
 * test should check for that.
 */
#include "testing/coin_test_support.h"

#include <cstring>

#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/wallet_folders.h"
#include "testnet/testnet.h"

CoinRecord test_coin(int8_t denomination, uint32_t serial_number, uint8_t salt) {
  return testnet_made_up_coin(denomination, serial_number, salt);
}

void test_coin_set_statuses(CoinRecord* coin, int passes, int fails) {
  // With passes 13 and fails 5, nodes 0 to 12 pass, 13 to 17 fail and the rest time out.
  for (int i = 0; i < COIN_NODE_COUNT; ++i) {
    if (i < passes)
      coin->node_status[i] = COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
    else if (i < passes + fails)
      coin->node_status[i] = COIN_NODE_STATUS_FAILED_SUCCESS;
    else
      coin->node_status[i] = COIN_NODE_STATUS_UNKNOWN_TIMEOUT;
  }
}

std::vector<uint8_t> test_coin_tkv3(const CoinRecord& coin) {
  std::vector<uint8_t> out(TKV3_SINGLE_FILE_SIZE);
  // The buffer starts at full size, so it must be emptied on failure or zeros would look like an
  // image.
  if (coin_tkv3_encode(&coin, out.data()) != RESULT_SUCCESS) out.clear();
  return out;
}

std::vector<uint8_t> test_coin_type10(const CoinRecord& coin, const uint8_t* key, const uint8_t* salt,
                                      const uint8_t* nonce) {
  std::vector<uint8_t> out(TYPE10_FILE_SIZE);
  if (coin_type10_seal(out.data(), &coin, key, salt, nonce, nullptr) != RESULT_SUCCESS) out.clear();
  return out;
}

std::string test_coin_file_name(const CoinRecord& coin, const char* tag) {
  char name[WALLET_FILE_NAME_SIZE];
  if (coin_file_name_for_coin(name, sizeof name, coin.denomination, coin.serial_number, tag) != RESULT_SUCCESS)
    return std::string();
  return name;
}

KeyMaterial test_coin_key_material(const CoinRecord& coin, int node) {
  KeyMaterial k;
  memset(&k, 0, sizeof k);
  k.kind = ENC_TYPE_KEY_COIN;
  k.denomination_a = coin.denomination;
  k.serial_a = coin.serial_number;
  // Only this node's number is copied, so each node needs its own key material.
  memcpy(k.key_a, coin.an[node], sizeof k.key_a);
  return k;
}

EncryptionKeyCoin test_coin_as_key(const CoinRecord& coin) {
  EncryptionKeyCoin key;
  memset(&key, 0, sizeof key);
  key.found = 1;
  key.denomination = coin.denomination;
  key.serial_number = coin.serial_number;
  // Copies the numbers for all nodes at once, unlike the per-node key above.
  memcpy(key.an, coin.an, sizeof key.an);
  return key;
}
