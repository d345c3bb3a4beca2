// Locker funding and send acquisition: turns wallet coins into funded pool
// lockers through the funding journal (under the wallet's funding lock) and
// hands a send the lockers for each content server's storage fee and the
// recipient's inbox fee, reserving pool lockers first and funding what is
// missing. Everything here obeys core_locker_funding_enabled(): off in the
// product, so sends reserve and fund nothing ("locker funding PAUSED").
// Locker codes are never logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "mail/locker_pool.h"

enum : int {
  LOCKER_CODE_LENGTH = 14,
  LOCKER_FUND_MAX_COINS = 135,
  LOCKER_FUND_BATCH_COINS = 1024,
  LOCKER_FUND_MODE_POOL = 0,
  LOCKER_FUND_MODE_RESERVE = 2,
};

// A fresh code "XXXX-XXXX-XXXX" from the platform random source; a buffer of
// 15 bytes or less gets an empty text (when its size is not 0).
void locker_code_generate(char* buffer, size_t size);

// Funds up to `wanted` lockers of `amount` units each; the number funded (0
// after any refusal). Mode 2 reserves that many lockers at once into
// `codes_out` (LOCKER_POOL_MAX_SLOTS entries).
int locker_pool_fund_batch(const char* wallet, int wanted, uint64_t amount, int pool_type, int mode,
                           char codes_out[][LOCKER_POOL_CODE_SIZE]);

// Sets a reservation's error code and message after a failed funding.
void ombrix_pool_error_text(const char* wallet, LockerReservation* reservation, const char* message);

// The lockers of one send. `amounts` (units per server slot) may be null when
// server_count is 0. 0; 4 bad argument or the Mail wallet; 16/1 pool errors;
// 1 funding failed (reservation carries code and message).
CoreResult ombrix_pool_acquire_for_send(const char* wallet, int server_count, const uint64_t* amounts,
                                        uint64_t inbox_fee, LockerReservation* reservation);

// Whether the wallet can pay for a send, for the user.
struct SendReadiness {
  uint8_t ready;
  char code[64];  // "OK", "NO_SEND_FUNDS", "FUNDING_PAUSED", "MAIL_WALLET_NOT_ALLOWED"
  char message[256];
  int32_t server_count;
  uint64_t inbox_fee;
  uint64_t upload_fee_per_server;  // upload total / server count
  uint64_t default_inbox_fee;
  int32_t available_upload;
  int32_t available_inbox_fee_default;  // of at least the default fee
  int32_t available_inbox_fee;          // of at least `inbox_fee`
  uint64_t needed_units;                // upload total + inbox fee
  uint64_t available_units;
  uint64_t pool_units;  // statuses 0, 1 and 3
  uint64_t spendable_units;
  uint64_t wallet_total_units;  // spendable + pool
  uint8_t balance_low;
  uint8_t funding_enabled;
  uint8_t funding_paused;
};
// `amounts` holds server_count (clamped to 0..25) units per server; an inbox
// fee of 0 means the default. 0; 1 mail database closed; 4 missing wallet or
// record; a statistics error.
CoreResult ombrix_send_readiness_text(const char* wallet, int server_count, const uint64_t* amounts,
                                      uint64_t inbox_fee, SendReadiness* out);
