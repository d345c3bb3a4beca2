// Coin boot recovery: what the desktop core runs once at start, before any
// new coin operation, so that nothing a crash interrupted is lost or left
// half-done. In order:
//   1. the copies killed writers left (temporaries, publish markers, staging
//      copies) swept from every registered wallet (leftover_sweep_wallet);
//      then every coin an open journal may have changed set aside
//      (coin_boot_recovery_set_aside_open: make change, locker puts and
//      downloads), so
//      that nothing counts or spends them before their journals settle them;
//   2. the orphan scan of every registered wallet's Suspect (coins of make
//      change and locker downloads belong to their journals, not to a task;
//      the scan never looks in Grade, where a credit session leaves its
//      coins), then the count of legacy files waiting in the Import/TKv1 and
//      Import/TKv2 folders of the data folder's wallets (upgrade_scan_wallets);
//   3. the convert-journal count (conversion and credit journals);
//   4. the task sweep (tasks left running become failed), keeping the ids
//      that step 6 resumes;
//   5. each journal's own recovery: moves between wallets, exports, make
//      change, locker downloads;
//   6. the recovery of the interrupted deposit tasks;
//   7. the conversion recovery of every wallet (convert_recover_root_gated),
//      only when step 3 counted a journal; then the legacy upgrade of those
//      wallets (upgrade_all_wallets_boot, printing on standard output), only
//      when step 2 counted legacy files;
//   8. coins still in Suspect (journalled, untagged Type 10, or set aside
//      after a locker put of unknown outcome) finished;
//   9. files left in Import deposited (deposit_process_import);
//  10. every wallet's Grade folder graded, settled journals removed, Trash
//      settled (leftover_settle_trash: copies of held or exported coins,
//      and copies the nodes prove dead, removed).
//
// Runs on the calling thread (the boot-recovery thread); takes the coin
// pipeline lock per step. Log lines are in category CMD.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "core/transport.h"

struct BootRecoveryReport {
  int32_t interrupted_tasks;  // found by the orphan scan
  int32_t orphans_moved;      // untagged plaintext Suspect files sent to Trash
  int32_t tasks_swept;        // running tasks marked failed
  int32_t unprocessed;        // Suspect files finished in step 6
  int32_t imports;            // wallets whose Import files were deposited
  int32_t graded;             // coins filed from Grade in step 8
  int32_t leftovers_removed;  // redundant copies of killed writers removed
  int32_t leftovers_trashed;  // leftover coins not provably copies, kept in Trash
  int32_t convert_journals;   // conversion and credit journals counted in step 3
  int32_t legacy_files;       // legacy files counted in step 2
  int32_t journals_parked;    // journals that can never settle, parked by this run (kept, not pending)
  int32_t puts_set_aside;     // coin files of open journals (puts, downloads, make change) set aside in step 1
  int32_t errors;             // steps that failed (logged; the others still ran)
};

// The steps a caller is told about as they begin (on the calling thread).
// Only these four are reported; the sweeps, the journals' own recoveries and
// the grading run without a report of their own.
enum BootRecoveryStep : int {
  BOOT_RECOVERY_STEP_DEPOSITS = 1,     // interrupted deposit tasks (step 6), when any were found
  BOOT_RECOVERY_STEP_CONVERSIONS = 2,  // convert_recover_root_gated (step 7), when a journal was counted
  BOOT_RECOVERY_STEP_LEGACY = 3,       // upgrade_all_wallets_boot (step 7), when legacy files were counted
  BOOT_RECOVERY_STEP_IMPORT = 4,       // files left in a wallet's Import (step 9), once per such wallet
};
typedef void (*BootRecoveryProgressFn)(void* user, BootRecoveryStep step, const char* wallet);

struct BootRecoveryOptions {
  BootRecoveryProgressFn progress;  // optional
  void* user;
  // Task ids the sweep keeps besides the ones this recovery resumes (work
  // other modules still own); borrowed for the call.
  const char* const* keep_ids;
  int keep_count;
  // Nonzero: the task sweep (step 4) is skipped, every task kept (the
  // modules owning other tasks could not say which they resume).
  uint8_t keep_all_tasks;
};

// ---------------------------------------------------------------------------
// Coins an interrupted put into a locker may have taken

// The journals of puts into a locker (an export or an upload) live above this
// module; their owner installs a source that names, for `wallet`, every coin
// an open journal holds (each() once per coin). RESULT_SUCCESS, or the
// journals' read failure.
typedef void (*BootRecoveryPutCoinFn)(void* user, int8_t denomination, uint32_t serial_number);
typedef CoreResult (*BootRecoveryPutJournalsFn)(const char* wallet, BootRecoveryPutCoinFn each, void* user);
// Any thread; null removes the source.
void coin_boot_recovery_set_put_journals(BootRecoveryPutJournalsFn source);

