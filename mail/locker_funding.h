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
// server_count is 0. 0; RESULT_INVALID_PARAM bad argument or the Mail wallet; 16/1 pool errors;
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
// fee of 0 means the default. 0; 1 mail database closed; RESULT_INVALID_PARAM missing wallet or
// record; a statistics error.
CoreResult ombrix_send_readiness_text(const char* wallet, int server_count, const uint64_t* amounts, uint64_t inbox_fee,
                                      SendReadiness* out);

// The locker that pays slot `slot` (pool type 0 upload, 1 inbox fee) of the
// durable send `parent_guid`: a pool locker of the amount when one is free,
// else the slot's own funding (its pool row is consumed from the start).
// Asking again for the slot answers the same locker. code_out: 16 bytes. 0;
// RESULT_INVALID_PARAM bad argument; 16 funding paused, journal pending or slot being funded;
// 1 no coins for the amount or a different amount already owns the slot;
// journal and pool codes passed through. Takes the wallet's funding lock (16
// when it cannot); not to be called while holding it.
CoreResult locker_fund_exact(const char* wallet, const uint8_t parent_guid[16], int pool_type, int slot,
                             uint64_t amount, char code_out[LOCKER_POOL_CODE_SIZE]);

// Funds every slot of a durable send: each server (2..25) with a non-zero
// amount and, with a fee, the inbox slot. Takes the wallet's funding lock
// (16 when it cannot). On failure the reservation carries
// "PARENT_FUNDING_PENDING" and the slots funded so far stay with the parent.
CoreResult ombrix_pool_fund_parent(const char* wallet, const uint8_t parent_guid[16], int server_count,
                                   const uint64_t* amounts, uint64_t inbox_fee, LockerReservation* reservation);

enum : int { LOCKER_POOL_INBOX_TARGET = 10 };
enum : int64_t { LOCKER_POOL_PURGE_AGE_S = 604800 };  // consumed rows kept 7 days

// Background refill: the small-coin float and up to 10 inbox-fee lockers
// (both only with funding on), then purges old consumed rows. 0; 1 no
// wallet or mail database closed; 4 the Mail wallet; 16 journal pending;
// a journal error.
CoreResult ombrix_pool_replenish(const char* wallet);

// Start-up pass: initialises the funding lock, finishes one pending funding,
// moves reserved lockers to limbo and refills a thin pool when the wallet
// holds 2 TK or more. 0; 1 mail database closed (or no funding lock); 4 the
// Mail wallet or no wallet.
CoreResult ombrix_pool_init(const char* wallet);
// The same pass for the program's start: the refill of a thin pool runs on
// the background refill thread (pool_replenish_start_background), so the
// start never waits for the nodes. Run it before any send can reserve.
CoreResult ombrix_pool_init_background(const char* wallet);
