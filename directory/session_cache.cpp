/*
 * Sends named requests to a content server over a stored session and journals them in SQLite, so
 * that a crash or a lost reply can be settled later from the record. An exchange looks up the name
 * in the journal first: a completed record is answered locally, one in flight is resent byte for
 * byte, and otherwise a new request is built on the stored or a newly opened session. The request
 * is committed before its bytes go out, and the reply is committed before the caller gets it. The
 * session row carries the name of its unsettled request, which keeps a second request off that
 * session and lets recovery find the first. Callers share one cache, whose mutex is held through
 * the network calls and retry sleeps.
 */
#include "directory/session_cache.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "coins/key_coin.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/node_crypto.h"
#include "core/node_frame.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/wire_codec.h"

#ifdef OMBRIX_FAILPOINTS
static volatile int g_failpoint = 0;
void session_cache_test_set_failpoint(int failpoint) { g_failpoint = failpoint; }
// SIGKILL runs no destructors and no rollback, so a test finds the database just as a crash at
// this point leaves it.
static void failpoint_hit(int which) {
  if (g_failpoint == which) raise(SIGKILL);
}
#define SESSION_FAILPOINT(x) failpoint_hit(x)
#else
#define SESSION_FAILPOINT(x) ((void)0)
#endif

// OPEN_ATTEMPTS is tied to the two entries of kWaits in call_open: three attempts have two waits
// between them. MIN_STORED_REQUEST is checked in session_cache_recover before header and trailer
// lengths are subtracted from an unsigned length.
enum { OPEN_ATTEMPTS = 3, ABANDONED_MARKS_MAX = 2, MIN_STORED_REQUEST = 82 };

// Wall-clock seconds, compared with session expiry times. A session whose expiry equals the
// current second already counts as expired.
static uint64_t wall_s() { return (uint64_t)time(nullptr); }

// Tests the numeric values of CoreResult, so renumbering that enum changes the answer: 3 passes,
// while 4 passes only if it is RESULT_BUSY.
bool session_cache_result_retryable(CoreResult r) { return (r >= 0 && r <= 3) || r == RESULT_BUSY; }

// Commands that may go out again on a new session after an abandoned attempt, without the caller
// asking. For other commands an abandoned record ends in RESULT_NOT_FOUND, so add one here only if
// running it twice does no harm.
bool session_cache_repeatable(uint8_t group, uint8_t command) {
  if (group == 0 && command == 0) return true;
  return group == 6 && (command == 78 || command == 81 || command == 82 || command == 83);
}

// Replies to these commands carry a status of their own in the first body byte; call_exchange
// strips it.
static bool is_object_cmd(uint8_t group, uint8_t command) {
  return group == KALDU_GROUP_OBJECT && command >= KALDU_OBJECT_CMD_FIRST && command <= KALDU_OBJECT_CMD_LAST;
}

// A null function selects the default when a call is made. Both callbacks get the same user
// pointer and run with the cache's mutex held, so they must not wait for another thread that needs
// this cache.
void session_cache_set_callbacks(SessionCache* c, SessionOpenFn open_fn, SessionTransportFn transport_fn, void* user) {
  if (!c) return;
  MutexLock g(c->mutex);
  c->open_fn = open_fn;
  c->transport_fn = transport_fn;
  c->callback_user = user;
}

// Hashes the 16-byte identity followed by "literal:port:node_id:key_id", for example a text ending
// in ":443:7:2". Changing any of these parts gives another session row and, through raw, other
// request digests. The raw output is optional.
CoreResult session_cache_row_key(const ServerEndpoint* ep, char out[65], uint8_t raw[32]) {
  if (!ep || !out) return RESULT_INVALID_PARAM;
  // The extra 48 bytes hold three colons, three unsigned numbers of at most ten digits and the
  // terminator, 34 in all.
  char text[ENDPOINT_LITERAL_SIZE + 48];
  snprintf(text, sizeof text, "%s:%u:%u:%u", ep->literal, (unsigned)ep->port, (unsigned)ep->node_id,
           (unsigned)ep->key_id);
  uint8_t buf[SERVER_IDENTITY_FORM16_SIZE + sizeof text];
  // Only the characters are hashed, not the terminator or the unused rest of the buffer, which is
  // uninitialised.
  const size_t tlen = strlen(text);
  memcpy(buf, ep->cs_id, SERVER_IDENTITY_FORM16_SIZE);
  memcpy(buf + SERVER_IDENTITY_FORM16_SIZE, text, tlen);
  uint8_t h[32];
  if (crypto_sha256(buf, SERVER_IDENTITY_FORM16_SIZE + tlen, h) != RESULT_SUCCESS) return RESULT_ERROR;
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    out[2 * i] = hex[h[i] >> 4];
    out[2 * i + 1] = hex[h[i] & 15];
  }
  out[64] = '\0';
  if (raw) memcpy(raw, h, 32);
  return RESULT_SUCCESS;
}

