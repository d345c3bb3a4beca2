/*
 * Parses a received frame into a ParsedRequest that borrows the frame's bytes, then routes it. A
 * frame that fails parsing gets an unsealed status, an open goes to server_session_open, and the
 * rest are matched to a session slot, whose last counter decides between running the request and
 * looking for its kept reply. The slot is held from lookup to release, its lock let go only
 * briefly when a spent session is closed. Budget, counter and kept reply live in that slot, so the
 * order in which they change is what keeps a request from running twice. request_context_init has
 * to come before the first frame, and request_context_release after the last.
 */
#include "server/request_frame.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/node_crypto.h"
#include "core/node_frame.h"
#include "core/node_server_frame.h"
#include "core/thread_annotations.h"
#include "core/wire_codec.h"
#include "server/object_command.h"
#include "server/session_open.h"
#include "server/session_table.h"

namespace {
#ifdef OMBRIX_FAILPOINTS
// Slot of a counted group in test_served; -1 for the groups not counted.
int test_group_slot(uint8_t group) { return group == SERVER_GROUP_ECHO ? 0 : group == SERVER_GROUP_OBJECT ? 1 : -1; }
#endif

// Zero in the context stands for the default, so a limit of 0 cannot be set.
uint64_t max_payload(const RequestContext* c) { return c->max_payload ? c->max_payload : SERVER_MAX_PAYLOAD_DEFAULT; }

// Zero again means the default; larger settings are cut to the ceiling without an error, so the
// limit in force can be lower than the one in the context.
uint64_t max_requests(const RequestContext* c) {
  const uint64_t m = c->max_requests ? c->max_requests : SERVER_MAX_REQUESTS_DEFAULT;
  return m > SERVER_MAX_REQUESTS_CEILING ? SERVER_MAX_REQUESTS_CEILING : m;
}

// ---------------------------------------------------------------------------
// Frame acceptance

bool accept_v1_header(const uint8_t* f, size_t length, ParsedRequest* p) {
  p->body_length = be_get32(f + 22);
  // Summed in 64 bits: a claimed body length near 2^32 cannot wrap round and match a short frame.
  // Equality also refuses bytes left over after the body.
  if (length != SERVER_REQUEST_HEADER + (uint64_t)p->body_length) return false;
  // The bytes version 1 does not use must be zero. The nonce starts at byte 26, so the last test
  // demands that its top bit be clear.
  if (!bytes_all_zero(f + 8, 8) || f[46] != 0 || f[47] != 0 || (f[26] & 0x80)) return false;
  memcpy(p->nonce, f + 26, 12);
  p->counter = be_get64(f + 38);
  return true;
}

// Version 2 moves the body length to bytes 10..13, the nonce to 27..38 and the counter to 39..46,
// and adds an echo at 14..15. In version 1 the echo keeps the zero that server_frame_accept put
// there.
bool accept_v2_header(const uint8_t* f, size_t length, ParsedRequest* p) {
  p->body_length = be_get32(f + 10);
  if (length != SERVER_REQUEST_HEADER + (uint64_t)p->body_length) return false;
  if (f[8] != 1 || f[9] != 0 || !bytes_all_zero(f + 22, 5) || f[47] != 0 || (f[27] & 0x80)) return false;
  memcpy(p->nonce, f + 27, 12);
  p->counter = be_get64(f + 39);
  p->echo = be_get16(f + 14);
  return true;
}

// Needs is_open, group and command already set. A zero session id and the open command must come
// together: either one without the other is refused.
bool accept_kind(const RequestContext* c, ParsedRequest* p) {
  const bool open_command = p->group == SERVER_GROUP_SESSION && p->command == SERVER_COMMAND_SESSION_OPEN;
  if (p->is_open) return open_command && p->counter == 0 && p->body_length == SERVER_OPEN_BODY;
  // Counter 0 belongs to opens. UINT64_MAX is refused because once it became a session's last
  // counter no later request could be above it.
  if (open_command || p->counter == 0 || p->counter == UINT64_MAX) return false;
  // The lower bound is relied on later, where the trailer and the challenge are taken off the
  // length without another check. The upper bound adds the same minimum back, since max_payload
  // leaves it out.
  return p->body_length >= SERVER_IN_SESSION_MIN_BODY &&
         (uint64_t)p->body_length <= max_payload(c) + SERVER_IN_SESSION_MIN_BODY;
}

// ---------------------------------------------------------------------------
// In-session requests

struct Answer {
  uint8_t status;
  // Points into the decrypted request for an echo, into the malloc'd object body, or at a static
  // byte after a failed read. The first two must therefore stay allocated until the reply is
  // sealed.
  const uint8_t* body;  // borrowed
  size_t body_length;
};

// Group 6 through the object commands: status 250 carrying the command's
// status byte and reply body; a result without status is 106. A range
// read with success leaves its data file in `file` (streamed: the body is
// the part before the range's bytes).
Answer object_answer(RequestContext* c, const ParsedRequest* p, const ServerSession* s, const uint8_t* payload,
                     size_t n, uint8_t** owned, size_t* owned_length, ServerObjectResult* file) {
  // The owner is taken from the session's payer, never from the payload, so a request cannot name
  // another client as owner.
  const ObjectOwner client{(uint8_t)s->payer_denomination, s->payer_serial};
  ServerObjectResult result{};
  server_object_command_streamed(c->object_store, p->command, &client, payload, n, &result);
  if (!result.has_status) {
    object_command_result_free(&result);
    return Answer{SERVER_STATUS_MALFORMED, nullptr, 0};
  }
  // The command's status byte goes in front of its body: a 16-byte body makes 17 bytes, and an
  // empty one still makes 1.
  const size_t length = 1 + (size_t)result.body_length;
  uint8_t* body = static_cast<uint8_t*>(malloc(length));
  if (!body) {
    object_command_result_free(&result);
    return Answer{SERVER_STATUS_MALFORMED, nullptr, 0};
  }
  body[0] = result.status;
  if (result.body_length) memcpy(body + 1, result.body, (size_t)result.body_length);
  // The body has been copied, so it is freed and cleared before the struct is handed on. Otherwise
  // *file would carry a dangling pointer into the caller's object_command_result_free.
  free(result.body);
  result.body = nullptr;
  result.body_length = 0;
  *file = result;  // the data file, when streamed
  c->object_command_count++;
  *owned = body;
  *owned_length = length;
  return Answer{SERVER_STATUS_SUCCESS, body, length};
}

// Expects at least KALDU_CHALLENGE_LEN bytes in `plain`, which accept_kind's minimum body
// provides. The challenge is checked before group and command are looked at. An echo needs a
// session that is no longer tentative; an object command needs it paid as well.
Answer answer_request(RequestContext* c, const ParsedRequest* p, const ServerSession* s, const uint8_t* plain,
                      size_t plain_length, uint8_t** owned, size_t* owned_length, ServerObjectResult* file) {
  if (!kaldu_frame_check_challenge(plain)) return Answer{SERVER_STATUS_BAD_CHALLENGE, nullptr, 0};
  const uint8_t* payload = plain + KALDU_CHALLENGE_LEN;
  const size_t n = plain_length - KALDU_CHALLENGE_LEN;
  if (p->group == SERVER_GROUP_ECHO && p->command == SERVER_COMMAND_ECHO) {
    if (s->state == SESSION_STATE_TENTATIVE) return Answer{SERVER_STATUS_TENTATIVE, nullptr, 0};
    if (n > SERVER_ECHO_MAX) return Answer{SERVER_STATUS_MALFORMED, nullptr, 0};
    c->echo_count++;
    return Answer{SERVER_STATUS_SUCCESS, payload, n};
  }
  if (p->group == SERVER_GROUP_OBJECT) {
    if (s->state == SESSION_STATE_TENTATIVE) return Answer{SERVER_STATUS_TENTATIVE, nullptr, 0};
    if (!s->paid) return Answer{SERVER_STATUS_UNPAID, nullptr, 0};
    // Here the limit is held against the payload alone. A max_payload of 0 skips the test, the
    // default having been applied to the body in accept_kind.
    if (n < SERVER_OBJECT_MIN_PAYLOAD || !c->object_store || (c->max_payload && n > c->max_payload)) {
      return Answer{SERVER_STATUS_MALFORMED, nullptr, 0};
    }
    return object_answer(c, p, s, payload, n, owned, owned_length, file);
  }
  return Answer{SERVER_STATUS_MALFORMED, nullptr, 0};
}

// Closes a session whose slot lock the caller holds (from session_acquire),
// taking the locks in the table's order: the table lock before a slot lock.
// The slot stays busy meanwhile, so it is neither expired nor reused.
void close_acquired(SessionTable* t, ServerSession* s) OMBRIX_REQUIRES(s->lock) {
  // Asking for the table lock with the slot lock still held could deadlock with a thread that
  // holds the table and waits for this slot. The slot lock is held again on return, as the
  // caller's session_release needs.
  session_unlock(s);
  session_table_lock(t);
  session_lock(s);
  session_close(t, s, server_clock_now());
  session_table_unlock(t);
}

// A new request (counter above the last): budget, decryption, answer, cached
// reply. An answer whose reply would pass `reply_limit` bytes is refused
// (106). A stored range's reply comes back as a stream (*stream), the
// session keeping what it needs to stream it again.
int handle_new_request(RequestContext* c, const ParsedRequest* p, ServerSession* s, const uint8_t digest[32],
                       uint64_t reply_limit, uint8_t** reply, size_t* length, ReplyStream** stream)
    OMBRIX_REQUIRES(s->lock) {
  // Still sealed under the session's key, but neither budget nor counter moves and nothing is
  // cached.
  if (s->state == SESSION_STATE_CLOSED) {
    return server_encrypted_reply(p->node_index, p->group, SERVER_STATUS_CLOSED, s->session_key, p->nonce, nullptr, 0,
                                  p->echo, reply, length);
  }
  // Each authenticated request costs 2. With a limit of 5, requests are taken at used 0 and 2; at
  // 4 the sum is 6, so the third closes the session. Failed decryptions have the same limit but
  // count by 1.
  if (s->used + 2 > max_requests(c) || s->failed_decrypts >= max_requests(c)) {
    uint8_t key[SESSION_KEY_LEN];
    // The closing reply is sealed after the session is closed, so the key is copied out first and
    // does not depend on what closing leaves in the slot.
    memcpy(key, s->session_key, sizeof key);
    close_acquired(c->sessions, s);
    const int rc = server_encrypted_reply(p->node_index, p->group, SERVER_STATUS_CLOSED, key, p->nonce, nullptr, 0,
                                          p->echo, reply, length);
    crypto_wipe(key, sizeof key);
    return rc;
  }
  // Cannot wrap: server_frame_accept has refused bodies shorter than the trailer.
  const size_t plain_length = p->body_length - KALDU_TRAILER_LEN;
  uint8_t* plain = static_cast<uint8_t*>(malloc(plain_length));
  if (!plain) return -1;
  // Decryption works in place, so it gets a copy. The caller's frame is const and stays as it was
  // received.
  memcpy(plain, p->frame + SERVER_REQUEST_HEADER, plain_length);
  if (enc_type_decrypt(enc_type_descriptor(ENC_TYPE_SESSION), s->session_key, SESSION_KEY_LEN, p->nonce, p->frame, 48,
                       plain, plain_length, p->frame + 48) != RESULT_SUCCESS) {
    // Session ids travel in clear: a forged frame costs the payer nothing,
    // and forgeries are bounded by a count of their own.
    s->failed_decrypts++;
    server_reply_free(plain, plain_length);
    // Unsealed, as the sender has not shown that it holds the key. last_counter has not moved, so
    // the genuine frame with this counter is still taken as new.
    return server_status_reply(p->node_index, p->group, SERVER_STATUS_AUTH_FAILED, p->echo, reply, length);
  }
  // Changed only after decryption succeeds, or a forged frame with a high counter would shut out
  // the payer's next requests. Changed before the answer, so a request that fails further on
  // cannot be run a second time under the same counter.
  s->used += 2;
  s->last_counter = p->counter;
#ifdef OMBRIX_FAILPOINTS
  if (test_group_slot(p->group) >= 0) c->test_served[test_group_slot(p->group)][p->command]++;
#endif
  uint8_t* owned = nullptr;
  size_t owned_length = 0;
  ServerObjectResult file{};
  // Zero is a valid descriptor. An echo never fills `file`, yet an echo too large for the limit
  // reaches object_command_result_free with it.
  file.data_fd = -1;
  Answer a = answer_request(c, p, s, plain, plain_length, &owned, &owned_length, &file);
  const uint64_t data = file.streamed ? file.data_length : 0;
  // A streamed range counts though its bytes are not in memory: 17 bytes of body and a range of
  // 5000 are weighed as 5017. The command has already run by now, so a refused answer has still
  // used its budget and counter.
  if (a.body_length + data > reply_limit - SERVER_REPLY_OVERHEAD) {
    a = Answer{SERVER_STATUS_MALFORMED, nullptr, 0};
    object_command_result_free(&file);
  }
  // Static because Answer only borrows its body. The outer status stays a success; the failure is
  // told by this one byte, the place of a command's own status.
  static const uint8_t kReadFailed[1] = {OBJECT_STATUS_FILESYSTEM};
  if (file.streamed) {
    ReplyStreamPtr r(reply_stream_seal(file.data_fd, file.data_path, a.body, a.body_length, file.data_offset,
                                       file.data_length, s->session_key, p->nonce, p->node_index, p->group, p->echo));
    // The descriptor can go, whether or not sealing worked: the stream keeps the file's path and
    // identity for its second pass.
    object_command_result_free(&file);
    // Not read whole: answered as a failed read (the first pass's tag never left).
    if (!r) a = Answer{SERVER_STATUS_SUCCESS, kReadFailed, sizeof kReadFailed};
    if (r) {
      server_reply_free(owned, owned_length);
      server_reply_free(plain, plain_length);
      std::vector<uint8_t> record = reply_stream_record(r.get());
      // The record is kept before the stream is handed out. If that fails, `r` frees the stream
      // and no reply leaves that a retransmission could not get again.
      const int kept = session_cache_reply(c->sessions, s, record.data(), record.size(), SESSION_KEPT_RANGE, p->counter,
                                           p->nonce, digest);
      crypto_wipe(record.data(), record.size());
      if (kept != 0) return -1;
      *stream = r.release();
      return 0;
    }
  }
  int rc = server_encrypted_reply(p->node_index, p->group, a.status, s->session_key, p->nonce, a.body, a.body_length,
                                  p->echo, reply, length);
  server_reply_free(owned, owned_length);
  server_reply_free(plain, plain_length);
  // A reply that cannot be kept is not sent either. Its counter is spent, so a client that lost it
  // would only get 103 on asking again.
  if (rc == 0 &&
      session_cache_reply(c->sessions, s, *reply, *length, SESSION_KEPT_BYTES, p->counter, p->nonce, digest) != 0) {
    server_reply_free(*reply, *length);
    *reply = nullptr;
    *length = 0;
    rc = -1;
  }
  return rc;
}

// An echo whose kept reply was dropped for room, answered afresh: the same
// frame under the same key and nonce gives the same bytes again. 103 for
// anything else (only echoes' replies are dropped).
int echo_afresh(const ParsedRequest* p, const ServerSession* s, uint8_t** reply, size_t* length) {
  // Nothing in the session changes on this path: a retransmission costs no budget and leaves the
  // counter alone.
  if (p->group != SERVER_GROUP_ECHO || p->command != SERVER_COMMAND_ECHO || s->state != SESSION_STATE_ACTIVE)
    return server_status_reply(p->node_index, p->group, SERVER_STATUS_REPLAY, p->echo, reply, length);
  const size_t plain_length = p->body_length - KALDU_TRAILER_LEN;
  uint8_t* plain = static_cast<uint8_t*>(malloc(plain_length));
  if (!plain) return -1;
  memcpy(plain, p->frame + SERVER_REQUEST_HEADER, plain_length);
  int rc = -1;
  // The echo's checks are made again because this path can only produce a success. A request first
  // refused for its challenge or its size gets 103 here instead of a success it never had.
  if (enc_type_decrypt(enc_type_descriptor(ENC_TYPE_SESSION), s->session_key, SESSION_KEY_LEN, p->nonce, p->frame, 48,
                       plain, plain_length, p->frame + 48) == RESULT_SUCCESS &&
      kaldu_frame_check_challenge(plain) && plain_length - KALDU_CHALLENGE_LEN <= SERVER_ECHO_MAX) {
    rc =
        server_encrypted_reply(p->node_index, p->group, SERVER_STATUS_SUCCESS, s->session_key, p->nonce,
                               plain + KALDU_CHALLENGE_LEN, plain_length - KALDU_CHALLENGE_LEN, p->echo, reply, length);
  } else {
    rc = server_status_reply(p->node_index, p->group, SERVER_STATUS_REPLAY, p->echo, reply, length);
  }
  server_reply_free(plain, plain_length);
  return rc;
}

// An old counter: the cached reply again for an exact retransmission (a
// range streamed again from its file, a dropped echo answered afresh), else
// 103; 106 when the cached reply does not fit `reply_limit` (it was made
// under a larger one) or a range's file is gone or changed since.
int handle_old_request([[maybe_unused]] RequestContext* c, const ParsedRequest* p, const ServerSession* s,
                       const uint8_t digest[32], uint64_t reply_limit, uint8_t** reply, size_t* length,
                       ReplyStream** stream) OMBRIX_REQUIRES(s->lock) {
  // Counter, nonce and the digest of the whole frame must all match, so a frame reusing the
  // counter with one byte altered gets 103. A session keeps one reply: after 7 and 8 are answered,
  // a repeat of 8 finds it and a repeat of 7 does not.
  if (s->cached && s->cached_counter == p->counter && memcmp(s->cached_nonce, p->nonce, 12) == 0 &&
      memcmp(s->cached_frame_digest, digest, 32) == 0) {
    // Tested before the kind and the length, since the kept bytes are no longer there to be used.
    if (s->cached_dropped) {
#ifdef OMBRIX_FAILPOINTS
      c->test_retransmissions++;
#endif
      return echo_afresh(p, s, reply, length);
    }
    if (s->cached_kind == SESSION_KEPT_RANGE) {
      ReplyStreamPtr r(s->cached_reply
                           ? reply_stream_from_record(s->cached_reply, s->cached_reply_length, s->session_key, p->nonce)
                           : nullptr);
      // The kept record is much shorter than the reply it stands for, so the limit is held against
      // the stream's wire length and not against cached_reply_length.
      if (!r || reply_stream_wire_length(r.get()) > reply_limit) {
        return server_status_reply(p->node_index, p->group, SERVER_STATUS_MALFORMED, p->echo, reply, length);
      }
#ifdef OMBRIX_FAILPOINTS
      c->test_retransmissions++;
#endif
      *stream = r.release();
      return 0;
    }
    if (s->cached_reply_length > reply_limit) {
      return server_status_reply(p->node_index, p->group, SERVER_STATUS_MALFORMED, p->echo, reply, length);
    }
    // The caller wipes and frees what it gets, so it is given a copy. The kept reply must survive
    // for a further retransmission.
    uint8_t* copy = static_cast<uint8_t*>(malloc(s->cached_reply_length));
    if (!copy) return -1;
#ifdef OMBRIX_FAILPOINTS
    c->test_retransmissions++;
#endif
    memcpy(copy, s->cached_reply, s->cached_reply_length);
    *reply = copy;
    *length = s->cached_reply_length;
    return 0;
  }
  return server_status_reply(p->node_index, p->group, SERVER_STATUS_REPLAY, p->echo, reply, length);
}

// Every path after a successful session_acquire has to pass through session_release, or the slot
// would stay locked and busy.
int handle_in_session(RequestContext* c, const ParsedRequest* p, uint64_t reply_limit, uint8_t** reply, size_t* length,
                      ReplyStream** stream) {
  ServerSession* s = session_acquire(c->sessions, p->session_id);
  if (!s) return server_status_reply(p->node_index, p->group, SERVER_STATUS_NO_SESSION, p->echo, reply, length);
  s->lock->assert_held();  // session_acquire returns it locked
  uint8_t digest[32];
  // Taken over the frame as received, before the routes part: a new request stores the digest with
  // its reply, an old one is compared with the stored one.
  if (sha256(p->frame, p->frame_length, digest) != RESULT_SUCCESS) {
    session_release(c->sessions, s);
    return -1;
  }
  // With a last counter of 7, both 8 and 12 are new, since gaps are allowed. Once 12 is accepted,
  // a late 9 counts as old and gets 103.
  const int rc = p->counter > s->last_counter ? handle_new_request(c, p, s, digest, reply_limit, reply, length, stream)
                                              : handle_old_request(c, p, s, digest, reply_limit, reply, length, stream);
  crypto_wipe(digest, sizeof digest);
  session_release(c->sessions, s);
  return rc;
}

}  // namespace

