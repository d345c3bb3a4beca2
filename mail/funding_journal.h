// The funding journal: puts coins from a wallet into a locker in recorded,
// repeatable steps so a stop at any point neither loses a coin file nor
// funds a locker twice. Plan (moves written to the mail database) -> move
// each coin file from Bank/Fracked into "Locker/<code>_<sn>_<dn>.bin" ->
// mark dispatched -> put the coins into the locker -> a peek on more than 12
// nodes shows exactly the planned coins -> pool row, intent done.
//
// A dispatched intent the peek does not confirm is put again with the same
// quarantined coins into the same locker (a node takes a coin only under its
// current number, so this neither funds twice nor spends other coins).
// No step deletes a coin file. Callers hold the wallet's funding lock
// (coins/funding_lock.h) around a whole funding. Locker codes are never
// logged.
#pragma once

#include "core/coin_record.h"
#include "core/result.h"
#include "mail/funding_intents.h"

// Quarantine file name inside the wallet (on disk).
#define FUNDING_QUARANTINE_FORMAT "Locker/%s_%u_%d.bin"
enum : int { FUNDING_MAX_BANK_FILES = 4096 };

// Records the intent and the planned moves of its coins; `coins` are the
// selected records (serial number, denomination, authenticity numbers),
// `count` of them. 0; 4 bad intent; 6 a file in Bank/Fracked that is
// damaged, unexpected, duplicated or not the selected coin; database codes.
CoreResult funding_plan_moves(const char* wallet, const FundingIntent* intent, const CoinRecord* coins, int count,
                              const uint8_t* parent_guid, int slot);
// Moves or confirms every planned file (safe to repeat). 0, 6, 28 or a
// journal code.
CoreResult funding_apply_moves(const char* wallet, const char* code);
// The quarantined coins (sn, dn, authenticity numbers), `count` of them.
CoreResult funding_load_coins(const char* wallet, const char* code, CoinRecord* out, int count);
// Drives one intent as far as it goes: 0 done; 16 funding disabled (files
// wait in Locker); 21 the nodes do not confirm yet; 6/28 file trouble;
// database codes.
CoreResult funding_complete_intent(const char* wallet, const char* code, bool funding_enabled);
// Completes up to `maximum` (1..8) pending intents of all wallets.
CoreResult ombrix_funding_reconcile(int maximum);

#ifdef OMBRIX_FAILPOINTS
// Test builds: called at "before_dispatch", "after_dispatch" (marked, not
// yet put) and "after_put"; the hook may _exit.
typedef void (*FundingFailpointFn)(const char* point);
void funding_test_set_failpoint(FundingFailpointFn fn);
#endif
