/*
 * Plays a content server on a loopback port: one thread accepts a connection, reads one framed
 * request, replies and closes. A frame passes from serve to handle_frame, which checks its layout
 * and sends it to session_open when the session id is zero, otherwise to in_session, where
 * registered handlers do the work. An open is protected by a key derived from the options'
 * secrets, and its reply hands out a random session key for the requests that follow. The control
 * functions make it refuse, hold or drop requests or move its clock. One mutex guards what they
 * share with the thread and is held while a handler runs, so a handler must not call them.
 */
#include "testnet/content_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/coin_record.h"
#include "core/crypto.h"
#include "core/endpoint.h"
#include "core/jkx_derive.h"
#include "core/node_crypto.h"
#include "core/node_frame.h"
#include "core/node_server_frame.h"
#include "core/platform.h"
#include "core/socket_send.h"
#include "core/wire_codec.h"
#include "testnet/jkx_service.h"

namespace {

// The sizes follow from the layout. A header is 48 authenticated bytes and a 16-byte tag. An open
// body is 52 clear bytes, 121 sealed ones and a 2-byte trailer, 175 in all; the sealed part is
// challenge 16, 25 tickets of 4 bytes, denomination 1 and serial number 4.
enum { HEADER = 64, REPLY_HEADER = 32, OPEN_BODY = 175, SEALED = 121, OPEN_REPLY = 56 };
// A session opened with tickets is active if they were redeemed, closed if redemption failed and
// tentative if there is no redeem callback. No session is stored as free; 0 is what the state
// query returns when there is none.
enum : uint32_t { STATE_FREE = 0, STATE_TENTATIVE = 1, STATE_ACTIVE = 2, STATE_CLOSED = 3 };
enum : uint32_t { HEADER_TIMEOUT_MS = 5000, BODY_TIMEOUT_MS = 15000 };

// last_counter is the highest counter accepted so far. The cached fields describe the latest
// answered request, so an exact resend can get the same reply without being carried out again.
struct Session {
  uint8_t id[5];
  uint8_t key[32];
  uint8_t ticket_coin[5];
  int8_t payer_denomination;
  uint32_t payer_serial;
  uint8_t paid;
  uint32_t state;
  uint64_t expires_at;
  uint64_t last_counter;
  uint64_t cached_counter;
  uint8_t cached_nonce[12];
  uint8_t cached_digest[32];
  std::vector<uint8_t> cached_reply;
};

// Remembers an accepted open by the first half of a hash over its clear fields, together with its
// nonce.
struct ReplayEntry {
  uint8_t digest[16];
  uint8_t nonce[12];
  uint64_t expires_at;
};

// The fields of either header layout in one form, so later code need not know which one came in.
// The echo value exists in layout 2 only and stays 0 for layout 1.
struct Parsed {
  uint8_t node_index, group, command, header_version;
  uint8_t session_id[5];
  uint32_t body_length;
  uint8_t nonce[12];
  uint64_t counter;
  uint16_t echo;
  bool is_open;
};

struct Handler {
  CsdHandlerFn fn;
  void* user;
};

// ORs all bytes together, so it looks at the whole range whatever it holds. An empty range counts
// as zero.
bool zero(const uint8_t* p, size_t n) {
  uint8_t a = 0;
  for (size_t i = 0; i < n; i++) a |= p[i];
  return a == 0;
}

// The bytes are wiped before clear(), which only resets the size and would leave the old contents
// in memory.
void wipe_vec(std::vector<uint8_t>& v) {
  if (!v.empty()) crypto_wipe(v.data(), v.size());
  v.clear();
}

}  // namespace

struct ContentServerDouble {
  ContentServerOptions opt;
  int listen_fd = -1;
  uint16_t port = 0;
  char address[64];
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Session> sessions;  // used slots only
  std::vector<ReplayEntry> replays;
  std::map<uint32_t, Handler> handlers;  // key: group << 8 | command
  std::map<uint32_t, uint32_t> served;
  ContentServerStats stats;
  // Added to the system time, so it moves session expiry, replay expiry and the open window
  // together.
  int64_t clock_shift = 0;
  uint8_t refusal_status = 0;
  uint32_t refusal_count = 0;
  uint8_t forced_status = 0;
  uint32_t forced_count = 0;
  uint32_t drop_count = 0;
  // The added 1 keeps 0 free to mean nothing held: group 0, command 0 is stored as 1.
  uint32_t hold_key = 0;  // group << 8 | command + 1; 0: nothing held
  // Set by in_session and consumed by serve, which takes the mutex again in between. It tells a
  // held request apart from a reply that could not be built, as both are empty.
  bool held_now = false;  // the request being served is held
  uint32_t held_count = 0;
  std::condition_variable hold_cv;
  int last_state = 0;
  uint8_t last_paid = 0;
  uint8_t last_id[5];
};

