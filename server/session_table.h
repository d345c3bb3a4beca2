// The content server's Type 9 session table: a fixed array of session slots
// made at start, each with its own lock, plus the list of retired session
// ids that may not be handed out again yet. A session carries a random
// session key (the key of every later request), the payer coin of its
// tickets, its request counter and the reply to its last request (kept for
// an exact retransmission). Sessions live in memory only.
//
// Locks: the table lock (recursive) guards slot states, ids, the active
// count, the retired list, busy counts and the unpublished marks; a session
// open holds it to check and create, and again to decide, but never while
// tickets are redeemed over the network. A slot lock is held while one
// request of the session is handled. Order: table lock before a slot lock.
// session_acquire marks the slot busy, and a busy slot is never freed by
// expiry.
//
// Key material: tokens, session keys and cached replies are wiped before
// their memory is freed or reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/thread_annotations.h"

struct VaultKeySet;

// Session states (in memory only).
enum : uint32_t {
  SESSION_STATE_FREE = 0,
  SESSION_STATE_TENTATIVE = 1,  // opened with tickets not (yet) redeemed: every request gets 100
  SESSION_STATE_ACTIVE = 2,
  SESSION_STATE_CLOSED = 3,  // failed redemption or budget used up: every request gets 101
};

enum : uint64_t { SESSION_TABLE_DEFAULT_SLOTS = 1024 };
// Kept replies (server/room_policy.h): the bytes of every session's kept
// reply together stay within the kept limit but for those of at most
// SESSION_KEPT_SMALL bytes each; over it, the oldest larger ones are dropped.
enum : uint64_t { SESSION_KEPT_LIMIT_DEFAULT = 8388608, SESSION_KEPT_SMALL = 1024 };

// What a session keeps of its last reply (in memory only).
enum : uint8_t {
  SESSION_KEPT_BYTES = 0,  // the reply's bytes
  SESSION_KEPT_RANGE = 1,  // what the listener needs to send a streamed range again, not its bytes
};
enum : uint32_t { SESSION_DEFAULT_LIFETIME_SEC = 86400 };
enum : size_t {
  SESSION_ID_LEN = 5,
  SESSION_KEY_LEN = 32,
  SESSION_TOKEN_LEN = 16,
  SESSION_NONCE_LEN = 12,
  SESSION_RANDOM_DRAWS = 1024,  // tries for a unique random value
};

struct ServerSession {
  uint8_t token[SESSION_TOKEN_LEN];
  uint8_t session_key[SESSION_KEY_LEN];
  uint8_t server_identity[16];
  uint8_t key_id;
  uint8_t ticket_coin[5];  // session-open body bytes 18..22 as received
  int8_t payer_denomination;
  uint32_t payer_serial;
  uint8_t paid;
  uint32_t state;  // SESSION_STATE_*
  uint64_t created_at;
  uint8_t session_id[SESSION_ID_LEN];
  uint64_t last_counter;  // highest request counter accepted
  uint64_t expires_at;
  uint64_t used;             // request budget used: 2 per decrypted request
  uint64_t failed_decrypts;  // frames that did not decrypt; the session closes at the request limit
  uint64_t cached_counter;
  uint8_t cached_nonce[SESSION_NONCE_LEN];
  uint8_t cached_frame_digest[32];
  uint8_t cached;
  uint8_t* cached_reply;  // owned (malloc'd), wiped before free; null once dropped for room
  size_t cached_reply_length;
  uint8_t cached_kind;     // SESSION_KEPT_*
  uint8_t cached_dropped;  // its bytes were dropped for room: a retransmission is answered afresh
  uint64_t cached_seq;     // when it was kept, in the table's order
  RecursiveMutex* lock;    // the slot's lock, kept across wipes
  uint32_t busy;
  uint8_t unpublished;  // 1 while its open is undecided (tickets in redemption): session_acquire passes it by
};

struct RetiredSessionId {
  uint8_t session_id[SESSION_ID_LEN];
  uint64_t blocked_until;
};

