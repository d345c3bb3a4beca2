/*
 * Maps each wallet path to one slot mutex, so that threads funding the same wallet take turns
 * while others proceed. An acquire normalises the path, finds or claims a slot under the table
 * mutex, counts itself in, and only then blocks on the slot mutex. That count keeps the slot tied
 * to its wallet until release has unlocked the mutex and counted the thread out. Init publishes
 * the ready flag after the last mutex is made, and destroy withdraws it before the first one goes.
 */
#include "coins/funding_lock.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/fs_durable.h"
#include "core/log.h"

namespace {

enum : size_t { kWalletPathSize = 512 };  // at most 511 characters

// The table mutex guards `wallet`, `in_use` and `count` once the table is ready; `wallet` has a
// meaning only while `in_use` is set.
struct Slot {
  char wallet[kWalletPathSize];
  pthread_mutex_t mutex;
  bool mutex_ready;
  bool in_use;
  int count;  // threads holding or waiting for the slot
};

// Serialises init and destroy, so two first callers never both make the
// mutexes (a std::mutex needs no init of its own).
std::mutex g_init_mutex;
pthread_mutex_t g_table_mutex;
Slot g_slots[FUNDING_LOCK_SLOTS];
std::atomic<bool> g_ready{false};
std::atomic<int64_t> g_full_limit_ms{FUNDING_LOCK_FULL_LIMIT_MS};
#ifdef OMBRIX_FAILPOINTS
std::atomic<int> g_fail_slot_init{-1};
#endif

int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Resets the records without touching the mutexes, so those must be destroyed already or not yet
// made.
void clear_table() {
  for (Slot& s : g_slots) {
    s.wallet[0] = 0;
    s.mutex_ready = false;
    s.in_use = false;
    s.count = 0;
  }
}

// Slots are matched by strcmp, so different spellings of one path must become the same string
// first.
bool normalise_wallet(const char* wallet, char out[kWalletPathSize]) {
  if (!wallet || !wallet[0]) return false;
  int kind = 0;
  if (fs_normalize_in_data_root(wallet, out, kWalletPathSize, &kind) != RESULT_SUCCESS) return false;
  return kind == 1 && out[0] != 0;
}

int acquire(const char* wallet, bool wait) {
  char path[kWalletPathSize];
  if (!normalise_wallet(wallet, path)) return -1;
  // Before init the table mutex does not exist, so this check must come before locking it.
  if (!g_ready.load()) {
    log_error(LOG_GEN, "FUNDING-LOCK: acquire before init or after failed init");
    return -1;
  }
  const int64_t started = monotonic_ms();
  bool logged_full = false;
  for (;;) {
    pthread_mutex_lock(&g_table_mutex);
    // The scan goes on past a free slot because the wallet may sit in a later one; stopping early
    // could give one wallet two mutexes.
    int same = -1, free_slot = -1;
    for (int i = 0; i < FUNDING_LOCK_SLOTS; i++) {
      if (g_slots[i].in_use) {
        if (same < 0 && strcmp(g_slots[i].wallet, path) == 0) same = i;
      } else if (free_slot < 0) {
        free_slot = i;
      }
    }
    int slot = -1;
    if (same >= 0) {
      if (!wait) {
        pthread_mutex_unlock(&g_table_mutex);
        return -1;
      }
      slot = same;
      if (!g_slots[slot].mutex_ready) {
        if (g_slots[slot].count == 0) {
          g_slots[slot].in_use = false;
          g_slots[slot].wallet[0] = 0;
        }
        pthread_mutex_unlock(&g_table_mutex);
        log_error(LOG_GEN, "FUNDING-LOCK: slot %d mutex unavailable — fail closed", slot);
        return -1;
      }
      // Counted before the table mutex is dropped: with a holder and one waiter the count is 2,
      // and the holder's release leaves 1, so the slot is not given to another wallet.
      g_slots[slot].count++;
    } else if (free_slot >= 0) {
      slot = free_slot;
      if (!g_slots[slot].mutex_ready) {
        pthread_mutex_unlock(&g_table_mutex);
        log_error(LOG_GEN, "FUNDING-LOCK: slot %d mutex unavailable — fail closed", slot);
        return -1;
      }
      memcpy(g_slots[slot].wallet, path, sizeof path);
      g_slots[slot].in_use = true;
      g_slots[slot].count = 1;
    }
    pthread_mutex_unlock(&g_table_mutex);
    if (slot >= 0) {
      // This wait has no time limit; the limit below covers a full table only.
      pthread_mutex_lock(&g_slots[slot].mutex);
      log_info(LOG_GEN, "FUNDING-LOCK: acquired slot=%d wallet=%s", slot, path);
      return slot;
    }
    // Table full.
    if (!wait) return -1;
    const int64_t waited = monotonic_ms() - started;
    // In whole milliseconds this means at least the limit: with 60000, a wait of 59999 polls again
    // and 60000 gives up.
    if (waited > g_full_limit_ms.load() - 1) {
      log_error(LOG_GEN, "FUNDING-LOCK: table full for %llums; fail closed for %s", (unsigned long long)waited, path);
      return -1;
    }
    if (!logged_full) {
      log_warn(LOG_GEN, "FUNDING-LOCK: table full; waiting for free slot for %s", path);
      logged_full = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(FUNDING_LOCK_POLL_MS));
  }
}

}  // namespace