static uint64_t now_s(ContentServerDouble* s) { return (uint64_t)((int64_t)time(nullptr) + s->clock_shift); }

void content_server_options_init(ContentServerOptions* o) {
  if (!o) return;
  memset(o, 0, sizeof *o);
  o->key_id = 1;
}

CoreResult content_server_options_for_coin(ContentServerOptions* o, const char* address, int8_t denomination,
                                           uint32_t serial_number, uint8_t key_id) {
  if (!o) return RESULT_INVALID_PARAM;
  content_server_options_init(o);
  // snprintf returns the length it needed, so a result not below the buffer size means the address
  // was cut. A null address leaves the field empty, which later selects 127.0.0.1.
  if (address && snprintf(o->address, sizeof o->address, "%s", address) >= (int)sizeof o->address)
    return RESULT_INVALID_PARAM;
  const CoreResult rc = server_identity_pack((uint8_t)denomination, serial_number, o->cs_id);
  if (rc != RESULT_SUCCESS) return rc;
  o->key_id = key_id;
  jkx_service_made_up_secrets(o->secrets);
  return RESULT_SUCCESS;
}

// ---- frames ----

static std::vector<uint8_t> refusal(uint8_t node, uint8_t group, uint8_t status, uint16_t echo) {
  std::vector<uint8_t> r(REPLY_HEADER, 0);
  r[0] = node;
  r[2] = status;
  r[3] = group;
  be_put16(r.data() + 4, 1);
  be_put16(r.data() + 6, echo);
  return r;
}

// Encrypted reply under `key` and the request nonce; empty on failure.
static std::vector<uint8_t> sealed_reply(const Parsed& p, uint8_t status, const uint8_t* key, const uint8_t* payload,
                                         size_t len) {
  uint8_t* f = nullptr;
  size_t n = 0;
  std::vector<uint8_t> out;
  // The nonce is the request's own, so the client needs no other value to open the reply. If
  // building fails the result stays empty, and serve then closes the connection without sending
  // anything.
  if (kaldu_frame_build_response(p.node_index, 0, status, p.group, p.echo, ENC_TYPE_SESSION, key, 32, p.nonce, nullptr,
                                 payload, len, 0, &f, &n) != RESULT_SUCCESS) {
    return out;
  }
  out.assign(f, f + n);
  kaldu_frame_free(f, n);
  return out;
}

// Checks what can be checked without a key or a session and fills p. Both layouts keep the session
// id at byte 17, but body length, nonce and counter sit at 22, 26 and 38 in layout 1 and at 10, 27
// and 39 in layout 2. The length in the header must match the frame exactly.
static bool frame_accept(ContentServerDouble* s, const uint8_t* f, size_t len, Parsed* p) {
  memset(p, 0, sizeof *p);
  if (len < HEADER) return false;
  if (f[1] != 0 || f[3] != 0 || f[6] != 0 || f[7] != 6 || f[16] != 9) return false;
  if (f[0] == 1) {
    if (len != HEADER + (size_t)be_get32(f + 22)) return false;
    if (!zero(f + 8, 8) || f[46] != 0 || f[47] != 0 || (f[26] & 0x80)) return false;
    memcpy(p->nonce, f + 26, 12);
    p->counter = be_get64(f + 38);
    p->body_length = be_get32(f + 22);
  } else if (f[0] == 2) {
    if (len != HEADER + (size_t)be_get32(f + 10)) return false;
    if (f[8] != 1 || f[9] != 0 || !zero(f + 22, 5) || f[47] != 0 || (f[27] & 0x80)) return false;
    memcpy(p->nonce, f + 27, 12);
    p->counter = be_get64(f + 39);
    p->body_length = be_get32(f + 10);
    p->echo = be_get16(f + 14);
  } else {
    return false;
  }
  if (s->opt.node_id != 0 && f[2] != s->opt.node_id) return false;
  size_t payload_len = 0;
  if (p->body_length < 2 || kaldu_frame_body_trailer(f + HEADER, p->body_length, &payload_len) != KALDU_FRAME_OK) {
    return false;
  }
  p->header_version = f[0];
  p->node_index = f[2];
  p->group = f[4];
  p->command = f[5];
  memcpy(p->session_id, f + 17, 5);
  p->is_open = zero(p->session_id, 5);
  // A zero session id marks an open, and it must be group 15, command 5 with counter 0 and the
  // fixed body size. The same command inside a session is rejected, so the two paths cannot mix.
  if (p->is_open) {
    return p->group == 15 && p->command == 5 && p->counter == 0 && p->body_length == OPEN_BODY;
  }
  if (p->group == 15 && p->command == 5) return false;
  // Counter 0 could never exceed a new session's last_counter of 0, and after the largest value no
  // higher one would be left.
  if (p->counter == 0 || p->counter == UINT64_MAX) return false;
  // At least 18 bytes are needed, the 16-byte challenge and the 2-byte trailer, with the payload
  // in between.
  return p->body_length >= 18 && p->body_length <= CSD_MAX_PAYLOAD + 18u;
}

