// The funding lock: serialises all locker funding of one wallet. A fixed
// table of 16 slots, each naming a wallet (its path normalised inside the data
// root) and owning a mutex. A slot is taken by the first thread that asks for
// its wallet and freed when the last thread that held or waited for it lets
// go. The table mutex guards the slot records only; it is never held while
// waiting for a slot.
//
// Not re-entrant: a thread that holds a wallet's slot must not acquire it
// again. Any thread.
#pragma once

#include <cstdint>

#include "core/result.h"

enum : int { FUNDING_LOCK_SLOTS = 16 };
// How long a waiting acquire polls a full table before it fails closed, and
// how often it looks.
enum : int64_t { FUNDING_LOCK_FULL_LIMIT_MS = 60000, FUNDING_LOCK_POLL_MS = 50 };

// RESULT_SUCCESS, also when already initialised; RESULT_ERROR when a mutex cannot be made (nothing
// left behind).
CoreResult funding_lock_init();
// Destroys the slot mutexes and the table mutex; the table is then not ready.
// Call only when no thread holds or waits for a slot.
void funding_lock_destroy();
bool funding_lock_is_ready();

// The slot index 0..15, waiting for the wallet's holder and, while the table
// is full, polling for up to FUNDING_LOCK_FULL_LIMIT_MS. -1 for a missing
// wallet path, one that cannot be normalised inside the data root, a table
// that is not ready, or a full table past the limit (fail closed).
int funding_lock_acquire(const char* wallet);
// The same without waiting: -1 at once when the wallet is held or the table
// is full.
int funding_lock_try(const char* wallet);
// Releases a slot the caller holds. `wallet` is only for the log (null: "?").
void funding_lock_release(int slot, const char* wallet);

#ifdef OMBRIX_FAILPOINTS
// Test builds only. Replaces the full-table limit (milliseconds; 0 restores
// FUNDING_LOCK_FULL_LIMIT_MS).
void funding_lock_test_set_full_limit_ms(int64_t limit_ms);
// Makes slot `slot`'s mutex initialisation fail at the next funding_lock_init
// (-1 disarms).
void funding_lock_test_fail_slot_init(int slot);
#endif
