// The deposit pipeline: turns coin files the user hands over (a folder or a
// list of files) into authenticated coins of one wallet.
//
//   MOVE    source files -> the wallet's Import folder
//   UNPACK  Import -> single coins in Suspect, tagged with the task id
//           (coin import); legacy files set aside in Import/TKv1, Import/TKv2
//   POWN    Suspect -> new authenticity numbers on the nodes -> Grade
//   GRADE   Grade -> Bank, Fracked, Limbo, Counterfeit
//   FIX     fracked coins healed where possible
//   UPGRADE legacy coins of Import/TKv1 and Import/TKv2 converted (upgrade.h),
//           the new coins graded and fixed
//
// POWN changes the numbers on the nodes, so every step is durable before the
// nodes are asked: a backup copy in Pending, a snapshot in Suspect and the
// proposed numbers journalled in the wallet's Recovery folder
// (deposit_journal.h). A crash at any step loses no coin; the recovery passes
// (deposit_recovery.h, boot_recovery.h) finish what was left.
//
// Every deposit is a task (core/task_file.h) and ends with a Deposit receipt
// (core/tx_receipt.h).
//
// Locks: the coin pipeline lock (process-wide, not recursive) is taken
// before the wallet write gate. deposit_run holds it for the whole run;
// deposit_process_import takes it only when called on its own (an empty
// result task_id). The phases take neither; callers that run phases alone
// (make change) hold it around them. Every operation enters the gate shared.
// Runs on the calling thread; the progress callback is called there too.
// Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/wallet_folders.h"
#include "core/result.h"
#include "core/transport.h"

enum {
  DEPOSIT_TASK_ID_SIZE = 64,
  DEPOSIT_RECEIPT_PATH_SIZE = 512,
  DEPOSIT_IMPORT_OPTION_SIZE = 8,
  DEPOSIT_UNREADABLE_LINES_SIZE = 1024,
};

// Progress: (task id, percent 0..100, phase name, message, user value).
typedef void (*CoinOpProgressFn)(const char* task_id, int percent, const char* phase, const char* message, void* user);

// Conversion counts and values (units) per legacy generation.
struct LegacyConversionStats {
  uint32_t tkv1_converted;
  uint32_t tkv1_counterfeit;
  uint64_t tkv1_converted_value;
  uint64_t tkv1_counterfeit_value;
  uint32_t tkv2_converted;
  uint32_t tkv2_counterfeit;
  uint64_t tkv2_converted_value;
  uint64_t tkv2_counterfeit_value;
  int32_t tkv3_minted;
  uint64_t tkv3_minted_value;
  // Legacy files the conversion could not read, each moved to Corrupted (or
  // left in place when the move failed) and named in a "name -> folder" line;
  // lines that do not fit end the text with "...".
  uint32_t unreadable_files;
  char unreadable_lines[DEPOSIT_UNREADABLE_LINES_SIZE];
};

// Filled by the caller; never changed by the pipeline. Texts and lists are
// borrowed for the call.
struct DepositRequest {
  const char* source_folder;  // used when no file list is given
  const char* const* files;   // explicit files; used when present and file_count > 0
  int32_t file_count;
  const char* wallet;             // required
  const TransportOps* transport;  // required
  int32_t mode;                   // 1 from every deposit caller
  const char* memo;               // for the receipt; may be null
  const char* task_id;            // null or "": a new id is generated
  uint8_t import_option[DEPOSIT_IMPORT_OPTION_SIZE];  // handed to the import; upgrade_run: byte 0 = unencrypted
  uint8_t skip_fix;                                   // 1 skips FIX
  uint8_t force_unencrypted;  // 1: legacy conversion with encryption type 0 (never chosen on its own)
  // 1: the POWN phase also takes a coin make change set aside for fresh
  // numbers (MAKE_CHANGE_RENUMBER_TAG) while its journal is open. Only make
  // change's own recovery sets it; every other caller leaves the coin alone.
  uint8_t take_set_aside;
};

// Filled by the pipeline. Values are units.
struct DepositResult {
  uint32_t bank, fracked, counterfeit, limbo;
  uint32_t duplicates;
  uint32_t corrupted;
  int32_t errors;
  uint32_t converted;
  uint32_t expired;
  uint32_t legacy_counterfeit;
  uint32_t move_failures;
  LegacyConversionStats legacy;
  uint64_t value;
  uint64_t bank_value, fracked_value, limbo_value, counterfeit_value;
  // Coins left in Suspect with their journal because the nodes did not
  // confirm the change of owner (RESULT_RECOVERY_PENDING): not the user's yet.
  uint32_t waiting;
  char task_id[DEPOSIT_TASK_ID_SIZE];
  char receipt_path[DEPOSIT_RECEIPT_PATH_SIZE];
};

// ---------------------------------------------------------------------------
// Whole deposits

// A cleared mode-1 request for the files of `source_folder` (null: the files
// already in the wallet's Import folder); the texts stay the caller's.
DepositRequest deposit_request_folder(const char* source_folder, const char* wallet, const TransportOps* transport,
                                      const char* memo);
// MOVE then deposit_process_import, under the pipeline lock. RESULT_INVALID_PARAM when the request,
// its wallet, its transport or the result is missing; the gate's refusal; a phase's code.
CoreResult deposit_run(const DepositRequest* request, CoinOpProgressFn callback, void* user, DepositResult* result);
// UNPACK, POWN, GRADE, FIX, UPGRADE, receipt, task end. With an empty
// result->task_id it takes the pipeline lock and creates the task itself.
// RESULT_CONVERT_INCOMPLETE: legacy batches parked for automatic completion
// (the task completes, "recovery_pending" set).
CoreResult deposit_process_import(const DepositRequest* request, CoinOpProgressFn callback, void* user,
                                  DepositResult* result);

