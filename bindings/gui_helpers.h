// Small helpers that the bindings and the whole GUI share: a bounded string
// copy, a bump-allocated byte arena, a millisecond sleep, the two printers of
// coin amounts in TK, the class-word printer of a mailbox address, the byte
// size printer and the two fixed texts of the help pane.
//
// These stand beside the core's strict forms (core/amount_text.h,
// core/mail_address.h), not in their place: the printers here group digits
// and print any serial and class the GUI holds. No state; any thread may call.
// Every text written is terminated.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Bounded copy

enum : int {
  STR_COPY_DONE = 0,
  STR_COPY_NO_ROOM = 1,  // null destination or size 0: nothing written
  STR_COPY_CUT = 4,
};

// Copies `source` (null reads as "") into destination[size]: whole with its
// terminator (STR_COPY_DONE), or its first size - 1 bytes and a terminator
// (STR_COPY_CUT). Never allocates.
int str_copy_bounded(char* destination, size_t size, const char* source);

// ---------------------------------------------------------------------------
// Byte arena: scratch memory handed out in 8-byte-aligned blocks and reclaimed
// all at once. Not locked: one thread at a time.

struct ByteArena {
  uint8_t* data;  // owned
  size_t capacity;
  size_t used;
};

// A new arena of `capacity` bytes; null for capacity 0 or when memory runs out.
ByteArena* arena_create(size_t capacity);
// The next block of `count` bytes rounded up to a multiple of 8; null for a
// null arena, a count of 0 or a block that does not fit. Blocks live until
// the next reset or destroy.
void* arena_alloc(ByteArena* arena, size_t count);
void arena_reset(ByteArena* arena);    // null: nothing
void arena_destroy(ByteArena* arena);  // null: nothing

// ---------------------------------------------------------------------------
// Sleep

// One sleep of `ms` milliseconds; 0 or less returns at once; an interrupted
// sleep is not resumed.
void sleep_ms(int32_t ms);

// ---------------------------------------------------------------------------
// Amounts and addresses

// Units (100,000,000 to one TK) with grouped whole TK and the fraction without
// trailing zeros: "1,234,567,890.12345678", "-0.00000005", "0". Cut to the
// buffer; nothing for a null buffer or size 0.
void tk_format_units(char* buffer, size_t size, int64_t units);
// An amount in TK, rounded half away from zero to whole units (beyond
// +-9e18 units saturated there), printed as tk_format_units; NaN prints an
// en dash alone.
void tk_format_amount(char* buffer, size_t size, double tk);
// The class-word form of (serial, class index 0..5): the low 24 bits as one
// to three dotted byte values, "@" and the class word; another class index
// prints no class part. Whole pieces only, with one byte beyond the
// terminator kept free. Nothing for a null buffer or size 0.
void mailbox_address_format(uint32_t serial_number, int32_t class_index, char* buffer, size_t size);

// ---------------------------------------------------------------------------
// Sizes

// A byte count in powers of 1,024, labelled as such: "%lld B" below 1,024
// (negative counts included), "%.0f KiB" up to 1,048,575, "%.1f MiB" above.
// Cut to the buffer; nothing for a null buffer or size 0.
void byte_size_format(int64_t bytes, char* buffer, size_t size);

// ---------------------------------------------------------------------------
// Help texts (static, live for the process)

const char* app_about_text();
const char* app_privacy_text();
