/*
 * Answers one session-open request in stages that each rely on the one before. Clear fields, key
 * and time are checked first, then K is derived and the body hashed, all without the table lock.
 * Under that lock create_locked runs the replay, decryption and ticket checks and reserves a
 * session; settle_and_reply then redeems unlocked and takes the lock again to decide it. One
 * OpenWork carries K, the digest and the decrypted part through the stages.
 */
#include "server/session_open.h"

#include <cstdlib>
#include <cstring>

#include "core/coin_record.h"
#include "core/crypto.h"
#include "core/jkx_derive.h"
#include "core/node_crypto.h"
#include "core/node_frame.h"
#include "core/wire_codec.h"
#include "hosting/vault.h"
#include "server/session_table.h"
#include "server/ticket_redeem.h"

namespace {

// Offsets in the decrypted part: the challenge fills bytes 0 to 15, 25 tickets of 4 bytes follow
// from 16, and 16 + 100 = 116 is where the ticket coin starts.
enum : size_t { REPLAY_INITIAL_CAPACITY = 32, SEALED_TICKETS_AT = 16, SEALED_COIN_AT = 116 };

// What one open works with; wiped at the end.
struct OpenWork {
  const uint8_t* body;
  uint8_t key[32];  // K
  uint8_t digest[32];
  uint8_t sealed[SESSION_OPEN_SEALED_LEN];
  uint32_t tickets[JKX_NODE_COUNT];
  int8_t ticket_denomination;
  uint32_t ticket_serial;
  uint64_t now;
};

int refuse(const ParsedRequest* r, uint8_t status, uint8_t** reply, size_t* length) {
  return server_status_reply(r->node_index, r->group, status, r->echo, reply, length);
}

int sealed_reply(const ParsedRequest* r, const OpenWork& w, uint8_t status, const uint8_t* payload, size_t n,
                 uint8_t** reply, size_t* length) {
  return server_encrypted_reply(r->node_index, r->group, status, w.key, r->nonce, payload, n, r->echo, reply, length);
}

uint32_t open_window(const RequestContext* c) {
  return c->open_window_sec ? c->open_window_sec : SERVER_OPEN_WINDOW_SEC_DEFAULT;
}

bool clear_fields_well_formed(const uint8_t* body) {
  // Bits outside JKX_NODE_MASK_ALL refuse the request, so only real nodes can count towards the
  // quorum.
  const uint32_t bitmap = be_get32(body + SESSION_OPEN_BITMAP_AT);
  return body[SESSION_OPEN_VERSION_AT] == SESSION_OPEN_VERSION && (bitmap & ~JKX_NODE_MASK_ALL) == 0 &&
         jkx_mask_count(bitmap) >= COIN_NODE_QUORUM && body[SESSION_OPEN_TICKET_FLAG_AT] <= 1;
}

bool server_knows_the_key(const RequestContext* c, const uint8_t* body, uint64_t now) {
  const uint8_t key_id = body[SESSION_OPEN_KEY_ID_AT];
  if (!c->vault || !c->vault->loaded || key_id == 0) return false;
  if (memcmp(body + SESSION_OPEN_IDENTITY_AT, c->vault->identity, VAULT_IDENTITY_SIZE) != 0) return false;
  if (!vault_find_key(c->vault, key_id)) return false;
  const uint64_t stamp = be_get64(body + SESSION_OPEN_TIME_AT);
  // Subtracts the smaller from the larger, as the unsigned difference would otherwise wrap: stamp
  // 1000 and now 1300 give 300, which passes if the window is at least 300.
  const uint64_t distance = stamp > now ? stamp - now : now - stamp;
  return distance <= open_window(c);
}

// server_knows_the_key must have passed first: the vault and the slot are used here without a null
// check.
bool derive_open_key(const RequestContext* c, OpenWork* w) {
  const uint8_t* b = w->body;
  const VaultKeySlot* slot = vault_find_key(c->vault, b[SESSION_OPEN_KEY_ID_AT]);
  return jkx_server_derive_key(slot->secrets, be_get32(b + SESSION_OPEN_BITMAP_AT), c->vault->identity,
                               b[SESSION_OPEN_KEY_ID_AT], b + SESSION_OPEN_TICKET_COIN_AT,
                               be_get64(b + SESSION_OPEN_TIME_AT), b + SESSION_OPEN_NONCE_AT, w->key) == 0;
}

// Compacts the list in place, keeping its order, and wipes the freed tail. An entry that expires
// exactly at now is dropped; the capacity stays.
void drop_ended_replays(RequestContext* c, uint64_t now) {
  size_t kept = 0;
  for (size_t i = 0; i < c->replay_count; i++) {
    if (c->open_replays[i].expires_at > now) {
      if (kept != i) c->open_replays[kept] = c->open_replays[i];
      kept++;
    }
  }
  if (kept < c->replay_count) crypto_wipe(c->open_replays + kept, (c->replay_count - kept) * sizeof(ReplayEntry));
  c->replay_count = kept;
}

bool seen_before(const RequestContext* c, const uint8_t digest[32], const uint8_t nonce[12]) {
  for (size_t i = 0; i < c->replay_count; i++) {
    const ReplayEntry& e = c->open_replays[i];
    if (memcmp(e.digest_prefix, digest, 16) == 0 && memcmp(e.nonce, nonce, 12) == 0) return true;
  }
  return false;
}

// Adds an entry, doubling a full list: 0 becomes 32, then 64. False means no memory, and the list
// is then unchanged.
bool remember_open(RequestContext* c, const uint8_t digest[32], const uint8_t nonce[12], uint64_t now) {
  if (c->replay_count == c->replay_capacity) {
    const size_t cap = c->replay_capacity ? c->replay_capacity * 2 : REPLAY_INITIAL_CAPACITY;
    // malloc and copy rather than realloc, which may free the old block before it can be wiped.
    ReplayEntry* grown = static_cast<ReplayEntry*>(malloc(cap * sizeof *grown));
    if (!grown) return false;
    if (c->replay_count) memcpy(grown, c->open_replays, c->replay_count * sizeof *grown);
    if (c->open_replays) {
      crypto_wipe(c->open_replays, c->replay_capacity * sizeof *grown);
      free(c->open_replays);
    }
    c->open_replays = grown;
    c->replay_capacity = cap;
  }
  // An entry must outlive the time its request stays acceptable. A stamp may lie one window ahead
  // of now and be accepted until one window past itself, so a window of 400 seconds gives 2 * 400
  // + 60 = 860; 200 gives 460, raised to 600.
  const uint64_t twice_window = 2ull * open_window(c) + 60;
  const uint64_t lifetime =
      twice_window > SESSION_REPLAY_MIN_LIFETIME_SEC ? twice_window : (uint64_t)SESSION_REPLAY_MIN_LIFETIME_SEC;
  ReplayEntry& e = c->open_replays[c->replay_count++];
  memcpy(e.digest_prefix, digest, 16);
  memcpy(e.nonce, nonce, 12);
  e.expires_at = now + lifetime;
  return true;
}

// Decrypts a copy, so the frame stays as received. The first 48 header bytes and the 52 clear body
// bytes go in as associated data, so a changed bitmap or ticket flag makes decryption fail. The
// ticket fields are filled even then, so use them only after true.
bool open_sealed_part(const ParsedRequest* r, OpenWork* w) {
  uint8_t aad[SESSION_OPEN_AAD_LEN];
  memcpy(aad, r->frame, 48);
  memcpy(aad + 48, w->body, SESSION_OPEN_SEALED_AT);
  memcpy(w->sealed, w->body + SESSION_OPEN_SEALED_AT, SESSION_OPEN_SEALED_LEN);
  const bool ok = enc_type_decrypt(enc_type_descriptor(ENC_TYPE_SESSION), w->key, 32, r->nonce, aad, sizeof aad,
                                   w->sealed, SESSION_OPEN_SEALED_LEN, r->frame + 48) == RESULT_SUCCESS;
  for (int i = 0; i < JKX_NODE_COUNT; i++) w->tickets[i] = be_get32(w->sealed + SEALED_TICKETS_AT + 4 * i);
  w->ticket_denomination = (int8_t)w->sealed[SEALED_COIN_AT];
  w->ticket_serial = be_get32(w->sealed + SEALED_COIN_AT + 1);
  return ok;
}

// Flag 1 needs more than 12 tickets; flag 0 none and no ticket coin.
bool tickets_match_flag(const OpenWork& w) {
  int present = 0;
  for (uint32_t t : w.tickets) present += t != 0;
  if (w.body[SESSION_OPEN_TICKET_FLAG_AT] == 1) return present >= (int)JKX_MIN_SHARES;
  return present == 0 && w.ticket_denomination == 0 && w.ticket_serial == 0;
}

int reply_with_session(const ParsedRequest* r, const OpenWork& w, const ServerSession* s, uint8_t** reply,
                       size_t* length) {
  // The kind is at 0, the session id from 1, its key from 6, the expiry from 38 and the key id at
  // 46; bytes 47 to 55 stay zero.
  uint8_t payload[SESSION_OPEN_REPLY_LEN] = {};
  payload[0] = w.body[SESSION_OPEN_TICKET_FLAG_AT] ? SESSION_KIND_TICKETS : SESSION_KIND_FREE;
  memcpy(payload + 1, s->session_id, SESSION_ID_LEN);
  memcpy(payload + 6, s->session_key, SESSION_KEY_LEN);
  be_put64(payload + 38, s->expires_at);
  payload[46] = w.body[SESSION_OPEN_KEY_ID_AT];
  const int rc = sealed_reply(r, w, SERVER_STATUS_SUCCESS, payload, sizeof payload, reply, length);
  crypto_wipe(payload, sizeof payload);
  return rc;
}

// The steps after the replay check, under the table lock: a new session,
// busy and unpublished until it is decided, or the reply that refuses the
// open (*s stays null).
int create_locked(RequestContext* c, const ParsedRequest* r, OpenWork* w, ServerSession** s, uint8_t** reply,
                  size_t* length) OMBRIX_REQUIRES(c->sessions->lock) {
  drop_ended_replays(c, w->now);
  if (seen_before(c, w->digest, r->nonce)) return refuse(r, SERVER_STATUS_REPLAY, reply, length);
  // This refusal is still plain, as a failed decryption leaves no proof that the client holds K.
  if (!open_sealed_part(r, w)) return refuse(r, SERVER_STATUS_AUTH_FAILED, reply, length);
  if (!kaldu_frame_check_challenge(w->sealed)) {
    return sealed_reply(r, *w, SERVER_STATUS_BAD_CHALLENGE, nullptr, 0, reply, length);
  }
  // A request is remembered only once it has decrypted and its tickets fit the flag, so frames
  // that fail earlier take no room in the list. Running out of memory gets the same status as a
  // mismatch.
  if (!tickets_match_flag(*w) || !remember_open(c, w->digest, r->nonce, w->now)) {
    return sealed_reply(r, *w, SERVER_STATUS_MALFORMED, nullptr, 0, reply, length);
  }
  const bool tickets = w->body[SESSION_OPEN_TICKET_FLAG_AT] == 1;
  const uint32_t lifetime = tickets ? c->ticket_session_lifetime_sec : c->plain_session_lifetime_sec;
  // The replay entry stays when this fails, so the same frame sent again is refused as a replay
  // while the entry lasts.
  if (session_create(c->sessions, c->vault, w->body[SESSION_OPEN_KEY_ID_AT], w->body + SESSION_OPEN_TICKET_COIN_AT,
                     lifetime, w->key, w->now, s) != 0) {
    *s = nullptr;
    return sealed_reply(r, *w, SERVER_STATUS_MALFORMED, nullptr, 0, reply, length);
  }
  (*s)->busy++;
  (*s)->unpublished = 1;
  return 0;
}

// Decides a new session and replies with it: a free session is activated; a
// paid one's tickets are redeemed with no lock held (the slot stays busy and
// unpublished meanwhile) and it is activated as paid or closed; without a
// redeemer a ticket session stays tentative.
int settle_and_reply(RequestContext* c, const ParsedRequest* r, const OpenWork& w, ServerSession* s, uint8_t** reply,
                     size_t* length) {
  const bool tickets = w.body[SESSION_OPEN_TICKET_FLAG_AT] == 1;
  RedeemResult result;
  // Without tickets or a redeemer the call is skipped and result stays unset; it is read only when
  // paid is true.
  const bool paid = tickets && c->redeemer &&
                    ticket_redeem_checked(c->redeemer, w.tickets, w.ticket_denomination, w.ticket_serial, &result) ==
                        TICKET_REDEEM_ACCEPTED;
  // The table lock comes first, then the session lock, and they are released in reverse; busy goes
  // down while the table lock is still held.
  session_table_lock(c->sessions);
  session_lock(s);
  if (!tickets) {
    session_activate(s, 0, 0, 0);
  } else if (paid) {
    session_activate(s, result.agreed_denomination, result.agreed_serial, 1);
  } else if (c->redeemer) {
    session_close(c->sessions, s, w.now);
  }
  s->unpublished = 0;
  const int rc = reply_with_session(r, w, s, reply, length);
  session_unlock(s);
  s->busy--;
  session_table_unlock(c->sessions);
  return rc;
}

}  // namespace

