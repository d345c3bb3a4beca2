// The locker pool: prepaid lockers in the mail database (ombrix_locker_pool)
// that a send reserves instead of funding lockers on the nodes while it
// runs. Row statuses (on disk): 0 available, 1 reserved, 2 consumed, 3 limbo.
// Pool types (on disk): 0 upload locker, 1 inbox-fee locker (payments too).
//
// Results: 0; RESULT_INVALID_PARAM database closed or argument missing; RESULT_NOT_FOUND no row matched; 16
// busy (reservation); 1 other failure. Each row operation is one statement;
// the reservation is one BEGIN IMMEDIATE transaction under the connection
// mutex, so two sends never reserve the same row. Any thread.
#pragma once

#include <cstdint>

#include "core/result.h"

struct TellRecipient;

enum : int {
  LOCKER_POOL_AVAILABLE = 0,
  LOCKER_POOL_RESERVED = 1,
  LOCKER_POOL_CONSUMED = 2,
  LOCKER_POOL_LIMBO = 3,
  LOCKER_POOL_CODE_SIZE = 16,
  LOCKER_POOL_MAX_SLOTS = 25,
};

// The lockers held for one send.
struct LockerReservation {
  char upload_codes[LOCKER_POOL_MAX_SLOTS][LOCKER_POOL_CODE_SIZE];  // empty: no locker for that slot
  int32_t slot_count;
  char inbox_code[LOCKER_POOL_CODE_SIZE];
  uint8_t has_inbox;
  uint8_t funded_now;
  uint8_t balance_low;
  char error_code[64];
  char message[256];
};

CoreResult locker_pool_insert(const char* code, int pool_type, int32_t funded_amount, uint64_t funded_units,
                              int status);
CoreResult locker_pool_stamp_file_guid(const char* code, const uint8_t* guid16);
CoreResult locker_pool_consume(const char* code);
CoreResult locker_pool_release(const char* code);
CoreResult locker_pool_mark_limbo(const char* code);
CoreResult locker_pool_move_reserved_to_limbo(int* count_out);
int locker_pool_count(int pool_type, int status);
int locker_pool_count_min_units(int pool_type, int status, uint64_t units);
uint64_t locker_pool_sum_units(int pool_type, int status);
CoreResult locker_pool_purge_consumed(int64_t age_seconds);

// Reserves up to `wanted` (capped at 25) available rows of the type, oldest
// first, funded with exactly (exact) or at least `units`; codes_out holds
// LOCKER_POOL_MAX_SLOTS codes. 0 also when nothing matched (count 0).
CoreResult locker_pool_reserve(int pool_type, int64_t units, bool exact, int wanted,
                               char codes_out[][LOCKER_POOL_CODE_SIZE], int* count_out);
CoreResult locker_pool_reserve_exact_units(int pool_type, int64_t units, int wanted,
                                           char codes_out[][LOCKER_POOL_CODE_SIZE], int* count_out);
CoreResult locker_pool_reserve_min_units(int pool_type, int64_t units, int wanted,
                                         char codes_out[][LOCKER_POOL_CODE_SIZE], int* count_out);

// Reservation helpers; errors of single rows are ignored.
void locker_reservation_stamp_file_guid(const LockerReservation* r, const uint8_t* guid16);
void locker_reservation_consume_uploads(const LockerReservation* r);
void locker_reservation_consume_inbox(const LockerReservation* r);
void locker_reservation_release_inbox(const LockerReservation* r);
void locker_reservation_consume(const LockerReservation* r);
void locker_reservation_release(const LockerReservation* r);

// ---------------------------------------------------------------------------
// Statistics and totals. Amounts are units; consumed rows are never summed.

enum : uint64_t { LOCKER_POOL_INBOX_FEE_CAP = 100000000000000ull };  // 1,000,000 TK

struct PoolStats {
  int32_t available_upload;     // upload lockers in status 0
  int32_t available_inbox_fee;  // inbox-fee lockers in status 0 of at least the default fee
  uint64_t upload_fee_per_mb;
  uint64_t default_inbox_fee;
  uint64_t available_units;  // status 0, both types
  uint64_t reserved_units;   // status 1
  uint64_t limbo_units;      // status 3
  uint64_t upload_units;     // type 0, statuses 0, 1 and 3
  uint64_t inbox_fee_units;  // type 1, statuses 0, 1 and 3
  uint64_t total_units;      // all of the above rows
  uint64_t spendable_units;  // the wallet's Bank plus Fracked
  uint8_t balance_low;
};

// The configured default inbox fee, capped at LOCKER_POOL_INBOX_FEE_CAP.
uint64_t ombrix_pool_default_inbox_fee();
// Fills `out`; the wallet part only with a wallet path. 0; 4 no output.
CoreResult ombrix_pool_stats(const char* wallet, PoolStats* out);
// Clears `out`; RESULT_ERROR database closed; 4 the Mail wallet; else ombrix_pool_stats.
CoreResult ombrix_pool_status_record(const char* wallet, PoolStats* out);
// Spendable total plus every unconsumed pool row (saturating); the spendable
// total alone without the database; 0 for null or the Mail wallet.
uint64_t ombrix_pool_status(const char* wallet);
// The same in TK (whole TK plus the remaining units / 100,000,000).
double ombrix_pool_wallet_total(const char* wallet);
// The highest inbox fee `count` (1..50) recipients ask: each contact's own
// fee when not 0, else the default (also for recipients not in contacts).
// 0; RESULT_INVALID_PARAM bad arguments; a contact lookup failure other than 11.
CoreResult ombrix_inbox_fee_lookup(const TellRecipient* recipients, int count, uint64_t* units_out);
