// libFuzzer target for the coin-file readers: the byte codecs in memory and
// every path reader on a file holding the input (single coin, multi-coin,
// Type 10, probe, raw and salt readers). The session holds the key of the
// seed Type 10 file so the decrypting paths run too. A decoded coin must
// survive being encoded again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coins/coin_file.h"
#include "coins/t10_session.h"
#include "core/coin_status.h"
#include "core/fuzz_test_support.h"

namespace {

// The key and salt of the seed Type 10 file (coins/testdata/make_golden.py).
void install_seed_key() {
  uint8_t key[32], salt[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(0xA0 + i);
  t10_key_set(key, salt);
}

using fuzz_scratch::check;

void fuzz_memory(const uint8_t* data, size_t size) {
  CoinRecord coin;
  CoinFileHeader header;
  uint32_t sn;
  int8_t dn;
  coin_file_header_decode(data, size, &header, &sn, &dn);
  coin_file_header_decode(data, size, &header, nullptr, nullptr);

  if (coin_tkv3_decode(data, size, &coin) == RESULT_SUCCESS && coin_is_valid(&coin)) {
    uint8_t again[TKV3_SINGLE_FILE_SIZE];
    CoinRecord back;
    check(coin_tkv3_encode(&coin, again) == RESULT_SUCCESS);
    check(coin_tkv3_decode(again, sizeof again, &back) == RESULT_SUCCESS);
    check(back.serial_number == coin.serial_number && back.denomination == coin.denomination);
    check(memcmp(back.an, coin.an, sizeof coin.an) == 0);
  }

  if (size == TYPE10_FILE_SIZE) {
    CoinType10Parsed parsed;
    if (coin_type10_parse(data, &parsed) == RESULT_SUCCESS) {
      uint8_t key[32];
      for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
      check(coin_type10_decrypt(&parsed, key, &coin) == RESULT_SUCCESS);
      uint8_t sealed[TYPE10_FILE_SIZE];
      if (coin_type10_seal(sealed, &coin, key, parsed.salt, parsed.nonce, parsed.carried) == RESULT_SUCCESS) {
        CoinType10Parsed reparsed;
        CoinRecord back;
        check(coin_type10_parse(sealed, &reparsed) == RESULT_SUCCESS);
        check(coin_type10_decrypt(&reparsed, key, &back) == RESULT_SUCCESS);
        check(coin_record_same_stored(&coin, &back));
        check(memcmp(sealed + TYPE10_SEALED_OFFSET, data + TYPE10_SEALED_OFFSET, TYPE10_SEALED_SIZE) == 0);
      }
      coin_type10_open(data, &coin);
    }
  }
}

void fuzz_files(const uint8_t* data, size_t size) {
  // Memory-backed when there is one: the file is rewritten for every input.
  static const std::string path = fuzz_scratch::path("coin.bin");
  if (!fuzz_scratch::write(path, data, size)) return;
  CoinRecord coin;
  CoinFileHeader header;
  uint32_t sn;
  int8_t dn;
  uint8_t raw[TYPE10_FILE_SIZE];
  uint8_t salt[16];
  coin_file_read(path.c_str(), &coin);
  coin_file_read_header(path.c_str(), &header, &sn, &dn);
  coin_type10_read_raw(path.c_str(), raw);
  coin_type10_read_salt(path.c_str(), salt);
  coin_type10_read_salt_checked(path.c_str(), salt);
  coin_file_holds_coin(path.c_str(), &coin, COIN_FILE_KIND_TKV3);
  coin_file_holds_coin(path.c_str(), &coin, COIN_FILE_KIND_TYPE10);

  CoinRecord* coins = nullptr;
  size_t count = 0;
  if (coin_file_read_multi(path.c_str(), &coins, &count) == RESULT_SUCCESS && count > 0) {
    check(coins != nullptr && size == coin_tkv3_multi_size(count));
    bool valid = true;
    for (size_t i = 0; i < count; ++i) valid = valid && coin_is_valid(&coins[i]);
    if (valid) {
      std::string encoded(coin_tkv3_multi_size(count), '\0');
      uint8_t* out = reinterpret_cast<uint8_t*>(encoded.data());
      check(coin_tkv3_multi_encode(coins, count, out, encoded.size()) == RESULT_SUCCESS);
      // Coin blocks keep everything but their two leading bytes.
      for (size_t i = 0; i < count; ++i) {
        size_t at = TKV3_HEADER_SIZE + i * TKV3_COIN_SIZE + 2;
        check(memcmp(out + at, data + at, TKV3_COIN_SIZE - 2) == 0);
      }
    }
  }
  coin_records_free(coins);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_seed_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_memory(data, size);
  fuzz_files(data, size);
  return 0;
}
