// The beacon's timestamps file: where each watched node's cursor and the
// beacon's last timestamp survive a restart ("global=N" and one "node=N"
// line per watched node), written atomically only once the tells it covers
// are durable; and the single-number file older versions kept.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/atomic_file.h"
#include "core/failpoint.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "mail/beacon_parts.h"
#include "mail/beacon_poller.h"
#include "mail/mail_db.h"

#ifdef OMBRIX_FAILPOINTS
namespace {
FailpointHook g_failpoint;
}  // namespace
void beacon_test_set_failpoint(void (*hook)(const char* point)) { failpoint_hook_set(&g_failpoint, hook); }
#define BEACON_FAILPOINT(point) failpoint_hook_pass(&g_failpoint, point)
#else
#define BEACON_FAILPOINT(point) ((void)0)
#endif

// ---- Timestamps file -------------------------------------------------------------------------------

namespace {

char* trim(char* s) {
  while (*s != '\0' && isspace(static_cast<unsigned char>(*s))) s++;
  size_t n = strlen(s);
  while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1]))) s[--n] = '\0';
  return s;
}

bool parse_u32(const char* s, uint32_t* out) {
  if (s == nullptr || *s == '\0') return false;
  uint64_t v = 0;
  for (const char* p = s; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

bool key_names_node(const char* key, unsigned node) {
  char plain[16], named[24];
  snprintf(plain, sizeof plain, "%u", node);
  snprintf(named, sizeof named, "kaldu%u", node);
  return strcmp(key, plain) == 0 || strcmp(key, named) == 0;
}

}  // namespace

CoreResult beacon_ts_load(const char* path, BeaconConfig* beacon) {
  if (path == nullptr || beacon == nullptr) return RESULT_INVALID_PARAM;
  {
    MutexLock lock(beacon->mutex);
    beacon_slots_reset_locked(beacon);
  }
  FILE* f = os_fopen(path, "r");
  if (f == nullptr) return RESULT_NOT_FOUND;
  bool have_global = false, any = false;
  uint32_t global = 0;
  bool have_node[BEACON_SLOTS] = {};
  uint32_t node_value[BEACON_SLOTS] = {};
  uint8_t nodes[BEACON_SLOTS];
  {
    MutexLock lock(beacon->mutex);
    nodes[0] = beacon->slots[0].node_index;
    nodes[1] = beacon->slots[1].node_index;
  }
  char line[128];
  while (fgets(line, sizeof line, f) != nullptr) {
    // A line longer than the buffer: drop the rest of it.
    if (strchr(line, '\n') == nullptr && !feof(f)) {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
    char* t = trim(line);
    if (*t == '\0' || *t == '#') continue;
    char* eq = strchr(t, '=');
    if (eq == nullptr) {
      uint32_t v = 0;
      if (parse_u32(t, &v)) {
        global = v;
        have_global = any = true;
      }
      break;
    }
    *eq = '\0';
    char* key = trim(t);
    uint32_t v = 0;
    if (!parse_u32(trim(eq + 1), &v)) continue;
    if (strcmp(key, "global") == 0 || strcmp(key, "last_tell_timestamp") == 0) {
      global = v;
      have_global = any = true;
    } else if (key_names_node(key, nodes[0])) {
      node_value[0] = v;
      have_node[0] = any = true;
    } else if (key_names_node(key, nodes[1])) {
      node_value[1] = v;
      have_node[1] = any = true;
    }
  }
  fclose(f);
  if (!any) return RESULT_NOT_FOUND;
  MutexLock lock(beacon->mutex);
  for (int i = 0; i < BEACON_SLOTS; i++)
    if (have_node[i]) beacon->slots[i].cursor = node_value[i];
  beacon->global_timestamp = std::max(beacon->global_timestamp, global);
  if (!have_node[0] && !have_node[1]) {
    beacon->slots[0].cursor = beacon->slots[1].cursor = global;
  } else if (have_global) {
    for (auto& s : beacon->slots)
      if (s.cursor == 0) s.cursor = global;
  }
  beacon->global_timestamp = std::max({beacon->global_timestamp, beacon->slots[0].cursor, beacon->slots[1].cursor});
  for (auto& s : beacon->slots)
    if (s.cursor != 0) s.cursor_set = 1;
  return RESULT_SUCCESS;
}

CoreResult beacon_ts_save(const char* path, BeaconConfig* beacon) {
  if (path == nullptr || beacon == nullptr) return RESULT_INVALID_PARAM;
  // Both pollers save: one at a time, so an older snapshot never lands last.
  static Mutex save_mutex;
  MutexLock saving(save_mutex);
  char text[256];
  {
    MutexLock lock(beacon->mutex);
    const uint32_t global = std::max({beacon->global_timestamp, beacon->slots[0].cursor, beacon->slots[1].cursor});
    snprintf(text, sizeof text, "global=%u\n%u=%u\n%u=%u\n", global, beacon->slots[0].node_index,
             beacon->slots[0].cursor, beacon->slots[1].node_index, beacon->slots[1].cursor);
  }
  // A cursor moves only after its batch was committed, so every tell these
  // cursors pass is committed by now; a power cut may still take such a
  // commit back until the log is synced. The cursors are read first: one that
  // moved after the sync could pass commits the sync did not cover.
  const CoreResult synced = ombrix_db_sync();
  if (synced != RESULT_SUCCESS) {
    log_error(LOG_GEN, "Beacon: stored notifications not durable (%s); timestamp state not saved to %s",
              core_result_name(synced), path);
    return RESULT_FILE_ERROR;
  }
  BEACON_FAILPOINT(BEACON_FAILPOINT_TS_WRITE);
  if (atomic_file_write(path, text, strlen(text), 0600, nullptr, 0) != RESULT_SUCCESS) {
    log_error(LOG_GEN, "Beacon: failed to save timestamp state to %s", path);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

CoreResult beacon_legacy_ts_read(const char* path, uint32_t* value) {
  if (path == nullptr || value == nullptr) return RESULT_INVALID_PARAM;
  *value = 0;
  FILE* f = os_fopen(path, "r");
  if (f == nullptr) return RESULT_NOT_FOUND;
  char line[64] = {};
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  return got && parse_u32(trim(line), value) ? RESULT_SUCCESS : RESULT_NOT_FOUND;
}

CoreResult beacon_legacy_ts_write(const char* path, uint32_t value) {
  if (path == nullptr) return RESULT_INVALID_PARAM;
  char text[16];
  snprintf(text, sizeof text, "%u", value);
  if (atomic_file_write(path, text, strlen(text), 0600, nullptr, 0) != RESULT_SUCCESS) {
    log_error(LOG_GEN, "Beacon: failed to save timestamp to %s", path);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}
