// Core configuration file: `vivu_roda.conf` in the data folder, the desktop
// core's tunable settings as "key=value" lines. It holds two kinds of keys:
// the node timing policy (handed to timing_policy.h, validated as a whole and
// installed only when every policy line was valid) and the desktop keys
// (wallets, fees, pre-break targets, attachment limit, send log, directory
// sync), which apply line by line whatever happened to the policy. The first
// start writes the file with every key at its built-in value and a comment
// that explains it.
//
// Start-up order: bootstrap_wallets_dir, then (log open)
// core_config_write_default, then core_config_load. The caller keeps the
// record core_config_load filled whatever its result.
//
// Thread safety: meant for the thread that starts the desktop core, before
// workers exist. Installing the policy takes the policy's own lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "core/timing_policy.h"

// On-disk names.
#define CORE_CONFIG_FILE_NAME "vivu_roda.conf"
#define CORE_WALLETS_DIR_NAME "Wallets"
#define CORE_TASKS_DIR_NAME "Tasks"
#define CORE_OLD_LOGS_DIR_NAME "OldLogs"
#define CORE_CONFIG_DEFAULT_WALLET "Default"

enum {
  CORE_CONFIG_ERROR_SIZE = 192,
  CORE_CONFIG_WALLET_NAME_SIZE = 64,
  CORE_CONFIG_LINE_MAX = 511,  // longer lines are read as several lines
};

// What core_config_load read. Amounts are units (1 TK = 100,000,000).
struct CoreConfig {
  uint8_t loaded;                           // the file was read to its end
  uint8_t policy_published;                 // the file's timing policy was validated and installed
  int32_t policy_keys;                      // accepted timing-policy lines
  uint32_t desktop_keys;                    // recognised desktop-key lines, valid or not
  uint32_t ignored_keys;                    // server-only, retired and unknown key lines
  char error_text[CORE_CONFIG_ERROR_SIZE];  // "line N: reason", or why the policy was refused
  char default_wallet[CORE_CONFIG_WALLET_NAME_SIZE];
  char payment_wallet[CORE_CONFIG_WALLET_NAME_SIZE];
  uint64_t upload_fee_per_mb_units;
  uint64_t upload_welfare_bytes;
  uint32_t prebreak_dn1_target;
  uint32_t prebreak_dn2_target;
  uint64_t default_inbox_fee_units;
  uint64_t max_attachment_bytes;  // 0: the built-in limit
  uint8_t send_log_enabled;
  uint8_t hyl_sync_enabled;
  uint32_t hyl_sync_interval_minutes;
};

// The built-in record (nothing loaded, every desktop key at its default).
void core_config_defaults(CoreConfig* out);

// Data folder
// Creates the data folder and Wallets, Tasks and OldLogs inside it where
// missing (owner-only access). RESULT_SUCCESS; RESULT_INVALID_PARAM for a
// missing path; RESULT_FILE_ERROR when any folder could not be made (logged;
// the later ones are still tried).
CoreResult bootstrap_wallets_dir(const char* data_dir);

// Defaults file
// Writes `vivu_roda.conf` with the built-in values unless one can already be
// opened for reading. *created_out (optional) is 1 only when this call wrote
// it. RESULT_SUCCESS; RESULT_INVALID_PARAM missing path; RESULT_FILE_ERROR
// could not be written (logged, nothing left behind);
// RESULT_DURABILITY_UNCERTAIN written but its folder sync could not be
// confirmed.
CoreResult core_config_write_default(const char* data_dir, int* created_out);

// Loading
// Reads `vivu_roda.conf` into `out` (defaults first) and installs its timing
// policy when every policy line was valid and the whole record validates.
// RESULT_SUCCESS loaded; RESULT_NOT_FOUND no file (out holds the defaults);
// RESULT_INVALID_PARAM missing argument, or the policy was refused (out holds
// the desktop keys read, error_text why).
CoreResult core_config_load(const char* data_dir, CoreConfig* out);

// Reads configuration text without touching the process-wide policy: fills
// `config` (defaults first, `loaded` set) and applies policy lines to
// `policy`, the working copy. Refused policy lines are in error_text and
// policy_keys counts the accepted ones; whole-record validation is the
// caller's. Lines are cut as the file reader cuts them (CORE_CONFIG_LINE_MAX).
void core_config_parse(const char* text, size_t length, CoreConfig* config, TimingPolicy* policy);

// Called with the default attempt time-out (ms) each time core_config_load
// installs a policy, so the node transport can take it as its default
// request time-out. Null clears it.
typedef void (*CoreConfigTimeoutHook)(uint32_t default_timeout_ms);
void core_config_set_timeout_hook(CoreConfigTimeoutHook hook);
