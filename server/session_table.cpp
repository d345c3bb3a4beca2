/*
 * Keeps sessions in a fixed array of slots and moves each slot from free to tentative, on to
 * active or closed, and back to free by expiry. session_create claims a slot under the table lock
 * and fills it with unique random values, and session_activate or session_close then settles its
 * state. Requests reach a session between session_acquire and session_release, whose busy count
 * holds expiry off, and session_cache_reply stores the answer under the slot lock. Ids leaving use
 * pass to the retired list, which later draws consult. Kept reply bytes are counted across slots
 * with atomics, since their writers hold different slot locks.
 */
#include "server/session_table.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "core/crypto.h"
#include "core/thread_annotations.h"
#include "core/wire_codec.h"
#include "hosting/vault.h"

namespace {

enum : size_t { RETIRED_INITIAL_CAPACITY = 16 };

#ifdef OMBRIX_FAILPOINTS
// Zero means no fixed time. Atomic, because a test may set it while other threads read the clock.
std::atomic<uint64_t> g_test_clock{0};
#endif

// A closed session still counts as used: it holds its slot, its id and its place in the active
// count until it expires.
bool is_used(const ServerSession& s) { return s.state != SESSION_STATE_FREE; }

// Frees the kept reply's bytes and takes them off the table's count.
void drop_cached_bytes(SessionTable* t, ServerSession* s) {
  if (s->cached_reply) {
    crypto_wipe(s->cached_reply, s->cached_reply_length);
    free(s->cached_reply);
    // Relaxed order is enough, as this is a bare total and no other data is read on the strength
    // of it.
    __atomic_fetch_sub(&t->kept_bytes, (uint64_t)s->cached_reply_length, __ATOMIC_RELAXED);
  }
  // With the pointer null, a second call frees nothing and subtracts nothing. The cached mark is
  // left alone, so the session still knows that it had a reply.
  s->cached_reply = nullptr;
  s->cached_reply_length = 0;
}

// Goes further than drop_cached_bytes: afterwards the session has no record of a kept reply.
// Counter, nonce and digest stay in place, but cached is 0.
void wipe_cached_reply(SessionTable* t, ServerSession* s) {
  drop_cached_bytes(t, s);
  s->cached = 0;
  s->cached_dropped = 0;
  s->cached_kind = SESSION_KEPT_BYTES;
}

// Zeroes the whole slot but its lock and busy count.
void wipe_slot(SessionTable* t, ServerSession* s) {
  // Must come before the slot is zeroed, which would lose the pointer and length, leak the buffer
  // and leave kept_bytes too high.
  wipe_cached_reply(t, s);
  RecursiveMutex* lock = s->lock;
  const uint32_t busy = s->busy;
  // SESSION_STATE_FREE is 0, so zeroing is also what makes the slot free. The lock pointer is put
  // back because only session_table_init ever sets it.
  crypto_wipe(s, sizeof *s);
  s->lock = lock;
  s->busy = busy;
}

bool id_is_retired(const SessionTable* t, const uint8_t id[SESSION_ID_LEN], uint64_t now) OMBRIX_REQUIRES(t->lock) {
  for (size_t i = 0; i < t->retired_count; i++) {
    // The bound is exclusive: an id blocked until 1600 is refused at 1599 and usable at 1600, even
    // if its entry has not been removed yet.
    if (t->retired[i].blocked_until > now && memcmp(t->retired[i].session_id, id, SESSION_ID_LEN) == 0) return true;
  }
  return false;
}

// Appends without looking for duplicates; session_close and session_table_expire both skip ids of
// sessions already closed. Capacity goes 0, 16, 32, 64 and so on.
int retire_id(SessionTable* t, const uint8_t id[SESSION_ID_LEN], uint64_t blocked_until) OMBRIX_REQUIRES(t->lock) {
  if (t->retired_count == t->retired_capacity) {
    const size_t cap = t->retired_capacity ? t->retired_capacity * 2 : RETIRED_INITIAL_CAPACITY;
    // A new block and a copy instead of realloc, so the old block can be wiped before it is freed.
    // If this fails, the list is unchanged.
    RetiredSessionId* grown = static_cast<RetiredSessionId*>(malloc(cap * sizeof *grown));
    if (!grown) return -1;
    if (t->retired_count) memcpy(grown, t->retired, t->retired_count * sizeof *grown);
    if (t->retired) {
      crypto_wipe(t->retired, t->retired_capacity * sizeof *t->retired);
      free(t->retired);
    }
    t->retired = grown;
    t->retired_capacity = cap;
  }
  memcpy(t->retired[t->retired_count].session_id, id, SESSION_ID_LEN);
  t->retired[t->retired_count].blocked_until = blocked_until;
  t->retired_count++;
  return 0;
}

// Draws of `n` random bytes until `acceptable` holds; false after the last
// draw (a failed read leaves zeros, which are never acceptable).
template <typename Check>
bool draw_unique(uint8_t* out, size_t n, Check acceptable) {
  for (size_t i = 0; i < SESSION_RANDOM_DRAWS; i++) {
    if (vault_random_fill(out, n) != 0) memset(out, 0, n);
    // Zeros are refused for a second reason: session_acquire takes an all-zero id for no match, so
    // such a session could never be found.
    if (!bytes_all_zero(out, n) && acceptable(out)) return true;
  }
  return false;
}

// The byte offset lets one scan serve token, id and key. session_create draws straight into its
// slot while that is still free, so the new value is not compared with itself.
bool taken_by_used_slot(const SessionTable* t, size_t offset, const uint8_t* value, size_t n) {
  for (uint64_t i = 0; i < t->slot_count; i++) {
    const ServerSession& s = t->slots[i];
    if (is_used(s) && memcmp(reinterpret_cast<const uint8_t*>(&s) + offset, value, n) == 0) return true;
  }
  return false;
}

}  // namespace