int server_request_handle_streamed(RequestContext* c, const uint8_t* f, size_t length, uint64_t reply_limit,
                                   uint8_t** reply, size_t* reply_length, ReplyStream** stream) {
  if (!c || !f || !reply || !reply_length || !stream) return -1;
  *reply = nullptr;
  *reply_length = 0;
  *stream = nullptr;
  ParsedRequest p;
  if (server_frame_accept(c, f, length, &p) != 0) {
    // Parsing may have stopped anywhere, so the fields come from the raw bytes, each only if the
    // frame reaches that far. A 3-byte frame gives its node index and a group of 0.
    return server_status_reply(length > 2 ? f[2] : 0, length > 4 ? f[4] : 0, SERVER_STATUS_MALFORMED,
                               server_refusal_echo(f, length), reply, reply_length);
  }
  if (!c->sessions || !c->sessions->slots) return -1;
  // Done before the room check and the lookup, so that expired sessions neither take up room nor
  // answer requests.
  session_table_expire(c->sessions, server_clock_now());
  if (p.is_open) {
    // A full table is refused here, before any work on the open itself. The lock covers only the
    // reading of the two counts.
    session_table_lock(c->sessions);
    const bool room = c->sessions->active < c->sessions->capacity;
    session_table_unlock(c->sessions);
    if (!room) return server_status_reply(p.node_index, p.group, SERVER_STATUS_TABLE_FULL, p.echo, reply, reply_length);
    return server_session_open(c, &p, reply, reply_length);
  }
  return handle_in_session(c, &p, reply_limit, reply, reply_length, stream);
}

