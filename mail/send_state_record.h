// The state of a durable send as a series of immutable revisions: revision
// N lives in the parent job's checkpoint slot 999 + N, and the latest
// revision is the highest slot at or above 1000. A writer names the revision
// it writes and a slot is written once, so of two parties acting on one send
// (the worker, the user's stop or retry, a restart) only one can win; the
// loser gets RESULT_BUSY and must not retry blindly.
//
// States 5 and 6 are final: nothing moves a send out of them except 5 to 6.
//
// Threads: any. Read and write run under the mail database connection's
// recursive mutex, so a write's read-compare-write is atomic against every
// other thread of the connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

struct PayloadBuilder;

enum {
  SEND_STATE_TEXT_SIZE = 512,  // text and its NUL
  SEND_STATE_TEXT_MAX = 511,   // stored text length
  SEND_STATE_TOKEN_SIZE = 16,
  SEND_STATE_FIRST_SLOT = 1000,  // slot of revision 1
  SEND_STATE_MAX_REVISION = 2147482647,
  SEND_STATE_CHECKPOINT_FIXED = 64,  // stored form: 64 + text length bytes
};

// SendState (on disk).
enum : int32_t {
  SEND_STATE_NONE = 0,           // no revision stored yet
  SEND_STATE_QUEUED = 1,         // retry requested by the user
  SEND_STATE_RUNNING = 2,        // a run picked up a state-1 send
  SEND_STATE_WAITING = 3,        // waiting for a retry until the due time
  SEND_STATE_GIVEN_UP = 4,       // too few storage servers remain
  SEND_STATE_STOPPED = 5,        // stopped by the user; remote cleanup pending
  SEND_STATE_STOPPED_DRAFT = 6,  // stopped and saved as a draft
};

struct SendStateRecord {
  int32_t revision;  // 0: no record stored; else 1 to SEND_STATE_MAX_REVISION
  int32_t state;     // SendState
  int64_t due_time;  // Unix seconds; only state 3 sets it
  char text[SEND_STATE_TEXT_SIZE];
  uint8_t token[SEND_STATE_TOKEN_SIZE];
};

// ---------------------------------------------------------------------------
// Stored form: SendStateCheckpoint (kind 6), every number 64-bit big-endian:
// magic, kind, revision, state, due time, text length L (0 to 511), L text
// bytes without NUL, 16-byte token; exactly 64 + L bytes.

// Appends the record to an initialised builder (ok cleared on failure).
// RESULT_INVALID_PARAM for a record outside the rules of the write.
CoreResult send_state_checkpoint_encode(const SendStateRecord* record, PayloadBuilder* builder);
// Parses a payload stored in `slot`: RESULT_CORRUPT_FILE when the magic or
// kind differs, the revision is not slot - 999, the state is outside 1 to 6,
// the text is too long or holds a NUL, the payload ends early or bytes are
// left over. `out` is zeroed on failure.
CoreResult send_state_checkpoint_decode(const uint8_t* payload, size_t length, int64_t slot, SendStateRecord* out);

// ---------------------------------------------------------------------------
// Read and write

// The latest record of the send named by the 16-byte guid. RESULT_SUCCESS
// with an all-zero record when none is stored; else the checkpoint read's
// failure (RESULT_NOT_FOUND, RESULT_ERROR, RESULT_MEMORY_ERROR) or
// RESULT_CORRUPT_FILE when the payload does not parse. RESULT_INVALID_PARAM
// when the database is closed or an argument is missing.
CoreResult send_state_record_read(const uint8_t guid[16], SendStateRecord* out);
// Reads revision N exactly (slot 999 + N); RESULT_NOT_FOUND when absent.
CoreResult send_state_record_read_revision(const uint8_t guid[16], int32_t revision, SendStateRecord* out);
// Stores the record as the revision it names. RESULT_INVALID_PARAM for a
// revision or state out of range, a text without NUL in its 512 bytes, or a
// closed database. RESULT_BUSY when the revision is neither the stored one
// nor the next (the first must be 1), when a stop (state 5) is written for a
// send that has a sent intent, or when the slot holds other bytes.
// RESULT_NOT_FOUND when the parent job is closed or unknown. A failed read of
// the latest revision is answered and nothing is written.
CoreResult send_state_record_write(const uint8_t guid[16], const SendStateRecord* record);