// The pointer refers into the vector, so it holds only until a session is added or removed. The
// caller must hold the mutex.
static Session* find_session(ContentServerDouble* s, const uint8_t id[5]) {
  for (Session& x : s->sessions)
    if (memcmp(x.id, id, 5) == 0) return &x;
  return nullptr;
}

static void expire_sessions(ContentServerDouble* s) {
  const uint64_t now = now_s(s);
  for (size_t i = 0; i < s->sessions.size();) {
    if (s->sessions[i].expires_at <= now) {
      wipe_vec(s->sessions[i].cached_reply);
      crypto_wipe(s->sessions[i].key, 32);
      // Erasing moves the next session into slot i, so i advances only when nothing was erased.
      s->sessions.erase(s->sessions.begin() + (long)i);
    } else {
      i++;
    }
  }
}

// The redemption rules: agreement first, then quorum, then the expected coin.
static bool redeem_checked(ContentServerDouble* s, const uint32_t tickets[25], int8_t den, uint32_t sn,
                           int8_t* agreed_den, uint32_t* agreed_sn) {
  if (!s->opt.redeem) return false;
  CsdRedeemNode nodes[25];
  memset(nodes, 0, sizeof nodes);
  // A nonzero return fails the redemption whatever the nodes array holds. Otherwise each success
  // must name the same coin: 24 nodes agreeing and one naming another coin is a failure, even with
  // the quorum met. The agreed values are meaningful only when the function returns true.
  if (s->opt.redeem(tickets, den, sn, s->opt.redeem_user, nodes) != 0) return false;
  int successes = 0;
  bool have = false;
  for (int i = 0; i < 25; i++) {
    if (!nodes[i].success) continue;
    successes++;
    if (!have) {
      *agreed_den = nodes[i].denomination;
      *agreed_sn = nodes[i].serial_number;
      have = true;
    } else if (nodes[i].denomination != *agreed_den || nodes[i].serial_number != *agreed_sn) {
      return false;
    }
  }
  const int quorum = s->opt.quorum > 0 ? s->opt.quorum : (int)CSD_DEFAULT_QUORUM;
  if (successes < quorum) return false;
  // A serial number of 0 means the client named no coin, so the one the nodes agreed on is taken
  // as it is.
  if (sn != 0 && (*agreed_den != den || *agreed_sn != sn)) return false;
  return true;
}

