#include "mail/locker_funding.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_select.h"
#include "coins/funding_lock.h"
#include "coins/locker.h"
#include "coins/make_change.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/core_settings.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/units.h"
#include "mail/funding_journal.h"
#include "mail/mail_db.h"
#include "mail/upload_servers.h"

namespace {

constexpr char kCodeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint64_t kMaxInboxFee = 100000000000000ull;

uint64_t default_inbox_fee() {
  const uint64_t d = core_settings_inbox_fee();
  return d > kMaxInboxFee ? kMaxInboxFee : d;
}

std::string tk_text(uint64_t units) {
  char buf[64];
  units_format(units, buf, sizeof buf);
  return buf;
}

void set_text(LockerReservation* r, const char* code, const char* message) {
  snprintf(r->error_code, sizeof r->error_code, "%s", code);
  snprintf(r->message, sizeof r->message, "%s", message);
}

// Releases the upload slots reserved so far.
void release_uploads(LockerReservation* r, int upto) {
  for (int i = 0; i < upto && i < LOCKER_POOL_MAX_SLOTS; i++)
    if (r->upload_codes[i][0]) locker_pool_release(r->upload_codes[i]);
}

}  // namespace

void locker_code_generate(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  if (size < LOCKER_CODE_LENGTH + 2) return;  // 16 bytes: the code and its zero
  uint8_t bytes[12];
  platform_random_bytes(bytes, sizeof bytes);
  int k = 0;
  for (int pos = 0; pos < LOCKER_CODE_LENGTH; pos++) {
    if (pos == 4 || pos == 9) {
      buffer[pos] = '-';
      continue;
    }
    buffer[pos] = kCodeAlphabet[bytes[k++] % 36];
  }
  buffer[LOCKER_CODE_LENGTH] = 0;
  crypto_wipe(bytes, sizeof bytes);
}