// SHA-256 over the raw row key, group, command and payload. This binds a journal name to one
// request on one server: reusing the name with a different payload or endpoint shows up as a
// digest mismatch. A null payload is accepted only with length zero.
CoreResult session_cache_request_digest(const uint8_t raw[32], uint8_t group, uint8_t command, const uint8_t* payload,
                                        size_t payload_len, uint8_t out[32]) {
  if (!raw || !out || (!payload && payload_len)) return RESULT_INVALID_PARAM;
  Sha256Ctx* ctx = nullptr;
  if (sha256_ctx_new(&ctx) != RESULT_SUCCESS) return RESULT_MEMORY_ERROR;
  const uint8_t gc[2] = {group, command};
  CoreResult rc = sha256_ctx_update(ctx, raw, 32);
  if (rc == RESULT_SUCCESS) rc = sha256_ctx_update(ctx, gc, 2);
  if (rc == RESULT_SUCCESS && payload_len) rc = sha256_ctx_update(ctx, payload, payload_len);
  if (rc == RESULT_SUCCESS) rc = sha256_ctx_final(ctx, out);
  sha256_ctx_free(ctx);
  return rc == RESULT_SUCCESS ? RESULT_SUCCESS : RESULT_ERROR;
}

// ---- default callbacks ----

CoreResult session_cache_open_via_jkx(const JkxShareRequest* request, const ServerEndpoint* ep,
                                      ContentServerSession* session, int32_t* status) {
  if (!request || !ep || !session || !status) return RESULT_INVALID_PARAM;
  *status = -1;
  JkxKeyContext* x = (JkxKeyContext*)calloc(1, sizeof(JkxKeyContext));
  if (!x) return RESULT_MEMORY_ERROR;
  CoreResult rc = jkx_fetch_key_context(request, x);
  if (rc == RESULT_SUCCESS) {
    // A ticket is presented only if the request names a coin and asks for at least one; otherwise
    // the ticket count, denomination and serial number are all passed as zero.
    const bool tickets = request->ticket_coin && request->tickets_wanted;
    rc =
        cs_session_open(ep->literal, ep->port, ep->node_id, x, x->share_mask, tickets ? 1 : 0,
                        tickets ? request->ticket_coin->denomination : 0,
                        tickets ? request->ticket_coin->serial_number : 0, 0, SESSION_OPEN_TIMEOUT_MS, session, status);
  }
  // Runs on failure too, because the fetched context holds key material that must not stay in
  // freed memory.
  crypto_wipe(x, sizeof *x);
  free(x);
  return rc;
}

static void coin_from_key(const EncryptionKeyCoin* k, CoinRecord* out) {
  memset(out, 0, sizeof *out);
  out->denomination = k->denomination;
  out->serial_number = k->serial_number;
  memcpy(out->an, k->an, sizeof out->an);
}

// Uses two sets of coins: the encryption key pair protects the key exchange, while the owner coin
// supplies the one ticket that pays for the session. The coin copies and the pair are wiped
// whatever the result.
CoreResult session_cache_default_open(void*, const ServerEndpoint* ep, const CoinRecord* owner,
                                      ContentServerSession* session, int32_t* status) {
  if (!ep || !owner || !session || !status) return RESULT_INVALID_PARAM;
  EncryptionKeyPairQuery q;
  encryption_key_pair_query_init(&q);
  EncryptionKeyPair* pair = (EncryptionKeyPair*)calloc(1, sizeof(EncryptionKeyPair));
  CoinRecord* coins = (CoinRecord*)calloc(2, sizeof(CoinRecord));
  // Either allocation may have failed alone; free accepts the null one.
  if (!pair || !coins) {
    free(pair);
    free(coins);
    return RESULT_MEMORY_ERROR;
  }
  CoreResult rc = encryption_key_get_pair(&q, pair);
  if (rc == RESULT_SUCCESS) {
    coin_from_key(&pair->a, &coins[0]);
    coin_from_key(&pair->b, &coins[1]);
    JkxShareRequest r;
    memset(&r, 0, sizeof r);
    r.enc_pair_a = &coins[0];
    r.enc_pair_b = &coins[1];
    r.enc_type = ENC_TYPE_COIN_PAIR;
    memcpy(r.cs_id, ep->cs_id, JKX_CS_ID_LEN);
    r.key_id = ep->key_id;
    r.ticket_coin = owner;
    r.tickets_wanted = 1;
    r.shares_needed = JKX_MIN_SHARES;
    rc = session_cache_open_via_jkx(&r, ep, session, status);
  }
  encryption_key_pair_clear(pair);
  crypto_wipe(coins, 2 * sizeof(CoinRecord));
  free(pair);
  free(coins);
  return rc;
}

CoreResult session_cache_default_transport(void*, const ServerEndpoint* ep, const uint8_t* request, size_t request_len,
                                           int32_t timeout_ms, uint8_t** reply, size_t* reply_len) {
  if (!ep) return RESULT_INVALID_PARAM;
  return cs_tcp_exchange_numeric(ep->literal, ep->port, request, request_len, timeout_ms, reply, reply_len);
}

// ---- exchange ----