// Checks the clear fields first, then derives the key, looks for a replay and decrypts. Up to a
// successful decryption errors go out as plain refusals; after it they are sealed under the
// derived key, since the client has shown that it holds it.
static std::vector<uint8_t> session_open(ContentServerDouble* s, const uint8_t* f, const Parsed& p) {
  const uint8_t* b = f + HEADER;
  const uint32_t mask = be_get32(b + 47);
  const uint8_t flag = b[51];
  if (b[0] != 2 || (mask & ~JKX_NODE_MASK_ALL) || jkx_mask_count(mask) < COIN_NODE_QUORUM || flag > 1) {
    return refusal(p.node_index, p.group, CSD_STATUS_MALFORMED, p.echo);
  }
  const uint64_t now = now_s(s);
  const uint64_t stamp = be_get64(b + 23);
  const uint32_t window = s->opt.open_window_s ? s->opt.open_window_s : CSD_DEFAULT_OPEN_WINDOW_S;
  // Subtracts the smaller from the larger, as unsigned values would wrap the other way round. With
  // now 1000, stamps 990 and 1010 are both 10 away.
  const uint64_t distance = stamp > now ? stamp - now : now - stamp;
  if (b[17] == 0 || b[17] != s->opt.key_id || memcmp(b + 1, s->opt.cs_id, 16) != 0 || distance > window) {
    return refusal(p.node_index, p.group, CSD_STATUS_AUTH_FAILED, p.echo);
  }
  uint8_t k[32];
  if (jkx_server_derive_key(s->opt.secrets, mask, s->opt.cs_id, b[17], b + 18, stamp, b + 31, k) != 0) {
    return refusal(p.node_index, p.group, CSD_STATUS_AUTH_FAILED, p.echo);
  }
  uint8_t digest[32];
  // Hashes body bytes 1 to 46: server id, key id, ticket coin, time stamp and the 16 bytes that
  // also enter the key derivation.
  sha256(b + 1, 46, digest);
  for (size_t i = 0; i < s->replays.size();) {
    if (s->replays[i].expires_at <= now) {
      s->replays.erase(s->replays.begin() + (long)i);
    } else {
      i++;
    }
  }
  for (const ReplayEntry& r : s->replays) {
    if (memcmp(r.digest, digest, 16) == 0 && memcmp(r.nonce, p.nonce, 12) == 0) {
      crypto_wipe(k, 32);
      return refusal(p.node_index, p.group, CSD_STATUS_REPLAY, p.echo);
    }
  }
  uint8_t aad[100];
  // The tag in the header also covers the first 48 header bytes and the 52 clear body bytes, so a
  // change to any of them makes decryption fail, not just a change to the sealed part.
  memcpy(aad, f, 48);
  memcpy(aad + 48, b, 52);
  uint8_t plain[SEALED];
  memcpy(plain, b + 52, SEALED);
  if (crypto_aes256_gcm_decrypt(k, p.nonce, aad, sizeof aad, plain, SEALED, f + 48) != RESULT_SUCCESS) {
    crypto_wipe(k, 32);
    return refusal(p.node_index, p.group, CSD_STATUS_AUTH_FAILED, p.echo);
  }
  std::vector<uint8_t> out;
  uint32_t tickets[25];
  int nonzero = 0;
  for (int i = 0; i < 25; i++) {
    tickets[i] = be_get32(plain + 16 + 4 * i);
    nonzero += tickets[i] != 0;
  }
  const int8_t den = (int8_t)plain[116];
  const uint32_t sn = be_get32(plain + 117);
  if (!kaldu_frame_check_challenge(plain)) {
    out = sealed_reply(p, CSD_STATUS_BAD_CHALLENGE, k, nullptr, 0);
  } else if ((flag == 1 && nonzero < COIN_NODE_QUORUM) || (flag == 0 && (nonzero != 0 || den != 0 || sn != 0))) {
    out = sealed_reply(p, CSD_STATUS_MALFORMED, k, nullptr, 0);
  } else {
    ReplayEntry r;
    memcpy(r.digest, digest, 16);
    memcpy(r.nonce, p.nonce, 12);
    // A stamp may lie a full window ahead and is then accepted for two windows from now, so the
    // entry must outlive that. A window of 300 s keeps it for 660 s, one of 200 s for the minimum
    // of 600 s. It is stored only after decryption, so frames that fail there add nothing.
    r.expires_at = now + (600 > 2 * window + 60 ? 600 : 2 * window + 60);
    s->replays.push_back(r);
    const uint32_t capacity = s->opt.capacity ? s->opt.capacity : CSD_DEFAULT_CAPACITY;
    Session x;
    memset(x.id, 0, sizeof x.id);
    bool made = s->sessions.size() < capacity;
    // Draws ids until one is nonzero and unused, as a zero id would be read as an open. If the
    // last of the 1024 draws is also unusable, the open is answered as malformed.
    for (int tries = 0; made && tries < 1024; tries++) {
      crypto_random_fill(x.id, 5);
      if (!zero(x.id, 5) && !find_session(s, x.id)) break;
      if (tries == 1023) made = false;
    }
    if (made) {
      do crypto_random_fill(x.key, 32);
      while (zero(x.key, 32) || memcmp(x.key, k, 32) == 0);
      memcpy(x.ticket_coin, b + 18, 5);
      x.payer_denomination = 0;
      x.payer_serial = 0;
      x.paid = 0;
      x.state = STATE_TENTATIVE;
      const uint32_t life = flag ? (s->opt.ticket_lifetime_s ? s->opt.ticket_lifetime_s : CSD_DEFAULT_TICKET_LIFETIME_S)
                                 : (s->opt.plain_lifetime_s ? s->opt.plain_lifetime_s : CSD_DEFAULT_PLAIN_LIFETIME_S);
      x.expires_at = now + life;
      x.last_counter = 0;
      x.cached_counter = 0;
      if (flag == 0) {
        x.state = STATE_ACTIVE;
      } else if (s->opt.redeem) {
        int8_t ad = 0;
        uint32_t asn = 0;
        if (redeem_checked(s, tickets, den, sn, &ad, &asn)) {
          x.state = STATE_ACTIVE;
          x.paid = 1;
          x.payer_denomination = ad;
          x.payer_serial = asn;
        } else {
          // A failed redemption still creates the session and answers success. The client learns
          // of it from the closed status on its next request.
          x.state = STATE_CLOSED;
        }
      }
      uint8_t reply[OPEN_REPLY];
      memset(reply, 0, sizeof reply);
      // Reply layout: kind at 0 (1 with tickets, 2 plain), session id at 1, session key at 6,
      // expiry at 38 and key id at 46. The remaining bytes are zero.
      reply[0] = flag ? 1 : 2;
      memcpy(reply + 1, x.id, 5);
      memcpy(reply + 6, x.key, 32);
      be_put64(reply + 38, x.expires_at);
      reply[46] = b[17];
      out = sealed_reply(p, CSD_STATUS_SUCCESS, k, reply, sizeof reply);
      crypto_wipe(reply, sizeof reply);
      s->last_state = (int)x.state;
      s->last_paid = x.paid;
      // The id is remembered instead of a pointer, because the vector may move its sessions. These
      // copies must be made before x is moved into it.
      memcpy(s->last_id, x.id, 5);
      s->sessions.push_back(std::move(x));
      s->stats.opens_accepted++;
    } else {
      out = sealed_reply(p, CSD_STATUS_MALFORMED, k, nullptr, 0);
    }
  }
  crypto_wipe(plain, sizeof plain);
  crypto_wipe(k, 32);
  return out;
}