// ---------------------------------------------------------------------------
// Shared with the listener

void server_reply_free(uint8_t* reply, size_t length) {
  // `length` must be the full size of the buffer, or its tail is freed unwiped. Decrypted requests
  // and object bodies are released through here as well as replies.
  if (!reply) return;
  crypto_wipe(reply, length);
  free(reply);
}

uint16_t server_refusal_echo(const uint8_t* frame, size_t length) {
  // The length is tested first, so an empty frame is never read. Byte 15 is the last one needed,
  // hence more than 15.
  return (length > 15 && frame[0] == SERVER_HEADER_V2) ? be_get16(frame + 14) : 0;
}

#ifdef OMBRIX_FAILPOINTS
void server_test_counts_write(const RequestContext* c) {
  if (!c || !c->test_counts_path[0]) return;
  std::string text = "connections=" + std::to_string(c->test_connections) +
                     "\nretransmissions=" + std::to_string(c->test_retransmissions) + "\n";
  // Same order as the slots of test_group_slot: 0 for echoes, 1 for object commands. Change both
  // together, or counts appear under the wrong group.
  const uint8_t groups[SERVER_TEST_GROUPS] = {SERVER_GROUP_ECHO, SERVER_GROUP_OBJECT};
  // Commands never served are left out. Three runs of object command 10 give the line
  // served_6_10=3.
  for (size_t g = 0; g < SERVER_TEST_GROUPS; g++)
    for (int command = 0; command < 256; command++)
      if (c->test_served[g][command])
        text += "served_" + std::to_string(groups[g]) + "_" + std::to_string(command) + "=" +
                std::to_string(c->test_served[g][command]) + "\n";
  // Written beside the target and renamed over it, so a reader finds either the old counts or the
  // new ones whole. On failure the old file stays and the temporary one is removed.
  const std::string tmp = std::string(c->test_counts_path) + ".tmp";
  if (file_io_write_file(tmp.c_str(), text.data(), text.size()) != RESULT_SUCCESS ||
      rename(tmp.c_str(), c->test_counts_path) != 0)
    unlink(tmp.c_str());
}
#endif