namespace {

// The state of one session_cache_exchange call.
struct Call {
  // Allocated with calloc and released with free, so no constructor or destructor runs; members
  // must be valid as zero bytes. The pointers are borrowed from the caller and are good only for
  // the one call.
  SessionCache* c;
  const ServerEndpoint* ep;
  const char* name;
  uint8_t group, command;
  const uint8_t* payload;
  size_t payload_len;
  int32_t timeout_ms;
  char row_key[65];
  uint8_t digest[32];
  // Set from session_cache_repeatable; decides whether an abandoned attempt may be followed by a
  // new send within this call.
  bool repeatable;
  ContentServerSession session;  // the session the request goes out on
};

// The length must be the full size of the buffer, since it decides how much is wiped before the
// free.
void free_wiped(uint8_t* p, size_t n) {
  if (!p) return;
  crypto_wipe(p, n);
  free(p);
}

bool endpoint_ok(const ServerEndpoint* ep) {
  return ep->kind == ENDPOINT_KIND_SERVER && ep->profile == ENDPOINT_PROFILE_SERVER && ep->has_identity &&
         ep->literal[0] != '\0' && ep->port != 0;
}

// Leaves a usable session in k->session or returns an error. Failures that may pass are tried
// again after 250 ms and then 500 ms; other errors return at once. The waits happen under the
// cache's lock, so other callers of this cache wait as well.
CoreResult call_open(Call* k) {
  SessionCache* c = k->c;
  c->mutex.assert_held();  // a call runs under its cache's lock
  SessionOpenFn fn = c->open_fn ? c->open_fn : session_cache_default_open;
  static const int64_t kWaits[2] = {250, 500};
  CoreResult last = RESULT_ERROR;
  for (int attempt = 0; attempt < OPEN_ATTEMPTS; attempt++) {
    if (attempt > 0) platform_sleep_ms(kWaits[attempt - 1]);
    // Drops what an earlier session or failed attempt left behind before the callback fills the
    // structure again.
    cs_session_destroy(&k->session);
    int32_t status = -1;
    CoreResult rc = fn(c->callback_user, k->ep, &c->owner, &k->session, &status);
    last = rc;
    if (rc == RESULT_SUCCESS) {
      const ContentServerSession& s = k->session;
      // A successful return from the callback is not enough: the session must have a key, match
      // the endpoint's node id, have a nonzero counter and be unexpired. One that fails is treated
      // like a transient error and opened again.
      if (s.key_present && s.profile == 2 && s.node_id == k->ep->node_id && s.request_counter != 0 &&
          s.expiry > wall_s()) {
        return RESULT_SUCCESS;
      }
      log_info(LOG_CMD, "Session cache: the server gave no usable session (status %d)", (int)status);
      last = RESULT_ERROR;
      continue;
    }
    if (rc == RESULT_ERROR || rc == RESULT_TIMEOUT || rc == RESULT_NETWORK_ERROR || rc == RESULT_BUSY) continue;
    return rc;
  }
  cs_session_destroy(&k->session);
  return last == RESULT_SUCCESS ? RESULT_ERROR : last;
}

// Builds the request on k->session and journals it as in flight.
CoreResult call_send_new(Call* k) {
  uint8_t iv[CS_IV_LEN];
  uint8_t challenge[CS_CHALLENGE_LEN];
  cs_make_iv(iv);
  cs_make_challenge(challenge);
  CoreResult rc = cs_session_send_request(&k->session, k->group, k->command, iv, challenge, k->payload, k->payload_len);
  crypto_wipe(challenge, sizeof challenge);
  if (rc != RESULT_SUCCESS) return rc;
  // Packed after the request is built, so the stored row holds the session as it stands with that
  // request.
  uint8_t packed[CS_STORED_SESSION_LEN];
  cs_session_pack(&k->session, packed);
  std::vector<uint8_t> rec;
  rc = session_journal_build(k->digest, SESSION_JOURNAL_IN_FLIGHT, 0, packed, k->session.last_request,
                             k->session.last_request_len, nullptr, 0, &rec);
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(packed, sizeof packed);
    // From an exchange, RESULT_INVALID_PARAM means a bad argument or a name taken by another
    // request, so a failed build is reported under a different code.
    return rc == RESULT_INVALID_PARAM ? RESULT_FILE_ERROR : rc;
  }
  SessionCache* c = k->c;
  // Both rows go into one transaction: the session row names the pending request and the journal
  // row keeps its exact bytes. With only one of them, recovery would find a name without a
  // request, or a request whose session looks free. The commit must come before the send.
  rc = session_cache_begin(c);
  if (rc == RESULT_SUCCESS) rc = session_cache_write_sealed(c, 's', k->row_key, packed, sizeof packed, k->name);
  if (rc == RESULT_SUCCESS) rc = session_cache_write_sealed(c, 'j', k->name, rec.data(), rec.size(), nullptr);
  if (rc == RESULT_SUCCESS) rc = session_cache_commit(c);
  crypto_wipe(packed, sizeof packed);
  session_wipe_vector(&rec);
  if (rc != RESULT_SUCCESS) {
    session_cache_rollback(c);
    return RESULT_FILE_ERROR;
  }
  SESSION_FAILPOINT(SESSION_FAILPOINT_AFTER_IN_FLIGHT);
  return RESULT_SUCCESS;
}

// What the exchange decided.
enum Outcome { OUT_DONE, OUT_AGAIN };