// Looks up the handler for the group and command and turns its result into a status and body. The
// handler allocates its output with malloc and gives it up: it is freed here on success and on
// failure. A missing handler or a nonzero return gives the malformed status.
static void run_handler(ContentServerDouble* s, const Session& x, const Parsed& p, const uint8_t* payload, size_t len,
                        uint8_t* status, std::vector<uint8_t>* body) {
  auto it = s->handlers.find((uint32_t)p.group << 8 | p.command);
  if (it == s->handlers.end() || !it->second.fn) {
    *status = CSD_STATUS_MALFORMED;
    return;
  }
  CsdRequest r;
  r.group = p.group;
  r.command = p.command;
  r.payload = payload;
  r.payload_len = len;
  r.payer_denomination = x.payer_denomination;
  r.payer_serial = x.payer_serial;
  r.paid = x.paid;
  uint8_t st = 0;
  uint8_t* out = nullptr;
  size_t out_len = 0;
  if (it->second.fn(&r, it->second.user, &st, &out, &out_len) != 0) {
    if (out) free(out);
    *status = CSD_STATUS_MALFORMED;
    return;
  }
  // For group 6 the frame's own status is success and the handler's status becomes the first body
  // byte, so status 3 with 4 output bytes gives a 5-byte body starting with 3. Other groups put
  // the handler's status in the frame.
  if (p.group == 6) {
    *status = CSD_STATUS_SUCCESS;
    body->push_back(st);
  } else {
    *status = st;
  }
  if (out_len) body->insert(body->end(), out, out + out_len);
  if (out) {
    crypto_wipe(out, out_len);
    free(out);
  }
}