uint64_t server_clock_now() {
#ifdef OMBRIX_FAILPOINTS
  const uint64_t fixed = g_test_clock.load();
  if (fixed) return fixed;
#endif
  return (uint64_t)time(nullptr);
}

#ifdef OMBRIX_FAILPOINTS
void server_clock_test_set(uint64_t now) { g_test_clock.store(now); }
#endif

int session_table_init(SessionTable* table, uint64_t slot_count, uint32_t lifetime_sec) {
  if (!table) return -1;
  memset(table, 0, sizeof *table);
  table->slot_count = slot_count ? slot_count : SESSION_TABLE_DEFAULT_SLOTS;
  table->lifetime_sec = lifetime_sec ? lifetime_sec : SESSION_DEFAULT_LIFETIME_SEC;
  // The capacity field has 32 bits, so larger slot counts are clamped, not truncated: 2^32 slots
  // would otherwise give a capacity of 0.
  table->capacity = (uint32_t)(table->slot_count > UINT32_MAX ? UINT32_MAX : table->slot_count);
  table->slots = new (std::nothrow) ServerSession[table->slot_count];
  table->slot_locks = new (std::nothrow) RecursiveMutex[table->slot_count];
  table->lock = new (std::nothrow) RecursiveMutex;
  // Deleting null does nothing, so one branch handles whichever of the three allocations failed.
  // The zeroed table then has null slots, which the other calls test for.
  if (!table->slots || !table->slot_locks || !table->lock) {
    delete[] table->slots;
    delete[] table->slot_locks;
    delete table->lock;
    memset(table, 0, sizeof *table);
    return -1;
  }
  memset(table->slots, 0, table->slot_count * sizeof *table->slots);
  // Must follow the memset above, which would clear these pointers.
  for (uint64_t i = 0; i < table->slot_count; i++) table->slots[i].lock = &table->slot_locks[i];
  return 0;
}

