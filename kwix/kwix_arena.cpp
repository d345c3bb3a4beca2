/*
 * Hands out 8-byte-aligned memory from a chain of blocks by moving a block's used count forward.
 * An allocation tries the current block, then those after it, and appends a heap block only when
 * may_grow is set and the byte cap leaves room. Growable arrays and warning lists sit on top and
 * copy themselves into fresh arena memory as they grow. An init function must run first, and
 * pointers handed out earlier must not be used after a reset or free.
 */
#include "kwix/kwix_arena.h"

#include <cstdlib>
#include <cstring>

namespace {

// Serves n bytes from one block when they fit after aligning its first free
// byte to 8; null otherwise.
void* block_take(KwixArenaBlock* block, size_t n) {
  if (!block || !block->data) return nullptr;
  uintptr_t free_at = (uintptr_t)block->data + block->used;
  uintptr_t aligned = (free_at + 7u) & ~(uintptr_t)7u;
  uint64_t pad = aligned - free_at;
  // Both subtractions are unsigned, so each is guarded first: used against capacity here, then pad
  // against left. With an aligned data area and used at 1, pad is 7, and taking 3 bytes leaves
  // used at 11.
  if (block->used > block->capacity) return nullptr;
  uint64_t left = block->capacity - block->used;
  if (pad > left || n > left - pad) return nullptr;
  block->used += pad + n;
  return (void*)aligned;
}

KwixArenaBlock* block_new(uint64_t capacity) {
  if (capacity > SIZE_MAX - sizeof(KwixArenaBlock)) return nullptr;
  void* mem = std::malloc(sizeof(KwixArenaBlock) + (size_t)capacity);
  if (!mem) return nullptr;
  KwixArenaBlock* block = (KwixArenaBlock*)mem;
  block->next = nullptr;
  block->capacity = capacity;
  block->used = 0;
  block->data = (uint8_t*)mem + sizeof(KwixArenaBlock);
  block->owned = 1;
  return block;
}

}  // namespace

KwixStatus kwix_arena_init(KwixArena* arena, size_t size) {
  if (!arena) return KWIX_BAD_ARGUMENT;
  // Cleared before the size checks, so after KWIX_OOM the arena has no blocks and allocations from
  // it return null.
  std::memset(arena, 0, sizeof(*arena));
  arena->max_bytes = KWIX_ARENA_MAX_BYTES;
  uint64_t capacity = size == 0 ? 1 : (uint64_t)size;
  if (capacity > arena->max_bytes) return KWIX_OOM;
  KwixArenaBlock* block = block_new(capacity);
  if (!block) return KWIX_OOM;
  arena->first = arena->current = block;
  arena->heap_bytes = capacity;
  arena->may_grow = 1;
  return KWIX_OK;
}

void kwix_arena_init_buffer(KwixArena* arena, void* buffer, size_t size) {
  if (!arena) return;
  std::memset(arena, 0, sizeof(*arena));
  if (buffer && size) {
    arena->embedded.capacity = size;
    arena->embedded.data = (uint8_t*)buffer;
    arena->embedded.owned = 0;
    // These point into the arena itself, so a KwixArena copied by value would still use the header
    // inside the original.
    arena->first = arena->current = &arena->embedded;
  }
}

void kwix_arena_free(KwixArena* arena) {
  if (!arena) return;
  KwixArenaBlock* block = arena->first;
  while (block) {
    KwixArenaBlock* next = block->next;
    if (block->owned) std::free(block);
    block = next;
  }
  std::memset(arena, 0, sizeof(*arena));
}

void kwix_arena_reset(KwixArena* arena) {
  if (!arena) return;
  // heap_bytes stays as it is, because the kept blocks still count toward the cap.
  for (KwixArenaBlock* b = arena->first; b; b = b->next) b->used = 0;
  arena->current = arena->first;
}

void* kwix_arena_alloc(KwixArena* arena, size_t n) {
  if (!arena || !arena->current) return nullptr;
  if (n == 0) n = 1;
  if (void* p = block_take(arena->current, n)) return p;
  if (!arena->may_grow) return nullptr;
  KwixArenaBlock* last = arena->current;
  // After a reset, emptied blocks may follow current. The walk leaves last on the tail, so
  // appending there cannot cut off kept blocks.
  for (KwixArenaBlock* b = arena->current->next; b; b = b->next) {
    if (void* p = block_take(b, n)) {
      arena->current = b;
      return p;
    }
    last = b;
  }
  // A request whose size rounded up to 8 overflows gets nothing.
  if (n > SIZE_MAX - 7) return nullptr;
  // Seven spare bytes cover the worst padding, so the final block_take fits. For n = 40 after a
  // 16-byte block, need is 47 and capacity goes 16, 32, 64.
  uint64_t need = (uint64_t)n + 7;
  uint64_t capacity = last->capacity;
  if (capacity == 0) capacity = 256;
  while (capacity < need) {
    if (capacity > UINT64_MAX / 2) return nullptr;
    capacity *= 2;
  }
  // Keep the whole arena under its cap: a doubled block that would pass it
  // shrinks to what is left, as long as the request itself still fits.
  if (arena->heap_bytes > arena->max_bytes) return nullptr;
  uint64_t room = arena->max_bytes - arena->heap_bytes;
  if (need > room) return nullptr;
  if (capacity > room) capacity = room;
  KwixArenaBlock* block = block_new(capacity);
  if (!block) return nullptr;
  last->next = block;
  arena->heap_bytes += capacity;
  arena->current = block;
  return block_take(block, n);
}

void* kwix_arena_alloc_zeroed(KwixArena* arena, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  size_t n = count * size;
  void* p = kwix_arena_alloc(arena, n);
  if (p) std::memset(p, 0, n == 0 ? 1 : n);
  return p;
}

size_t kwix_arena_block_count(const KwixArenaBlock* first) {
  size_t n = 0;
  if (!first) return 0;
  for (const KwixArenaBlock* b = first->next; b; b = b->next) ++n;
  return n;
}

void* kwix_arena_grow(KwixArena* arena, void* array, uint32_t count, uint32_t* capacity, size_t elem_size,
                      uint32_t first_capacity) {
  if (!capacity) return nullptr;
  if (array && count < *capacity) return array;
  uint64_t next = *capacity == 0 || !array ? first_capacity : (uint64_t)*capacity * 2;
  while (next <= count) next *= 2;
  if (next > UINT32_MAX || (elem_size && next > SIZE_MAX / elem_size)) return nullptr;
  void* grown = kwix_arena_alloc(arena, (size_t)next * elem_size);
  // On failure *capacity and the old array are unchanged, so the caller's list still holds.
  if (!grown) return nullptr;
  // The old array is not reclaimed until reset or free.
  if (array && count) std::memcpy(grown, array, (size_t)count * elem_size);
  *capacity = (uint32_t)next;
  return grown;
}

KwixStatus kwix_warnings_add(KwixWarnings* list, KwixArena* arena, uint16_t code) {
  if (!list || !arena) return KWIX_BAD_ARGUMENT;
  // Tested before growing, so a full list takes no more arena memory.
  if (list->count >= KWIX_MAX_WARNINGS) return KWIX_OK;
  uint16_t* codes = (uint16_t*)kwix_arena_grow(arena, list->codes, list->count, &list->capacity, sizeof(uint16_t), 8);
  if (!codes) return KWIX_OOM;
  list->codes = codes;
  list->codes[list->count++] = code;
  return KWIX_OK;
}