static std::vector<uint8_t> in_session(ContentServerDouble* s, const uint8_t* f, size_t len, const Parsed& p) {
  // Comes before the session lookup and leaves the counter alone, so the client can send the very
  // same frame again once the forced refusals are used up.
  if (s->refusal_count > 0) {
    s->refusal_count--;
    return refusal(p.node_index, p.group, s->refusal_status, p.echo);
  }
  Session* x = find_session(s, p.session_id);
  if (!x) return refusal(p.node_index, p.group, CSD_STATUS_NO_SESSION, p.echo);
  uint8_t digest[32];
  sha256(f, len, digest);
  // A counter that does not advance is served only as an exact resend of the latest answered
  // frame. With last_counter 5, an identical frame 5 gets the cached reply, while frame 4 or a
  // changed frame 5 is refused as a replay.
  if (p.counter <= x->last_counter) {
    if (!x->cached_reply.empty() && x->cached_counter == p.counter && memcmp(x->cached_nonce, p.nonce, 12) == 0 &&
        memcmp(x->cached_digest, digest, 32) == 0) {
      s->stats.retransmissions++;
      return x->cached_reply;
    }
    return refusal(p.node_index, p.group, CSD_STATUS_REPLAY, p.echo);
  }
  if (x->state == STATE_CLOSED) return sealed_reply(p, CSD_STATUS_CLOSED, x->key, nullptr, 0);
  std::vector<uint8_t> plain(f + HEADER, f + HEADER + p.body_length - 2);
  if (crypto_aes256_gcm_decrypt(x->key, p.nonce, f, 48, plain.data(), plain.size(), f + 48) != RESULT_SUCCESS) {
    return refusal(p.node_index, p.group, CSD_STATUS_AUTH_FAILED, p.echo);
  }
  // The counter moves only after the frame has authenticated, so a forged or damaged frame cannot
  // use up a number. From here on it is spent, even if the request is held or answered with an
  // error.
  x->last_counter = p.counter;
  s->stats.requests_new++;
  s->served[(uint32_t)p.group << 8 | p.command]++;
  // No reply is cached for a held request, so a resend of it is refused as a replay.
  if (s->hold_key != 0 && s->hold_key == ((uint32_t)p.group << 8 | p.command) + 1) {
    s->held_now = true;  // reached the server; neither carried out nor answered
    s->held_count++;
    return {};
  }
  uint8_t status = CSD_STATUS_MALFORMED;
  std::vector<uint8_t> body;
  const uint8_t* payload = plain.data() + 16;
  const size_t payload_len = plain.size() - 16;
  // This check and the ones below answer with a sealed status, which is cached like any other
  // reply. A forced status replaces the handler call but follows authentication, unlike a forced
  // refusal.
  if (!kaldu_frame_check_challenge(plain.data())) {
    status = CSD_STATUS_BAD_CHALLENGE;
  } else if (s->forced_count > 0) {
    s->forced_count--;
    status = s->forced_status;
  } else if (p.group == 0 && p.command == 0) {
    if (x->state == STATE_TENTATIVE) {
      status = CSD_STATUS_TENTATIVE;
    } else if (payload_len > CSD_ECHO_MAX) {
      status = CSD_STATUS_MALFORMED;
    } else {
      status = CSD_STATUS_SUCCESS;
      body.assign(payload, payload + payload_len);
    }
  } else if (p.group == 6) {
    if (x->state == STATE_TENTATIVE) {
      status = CSD_STATUS_TENTATIVE;
    } else if (!x->paid) {
      status = CSD_STATUS_UNPAID;
    } else if (payload_len <= 15) {
      status = CSD_STATUS_MALFORMED;
    } else {
      run_handler(s, *x, p, payload, payload_len, &status, &body);
    }
  } else if (x->state == STATE_TENTATIVE) {
    status = CSD_STATUS_TENTATIVE;
  } else {
    run_handler(s, *x, p, payload, payload_len, &status, &body);
  }
  // A malformed answer never carries a body, including when a handler chose that status after
  // producing output.
  if (status == CSD_STATUS_MALFORMED) body.clear();
  std::vector<uint8_t> out = sealed_reply(p, status, x->key, body.empty() ? nullptr : body.data(), body.size());
  wipe_vec(body);
  wipe_vec(plain);
  wipe_vec(x->cached_reply);
  // Replaces the previous cached reply, so just one request per session can be repeated.
  x->cached_reply = out;
  x->cached_counter = p.counter;
  memcpy(x->cached_nonce, p.nonce, 12);
  memcpy(x->cached_digest, digest, 32);
  return out;
}

static std::vector<uint8_t> handle_frame(ContentServerDouble* s, const uint8_t* f, size_t len) {
  Parsed p;
  if (!frame_accept(s, f, len, &p)) {
    // The frame was not accepted, so the raw bytes are used for the refusal, each behind a length
    // check.
    const uint16_t echo = (len > 15 && f[0] == 2) ? be_get16(f + 14) : 0;
    return refusal(len > 2 ? f[2] : 0, len > 4 ? f[4] : 0, CSD_STATUS_MALFORMED, echo);
  }
  std::lock_guard<std::mutex> g(s->mu);
  // Runs before the capacity test so that expired sessions do not count against a new open.
  expire_sessions(s);
  if (p.is_open) {
    const uint32_t capacity = s->opt.capacity ? s->opt.capacity : CSD_DEFAULT_CAPACITY;
    if (s->sessions.size() >= capacity) return refusal(p.node_index, p.group, CSD_STATUS_TABLE_FULL, p.echo);
    return session_open(s, f, p);
  }
  return in_session(s, f, len, p);
}

// ---- listener ----

static int recv_exact(int fd, uint8_t* buf, size_t n, int timeout_ms) {
  size_t off = 0;
  while (off < n) {
    struct pollfd pf = {fd, POLLIN, 0};
    const int r = poll(&pf, 1, timeout_ms);
    if (r == 0) return -2;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const ssize_t k = recv(fd, buf + off, n - off, 0);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return -1;
    }
    off += (size_t)k;
  }
  return 0;
}

