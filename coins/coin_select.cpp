/*
 * Finds coins worth exactly the requested amount by alternating two steps: a greedy pass over the
 * folders and, when that falls short, one make-change break of a larger coin. Each round starts
 * from an empty selection and rereads the folders, with the running count and sum handed from the
 * Bank pass to the Fracked one. The counts per denomination steer the breaks: they feed the
 * budget, show which coins can be broken and prove afterwards that smaller ones appeared. Nothing
 * here undoes a break, so a result of 0 can still leave larger coins broken.
 */
#include "coins/coin_select.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "coins/boot_recovery.h"
#include "coins/coin_file.h"
#include "coins/make_change.h"
#include "coins/wallet_folders.h"
#include "core/crypto.h"
#include "core/log.h"

namespace {

bool excluded(const CoinRecord& c, const CoinRecord* exclude, int count) {
  // Without an exclusion list the count is not looked at, so it may hold anything.
  if (exclude == nullptr) return false;
  for (int i = 0; i < count; ++i)
    if (exclude[i].serial_number == c.serial_number && exclude[i].denomination == c.denomination) return true;
  return false;
}

// One folder's pass over every denomination, largest first (see
// ombrix_select_coins_for_units). Adds to *chosen and *sum.
void select_from_folder(const char* wallet, int folder, uint64_t amount, CoinRecord* out, int capacity,
                        const CoinRecord* exclude, int exclude_count, int* chosen, uint64_t* sum) {
  char path[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, folder, path, sizeof path) != RESULT_SUCCESS) return;
  char** names = nullptr;
  size_t count = 0;
  if (coin_select_list_bin(path, &names, &count) != RESULT_SUCCESS) return;
  // The files are reread for each denomination, which gives largest-first order without sorting. A
  // coin is taken only if it fits into amount - *sum, so the sum cannot pass the amount and the
  // unsigned subtraction cannot wrap.
  for (int d = DENOM_MAX; d >= DENOM_MIN && *sum < amount && *chosen < capacity; --d) {
    for (size_t i = 0; i < count && *sum < amount && *chosen < capacity; ++i) {
      const std::string file = std::string(path) + "/" + names[i];
      CoinRecord c;
      if (coin_file_read(file.c_str(), &c) != RESULT_SUCCESS) continue;
      const uint64_t value = denom_units(c.denomination);
      // With 2.3 TK missing, a 10 TK coin is passed over and a 1 TK coin is taken. A coin without
      // a unit value is refused, since it would use up a slot and leave the gap as it was.
      if (c.denomination == d && !excluded(c, exclude, exclude_count) && value != 0 && value <= amount - *sum) {
        out[(*chosen)++] = c;
        *sum += value;
      }
      crypto_wipe(&c, sizeof c);
    }
  }
  coin_select_free_names(names, count);
}

// The amount's decimal view, lowest digit first: digit k pays with coins of
// denomination k - 8.
int lowest_denomination(uint64_t amount) {
  // 300,000,000 has eight zero digits below the 3, so k is 8 and the result is denomination 0.
  for (int k = 0; amount != 0; ++k, amount /= 10)
    if (amount % 10 != 0) return k - 8;
  return DENOM_NONE;
}
// The number of coins needed when each decimal digit is paid with coins of its own place:
// 1,230,000,000 gives 1 + 2 + 3 = 6.
int digit_sum(uint64_t amount) {
  int sum = 0;
  for (; amount != 0; amount /= 10) sum += (int)(amount % 10);
  return sum;
}

// Denominations of any readable coin in Bank or Fracked.
void present_denominations(const char* wallet, uint8_t present[DENOM_COUNT]) {
  memset(present, 0, DENOM_COUNT);
  int32_t counts[DENOM_COUNT];
  coin_select_count_denominations(wallet, counts);
  for (int i = 0; i < DENOM_COUNT; ++i) present[i] = counts[i] > 0;
}

}  // namespace

CoreResult coin_select_list_bin(const char* folder, char*** names_out, size_t* count_out) {
  if (folder == nullptr || names_out == nullptr || count_out == nullptr) return RESULT_INVALID_PARAM;
  *names_out = nullptr;
  *count_out = 0;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return RESULT_SUCCESS;
  size_t capacity = 0;
  char** names = nullptr;
  size_t n = 0;
  while (dirent* e = readdir(dir)) {
    if (n >= COIN_SELECT_FOLDER_MAX) break;
    const size_t len = strlen(e->d_name);
    // The length test also keeps the pointer from stepping back before the start of a short name.
    if (len <= 4 || strcmp(e->d_name + len - 4, ".bin") != 0) continue;
    if (n == capacity) {
      // Doubling from 64 lands exactly on 4,096, the cap on names kept.
      const size_t grown = capacity ? capacity * 2 : 64;
      char** bigger = static_cast<char**>(realloc(names, grown * sizeof(char*)));
      // A failed realloc leaves the old array valid, so the array and its n names still have to be
      // freed.
      if (bigger == nullptr) {
        closedir(dir);
        coin_select_free_names(names, n);
        return RESULT_MEMORY_ERROR;
      }
      names = bigger;
      capacity = grown;
    }
    names[n] = strdup(e->d_name);
    if (names[n] == nullptr) {
      closedir(dir);
      coin_select_free_names(names, n);
      return RESULT_MEMORY_ERROR;
    }
    ++n;
  }
  closedir(dir);
  *names_out = names;
  *count_out = n;
  return RESULT_SUCCESS;
}

