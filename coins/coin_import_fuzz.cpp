// libFuzzer target for the import readers: the TKv1 stack scanner, the TKv2
// record reader and the task-file record parser. The first byte chooses the
// reader, the rest is the file. Traps when a reader answers success with a
// coin outside the format's rules; the coins read go through the upgrade
// pass's expiry and value checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "coins/coin_import.h"
#include "coins/upgrade_util.h"
#include "core/fuzz_test_support.h"
#include "core/task_file.h"

namespace {
using fuzz_scratch::check;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 3;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  LegacyCoin* coins = nullptr;
  size_t count = 0;
  if (which == 0) {
    if (import_parse_stack(reinterpret_cast<const char*>(body), length, &coins, &count) == RESULT_SUCCESS) {
      check(coins != nullptr && count > 0);
      for (size_t i = 0; i < count; ++i) {
        check(coins[i].serial_number >= 1 && coins[i].serial_number <= IMPORT_LEGACY_SN_MAX);
        check(coins[i].generation == 1);
        check(coins[i].kind == (coins[i].serial_number <= 6291456 ? 0 : 2));
        // What the upgrade's legacy pass then asks of each coin.
        legacy_coin_is_expired(&coins[i]);
        check(legacy_coin_value_units(&coins[i], 1) > 0);
      }
    } else {
      check(coins == nullptr && count == 0);
    }
  } else if (which == 1) {
    if (import_parse_tkv2(body, length, &coins, &count) == RESULT_SUCCESS) {
      check(count > 0 && count <= (length - IMPORT_TKV2_HEADER_SIZE) / IMPORT_TKV2_RECORD_SIZE);
      for (size_t i = 0; i < count; ++i) {
        check(coins[i].serial_number != 0 && coins[i].generation == 2);
        legacy_coin_is_expired(&coins[i]);
      }
    } else {
      check(coins == nullptr && count == 0);
    }
  } else {
    TaskRecordFields fields;
    if (task_record_parse(reinterpret_cast<const char*>(body), length, &fields) == RESULT_SUCCESS) {
      check(memchr(fields.status, 0, sizeof fields.status) != nullptr);
      check(memchr(fields.message, 0, sizeof fields.message) != nullptr);
    }
  }
  legacy_coins_free(coins, count);
  return 0;
}
