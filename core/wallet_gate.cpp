/*
 * Implements a shared/exclusive lock whose entries must also pass a policy check. An outermost
 * entry waits for room, applies the check and records itself under one hold of the mutex, so a
 * refused entry has nothing to undo. Nested entries change only the thread's own depth, and the
 * leave that brings it back to 0 frees the gate and wakes the waiters. Freezing waits on the same
 * condition variable until the gate is empty.
 */
#include "core/wallet_gate.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// Session states as the session numbers them.
enum : int { kNoKey = 0, kCandidate = 1, kEstablishing = 2, kConfirmed = 3 };

// Guards the two occupancy fields and g_frozen. It is dropped before an entry returns; the fields,
// not the mutex, keep the gate taken until the leave.
std::mutex g_mutex;
std::condition_variable g_cond;
int g_shared_count = 0;    // threads inside in shared mode (outermost entries)
bool g_exclusive = false;  // a thread is inside in exclusive mode
bool g_frozen = false;

// Read without g_mutex in several places, so the release store and acquire load make a table's
// contents visible along with its pointer.
std::atomic<const WalletGateSessionHooks*> g_session_hooks{nullptr};
std::atomic<const WalletGateRegistryHooks*> g_registry_hooks{nullptr};

// One thread's own record, so it needs no lock. A depth above 0 means the thread is inside;
// holds_exclusive and token describe its outermost entry.
struct ThreadGate {
  int depth = 0;
  bool holds_exclusive = false;
  bool bypass = false;
  const T10Authority* token = nullptr;
};
thread_local ThreadGate t_gate;

const WalletGateSessionHooks* session_hooks() {
  const WalletGateSessionHooks* h = g_session_hooks.load(std::memory_order_acquire);
  // A table with even one null member counts as missing, so callers can use each hook without
  // testing it.
  if (!h || !h->session_state || !h->encrypted_cache_is_valid || !h->refresh_encrypted_cache ||
      !h->wallet_has_encrypted_files || !h->authority_is_valid)
    return nullptr;
  return h;
}

// The check rule. Caller holds g_mutex.
CoreResult check_rule_locked() {
  if (g_frozen) return RESULT_LOCKED;
  const WalletGateSessionHooks* h = session_hooks();
  if (!h) return RESULT_LOCKED;  // no session yet: fail closed
  switch (h->session_state()) {
    case kConfirmed:
      return RESULT_SUCCESS;
    case kNoKey:
      if (!h->encrypted_cache_is_valid() && h->refresh_encrypted_cache() != RESULT_SUCCESS) return RESULT_LOCKED;
      // Asked again after the refresh, because the answer about encrypted files counts only when
      // it rests on a valid cache.
      if (!h->encrypted_cache_is_valid()) return RESULT_LOCKED;
      return h->wallet_has_encrypted_files() ? RESULT_LOCKED : RESULT_SUCCESS;
    default:  // CANDIDATE, ESTABLISHING, or a state this gate does not know
      return RESULT_LOCKED;
  }
}

CoreResult token_rule(const T10Authority* token) {
  const WalletGateSessionHooks* h = session_hooks();
  return h && h->authority_is_valid(token) ? RESULT_SUCCESS : RESULT_CANCELLED;
}

// A nested entry: never waits, never changes the outermost mode.
CoreResult enter_nested() {
  ThreadGate& t = t_gate;
  if (!t.bypass) {
    CoreResult r;
    // The token of the outermost entry decides; one passed to the nested call is ignored.
    if (t.token) {
      r = token_rule(t.token);
    } else {
      std::lock_guard<std::mutex> lock(g_mutex);
      r = check_rule_locked();
    }
    if (r != RESULT_SUCCESS) return r;
  }
  t.depth++;
  return RESULT_SUCCESS;
}

enum class Mode { kShared, kExclusive, kExclusiveUnchecked };

CoreResult enter(Mode mode, const T10Authority* token) {
  ThreadGate& t = t_gate;
  // Waiting here could never end: a thread inside in shared mode that asked for exclusive would
  // wait for its own count to reach 0.
  if (t.depth > 0) return enter_nested();

  std::unique_lock<std::mutex> lock(g_mutex);
  if (mode == Mode::kShared) {
    g_cond.wait(lock, [] { return !g_exclusive; });
  } else {
    g_cond.wait(lock, [] { return !g_exclusive && g_shared_count == 0; });
  }
  if (mode != Mode::kExclusiveUnchecked) {
    // Tested after the wait, since a freeze may have come meanwhile, and tested here because the
    // token rule does not look at g_frozen.
    if (g_frozen) return RESULT_LOCKED;
    CoreResult r = token ? token_rule(token) : check_rule_locked();
    if (r != RESULT_SUCCESS) return r;
  } else {
    token = nullptr;
  }
  if (mode == Mode::kShared) {
    g_shared_count++;
    t.holds_exclusive = false;
  } else {
    g_exclusive = true;
    t.holds_exclusive = true;
  }
  t.token = token;
  t.depth = 1;
  return RESULT_SUCCESS;
}

}  // namespace

void wallet_gate_set_session_hooks(const WalletGateSessionHooks* hooks) {
  g_session_hooks.store(hooks, std::memory_order_release);
}

bool wallet_gate_hooks_installed() {
  const WalletGateRegistryHooks* registry = g_registry_hooks.load(std::memory_order_acquire);
  return session_hooks() != nullptr && registry != nullptr && registry->count != nullptr && registry->path_at != nullptr;
}

void wallet_gate_set_registry_hooks(const WalletGateRegistryHooks* hooks) {
  g_registry_hooks.store(hooks, std::memory_order_release);
}

int wallet_gate_registry_count() {
  const WalletGateRegistryHooks* h = g_registry_hooks.load(std::memory_order_acquire);
  if (!h || !h->count || !h->path_at) return 0;
  int n = h->count();
  return n > 0 ? n : 0;
}

bool wallet_gate_registry_path_at(int index, char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = 0;
  const WalletGateRegistryHooks* h = g_registry_hooks.load(std::memory_order_acquire);
  if (!h || !h->count || !h->path_at) return false;
  return h->path_at(index, out, size);
}

CoreResult wallet_gate_enter_shared(const T10Authority* token) { return enter(Mode::kShared, token); }

CoreResult wallet_gate_enter_exclusive(const T10Authority* token) { return enter(Mode::kExclusive, token); }

CoreResult wallet_gate_enter_exclusive_unchecked() { return enter(Mode::kExclusiveUnchecked, nullptr); }

void wallet_gate_leave() {
  ThreadGate& t = t_gate;
  if (t.depth <= 0) return;
  if (--t.depth > 0) return;
  t.token = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (t.holds_exclusive) {
      g_exclusive = false;
      t.holds_exclusive = false;
    } else if (g_shared_count > 0) {
      g_shared_count--;
    }
  }
  // Waiters have different conditions, and one leave may admit several shared entries, so waking a
  // single thread could pick one that must keep waiting while others could go in.
  g_cond.notify_all();
}

CoreResult wallet_gate_check() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return check_rule_locked();
}

CoreResult wallet_gate_set_frozen(bool on) {
  if (t_gate.depth > 0) return RESULT_BUSY;
  std::unique_lock<std::mutex> lock(g_mutex);
  // Clearing waits for an empty gate too, so the flag never changes while a thread is inside.
  g_cond.wait(lock, [] { return !g_exclusive && g_shared_count == 0; });
  g_frozen = on;
  return RESULT_SUCCESS;
}

void wallet_gate_set_bypass(bool on) { t_gate.bypass = on; }
