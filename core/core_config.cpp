#include "core/core_config.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/atomic_file.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/units.h"

namespace {

// Built-in desktop values; the defaults file is written from them.
constexpr uint64_t kDefaultUploadFeePerMbUnits = 1000000;  // 0.01 TK per MiB
constexpr uint64_t kDefaultUploadWelfareBytes = UNITS_MIB;
constexpr uint32_t kDefaultPrebreakTarget = 20;
constexpr uint32_t kDefaultHylSyncIntervalMinutes = 60;

// Limits of the desktop keys.
constexpr uint64_t kMaxWelfareMib = 1048576;
constexpr uint64_t kMaxPrebreakTarget = 100000;
constexpr uint64_t kMaxInboxFeeTk = 1000000;
constexpr uint64_t kMinHylSyncInterval = 1;
constexpr uint64_t kMaxHylSyncInterval = 1440;

constexpr mode_t kConfigFileMode = 0600;

// Server-only and retired keys: skipped without a message. On disk.
constexpr const char* kIgnoredKeys[] = {
    "http_port",
    "debug_mode",
    "node_role",
    "policy_schema_version",
    "identity_email",
    "identity_first_name",
    "identity_last_name",
    "identity_description",
    "identity_class_name",
    "identity_sn",
    "identity_denomination",
    "identity_beacon_kaldu",
    "identity_secondary_beacon_kaldu",
    "node_keys_url",
    "myip_url",
    "ombrix_upload_locker_fee_tk",
    "ombrix_locker_funding_enabled",
    "hyl_sync_shards",
    "hyl_sync_page_size",
};

std::atomic<CoreConfigTimeoutHook> g_timeout_hook{nullptr};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A whole unsigned decimal: at least one digit, nothing else, no overflow.
bool parse_whole_u64(const char* text, uint64_t* out) {
  if (!text || !*text) return false;
  uint64_t v = 0;
  for (const char* c = text; *c; c++) {
    if (*c < '0' || *c > '9') return false;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(*c - '0'), &v)) {
      return false;
    }
  }
  *out = v;
  return true;
}

