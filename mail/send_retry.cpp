/*
 * Keeps one list entry per failed send, found by a linear GUID search, with its failure count and
 * next due time. Functions that touch the list lock g_mutex first and then go through find_entry,
 * except the full clear. A send without an entry counts as due with zero failures, so forgetting
 * one also resets its back-off. A count from an earlier run must be resumed before the next
 * failure is recorded, because resuming leaves an existing entry alone.
 */
#include "mail/send_retry.h"

#include <cstring>
#include <list>
#include <mutex>
#include <new>

#include "core/thread_annotations.h"

namespace {

struct SendRetryEntry {
  uint8_t guid[16];
  int32_t attempts;  // 1..SEND_RETRY_MAX_ATTEMPTS
  uint64_t due_ms;
};

Mutex g_mutex;
std::list<SendRetryEntry> g_entries OMBRIX_GUARDED_BY(g_mutex);  // newest first

// The iterator is valid only while the caller keeps holding g_mutex, since another thread could
// erase the entry.
std::list<SendRetryEntry>::iterator find_entry(const uint8_t guid[16]) OMBRIX_REQUIRES(g_mutex) {
  for (auto it = g_entries.begin(); it != g_entries.end(); ++it)
    if (memcmp(it->guid, guid, 16) == 0) return it;
  return g_entries.end();
}

}  // namespace

uint64_t send_retry_pause_ms(int32_t attempts) {
  int shift = attempts < 1 ? 0 : attempts - 1;
  // Clamping before the shift keeps it within the 64-bit width for any count. Five failures give
  // 60,000 << 4 = 960,000 ms; six give 1,920,000, cut to 1,800,000.
  if (shift > SEND_RETRY_MAX_SHIFT) shift = SEND_RETRY_MAX_SHIFT;
  uint64_t pause = static_cast<uint64_t>(SEND_RETRY_BASE_PAUSE_MS) << shift;
  const uint64_t cap = SEND_RETRY_MAX_PAUSE_MS;
  return pause > cap ? cap : pause;
}

CoreResult send_retry_record_failure(const uint8_t guid[16], uint64_t now_ms, uint64_t* pause_out) {
  if (pause_out) *pause_out = 0;
  if (!guid) return RESULT_SUCCESS;
  MutexLock hold(g_mutex);
  auto it = find_entry(guid);
  if (it == g_entries.end()) {
    try {
      SendRetryEntry fresh{};
      memcpy(fresh.guid, guid, 16);
      g_entries.push_front(fresh);
    } catch (const std::bad_alloc&) {
      return RESULT_SUCCESS;  // nothing recorded: the send stays due
    }
    it = g_entries.begin();
  }
  // A fresh entry starts at 0, so its first failure counts as 1 and pauses 60,000 ms.
  if (it->attempts < SEND_RETRY_MAX_ATTEMPTS) it->attempts++;
  const uint64_t pause = send_retry_pause_ms(it->attempts);
  it->due_ms = now_ms + pause;
  if (pause_out) *pause_out = pause;
  return RESULT_SUCCESS;
}

void send_retry_resume(const uint8_t guid[16], int32_t attempts) {
  if (!guid || attempts < 1) return;
  MutexLock hold(g_mutex);
  if (find_entry(guid) != g_entries.end()) return;
  try {
    // Zeroed due_ms makes the send due immediately. Resumed with 3, its next failure counts as the
    // fourth and pauses 480,000 ms.
    SendRetryEntry resumed{};
    memcpy(resumed.guid, guid, 16);
    resumed.attempts = attempts < SEND_RETRY_MAX_ATTEMPTS ? attempts : SEND_RETRY_MAX_ATTEMPTS;
    g_entries.push_front(resumed);  // due at once, as after any start
  } catch (const std::bad_alloc&) {
    // nothing resumed: the count begins again
  }
}

bool send_retry_is_due(const uint8_t guid[16], uint64_t now_ms) {
  if (!guid) return false;
  MutexLock hold(g_mutex);
  auto it = find_entry(guid);
  return it == g_entries.end() || now_ms >= it->due_ms;
}

void send_retry_forget(const uint8_t guid[16]) {
  if (!guid) return;
  MutexLock hold(g_mutex);
  auto it = find_entry(guid);
  if (it != g_entries.end()) g_entries.erase(it);
}

void send_retry_clear_all() {
  MutexLock hold(g_mutex);
  g_entries.clear();
}

int32_t send_retry_attempts(const uint8_t guid[16]) {
  if (!guid) return 0;
  MutexLock hold(g_mutex);
  auto it = find_entry(guid);
  return it == g_entries.end() ? 0 : it->attempts;
}