// Sets aside (locker_set_aside_coin_file) every single-coin file in Bank or
// Fracked of `wallet` whose coin an open put journal names: a put may have
// been sent and may still land, so the file's numbers may be dead. It then
// waits in Suspect, counted and selected by nothing, until a POWN phase over
// Suspect gives it fresh numbers or grades it, or the locker's recovery
// downloads the coin. When the journals cannot be read, any file there may
// be one a put sent: every single-coin file in Bank and Fracked is set
// aside so, and the read failure is answered. The start runs this before a
// user can act, with or without nodes. *set_aside_out (optional) counts the
// files moved. RESULT_SUCCESS (also without a source); the journals' read
// failure or the first failed scan or move (the others are still done).
CoreResult coin_boot_recovery_set_aside_puts(const char* wallet, int* set_aside_out);

// ---------------------------------------------------------------------------
// Coins any open journal may have changed

// The one set-aside step every journal kind feeds, nodes or none: the broken
// coin of an open make change (make_change_set_aside_open, under its own
// tag), the coins of open locker puts, exports and uploads
// (coin_boot_recovery_set_aside_puts), and the wallet's own files of the
// coins an open locker download names (locker_download_journal_coins; its
// 8/8 renumbers them). The other journals hold their coins
// outside Bank and Fracked while they are open (deposits, heals and
// conversions in Suspect, Grade or their staging; pool funding in Locker),
// so nothing of theirs is counted. A start runs this before any count or
// spend. When a journal store cannot be read or a named coin cannot move,
// which coins may be dead is unknown: the wallet's spends are held
// (coin_boot_recovery_spend_check) until this step succeeds for it, or, for
// an unreadable put store, until every Bank and Fracked coin is set aside.
// *set_aside_out (optional) counts the files moved. RESULT_SUCCESS; else the
// first failure (the other kinds are still done).
CoreResult coin_boot_recovery_set_aside_open(const char* wallet, int* set_aside_out);

// The download step of coin_boot_recovery_set_aside_open alone, for a locker
// download or its recovery that leaves a journal open (its outcome unknown
// for some coins): the wallet's own files of the coins any open download
// journal names are set aside at once, as a start would, so that nothing
// counts or hands them over meanwhile; the start's recovery and grading
// settle them. Coins the download decided are no longer named. Runs inside
// the wallet gate and takes no pipeline lock (the caller may hold it). A
// journal that cannot be read holds the wallet's spends as the start does.
// *set_aside_out (optional) counts the files moved. RESULT_SUCCESS;
// RESULT_RECOVERY_PENDING a journal could not be read; else the first
// failed scan or move.
CoreResult coin_boot_recovery_set_aside_downloads(const char* wallet, int* set_aside_out);

// Why a spend is refused while held (shown to the user as it stands).
#define BOOT_RECOVERY_SPEND_HELD_TEXT                                                                           \
  "coins of an interrupted operation could not be set aside (its journal could not be read); nothing is spent " \
  "until a start or the next try reads it"

// Whether coins of `wallet` may be counted on for a spend (an export, an
// upload, a move, a make change): RESULT_SUCCESS unless the wallet's last
// set-aside step left it held; then, with `retry`, the step runs again
// (never call it so while holding the coin pipeline lock) and may lift the
// hold. RESULT_RECOVERY_PENDING while held (logged with the reason). Any
// thread.
CoreResult coin_boot_recovery_spend_check(const char* wallet, bool retry);

// ---------------------------------------------------------------------------
// The recovery

// RESULT_SUCCESS (step failures are counted, logged and do not stop the others);
// RESULT_INVALID_PARAM without transport.
CoreResult coin_boot_recovery(const TransportOps* transport, BootRecoveryReport* report);
// The same with progress reports and more kept task ids (`options` may be null).
CoreResult coin_boot_recovery_run(const TransportOps* transport, const BootRecoveryOptions* options,
                                  BootRecoveryReport* report);

// What is waiting before a recovery runs: deposit tasks left in Suspect (the
// orphan scan, step 2, which also sends untagged orphans to Trash), legacy
// files, conversion journals and coin files in every registered wallet's
// Import. `task_ids` (optional, RECOVERY_MAX_TASKS entries of 64 bytes) gets
// the ids of the deposit tasks the recovery will resume, so that a task
// sweep run before it can keep them.
struct BootRecoveryScan {
  int32_t suspect_tasks;
  int32_t legacy_files;
  int32_t convert_journals;
  int32_t import_files;
  int32_t task_id_count;
};
enum { BOOT_RECOVERY_TASK_ID_SIZE = 64 };
void coin_boot_recovery_scan(BootRecoveryScan* out, char (*task_ids)[BOOT_RECOVERY_TASK_ID_SIZE]);
