#include "coins/wallet_listing.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "coins/coin_file.h"
#include "coins/wallet_folders.h"
#include "core/coin_status.h"

namespace {

// Longer than four characters and ending in ".bin", exact case.
bool is_bin_name(const char* name) {
  size_t length = strlen(name);
  return length > 4 && strcmp(name + length - 4, ".bin") == 0;
}

bool is_plain_file_name(const char* name) {
  return name[0] != '\0' && strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

// "<a>/<b>" into a 512-byte buffer; false when it does not fit.
bool join_path(char (&out)[WALLET_PATH_SIZE], const char* a, const char* b) {
  int n = snprintf(out, sizeof out, "%s/%s", a, b);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// Calls visit(denomination, coin count) for every coin file of the wallet's
// Bank and Fracked folders whose header can be read.
template <typename Visit>
void visit_spendable_files(const char* wallet, Visit visit) {
  if (wallet == nullptr || wallet[0] == '\0') return;
  for (int index : {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED}) {
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, index, &list) != RESULT_SUCCESS) continue;
    for (size_t i = 0; i < list.count; ++i) {
      const CoinFileEntry& e = list.entries[i];
      if (e.token_count > 0 && denom_is_valid(e.denomination)) visit(e.denomination, e.token_count);
    }
    coin_file_list_free(&list);
  }
}

}  // namespace

int wallet_list_bin_files(const char* folder, char*** out_names, int limit) {
  if (out_names == nullptr) return 0;
  *out_names = nullptr;
  if (folder == nullptr || limit <= 0) return 0;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return 0;

  int wanted = 0;
  while (wanted < limit) {
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (is_bin_name(entry->d_name)) ++wanted;
  }
  char** names = wanted > 0 ? static_cast<char**>(calloc(static_cast<size_t>(wanted), sizeof(char*))) : nullptr;
  if (names == nullptr) {
    closedir(dir);
    return 0;
  }

  // The folder may change between the passes: take what is there now, up to
  // the room counted.
  rewinddir(dir);
  int placed = 0;
  while (placed < wanted) {
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (!is_bin_name(entry->d_name)) continue;
    names[placed] = strdup(entry->d_name);
    if (names[placed] == nullptr) {
      wallet_free_file_list(names, placed);
      closedir(dir);
      return 0;
    }
    ++placed;
  }
  closedir(dir);
  if (placed == 0) {
    free(names);
    return 0;
  }
  *out_names = names;
  return placed;
}

int wallet_list_coin_files(const char* folder, char*** out_names, int limit) {
  if (out_names != nullptr) *out_names = nullptr;
  if (folder == nullptr || out_names == nullptr || limit < 1) return 0;
  return wallet_list_bin_files(folder, out_names, limit);
}

void wallet_free_file_list(char** names, int count) {
  if (names == nullptr) return;
  for (int i = 0; i < count; ++i) free(names[i]);
  free(names);
}

CoreResult coin_file_read_in_folder(const char* folder, const char* name, CoinRecord* out_coin) {
  if (folder == nullptr || name == nullptr || out_coin == nullptr) return RESULT_INVALID_PARAM;
  // The name comes from callers that may pass outside input: it must stay
  // inside the folder, and a path cut to fit would name another file.
  char path[WALLET_PATH_SIZE];
  if (!is_plain_file_name(name) || !join_path(path, folder, name)) return RESULT_INVALID_PARAM;
  return coin_file_read(path, out_coin);
}

int wallet_smallest_held_denom_above(const char* wallet, uint64_t amount_units) {
  uint8_t held[DENOM_COUNT] = {};
  visit_spendable_files(wallet, [&](int8_t denomination, uint16_t) { held[denomination - DENOM_MIN] = 1; });
  return denom_smallest_enabled_above(held, amount_units);
}

double wallet_balance_tk(const char* wallet) {
  double total = 0.0;
  visit_spendable_files(wallet, [&](int8_t denomination, uint16_t count) {
    total += denom_value_tk(denomination) * static_cast<double>(count);
  });
  return total;
}

uint64_t wallet_spendable_total_glue(const char* wallet) { return wallet_spendable_total(wallet); }
