// Deposit recovery: finishing what a crash left of a deposit. Coins of a
// deposit sit in Suspect tagged with its task id (and journalled with their
// proposed numbers, deposit_journal.h) before any node is asked, so:
//   - the orphan scan at boot finds the interrupted tasks by their tagged
//     Suspect files and sends untagged plaintext files that no journal names
//     to Trash;
//   - the recovery of interrupted tasks runs POWN (journal first) and GRADE
//     for each of them and completes its task record;
//   - deposit_finish_unprocessed finishes whatever coin files are left in a
//     wallet's Suspect before each deposit and health check.
//
// Locks: the coin pipeline lock before the recovery-status lock; the status
// lock is never held while a phase runs. Runs on the caller's thread (the
// boot-recovery thread). Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/deposit.h"
#include "core/result.h"

enum { RECOVERY_MAX_TASKS = 32 };

enum : int32_t {
  RECOVERY_TASK_PENDING = 0,
  RECOVERY_TASK_RUNNING = 1,
  RECOVERY_TASK_COMPLETE = 2,
  RECOVERY_TASK_FAILED = 3,
};

struct RecoveryTask {
  char task_id[64];
  char wallet_path[512];
  char wallet_name[64];
  int32_t coins;
  int32_t state;
  char phase[32];
  char message[128];
};

struct DepositRecoveryStatus {
  uint8_t running;
  uint8_t scanned;
  RecoveryTask tasks[RECOVERY_MAX_TASKS];
  int32_t task_count;
  int32_t orphans_moved;
  int32_t unprocessed_coins;
  char message[256];
};

// POWN and GRADE (no task) over the wallet's Suspect files ending exactly in
// ".bin". count_out gets the number finished. 4 without wallet or transport.
CoreResult deposit_finish_unprocessed(const char* wallet, const TransportOps* transport, int* count_out);
// The boot orphan scan over the folder of all wallets; answers the number of
// interrupted tasks found.
int deposit_cleanup_orphans(const char* wallets_root);
// The same over the registered wallets (the folder tree is not assumed).
int deposit_cleanup_orphans_registered();
// Finishes the tasks the orphan scan found. RESULT_SUCCESS; RESULT_INVALID_PARAM without transport.
CoreResult deposit_recover_interrupted(const TransportOps* transport);
void deposit_recovery_status_copy(DepositRecoveryStatus* out);
bool deposit_recovery_is_running();
// The ids of the tasks the scan found, for the task sweep (ids_out holds
// RECOVERY_MAX_TASKS pointers into a copy kept by the caller in `status`).
int deposit_recovery_task_ids(const DepositRecoveryStatus* status, const char** ids_out);
// Counts a task's coins by folder into counts (still pending ones into errors). RESULT_SUCCESS;
// RESULT_NOT_FOUND nothing found; RESULT_INVALID_PARAM missing argument.
CoreResult deposit_recover_task(const char* wallet, const char* task_id, DepositResult* counts);