// No other thread sees the table once free starts (and it frees the lock).
void session_table_free(SessionTable* table) OMBRIX_NO_THREAD_SAFETY_ANALYSIS {
  // The final memset leaves slots null, so freeing the table a second time returns here.
  if (!table || !table->slots) return;
  // Also frees the kept replies, so it has to run before the slot array goes.
  for (uint64_t i = 0; i < table->slot_count; i++) wipe_slot(table, &table->slots[i]);
  delete[] table->slots;
  delete[] table->slot_locks;
  delete table->lock;
  if (table->retired) {
    crypto_wipe(table->retired, table->retired_capacity * sizeof *table->retired);
    free(table->retired);
  }
  memset(table, 0, sizeof *table);
}

int session_create(SessionTable* t, const VaultKeySet* vault, uint8_t key_id, const uint8_t ticket_coin[5],
                   uint32_t lifetime_sec, const uint8_t* excluded_key, uint64_t now, ServerSession** out) {
  if (!t || !t->slots || !vault || !out) return -1;
  *out = nullptr;
  // The lock is recursive, so a caller may already hold it and set unpublished on the new session
  // before another thread can acquire it.
  RecursiveMutexLock guard(*t->lock);
  // Capacity may be set below the slot count, so free slots alone do not allow a session. Closed
  // sessions count until they expire.
  if (t->active >= t->capacity || t->slot_count == 0) return -1;
  ServerSession* s = nullptr;
  for (uint64_t i = 0; i < t->slot_count && !s; i++) {
    if (!is_used(t->slots[i])) s = &t->slots[i];
  }
  if (!s) return -1;
  // The draws stop at the first that fails, and the slot stays free throughout because its state
  // is set only after all three succeed.
  const bool made =
      draw_unique(s->token, SESSION_TOKEN_LEN,
                  [&](const uint8_t* v) {
                    return !taken_by_used_slot(t, offsetof(ServerSession, token), v, SESSION_TOKEN_LEN);
                  }) &&
      draw_unique(s->session_id, SESSION_ID_LEN,
                  [&](const uint8_t* v) {
                    t->lock->assert_held();  // run under the guard above
                    return !taken_by_used_slot(t, offsetof(ServerSession, session_id), v, SESSION_ID_LEN) &&
                           !id_is_retired(t, v, now);
                  }) &&
      draw_unique(s->session_key, SESSION_KEY_LEN, [&](const uint8_t* v) {
        return !(excluded_key && memcmp(v, excluded_key, SESSION_KEY_LEN) == 0) &&
               !taken_by_used_slot(t, offsetof(ServerSession, session_key), v, SESSION_KEY_LEN);
      });
  if (!made) {
    // Clears whatever values were already drawn, leaving the slot as it was for the next attempt.
    wipe_slot(t, s);
    return -1;
  }
  memcpy(s->server_identity, vault->identity, sizeof s->server_identity);
  s->key_id = key_id;
  if (ticket_coin) memcpy(s->ticket_coin, ticket_coin, sizeof s->ticket_coin);
  s->state = SESSION_STATE_TENTATIVE;
  s->created_at = now;
  s->last_counter = 0;
  s->used = 0;
  s->failed_decrypts = 0;
  // A lifetime of 0 takes the table's: created at 1000 with a table lifetime of 100, the session
  // expires at 1100.
  s->expires_at = now + (lifetime_sec ? lifetime_sec : t->lifetime_sec);
  t->active++;
  *out = s;
  return 0;
}

// Takes no lock itself. Coin details are stored only for a paid session, and a second call returns
// -1 and changes nothing.
int session_activate(ServerSession* s, int8_t denomination, uint32_t serial, uint8_t paid) {
  if (!s || s->state != SESSION_STATE_TENTATIVE) return -1;
  s->state = SESSION_STATE_ACTIVE;
  s->paid = paid ? 1 : 0;
  if (s->paid) {
    s->payer_denomination = denomination;
    s->payer_serial = serial;
  }
  return 0;
}