int server_session_open(RequestContext* c, const ParsedRequest* r, uint8_t** reply, size_t* length) {
  if (!c || !r || !reply || !length || !c->sessions) return -1;
  *reply = nullptr;
  *length = 0;
  OpenWork w;
  memset(&w, 0, sizeof w);
  w.body = r->frame + SERVER_REQUEST_HEADER;
  w.now = server_clock_now();
  // No wipe is needed on this return: w holds no key or decrypted data yet.
  if (!clear_fields_well_formed(w.body)) return refuse(r, SERVER_STATUS_MALFORMED, reply, length);
  if (!server_knows_the_key(c, w.body, w.now) || !derive_open_key(c, &w)) {
    crypto_wipe(&w, sizeof w);
    return refuse(r, SERVER_STATUS_AUTH_FAILED, reply, length);
  }
  if (sha256(w.body + SESSION_OPEN_IDENTITY_AT, JKX_SHARE_BODY_LEN, w.digest) != RESULT_SUCCESS) {
    crypto_wipe(&w, sizeof w);
    return -1;
  }
  // Stays null unless create_locked made a session; for a refusal rc and the reply are already
  // final.
  ServerSession* s = nullptr;
  session_table_lock(c->sessions);
  int rc = create_locked(c, r, &w, &s, reply, length);
  session_table_unlock(c->sessions);
  if (s) rc = settle_and_reply(c, r, w, s, reply, length);
  crypto_wipe(&w, sizeof w);
  return rc;
}
