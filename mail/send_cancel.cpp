/*
 * Finds ids by scanning a small fixed table and keeps two flags for each. Public functions check
 * the id before locking, so find_locked can compare it directly. A request reads the flag that a
 * marking check sets, and a check reads the flag that a request sets.
 */
#include "mail/send_cancel.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "core/thread_annotations.h"

namespace {

struct SendCancelEntry {
  char task_id[SEND_CANCEL_TASK_ID_SIZE];  // empty: a free entry
  uint8_t cancel_requested;
  uint8_t upload_started;
};

Mutex g_mutex;
SendCancelEntry g_table[SEND_CANCEL_SLOTS] OMBRIX_GUARDED_BY(g_mutex);

// A 63-byte id passes and a 64-byte one fails, which leaves room for the terminator that strcpy
// writes when registering.
bool valid_id(const char* id) { return id && id[0] && strnlen(id, SEND_CANCEL_TASK_ID_SIZE) < SEND_CANCEL_TASK_ID_SIZE; }

// The id's entry, or null; the caller holds the mutex and checked the id.
SendCancelEntry* find_locked(const char* id) OMBRIX_REQUIRES(g_mutex) {
  for (SendCancelEntry& e : g_table)
    if (e.task_id[0] && strcmp(e.task_id, id) == 0) return &e;
  return nullptr;
}

}  // namespace

void send_cancel_register(const char* task_id) {
  if (!valid_id(task_id)) return;
  MutexLock guard(g_mutex);
  SendCancelEntry* entry = find_locked(task_id);
  for (size_t i = 0; !entry && i < SEND_CANCEL_SLOTS; i++)
    if (!g_table[i].task_id[0]) {
      entry = &g_table[i];
      strcpy(entry->task_id, task_id);
    }
  if (!entry) return;
  // Reached for a reused entry too, so an old cancel cannot stop a new send with the same id.
  entry->cancel_requested = 0;
  entry->upload_started = 0;
}

void send_cancel_unregister(const char* task_id) {
  if (!valid_id(task_id)) return;
  MutexLock guard(g_mutex);
  if (SendCancelEntry* entry = find_locked(task_id)) memset(entry, 0, sizeof *entry);
}

bool send_cancel_is_registered(const char* task_id) {
  if (!valid_id(task_id)) return false;
  MutexLock guard(g_mutex);
  return find_locked(task_id) != nullptr;
}

int send_cancel_request(const char* task_id) {
  if (!valid_id(task_id)) return SEND_CANCEL_UNKNOWN;
  MutexLock guard(g_mutex);
  SendCancelEntry* entry = find_locked(task_id);
  if (!entry) return SEND_CANCEL_UNKNOWN;
  if (entry->upload_started) return SEND_CANCEL_TOO_LATE;
  entry->cancel_requested = 1;
  return SEND_CANCEL_RECORDED;
}

bool send_cancel_check(const char* task_id, bool mark_started) {
  if (!valid_id(task_id)) return false;
  MutexLock guard(g_mutex);
  SendCancelEntry* entry = find_locked(task_id);
  if (!entry) return false;
  // Tested before marking, so a cancelled send never gets upload_started.
  if (entry->cancel_requested) return true;
  if (mark_started) entry->upload_started = 1;
  return false;
}