void coin_select_free_names(char** names, size_t count) {
  if (names == nullptr) return;
  for (size_t i = 0; i < count; ++i) free(names[i]);
  free(names);
}

void coin_select_count_denominations(const char* wallet, int32_t counts[DENOM_COUNT]) {
  make_change_count_coins(wallet, false, counts);
}

int ombrix_select_coins_for_units(const char* wallet, uint64_t amount, CoinRecord* out, int capacity,
                                  const CoinRecord* exclude, int exclude_count) {
  // An amount of 0 stops here, so the digit helpers below always meet a nonzero digit.
  if (wallet == nullptr || wallet[0] == '\0' || amount == 0 || out == nullptr || capacity < 1) return 0;
  // Coins an open journal may have changed are chosen by nothing.
  if (coin_boot_recovery_spend_check(wallet, false) != RESULT_SUCCESS) return 0;
  int target = lowest_denomination(amount);
  if (target < DENOM_MIN) target = DENOM_MIN;
  int32_t counts[DENOM_COUNT];
  coin_select_count_denominations(wallet, counts);
  int largest = DENOM_NONE;
  for (int d = DENOM_MAX; d >= MAKE_CHANGE_DENOM_MIN; --d)
    if (counts[d + 8] > 0) {
      largest = d;
      break;
    }
  const int digits = digit_sum(amount);
  unsigned budget = denom_change_budget(largest, target, (unsigned)(digits > 0 ? digits : 1));
  if (budget < 1) budget = 1;

  unsigned long long breaks = 0;
  // Makes at most budget + 1 selection passes, because a round either returns or counts one more
  // break. The budget is tested after the pass, so coins made by the last allowed break still get
  // their chance.
  for (;;) {
    int chosen = 0;
    uint64_t sum = 0;
    select_from_folder(wallet, WALLET_FOLDER_BANK, amount, out, capacity, exclude, exclude_count, &chosen, &sum);
    if (sum < amount)
      select_from_folder(wallet, WALLET_FOLDER_FRACKED, amount, out, capacity, exclude, exclude_count, &chosen, &sum);
    if (sum == amount) return chosen;
    crypto_wipe(out, sizeof(CoinRecord) * (size_t)chosen);

    if (breaks == budget) {
      log_warn(LOG_CMD,
               "ombrix_select_coins_for_units: make-change budget exhausted (budget=%llu, largest=DN%d, target=DN%d, "
               "need=%llu, have=%llu)",
               (unsigned long long)budget, largest, target, (unsigned long long)amount, (unsigned long long)sum);
      return 0;
    }
    // For 3 TK from a single 10 TK coin the pass takes nothing, and the gap is the full 3 TK.
    const uint64_t gap = amount - sum;
    uint8_t present[DENOM_COUNT];
    present_denominations(wallet, present);
    const int pick = denom_smallest_enabled_above(present, gap);
    if (pick == DENOM_NONE) {
      log_warn(LOG_CMD, "ombrix_select_coins_for_units: no breakable coin for gap_units=%llu — no-progress abort",
               (unsigned long long)gap);
      return 0;
    }
    int32_t before[DENOM_COUNT];
    coin_select_count_denominations(wallet, before);
    MakeChangeRequest req;
    make_change_request_init(&req);
    req.wallet_path = wallet;
    req.denomination = (int8_t)pick;
    MakeChangeResult res;
    CoreResult rc = cmd_make_change(&req, &res);
    if (rc != RESULT_SUCCESS || !res.success) {
      log_warn(LOG_CMD, "ombrix_select_coins_for_units: cmd_make_change(DN%d) failed — no-progress abort", pick);
      return 0;
    }
    int32_t after[DENOM_COUNT];
    coin_select_count_denominations(wallet, after);
    bool gained = false;
    // Only coins below the broken denomination count as progress. Without this check a break that
    // changed nothing would be repeated until the budget ran out.
    for (int d = DENOM_MIN; d < pick; ++d)
      if (after[d + 8] > before[d + 8]) gained = true;
    if (!gained) {
      log_warn(LOG_CMD,
               "ombrix_select_coins_for_units: cmd_make_change(DN%d) reported success but no children below source — "
               "no-progress abort",
               pick);
      return 0;
    }
    ++breaks;
    log_info(LOG_CMD, "ombrix_select_coins_for_units: broke DN%d (attempt %llu/%llu)", pick, breaks,
             (unsigned long long)budget);
  }
}
