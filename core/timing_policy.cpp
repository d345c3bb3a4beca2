/*
 * Keeps one process-wide record of time-outs and limits behind a mutex, and checks whatever is to
 * replace it. A new record is put together in the caller's own TimingPolicy: policy_defaults fills
 * it, policy_parse_key changes one field per key, and policy_install validates the whole and
 * copies it in. Parsing touches no shared state, so readers see none of it until the install. Two
 * tables drive the work: kTimeouts gives names and defaults to the attempt time-outs, and kFields
 * maps the other keys to struct offsets and bounds.
 */
#include "core/timing_policy.h"

#include <cstdio>
#include <cstring>
#include <mutex>

// 2 leading values, 31 attempt time-outs and 15 further fields make 48. Adding an operation or a
// field breaks the build here, a reminder to extend the tables, the defaults and the validation
// with it.
static_assert(sizeof(TimingPolicy) == 48 * sizeof(uint32_t), "TimingPolicy is 48 unsigned 32-bit values");

namespace {

// Key texts and built-in values of the attempt time-outs, in operation-index
// order. The keys are on disk (vivu_roda.conf).
struct TimeoutRow {
  // Slot in attempt_timeout_ms that this row fills and that its key sets.
  int op;
  const char* key;
  uint32_t default_ms;
};

// Needs one row for each operation. A missing row would still compile as a zero-filled last entry:
// its op 0 would make policy_defaults overwrite the default time-out with 0, and its null key
// would reach strcmp in policy_parse_key.
constexpr TimeoutRow kTimeouts[POLICY_OP_TOTAL] = {
    {POLICY_OP_DEFAULT, "kaldu_default_attempt_timeout_ms", 5000},
    {POLICY_OP_ECHO, "kaldu_echo_attempt_timeout_ms", 2000},
    {POLICY_OP_COUNT, "kaldu_count_attempt_timeout_ms", 2000},
    {POLICY_OP_VERSION, "kaldu_version_attempt_timeout_ms", 3000},
    {POLICY_OP_JOIN, "kaldu_join_attempt_timeout_ms", 3000},
    {POLICY_OP_GET_SNS, "kaldu_get_sns_attempt_timeout_ms", 3000},
    {POLICY_OP_DETECT, "kaldu_detect_attempt_timeout_ms", 5000},
    {POLICY_OP_FIND, "kaldu_find_attempt_timeout_ms", 5000},
    {POLICY_OP_POWN, "kaldu_pown_attempt_timeout_ms", 5000},
    {POLICY_OP_FIX, "kaldu_fix_attempt_timeout_ms", 5000},
    {POLICY_OP_FIX_ENCRYPTION, "kaldu_fix_encryption_attempt_timeout_ms", 5000},
    {POLICY_OP_FIX2, "kaldu_fix2_attempt_timeout_ms", 5000},
    {POLICY_OP_GET_TICKET, "kaldu_get_ticket_attempt_timeout_ms", 5000},
    {POLICY_OP_HEAL, "kaldu_heal_attempt_timeout_ms", 5000},
    {POLICY_OP_LOCKER, "kaldu_locker_attempt_timeout_ms", 3000},
    {POLICY_OP_MAKE_CHANGE, "kaldu_make_change_attempt_timeout_ms", 5000},
    {POLICY_OP_OMBRIX_PING, "ombrix_ping_attempt_timeout_ms", 600000},
    {POLICY_OP_OMBRIX_PEEK, "ombrix_peek_attempt_timeout_ms", 10000},
    {POLICY_OP_OMBRIX_TELL, "ombrix_tell_attempt_timeout_ms", 15000},
    {POLICY_OP_OMBRIX_UPLOAD, "ombrix_upload_attempt_timeout_ms", 30000},
    {POLICY_OP_OMBRIX_DOWNLOAD, "ombrix_download_attempt_timeout_ms", 30000},
    {POLICY_OP_OMBRIX_TRANSFER, "ombrix_transfer_attempt_timeout_ms", 60000},
    {POLICY_OP_HEALTH_DETECT, "health_detect_attempt_timeout_ms", 2000},
    {POLICY_OP_HEALTH_FIX_ENCRYPTION, "health_fix_encryption_attempt_timeout_ms", 3000},
    {POLICY_OP_HEALTH_FIX, "health_fix_attempt_timeout_ms", 5000},
    {POLICY_OP_HEALTH_HEAL_DETECT, "health_heal_detect_attempt_timeout_ms", 2000},
    {POLICY_OP_HEALTH_GET_TICKET, "health_get_ticket_attempt_timeout_ms", 2000},
    {POLICY_OP_HEALTH_FIX2, "health_fix2_attempt_timeout_ms", 7000},
    {POLICY_OP_AUTHENTICATE_DETECT, "authenticate_detect_attempt_timeout_ms", 10000},
    {POLICY_OP_HYL, "hyl_attempt_timeout_ms", 5000},
    {POLICY_OP_JKX, "jkx_attempt_timeout_ms", 5000},
};

// Second name of the default attempt time-out, accepted in the file.
constexpr const char* kDefaultTimeoutAlias = "default_timeout_ms";

// The policy keys beyond the attempt time-outs, with the bounds the key
// parser applies (the whole-record rules are policy_validate's).
struct FieldRow {
  const char* key;
  // Byte offset of a uint32_t member; policy_parse_key writes 32 bits there, so a member of
  // another type must not be listed.
  size_t offset;
  uint32_t min;
  uint32_t max;
};

// The key text is the member's own name, so renaming a member in TimingPolicy also changes the key
// that is accepted.
#define POLICY_FIELD(name, lo, hi) \
  { #name, offsetof(TimingPolicy, name), lo, hi }
// generation has no row, so no key can set it. The bounds here are written out again in
// policy_validate; a limit that changes must change in both places.
constexpr FieldRow kFields[] = {
    POLICY_FIELD(policy_schema_version, 1, 1),
    POLICY_FIELD(health_boot_deadline_ms, 1000, 300000),
    POLICY_FIELD(executor_early_finish_grace_ms, 0, 30000),
    POLICY_FIELD(make_change_early_finish_grace_ms, 0, 30000),
    POLICY_FIELD(ombrix_upload_early_finish_grace_ms, 0, 30000),
    POLICY_FIELD(ombrix_send_object_deadline_ms, 5000, 3600000),
    // 1..65535 passes here and fails validation, so the whole file's policy
    // is refused rather than this one line.
    POLICY_FIELD(ombrix_upload_chunk_bytes, 0, 67108864),
    POLICY_FIELD(ombrix_upload_background_stripes, 0, 8),
    POLICY_FIELD(ombrix_receive_lease_ms, 60000, 3600000),
    POLICY_FIELD(kaldu_unavailable_cooldown_ms, 0, 300000),
    POLICY_FIELD(executor_poll_interval_ms, 1, 1000),
    POLICY_FIELD(convert_base_timeout_ms, 50, 120000),
    POLICY_FIELD(convert_tk1_per_coin_ms, 0, 1000),
    POLICY_FIELD(convert_tk2_per_coin_ms, 0, 1000),
    POLICY_FIELD(convert_timeout_cap_ms, 50, 120000),
    POLICY_FIELD(executor_early_finish_count, 0, 25),
};
#undef POLICY_FIELD

// The process-wide record. A function-local static is initialised once,
// thread-safely, on first use.
struct PolicyState {
  // Guards both fields below.
  std::mutex mutex;
  TimingPolicy policy;
  bool installed = false;
  // Readers that come before any install therefore find usable values, not zeros.
  PolicyState() { policy_defaults(&policy); }
};

PolicyState& state() {
  static PolicyState s;
  return s;
}

// Does nothing without a buffer, which is what makes messages optional for callers. Text too long
// for the buffer is cut and still terminated.
void set_message(char* message, size_t size, const char* text) {
  if (!message || size == 0) return;
  snprintf(message, size, "%s", text);
}

// Keeps the array index in range: -1 and 31 both become 0, while 30 stays as it is.
int clamp_op(int op) { return (op < 0 || op >= POLICY_OP_TOTAL) ? POLICY_OP_DEFAULT : op; }

}  // namespace

// Takes no lock, so the PolicyState constructor and the test reset can call it on the shared
// record. These values have to pass policy_validate themselves, since a record that changes just a
// few keys is validated whole.
void policy_defaults(TimingPolicy* out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  out->policy_schema_version = POLICY_SCHEMA_VERSION;
  out->generation = 1;
  for (const TimeoutRow& row : kTimeouts) out->attempt_timeout_ms[row.op] = row.default_ms;
  out->health_boot_deadline_ms = 10000;
  out->executor_early_finish_grace_ms = 500;
  out->make_change_early_finish_grace_ms = 2000;
  out->ombrix_upload_early_finish_grace_ms = 3000;
  out->ombrix_send_object_deadline_ms = 900000;
  out->ombrix_upload_chunk_bytes = 0;
  out->ombrix_upload_background_stripes = 1;
  out->ombrix_receive_lease_ms = 600000;
  out->kaldu_unavailable_cooldown_ms = 60000;
  out->executor_poll_interval_ms = 50;
  out->convert_base_timeout_ms = 5000;
  out->convert_tk1_per_coin_ms = 3;
  out->convert_tk2_per_coin_ms = 4;
  out->convert_timeout_cap_ms = 15000;
  out->executor_early_finish_count = 23;
}

void policy_get(TimingPolicy* out) {
  if (!out) return;
  PolicyState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  *out = s.policy;
}

CoreResult policy_install(const TimingPolicy* policy) {
  // Validation runs before the lock is taken, so readers wait only for the copy. It also turns
  // away a null policy, which makes the dereference below valid.
  if (policy_validate(policy, nullptr, 0) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  PolicyState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.policy = *policy;
  s.installed = true;
  return RESULT_SUCCESS;
}

bool policy_installed() {
  PolicyState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.installed;
}

CoreResult policy_validate(const TimingPolicy* policy, char* message, size_t message_size) {
  // Emptied first, so a success leaves no old text behind.
  set_message(message, message_size, "");
  if (!policy) {
    set_message(message, message_size, "policy is null");
    return RESULT_INVALID_PARAM;
  }
  if (policy->policy_schema_version != POLICY_SCHEMA_VERSION) {
    set_message(message, message_size, "unsupported policy schema version");
    return RESULT_INVALID_PARAM;
  }
  // The time-outs are checked before the other rules, so a bad one is the failure reported even
  // when later fields are wrong too.
  for (int op = 0; op < POLICY_OP_TOTAL; op++) {
    uint32_t lo, hi;
    policy_timeout_bounds(op, &lo, &hi);
    uint32_t v = policy->attempt_timeout_ms[op];
    if (v < lo || v > hi) {
      if (message && message_size) {
        snprintf(message, message_size, "%s must be between %u and %u ms", policy_timeout_key_name(op), lo, hi);
      }
      return RESULT_INVALID_PARAM;
    }
  }
  struct Rule {
    bool bad;
    const char* text;
  };
  const TimingPolicy& p = *policy;
  // Every condition is evaluated while the array is built, and the loop below reports the first
  // bad one, so the order here decides the message. Two rules go beyond the key parser's bounds: a
  // chunk size of 4096 parses but is refused here, and so is a convert base of 20000 with the cap
  // left at 15000, though each number is within its own range.
  const Rule rules[] = {
      {p.health_boot_deadline_ms < 1000 || p.health_boot_deadline_ms > 300000,
       "health_boot_deadline_ms must be between 1000 and 300000"},
      {p.executor_early_finish_count > 25, "executor_early_finish_count must be between 0 and 25"},
      {p.executor_early_finish_grace_ms > 30000, "executor_early_finish_grace_ms must be <= 30000"},
      {p.make_change_early_finish_grace_ms > 30000 || p.ombrix_upload_early_finish_grace_ms > 30000,
       "command early-finish grace must be <= 30000"},
      {p.kaldu_unavailable_cooldown_ms > 300000, "kaldu_unavailable_cooldown_ms must be <= 300000"},
      {p.ombrix_send_object_deadline_ms < 5000 || p.ombrix_send_object_deadline_ms > 3600000,
       "ombrix_send_object_deadline_ms must be between 5000 and 3600000"},
      {p.ombrix_upload_background_stripes > 8, "ombrix_upload_background_stripes must be between 0 and 8"},
      {p.ombrix_upload_chunk_bytes != 0 &&
           (p.ombrix_upload_chunk_bytes < 65536 || p.ombrix_upload_chunk_bytes > 67108864),
       "ombrix_upload_chunk_bytes must be 0 (auto) or between 65536 and 67108864"},
      {p.ombrix_receive_lease_ms < 60000 || p.ombrix_receive_lease_ms > 3600000,
       "ombrix_receive_lease_ms must be between 60000 and 3600000"},
      {p.executor_poll_interval_ms < 1 || p.executor_poll_interval_ms > 1000,
       "executor_poll_interval_ms must be between 1 and 1000"},
      {p.convert_base_timeout_ms < 50 || p.convert_timeout_cap_ms < p.convert_base_timeout_ms ||
           p.convert_timeout_cap_ms > 120000 || p.convert_tk1_per_coin_ms > 1000 || p.convert_tk2_per_coin_ms > 1000,
       "invalid convert timeout policy"},
  };
  for (const Rule& rule : rules) {
    if (rule.bad) {
      set_message(message, message_size, rule.text);
      return RESULT_INVALID_PARAM;
    }
  }
  return RESULT_SUCCESS;
}

uint32_t policy_timeout_ms(int op) {
  PolicyState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.policy.attempt_timeout_ms[clamp_op(op)];
}

const char* policy_timeout_key_name(int op) {
  for (const TimeoutRow& row : kTimeouts) {
    if (row.op == op) return row.key;
  }
  // Never null, so callers can print the result directly.
  return kTimeouts[POLICY_OP_DEFAULT].key;
}

void policy_timeout_bounds(int op, uint32_t* min_out, uint32_t* max_out) {
  if (min_out) *min_out = POLICY_TIMEOUT_MIN_MS;
  // Ping needs its own ceiling: its default of 600000 is above the 120000 that limits the others.
  if (max_out) *max_out = op == POLICY_OP_OMBRIX_PING ? POLICY_PING_TIMEOUT_MAX_MS : POLICY_TIMEOUT_MAX_MS;
}

int policy_parse_u32_range(const char* key, const char* value, uint32_t min, uint32_t max, uint32_t* out, char* message,
                           size_t message_size) {
  // A null or empty value fails here, and the loop is then skipped without reading it.
  bool ok = value && value[0];
  uint64_t v = 0;
  for (const char* c = value; ok && *c; c++) {
    // Digits only: a sign, a space or a unit as in "50ms" refuses the whole value. Leading zeros
    // pass, so "0050" is 50.
    if (*c < '0' || *c > '9') {
      ok = false;
      break;
    }
    // v is at most 4294967295 before this step, so the result is at most 42949672959 and fits
    // easily in 64 bits.
    v = v * 10 + static_cast<uint64_t>(*c - '0');
    if (v > UINT32_MAX) ok = false;  // stops before v can wrap
  }
  if (ok && (v < min || v > max)) ok = false;
  if (!ok) {
    if (message && message_size) {
      // Null pointers are replaced by empty text because printing null with %s is undefined.
      snprintf(message, message_size, "invalid %s=%s (expected %u..%u)", key ? key : "", value ? value : "", min, max);
    }
    return 0;
  }
  // Written only on success; a null out just checks the value.
  if (out) *out = static_cast<uint32_t>(v);
  return 1;
}

// Looks for the key in the alias, then the time-outs, then kFields, and keeps a pointer to the
// field with its bounds. For example, executor_poll_interval_ms is found in kFields with 1..1000:
// "250" is stored, while "2000" returns 0 with a message.
int policy_parse_key(TimingPolicy* policy, const char* key, const char* value, char* message, size_t message_size) {
  if (!policy || !key) return 0;
  uint32_t* field = nullptr;
  uint32_t lo = 0, hi = 0;
  // The alias and the full key write the same slot, so when both are offered the later one wins.
  if (strcmp(key, kDefaultTimeoutAlias) == 0) {
    field = &policy->attempt_timeout_ms[POLICY_OP_DEFAULT];
    policy_timeout_bounds(POLICY_OP_DEFAULT, &lo, &hi);
  }
  for (int op = 0; !field && op < POLICY_OP_TOTAL; op++) {
    if (strcmp(key, kTimeouts[op].key) == 0) {
      field = &policy->attempt_timeout_ms[kTimeouts[op].op];
      policy_timeout_bounds(kTimeouts[op].op, &lo, &hi);
    }
  }
  for (const FieldRow& row : kFields) {
    if (field) break;
    if (strcmp(key, row.key) == 0) {
      field = reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(policy) + row.offset);
      lo = row.min;
      hi = row.max;
    }
  }
  // Leaves before the message is touched. Both failures return 0, so a caller that wants to tell
  // an unknown key from a refused value must empty the message beforehand.
  if (!field) return 0;
  // Parsed into a local first, so a refused value leaves the field as it was.
  uint32_t v;
  if (!policy_parse_u32_range(key, value, lo, hi, &v, message, message_size)) return 0;
  *field = v;
  return 1;
}

#ifdef OMBRIX_FAILPOINTS
void policy_test_reset() {
  PolicyState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Reset in place under the lock, so other threads see either the old record or the full
  // defaults.
  policy_defaults(&s.policy);
  s.installed = false;
}
#endif
