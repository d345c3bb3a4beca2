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