int locker_pool_fund_batch(const char* wallet, int wanted, uint64_t amount, int pool_type, int mode,
                           char codes_out[][LOCKER_POOL_CODE_SIZE]) {
  if (!wallet || wanted < 1 || amount == 0) return 0;
  const int per_locker = units_digit_sum(amount);
  if (per_locker == 0) {
    log_error(LOG_CMD, "Locker pool batch: coins_per_locker=0 for units=%llu", (unsigned long long)amount);
    return 0;
  }
  if (per_locker > LOCKER_FUND_MAX_COINS) {
    log_error(LOG_CMD, "Locker pool batch: digit-sum %d > %d — rejecting amount units=%llu", per_locker,
              (int)LOCKER_FUND_MAX_COINS, (unsigned long long)amount);
    return 0;
  }
  const int slot = funding_lock_acquire(wallet);
  if (slot < 0) {
    log_error(LOG_CMD, "Locker pool batch: funding lock unavailable — abort");
    return 0;
  }
  std::vector<FundingIntent> open;
  if (funding_intents_list(wallet, nullptr, &open) != RESULT_SUCCESS || !open.empty()) {
    log_warn(LOG_CMD, "OMBRIX funding blocked pending journal reconciliation");
    funding_lock_release(slot, wallet);
    return 0;
  }
  const int per_batch = units_lockers_per_digit_sum(amount, LOCKER_FUND_BATCH_COINS);
  if (per_batch == 0) {
    log_error(LOG_CMD, "Locker pool batch: amount needs %d coins > batch cap %d", per_locker,
              (int)LOCKER_FUND_BATCH_COINS);
    funding_lock_release(slot, wallet);
    return 0;
  }
  wallet_activity_begin();
  int total = 0;
  while (total < wanted) {
    const int batch = per_batch < wanted - total ? per_batch : wanted - total;
    int32_t digits[UNITS_DIGIT_COUNT];
    if (!units_digits(amount, digits)) {
      log_error(LOG_CMD, "Locker pool batch: amount units not digit-decomposable");
      break;
    }
    for (int dn = -8; dn <= 11; dn++) {
      const int d = digits[dn + 8];
      if (d <= 0) continue;
      const int64_t want64 = (int64_t)d * batch;
      const int want = want64 > INT32_MAX ? INT32_MAX : (int)want64;
      if (ensure_denominations(wallet, (int8_t)dn, want) != 0)
        log_warn(LOG_CMD,
                 "Locker pool batch: ensure_denominations(%ld×DN%d) incomplete; proceeding with available coins",
                 (long)want, dn);
    }
    // Select each locker's coins, never a coin twice in one batch.
    int slots_left = batch * per_locker;
    if (slots_left > LOCKER_FUND_BATCH_COINS) slots_left = LOCKER_FUND_BATCH_COINS;
    if (slots_left < batch) slots_left = batch;
    std::vector<CoinRecord> chosen;
    std::vector<FundingIntent> intents;
    std::vector<size_t> first_coin;
    while ((int)intents.size() < batch && slots_left > 0) {
      std::vector<CoinRecord> got(per_locker < slots_left ? per_locker : slots_left);
      const int n =
          ombrix_select_coins_for_units(wallet, amount, got.data(), (int)got.size(), chosen.data(), (int)chosen.size());
      if (n <= 0) {
        crypto_wipe(got.data(), got.size() * sizeof(CoinRecord));
        break;
      }
      FundingIntent in;
      memset(&in, 0, sizeof in);
      locker_code_generate(in.code, sizeof in.code);
      in.pool_type = pool_type;
      in.pool_status = 0;
      in.units = amount;
      for (int i = 0; i < n; i++) in.coins[in.coin_count++] = {got[i].denomination, got[i].serial_number};
      first_coin.push_back(chosen.size());
      chosen.insert(chosen.end(), got.begin(), got.begin() + n);
      crypto_wipe(got.data(), got.size() * sizeof(CoinRecord));
      intents.push_back(in);
      slots_left -= n;
    }
    if (intents.empty()) break;
    // Journal first; nothing reaches the nodes unless every step held.
    bool prepared = true;
    for (size_t i = 0; i < intents.size() && prepared; i++)
      prepared = funding_plan_moves(wallet, &intents[i], chosen.data() + first_coin[i], intents[i].coin_count, nullptr,
                                    -1) == RESULT_SUCCESS;
    for (size_t i = 0; i < intents.size() && prepared; i++)
      prepared = funding_apply_moves(wallet, intents[i].code) == RESULT_SUCCESS;
    std::vector<CoinRecord> loaded(chosen.size());
    for (size_t i = 0; i < intents.size() && prepared; i++)
      prepared = funding_load_coins(wallet, intents[i].code, loaded.data() + first_coin[i], intents[i].coin_count) ==
                 RESULT_SUCCESS;
    std::vector<const char*> codes;
    for (const FundingIntent& in : intents) codes.push_back(in.code);
    if (prepared) prepared = funding_path_dispatch_batch(wallet, codes.data(), (int)codes.size()) == RESULT_SUCCESS;
    crypto_wipe(chosen.data(), chosen.size() * sizeof(CoinRecord));
    if (!prepared) {
      crypto_wipe(loaded.data(), loaded.size() * sizeof(CoinRecord));
      log_warn(LOG_CMD, "OMBRIX funding preparation/quarantine pending; no PUT issued");
      break;
    }
    std::vector<const char*> coin_codes(loaded.size());
    for (size_t i = 0; i < intents.size(); i++)
      for (int k = 0; k < intents[i].coin_count; k++) coin_codes[first_coin[i] + k] = intents[i].code;
    LockerPutCoinsResult put;
    memset(&put, 0, sizeof put);
    locker_put_batch(loaded.data(), coin_codes.data(), (int)loaded.size(), &put);  // judged by the peek
    locker_put_result_free(&put);
    crypto_wipe(loaded.data(), loaded.size() * sizeof(CoinRecord));
    int completed = 0;
    for (const FundingIntent& in : intents)
      if (funding_complete_intent(wallet, in.code, false) == RESULT_SUCCESS) completed++;
    int counted = completed;
    if (mode == LOCKER_FUND_MODE_RESERVE && completed > 0) {
      counted = 0;
      if (codes_out && total < LOCKER_POOL_MAX_SLOTS) {
        char got[LOCKER_POOL_MAX_SLOTS][LOCKER_POOL_CODE_SIZE];
        int n = 0;
        if (locker_pool_reserve_exact_units(pool_type, (int64_t)amount, completed, got, &n) == RESULT_SUCCESS) {
          for (int i = 0; i < n && total + i < LOCKER_POOL_MAX_SLOTS; i++) {
            memcpy(codes_out[total + i], got[i], LOCKER_POOL_CODE_SIZE);
            counted++;
          }
        }
      }
    }
    if (counted == 0) break;
    total += counted;
    if (counted < batch) break;
  }
  wallet_activity_end();
  funding_lock_release(slot, wallet);
  return total;
}