CoreResult funding_lock_init() {
  if (g_ready.load()) return RESULT_SUCCESS;
  std::lock_guard<std::mutex> once(g_init_mutex);
  // A caller that waited for the mutex may find the work done; initialising live mutexes again
  // would be undefined behaviour.
  if (g_ready.load()) return RESULT_SUCCESS;
  clear_table();
  if (pthread_mutex_init(&g_table_mutex, nullptr) != 0) {
    log_error(LOG_GEN, "FUNDING-LOCK: table mutex_init failed");
    return RESULT_ERROR;
  }
  for (int i = 0; i < FUNDING_LOCK_SLOTS; i++) {
    bool failed = pthread_mutex_init(&g_slots[i].mutex, nullptr) != 0;
#ifdef OMBRIX_FAILPOINTS
    if (!failed && g_fail_slot_init.load() == i) {
      // Undoes the real init, so slot i has no mutex, as after a true failure, and the rollback
      // destroys only the slots before it.
      pthread_mutex_destroy(&g_slots[i].mutex);
      failed = true;
    }
#endif
    if (failed) {
      log_error(LOG_GEN, "FUNDING-LOCK: slot %d mutex_init failed — rolling back", i);
      for (int j = 0; j < i; j++) pthread_mutex_destroy(&g_slots[j].mutex);
      pthread_mutex_destroy(&g_table_mutex);
      clear_table();
      return RESULT_ERROR;
    }
    g_slots[i].mutex_ready = true;
  }
  g_ready.store(true);
  log_info(LOG_GEN, "FUNDING-LOCK: initialized %d per-wallet slots", (int)FUNDING_LOCK_SLOTS);
  return RESULT_SUCCESS;
}

void funding_lock_destroy() {
  std::lock_guard<std::mutex> once(g_init_mutex);
  // The exchange makes a repeated destroy, or one without init, do nothing.
  if (!g_ready.exchange(false)) return;
  for (Slot& s : g_slots) {
    if (s.mutex_ready) pthread_mutex_destroy(&s.mutex);
  }
  pthread_mutex_destroy(&g_table_mutex);
  clear_table();
}

bool funding_lock_is_ready() { return g_ready.load(); }

int funding_lock_acquire(const char* wallet) { return acquire(wallet, true); }

int funding_lock_try(const char* wallet) { return acquire(wallet, false); }

void funding_lock_release(int slot, const char* wallet) {
  // An index of -1 from a failed acquire is ignored here.
  if (slot < 0 || slot >= FUNDING_LOCK_SLOTS || !g_ready.load()) return;
  if (!g_slots[slot].mutex_ready) return;
  // Must run on the thread that locked it. Unlocking before the count drops means that a slot
  // marked free has its mutex unlocked already.
  pthread_mutex_unlock(&g_slots[slot].mutex);
  pthread_mutex_lock(&g_table_mutex);
  if (g_slots[slot].count > 0) g_slots[slot].count--;
  if (g_slots[slot].count == 0) {
    g_slots[slot].in_use = false;
    g_slots[slot].wallet[0] = 0;
  }
  pthread_mutex_unlock(&g_table_mutex);
  log_info(LOG_GEN, "FUNDING-LOCK: released slot=%d wallet=%s", slot, wallet ? wallet : "?");
}

#ifdef OMBRIX_FAILPOINTS
void funding_lock_test_set_full_limit_ms(int64_t limit_ms) {
  g_full_limit_ms.store(limit_ms > 0 ? limit_ms : (int64_t)FUNDING_LOCK_FULL_LIMIT_MS);
}
void funding_lock_test_fail_slot_init(int slot) { g_fail_slot_init.store(slot); }
#endif