// ---------------------------------------------------------------------------
// Phases. The caller holds the pipeline lock. The context is a request of
// which only wallet, transport, task_id, import_option, skip_fix and
// take_set_aside are read.

CoreResult deposit_phase_move(const DepositRequest* request, CoinOpProgressFn callback, void* user, int* moved,
                              int* failed);
// write_errors: coins that could not be written (their files stay in Import).
CoreResult deposit_phase_unpack(const DepositRequest* context, CoinOpProgressFn callback, void* user, int* unpacked,
                                int* tkv1_parked, int* tkv2_parked, int* duplicates, int* corrupted, int* write_errors);
// First moves to Imported the Import files whose every coin a stopped unpack had already written
// into Suspect (the same coin with the same numbers), so they are not read again as duplicates.
// Authenticates every coin file in Suspect (in batches of at most POWN_MAX_COINS, POWN SUM:
// POWN_SUM_MAX_COINS) and moves them to Grade. A coin the answers leave undecided (fewer than 13
// passes and fewer than 13 failures) stays in Suspect with its journal for a later attempt. A POWN
// SUM of several coins that any node refused is settled coin by coin from its journal (one bad
// coin fails the whole sum on a node). RESULT_SUCCESS; RESULT_INVALID_PARAM missing wallet
// or transport; RESULT_FILE_ERROR Suspect cannot be opened; RESULT_DURABILITY_UNCERTAIN a write's
// sync unconfirmed; POWN's failure code (coins stay journalled in Suspect). Coins of a make change
// whose journal is open (its new coins, its broken coin set aside) wait for that change's recovery;
// those of a change that closed its journal are taken like any other.
CoreResult deposit_phase_pown(const DepositRequest* context, CoinOpProgressFn callback, void* user);
// Grades Grade (only the task's tag when task_id is set) into result.
CoreResult deposit_phase_grade(const DepositRequest* context, CoinOpProgressFn callback, void* user,
                               DepositResult* result);
CoreResult deposit_phase_fix(const DepositRequest* context, CoinOpProgressFn callback, void* user);

// ---------------------------------------------------------------------------
// Helpers

// Sets the task running with percent, message and data "phase", then calls
// the callback. Either may be absent.
void deposit_report_phase(const char* task_id, int percent, const char* phase, const char* message,
                          CoinOpProgressFn callback, void* user);
// Writes the Deposit receipt of `result` (task_id empty: the result's).
CoreResult deposit_write_receipt(const char* wallet, const DepositResult* result, const char* memo, const char* task_id,
                                 char* path_out, size_t path_size);
// The same with another receipt type (RECEIPT_*, core/tx_receipt.h).
CoreResult deposit_write_receipt_as(int32_t type, const char* wallet, const DepositResult* result, const char* memo,
                                    const char* task_id, char* path_out, size_t path_size);
// Takes the request's task id (checked; an existing task is refused busy)
// or draws a new one into id_out, creates the task record with `message` and
// adds "wallet_path". RESULT_INVALID_PARAM a bad id; the task file's failure
// (id_out emptied).
CoreResult deposit_start_task(const DepositRequest* request, const char* message, char* id_out, size_t id_size);
// Ends in ".bin" or ".stack", any letter case.
bool deposit_is_coin_file(const char* name);
// Coin files of the task (its tag in the name) still waiting in the wallet's Suspect.
int deposit_waiting_count(const char* wallet, const char* task_id);
// The text a deposit ends with while `waiting` of its coins wait for the
// nodes (the task's message; shown as it stands). Cut to size - 1 bytes.
void deposit_waiting_text(int waiting, char* out, size_t size);

// ---------------------------------------------------------------------------
// The coin pipeline lock: serialises whole coin pipelines (deposit, recovery,
// upgrade, make change). Process-wide, not recursive; taken before the gate.

void coin_pipeline_lock();
void coin_pipeline_unlock();

// A GUI wallet operation's scope: enters the wallet activity count, then
// takes the pipeline lock; leaves both in the reverse order.
class CoinPipelineHold {
 public:
  CoinPipelineHold() {
    wallet_activity_begin();
    coin_pipeline_lock();
  }
  ~CoinPipelineHold() {
    coin_pipeline_unlock();
    wallet_activity_end();
  }
  CoinPipelineHold(const CoinPipelineHold&) = delete;
  CoinPipelineHold& operator=(const CoinPipelineHold&) = delete;
};

// The FIX phase's healer (fix_fracked_coins with the policy's fix and FIX2 time-outs). Answers
// RESULT_SUCCESS with the processed, fixed and failed counts (each optional), or its failure.
CoreResult deposit_fix_fracked(const char* wallet, const TransportOps* transport, int* fixed, int* failed,
                               int* processed = nullptr);

#ifdef OMBRIX_FAILPOINTS
// Test builds: a named point of the pipeline; the hook may _exit the process
// to simulate a crash there. Points: "after_move", "after_unpack", "after_snapshot",
// "after_journal", "after_pown", "after_commit", "after_grade", "after_fix".
typedef void (*DepositFailpointFn)(const char* point);
void deposit_test_set_failpoint(DepositFailpointFn fn);
// Test builds: POWN batches of at most `coins` (0: the frame limits,
// POWN_MAX_COINS and POWN_SUM_MAX_COINS).
void deposit_test_set_pown_batch_limit(size_t coins);
#endif