int session_close(SessionTable* t, ServerSession* s, uint64_t now) {
  // Closing twice is harmless: the second call returns 0 without adding another retired entry.
  if (!t || !s || s->state == SESSION_STATE_CLOSED) return 0;
  RecursiveMutexLock guard(*t->lock);
  // The block runs for the table's lifetime, not the session's: closed at 1500 with 100 seconds,
  // the id is blocked until 1600. The active count is not lowered here; expiry does that.
  const int rc = retire_id(t, s->session_id, now + t->lifetime_sec);
  s->state = SESSION_STATE_CLOSED;
  wipe_cached_reply(t, s);
  return rc;
}

// Returns the slot locked, for session_release to unlock.
ServerSession* session_acquire(SessionTable* t, const uint8_t id[SESSION_ID_LEN]) OMBRIX_NO_THREAD_SAFETY_ANALYSIS {
  if (!t || !t->slots || !id || bytes_all_zero(id, SESSION_ID_LEN)) return nullptr;
  ServerSession* found = nullptr;
  {
    RecursiveMutexLock guard(*t->lock);
    for (uint64_t i = 0; i < t->slot_count && !found; i++) {
      ServerSession& s = t->slots[i];
      // A closed session is found too, so the caller has to look at the state before serving a
      // request.
      if (is_used(s) && !s.unpublished && memcmp(s.session_id, id, SESSION_ID_LEN) == 0) found = &s;
    }
    // Raised under the table lock before waiting for the slot, so expiry, which takes the same
    // lock, cannot wipe the slot during the wait.
    if (found) found->busy++;
  }
  // Waited for after this function's own hold on the table lock has ended, so a slow request in
  // one session need not stop the others.
  if (found) found->lock->lock();
  return found;
}

void session_release(SessionTable* t, ServerSession* s) OMBRIX_NO_THREAD_SAFETY_ANALYSIS {
  if (!t || !s) return;
  // The slot lock goes first, since taking the table lock while holding it would reverse the lock
  // order. Busy is still raised in between, so expiry passes the slot by; after the decrement the
  // pointer must not be used.
  s->lock->unlock();
  RecursiveMutexLock guard(*t->lock);
  if (s->busy) s->busy--;
}

uint64_t session_table_expire(SessionTable* t, uint64_t now) {
  if (!t || !t->slots) return 0;
  RecursiveMutexLock guard(*t->lock);
  uint64_t freed = 0;
  for (uint64_t i = 0; i < t->slot_count; i++) {
    ServerSession* s = &t->slots[i];
    // A busy session is left for a later call, however long ago it expired.
    if (!is_used(*s) || s->expires_at > now || s->busy) continue;
    // A closed session was retired when it closed.
    if (s->state != SESSION_STATE_CLOSED) (void)retire_id(t, s->session_id, now + t->lifetime_sec);
    // Comes after the id is retired, because it zeroes the id.
    wipe_slot(t, s);
    t->active--;
    freed++;
  }
  // Compacts in place; kept never passes i, so no unread entry is overwritten. With now at 1000,
  // ends of 900, 1200, 950 and 1300 become 1200 and 1300, and the two leftover places are wiped.
  size_t kept = 0;
  for (size_t i = 0; i < t->retired_count; i++) {
    if (t->retired[i].blocked_until > now) {
      if (kept != i) t->retired[kept] = t->retired[i];
      kept++;
    }
  }
  if (kept < t->retired_count) crypto_wipe(t->retired + kept, (t->retired_count - kept) * sizeof *t->retired);
  t->retired_count = kept;
  return freed;
}

