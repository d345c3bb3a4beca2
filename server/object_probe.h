// Object probe: the one question the content server answers outside a
// session (is this object here, in which generation, is it paid for), and
// the per-address rate limiter that keeps anyone from asking it too often.
// The listener recognises the plain request, asks the limiter, and sends
// the 26-byte answer built here behind its 48-byte head.
//
// Threads: probes are answered on the listener thread. The limiter has its
// own lock; the answer takes the store lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/thread_annotations.h"

struct ObjectStore;

// Wire sizes
enum : size_t {
  OBJECT_PROBE_PAYLOAD_SIZE = 33,  // object id 16, file type 1, challenge 16
  OBJECT_PROBE_ANSWER_SIZE = 26,   // present 1, generation 8 (BE), payment 1, challenge 16
};

// Defaults the server starts with (0 in probe_limiter_init selects them).
enum : uint32_t { PROBE_LIMIT_DEFAULT = 30, PROBE_WINDOW_SEC_DEFAULT = 60, PROBE_LIMITER_SLOTS = 64 };

struct ProbeSlot {
  uint32_t key;           // client IPv4 address, host order
  uint64_t window_start;  // unix seconds
  int32_t count;          // probes allowed in this window
  uint8_t used;
};

struct ProbeLimiter {
  ProbeSlot slots[PROBE_LIMITER_SLOTS] OMBRIX_GUARDED_BY(lock);
  uint32_t limit OMBRIX_GUARDED_BY(lock);       // probes per window
  uint32_t window_sec OMBRIX_GUARDED_BY(lock);  // window length, from the window's first probe
  Mutex lock;
};

// ---------------------------------------------------------------------------
// Rate limiter

void probe_limiter_init(ProbeLimiter* limiter, uint32_t limit, uint32_t window_sec);
// Counts one probe of `key` at `now` (unix seconds): true when allowed. A
// client without a slot takes a free or ended one, else the one whose window
// began first (that client starts from zero when it comes back). A missing
// limiter allows everything.
bool probe_limiter_allow(ProbeLimiter* limiter, uint32_t key, uint64_t now);
void probe_limiter_destroy(ProbeLimiter* limiter);

// ---------------------------------------------------------------------------
// Answer

// Fills the 26-byte answer for a 33-byte payload: present 1 with the
// generation and payment state when the object is readable now, else zeros;
// the challenge always echoed. -1 for a missing argument or another length.
int object_probe_answer(ObjectStore* store, const uint8_t* payload, size_t payload_length,
                        uint8_t answer[OBJECT_PROBE_ANSWER_SIZE]);
