// Per-send retry registry: in memory, how often each durable send has failed
// since start-up and when it may run again. The durable-send worker records
// every failure, asks whether a send is due before it picks it, and forgets
// a send once it is finished, given up or stopped. Nothing is stored: after
// a restart every send is due at once (its state record keeps the due time
// the user is shown), and the queue takes up its count from its state
// records at its next failure.
//
// Back-off after the n-th recorded failure: 60,000 ms shifted left by
// min(n - 1, 6), capped at 1,800,000 ms. The counter stops at 32.
//
// One process-wide list guarded by one mutex, held for each whole call; any
// thread may call. Times are platform_monotonic_ms() milliseconds.
#pragma once

#include <cstdint>

#include "core/result.h"

enum {
  SEND_RETRY_BASE_PAUSE_MS = 60000,
  SEND_RETRY_MAX_PAUSE_MS = 1800000,
  SEND_RETRY_MAX_SHIFT = 6,
  SEND_RETRY_MAX_ATTEMPTS = 32,
};

// The pause after the n-th failure (n at least 1; n < 1 counts as 1).
uint64_t send_retry_pause_ms(int32_t attempts);

// Records a failure at `now_ms`: creates the entry when missing, counts one
// more attempt (at most SEND_RETRY_MAX_ATTEMPTS) and sets the due time to
// now + pause. `pause_out` (optional) gets the pause, or 0 when nothing was
// recorded (missing GUID, no memory). Always RESULT_SUCCESS.
CoreResult send_retry_record_failure(const uint8_t guid[16], uint64_t now_ms, uint64_t* pause_out);
// Takes up the count of a send that failed `attempts` times before this
// process started (its stored records say so): a send without an entry gets
// one with that count (at most SEND_RETRY_MAX_ATTEMPTS), due at once; an
// existing entry is kept.
void send_retry_resume(const uint8_t guid[16], int32_t attempts);
// True when the send has no entry or now_ms >= its due time; false for a
// missing GUID.
bool send_retry_is_due(const uint8_t guid[16], uint64_t now_ms);
void send_retry_forget(const uint8_t guid[16]);
void send_retry_clear_all();
// Failures counted for the send (0 without an entry).
int32_t send_retry_attempts(const uint8_t guid[16]);