struct SessionTable {
  ServerSession* slots;  // slot_count long; null when the table could not be made
  uint64_t slot_count;
  uint64_t active OMBRIX_GUARDED_BY(lock);
  uint32_t lifetime_sec;
  uint32_t capacity;
  RetiredSessionId* retired OMBRIX_GUARDED_BY(lock);
  size_t retired_count OMBRIX_GUARDED_BY(lock);
  size_t retired_capacity OMBRIX_GUARDED_BY(lock);
  RecursiveMutex* lock;  // taken before a slot's lock
  RecursiveMutex* slot_locks;
  // Bytes of the kept replies now (updated atomically, under the slot lock
  // of the session that changes), their limit (0: the default) and the
  // order they were kept in.
  uint64_t kept_bytes;
  uint64_t kept_limit;
  uint64_t kept_seq;
  uint64_t kept_dropped;  // kept replies whose bytes were dropped for room
};

// ---------------------------------------------------------------------------
// Make and free

// slot_count 0: 1024; lifetime 0: 86,400 s. 0, or -1 with everything freed
// (slots null).
int session_table_init(SessionTable* table, uint64_t slot_count, uint32_t lifetime_sec);
void session_table_free(SessionTable* table);

// ---------------------------------------------------------------------------
// Sessions (the create, close and expiry calls expect the table lock held or
// take it themselves; they are recursive)

// A tentative session in the first free slot: fresh token, id (never a used
// or still-retired one) and key (never `excluded_key`). lifetime 0: the
// table's. 0, or -1 when the table is full or no unique values were drawn.
int session_create(SessionTable* table, const VaultKeySet* vault, uint8_t key_id, const uint8_t ticket_coin[5],
                   uint32_t lifetime_sec, const uint8_t* excluded_key, uint64_t now, ServerSession** out);
// Tentative -> active (with the payer coin when paid). 0, or -1 when not tentative.
int session_activate(ServerSession* session, int8_t denomination, uint32_t serial, uint8_t paid);
// Retires the id until now + lifetime, closes, wipes the cached reply.
// -1 when the retired list could not grow (closed regardless); 0 otherwise.
int session_close(SessionTable* table, ServerSession* session, uint64_t now);
// The used, published session with this id, busy and locked; null for an
// all-zero id or no match.
ServerSession* session_acquire(SessionTable* table, const uint8_t session_id[SESSION_ID_LEN]);
void session_release(SessionTable* table, ServerSession* session);
// Frees expired slots that are not busy, drops ended retirements; how many
// slots were freed.
uint64_t session_table_expire(SessionTable* table, uint64_t now);
// Replaces the session's cached reply with a copy of `reply` (of `kind`),
// then, while the table's kept bytes pass its limit, drops the bytes of the
// oldest kept replies above SESSION_KEPT_SMALL of other sessions not in use
// (their counter, nonce and digest stay). The session's slot lock is held.
// -1 for no memory.
int session_cache_reply(SessionTable* table, ServerSession* session, const uint8_t* reply, size_t length, uint8_t kind,
                        uint64_t counter, const uint8_t nonce[SESSION_NONCE_LEN], const uint8_t digest[32]);
// The table's kept bytes now.
uint64_t session_table_kept_bytes(const SessionTable* table);

void session_table_lock(SessionTable* table) OMBRIX_ACQUIRE(table->lock);
void session_table_unlock(SessionTable* table) OMBRIX_RELEASE(table->lock);
void session_lock(ServerSession* session) OMBRIX_ACQUIRE(session->lock);
void session_unlock(ServerSession* session) OMBRIX_RELEASE(session->lock);

// ---------------------------------------------------------------------------
// Server clock (Unix seconds)

uint64_t server_clock_now();
#ifdef OMBRIX_FAILPOINTS
// Test builds: the clock stands at `now` (0: the system clock again).
void server_clock_test_set(uint64_t now);
#endif
