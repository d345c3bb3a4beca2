#include "server/request_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/node_crypto.h"
#include "core/node_frame.h"
#include "core/node_server_frame.h"
#include "core/platform.h"
#include "core/socket_send.h"
#include "core/wire_codec.h"
#include "server/object_command.h"
#include "server/object_probe.h"
#include "server/session_open.h"
#include "server/session_table.h"

namespace {

enum : uint8_t {
  HEADER_V1 = 1,
  HEADER_V2 = 2,
  GROUP_ECHO = 0,
  COMMAND_ECHO = 0,
  GROUP_OBJECT = 6,
  GROUP_SESSION = 15,
  COMMAND_SESSION_OPEN = 5,
  PROBE_COMMAND = 93,
};
enum : uint64_t { MIB = 1048576 };

#ifdef OMBRIX_FAILPOINTS
// Slot of a counted group in test_served; -1 for the groups not counted.
int test_group_slot(uint8_t group) { return group == GROUP_ECHO ? 0 : group == GROUP_OBJECT ? 1 : -1; }

void test_counts_write(const RequestContext* c) {
  if (!c || !c->test_counts_path[0]) return;
  std::string text = "connections=" + std::to_string(c->test_connections) +
                     "\nretransmissions=" + std::to_string(c->test_retransmissions) + "\n";
  const uint8_t groups[SERVER_TEST_GROUPS] = {GROUP_ECHO, GROUP_OBJECT};
  for (size_t g = 0; g < SERVER_TEST_GROUPS; g++)
    for (int command = 0; command < 256; command++)
      if (c->test_served[g][command])
        text += "served_" + std::to_string(groups[g]) + "_" + std::to_string(command) + "=" +
                std::to_string(c->test_served[g][command]) + "\n";
  const std::string tmp = std::string(c->test_counts_path) + ".tmp";
  if (file_io_write_file(tmp.c_str(), text.data(), text.size()) != RESULT_SUCCESS ||
      rename(tmp.c_str(), c->test_counts_path) != 0)
    unlink(tmp.c_str());
}
#endif

uint64_t monotonic_ms() { return (uint64_t)platform_monotonic_ms(); }

void free_reply(uint8_t* reply, size_t length) {
  if (!reply) return;
  crypto_wipe(reply, length);
  free(reply);
}

// Body length as the header announces it: bytes 10..13 for version 2,
// bytes 22..25 for any other version.
uint32_t announced_body_length(const uint8_t* header) {
  return header[0] == HEADER_V2 ? be_get32(header + 10) : be_get32(header + 22);
}

uint16_t refusal_echo(const uint8_t* frame, size_t length) {
  return (length > 15 && frame[0] == HEADER_V2) ? be_get16(frame + 14) : 0;
}

uint64_t max_payload(const RequestContext* c) { return c->max_payload ? c->max_payload : SERVER_MAX_PAYLOAD_DEFAULT; }

uint64_t max_requests(const RequestContext* c) {
  const uint64_t m = c->max_requests ? c->max_requests : SERVER_MAX_REQUESTS_DEFAULT;
  return m > SERVER_MAX_REQUESTS_CEILING ? SERVER_MAX_REQUESTS_CEILING : m;
}

// ---------------------------------------------------------------------------
// Frame acceptance

bool accept_v1_header(const uint8_t* f, size_t length, ParsedRequest* p) {
  p->body_length = be_get32(f + 22);
  if (length != SERVER_REQUEST_HEADER + (uint64_t)p->body_length) return false;
  if (!bytes_all_zero(f + 8, 8) || f[46] != 0 || f[47] != 0 || (f[26] & 0x80)) return false;
  memcpy(p->nonce, f + 26, 12);
  p->counter = be_get64(f + 38);
  return true;
}

bool accept_v2_header(const uint8_t* f, size_t length, ParsedRequest* p) {
  p->body_length = be_get32(f + 10);
  if (length != SERVER_REQUEST_HEADER + (uint64_t)p->body_length) return false;
  if (f[8] != 1 || f[9] != 0 || !bytes_all_zero(f + 22, 5) || f[47] != 0 || (f[27] & 0x80)) return false;
  memcpy(p->nonce, f + 27, 12);
  p->counter = be_get64(f + 39);
  p->echo = be_get16(f + 14);
  return true;
}

bool accept_kind(const RequestContext* c, ParsedRequest* p) {
  const bool open_command = p->group == GROUP_SESSION && p->command == COMMAND_SESSION_OPEN;
  if (p->is_open) return open_command && p->counter == 0 && p->body_length == SERVER_OPEN_BODY;
  if (open_command || p->counter == 0 || p->counter == UINT64_MAX) return false;
  return p->body_length >= SERVER_IN_SESSION_MIN_BODY &&
         (uint64_t)p->body_length <= max_payload(c) + SERVER_IN_SESSION_MIN_BODY;
}

// ---------------------------------------------------------------------------
// In-session requests

struct Answer {
  uint8_t status;
  const uint8_t* body;  // borrowed
  size_t body_length;
};

// Group 6 through the object commands: status 250 carrying the command's
// status byte and reply body; a result without status is 106.
Answer object_answer(RequestContext* c, const ParsedRequest* p, const ServerSession* s, const uint8_t* payload,
                     size_t n, uint8_t** owned, size_t* owned_length) {
  const ObjectOwner client{(uint8_t)s->payer_denomination, s->payer_serial};
  ServerObjectResult result{};
  server_object_command(c->object_store, p->command, &client, payload, n, &result);
  if (!result.has_status) {
    object_command_result_free(&result);
    return Answer{SERVER_STATUS_MALFORMED, nullptr, 0};
  }
  const size_t length = 1 + (size_t)result.body_length;
  uint8_t* body = static_cast<uint8_t*>(malloc(length));
  if (!body) {
    object_command_result_free(&result);
    return Answer{SERVER_STATUS_MALFORMED, nullptr, 0};
  }
  body[0] = result.status;
  if (result.body_length) memcpy(body + 1, result.body, (size_t)result.body_length);
  object_command_result_free(&result);
  c->object_command_count++;
  *owned = body;
  *owned_length = length;
  return Answer{SERVER_STATUS_SUCCESS, body, length};
}

Answer answer_request(RequestContext* c, const ParsedRequest* p, const ServerSession* s, const uint8_t* plain,
                      size_t plain_length, uint8_t** owned, size_t* owned_length) {
  if (!kaldu_frame_check_challenge(plain)) return Answer{SERVER_STATUS_BAD_CHALLENGE, nullptr, 0};
  const uint8_t* payload = plain + KALDU_CHALLENGE_LEN;
  const size_t n = plain_length - KALDU_CHALLENGE_LEN;
  if (p->group == GROUP_ECHO && p->command == COMMAND_ECHO) {
    if (s->state == SESSION_STATE_TENTATIVE) return Answer{SERVER_STATUS_TENTATIVE, nullptr, 0};
    if (n > SERVER_ECHO_MAX) return Answer{SERVER_STATUS_MALFORMED, nullptr, 0};
    c->echo_count++;
    return Answer{SERVER_STATUS_SUCCESS, payload, n};
  }
  if (p->group == GROUP_OBJECT) {
    if (s->state == SESSION_STATE_TENTATIVE) return Answer{SERVER_STATUS_TENTATIVE, nullptr, 0};
    if (!s->paid) return Answer{SERVER_STATUS_UNPAID, nullptr, 0};
    if (n < SERVER_OBJECT_MIN_PAYLOAD || !c->object_store || (c->max_payload && n > c->max_payload)) {
      return Answer{SERVER_STATUS_MALFORMED, nullptr, 0};
    }
    return object_answer(c, p, s, payload, n, owned, owned_length);
  }
  return Answer{SERVER_STATUS_MALFORMED, nullptr, 0};
}

// A new request (counter above the last): budget, decryption, answer, cached reply.
int handle_new_request(RequestContext* c, const ParsedRequest* p, ServerSession* s, const uint8_t digest[32],
                       uint8_t** reply, size_t* length) {
  if (s->state == SESSION_STATE_CLOSED) {
    return server_encrypted_reply(p->node_index, p->group, SERVER_STATUS_CLOSED, s->session_key, p->nonce, nullptr, 0,
                                  p->echo, reply, length);
  }
  if (s->used + 2 > max_requests(c)) {
    uint8_t key[SESSION_KEY_LEN];
    memcpy(key, s->session_key, sizeof key);
    session_close(c->sessions, s, server_clock_now());
    const int rc = server_encrypted_reply(p->node_index, p->group, SERVER_STATUS_CLOSED, key, p->nonce, nullptr, 0,
                                          p->echo, reply, length);
    crypto_wipe(key, sizeof key);
    return rc;
  }
  const size_t plain_length = p->body_length - KALDU_TRAILER_LEN;
  uint8_t* plain = static_cast<uint8_t*>(malloc(plain_length));
  if (!plain) return -1;
  memcpy(plain, p->frame + SERVER_REQUEST_HEADER, plain_length);
  if (enc_type_decrypt(enc_type_descriptor(ENC_TYPE_SESSION), s->session_key, SESSION_KEY_LEN, p->nonce, p->frame, 48,
                       plain, plain_length, p->frame + 48) != RESULT_SUCCESS) {
    s->used += 1;
    free_reply(plain, plain_length);
    return server_status_reply(p->node_index, p->group, SERVER_STATUS_AUTH_FAILED, p->echo, reply, length);
  }
  s->used += 2;
  s->last_counter = p->counter;
#ifdef OMBRIX_FAILPOINTS
  if (test_group_slot(p->group) >= 0) c->test_served[test_group_slot(p->group)][p->command]++;
#endif
  uint8_t* owned = nullptr;
  size_t owned_length = 0;
  const Answer a = answer_request(c, p, s, plain, plain_length, &owned, &owned_length);
  int rc = server_encrypted_reply(p->node_index, p->group, a.status, s->session_key, p->nonce, a.body, a.body_length,
                                  p->echo, reply, length);
  free_reply(owned, owned_length);
  free_reply(plain, plain_length);
  if (rc == 0 && session_cache_reply(s, *reply, *length, p->counter, p->nonce, digest) != 0) {
    free_reply(*reply, *length);
    *reply = nullptr;
    *length = 0;
    rc = -1;
  }
  return rc;
}

// An old counter: the cached reply again for an exact retransmission, else 103.
int handle_old_request([[maybe_unused]] RequestContext* c, const ParsedRequest* p, const ServerSession* s,
                       const uint8_t digest[32], uint8_t** reply, size_t* length) {
  if (s->cached && s->cached_counter == p->counter && memcmp(s->cached_nonce, p->nonce, 12) == 0 &&
      memcmp(s->cached_frame_digest, digest, 32) == 0) {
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

int handle_in_session(RequestContext* c, const ParsedRequest* p, uint8_t** reply, size_t* length) {
  ServerSession* s = session_acquire(c->sessions, p->session_id);
  if (!s) return server_status_reply(p->node_index, p->group, SERVER_STATUS_NO_SESSION, p->echo, reply, length);
  uint8_t digest[32];
  if (sha256(p->frame, p->frame_length, digest) != RESULT_SUCCESS) {
    session_release(c->sessions, s);
    return -1;
  }
  const int rc = p->counter > s->last_counter ? handle_new_request(c, p, s, digest, reply, length)
                                              : handle_old_request(c, p, s, digest, reply, length);
  crypto_wipe(digest, sizeof digest);
  session_release(c->sessions, s);
  return rc;
}

// ---------------------------------------------------------------------------
// Connections

uint64_t frame_limit(const ServerListener* l) { return l->frame_limit ? l->frame_limit : SERVER_FRAME_LIMIT_DEFAULT; }
uint32_t header_timeout(const ServerListener* l) {
  return l->header_timeout_ms ? l->header_timeout_ms : SERVER_HEADER_TIMEOUT_MS_DEFAULT;
}
// body_timeout_ms for every started MiB of the body.
uint64_t body_deadline(const ServerListener* l, uint64_t body_length) {
  const uint64_t per_mib = l->body_timeout_ms ? l->body_timeout_ms : SERVER_BODY_TIMEOUT_MS_DEFAULT;
  const uint64_t mibs = body_length ? (body_length + MIB - 1) / MIB : 1;
  return monotonic_ms() + per_mib * mibs;
}

void count_read_failure(ServerListener* l, int rc) {
  if (rc == -2) l->read_timeouts++;
}

bool is_probe(const uint8_t* h) {
  return h[0] == HEADER_V1 && h[4] == GROUP_OBJECT && h[5] == PROBE_COMMAND && h[16] == 0;
}

uint32_t peer_key(const struct sockaddr_in& peer) { return ntohl(peer.sin_addr.s_addr); }

void serve_probe(ServerListener* l, int fd, const uint8_t* header, uint32_t peer, uint64_t* budget) {
  RequestContext* c = l->context;
  if (!l->probe_limiter || !c || !c->object_store) {
    l->probes_refused++;
    return;
  }
  if (!probe_limiter_allow(l->probe_limiter, peer, server_clock_now())) {
    l->probes_limited++;
    return;
  }
  uint8_t body[SERVER_PROBE_BODY];
  size_t payload_length = 0;
  uint8_t answer[SERVER_PROBE_REPLY_LEN] = {};
  if (be_get16(header + 22) != SERVER_PROBE_BODY || *budget < SERVER_PROBE_BODY) {
    l->probes_refused++;
    return;
  }
  const uint32_t timeout = l->body_timeout_ms ? l->body_timeout_ms : SERVER_BODY_TIMEOUT_MS_DEFAULT;
  const int rc = server_recv_exact(fd, body, sizeof body, timeout, budget, body_deadline(l, sizeof body));
  if (rc != 0) {
    count_read_failure(l, rc);
    l->probes_refused++;
    return;
  }
  if (kaldu_frame_body_trailer(body, sizeof body, &payload_length) != KALDU_FRAME_OK ||
      payload_length != OBJECT_PROBE_PAYLOAD_SIZE ||
      object_probe_answer(c->object_store, body, payload_length, answer + SERVER_PROBE_HEAD) != 0) {
    l->probes_refused++;
    return;
  }
  answer[0] = header[2];
  answer[2] = SERVER_STATUS_SUCCESS;
  answer[3] = header[4];
  socket_send_all(fd, answer, sizeof answer);
  l->probes_answered++;
}

void serve_connection(ServerListener* l, int fd, uint32_t peer) {
#ifdef OMBRIX_FAILPOINTS
  if (l->context) l->context->test_connections++;
  test_counts_write(l->context);
#endif
  uint64_t budget = l->read_budget ? l->read_budget : SERVER_FRAME_LIMIT_DEFAULT;
  if (budget < SERVER_REQUEST_HEADER) {
    l->over_budget_drops++;
    return;
  }
  uint8_t header[SERVER_REQUEST_HEADER];
  const uint32_t htimeout = header_timeout(l);
  int rc = server_recv_exact(fd, header, sizeof header, htimeout, &budget, monotonic_ms() + htimeout);
  if (rc != 0) {
    count_read_failure(l, rc);
    return;
  }
  if (is_probe(header)) {
    serve_probe(l, fd, header, peer, &budget);
    return;
  }
  const uint64_t body_length = announced_body_length(header);
  if (body_length > frame_limit(l) - SERVER_REQUEST_HEADER) {
    l->oversize_refusals++;
    uint8_t* reply = nullptr;
    size_t n = 0;
    if (server_status_reply(header[2], header[4], SERVER_STATUS_MALFORMED, refusal_echo(header, sizeof header), &reply,
                            &n) == 0) {
      socket_send_all(fd, reply, n);
      free_reply(reply, n);
    }
    return;
  }
  if (body_length > budget) {
    l->over_budget_drops++;
    return;
  }
  const size_t frame_length = SERVER_REQUEST_HEADER + (size_t)body_length;
  uint8_t* frame = static_cast<uint8_t*>(malloc(frame_length));
  if (!frame) return;
  memcpy(frame, header, sizeof header);
  if (body_length) {
    const uint32_t btimeout = l->body_timeout_ms ? l->body_timeout_ms : SERVER_BODY_TIMEOUT_MS_DEFAULT;
    rc = server_recv_exact(fd, frame + SERVER_REQUEST_HEADER, (size_t)body_length, btimeout, &budget,
                           body_deadline(l, body_length));
    if (rc != 0) {
      count_read_failure(l, rc);
      free_reply(frame, frame_length);
      return;
    }
  }
  uint8_t* reply = nullptr;
  size_t n = 0;
  const int handled = server_request_handle(l->context, frame, frame_length, &reply, &n);
#ifdef OMBRIX_FAILPOINTS
  test_counts_write(l->context);
#endif
  if (handled == 0 && reply) socket_send_all(fd, reply, n);
  free_reply(reply, n);
  free_reply(frame, frame_length);
}

int open_listening_socket(ServerListener* l) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(l->port);
  const char* address = l->bind_address[0] ? l->bind_address : "127.0.0.1";
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  socklen_t sl = sizeof sa;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(fd, SERVER_LISTEN_BACKLOG) != 0 ||
      getsockname(fd, (struct sockaddr*)&sa, &sl) != 0) {
    close(fd);
    return -1;
  }
  l->bound_port.store(ntohs(sa.sin_port));
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Context

void request_context_init(RequestContext* c, const VaultKeySet* vault, SessionTable* sessions) {
  if (!c) return;
  memset(c, 0, sizeof *c);
  c->vault = vault;
  c->sessions = sessions;
  c->open_window_sec = SERVER_OPEN_WINDOW_SEC_DEFAULT;
  c->ticket_session_lifetime_sec = SERVER_TICKET_LIFETIME_SEC_DEFAULT;
  c->plain_session_lifetime_sec = SERVER_PLAIN_LIFETIME_SEC_DEFAULT;
  c->max_payload = SERVER_MAX_PAYLOAD_DEFAULT;
  c->max_requests = SERVER_MAX_REQUESTS_DEFAULT;
}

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
  if (!reply || !reply_length || status < SERVER_STATUS_NO_SESSION || status > SERVER_STATUS_MALFORMED) return -1;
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
  memset(p, 0, sizeof *p);
  if (length < SERVER_REQUEST_HEADER) return -1;
  if (f[1] != 0 || f[3] != 0 || f[6] != 0 || f[7] != KALDU_COIN_ID || f[16] != ENC_TYPE_SESSION) return -1;
  const bool header_ok = f[0] == HEADER_V1   ? accept_v1_header(f, length, p)
                         : f[0] == HEADER_V2 ? accept_v2_header(f, length, p)
                                             : false;
  if (!header_ok) return -1;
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
  p->frame = f;
  p->frame_length = length;
  return accept_kind(c, p) ? 0 : -1;
}

int server_request_handle(RequestContext* c, const uint8_t* f, size_t length, uint8_t** reply, size_t* reply_length) {
  if (!c || !f || !reply || !reply_length) return -1;
  *reply = nullptr;
  *reply_length = 0;
  ParsedRequest p;
  if (server_frame_accept(c, f, length, &p) != 0) {
    return server_status_reply(length > 2 ? f[2] : 0, length > 4 ? f[4] : 0, SERVER_STATUS_MALFORMED,
                               refusal_echo(f, length), reply, reply_length);
  }
  if (!c->sessions || !c->sessions->slots) return -1;
  session_table_expire(c->sessions, server_clock_now());
  if (p.is_open) {
    session_table_lock(c->sessions);
    const bool room = c->sessions->active < c->sessions->capacity;
    session_table_unlock(c->sessions);
    if (!room) return server_status_reply(p.node_index, p.group, SERVER_STATUS_TABLE_FULL, p.echo, reply, reply_length);
    return server_session_open(c, &p, reply, reply_length);
  }
  return handle_in_session(c, &p, reply, reply_length);
}

// ---------------------------------------------------------------------------
// Listener

void server_listener_init(ServerListener* l, RequestContext* context, uint16_t port) {
  if (!l) return;
  l->context = context;
  l->port = port;
  strcpy(l->bind_address, "127.0.0.1");
  l->frame_limit = SERVER_FRAME_LIMIT_DEFAULT;
  l->read_budget = SERVER_FRAME_LIMIT_DEFAULT;
  l->header_timeout_ms = SERVER_HEADER_TIMEOUT_MS_DEFAULT;
  l->body_timeout_ms = SERVER_BODY_TIMEOUT_MS_DEFAULT;
  l->bound_port.store(0);
  l->listening.store(0);
  l->stop.store(0);
  l->oversize_refusals = 0;
  l->read_timeouts = 0;
  l->over_budget_drops = 0;
  l->probe_limiter = nullptr;
  l->probes_answered = 0;
  l->probes_limited = 0;
  l->probes_refused = 0;
}

int server_listener_set_address(ServerListener* l, const char* text) {
  if (!l || !text) return -1;
  const size_t n = strlen(text);
  struct in_addr a;
  if (n == 0 || n > SERVER_ADDRESS_MAX || inet_pton(AF_INET, text, &a) != 1) return -1;
  memcpy(l->bind_address, text, n + 1);
  return 0;
}

int server_recv_exact(int fd, uint8_t* buffer, size_t n, uint32_t timeout_ms, uint64_t* budget, uint64_t deadline_ms) {
  size_t off = 0;
  while (off < n) {
    int wait = (int)timeout_ms;
    if (deadline_ms) {
      const uint64_t now = monotonic_ms();
      if (now >= deadline_ms) return -2;
      if (deadline_ms - now < (uint64_t)wait) wait = (int)(deadline_ms - now);
    }
    struct pollfd pf = {fd, POLLIN, 0};
    const int r = poll(&pf, 1, wait);
    if (r == 0) return -2;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const ssize_t k = recv(fd, buffer + off, n - off, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    off += (size_t)k;
    if (budget) *budget = *budget > (uint64_t)k ? *budget - (uint64_t)k : 0;
  }
  return 0;
}

int server_listener_loop(ServerListener* l) {
  if (!l) return -1;
  const int fd = open_listening_socket(l);
  if (fd < 0) return -1;
  l->listening.store(1);
  while (!l->stop.load()) {
    struct pollfd pf = {fd, POLLIN, 0};
    if (poll(&pf, 1, SERVER_ACCEPT_WAIT_MS) <= 0) continue;
    struct sockaddr_in peer;
    socklen_t sl = sizeof peer;
    memset(&peer, 0, sizeof peer);
    const int conn = accept4(fd, (struct sockaddr*)&peer, &sl, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serve_connection(l, conn, peer_key(peer));
    close(conn);
  }
  l->listening.store(0);
  close(fd);
  return 0;
}

void server_listener_stop(ServerListener* l) {
  if (l) l->stop.store(1);
}
