// Legacy upgrade pipeline: converts the TKv1 and TKv2 coins waiting in a
// wallet's Import/TKv1 and Import/TKv2 folders into current coins with the
// upgrade driver (upgrade_driver.h), then grades and fixes the new coins.
//
//   upgrade_convert          one wallet's legacy folders (the deposit's
//                            UPGRADE step, upgrade_run, the boot pass)
//   upgrade_fix_fracked      heals the fracked coins a conversion left
//   upgrade_scan_wallets     counts the legacy files under a wallets root
//   upgrade_all_wallets_boot the boot pass over every wallet of a root;
//                            reports on standard output
//   upgrade_run              a whole upgrade task for one wallet, with its
//                            task record and receipt
//
// Nothing falls back to unencrypted requests on its own: encryption type 0
// is used only when the caller asks for it. Without a key coin (in the wallet,
// else in any registered wallet) a conversion is refused before any node is
// asked, every file left where it was.
//
// Locks: the caller holds the coin pipeline lock around upgrade_convert (the
// boot pass and upgrade_run take it themselves). upgrade_convert and
// upgrade_fix_fracked claim the health manager's slot when the manager runs.
// Log lines are in category CMD.
#pragma once

#include <cstdint>

#include "coins/deposit.h"  // CoinOpProgressFn, DepositRequest, LegacyConversionStats
#include "core/result.h"
#include "core/transport.h"

// Conversion modes.
enum : int32_t {
  UPGRADE_MODE_BOTH = 0,  // TKv1 first, then TKv2
  UPGRADE_MODE_TKV1 = 1,
  UPGRADE_MODE_TKV2 = 2,
};

enum : int {
  UPGRADE_PREFLIGHT_MIN_REACHABLE = 16,  // nodes that must answer the pre-flight Echo
  UPGRADE_HEALTH_CLAIMS = 31,            // slot claims before giving up (30 waits)
  UPGRADE_HEALTH_WAIT_MS = 2000,
};

// Filled by upgrade_run. Values are units.
struct UpgradeResult {
  uint32_t converted, expired, counterfeit;  // counterfeit: legacy coins judged counterfeit
  uint32_t bank, fracked, grade_counterfeit, limbo;
  int32_t errors;
  uint32_t move_failures;
  uint64_t value;
  char task_id[DEPOSIT_TASK_ID_SIZE];
  char receipt_path[DEPOSIT_RECEIPT_PATH_SIZE];
};

// Converts the wallet's legacy folders by `mode`. The counters (each
// optional) and the stats are cleared, then filled. Progress goes to the
// callback and the task record inside the window [start, start + span]
// (a span below 1: 20 to 60). Refused before any node is asked, every file
// untouched: RESULT_INVALID_PARAM without wallet; RESULT_BUSY the health slot
// stayed taken; RESULT_LOCKED an encrypted wallet whose session is not
// confirmed; RESULT_NOT_FOUND no key coin and `unencrypted` off;
// RESULT_NETWORK_ERROR fewer than 16 nodes answered the pre-flight Echo.
// Otherwise the driver's code: RESULT_SUCCESS, RESULT_CONVERT_INCOMPLETE
// batches parked with their journals, or its failure.
CoreResult upgrade_convert(const char* wallet, const TransportOps* transport, int32_t mode, bool unencrypted,
                           const char* task_id, CoinOpProgressFn callback, void* user, uint32_t* converted,
                           uint32_t* expired, uint32_t* counterfeit, LegacyConversionStats* stats, int start_percent,
                           int span);
// The same, RESULT_INVALID_PARAM without wallet or transport.
CoreResult upgrade_convert_checked(const char* wallet, const TransportOps* transport, int32_t mode, bool unencrypted,
                                   const char* task_id, CoinOpProgressFn callback, void* user, uint32_t* converted,
                                   uint32_t* expired, uint32_t* counterfeit, LegacyConversionStats* stats,
                                   int start_percent, int span);

// Heals the wallet's fracked coins. RESULT_INVALID_PARAM without wallet or
// transport; RESULT_BUSY the health slot is taken; else the heal's code.
CoreResult upgrade_fix_fracked(const char* wallet, const TransportOps* transport, const char* task_id,
                               CoinOpProgressFn callback, void* user);

// Legacy files in Import/TKv1 and Import/TKv2 of every wallet folder under
// `wallets_root` (0 for an empty or unreadable root).
int upgrade_scan_wallets(const char* wallets_root);

// The boot pass: converts, grades and fixes the legacy coins of every wallet
// under `wallets_root` that has legacy files, printing its progress.
// RESULT_SUCCESS; RESULT_INVALID_PARAM missing argument.
CoreResult upgrade_all_wallets_boot(const char* wallets_root, const TransportOps* transport);

// The boot pass's progress: "    [<phase>] <percent>% <message>" on standard
// output, flushed.
void upgrade_console_progress(const char* task_id, int percent, const char* phase, const char* message, void* user);

// A whole upgrade task for one wallet. The request is a deposit request: its
// `mode` is the conversion mode, the first byte of `import_option` non-zero
// asks for unencrypted requests; a source folder or file list is moved into
// Import and unpacked first. RESULT_INVALID_PARAM missing request, wallet,
// transport or result; RESULT_CONVERT_INCOMPLETE batches parked (the task
// completes); else the conversion's or the grading's code.
CoreResult upgrade_run(const DepositRequest* request, CoinOpProgressFn callback, void* user, UpgradeResult* result);
