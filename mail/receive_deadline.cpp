/*
 * Turns a message size into a time limit and keeps that limit per thread as an absolute monotonic
 * time. Setting a deadline stamps it with the current process-wide generation; a later bump makes
 * the stamp stale, so the next read on that thread gives 0 whatever time was left.
 */
#include "mail/receive_deadline.h"

#include <atomic>

#include "core/platform.h"

namespace {

std::atomic<uint64_t> g_generation{0};

struct ThreadDeadline {
  int64_t deadline_ms;  // monotonic; 0 = none
  uint64_t generation;
};
thread_local ThreadDeadline t_deadline{0, 0};

}  // namespace

uint32_t receive_deadline_for_size(uint64_t size_bytes) {
  uint64_t steps = size_bytes / RECEIVE_DEADLINE_STEP_BYTES;
  uint64_t cap_steps = (RECEIVE_DEADLINE_MAX_MS - RECEIVE_DEADLINE_BASE_MS) / RECEIVE_DEADLINE_PER_STEP_MS;
  // Tested before the multiplication: the cap is reached at (1,800,000 - 120,000) / 1,000 = 1,680
  // steps, so below it the narrowing cast loses nothing.
  if (steps >= cap_steps) return RECEIVE_DEADLINE_MAX_MS;
  return RECEIVE_DEADLINE_BASE_MS + static_cast<uint32_t>(steps) * RECEIVE_DEADLINE_PER_STEP_MS;
}

void receive_deadline_set(uint32_t ms) {
  if (ms == 0) ms = RECEIVE_DEADLINE_BASE_MS;
  t_deadline.generation = g_generation.load(std::memory_order_acquire);
  t_deadline.deadline_ms = platform_monotonic_ms() + ms;
}

void receive_deadline_clear() { t_deadline = ThreadDeadline{0, 0}; }

uint32_t receive_deadline_remaining_ms() {
  if (t_deadline.deadline_ms == 0) return RECEIVE_DEADLINE_NONE;
  if (g_generation.load(std::memory_order_acquire) != t_deadline.generation) return 0;
  int64_t left = t_deadline.deadline_ms - platform_monotonic_ms();
  if (left <= 0) return 0;
  if (left > static_cast<int64_t>(RECEIVE_DEADLINE_LEFT_MAX)) return RECEIVE_DEADLINE_LEFT_MAX;
  return static_cast<uint32_t>(left);
}

void receive_generation_bump() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

uint64_t receive_generation_current() { return g_generation.load(std::memory_order_acquire); }
