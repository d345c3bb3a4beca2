// Node timing policy: how long the node client waits. One process-wide
// record holds an attempt time-out per kind of node operation, the executor's
// early-finish rule, grace periods and poll interval, and the deadlines of the
// mail upload and receive paths and of the legacy conversion. It starts with
// built-in defaults; the core configuration file may replace it as a whole
// (validated first). Callers read it when an operation starts, so a newly
// installed policy takes effect at the next operation.
//
// Thread safety: every function may be called from any thread. The record
// lives behind one mutex, a leaf lock (nothing else is taken while it is
// held); readers get copies and never hold it across an operation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// Operation indexes of the attempt time-outs. The key texts that name them
// in `vivu_roda.conf` are on disk; see policy_timeout_key_name.
enum : int {
  POLICY_OP_DEFAULT = 0,
  POLICY_OP_ECHO = 1,
  POLICY_OP_COUNT = 2,
  POLICY_OP_VERSION = 3,
  POLICY_OP_JOIN = 4,
  POLICY_OP_GET_SNS = 5,
  POLICY_OP_DETECT = 6,
  POLICY_OP_FIND = 7,
  POLICY_OP_POWN = 8,
  POLICY_OP_FIX = 9,
  POLICY_OP_FIX_ENCRYPTION = 10,
  POLICY_OP_FIX2 = 11,
  POLICY_OP_GET_TICKET = 12,
  POLICY_OP_HEAL = 13,
  POLICY_OP_LOCKER = 14,
  POLICY_OP_MAKE_CHANGE = 15,
  POLICY_OP_OMBRIX_PING = 16,
  POLICY_OP_OMBRIX_PEEK = 17,
  POLICY_OP_OMBRIX_TELL = 18,
  POLICY_OP_OMBRIX_UPLOAD = 19,
  POLICY_OP_OMBRIX_DOWNLOAD = 20,
  POLICY_OP_OMBRIX_TRANSFER = 21,
  POLICY_OP_HEALTH_DETECT = 22,
  POLICY_OP_HEALTH_FIX_ENCRYPTION = 23,
  POLICY_OP_HEALTH_FIX = 24,
  POLICY_OP_HEALTH_HEAL_DETECT = 25,
  POLICY_OP_HEALTH_GET_TICKET = 26,
  POLICY_OP_HEALTH_FIX2 = 27,
  POLICY_OP_AUTHENTICATE_DETECT = 28,
  POLICY_OP_HYL = 29,
  POLICY_OP_JKX = 30,
  POLICY_OP_TOTAL = 31,
};

enum : uint32_t {
  POLICY_SCHEMA_VERSION = 1,            // the only schema this build reads
  POLICY_TIMEOUT_MIN_MS = 50,           // every attempt time-out
  POLICY_TIMEOUT_MAX_MS = 120000,       // every attempt time-out but ping
  POLICY_PING_TIMEOUT_MAX_MS = 900000,  // POLICY_OP_OMBRIX_PING (long poll)
};

// 48 unsigned 32-bit values, in this order. Times are milliseconds.
struct TimingPolicy {
  uint32_t policy_schema_version;                // exactly 1
  uint32_t generation;                           // shown in the executor's log line
  uint32_t attempt_timeout_ms[POLICY_OP_TOTAL];  // by POLICY_OP_*
  uint32_t health_boot_deadline_ms;
  uint32_t executor_early_finish_grace_ms;
  uint32_t make_change_early_finish_grace_ms;
  uint32_t ombrix_upload_early_finish_grace_ms;
  uint32_t ombrix_send_object_deadline_ms;
  uint32_t ombrix_upload_chunk_bytes;  // bytes; 0 = what the server advertises
  uint32_t ombrix_upload_background_stripes;
  uint32_t ombrix_receive_lease_ms;
  uint32_t kaldu_unavailable_cooldown_ms;
  uint32_t executor_poll_interval_ms;
  uint32_t convert_base_timeout_ms;
  uint32_t convert_tk1_per_coin_ms;
  uint32_t convert_tk2_per_coin_ms;
  uint32_t convert_timeout_cap_ms;
  uint32_t executor_early_finish_count;  // nodes; 0 turns the early finish off
};

// Defaults and the process-wide record
void policy_defaults(TimingPolicy* out);
// Copies the record in force (the defaults before any install).
void policy_get(TimingPolicy* out);
// Validates `policy` and, when valid, makes it the record in force. 4 (and no
// change) for an invalid or missing policy.
CoreResult policy_install(const TimingPolicy* policy);
// True once any policy_install succeeded in this process.
bool policy_installed();

// Validation: RESULT_SUCCESS, or RESULT_INVALID_PARAM with the first failing
// rule's reason in `message`
// (optional; emptied on success).
CoreResult policy_validate(const TimingPolicy* policy, char* message, size_t message_size);

// Attempt time-outs
// The time-out of `op` in the record in force; an index outside 0..30 reads
// POLICY_OP_DEFAULT.
uint32_t policy_timeout_ms(int op);
// The configuration key of `op` ("kaldu_default_attempt_timeout_ms" for an
// index outside the table). The text is constant for the whole process.
const char* policy_timeout_key_name(int op);
// Bounds of `op` (either output may be null).
void policy_timeout_bounds(int op, uint32_t* min_out, uint32_t* max_out);

// Configuration keys
// Offers one key and its value text to `policy`. 1: the key is a policy key
// and its value was stored. 0: not a policy key (message untouched), or the
// value was refused ("invalid KEY=VALUE (expected MIN..MAX)" in `message`,
// field unchanged). Range checks of the whole record are policy_validate's.
int policy_parse_key(TimingPolicy* policy, const char* key, const char* value, char* message, size_t message_size);
// 1 and *out when `value` is a complete unsigned decimal number within
// [min, max]; else 0 and the message above (a missing value shows as empty).
int policy_parse_u32_range(const char* key, const char* value, uint32_t min, uint32_t max, uint32_t* out, char* message,
                           size_t message_size);

#ifdef OMBRIX_FAILPOINTS
// Test builds: restores the defaults and clears the installed flag.
void policy_test_reset();
#endif