static void serve(ContentServerDouble* s, int fd) {
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->stats.connections++;
  }
  uint8_t h[HEADER];
  if (recv_exact(fd, h, HEADER, HEADER_TIMEOUT_MS) != 0) return;
  const uint32_t body_len = h[0] == 2 ? be_get32(h + 10) : be_get32(h + 22);
  // The length comes from the peer, so it is checked before a buffer of that size is allocated.
  if (body_len > (uint32_t)CSD_FRAME_LIMIT - (uint32_t)HEADER) {
    const std::vector<uint8_t> r = refusal(h[2], h[4], CSD_STATUS_MALFORMED, h[0] == 2 ? be_get16(h + 14) : 0);
    socket_send_all(fd, r.data(), r.size());
    return;
  }
  std::vector<uint8_t> frame(HEADER + (size_t)body_len);
  memcpy(frame.data(), h, HEADER);
  if (body_len && recv_exact(fd, frame.data() + HEADER, body_len, BODY_TIMEOUT_MS) != 0) return;
  std::vector<uint8_t> reply = handle_frame(s, frame.data(), frame.size());
  wipe_vec(frame);
  bool drop = false;
  {
    std::unique_lock<std::mutex> g(s->mu);
    if (s->held_now) {
      // The connection stays open without a word until the hold is released.
      s->held_now = false;
      // Waiting releases the mutex, so the control functions still work, but it occupies the only
      // serving thread: no other connection is accepted until the hold is released or the server
      // stops.
      s->hold_cv.wait(g, [s] { return s->hold_key == 0 || s->stop.load(); });
      return;
    }
    // Counts refusals with status 100 to 107 by their offset, so 103 goes to slot 3. The size and
    // the zero bytes 16 to 31 keep a sealed reply with an empty body from being taken for one.
    if (!reply.empty() && reply.size() == REPLY_HEADER && reply[2] >= 100 && reply[2] < 108 &&
        zero(reply.data() + 16, 16)) {
      s->stats.refusals[reply[2] - 100]++;
    }
    if (s->drop_count > 0) {
      s->drop_count--;
      // The request has already been carried out and its reply cached, so for an in-session
      // request the client's resend is answered from the cache.
      drop = true;
    }
  }
  if (!drop && !reply.empty()) socket_send_all(fd, reply.data(), reply.size());
  wipe_vec(reply);
}

