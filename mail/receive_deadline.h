// The receive deadline: how long the receive of one message may take. Each
// receiving thread sets, reads and clears its own deadline; a process-wide
// receive generation, bumped when the beacon stops, voids every thread's
// deadline at once without taking any lock.
//
// Times are monotonic milliseconds (platform_monotonic_ms).
#pragma once

#include <cstdint>

enum : uint32_t {
  RECEIVE_DEADLINE_BASE_MS = 120000,    // also the default of receive_deadline_set(0)
  RECEIVE_DEADLINE_PER_STEP_MS = 1000,  // for every full step of the size
  RECEIVE_DEADLINE_STEP_BYTES = 65536,
  RECEIVE_DEADLINE_MAX_MS = 1800000,
  RECEIVE_DEADLINE_NONE = 0xFFFFFFFFu,  // no deadline set on this thread
  RECEIVE_DEADLINE_LEFT_MAX = 0xFFFFFFFEu,
};

// 120,000 + 1,000 per full 64 KiB of `size_bytes`, at most 1,800,000.
uint32_t receive_deadline_for_size(uint64_t size_bytes);

// The calling thread's deadline becomes now + ms (120,000 for 0), tied to
// the current receive generation.
void receive_deadline_set(uint32_t ms);
void receive_deadline_clear();
// RECEIVE_DEADLINE_NONE without a deadline; 0 once it passed or the
// generation moved since it was set; else the ms left, at most 0xFFFFFFFE.
uint32_t receive_deadline_remaining_ms();

// Voids every thread's deadline (atomic; any thread).
void receive_generation_bump();
uint64_t receive_generation_current();