bool parse_whole_in_range(const char* text, uint64_t lo, uint64_t hi, uint64_t* out) {
  uint64_t v;
  if (!parse_whole_u64(text, &v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Only these exact lower-case texts turn a switch on.
uint8_t parse_switch(const char* text) {
  return (strcmp(text, "true") == 0 || strcmp(text, "1") == 0 || strcmp(text, "yes") == 0) ? 1 : 0;
}

struct ParseState {
  CoreConfig* config;
  TimingPolicy* policy;
  bool decimal_inbox_fee_seen;  // a valid ombrix_default_inbox_fee line was read
};

// Applies a desktop key. False when `key` is none.
bool apply_desktop_key(ParseState* st, const char* key, const char* value) {
  CoreConfig* c = st->config;
  uint64_t v;
  if (strcmp(key, "default_wallet") == 0) {
    if (*value) str_copy_trunc(c->default_wallet, value, sizeof c->default_wallet);
  } else if (strcmp(key, "payment_wallet") == 0) {
    if (strcmp(value, "Mail") == 0 || strcmp(value, "mail") == 0) {
      log_warn(LOG_GEN, "%s: payment_wallet=Mail is not allowed; keeping %s", CORE_CONFIG_FILE_NAME, c->payment_wallet);
    } else if (*value) {
      str_copy_trunc(c->payment_wallet, value, sizeof c->payment_wallet);
    }
  } else if (strcmp(key, "ombrix_upload_fee_per_mb") == 0) {
    if (units_parse(value, &v) == RESULT_SUCCESS) {
      c->upload_fee_per_mb_units = v;
    } else {
      log_warn(LOG_GEN, "%s: invalid ombrix_upload_fee_per_mb=%s; keeping default", CORE_CONFIG_FILE_NAME, value);
    }
  } else if (strcmp(key, "ombrix_upload_welfare_mb") == 0) {
    if (parse_whole_in_range(value, 0, kMaxWelfareMib, &v)) c->upload_welfare_bytes = v * UNITS_MIB;
  } else if (strcmp(key, "ombrix_prebreak_dn1_target") == 0) {
    if (parse_whole_in_range(value, 0, kMaxPrebreakTarget, &v)) c->prebreak_dn1_target = static_cast<uint32_t>(v);
  } else if (strcmp(key, "ombrix_prebreak_dn2_target") == 0) {
    if (parse_whole_in_range(value, 0, kMaxPrebreakTarget, &v)) c->prebreak_dn2_target = static_cast<uint32_t>(v);
  } else if (strcmp(key, "ombrix_default_inbox_fee") == 0) {
    if (units_parse(value, &v) == RESULT_SUCCESS) {
      c->default_inbox_fee_units = v;
      st->decimal_inbox_fee_seen = true;
    }
  } else if (strcmp(key, "ombrix_default_inbox_fee_tk") == 0) {
    if (parse_whole_in_range(value, 0, kMaxInboxFeeTk, &v)) c->default_inbox_fee_units = v * UNITS_PER_TK;
  } else if (strcmp(key, "ombrix_max_attachment_bytes") == 0) {
    if (parse_whole_u64(value, &v) && v != 0) c->max_attachment_bytes = v;
  } else if (strcmp(key, "ombrix_send_log_enabled") == 0) {
    c->send_log_enabled = parse_switch(value);
  } else if (strcmp(key, "hyl_sync_enabled") == 0) {
    c->hyl_sync_enabled = parse_switch(value);
  } else if (strcmp(key, "hyl_sync_interval_minutes") == 0) {
    if (parse_whole_in_range(value, kMinHylSyncInterval, kMaxHylSyncInterval, &v)) {
      c->hyl_sync_interval_minutes = static_cast<uint32_t>(v);
    }
  } else {
    return false;
  }
  return true;
}

void rtrim(char* s, const char* set) {
  size_t n = strlen(s);
  while (n > 0 && strchr(set, s[n - 1])) s[--n] = '\0';
}

// One line (or one CORE_CONFIG_LINE_MAX piece of a longer one), modified in place.
void parse_line(ParseState* st, char* line, int line_number) {
  if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') return;
  char* eq = strchr(line, '=');
  if (!eq) return;
  *eq = '\0';

  char* key = line;
  while (is_blank(*key)) key++;
  rtrim(key, " \t");

  char* value = eq + 1;
  // An inline comment starts at a '#' after a blank; a value that starts
  // with '#' is kept whole.
  for (char* p = value + 1; *value && *p; p++) {
    if (*p == '#' && is_blank(p[-1])) {
      *p = '\0';
      break;
    }
  }
  rtrim(value, " \t\r\n");
  while (is_blank(*value)) value++;
  if (!*key) return;

  CoreConfig* c = st->config;
  char reason[CORE_CONFIG_ERROR_SIZE] = "";
  if (policy_parse_key(st->policy, key, value, reason, sizeof reason)) {
    c->policy_keys++;
    return;
  }
  if (reason[0]) {
    char text[CORE_CONFIG_ERROR_SIZE + 32];
    snprintf(text, sizeof text, "line %d: %s", line_number, reason);
    str_copy_trunc(c->error_text, text, sizeof c->error_text);
    log_error(LOG_GEN, "Config: %s:%d: %s", CORE_CONFIG_FILE_NAME, line_number, reason);
    return;
  }

  // The decimal inbox fee wins over the whole-TK one whichever comes first.
  if (st->decimal_inbox_fee_seen && strcmp(key, "ombrix_default_inbox_fee_tk") == 0) {
    c->ignored_keys++;
    return;
  }
  for (const char* ignored : kIgnoredKeys) {
    if (strcmp(key, ignored) == 0) {
      c->ignored_keys++;
      return;
    }
  }
  if (apply_desktop_key(st, key, value)) {
    c->desktop_keys++;
    return;
  }
  c->ignored_keys++;
  log_debug(LOG_GEN, "Config: unknown key '%s' ignored", key);
}

void parse_stream(FILE* f, CoreConfig* config, TimingPolicy* policy) {
  ParseState st{config, policy, false};
  char line[CORE_CONFIG_LINE_MAX + 1];
  int line_number = 0;
  while (fgets(line, sizeof line, f)) {
    line_number++;
    parse_line(&st, line, line_number);
  }
  if (!ferror(f)) config->loaded = 1;
}

void appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n > 0) out->append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

void lines(std::string* out, std::initializer_list<const char*> texts) {
  for (const char* t : texts) {
    out->append(t);
    out->push_back('\n');
  }
}

// One documented key standing alone: its comment lines, "key=value", a blank line.
void key_block(std::string* out, std::initializer_list<const char*> comments, const char* key, const char* value) {
  lines(out, comments);
  appendf(out, "%s=%s\n\n", key, value);
}

void key_block(std::string* out, std::initializer_list<const char*> comments, const char* key, uint32_t value) {
  lines(out, comments);
  appendf(out, "%s=%u\n\n", key, value);
}

// The first-start file. Every value comes from the built-in records, so the
// file loads back to exactly the built-in configuration.
std::string default_text() {
  CoreConfig c;
  core_config_defaults(&c);
  TimingPolicy p;
  policy_defaults(&p);
  const std::string banner = "# " + std::string(75, '=');
  const std::string rule = "# " + std::string(75, '-');
  char amount[32];
  std::string s;

  lines(&s, {"# Ombrix configuration file (" CORE_CONFIG_FILE_NAME ")",
             "# Generated with built-in defaults on first start. Edit a value and",
             "# restart Ombrix to apply it. Lines starting with # are comments.",
             "# Server-only keys (http_port, node_role, identity_*) are not used by",
             "# the desktop and are ignored if present.", ""});
  lines(&s, {banner.c_str(), "# KALDU TIMING POLICY", banner.c_str()});
  key_block(&s,
            {"# All values are in milliseconds (ms) unless the key name says otherwise.",
             "# These control how long the program waits when talking to the 25 KALDU", "# servers.", "#",
             "# Most users never need to touch these. If KALDU calls are timing out on a",
             "# slow connection, raise kaldu_default_attempt_timeout_ms first; every",
             "# command that has no explicit value of its own inherits that default.", "#",
             "# \"attempt timeout\"  = how long ONE call to a single KALDU may wait.",
             "# \"boot deadline\"    = hard ceiling for the whole boot health check.",
             "# \"early finish\"     = return once this many of 25 KALDUs answer, then",
             "#                      wait \"grace\" ms for stragglers before cancelling.", "#",
             "# On startup the whole policy is validated. If any value is out of range",
             "# the program logs '" CORE_CONFIG_FILE_NAME ":<line>: <reason>' and keeps the built-in",
             "# policy; a bad edit will not silently take effect. The accepted range for",
             "# each key is shown in the comment beside it.", rule.c_str()},
            "policy_schema_version", p.policy_schema_version);

  lines(&s, {"# Per-command attempt timeouts. kaldu_default_* is the fallback for any",
             "# command without its own value. health_* apply only to the background", "# health checker."});
  for (int op = 0; op < POLICY_OP_TOTAL; op++) {
    uint32_t lo, hi;
    policy_timeout_bounds(op, &lo, &hi);
    appendf(&s, "%s=%u    # range %u..%u\n", policy_timeout_key_name(op), p.attempt_timeout_ms[op], lo, hi);
  }
  s.push_back('\n');

  key_block(&s, {"# Boot health check total deadline (range 1000..300000)."}, "health_boot_deadline_ms",
            p.health_boot_deadline_ms);

  lines(&s, {"# Executor early-finish: return after this many of 25 KALDUs reply",
             "# (range 0..25; 0 disables early finish), then wait 'grace' ms."});
  appendf(&s, "executor_early_finish_count=%u\n", p.executor_early_finish_count);
  appendf(&s, "executor_early_finish_grace_ms=%u    # range 0..30000\n", p.executor_early_finish_grace_ms);
  appendf(&s, "make_change_early_finish_grace_ms=%u    # range 0..30000\n", p.make_change_early_finish_grace_ms);
  appendf(&s, "ombrix_upload_early_finish_grace_ms=%u    # range 0..30000\n\n", p.ombrix_upload_early_finish_grace_ms);

  key_block(&s,
            {"# How long recently failed KALDUs are treated as unavailable",
             "# before being probed again (range 0..300000; 0 disables)."},
            "kaldu_unavailable_cooldown_ms", p.kaldu_unavailable_cooldown_ms);

  key_block(&s,
            {"# Let this many still-running stripes finish in the BACKGROUND",
             "# after the send is already deliverable, instead of cancelling",
             "# them. A send needs 8 of 9 stripes; the 9th is redundancy that",
             "# protects against later losing one. 1 = finish the 9th quietly",
             "# (recommended). 0 = cancel stragglers. Range 0..8."},
            "ombrix_upload_background_stripes", p.ombrix_upload_background_stripes);

  key_block(&s,
            {"# Object-transfer upload chunk size in BYTES (one PUT_RANGE).",
             "# 0 = use the size the server advertises (recommended).",
             "# A low-latency LAN does best with a large chunk (16777216); a",
             "# high-RTT or NAT-traversing link needs a smaller one (1048576).",
             "# Range 0, or 65536..67108864. Clamped to the server max."},
            "ombrix_upload_chunk_bytes", p.ombrix_upload_chunk_bytes);

  key_block(&s,
            {"# Ombrix stripe upload: give up on a file when NO stripe has made",
             "# progress for this long (inactivity, not total time; range 5000..3600000)."},
            "ombrix_send_object_deadline_ms", p.ombrix_send_object_deadline_ms);

  key_block(&s,
            {"# Ombrix durable receive-claim lease. An expired lease lets another",
             "# worker reclaim an interrupted download (range 60000..3600000)."},
            "ombrix_receive_lease_ms", p.ombrix_receive_lease_ms);

  key_block(&s, {"# How often the executor polls for completion (range 1..1000)."}, "executor_poll_interval_ms",
            p.executor_poll_interval_ms);

  lines(&s, {"# Convert command timeout = base + (per-coin * legacy coin count),",
             "# capped at convert_timeout_cap_ms. base/cap range 50..120000;", "# per-coin range 0..1000."});
  appendf(&s, "convert_base_timeout_ms=%u\n", p.convert_base_timeout_ms);
  appendf(&s, "convert_tk1_per_coin_ms=%u\n", p.convert_tk1_per_coin_ms);
  appendf(&s, "convert_tk2_per_coin_ms=%u\n", p.convert_tk2_per_coin_ms);
  appendf(&s, "convert_timeout_cap_ms=%u\n\n", p.convert_timeout_cap_ms);

  lines(&s, {banner.c_str(), "# WALLETS, FEES AND LIMITS", banner.c_str()});
  key_block(&s, {"# Wallet shown by default in the Wallet pane."}, "default_wallet", c.default_wallet);

  key_block(&s,
            {"# Wallet that pays Ombrix fees. The desktop always pays from Default;",
             "# any other value is rejected at start. Mail holds only the identity coin."},
            "payment_wallet", c.payment_wallet);

  lines(&s, {"# Ombrix size-based upload fees. Rate is decimal TK per MiB of",
             "# per-server stripe data; welfare is free MiB per server."});
  units_format(c.upload_fee_per_mb_units, amount, sizeof amount);
  appendf(&s, "ombrix_upload_fee_per_mb=%s\n", amount);
  appendf(&s, "ombrix_upload_welfare_mb=%llu\n\n", static_cast<unsigned long long>(c.upload_welfare_bytes / UNITS_MIB));

  lines(&s, {"# Number of 1-TK and 2-TK coins the fee pre-break keeps on hand."});
  appendf(&s, "ombrix_prebreak_dn1_target=%u\n", c.prebreak_dn1_target);
  appendf(&s, "ombrix_prebreak_dn2_target=%u\n\n", c.prebreak_dn2_target);

  lines(&s, {"# Largest single attachment in bytes. 0 = built-in limit."});
  appendf(&s, "ombrix_max_attachment_bytes=%llu\n\n", static_cast<unsigned long long>(c.max_attachment_bytes));

  lines(&s, {"# Inbox fee this mailbox asks senders to pay, in decimal TK (0 = free)."});
  units_format(c.default_inbox_fee_units, amount, sizeof amount);
  appendf(&s, "ombrix_default_inbox_fee=%s\n\n", amount);

  key_block(&s,
            {"# Per-send diagnostic log (Client_Data/send.log). Keeps a record of",
             "# every send that survives main.log rotation. true/false."},
            "ombrix_send_log_enabled", c.send_log_enabled ? "true" : "false");

  lines(&s, {"# HYL local directory differential sync: a background worker downloads",
             "# the user directory into hyl_local.db."});
  appendf(&s, "hyl_sync_enabled=%s\n", c.hyl_sync_enabled ? "true" : "false");
  appendf(&s, "hyl_sync_interval_minutes=%u    # range 5..1440\n", c.hyl_sync_interval_minutes);
  return s;
}

}  // namespace

void core_config_defaults(CoreConfig* out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  str_copy_trunc(out->default_wallet, CORE_CONFIG_DEFAULT_WALLET, sizeof out->default_wallet);
  str_copy_trunc(out->payment_wallet, CORE_CONFIG_DEFAULT_WALLET, sizeof out->payment_wallet);
  out->upload_fee_per_mb_units = kDefaultUploadFeePerMbUnits;
  out->upload_welfare_bytes = kDefaultUploadWelfareBytes;
  out->prebreak_dn1_target = kDefaultPrebreakTarget;
  out->prebreak_dn2_target = kDefaultPrebreakTarget;
  out->default_inbox_fee_units = 0;
  out->max_attachment_bytes = 0;
  out->send_log_enabled = 1;
  out->hyl_sync_enabled = 1;
  out->hyl_sync_interval_minutes = kDefaultHylSyncIntervalMinutes;
}

CoreResult bootstrap_wallets_dir(const char* data_dir) {
  if (!data_dir || !*data_dir) return RESULT_INVALID_PARAM;
  CoreResult rc = RESULT_SUCCESS;
  auto ensure = [&rc](const char* path) {
    if (file_io_exists(path) || file_io_make_dir(path, false) == RESULT_SUCCESS) return;
    log_error(LOG_GEN, "Bootstrap: cannot create %s (%s)", path, strerror(errno));
    rc = RESULT_FILE_ERROR;
  };
  ensure(data_dir);
  for (const char* name : {CORE_WALLETS_DIR_NAME, CORE_TASKS_DIR_NAME, CORE_OLD_LOGS_DIR_NAME}) {
    char path[PATHS_MAX + 1];
    if (path_join(path, sizeof path, data_dir, name) != 0) {
      log_error(LOG_GEN, "Bootstrap: cannot create %s (%s)", name, strerror(ENAMETOOLONG));
      rc = RESULT_FILE_ERROR;
      continue;
    }
    ensure(path);
  }
  return rc;
}

CoreResult core_config_write_default(const char* data_dir, int* created_out) {
  if (created_out) *created_out = 0;
  if (!data_dir || !*data_dir) return RESULT_INVALID_PARAM;
  char path[PATHS_MAX + 1];
  if (path_join(path, sizeof path, data_dir, CORE_CONFIG_FILE_NAME) != 0) {
    log_warn(LOG_GEN, "Config: cannot create default %s (%s)", CORE_CONFIG_FILE_NAME, strerror(ENAMETOOLONG));
    return RESULT_FILE_ERROR;
  }
  if (FILE* f = fopen(path, "r")) {
    fclose(f);
    return RESULT_SUCCESS;
  }
  const int open_errno = errno;
  // A file that exists but cannot be read is the user's: never replace it.
  struct stat st;
  if (lstat(path, &st) == 0 || errno != ENOENT) {
    log_warn(LOG_GEN, "Config: cannot read %s (%s); leaving it as it is", path, strerror(open_errno));
    return RESULT_FILE_ERROR;
  }
  const std::string text = default_text();
  char reason[CORE_MESSAGE_SIZE] = "";
  CoreResult rc = atomic_file_write(path, text.data(), text.size(), kConfigFileMode, reason, sizeof reason);
  if (rc != RESULT_SUCCESS && rc != RESULT_DURABILITY_UNCERTAIN) {
    log_warn(LOG_GEN, "Config: cannot create default %s (%s)", path, reason);
    return RESULT_FILE_ERROR;
  }
  if (rc == RESULT_DURABILITY_UNCERTAIN) {
    log_warn(LOG_GEN, "Config: write of default %s not confirmed on disk (%s)", path, reason);
  }
  log_info(LOG_GEN, "Config: created default %s", path);
  if (created_out) *created_out = 1;
  return rc;
}

void core_config_parse(const char* text, size_t length, CoreConfig* config, TimingPolicy* policy) {
  if (!config || !policy) return;
  core_config_defaults(config);
  if (!text || length == 0) {
    config->loaded = 1;
    return;
  }
  // Read through stdio so memory and files are cut into lines alike.
  FILE* f = fmemopen(const_cast<char*>(text), length, "r");
  if (!f) return;
  parse_stream(f, config, policy);
  fclose(f);
}

CoreResult core_config_load(const char* data_dir, CoreConfig* out) {
  if (!out) return RESULT_INVALID_PARAM;
  core_config_defaults(out);
  if (!data_dir || !*data_dir) return RESULT_INVALID_PARAM;
  char path[PATHS_MAX + 1];
  FILE* f = nullptr;
  if (path_join(path, sizeof path, data_dir, CORE_CONFIG_FILE_NAME) == 0) f = fopen(path, "r");
  if (!f) {
    log_info(LOG_GEN, "Config: %s not found; using defaults", CORE_CONFIG_FILE_NAME);
    return RESULT_NOT_FOUND;
  }
  // Keys the file leaves out keep the values in force.
  TimingPolicy working;
  policy_get(&working);
  parse_stream(f, out, &working);
  fclose(f);

  if (out->error_text[0]) {
    log_error(LOG_GEN, "Config: KALDU timeout policy NOT applied (%s)", out->error_text);
    return RESULT_INVALID_PARAM;
  }
  if (out->policy_keys >= 1) {
    if (working.generation == 0) working.generation = 1;
    char reason[CORE_CONFIG_ERROR_SIZE];
    if (policy_validate(&working, reason, sizeof reason) != RESULT_SUCCESS) {
      str_copy_trunc(out->error_text, reason, sizeof out->error_text);
      log_error(LOG_GEN, "Config: invalid timeout policy: %s", reason);
      return RESULT_INVALID_PARAM;
    }
    if (policy_install(&working) == RESULT_SUCCESS) {
      out->policy_published = 1;
      if (CoreConfigTimeoutHook hook = g_timeout_hook.load()) hook(working.attempt_timeout_ms[POLICY_OP_DEFAULT]);
    }
  }
  log_info(LOG_GEN, "Config: %s loaded (policy keys=%d%s, desktop keys=%u, ignored=%u)", CORE_CONFIG_FILE_NAME,
           out->policy_keys, out->policy_published ? " published" : "", out->desktop_keys, out->ignored_keys);
  return RESULT_SUCCESS;
}

void core_config_set_timeout_hook(CoreConfigTimeoutHook hook) { g_timeout_hook = hook; }
