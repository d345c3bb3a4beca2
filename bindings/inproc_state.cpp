/*
 * Turns the 64-bit message ids handed to the GUI back into full GUIDs and failed core results into
 * a code and a text. An id must be remembered before it can be looked up, and it can be found only
 * until newer ids push it out. Failures that carry text pass through inproc_set_last_error, while
 * a successful lookup leaves the previous error standing.
 */
#include "bindings/inproc_state.h"

#include <cstring>

#include "bindings/gui_helpers.h"

uint64_t inproc_message_id_of(const uint8_t guid[16]) {
  uint64_t id = 0;
  for (int i = 8; i < 16; i++) id = (id << 8) | guid[i];
  return id;
}

void inproc_remember_message_id(InprocState* state, uint64_t id, const uint8_t guid[16]) {
  if (!state || !guid) return;
  for (int32_t i = 0; i < state->message_id_count; i++) {
    if (state->message_ids[i].id == id) {
      // The entry keeps its place, so a renewed id is still dropped by its original age.
      memcpy(state->message_ids[i].guid, guid, 16);
      return;
    }
  }
  if (state->message_id_count == CORE_MESSAGE_ID_MEMORY) {
    memmove(&state->message_ids[0], &state->message_ids[1],
            sizeof(InprocMessageId) * (CORE_MESSAGE_ID_MEMORY - 1));
    state->message_id_count--;
  }
  InprocMessageId& entry = state->message_ids[state->message_id_count++];
  entry.id = id;
  memcpy(entry.guid, guid, 16);
}

bool inproc_lookup_message_id(InprocState* state, uint64_t id, uint8_t guid_out[16]) {
  if (!state) return false;
  for (int32_t i = 0; i < state->message_id_count; i++) {
    if (state->message_ids[i].id == id) {
      if (guid_out) memcpy(guid_out, state->message_ids[i].guid, 16);
      return true;
    }
  }
  inproc_set_last_error(state, CORE_TEXT_UNKNOWN_MESSAGE_ID);
  return false;
}

void inproc_set_last_error(InprocState* state, const char* text) { core_binding_set_last_error(state, text); }

const char* inproc_message_or(const DesktopApiResult& result, const char* fallback) {
  return result.message[0] != '\0' ? result.message : fallback;
}

CoreCode inproc_fail(InprocState* state, const DesktopApiResult& result, const char* fallback, char* text, size_t size,
                     CoreCode code) {
  const char* message = inproc_message_or(result, fallback);
  inproc_set_last_error(state, message);
  // A text the caller has already filled in is kept; last_error gets the message either way.
  if (text && size > 0 && text[0] == '\0') str_copy_bounded(text, size, message);
  return code;
}

CoreCode inproc_code_of(DesktopApiCode core, bool refusals_pass, bool not_found_passes) {
  if (core == DESKTOP_API_BAD_ARGUMENTS && refusals_pass) return CORE_CODE_REFUSED;
  if (core == DESKTOP_API_NOT_FOUND && not_found_passes) return CORE_CODE_NOT_FOUND;
  return CORE_CODE_FAILED;
}