// Sends the request bytes of k->session and settles the reply.
Outcome call_exchange(Call* k, int32_t* pending, int32_t* status, uint8_t** reply, size_t* reply_len,
                      CoreResult* result) {
  // From here the server may have received the bytes, so pending stays unknown until a reply
  // settles it. Errors that return without touching the journal leave the record in flight, and
  // the next call with this name resends the same bytes.
  SessionCache* c = k->c;
  c->mutex.assert_held();  // a call runs under its cache's lock
  *pending = SESSION_PENDING_UNKNOWN;
  SessionTransportFn tfn = c->transport_fn ? c->transport_fn : session_cache_default_transport;
  uint8_t* raw = nullptr;
  size_t raw_len = 0;
  CoreResult rc =
      tfn(c->callback_user, k->ep, k->session.last_request, k->session.last_request_len, k->timeout_ms, &raw, &raw_len);
  if (rc != RESULT_SUCCESS) {
    free_wiped(raw, raw_len);
    *result = rc;
    return OUT_DONE;
  }
  // A crash here loses a reply that has arrived, while the journal still says in flight.
  SESSION_FAILPOINT(SESSION_FAILPOINT_AFTER_SEND);
  int32_t st = -1;
  uint8_t refused = 0;
  uint8_t* body = nullptr;
  size_t body_len = 0;
  rc =
      cs_session_parse_reply(raw, raw_len, k->session.session_key, k->session.last_iv, &st, &refused, &body, &body_len);
  free_wiped(raw, raw_len);
  if (rc != RESULT_SUCCESS) {
    *status = -1;
    *result = rc;
    return OUT_DONE;
  }
  if (refused) {
    *status = -1;
    // These two refusals settle the attempt as not processed. The record becomes abandoned, and
    // for a repeatable command the loop in exchange_locked turns that mark into a new send.
    if (st == CS_STATUS_NO_SESSION || st == CS_STATUS_AUTH_FAILED) {
      log_info(LOG_CMD, "Session cache: the server refused the session (%d); the request is abandoned", (int)st);
      if (!session_cache_retire(c, k->row_key, k->name, k->digest, SESSION_JOURNAL_ABANDONED)) {
        *result = RESULT_FILE_ERROR;
        return OUT_DONE;
      }
      *pending = SESSION_PENDING_NOT_SENT;
      if (k->repeatable) return OUT_AGAIN;
      *result = RESULT_NOT_FOUND;
      return OUT_DONE;
    }
    *result = RESULT_NETWORK_ERROR;  // 103, 104, 106: the journal and session stay as they are
    return OUT_DONE;
  }
  if (st == CS_STATUS_TENTATIVE || st == CS_STATUS_CLOSED) {
    // The server did not process the request: drop the session and let the
    // name be sent again by a later call.
    free_wiped(body, body_len);
    *status = -1;
    log_info(LOG_CMD, "Session cache: the session is %s; the request may be sent again",
             st == CS_STATUS_TENTATIVE ? "tentative" : "closed");
    // Marked retry allowed rather than abandoned, so that even a command that is not repeatable
    // can be sent by the next call under this name.
    if (!session_cache_retire(c, k->row_key, k->name, k->digest, SESSION_JOURNAL_RETRY_ALLOWED)) {
      *result = RESULT_FILE_ERROR;
      return OUT_DONE;
    }
    *pending = SESSION_PENDING_NOT_SENT;
    *result = RESULT_NETWORK_ERROR;
    return OUT_DONE;
  }
  // out points into body, so body must live until both the journal record and the caller's copy
  // are made.
  uint8_t* out = body;
  size_t out_len = body_len;
  // Splits off the inner status: a successful reply with body bytes 250, 1, 2 becomes status 250
  // with the two-byte reply 1, 2. An empty body has no status byte and counts as corrupt; the
  // journal then stays in flight.
  if (is_object_cmd(k->group, k->command) && st == CS_STATUS_SUCCESS) {
    if (body_len == 0) {
      *status = -1;
      *result = RESULT_CORRUPT_FILE;
      return OUT_DONE;
    }
    st = body[0];
    out = body + 1;
    out_len = body_len - 1;
  }
  std::vector<uint8_t> rec;
  rc = session_journal_build(k->digest, SESSION_JOURNAL_COMPLETED, st, nullptr, k->session.last_request,
                             k->session.last_request_len, out, out_len, &rec);
  if (rc != RESULT_SUCCESS) {
    free_wiped(body, body_len);
    *status = -1;
    *result = RESULT_MEMORY_ERROR;
    return OUT_DONE;
  }
  uint8_t packed[CS_STORED_SESSION_LEN];
  cs_session_pack(&k->session, packed);
  // Completing the journal and clearing the session's pending name is one step. The empty name
  // frees the session for the next request; if the transaction fails, the rollback leaves the
  // request in flight and able to be resent.
  rc = session_cache_begin(c);
  if (rc == RESULT_SUCCESS) rc = session_cache_write_sealed(c, 'j', k->name, rec.data(), rec.size(), nullptr);
  if (rc == RESULT_SUCCESS) rc = session_cache_write_sealed(c, 's', k->row_key, packed, sizeof packed, "");
  if (rc == RESULT_SUCCESS) rc = session_cache_commit(c);
  crypto_wipe(packed, sizeof packed);
  session_wipe_vector(&rec);
  if (rc != RESULT_SUCCESS) {
    session_cache_rollback(c);
    free_wiped(body, body_len);
    *status = -1;
    *result = RESULT_FILE_ERROR;
    return OUT_DONE;
  }
  // The reply is already committed, so if this allocation fails, a later call with the same name
  // gets it from the journal without sending. An empty reply is returned as null with length zero.
  uint8_t* copy = nullptr;
  if (out_len) {
    copy = (uint8_t*)malloc(out_len);
    if (!copy) {
      free_wiped(body, body_len);
      *result = RESULT_MEMORY_ERROR;
      return OUT_DONE;
    }
    memcpy(copy, out, out_len);
  }
  free_wiped(body, body_len);
  *reply = copy;
  *reply_len = out_len;
  *status = st;
  *pending = SESSION_PENDING_ANSWERED;
  *result = RESULT_SUCCESS;
  return OUT_DONE;
}

