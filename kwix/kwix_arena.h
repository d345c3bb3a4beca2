// The KWIX document arena: a chain of memory blocks from which every decode,
// display build and encode takes its memory by 8-byte-aligned bump
// allocation. Nothing is freed singly; everything a decoded document points at
// dies with kwix_arena_free. An arena belongs to one thread at a time.
//
// A growing arena never holds more than `max_bytes` of heap data (256 MiB
// after kwix_arena_init), so a small hostile document cannot make a decode
// allocate without bound: a request past the cap fails like any arena failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kwix/kwix_status.h"

// Heap data one growing arena may hold in all (bytes).
constexpr uint64_t KWIX_ARENA_MAX_BYTES = 256ull << 20;

struct KwixArenaBlock {
  KwixArenaBlock* next;
  uint64_t capacity;  // bytes of the data area
  uint64_t used;      // bytes handed out, alignment padding included
  uint8_t* data;
  int32_t owned;  // 1: heap block (header and data are one allocation); 0: caller buffer
};

struct KwixArena {
  KwixArenaBlock* first;
  KwixArenaBlock* current;
  KwixArenaBlock embedded;  // header of the caller buffer in kwix_arena_init_buffer
  int32_t may_grow;
  uint64_t heap_bytes;  // data capacity of all owned blocks
  uint64_t max_bytes;   // cap on heap_bytes; a caller may lower it after init
};

// Setup and teardown
// One heap block of `size` data bytes (1 when 0); KWIX_BAD_ARGUMENT for a null
// arena, KWIX_OOM when the heap refuses or the size is above the cap.
KwixStatus kwix_arena_init(KwixArena* arena, size_t size);
// Runs over the caller's buffer, which must outlive the arena; never grows
// and never calls the heap.
void kwix_arena_init_buffer(KwixArena* arena, void* buffer, size_t size);
// Frees every owned block and clears the arena. Safe on a null arena.
void kwix_arena_free(KwixArena* arena);
// Keeps the memory but forgets every allocation.
void kwix_arena_reset(KwixArena* arena);

// Allocation
// `n` bytes (at least 1), aligned to 8; null when the arena cannot supply them.
void* kwix_arena_alloc(KwixArena* arena, size_t n);
// count * size zero-filled bytes; null also when the product overflows.
void* kwix_arena_alloc_zeroed(KwixArena* arena, size_t count, size_t size);
// Number of blocks chained after `first` (0 for null or a lone block).
size_t kwix_arena_block_count(const KwixArenaBlock* first);

// Warning lists kept in an arena: 8 entries first, doubled, never above
// KWIX_MAX_WARNINGS; a code past the cap is dropped and still answers KWIX_OK.
struct KwixWarnings {
  uint16_t* codes;
  uint32_t count;
  uint32_t capacity;
};
// KWIX_OK, KWIX_OOM when the arena cannot grow the list, KWIX_BAD_ARGUMENT for
// null arguments.
KwixStatus kwix_warnings_add(KwixWarnings* list, KwixArena* arena, uint16_t code);

// Grows an arena array of `elem_size`-byte elements to hold one more than
// `count`: starts at `first_capacity`, doubles, copies the old contents. Null
// when the arena fails or the size overflows. Used by every parser's lists.
void* kwix_arena_grow(KwixArena* arena, void* array, uint32_t count, uint32_t* capacity, size_t elem_size,
                      uint32_t first_capacity);
