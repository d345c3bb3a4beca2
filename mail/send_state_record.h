// The latest state record of a durable send, as the outbox bookkeeping
// reads it: revision N of a send lives in its parent-job checkpoint slot
// 999 + N; the latest revision is the highest slot at or above 1000.
//
// Present form: the read only, as the bookkeeping needs it. The send
// pipeline owns the record and its writes and will replace this file.
#pragma once

#include <cstdint>

#include "core/result.h"

enum { SEND_STATE_TEXT_SIZE = 512, SEND_STATE_FIRST_SLOT = 1000 };

// SendState (on disk).
enum : int32_t {
  SEND_STATE_NONE = 0,
  SEND_STATE_QUEUED = 1,
  SEND_STATE_RUNNING = 2,
  SEND_STATE_WAITING = 3,
  SEND_STATE_GIVEN_UP = 4,
  SEND_STATE_STOPPED = 5,
  SEND_STATE_STOPPED_DRAFT = 6,
};

struct SendStateRecord {
  int32_t revision;  // 0: no record stored
  int32_t state;
  int64_t due_time;
  char text[SEND_STATE_TEXT_SIZE];
  uint8_t token[16];
};

// Reads the latest record of the send named by the first 16 bytes of guid,
// under the connection mutex. 0 (an all-zero record when none is stored);
// 13 for a malformed stored record; 4 when the database is closed or an
// argument is missing; 1 for database errors.
CoreResult send_state_record_read(const uint8_t guid[16], SendStateRecord* out);
