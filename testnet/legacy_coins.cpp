/*
 * Builds a run of legacy coins with consecutive serial numbers, saves them as one file and makes
 * them known to the coin service. The issuing function checks the whole range, probes the nodes,
 * draws the random numbers, writes the file through the writer below and only then registers the
 * coins. A failure up to the write therefore leaves nothing registered. The writer can also be
 * called alone and repeats the range checks for each coin.
 */
#include "testnet/legacy_coins.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coins/upgrade_util.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"

namespace {

constexpr uint32_t kTkv2SerialMax = 0xFFFFFF;  // three bytes on disk

// Zero is refused for both generations. A generation other than TKv1 gets the three-byte limit, so
// callers check the generation first.
bool serial_in_range(uint8_t generation, uint32_t sn) {
  if (sn == 0) return false;
  if (generation == TESTNET_LEGACY_TKV1) return sn <= (uint32_t)IMPORT_LEGACY_SN_MAX;
  return sn <= kTkv2SerialMax;
}

// The serial number goes in high byte first: 0x012345 is stored as 01 23 45. The header and the
// record bytes not set here stay zero from the assign.
void tkv2_bytes(const LegacyCoin* coins, size_t count, std::vector<uint8_t>* out) {
  out->assign(IMPORT_TKV2_HEADER_SIZE + count * IMPORT_TKV2_RECORD_SIZE, 0);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* r = out->data() + IMPORT_TKV2_HEADER_SIZE + i * IMPORT_TKV2_RECORD_SIZE;
    r[0] = (uint8_t)(coins[i].serial_number >> 16);
    r[1] = (uint8_t)(coins[i].serial_number >> 8);
    r[2] = (uint8_t)coins[i].serial_number;
    memcpy(r + IMPORT_TKV2_AN_OFFSET, coins[i].an, sizeof coins[i].an);
  }
}

}  // namespace

CoreResult testnet_legacy_write_file(const char* path, uint8_t generation, const LegacyCoin* coins, size_t count) {
  if (path == nullptr || path[0] == '\0' || coins == nullptr || count == 0 ||
      (generation != TESTNET_LEGACY_TKV1 && generation != TESTNET_LEGACY_TKV2))
    return RESULT_INVALID_PARAM;
  for (size_t i = 0; i < count; ++i)
    if (!serial_in_range(generation, coins[i].serial_number)) return RESULT_INVALID_PARAM;
  CoreResult rc;
  if (generation == TESTNET_LEGACY_TKV1) {
    // The product's own writer: the world's stacks read as the product's split parts do.
    std::string text;
    rc = legacy_stack_text(coins, count, &text) ? file_io_write_file(path, text.data(), text.size())
                                                : RESULT_MEMORY_ERROR;
    // The text holds the coins' secret numbers, so it is wiped whether or not the write succeeded.
    crypto_wipe(text.data(), text.size());
  } else {
    std::vector<uint8_t> bytes;
    tkv2_bytes(coins, count, &bytes);
    rc = file_io_write_file(path, bytes.data(), bytes.size());
    crypto_wipe(bytes.data(), bytes.size());
  }
  return rc;
}

CoreResult testnet_issue_legacy_coins(TestnetCoinService* service, uint8_t generation, uint32_t first_serial,
                                      size_t count, const char* path, LegacyCoin* coins_out) {
  // Checking both ends covers the range, as the serial numbers are contiguous. The sum is made in
  // 64 bits: first_serial 2 with count 4294967296 ends at 4294967297, which cut to 32 bits would
  // be 1 and pass.
  if (service == nullptr || path == nullptr || path[0] == '\0' || count == 0 ||
      (generation != TESTNET_LEGACY_TKV1 && generation != TESTNET_LEGACY_TKV2) ||
      !serial_in_range(generation, first_serial) || (uint64_t)first_serial + count - 1 > UINT32_MAX ||
      !serial_in_range(generation, (uint32_t)(first_serial + count - 1)))
    return RESULT_INVALID_PARAM;

  std::vector<LegacyCoin> coins(count);
  uint8_t probe[COIN_AN_SIZE];
  for (size_t i = 0; i < count; ++i) {
    LegacyCoin& c = coins[i];
    memset(&c, 0, sizeof c);
    c.serial_number = (uint32_t)(first_serial + i);
    c.generation = generation;
    c.kind = generation == TESTNET_LEGACY_TKV1 ? (uint8_t)legacy_coin_kind_from_sn(c.serial_number) : 0;
    for (int n = 0; n < COIN_NODE_COUNT; ++n) {
      // One node knowing one of the coins stops the whole issue. No random number has been drawn
      // yet, so only the probe needs wiping.
      if (testnet_coin_service_an(service, n, generation, (int8_t)c.kind, c.serial_number, probe)) {
        crypto_wipe(probe, sizeof probe);
        return RESULT_BUSY;
      }
    }
  }
  CoreResult rc = RESULT_SUCCESS;
  for (size_t i = 0; i < count && rc == RESULT_SUCCESS; ++i) rc = crypto_random_bytes(coins[i].an, sizeof coins[i].an);

  if (rc == RESULT_SUCCESS) {
    char folder[FS_PATH_SIZE];
    snprintf(folder, sizeof folder, "%s", path);
    char* slash = strrchr(folder, '/');
    // For "a/b/c.bin" the folder "a/b" is made. A bare file name or one directly under the root
    // needs none.
    if (slash != nullptr && slash != folder) {
      *slash = '\0';
      rc = file_io_make_dir(folder, true);
    }
  }
  if (rc == RESULT_SUCCESS) rc = testnet_legacy_write_file(path, generation, coins.data(), count);
  for (size_t i = 0; i < count && rc == RESULT_SUCCESS; ++i)
    rc = testnet_coin_service_register(service, generation, (int8_t)coins[i].kind, coins[i].serial_number, coins[i].an);
  // coins_out is filled only on success; after a failure the caller's array is untouched.
  if (rc == RESULT_SUCCESS && coins_out != nullptr) memcpy(coins_out, coins.data(), count * sizeof(LegacyCoin));
  crypto_wipe(coins.data(), count * sizeof(LegacyCoin));
  return rc;
}