void ombrix_pool_error_text(const char* wallet, LockerReservation* r, const char* message) {
  if (!r) return;
  std::vector<FundingIntent> open;
  if (funding_intents_list(wallet, nullptr, &open) != RESULT_SUCCESS) {
    set_text(r, "FUNDING_JOURNAL_ERROR",
             "The funding journal could not be read. No replacement funding was authorized.");
  } else if (open.empty()) {
    set_text(r, "LOCKER_FUNDING_FAILED", message ? message : "");
  } else {
    set_text(r, "FUNDING_RECONCILIATION_PENDING",
             "Earlier funding is pending verification. Recovery will check it automatically; do not fund it again.");
  }
}

CoreResult ombrix_pool_acquire_for_send(const char* wallet, int n, const uint64_t* amounts, uint64_t inbox_fee,
                                        LockerReservation* r) {
  if (!wallet || !r) return RESULT_INVALID_PARAM;
  memset(r, 0, sizeof *r);
  if (n > 0 && !amounts) return RESULT_INVALID_PARAM;
  if (n < 0) n = 0;
  if (n > LOCKER_POOL_MAX_SLOTS) n = LOCKER_POOL_MAX_SLOTS;
  uint64_t per[LOCKER_POOL_MAX_SLOTS] = {};
  for (int i = 0; i < n; i++) per[i] = amounts[i];
  uint64_t fee = inbox_fee;
  if (!core_locker_funding_enabled()) {
    for (uint64_t& a : per) a = 0;
    fee = 0;
    log_info(LOG_CMD, "ombrix_pool_acquire_for_send: locker funding PAUSED (all-zero lockers, server_count=%d)", n);
  }
  const uint64_t deflt = default_inbox_fee();
  uint64_t upload_total = 0;
  for (int i = 0; i < n; i++) upload_total = upload_total > UINT64_MAX - per[i] ? UINT64_MAX : upload_total + per[i];
  const bool mail_wallet = wallet_is_mail_wallet(wallet);
  if ((upload_total || fee || deflt) && mail_wallet) {
    log_error(LOG_CMD, "ombrix_pool_acquire_for_send: Mail wallet not allowed (%s)", wallet);
    set_text(r, "MAIL_WALLET_NOT_ALLOWED",
             "The Mail wallet contains the mailbox identity key only. Add Tavisks to the Default wallet before "
             "sending mail.");
    return RESULT_INVALID_PARAM;
  }
  const bool db_open = ombrix_db_is_open();
  for (int j = 0; j < n; j++) {
    if (per[j] == 0) continue;
    char got[LOCKER_POOL_MAX_SLOTS][LOCKER_POOL_CODE_SIZE];
    int count = 0;
    if (db_open) {
      const CoreResult e = locker_pool_reserve_exact_units(0, (int64_t)per[j], 1, got, &count);
      if (e != RESULT_SUCCESS) {
        log_warn(LOG_CMD, "ombrix_pool_acquire_for_send: exact-units acquire failed (%s)", core_result_name(e));
        if (e == RESULT_BUSY)
          set_text(r, "LOCKER_POOL_BUSY", "The local mail funding database is busy. Try sending again in a moment.");
        else
          set_text(r, "LOCKER_POOL_ERROR",
                   "The local mail funding database returned an error. Try sending again, or restart the client.");
        release_uploads(r, j);
        return e;
      }
    }
    bool filled = count == 1;
    if (filled) {
      memcpy(r->upload_codes[j], got[0], LOCKER_POOL_CODE_SIZE);
    } else if (mail_wallet) {
      log_error(LOG_CMD, "Locker pool batch: refusing to fund from Mail wallet");
    } else if (locker_pool_fund_batch(wallet, 1, per[j], 0, LOCKER_FUND_MODE_RESERVE, got) == 1) {
      memcpy(r->upload_codes[j], got[0], LOCKER_POOL_CODE_SIZE);
      r->funded_now = 1;
      filled = true;
    }
    if (!filled) {
      const std::string tk = tk_text(per[j]);
      log_error(LOG_CMD, "ombrix_pool_acquire_for_send: failed to fund upload locker %d at %s TK", j, tk.c_str());
      char msg[256];
      snprintf(msg, sizeof msg,
               "Could not fund an upload locker at %s TK. Check the wallet balance and connection, then try again.",
               tk.c_str());
      ombrix_pool_error_text(wallet, r, msg);
      release_uploads(r, j);
      return RESULT_ERROR;
    }
  }
  r->slot_count = n;
  if (fee != 0) {
    char got[LOCKER_POOL_MAX_SLOTS][LOCKER_POOL_CODE_SIZE];
    int count = 0;
    if (db_open) {
      const CoreResult e = locker_pool_reserve_min_units(1, (int64_t)fee, 1, got, &count);
      if (e != RESULT_SUCCESS) {
        log_warn(LOG_CMD, "ombrix_pool_acquire_for_send: inbox-fee pool DB error");
        set_text(r, e == RESULT_BUSY ? "LOCKER_POOL_BUSY" : "LOCKER_POOL_ERROR",
                 "The local mail funding database could not reserve funding. No new funding was attempted.");
        release_uploads(r, n);
        return e;
      }
    }
    bool filled = count == 1;
    if (filled) {
      memcpy(r->inbox_code, got[0], LOCKER_POOL_CODE_SIZE);
    } else if (mail_wallet) {
      log_error(LOG_CMD, "Locker pool batch: refusing to fund from Mail wallet");
    } else if (locker_pool_fund_batch(wallet, 1, fee, 1, LOCKER_FUND_MODE_RESERVE, got) == 1) {
      memcpy(r->inbox_code, got[0], LOCKER_POOL_CODE_SIZE);
      r->funded_now = 1;
      filled = true;
    }
    if (!filled) {
      log_error(LOG_CMD, "ombrix_pool_acquire_for_send: failed to fund inbox-fee locker");
      char msg[256];
      snprintf(msg, sizeof msg,
               "Could not fund the recipient's inbox fee (%s TK). Check the wallet balance and connection, then try "
               "again.",
               tk_text(fee).c_str());
      ombrix_pool_error_text(wallet, r, msg);
      release_uploads(r, n);
      return RESULT_ERROR;
    }
    r->has_inbox = 1;
  }
  uint64_t need = upload_total;
  const uint64_t extra = fee ? fee : deflt;
  need = need > UINT64_MAX - extra ? UINT64_MAX : need + extra;
  r->balance_low = wallet_spendable_total(wallet) < need ? 1 : 0;
  return RESULT_SUCCESS;
}