// ---------------------------------------------------------------------------
// Context

void request_context_init(RequestContext* c, const VaultKeySet* vault, SessionTable* sessions) {
  if (!c) return;
  // Clears without freeing, so this is for a new or released context; on one in use the
  // open_replays table would be lost. Vault and sessions are borrowed and must outlive the
  // context.
  memset(c, 0, sizeof *c);
  c->vault = vault;
  c->sessions = sessions;
  c->open_window_sec = SERVER_OPEN_WINDOW_SEC_DEFAULT;
  c->ticket_session_lifetime_sec = SERVER_TICKET_LIFETIME_SEC_DEFAULT;
  c->plain_session_lifetime_sec = SERVER_PLAIN_LIFETIME_SEC_DEFAULT;
  c->max_payload = SERVER_MAX_PAYLOAD_DEFAULT;
  c->max_requests = SERVER_MAX_REQUESTS_DEFAULT;
}

// Frees only the replay table; the vault, sessions and object store stay with their owners. The
// final clearing leaves a null table, so a second call finds nothing to free.
void request_context_release(RequestContext* c) {
  if (!c) return;
  if (c->open_replays) {
    crypto_wipe(c->open_replays, c->replay_capacity * sizeof *c->open_replays);
    free(c->open_replays);
  }
  memset(c, 0, sizeof *c);
}

