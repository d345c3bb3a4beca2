// Task progress readers: turn what the core's task_status slot answers about
// a background task (a send, a wallet action) into what the screens show.
// The send reader fills the SendProgress record that travels to the GUI
// thread in UI event 34; the wallet reader makes the one-line summary of a
// finished wallet task; the locker key makers make the short key under which
// coins are put into a locker.
//
// Pure functions of their inputs (locker_key_random draws from the system's
// random source); any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gui/ui_event.h"  // SendProgress

enum : int {
  LOCKER_KEY_SIZE = 9,  // eight characters and the terminator
};

// Task progress reader answers (CoreOps codes).
enum : int32_t {
  TASK_PROGRESS_DONE = 0,
  TASK_PROGRESS_NO_OUTPUT = 1,
  TASK_PROGRESS_NOT_JSON = 5,  // not JSON, or its root is not an object
};

// Clears `out`, stores `status` and `message` (null reads as ""), then reads
// the task's JSON result text. TASK_PROGRESS_DONE also for a missing or empty
// result text.
int32_t task_parse_send_progress(const char* result_text, int32_t status, const char* message, SendProgress* out);

// The recipients a failed send's task names as refused ("5@bit, 7@kilo"),
// into out[size]; "" for none, a missing or non-JSON text, or a list that
// does not fit whole. Nothing for a null `out` or size 0.
void task_refused_recipients(const char* result_text, char* out, size_t size);

// The grade summary of a finished wallet task ("12 authentic, 1 fracked |
// 1,240 TK"); "" for a missing, empty or non-JSON text. Nothing for a null
// `out` or size 0.
void wallet_task_result_summary(const char* result_text, char* out, size_t size);

// A reproducible key from a seed ("ABC-DEFG"): the same seed gives the same
// key. Kept for tests and reproducible fixtures; a key that guards coins uses
// locker_key_random. With size 1..8 writes ""; nothing for null or size 0.
// Returns `out`.
char* locker_key_generate(uint32_t seed, char* out, size_t size);

// A key drawn from the system's random source, in the same form as
// locker_key_generate. Sizes as there. Returns `out`.
char* locker_key_random(char* out, size_t size);
