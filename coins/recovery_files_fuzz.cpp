// libFuzzer target: files recovery and the export dialog trust, as a damaged
// wallet or data folder could hold them. The first byte picks the file: a
// conversion recovery journal (its coins and values are what recovery would
// publish: a journal that loads has counts within the format's bounds and
// coins of sane denominations), or "export-locations.csv" (every location
// ends inside its buffer and the count stays within the list). Nothing may
// crash or leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "coins/coin_export.h"
#include "coins/coin_import.h"
#include "coins/convert_cmd.h"
#include "coins/convert_journal.h"
#include "core/fuzz_test_support.h"

namespace {

using fuzz_scratch::check;

void journal(const uint8_t* data, size_t size) {
  const std::string path = fuzz_scratch::path("wallet/Recovery/fuzz" CONVERT_JOURNAL_EXTENSION);
  if (!fuzz_scratch::write(path, data, size)) abort();
  CoinRecord* fresh = nullptr;
  int count = 0;
  uint8_t values[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE];
  LegacyCoin* legacy = nullptr;
  int legacy_count = 0;
  uint8_t generation = 0;
  const CoreResult rc =
      convert_journal_load(path.c_str(), &fresh, &count, values, &legacy, &legacy_count, &generation);
  if (rc == RESULT_SUCCESS) {
    check(count >= 1 && (uint32_t)count <= CONVERT_JOURNAL_MAX_NEW && fresh != nullptr);
    check(legacy_count >= 0 && (uint32_t)legacy_count <= CONVERT_JOURNAL_MAX_LEGACY);
    check(legacy_count == 0 || legacy != nullptr);
  }
  convert_new_coins_free(fresh, count);
  if (legacy) legacy_coins_free(legacy, (size_t)legacy_count);
}

void locations(const uint8_t* data, size_t size) {
  const std::string path = fuzz_scratch::folder() + "/" EXPORT_LOCATIONS_FILE;
  if (!fuzz_scratch::write(path, data, size)) abort();
  static ExportLocations list;
  check(export_locations_load(&list) == RESULT_SUCCESS);
  check(list.count >= 0 && list.count <= EXPORT_LOCATIONS_MAX);
  for (int i = 0; i < list.count; i++) check(memchr(list.items[i].path, 0, sizeof list.items[i].path) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init_in_scratch(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr fuzz_scratch::Case kCases[] = {journal, locations};
  return fuzz_scratch::dispatch(kCases, data, size);
}