// ---------------------------------------------------------------------------
// Replies

int server_status_reply(uint8_t node_index, uint8_t group, uint8_t status, uint16_t echo, uint8_t** reply,
                        size_t* reply_length) {
  // Only refusals may leave unsealed: 250, the success status, lies above the range and is turned
  // down.
  if (!reply || !reply_length || status < SERVER_STATUS_NO_SESSION || status > SERVER_STATUS_MALFORMED) return -1;
  // Zeroed, so the bytes not set below go out as zero and not as old heap contents.
  uint8_t* r = static_cast<uint8_t*>(calloc(1, SERVER_REFUSAL_LEN));
  if (!r) return -1;
  r[0] = node_index;
  r[2] = status;
  r[3] = group;
  be_put16(r + 4, 1);
  be_put16(r + 6, echo);
  *reply = r;
  *reply_length = SERVER_REFUSAL_LEN;
  return 0;
}

int server_encrypted_reply(uint8_t node_index, uint8_t group, uint8_t status, const uint8_t key[32],
                           const uint8_t nonce[12], const uint8_t* payload, size_t payload_length, uint16_t echo,
                           uint8_t** reply, size_t* reply_length) {
  // A null payload is allowed only with length 0, which makes a sealed reply with a status and no
  // payload. On failure *reply is not written.
  if (!key || !nonce || !reply || !reply_length || payload_length > KALDU_RESPONSE_MAX_PAYLOAD ||
      (payload_length && !payload)) {
    return -1;
  }
  uint8_t* frame = nullptr;
  size_t n = 0;
  if (kaldu_frame_build_response(node_index, 0, status, group, echo, ENC_TYPE_SESSION, key, 32, nonce, nullptr,
                                 payload_length ? payload : nullptr, payload_length, 0, &frame, &n) != RESULT_SUCCESS) {
    return -1;
  }
  // Handed out as a malloc'd copy so every reply is freed alike.
  uint8_t* copy = static_cast<uint8_t*>(malloc(n));
  if (!copy) {
    kaldu_frame_free(frame, n);
    return -1;
  }
  memcpy(copy, frame, n);
  kaldu_frame_free(frame, n);
  *reply = copy;
  *reply_length = n;
  return 0;
}

