/*
 * Keeps a bounded first-in, first-out queue in a fixed slot array: a push writes at one index, a
 * drain copies out from the other. The count tells a full ring from an empty one, since the two
 * indexes are equal in both cases. Once its arguments pass, each ring function holds the ring's
 * lock to its end.
 */
#include "gui/ui_event.h"

#include <SDL.h>

#include <cstring>

#include "bindings/core_ops.h"

void ui_event_ring_clear(UiEventRing* ring) {
  if (!ring) return;
  MutexLock hold(ring->lock);
  ring->read_index = 0;
  ring->write_index = 0;
  ring->count = 0;
  std::memset(static_cast<void*>(ring->slots), 0, sizeof ring->slots);
  ring->wake_system = nullptr;
  ring->wake_type = 0;
}

int32_t ui_event_ring_push(UiEventRing* ring, const UiEvent* event) {
  if (!ring || !event) return CORE_CODE_REFUSED;
  MutexLock hold(ring->lock);
  if (ring->count >= UI_EVENT_RING_SIZE) return CORE_CODE_NO_MEMORY;
  ring->slots[ring->write_index] = *event;
  // Slot 31 is followed by slot 0: (31 + 1) % 32 = 0.
  ring->write_index = (ring->write_index + 1) % UI_EVENT_RING_SIZE;
  ring->count++;
  return CORE_CODE_DONE;
}

int32_t ui_event_ring_drain(UiEventRing* ring, UiEvent* out, int32_t max) {
  if (!ring || !out || max <= 0) return 0;
  MutexLock hold(ring->lock);
  int32_t moved = 0;
  while (moved < max && ring->count > 0) {
    out[moved++] = ring->slots[ring->read_index];
    ring->read_index = (ring->read_index + 1) % UI_EVENT_RING_SIZE;
    ring->count--;
  }
  return moved;
}

void ui_event_ring_set_wake(UiEventRing* ring, JobSystem* system, uint32_t wake_type) {
  if (!ring) return;
  MutexLock hold(ring->lock);
  ring->wake_system = system;
  ring->wake_type = system ? wake_type : 0;
}

void ui_event_wake_push(uint32_t wake_type) {
  if (wake_type == 0) return;
  SDL_Event wake;
  std::memset(&wake, 0, sizeof wake);
  wake.type = wake_type;
  SDL_PushEvent(&wake);
}