static void listener_loop(ContentServerDouble* s) {
  while (!s->stop.load()) {
    struct pollfd pf = {s->listen_fd, POLLIN, 0};
    // The 100 ms limit lets the loop notice the stop flag when no client connects.
    if (poll(&pf, 1, 100) <= 0) continue;
    int fd = accept(s->listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    serve(s, fd);
    close(fd);
  }
}

CoreResult content_server_start(const ContentServerOptions* options, ContentServerDouble** out) {
  if (!options || !out) return RESULT_INVALID_PARAM;
  *out = nullptr;
  const char* addr = options->address[0] ? options->address : "127.0.0.1";
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options->port);
  if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) return RESULT_INVALID_PARAM;
  // The first octet must be 127, so the server cannot be reached from another machine.
  if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) return RESULT_INVALID_PARAM;  // loopback only
  ContentServerDouble* s = new (std::nothrow) ContentServerDouble();
  if (!s) return RESULT_MEMORY_ERROR;
  s->opt = *options;
  memset(&s->stats, 0, sizeof s->stats);
  str_copy_trunc(s->address, addr, sizeof s->address);
  s->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  socklen_t sl = sizeof sa;
  if (s->listen_fd < 0 || setsockopt(s->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(s->listen_fd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(s->listen_fd, 16) != 0 ||
      getsockname(s->listen_fd, (struct sockaddr*)&sa, &sl) != 0) {
    if (s->listen_fd >= 0) close(s->listen_fd);
    // The options hold the secrets, so they are wiped before the memory is given back.
    crypto_wipe(&s->opt, sizeof s->opt);
    delete s;
    return RESULT_NETWORK_ERROR;
  }
  s->port = ntohs(sa.sin_port);
  // Started last, when the socket, port and options are in place, since the thread uses them
  // without further setup.
  s->thread = std::thread(listener_loop, s);
  *out = s;
  return RESULT_SUCCESS;
}

void content_server_stop(ContentServerDouble* s) {
  if (!s) return;
  {
    std::lock_guard<std::mutex> g(s->mu);
    // Set under the mutex so that a held request cannot test the flag, miss the notification and
    // then sleep on. The join must come before the socket is closed and the object deleted, as the
    // thread uses both; it waits for a request in progress.
    s->stop.store(true);
  }
  s->hold_cv.notify_all();
  if (s->thread.joinable()) s->thread.join();
  close(s->listen_fd);
  for (Session& x : s->sessions) {
    wipe_vec(x.cached_reply);
    crypto_wipe(x.key, 32);
  }
  crypto_wipe(&s->opt, sizeof s->opt);
  delete s;
}

// Needs no lock, as port and address are set before the thread starts and do not change later.
uint16_t content_server_port(const ContentServerDouble* s) { return s ? s->port : 0; }
const char* content_server_address(const ContentServerDouble* s) { return s ? s->address : ""; }

// A null function removes the entry, after which the command is answered as malformed. The server
// keeps the user pointer, so what it points to must last as long as the handler can be called.
CoreResult content_server_set_handler(ContentServerDouble* s, uint8_t group, uint8_t command, CsdHandlerFn fn,
                                      void* user) {
  if (!s) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> g(s->mu);
  const uint32_t key = (uint32_t)group << 8 | command;
  if (fn)
    s->handlers[key] = Handler{fn, user};
  else
    s->handlers.erase(key);
  return RESULT_SUCCESS;
}

// Affects the next count requests that carry a session id; opens are not touched.
void content_server_force_refusal(ContentServerDouble* s, uint8_t status, uint32_t count) {
  std::lock_guard<std::mutex> g(s->mu);
  s->refusal_status = status;
  s->refusal_count = count;
}

void content_server_force_status(ContentServerDouble* s, uint8_t status, uint32_t count) {
  std::lock_guard<std::mutex> g(s->mu);
  s->forced_status = status;
  s->forced_count = count;
}

// One command is held at a time, and a new call replaces the last one. A request already waiting
// stays held, because it waits for the key to become 0.
void content_server_hold_requests(ContentServerDouble* s, uint8_t group, uint8_t command) {
  if (!s) return;
  std::lock_guard<std::mutex> g(s->mu);
  s->hold_key = ((uint32_t)group << 8 | command) + 1;
}

void content_server_release_held(ContentServerDouble* s) {
  if (!s) return;
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->hold_key = 0;
  }
  s->hold_cv.notify_all();
}

// A running total: releasing a request does not lower it, so a test can poll it to learn that a
// request has arrived.
uint32_t content_server_held_count(ContentServerDouble* s) {
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->mu);
  return s->held_count;
}

void content_server_drop_replies(ContentServerDouble* s, uint32_t count) {
  std::lock_guard<std::mutex> g(s->mu);
  s->drop_count = count;
}

// Later requests on these sessions find no session. The replay list is kept, so an earlier open
// still cannot be used again.
void content_server_forget_sessions(ContentServerDouble* s) {
  std::lock_guard<std::mutex> g(s->mu);
  for (Session& x : s->sessions) {
    wipe_vec(x.cached_reply);
    crypto_wipe(x.key, 32);
  }
  s->sessions.clear();
}

// Shifts add up, and a negative value moves the clock back. Sessions that expire by it are removed
// when the next accepted frame is handled.
void content_server_shift_clock(ContentServerDouble* s, int64_t seconds) {
  std::lock_guard<std::mutex> g(s->mu);
  s->clock_shift += seconds;
}

void content_server_stats(ContentServerDouble* s, ContentServerStats* out) {
  std::lock_guard<std::mutex> g(s->mu);
  *out = s->stats;
}

// Counts authenticated new requests, held ones included. Resends answered from the cache are not
// added.
uint32_t content_server_served(ContentServerDouble* s, uint8_t group, uint8_t command) {
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->served.find((uint32_t)group << 8 | command);
  return it == s->served.end() ? 0 : it->second;
}

// Counts the sessions in the table whatever their state, so closed ones are included, as are
// expired ones until the next accepted frame clears them.
uint32_t content_server_active_sessions(ContentServerDouble* s) {
  std::lock_guard<std::mutex> g(s->mu);
  return (uint32_t)s->sessions.size();
}

// Looks the latest session up again by its id, so it reports 0 once that session has expired or
// been forgotten.
int content_server_last_session_state(ContentServerDouble* s, uint8_t* paid) {
  std::lock_guard<std::mutex> g(s->mu);
  Session* x = s->last_state ? find_session(s, s->last_id) : nullptr;
  if (paid) *paid = x ? x->paid : 0;
  return x ? (int)x->state : 0;
}