// ---------------------------------------------------------------------------
// Frames

int server_frame_accept(const RequestContext* c, const uint8_t* f, size_t length, ParsedRequest* p) {
  if (!c || !f || !p) return -1;
  // Zeroed before anything is parsed, so fields a header version lacks read as 0, even if the
  // caller passed uninitialised memory.
  memset(p, 0, sizeof *p);
  // Must precede the fixed offsets read below, which reach up to byte 47.
  if (length < SERVER_REQUEST_HEADER) return -1;
  if (f[1] != 0 || f[3] != 0 || f[6] != 0 || f[7] != KALDU_COIN_ID || f[16] != ENC_TYPE_SESSION) return -1;
  const bool header_ok = f[0] == SERVER_HEADER_V1   ? accept_v1_header(f, length, p)
                         : f[0] == SERVER_HEADER_V2 ? accept_v2_header(f, length, p)
                                                    : false;
  if (!header_ok) return -1;
  // A node_id of 0 in the context accepts frames for any node index.
  if (c->node_id != 0 && f[2] != c->node_id) return -1;
  size_t payload_length = 0;
  if (p->body_length < KALDU_TRAILER_LEN ||
      kaldu_frame_body_trailer(f + SERVER_REQUEST_HEADER, p->body_length, &payload_length) != KALDU_FRAME_OK) {
    return -1;
  }
  p->header_version = f[0];
  p->node_index = f[2];
  p->group = f[4];
  p->command = f[5];
  memcpy(p->session_id, f + 17, sizeof p->session_id);
  p->is_open = bytes_all_zero(p->session_id, sizeof p->session_id) ? 1 : 0;
  // Borrowed: the frame must outlive `p`, since decryption and the digest read from it later.
  p->frame = f;
  p->frame_length = length;
  // Last, because it judges by the group, command and is_open set just above.
  return accept_kind(c, p) ? 0 : -1;
}

int server_request_handle(RequestContext* c, const uint8_t* f, size_t length, uint8_t** reply, size_t* reply_length) {
  ReplyStream* stream = nullptr;
  int rc = server_request_handle_streamed(c, f, length, SERVER_REPLY_LIMIT_DEFAULT, reply, reply_length, &stream);
  // A range comes back as a stream with *reply still null, and is turned into bytes here for
  // callers that take whole replies. The stream is freed whether or not that works.
  if (rc == 0 && stream) rc = reply_stream_materialize(stream, reply, reply_length);
  reply_stream_free(stream);
  return rc;
}