namespace {

// A kept reply whose bytes may be dropped for room: one above
// SESSION_KEPT_SMALL (only an echo's: every other reply and a range's
// record are smaller), in a session no other thread is in.
bool droppable(const ServerSession& s) {
  // A reply of exactly SESSION_KEPT_SMALL bytes stays. One already dropped has a null pointer and
  // does not qualify again, so repeated calls run out of candidates.
  return s.cached && s.cached_reply && s.cached_kind == SESSION_KEPT_BYTES &&
         s.cached_reply_length > SESSION_KEPT_SMALL;
}

// Drops the bytes of the oldest droppable kept reply of a session other
// than `keep`; false when there is none. Slots another thread holds are
// passed by (try-locks only: the caller holds `keep`'s lock).
bool drop_oldest(SessionTable* t, const ServerSession* keep) OMBRIX_NO_THREAD_SAFETY_ANALYSIS {
  uint64_t oldest_seq = UINT64_MAX;
  ServerSession* oldest = nullptr;
  for (uint64_t i = 0; i < t->slot_count; i++) {
    ServerSession* s = &t->slots[i];
    // keep is compared first because its recursive lock would let this thread in again. Waiting
    // instead of trying could deadlock two threads that each hold their own slot and want the
    // other's.
    if (s == keep || !s->lock->try_lock()) continue;
    if (droppable(*s) && s->cached_seq < oldest_seq) {
      oldest_seq = s->cached_seq;
      oldest = s;
    }
    s->lock->unlock();
  }
  // If the slot has been taken since the scan, this gives up and the caller's loop ends, so the
  // total may stay above the limit until another reply is kept.
  if (!oldest || !oldest->lock->try_lock()) return false;
  // The lock was let go after the scan, so the reply may have been replaced. Each kept reply gets
  // its own sequence number, so an equal one means the same reply.
  const bool still = droppable(*oldest) && oldest->cached_seq == oldest_seq;
  if (still) {
    drop_cached_bytes(t, oldest);
    oldest->cached_dropped = 1;
    __atomic_fetch_add(&t->kept_dropped, 1, __ATOMIC_RELAXED);
  }
  oldest->lock->unlock();
  return still;
}

}  // namespace

int session_cache_reply(SessionTable* t, ServerSession* s, const uint8_t* reply, size_t length, uint8_t kind,
                        uint64_t counter, const uint8_t nonce[SESSION_NONCE_LEN], const uint8_t digest[32]) {
  // Copied before the old reply is wiped, so on failure the session keeps what it had. At least
  // one byte is requested, so null can only mean no memory.
  uint8_t* copy = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (!copy) return -1;
  memcpy(copy, reply, length);
  wipe_cached_reply(t, s);
  s->cached_reply = copy;
  s->cached_reply_length = length;
  s->cached_kind = kind;
  s->cached_counter = counter;
  memcpy(s->cached_nonce, nonce, SESSION_NONCE_LEN);
  memcpy(s->cached_frame_digest, digest, 32);
  s->cached = 1;
  // Taken from one counter for the whole table, so replies in different slots can be ordered by
  // age.
  s->cached_seq = __atomic_add_fetch(&t->kept_seq, 1, __ATOMIC_RELAXED);
  const uint64_t limit = t->kept_limit ? t->kept_limit : SESSION_KEPT_LIMIT_DEFAULT;
  const uint64_t now = __atomic_add_fetch(&t->kept_bytes, (uint64_t)length, __ATOMIC_RELAXED);
  if (now > limit) {
    // With a limit of 4000, replies of 2000, 1024 and 2000 bytes reach 5024; dropping the first
    // brings the total to 3024. The loop also ends when only small replies, slots in use or this
    // session's own reply remain.
    while (__atomic_load_n(&t->kept_bytes, __ATOMIC_RELAXED) > limit && drop_oldest(t, s)) {
    }
  }
  return 0;
}

uint64_t session_table_kept_bytes(const SessionTable* t) {
  return t ? __atomic_load_n(&t->kept_bytes, __ATOMIC_RELAXED) : 0;
}

void session_table_lock(SessionTable* t) { t->lock->lock(); }
void session_table_unlock(SessionTable* t) { t->lock->unlock(); }
// Takes the bare slot lock and leaves busy alone, so unlike session_acquire it does not hold off
// expiry.
void session_lock(ServerSession* s) { s->lock->lock(); }
void session_unlock(ServerSession* s) { s->lock->unlock(); }