// Writes a record that is only a header: the digest in bytes 0 to 31, the kind big-endian from
// byte 32, and zeros after it. It touches no session row.
CoreResult write_abandoned(Call* k) {
  uint8_t rec[SESSION_JOURNAL_HEADER];
  memset(rec, 0, sizeof rec);
  memcpy(rec, k->digest, 32);
  be_put32(rec + 32, SESSION_JOURNAL_ABANDONED);
  CoreResult rc = session_cache_begin(k->c);
  if (rc == RESULT_SUCCESS) rc = session_cache_write_sealed(k->c, 'j', k->name, rec, sizeof rec, nullptr);
  if (rc == RESULT_SUCCESS) rc = session_cache_commit(k->c);
  if (rc != RESULT_SUCCESS) {
    session_cache_rollback(k->c);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

// Each pass starts again from the stored rows. A branch that repairs something writes the new
// state to the database and continues, so the next pass acts on what was stored and not on local
// variables. The loop ends with an answer, an error or one settled exchange.
CoreResult exchange_locked(Call* k, bool resume_only, int32_t* pending, int32_t* status, uint8_t** reply,
                           size_t* reply_len) {
  SessionCache* c = k->c;
  int marks = 0;
  for (;;) {
    // The journal record of the name.
    uint8_t* plain = nullptr;
    size_t plain_len = 0;
    const int found = session_cache_read_sealed(c, 'j', k->name, &plain, &plain_len, nullptr);
    bool resend = false;
    if (found < 0) {
      // A journal row that cannot be read says nothing about whether its request ran, so it is
      // replaced by an abandoned mark that the next pass judges.
      if (!session_cache_retire(c, k->row_key, k->name, k->digest, SESSION_JOURNAL_ABANDONED)) return RESULT_FILE_ERROR;
      continue;
    }
    // Resuming must not start a request that has no record. The mark left here also stops a later
    // ordinary call with this name from sending it, unless the command is repeatable.
    if (found == 0 && resume_only) {
      if (write_abandoned(k) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
      return RESULT_NOT_FOUND;
    }
    if (found > 0) {
      SessionJournalRecord r;
      CoreResult prc = session_journal_parse(plain, plain_len, &r);
      CoreResult rc = RESULT_SUCCESS;
      bool again = false;
      if (prc == RESULT_INVALID_PARAM || (prc == RESULT_SUCCESS && memcmp(r.digest, k->digest, 32) != 0)) {
        rc = RESULT_INVALID_PARAM;  // the name belongs to another request
      } else if (prc != RESULT_SUCCESS) {
        rc = RESULT_CORRUPT_FILE;
      } else if (r.kind == SESSION_JOURNAL_COMPLETED) {
        // Answered from the journal without any network traffic. The reply is copied because plain
        // is wiped and freed below.
        uint8_t* copy = nullptr;
        if (r.reply_len) {
          copy = (uint8_t*)malloc(r.reply_len);
          if (!copy)
            rc = RESULT_MEMORY_ERROR;
          else
            memcpy(copy, r.reply, r.reply_len);
        }
        if (rc == RESULT_SUCCESS) {
          *reply = copy;
          *reply_len = r.reply_len;
          *status = r.status;
          *pending = SESSION_PENDING_ANSWERED;
        }
      } else if (r.kind == SESSION_JOURNAL_RETRY_ALLOWED) {
        // forget it: a fresh send follows
      } else if (r.kind == SESSION_JOURNAL_ABANDONED) {
        // Limits repeated sends within one call. If each new session is refused, the first send
        // leaves a mark and marks goes to 1, the second takes it to 2, and the third ends here
        // with RESULT_NOT_FOUND.
        if (!k->repeatable || marks >= ABANDONED_MARKS_MAX) {
          rc = RESULT_NOT_FOUND;
        } else if (!session_cache_retire(c, k->row_key, k->name, k->digest, SESSION_JOURNAL_RETRY_ALLOWED)) {
          rc = RESULT_FILE_ERROR;
        } else {
          marks++;
          again = true;
        }
      } else if (r.kind == SESSION_JOURNAL_IN_FLIGHT) {
        ContentServerSession s;
        if (!cs_session_unpack(r.session, &s) || r.request_len == 0) {
          rc = RESULT_CORRUPT_FILE;
        } else if (s.expiry <= wall_s()) {
          crypto_wipe(&s, sizeof s);
          if (!session_cache_retire(c, k->row_key, k->name, k->digest, SESSION_JOURNAL_ABANDONED)) {
            rc = RESULT_FILE_ERROR;
          } else {
            again = true;
          }
        } else {
          cs_session_destroy(&k->session);
          // The unpacked session comes without its request, so the bytes are attached from the
          // journal. Resending them unchanged, instead of building a new request, keeps it the
          // same request to the server. k->session now owns the contents, hence s is wiped and not
          // destroyed.
          k->session = s;
          k->session.last_request = (uint8_t*)malloc(r.request_len);
          if (!k->session.last_request) {
            rc = RESULT_MEMORY_ERROR;
          } else {
            memcpy(k->session.last_request, r.request, r.request_len);
            k->session.last_request_len = r.request_len;
            resend = true;
          }
          crypto_wipe(&s, sizeof s);
        }
      } else {
        rc = RESULT_CORRUPT_FILE;
      }
      free_wiped(plain, plain_len);
      if (rc != RESULT_SUCCESS) return rc;
      // Pending starts as not sent, so at this point it reads answered only if the completed
      // branch above has just filled the outputs.
      if (*pending == SESSION_PENDING_ANSWERED) return RESULT_SUCCESS;
      if (again) continue;
    }
    if (!resend) {
      // The session row.
      char p[SESSION_NAME_MAX + 1];
      uint8_t* srow = nullptr;
      size_t srow_len = 0;
      const int sfound = session_cache_read_sealed(c, 's', k->row_key, &srow, &srow_len, p);
      if (sfound < 0) {
        if (!session_cache_retire(c, k->row_key, k->name, k->digest, SESSION_JOURNAL_ABANDONED)) {
          return RESULT_FILE_ERROR;
        }
        continue;
      }
      bool have = false;
      if (sfound > 0) {
        // A pending name means an earlier request on this session is unsettled. Building another
        // would overwrite the row's link to it, so the caller gets RESULT_BUSY;
        // session_cache_recover can settle the earlier one.
        if (p[0] != '\0') {
          free_wiped(srow, srow_len);
          return RESULT_BUSY;
        }
        ContentServerSession s;
        const bool usable = srow_len == CS_STORED_SESSION_LEN && cs_session_unpack(srow, &s);
        free_wiped(srow, srow_len);
        if (!usable) return RESULT_CORRUPT_FILE;
        // An expired row is simply not used: have stays false, a new session is opened, and
        // call_send_new overwrites the row under the same key.
        if (s.expiry > wall_s()) {
          cs_session_destroy(&k->session);
          k->session = s;
          have = true;
        }
        crypto_wipe(&s, sizeof s);
      }
      // A new session when there is none to use.
      if (!have) {
        CoreResult rc = call_open(k);
        if (rc != RESULT_SUCCESS) return rc;
      }
      // Build and journal.
      CoreResult rc = call_send_new(k);
      if (rc != RESULT_SUCCESS) return rc;
    }
    // Exchange.
    CoreResult result = RESULT_ERROR;
    if (call_exchange(k, pending, status, reply, reply_len, &result) == OUT_AGAIN) continue;
    return result;
  }
}

}  // namespace

// Runs one named request, or returns its recorded answer. On success the caller owns *reply and
// frees it; on failure *reply is null. When the call fails, pending tells whether the request may
// have reached the server, which decides if it can be tried again under another name.
CoreResult session_cache_exchange(SessionCache* c, const ServerEndpoint* ep, const char* name, bool resume_only,
                                  uint8_t group, uint8_t command, const uint8_t* payload, size_t payload_len,
                                  int32_t timeout_ms, int32_t* pending, int32_t* status, uint8_t** reply,
                                  size_t* reply_len) {
  if (!c || !ep || !name || !pending || !status || !reply || !reply_len) return RESULT_INVALID_PARAM;
  const size_t name_len = strlen(name);
  if (name_len == 0 || name_len > SESSION_NAME_MAX) return RESULT_INVALID_PARAM;
  if (payload_len > CS_MAX_PAYLOAD || (!payload && payload_len)) return RESULT_INVALID_PARAM;
  if (!endpoint_ok(ep)) return RESULT_INVALID_PARAM;
  *pending = SESSION_PENDING_NOT_SENT;
  *status = -1;
  *reply = nullptr;
  *reply_len = 0;
  MutexLock g(c->mutex);
  if (!c->usable || c->owner.serial_number == 0 || !c->db) return RESULT_PERMISSION_DENIED;
  // Zeroed memory lets the cleanup below destroy k->session even when no session was ever loaded.
  Call* k = (Call*)calloc(1, sizeof(Call));
  if (!k) return RESULT_MEMORY_ERROR;
  k->c = c;
  k->ep = ep;
  k->name = name;
  k->group = group;
  k->command = command;
  k->payload = payload;
  k->payload_len = payload_len;
  k->timeout_ms = timeout_ms;
  k->repeatable = session_cache_repeatable(group, command);
  uint8_t raw[32];
  CoreResult rc = session_cache_row_key(ep, k->row_key, raw);
  if (rc == RESULT_SUCCESS) rc = session_cache_request_digest(raw, group, command, payload, payload_len, k->digest);
  if (rc == RESULT_SUCCESS) rc = exchange_locked(k, resume_only, pending, status, reply, reply_len);
  if (rc != RESULT_SUCCESS && *reply) {
    free_wiped(*reply, *reply_len);
    *reply = nullptr;
    *reply_len = 0;
  }
  // Destroy comes first, as it needs the pointers that the wipe erases.
  cs_session_destroy(&k->session);
  crypto_wipe(k, sizeof *k);
  free(k);
  return rc;
}

// Lets a name be sent again once another journal entry proves it is right to do so. The proof must
// be a completed record of command 78 or 81, with this very 48-byte payload on this endpoint, and
// status 250 or 202. Without the proof or the target record the result is RESULT_NOT_FOUND.
CoreResult session_cache_allow_retry(SessionCache* c, const ServerEndpoint* ep, const char* name,
                                     const char* proof_name, uint8_t command, const uint8_t* payload,
                                     size_t payload_len) {
  if (!c || !ep || !name || !proof_name || !payload) return RESULT_INVALID_PARAM;
  if (payload_len != 48 || (command != 78 && command != 81)) return RESULT_INVALID_PARAM;
  char row_key[65];
  uint8_t raw[32], proof_digest[32];
  if (session_cache_row_key(ep, row_key, raw) != RESULT_SUCCESS ||
      session_cache_request_digest(raw, KALDU_GROUP_OBJECT, command, payload, payload_len, proof_digest) !=
          RESULT_SUCCESS) {
    return RESULT_ERROR;
  }
  MutexLock g(c->mutex);
  if (!c->usable || !c->db) return RESULT_PERMISSION_DENIED;
  uint8_t* plain = nullptr;
  size_t plain_len = 0;
  SessionJournalRecord r;
  bool proven = false;
  if (session_cache_read_sealed(c, 'j', proof_name, &plain, &plain_len, nullptr) == 1 &&
      session_journal_parse(plain, plain_len, &r) == RESULT_SUCCESS) {
    // Comparing digests ties the proof to the same server, command and payload; a matching name
    // alone is not enough.
    proven = memcmp(r.digest, proof_digest, 32) == 0 && r.kind == SESSION_JOURNAL_COMPLETED &&
             (r.status == 250 || r.status == 202);
  }
  free_wiped(plain, plain_len);
  if (!proven) return RESULT_NOT_FOUND;
  if (session_cache_read_sealed(c, 'j', name, &plain, &plain_len, nullptr) != 1) return RESULT_NOT_FOUND;
  // Stays RESULT_BUSY unless the target is abandoned or completed with a status other than 250. A
  // request in flight, or one accepted with 250, is left untouched.
  CoreResult rc = RESULT_BUSY;
  if (session_journal_parse(plain, plain_len, &r) == RESULT_SUCCESS &&
      (r.kind == SESSION_JOURNAL_ABANDONED || (r.kind == SESSION_JOURNAL_COMPLETED && r.status != 250))) {
    uint8_t rec[SESSION_JOURNAL_HEADER];
    memset(rec, 0, sizeof rec);
    // Keeping the old digest means the name can still be used only for the same request.
    memcpy(rec, r.digest, 32);
    be_put32(rec + 32, SESSION_JOURNAL_RETRY_ALLOWED);
    rc = session_cache_begin(c);
    if (rc == RESULT_SUCCESS) rc = session_cache_write_sealed(c, 'j', name, rec, sizeof rec, nullptr);
    if (rc == RESULT_SUCCESS) rc = session_cache_commit(c);
    if (rc != RESULT_SUCCESS) {
      session_cache_rollback(c);
      rc = RESULT_FILE_ERROR;
    }
  }
  free_wiped(plain, plain_len);
  return rc;
}

// Turns completed records with status 250 whose names start with prefix into retry marks, so a
// later call sends the request instead of replaying the old answer. An empty prefix, which would
// match every name, is rejected.
CoreResult session_cache_forget_accepted(SessionCache* c, const char* prefix) {
  if (!c || !prefix || prefix[0] == '\0') return RESULT_INVALID_PARAM;
  MutexLock g(c->mutex);
  if (!c->usable || !c->db) return RESULT_PERMISSION_DENIED;
  std::vector<std::string> names;
  sqlite3_stmt* st = nullptr;
  // Comparing a substring instead of using LIKE keeps the match case-sensitive and gives "%" and
  // "_" in a prefix no special meaning.
  if (sqlite3_prepare_v2(c->db, "SELECT k FROM j WHERE substr(k,1,?1)=?2", -1, &st, nullptr) != SQLITE_OK)
    return RESULT_FILE_ERROR;
  sqlite3_bind_int(st, 1, (int)strlen(prefix));
  sqlite3_bind_text(st, 2, prefix, -1, SQLITE_TRANSIENT);
  int step;
  while ((step = sqlite3_step(st)) == SQLITE_ROW) names.emplace_back((const char*)sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  if (step != SQLITE_DONE) return RESULT_FILE_ERROR;
  if (names.empty()) return RESULT_SUCCESS;
  // The names were collected and the query finalised first, so no read cursor is open on the table
  // while its rows change. All marks share one transaction: either every one is kept or none.
  CoreResult rc = session_cache_begin(c);
  for (size_t i = 0; i < names.size() && rc == RESULT_SUCCESS; i++) {
    uint8_t* plain = nullptr;
    size_t plain_len = 0;
    SessionJournalRecord r;
    // Rows that cannot be read or parsed are skipped without failing the call, as are those in
    // another state.
    if (session_cache_read_sealed(c, 'j', names[i].c_str(), &plain, &plain_len, nullptr) == 1 &&
        session_journal_parse(plain, plain_len, &r) == RESULT_SUCCESS && r.kind == SESSION_JOURNAL_COMPLETED &&
        r.status == 250) {
      uint8_t rec[SESSION_JOURNAL_HEADER];
      memset(rec, 0, sizeof rec);
      memcpy(rec, r.digest, 32);
      be_put32(rec + 32, SESSION_JOURNAL_RETRY_ALLOWED);
      rc = session_cache_write_sealed(c, 'j', names[i].c_str(), rec, sizeof rec, nullptr);
    }
    free_wiped(plain, plain_len);
  }
  if (rc == RESULT_SUCCESS) rc = session_cache_commit(c);
  if (rc != RESULT_SUCCESS) {
    session_cache_rollback(c);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

// Settles the request left pending on an endpoint's session, for example after a crash. It finds
// the name in the session row, rebuilds the arguments from the journaled bytes and runs the
// exchange in resume mode. Having nothing pending is a success.
CoreResult session_cache_recover(SessionCache* c, const ServerEndpoint* ep, int32_t timeout_ms) {
  if (!c || !ep) return RESULT_INVALID_PARAM;
  char row_key[65];
  if (session_cache_row_key(ep, row_key, nullptr) != RESULT_SUCCESS) return RESULT_ERROR;
  char name[SESSION_NAME_MAX + 1];
  uint8_t group = 0, command = 0;
  std::vector<uint8_t> payload;
  {
    // This scope ends before session_cache_exchange is called, because that function takes the
    // same mutex itself.
    MutexLock g(c->mutex);
    if (!c->usable || !c->db) return RESULT_PERMISSION_DENIED;
    uint8_t* srow = nullptr;
    size_t srow_len = 0;
    const int sfound = session_cache_read_sealed(c, 's', row_key, &srow, &srow_len, name);
    free_wiped(srow, srow_len);
    if (sfound < 0) return session_cache_delete_session(c, row_key);
    if (sfound == 0 || name[0] == '\0') return RESULT_SUCCESS;
    uint8_t* plain = nullptr;
    size_t plain_len = 0;
    SessionJournalRecord r;
    ContentServerSession s;
    memset(&s, 0, sizeof s);
    CoreResult rc = RESULT_SUCCESS;
    // A session row that names a pending request must have a readable in-flight record beside it,
    // since both are written in one transaction; anything else is reported as corrupt.
    if (session_cache_read_sealed(c, 'j', name, &plain, &plain_len, nullptr) != 1 ||
        session_journal_parse(plain, plain_len, &r) != RESULT_SUCCESS || r.kind != SESSION_JOURNAL_IN_FLIGHT ||
        !cs_session_unpack(r.session, &s)) {
      rc = RESULT_CORRUPT_FILE;
    } else if (s.expiry <= wall_s()) {
      rc = session_cache_retire(c, row_key, name, r.digest, SESSION_JOURNAL_ABANDONED) ? RESULT_SUCCESS
                                                                                       : RESULT_FILE_ERROR;
      // Clearing the name makes the check below return here, as an expired request has nothing
      // left to resend.
      name[0] = '\0';
    } else if (r.request_len < MIN_STORED_REQUEST || plain_len != SESSION_JOURNAL_HEADER + r.request_len) {
      rc = RESULT_CORRUPT_FILE;
    } else {
      // Recover group, command and payload from the stored request.
      const uint8_t* q = r.request;
      const size_t body = r.request_len - CS_HEADER_LEN - 2;
      payload.assign(q + CS_HEADER_LEN, q + CS_HEADER_LEN + body);
      // Decrypts in place and checks the tag, with the first 48 header bytes as additional data.
      // Group and command, at bytes 4 and 5, are therefore used only after they have been
      // authenticated.
      if (crypto_aes256_gcm_decrypt(s.session_key, q + 27, q, 48, payload.data(), payload.size(), q + 48) !=
          RESULT_SUCCESS) {
        rc = RESULT_CORRUPT_FILE;
      } else {
        group = q[4];
        command = q[5];
        // The challenge precedes the payload in the plaintext. It must go, because the digest
        // covers the payload alone and would not match otherwise.
        payload.erase(payload.begin(), payload.begin() + CS_CHALLENGE_LEN);
      }
    }
    crypto_wipe(&s, sizeof s);
    free_wiped(plain, plain_len);
    if (rc != RESULT_SUCCESS || name[0] == '\0') {
      session_wipe_vector(&payload);
      return rc;
    }
  }
  int32_t pending = 0, status = -1;
  uint8_t* reply = nullptr;
  size_t reply_len = 0;
  // Another thread may have settled the request since the lock was released. The exchange reads
  // the journal again, so it then returns the recorded answer instead of resending.
  CoreResult rc = session_cache_exchange(c, ep, name, true, group, command, payload.empty() ? nullptr : payload.data(),
                                         payload.size(), timeout_ms, &pending, &status, &reply, &reply_len);
  free_wiped(reply, reply_len);
  session_wipe_vector(&payload);
  // The request was settled as abandoned, so the session no longer waits for it and recovery has
  // done its work.
  if (rc == RESULT_NOT_FOUND && pending == SESSION_PENDING_NOT_SENT) return RESULT_SUCCESS;
  return rc;
}