CoreResult ombrix_send_readiness_text(const char* wallet, int server_count, const uint64_t* amounts, uint64_t inbox_fee,
                                      SendReadiness* out) {
  if (!wallet || !out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  const int n = server_count < 0 ? 0 : server_count > LOCKER_POOL_MAX_SLOTS ? LOCKER_POOL_MAX_SLOTS : server_count;
  if (n > 0 && !amounts) return RESULT_INVALID_PARAM;
  const uint64_t deflt = ombrix_pool_default_inbox_fee();
  const uint64_t fee = inbox_fee ? inbox_fee : deflt;
  uint64_t upload_total = 0;
  for (int i = 0; i < n; i++)
    upload_total = upload_total > UINT64_MAX - amounts[i] ? UINT64_MAX : upload_total + amounts[i];
  const uint64_t needed = upload_total > UINT64_MAX - fee ? UINT64_MAX : upload_total + fee;
  out->server_count = n;
  out->inbox_fee = fee;
  out->upload_fee_per_server = n ? upload_total / (uint64_t)n : 0;
  out->default_inbox_fee = deflt;
  out->needed_units = needed;
  const bool enabled = core_locker_funding_enabled();
  out->funding_enabled = enabled ? 1 : 0;
  out->funding_paused = enabled ? 0 : 1;
  if (wallet_is_mail_wallet(wallet)) {
    if (needed != 0) {
      snprintf(out->code, sizeof out->code, "MAIL_WALLET_NOT_ALLOWED");
      snprintf(out->message, sizeof out->message,
               "The Mail wallet contains the mailbox identity key only. Add Tavisks to the Default wallet before "
               "sending mail.");
    } else {
      out->ready = 1;
      snprintf(out->code, sizeof out->code, "OK");
      snprintf(out->message, sizeof out->message, "Ready to send mail (no payment required)");
    }
    return RESULT_SUCCESS;
  }
  if (!ombrix_db_is_open()) return RESULT_ERROR;
  PoolStats st;
  const CoreResult rc = ombrix_pool_stats(wallet, &st);
  if (rc != RESULT_SUCCESS) return rc;
  out->available_upload = st.available_upload;
  out->available_inbox_fee_default = st.available_inbox_fee;
  out->available_inbox_fee = locker_pool_count_min_units(FUNDING_POOL_INBOX_FEE, LOCKER_POOL_AVAILABLE, fee);
  out->available_units = st.available_units;
  out->pool_units = st.total_units;
  out->spendable_units = st.spendable_units;
  out->wallet_total_units =
      st.spendable_units > UINT64_MAX - st.total_units ? UINT64_MAX : st.spendable_units + st.total_units;
  out->balance_low = st.balance_low;
  if (!enabled) {
    out->ready = 1;
    snprintf(out->code, sizeof out->code, "FUNDING_PAUSED");
    snprintf(out->message, sizeof out->message,
             "Ready to send mail. Storage and inbox locker funding is paused, so this send will not charge your "
             "wallet.");
  } else if (out->wallet_total_units < needed) {
    char need_text[48], have_text[48];
    units_format(needed, need_text, sizeof need_text);
    units_format(out->wallet_total_units, have_text, sizeof have_text);
    snprintf(out->code, sizeof out->code, "NO_SEND_FUNDS");
    snprintf(out->message, sizeof out->message,
             "You do not have enough Tavisks to send mail. It needs %s TK but your wallet total is %s TK. Add "
             "funds, then try again.",
             need_text, have_text);
  } else {
    out->ready = 1;
    snprintf(out->code, sizeof out->code, "OK");
    snprintf(out->message, sizeof out->message, "Ready to send mail");
  }
  return RESULT_SUCCESS;
}

// locker_fund_exact's work; the caller holds the wallet's funding lock.
static CoreResult fund_exact_held(const char* wallet, const uint8_t parent_guid[16], int pool_type, int slot,
                                  uint64_t amount, char code_out[LOCKER_POOL_CODE_SIZE]) {
  if (code_out) code_out[0] = 0;
  if (!wallet || !parent_guid || !code_out || amount == 0 || pool_type < 0 || pool_type > 1 || slot < 0)
    return RESULT_INVALID_PARAM;
  FundingReservation res;
  memset(&res, 0, sizeof res);
  CoreResult r = funding_reserve(wallet, parent_guid, pool_type, slot, amount, &res);
  if (r == RESULT_SUCCESS) {
    snprintf(code_out, LOCKER_POOL_CODE_SIZE, "%s", res.code);
    return RESULT_SUCCESS;
  }
  FundingIntent in;
  memset(&in, 0, sizeof in);
  if (r == RESULT_BUSY) {
    // The slot already has its own funding: finish that one, never a second.
    if (funding_owners_find(wallet, parent_guid, pool_type, slot, &in) != RESULT_SUCCESS || in.units != amount)
      return RESULT_ERROR;
  } else if (r == RESULT_NOT_FOUND) {
    if (!core_locker_funding_enabled()) return RESULT_BUSY;
    std::vector<FundingIntent> open;
    if ((r = funding_intents_list(wallet, nullptr, &open)) != RESULT_SUCCESS) return r;
    if (!open.empty()) return RESULT_BUSY;
    int32_t digits[UNITS_DIGIT_COUNT];
    if (!units_digits(amount, digits)) return RESULT_INVALID_PARAM;
    for (int dn = -8; dn <= 11; dn++)
      if (digits[dn + 8] > 0) ensure_denominations(wallet, (int8_t)dn, digits[dn + 8]);  // selection judges
    std::vector<CoinRecord> coins(LOCKER_FUND_MAX_COINS);
    const int n = ombrix_select_coins_for_units(wallet, amount, coins.data(), (int)coins.size(), nullptr, 0);
    if (n <= 0) return RESULT_ERROR;
    locker_code_generate(in.code, sizeof in.code);
    in.pool_type = pool_type;
    in.pool_status = LOCKER_POOL_CONSUMED;  // belongs to this slot, never to the pool
    in.units = amount;
    for (int i = 0; i < n; i++) in.coins[in.coin_count++] = {coins[i].denomination, coins[i].serial_number};
    r = funding_plan_moves(wallet, &in, coins.data(), n, parent_guid, slot);
    crypto_wipe(coins.data(), coins.size() * sizeof(CoinRecord));
    if (r) return r;
  } else {
    return r;
  }
  if (!in.done && (r = funding_complete_intent(wallet, in.code, core_locker_funding_enabled())) != RESULT_SUCCESS)
    return r;
  snprintf(code_out, LOCKER_POOL_CODE_SIZE, "%s", in.code);
  return RESULT_SUCCESS;
}

CoreResult locker_fund_exact(const char* wallet, const uint8_t parent_guid[16], int pool_type, int slot,
                             uint64_t amount, char code_out[LOCKER_POOL_CODE_SIZE]) {
  if (code_out) code_out[0] = 0;
  if (!wallet || !parent_guid || !code_out || amount == 0 || pool_type < 0 || pool_type > 1 || slot < 0)
    return RESULT_INVALID_PARAM;
  const int lock = funding_lock_acquire(wallet);
  if (lock < 0) return RESULT_BUSY;
  wallet_activity_begin();
  const CoreResult r = fund_exact_held(wallet, parent_guid, pool_type, slot, amount, code_out);
  wallet_activity_end();
  funding_lock_release(lock, wallet);
  return r;
}

CoreResult ombrix_pool_fund_parent(const char* wallet, const uint8_t parent_guid[16], int server_count,
                                   const uint64_t* amounts, uint64_t inbox_fee, LockerReservation* reservation) {
  if (!reservation) return RESULT_INVALID_PARAM;
  memset(reservation, 0, sizeof *reservation);
  if (!wallet || !parent_guid || !amounts || server_count < 2 || server_count > LOCKER_POOL_MAX_SLOTS ||
      wallet_is_mail_wallet(wallet))
    return RESULT_INVALID_PARAM;
  bool any = inbox_fee != 0;
  for (int i = 0; i < server_count; i++) any = any || amounts[i] != 0;
  if (!any) {
    reservation->slot_count = server_count;
    return RESULT_SUCCESS;
  }
  const int lock = funding_lock_acquire(wallet);
  if (lock < 0) return RESULT_BUSY;
  wallet_activity_begin();
  CoreResult r = RESULT_SUCCESS;
  for (int i = 0; i < server_count && r == RESULT_SUCCESS; i++)
    if (amounts[i]) r = fund_exact_held(wallet, parent_guid, 0, i, amounts[i], reservation->upload_codes[i]);
  if (r == RESULT_SUCCESS && inbox_fee)
    r = fund_exact_held(wallet, parent_guid, 1, 0, inbox_fee, reservation->inbox_code);
  wallet_activity_end();
  funding_lock_release(lock, wallet);
  if (r != RESULT_SUCCESS) {
    set_text(reservation, "PARENT_FUNDING_PENDING",
             "Parent funding is pending verification or available coins; original funding slots are retained.");
    return r;
  }
  reservation->slot_count = server_count;
  reservation->has_inbox = inbox_fee ? 1 : 0;
  return RESULT_SUCCESS;
}

CoreResult ombrix_pool_replenish(const char* wallet) {
  if (!wallet || !ombrix_db_is_open()) return RESULT_ERROR;
  if (wallet_is_mail_wallet(wallet)) {
    log_error(LOG_CMD, "ombrix_pool_replenish: Mail wallet not allowed (%s)", wallet);
    return RESULT_INVALID_PARAM;
  }
  const uint64_t deflt = default_inbox_fee();
  const int dn1 = core_settings_prebreak_dn1_target();
  const int dn2 = core_settings_prebreak_dn2_target();
  const bool enabled = core_locker_funding_enabled();
  if (!enabled) {
    log_info(LOG_CMD, "ombrix_pool_replenish: locker funding PAUSED; skipping DN-1/DN-2 denomination float");
  } else if (dn1 > 0 || dn2 > 0) {
    const int lock = funding_lock_acquire(wallet);
    if (lock < 0) {
      log_warn(LOG_CMD, "Locker pool replenish: funding lock unavailable; skipped denomination float");
    } else {
      std::vector<FundingIntent> open;
      const CoreResult jr = funding_intents_list(wallet, nullptr, &open);
      if (jr != RESULT_SUCCESS || !open.empty()) {
        funding_lock_release(lock, wallet);
        return jr != RESULT_SUCCESS ? jr : RESULT_BUSY;
      }
      wallet_activity_begin();
      if (dn2 > 0 && ensure_denominations(wallet, -2, dn2) != 0)
        log_warn(LOG_CMD, "Locker pool replenish: DN-2 float target %d not fully reached", dn2);
      if (dn1 > 0 && ensure_denominations(wallet, -1, dn1) != 0)
        log_warn(LOG_CMD, "Locker pool replenish: DN-1 float target %d not fully reached", dn1);
      wallet_activity_end();
      funding_lock_release(lock, wallet);
      log_info(LOG_CMD, "Locker pool replenish: denomination float DN-1=%d DN-2=%d", dn1, dn2);
    }
  }
  if (deflt && enabled) {
    const int have = locker_pool_count_min_units(1, LOCKER_POOL_AVAILABLE, deflt);
    if (have < LOCKER_POOL_INBOX_TARGET) {
      const int got =
          locker_pool_fund_batch(wallet, LOCKER_POOL_INBOX_TARGET - have, deflt, 1, LOCKER_FUND_MODE_POOL, nullptr);
      if (got > 0)
        log_info(LOG_CMD, "Locker pool: replenished %d inbox-fee lockers at %s TK each", got, tk_text(deflt).c_str());
    }
  }
  locker_pool_purge_consumed(LOCKER_POOL_PURGE_AGE_S);
  const uint64_t floor = deflt ? (deflt > UINT64_MAX / 10 ? UINT64_MAX : deflt * 10) : 100000000ull;
  const uint64_t spendable = wallet_spendable_total(wallet);
  if (spendable < floor)
    log_warn(LOG_CMD, "Locker pool: wallet balance low (%s TK) — float/pool may starve", tk_text(spendable).c_str());
  return RESULT_SUCCESS;
}

namespace {

// The start-up pass up to the refill: RESULT_SUCCESS with `refill` set when a
// thin pool should be refilled from the wallet.
CoreResult pool_init_pass(const char* wallet, bool* refill) {
  *refill = false;
  if (!ombrix_db_is_open()) {
    log_warn(LOG_CMD, "Locker pool init: DB not open, skipping");
    return RESULT_ERROR;
  }
  if (!wallet) return RESULT_INVALID_PARAM;
  if (wallet_is_mail_wallet(wallet)) {
    log_error(LOG_CMD, "Locker pool init: Mail wallet not allowed as payment source (%s)", wallet);
    return RESULT_INVALID_PARAM;
  }
  if (funding_lock_init() != RESULT_SUCCESS) return RESULT_ERROR;
  ombrix_funding_reconcile(1);
  int moved = 0;
  if (locker_pool_move_reserved_to_limbo(&moved) != RESULT_SUCCESS)
    log_error(LOG_CMD, "Locker pool init: failed to move reserved lockers to limbo");
  else if (moved > 0)
    log_info(LOG_CMD, "Locker pool init: moved %d reserved locker(s) to limbo after restart", moved);
  const int upload = locker_pool_count(0, LOCKER_POOL_AVAILABLE);
  const int inbox = locker_pool_count(1, LOCKER_POOL_AVAILABLE);
  log_info(LOG_CMD, "Locker pool init: %d upload, %d inbox-fee available", upload, inbox);
  if (upload >= 10 && inbox >= 2) return RESULT_SUCCESS;
  const uint64_t spendable = wallet_spendable_total(wallet);
  if (spendable > 199999999ull) {
    *refill = true;
    return RESULT_SUCCESS;
  }
  log_warn(LOG_CMD, "Locker pool init: wallet balance too low (%s TK), pool will fill when coins are available",
           tk_text(spendable).c_str());
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult ombrix_pool_init(const char* wallet) {
  bool refill = false;
  const CoreResult rc = pool_init_pass(wallet, &refill);
  return rc == RESULT_SUCCESS && refill ? ombrix_pool_replenish(wallet) : rc;
}

CoreResult ombrix_pool_init_background(const char* wallet) {
  bool refill = false;
  const CoreResult rc = pool_init_pass(wallet, &refill);
  if (rc == RESULT_SUCCESS && refill) pool_replenish_start_background(wallet);
  return rc;
}
