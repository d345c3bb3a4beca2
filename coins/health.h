// Health: keeping a wallet's coins authentic on the nodes.
//
//   Health manager    one process-wide slot that coin repairs claim (a health
//                     check, the legacy upgrade's fix steps, the desktop
//                     core's heal pass); a second claimant is turned away.
//   Health check      for one wallet: finish unprocessed deposit coins, then
//                     detect, node encryption repair, limbo recovery and
//                     fracked healing, grading the Grade folder after each,
//                     within the policy's health_boot_deadline_ms.
//   Detect pass       re-authenticates Bank and Fracked with Detect in
//                     batches of 100, files each coin by its new grade and
//                     judges the key coin when the nodes refuse it: reseat,
//                     bench for an hour, quarantine an authenticated bad key,
//                     never move the Mail identity coin (alert the user).
//
// The repairs (limbo recovery, node encryption repair, fracked healing) are
// those of find_limbo.h, node_repair.h and heal.h; HealthRepairHooks can
// replace each of them (tests, other callers).
//
// Threads: the check runs on the caller's thread inside the manager's slot
// and enters the wallet write gate shared around each phase. KeyAlert is one
// process-wide record under its own mutex. Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/result.h"
#include "core/transport.h"

enum { HEALTH_ALERT_TEXT_SIZE = 192, HEALTH_DETECT_BATCH = 100 };
// The wallet whose key coin is the mailbox identity (a wallet folder name).
#define HEALTH_MAIL_WALLET_NAME "Mail"

struct HealthCheckResult {
  int32_t limbo_processed, limbo_fixed;
  int32_t enc_broken, enc_fixed;
  int32_t fracked_found, fracked_fixed;
  int32_t graded, graded_bank, graded_fracked;
  int32_t detected, detect_fracked;
  uint8_t ok;
  uint32_t duration_ms;
  int32_t key_refusals;
  uint8_t alert;
  char alert_text[HEALTH_ALERT_TEXT_SIZE];
};

enum : int32_t { KEY_ALERT_NONE = 0, KEY_ALERT_HELPER = 1, KEY_ALERT_MAIL_ID = 2 };
struct KeyAlert {
  int32_t kind;
  int32_t count;  // alerts raised since start (kept by key_alert_clear)
  uint8_t denomination;
  uint32_t serial_number;
  char text[HEALTH_ALERT_TEXT_SIZE];
};

// Replacements for the repairs. A null member uses the built-in repair.
struct HealthRepairHooks {
  // Limbo recovery of one wallet (Find with the journalled numbers).
  CoreResult (*fix_limbo)(const char* wallet, const TransportOps* transport, int* processed, int* fixed);
  // Fracked healing of one wallet; fixed as the heal counts it.
  CoreResult (*fix_fracked)(const char* wallet, const TransportOps* transport, int* fixed);
  // Teaches `broken` nodes the key's numbers with the helpers' tickets.
  CoreResult (*fix_all_encryption)(const CoinRecord* target, const uint8_t* helpers, int helper_count,
                                   const uint8_t* broken, int broken_count, const EncryptionKeyCoin* key,
                                   const TransportOps* transport, uint8_t node_status_out[25], int* fixed);
  // Escalation after a refused Detect: repairs from the node statuses.
  CoreResult (*fix_encryption_escalate)(const TransportOps* transport, const EncryptionKeyCoin* key,
                                        const uint8_t node_statuses[25], int* fixed);
};
void health_set_repair_hooks(const HealthRepairHooks* hooks);  // copied; null removes all

// ---------------------------------------------------------------------------
// Manager

CoreResult health_manager_start();
// Waits for a running claimant to end before it stops.
void health_manager_stop();
bool health_manager_is_initialized();
bool health_manager_is_busy();
bool health_manager_try_begin(const char* name);
void health_manager_end();
void health_set_skip_unprocessed(bool on);

// ---------------------------------------------------------------------------
// The check and its phases. `result` may be null for the phases.

CoreResult health_check_wallet(const char* wallet_path, const TransportOps* transport, bool skip_detect,
                               HealthCheckResult* result);
CoreResult health_check_wallet_locked(const char* wallet_path, const TransportOps* transport, bool skip_detect,
                                      HealthCheckResult* result);
CoreResult health_run_grade(const char* wallet_path, HealthCheckResult* result);
CoreResult health_run_fix_limbo(const char* wallet_path, const TransportOps* transport, HealthCheckResult* result);
CoreResult health_run_fix_fracked(const char* wallet_path, const TransportOps* transport, HealthCheckResult* result);
CoreResult health_run_fix_encryption(const char* wallet_path, const TransportOps* transport, HealthCheckResult* result);
CoreResult health_run_detect(const char* wallet_path, const TransportOps* transport, HealthCheckResult* result);
CoreResult health_run_grade_locked(const char* wallet_path, HealthCheckResult* result);
CoreResult health_run_fix_limbo_locked(const char* wallet_path, const TransportOps* transport,
                                       HealthCheckResult* result);
CoreResult health_run_fix_fracked_locked(const char* wallet_path, const TransportOps* transport,
                                         HealthCheckResult* result);
CoreResult health_run_fix_encryption_locked(const char* wallet_path, const TransportOps* transport,
                                            HealthCheckResult* result);
CoreResult health_run_detect_locked(const char* wallet_path, const TransportOps* transport, HealthCheckResult* result);

// ---------------------------------------------------------------------------
// Helper-coin repair

// A node rejected the helper key coin's signature during a transfer: the coin (found, with its
// wallet path and file name) is marked failed on each listed node (indexes above 24 are ignored),
// moved from Bank to Fracked when it lies there, and its wallet then gets a full health check. 0 or
// the check's code; RESULT_NOT_FOUND when the coin file is in neither Bank nor Fracked;
// RESULT_INVALID_PARAM for a missing argument; the reader's, writer's or move's failure.
CoreResult health_helper_repair(const EncryptionKeyCoin* key, const int* nodes, int node_count,
                                const TransportOps* transport, HealthCheckResult* result);
// The same inside the wallet write gate (shared).
CoreResult health_helper_repair_locked(const EncryptionKeyCoin* key, const int* nodes, int node_count,
                                       const TransportOps* transport, HealthCheckResult* result);

// ---------------------------------------------------------------------------
// Key alert

void key_alert_copy(KeyAlert* out);
void key_alert_clear();
