// Test support: coin makers and coin keys for tests of every module.
// Plain functions over CoinRecord; nothing here touches the network or a
// wallet (see net_test_support.h for the simulated network).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coins/key_coin.h"
#include "core/coin_status.h"
#include "core/node_crypto.h"
#include "core/result.h"

// A coin with a simple number pattern: node n's number is byte j =
// salt + n * 7 + j * 13 (mod 256). Statuses all zero. Two coins made with
// different salts hold different numbers on every node.
CoinRecord test_coin(int8_t denomination, uint32_t serial_number, uint8_t salt);

// Sets the node statuses: the first `passes` nodes AUTHENTIC_SUCCESS, the next
// `fails` nodes FAILED_SUCCESS, the rest UNKNOWN_TIMEOUT.
void test_coin_set_statuses(CoinRecord* coin, int passes, int fails);

// The coin as a one-coin TKV3 image (TKV3_SINGLE_FILE_SIZE bytes); empty when
// the coin cannot be encoded.
std::vector<uint8_t> test_coin_tkv3(const CoinRecord& coin);
// The coin sealed as a Type 10 image (TYPE10_FILE_SIZE bytes) with the given
// key (32 bytes), salt (16) and nonce (12); empty when sealing fails.
std::vector<uint8_t> test_coin_type10(const CoinRecord& coin, const uint8_t* key, const uint8_t* salt,
                                      const uint8_t* nonce);
// The coin's ordinary file name (with `tag` or none); "" when it has none.
std::string test_coin_file_name(const CoinRecord& coin, const char* tag = nullptr);

// The type-1 key material of `coin` for `node`: the key of a request keyed
// with a coin the nodes know (testnet_coin_key is the same as a provider).
KeyMaterial test_coin_key_material(const CoinRecord& coin, int node);
// The coin as a found encryption key coin (no wallet or file behind it).
EncryptionKeyCoin test_coin_as_key(const CoinRecord& coin);
