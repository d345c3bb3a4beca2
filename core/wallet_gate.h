// The wallet write gate: the one process-wide lock that every change of a
// coin file passes. Ordinary writers enter it shared and run side by side;
// whole-wallet work (bulk encryption, loading the wallet password) enters it
// exclusively and runs alone. Entry also enforces the wallet encryption rule:
// while the wallets hold encrypted coin files no coin file changes unless the
// wallet session holds a confirmed key, and while the gate is frozen (core
// locked) no checked entry is let in at all.
//
// The gate asks the wallet session and the wallet registry, which live in a
// module above core, through hook tables the upper module installs at start.
// Until they are installed the session check fails closed (20) and no path
// counts as inside a wallet.
//
// Lock order: coin pipeline lock, then this gate, then the session's mutex.
// Nothing enters the gate while holding the session's mutex except through
// the bypass flag (the session's commit fence).
//
// Entries are re-entrant per thread: a thread leaves as often as it entered,
// on the same thread. Nested entries never wait.
#pragma once

#include <cstddef>

#include "core/result.h"

// The wallet session's authority token; defined by the session module. The
// gate only passes it back to the session's validity hook, never reads it.
struct T10Authority;

// What the gate asks of the wallet encryption session. Every member must be
// set for the table to count as installed. The hooks are called with the
// gate's mutex held, so they must not enter the gate.
struct WalletGateSessionHooks {
  int (*session_state)();  // 0 NO_KEY, 1 CANDIDATE, 2 ESTABLISHING, 3 CONFIRMED
  bool (*encrypted_cache_is_valid)();
  CoreResult (*refresh_encrypted_cache)();  // 0 when a complete scan refreshed the cache
  bool (*wallet_has_encrypted_files)();     // true also when the cache is not valid
  bool (*authority_is_valid)(const T10Authority* token);
};

// What the path test asks of the wallet registry. Registered paths are
// expected in resolved form (real path of the wallet folder).
struct WalletGateRegistryHooks {
  int (*count)();
  // Copies wallet `index` into out (NUL-terminated); false outside
  // 0..count-1 or when it does not fit.
  bool (*path_at)(int index, char* out, size_t size);
};

// Hook installation. The tables are not copied: they must stay alive until
// replaced (static tables). nullptr uninstalls.
void wallet_gate_set_session_hooks(const WalletGateSessionHooks* hooks);
void wallet_gate_set_registry_hooks(const WalletGateRegistryHooks* hooks);
// True when a session table with every member and a registry table are installed.
bool wallet_gate_hooks_installed();

// Registry questions for the guarded-path test (0 / false without hooks).
int wallet_gate_registry_count();
bool wallet_gate_registry_path_at(int index, char* out, size_t size);

// Entering and leaving. Each entry answers RESULT_SUCCESS when the calling
// thread is inside, else RESULT_LOCKED or RESULT_CANCELLED (the token is
// stale) and the thread is not inside. A token given at the outermost entry
// is held (not copied) until the outermost leave: it must outlive the hold.
CoreResult wallet_gate_enter_shared(const T10Authority* token);
CoreResult wallet_gate_enter_exclusive(const T10Authority* token);
// Waits for an empty gate and takes it with no frozen, session or token
// check. Only for loading the wallet password, which runs before the session
// is confirmed.
CoreResult wallet_gate_enter_exclusive_unchecked();
void wallet_gate_leave();

// The check rule alone, without entering: RESULT_SUCCESS or RESULT_LOCKED.
CoreResult wallet_gate_check();

// Freezing waits until no thread is inside, then sets or clears the flag.
// 16 (RESULT_BUSY) when the calling thread is itself inside: it would wait
// on itself forever.
CoreResult wallet_gate_set_frozen(bool on);

// The calling thread's nested entries skip every check while set. Set only
// by the session's commit fence while it holds the session's mutex.
void wallet_gate_set_bypass(bool on);
