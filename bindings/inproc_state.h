// The in-process binding's own state: the desktop context its operations
// work on, the last failure text, the GUIDs behind the message ids it handed
// out most recently and the GUI's progress pair. One instance per process;
// the GUI's job thread is its only user, so it has no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/core_ops.h"

struct DesktopApiContext;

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
