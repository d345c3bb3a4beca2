// The in-process binding's own state: the desktop context its operations
// work on, the last failure text, the GUIDs behind the message ids it handed
// out most recently and the GUI's progress pair. One instance per process;
// the GUI's job thread is its only user, so it has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bindings/core_ops.h"
#include "desktop_api/desktop_api_context.h"


struct InprocMessageId {
  uint64_t id;
  uint8_t guid[16];
};

// Begins with the CoreBindingHeader (its `last_error`), which
// core_ops_last_error reads through the table's state word.
struct InprocState : CoreBindingHeader {
  DesktopApiContext* desktop;
  InprocMessageId message_ids[CORE_MESSAGE_ID_MEMORY];  // oldest first
  int32_t message_id_count;
  CoreProgressFn progress_fn;
  void* progress_user;
};

// The id of a message: bytes 8..15 of its GUID, big-endian.
uint64_t inproc_message_id_of(const uint8_t guid[16]);
// Records one id: an id already held gets the new GUID in place; else it is
// appended, the oldest dropped when all entries are in use.
void inproc_remember_message_id(InprocState* state, uint64_t id, const uint8_t guid[16]);
// The GUID behind `id`; false (with CORE_TEXT_UNKNOWN_MESSAGE_ID in
// `last_error`) when the id is not among the entries in use.
bool inproc_lookup_message_id(InprocState* state, uint64_t id, uint8_t guid_out[16]);
// Copies `text` (null counts as empty) into `last_error`, cut to 255 characters.
void inproc_set_last_error(InprocState* state, const char* text);

// The state word every in-process slot is given.
inline InprocState* inproc_state_of(void* state) { return static_cast<InprocState*>(state); }

// A list slot's entry: false (refuse) without rows, count or room for one;
// else *count is 0 and the rows are emptied.
template <typename Row>
bool inproc_list_begin(Row* rows, int32_t max, int32_t* count) {
  if (!rows || !count || max < 1) return false;
  *count = 0;
  memset(rows, 0, sizeof(Row) * size_t(max));
  return true;
}

// The same for the slots that clear a given count even when they refuse: the
// state, or null (refuse) without state, the slot's own input (`input_ok`),
// rows, count or room.
template <typename Row>
InprocState* inproc_list_state(void* state, Row* rows, int32_t max, int32_t* count, bool input_ok = true) {
  if (count) *count = 0;
  InprocState* st = inproc_state_of(state);
  if (!st || !input_ok || !inproc_list_begin(rows, max, count)) return nullptr;
  return st;
}

// The core's message, or `fallback` when it left none.
const char* inproc_message_or(const DesktopApiResult& result, const char* fallback);
// The answer of a failed request: the core's message, or `fallback` when it
// left none, goes into the state's last error and into the text when the text
// is still empty. Returns `code`.
CoreCode inproc_fail(InprocState* state, const DesktopApiResult& result, const char* fallback, char* text, size_t size,
                     CoreCode code);
// The CoreCode of a failed request: CORE_CODE_REFUSED for the core's
// DESKTOP_API_BAD_ARGUMENTS when `refusals_pass`, CORE_CODE_NOT_FOUND for its
// DESKTOP_API_NOT_FOUND when `not_found_passes`, else CORE_CODE_FAILED.
CoreCode inproc_code_of(DesktopApiCode core, bool refusals_pass, bool not_found_passes);
