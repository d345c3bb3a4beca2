#include "server/request_listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/node_crypto.h"
#include "core/node_frame.h"
#include "core/node_server_frame.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"
#include "server/object_command.h"
#include "server/object_probe.h"
#include "server/room_policy.h"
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

#ifdef OMBRIX_FAILPOINTS
std::atomic<int> g_spool_faults[3];  // by ServerSpoolFault: failures still to give

bool spool_fault(ServerSpoolFault what) {
  std::atomic<int>& left = g_spool_faults[what];
  int n = left.load();
  while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}
std::atomic<int> g_handler_delay_ms{0};  // each frame's handling first sleeps this long
#else
enum { SERVER_SPOOL_FAIL_MAKE, SERVER_SPOOL_FAIL_WRITE, SERVER_SPOOL_FAIL_READ };
constexpr bool spool_fault(int) { return false; }
#endif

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
// Streamed replies
//
// A stored object's range is never held whole: its reply goes out from the
// data file in pieces of SERVER_REPLY_PIECE payload bytes. The reply's tag
// covers the whole payload and heads the reply, so a first pass reads the
// range piece by piece to seal it (its ciphertext thrown away) and notes the
// SHA-256 of each piece; the second pass, as the socket takes the reply,
// reads a piece only once the one before is in the socket, checks it
// against its digest and seals it (the same key and nonce give the same
// ciphertext). A file gone, replaced or changed since the first pass ends
// the reply before a wrong byte is sent.

enum : size_t { STREAM_PREFIX_MAX = 1 + OBJECT_GET_RANGE_REPLY_SIZE };

struct ReplyStream {
  uint8_t head[KALDU_RESPONSE_HEADER];  // the reply header, tag included
  uint8_t prefix[STREAM_PREFIX_MAX];    // the payload before the range: status byte and fixed reply part
  size_t prefix_length;
  std::string path;
  uint64_t dev, ino;  // the data file read by the first pass
  uint64_t data_offset, data_length;
  uint64_t payload_length;                       // prefix and range
  std::vector<std::array<uint8_t, 32>> digests;  // of each piece's plain bytes
  Aes256GcmStream* gcm;                          // the second pass
  size_t next_piece;
};

void stream_free(ReplyStream* r) {
  if (!r) return;
  crypto_aes256_gcm_stream_free(r->gcm);
  crypto_wipe(r->head, sizeof r->head);
  crypto_wipe(r->prefix, sizeof r->prefix);
  delete r;
}

struct StreamDeleter {
  void operator()(ReplyStream* r) const { stream_free(r); }
};
using StreamPtr = std::unique_ptr<ReplyStream, StreamDeleter>;

size_t stream_pieces(const ReplyStream* r) {
  return (size_t)((r->payload_length + SERVER_REPLY_PIECE - 1) / SERVER_REPLY_PIECE);
}
uint64_t stream_wire_length(const ReplyStream* r) {
  return KALDU_RESPONSE_HEADER + r->payload_length + KALDU_TRAILER_LEN;
}
// The buffer each piece goes out of: the header before the first, the trailer after the last.
size_t stream_chunk_capacity(const ReplyStream* r) {
  const uint64_t piece = std::min<uint64_t>(r->payload_length, SERVER_REPLY_PIECE);
  return (size_t)(KALDU_RESPONSE_HEADER + piece + KALDU_TRAILER_LEN);
}

// The plain bytes of piece `k` into `out`: the prefix where it lies, the
// file's bytes for the rest. False when the file gives fewer.
bool stream_piece_plain(const ReplyStream* r, int fd, size_t k, uint8_t* out, size_t* n) {
  uint64_t at = (uint64_t)k * SERVER_REPLY_PIECE;
  const uint64_t end = std::min<uint64_t>(at + SERVER_REPLY_PIECE, r->payload_length);
  size_t w = 0;
  if (at < r->prefix_length) {
    const size_t m = (size_t)(std::min<uint64_t>(end, r->prefix_length) - at);
    memcpy(out, r->prefix + at, m);
    w += m;
    at += m;
  }
  if (at < end) {
    if (fd < 0 || !file_io_pread_exact(fd, out + w, (size_t)(end - at), r->data_offset + at - r->prefix_length))
      return false;
    w += (size_t)(end - at);
  }
  *n = w;
  return true;
}

// The data file again, when it is still the one the first pass read; -1 otherwise.
int stream_reopen(const ReplyStream* r) {
  const int fd = open(r->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || (uint64_t)st.st_dev != r->dev || (uint64_t)st.st_ino != r->ino) {
    close(fd);
    return -1;
  }
  return fd;
}

// The first pass: the header with the tag over the whole payload, the
// pieces' digests and the sealer of the second pass. `fd` is the data file
// (the caller closes it); null when it cannot be read whole or memory fails.
ReplyStream* stream_seal(int fd, const char* path, const uint8_t* prefix, size_t prefix_length, uint64_t offset,
                         uint64_t length, const uint8_t key[32], const uint8_t request_nonce[12], uint8_t node_index,
                         uint8_t group, uint16_t echo) {
  if (fd < 0 || !path || prefix_length > STREAM_PREFIX_MAX || prefix_length + length > KALDU_RESPONSE_MAX_PAYLOAD ||
      prefix_length + length == 0)
    return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  StreamPtr r(new (std::nothrow) ReplyStream{});
  if (!r) return nullptr;
  memcpy(r->prefix, prefix, prefix_length);
  r->prefix_length = prefix_length;
  r->path = path;
  r->dev = (uint64_t)st.st_dev;
  r->ino = (uint64_t)st.st_ino;
  r->data_offset = offset;
  r->data_length = length;
  r->payload_length = prefix_length + length;
  uint8_t* h = r->head;
  h[0] = node_index;
  h[2] = SERVER_STATUS_SUCCESS;
  h[3] = group;
  be_put16(h + 4, 1);
  be_put16(h + 6, echo);
  be_put24(h + 9, (uint32_t)(r->payload_length + KALDU_TRAILER_LEN));
  uint8_t iv[ENC_NONCE_MAX] = {0};
  enc_type_descriptor(ENC_TYPE_SESSION)->response_iv(request_nonce, iv);
  Aes256GcmStream* first = nullptr;
  bool ok = crypto_aes256_gcm_stream_new(key, iv, h, 16, &first) == RESULT_SUCCESS;
  r->digests.resize(stream_pieces(r.get()));
  std::vector<uint8_t> piece(stream_chunk_capacity(r.get()));
  for (size_t k = 0; ok && k < r->digests.size(); k++) {
    size_t n = 0;
    ok = stream_piece_plain(r.get(), fd, k, piece.data(), &n) &&
         sha256(piece.data(), n, r->digests[k].data()) == RESULT_SUCCESS &&
         crypto_aes256_gcm_stream_update(first, piece.data(), n) == RESULT_SUCCESS;
  }
  ok = ok && crypto_aes256_gcm_stream_final(first, h + 16) == RESULT_SUCCESS;
  crypto_aes256_gcm_stream_free(first);
  ok = ok && crypto_aes256_gcm_stream_new(key, iv, h, 16, &r->gcm) == RESULT_SUCCESS;
  crypto_wipe(piece.data(), piece.size());
  crypto_wipe(iv, sizeof iv);
  return ok ? r.release() : nullptr;
}

// The second pass: the next piece, checked and sealed, into `out` (of
// stream_chunk_capacity bytes), with the header before the first and the
// trailer after the last. False when the file is gone, replaced or changed.
bool stream_next(ReplyStream* r, uint8_t* out, size_t* n) {
  const size_t k = r->next_piece;
  if (k >= r->digests.size()) return false;
  size_t at = 0;
  if (k == 0) {
    memcpy(out, r->head, KALDU_RESPONSE_HEADER);
    at = KALDU_RESPONSE_HEADER;
  }
  const bool from_file = (uint64_t)(k + 1) * SERVER_REPLY_PIECE > r->prefix_length;
  UniqueFd fd(from_file ? stream_reopen(r) : -1);
  size_t m = 0;
  uint8_t digest[32];
  if ((from_file && !fd) || !stream_piece_plain(r, fd.get(), k, out + at, &m) ||
      sha256(out + at, m, digest) != RESULT_SUCCESS || memcmp(digest, r->digests[k].data(), 32) != 0 ||
      crypto_aes256_gcm_stream_update(r->gcm, out + at, m) != RESULT_SUCCESS) {
    crypto_wipe(out + at, m);
    return false;
  }
  at += m;
  if (k + 1 == r->digests.size()) {
    out[at++] = KALDU_TRAILER_BYTE;
    out[at++] = KALDU_TRAILER_BYTE;
  }
  r->next_piece++;
  *n = at;
  return true;
}

// The whole reply in memory, for callers that take replies whole. -1 when
// the file failed or memory ran short.
int stream_materialize(ReplyStream* r, uint8_t** reply, size_t* length) {
  const size_t total = (size_t)stream_wire_length(r);
  uint8_t* out = static_cast<uint8_t*>(malloc(total));
  if (!out) return -1;
  size_t at = 0;
  while (r->next_piece < r->digests.size()) {
    size_t n = 0;
    if (!stream_next(r, out + at, &n)) {
      free_reply(out, total);
      return -1;
    }
    at += n;
  }
  *reply = out;
  *length = at;
  return 0;
}

// What a session keeps of a streamed reply to send it again: the header
// (its tag included), the prefix, the range and the data file's name and
// identity; not the range's bytes.
std::vector<uint8_t> stream_record(const ReplyStream* r) {
  std::vector<uint8_t> out(KALDU_RESPONSE_HEADER + 1 + r->prefix_length + 32 + r->path.size());
  uint8_t* at = out.data();
  memcpy(at, r->head, KALDU_RESPONSE_HEADER);
  at += KALDU_RESPONSE_HEADER;
  *at++ = (uint8_t)r->prefix_length;
  memcpy(at, r->prefix, r->prefix_length);
  at += r->prefix_length;
  be_put64(at, r->data_offset);
  be_put64(at + 8, r->data_length);
  be_put64(at + 16, r->dev);
  be_put64(at + 24, r->ino);
  memcpy(at + 32, r->path.data(), r->path.size());
  return out;
}

// The kept reply streamed again, under the same key and request nonce:
// null when the data file is gone or changed (its tag would differ), so
// that the same bytes cannot be sent again.
ReplyStream* stream_from_record(const uint8_t* record, size_t length, const uint8_t key[32],
                                const uint8_t request_nonce[12]) {
  if (length < KALDU_RESPONSE_HEADER + 1) return nullptr;
  const uint8_t* head = record;
  const size_t prefix_length = record[KALDU_RESPONSE_HEADER];
  const size_t fixed = KALDU_RESPONSE_HEADER + 1 + prefix_length + 32;
  if (prefix_length > STREAM_PREFIX_MAX || length <= fixed) return nullptr;
  const uint8_t* prefix = record + KALDU_RESPONSE_HEADER + 1;
  const uint8_t* at = prefix + prefix_length;
  const std::string path(reinterpret_cast<const char*>(at + 32), length - fixed);
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || (uint64_t)st.st_dev != be_get64(at + 16) ||
      (uint64_t)st.st_ino != be_get64(at + 24))
    return nullptr;
  StreamPtr r(stream_seal(fd.get(), path.c_str(), prefix, prefix_length, be_get64(at), be_get64(at + 8), key,
                          request_nonce, head[0], head[3], be_get16(head + 6)));
  if (!r || memcmp(r->head, head, KALDU_RESPONSE_HEADER) != 0) return nullptr;
  return r.release();
}

// ---------------------------------------------------------------------------
// In-session requests

struct Answer {
  uint8_t status;
  const uint8_t* body;  // borrowed
  size_t body_length;
};

// Group 6 through the object commands: status 250 carrying the command's
// status byte and reply body; a result without status is 106. A range
// read with success leaves its data file in `file` (streamed: the body is
// the part before the range's bytes).
Answer object_answer(RequestContext* c, const ParsedRequest* p, const ServerSession* s, const uint8_t* payload,
                     size_t n, uint8_t** owned, size_t* owned_length, ServerObjectResult* file) {
  const ObjectOwner client{(uint8_t)s->payer_denomination, s->payer_serial};
  ServerObjectResult result{};
  server_object_command_streamed(c->object_store, p->command, &client, payload, n, &result);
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
  free(result.body);
  result.body = nullptr;
  result.body_length = 0;
  *file = result;  // the data file, when streamed
  c->object_command_count++;
  *owned = body;
  *owned_length = length;
  return Answer{SERVER_STATUS_SUCCESS, body, length};
}

Answer answer_request(RequestContext* c, const ParsedRequest* p, const ServerSession* s, const uint8_t* plain,
                      size_t plain_length, uint8_t** owned, size_t* owned_length, ServerObjectResult* file) {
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
    return object_answer(c, p, s, payload, n, owned, owned_length, file);
  }
  return Answer{SERVER_STATUS_MALFORMED, nullptr, 0};
}

// Closes a session whose slot lock the caller holds (from session_acquire),
// taking the locks in the table's order: the table lock before a slot lock.
// The slot stays busy meanwhile, so it is neither expired nor reused.
void close_acquired(SessionTable* t, ServerSession* s) OMBRIX_REQUIRES(s->lock) {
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
  if (s->state == SESSION_STATE_CLOSED) {
    return server_encrypted_reply(p->node_index, p->group, SERVER_STATUS_CLOSED, s->session_key, p->nonce, nullptr, 0,
                                  p->echo, reply, length);
  }
  if (s->used + 2 > max_requests(c) || s->failed_decrypts >= max_requests(c)) {
    uint8_t key[SESSION_KEY_LEN];
    memcpy(key, s->session_key, sizeof key);
    close_acquired(c->sessions, s);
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
    // Session ids travel in clear: a forged frame costs the payer nothing,
    // and forgeries are bounded by a count of their own.
    s->failed_decrypts++;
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
  ServerObjectResult file{};
  file.data_fd = -1;
  Answer a = answer_request(c, p, s, plain, plain_length, &owned, &owned_length, &file);
  const uint64_t data = file.streamed ? file.data_length : 0;
  if (a.body_length + data > reply_limit - SERVER_REPLY_OVERHEAD) {
    a = Answer{SERVER_STATUS_MALFORMED, nullptr, 0};
    object_command_result_free(&file);
  }
  static const uint8_t kReadFailed[1] = {OBJECT_STATUS_FILESYSTEM};
  if (file.streamed) {
    StreamPtr r(stream_seal(file.data_fd, file.data_path, a.body, a.body_length, file.data_offset, file.data_length,
                            s->session_key, p->nonce, p->node_index, p->group, p->echo));
    object_command_result_free(&file);
    // Not read whole: answered as a failed read (the first pass's tag never left).
    if (!r) a = Answer{SERVER_STATUS_SUCCESS, kReadFailed, sizeof kReadFailed};
    if (r) {
      free_reply(owned, owned_length);
      free_reply(plain, plain_length);
      std::vector<uint8_t> record = stream_record(r.get());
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
  free_reply(owned, owned_length);
  free_reply(plain, plain_length);
  if (rc == 0 &&
      session_cache_reply(c->sessions, s, *reply, *length, SESSION_KEPT_BYTES, p->counter, p->nonce, digest) != 0) {
    free_reply(*reply, *length);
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
  if (p->group != GROUP_ECHO || p->command != COMMAND_ECHO || s->state != SESSION_STATE_ACTIVE)
    return server_status_reply(p->node_index, p->group, SERVER_STATUS_REPLAY, p->echo, reply, length);
  const size_t plain_length = p->body_length - KALDU_TRAILER_LEN;
  uint8_t* plain = static_cast<uint8_t*>(malloc(plain_length));
  if (!plain) return -1;
  memcpy(plain, p->frame + SERVER_REQUEST_HEADER, plain_length);
  int rc = -1;
  if (enc_type_decrypt(enc_type_descriptor(ENC_TYPE_SESSION), s->session_key, SESSION_KEY_LEN, p->nonce, p->frame, 48,
                       plain, plain_length, p->frame + 48) == RESULT_SUCCESS &&
      kaldu_frame_check_challenge(plain) && plain_length - KALDU_CHALLENGE_LEN <= SERVER_ECHO_MAX) {
    rc =
        server_encrypted_reply(p->node_index, p->group, SERVER_STATUS_SUCCESS, s->session_key, p->nonce,
                               plain + KALDU_CHALLENGE_LEN, plain_length - KALDU_CHALLENGE_LEN, p->echo, reply, length);
  } else {
    rc = server_status_reply(p->node_index, p->group, SERVER_STATUS_REPLAY, p->echo, reply, length);
  }
  free_reply(plain, plain_length);
  return rc;
}

// An old counter: the cached reply again for an exact retransmission (a
// range streamed again from its file, a dropped echo answered afresh), else
// 103; 106 when the cached reply does not fit `reply_limit` (it was made
// under a larger one) or a range's file is gone or changed since.
int handle_old_request([[maybe_unused]] RequestContext* c, const ParsedRequest* p, const ServerSession* s,
                       const uint8_t digest[32], uint64_t reply_limit, uint8_t** reply, size_t* length,
                       ReplyStream** stream) OMBRIX_REQUIRES(s->lock) {
  if (s->cached && s->cached_counter == p->counter && memcmp(s->cached_nonce, p->nonce, 12) == 0 &&
      memcmp(s->cached_frame_digest, digest, 32) == 0) {
    if (s->cached_dropped) {
#ifdef OMBRIX_FAILPOINTS
      c->test_retransmissions++;
#endif
      return echo_afresh(p, s, reply, length);
    }
    if (s->cached_kind == SESSION_KEPT_RANGE) {
      StreamPtr r(s->cached_reply
                      ? stream_from_record(s->cached_reply, s->cached_reply_length, s->session_key, p->nonce)
                      : nullptr);
      if (!r || stream_wire_length(r.get()) > reply_limit) {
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

int handle_in_session(RequestContext* c, const ParsedRequest* p, uint64_t reply_limit, uint8_t** reply, size_t* length,
                      ReplyStream** stream) {
  ServerSession* s = session_acquire(c->sessions, p->session_id);
  if (!s) return server_status_reply(p->node_index, p->group, SERVER_STATUS_NO_SESSION, p->echo, reply, length);
  s->lock->assert_held();  // session_acquire returns it locked
  uint8_t digest[32];
  if (sha256(p->frame, p->frame_length, digest) != RESULT_SUCCESS) {
    session_release(c->sessions, s);
    return -1;
  }
  const int rc = p->counter > s->last_counter ? handle_new_request(c, p, s, digest, reply_limit, reply, length, stream)
                                              : handle_old_request(c, p, s, digest, reply_limit, reply, length, stream);
  crypto_wipe(digest, sizeof digest);
  session_release(c->sessions, s);
  return rc;
}

// The reply to one frame, refusing answers whose reply would pass
// `reply_limit`: its bytes, or (a stored range) a stream of them.
int request_handle(RequestContext* c, const uint8_t* f, size_t length, uint64_t reply_limit, uint8_t** reply,
                   size_t* reply_length, ReplyStream** stream) {
  if (!c || !f || !reply || !reply_length || !stream) return -1;
  *reply = nullptr;
  *reply_length = 0;
  *stream = nullptr;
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
  return handle_in_session(c, &p, reply_limit, reply, reply_length, stream);
}

// ---------------------------------------------------------------------------
// Connections
//
// The listener thread runs an event loop over non-blocking sockets: it
// accepts, reads each connection's frame within its deadlines and writes
// its reply. Whole frames go to one handler thread, one at a time in the
// room policy's order (the request context, the store and the test counts
// stay single-threaded), while the loop keeps reading and writing for everyone
// else. What the loop holds is counted in the room policy's `held` and kept
// within the limit by its rules (server/room_policy.h): the loop asks it
// before every buffer it grows, every spool file it opens and every reply
// room it gives the handler.

enum ConnPhase : uint8_t {
  CONN_HEADER = 0,  // reading the 64-byte header
  CONN_BODY,        // reading the body, taking room as bytes arrive
  CONN_ROOM,        // waiting (not read, on its clock) for room for more body bytes
  CONN_SPOOL_WAIT,  // a body for the spool, waiting (not read, on its clock) for room there
  CONN_READY,       // whole frame read, waiting for the handler
  CONN_HANDLING,    // owned by the handler thread
  CONN_WRITING,     // sending the reply
};

struct Conn {
  int fd;
  uint32_t peer;
  ConnPhase phase;
  uint8_t probe;
  uint8_t dropped;  // closed at the end of the pass
  uint8_t discard;  // the spool failed: the body is read to its end and refused
  uint8_t waited_for_reply_room;
  uint8_t header[SERVER_REQUEST_HEADER];
  size_t header_got;
  uint64_t budget;       // bytes this connection may still read
  uint64_t deadline_ms;  // header: its end; body and reply: when the next mark is due
  uint64_t wait_ms;      // longest wait for the next byte
  uint64_t last_io_ms;
  size_t mark;          // bytes read or sent that the next mark asks for
  uint8_t* frame;       // header and body
  size_t frame_length;  // announced: header plus body
  size_t frame_capacity;
  size_t frame_got;      // header included
  uint64_t reserved;     // frame capacity and reply bytes counted in the loop's total
  uint64_t stamp;        // the body's arrival, for the room policy's lines
  uint64_t header_ms;    // when its header was whole
  RoomClock clock;       // the time its body's pace is reckoned on
  uint64_t took_ms;      // from its header to its last byte arriving; UINT64_MAX until seen
  uint64_t pace;         // its pace once every byte had arrived
  uint64_t whole_turn;   // a stamp taken when its frame was whole: its place among frames of its pace
  uint64_t whole_ms;     // when its frame was whole
  int spool_fd;          // the body's spool file (header not in it), or -1
  uint64_t spooled;      // spool bytes reserved: the announced body once it has a file
  uint8_t* reply;        // the reply, or a streamed reply's piece going out
  size_t reply_length;   // bytes in it
  size_t reply_sent;     // of them
  size_t reply_capacity;
  ReplyStream* stream;   // a stored range's reply, piece by piece; or null
  uint64_t reply_total;  // the whole reply on the wire
  uint64_t reply_done;   // sent out of pieces before the one in hand
  uint64_t reply_room;   // the handler's reply room for this frame: its reply's most
};

struct Handoff {
  Mutex lock;
  std::condition_variable ready;
  Conn* next OMBRIX_GUARDED_BY(lock) = nullptr;     // the frame to handle
  std::vector<Conn*> done OMBRIX_GUARDED_BY(lock);  // handled, back to the loop
  bool stop OMBRIX_GUARDED_BY(lock) = false;
  int wake_fd = -1;  // eventfd the handler signals the loop with
  uint64_t reply_limit = SERVER_REPLY_LIMIT_DEFAULT;
};

uint64_t frame_limit(const ServerListener* l) { return l->frame_limit ? l->frame_limit : SERVER_FRAME_LIMIT_DEFAULT; }
uint64_t header_timeout(const ServerListener* l) {
  return l->header_timeout_ms ? l->header_timeout_ms : SERVER_HEADER_TIMEOUT_MS_DEFAULT;
}
uint64_t body_timeout(const ServerListener* l) {
  return l->body_timeout_ms ? l->body_timeout_ms : SERVER_BODY_TIMEOUT_MS_DEFAULT;
}
uint64_t reply_limit(const ServerListener* l) {
  const uint64_t limit = l->reply_limit ? l->reply_limit : SERVER_REPLY_LIMIT_DEFAULT;
  return limit < SERVER_REPLY_LIMIT_MIN ? SERVER_REPLY_LIMIT_MIN : limit;
}
// The most a reply holds in memory under `reply_limit`: a whole echo, or
// a streamed range's piece with its header, trailer and state.
uint64_t reply_room_most(uint64_t reply_limit) {
  const uint64_t piece = std::min<uint64_t>(reply_limit, SERVER_REPLY_PIECE + SERVER_REPLY_OVERHEAD);
  return std::max<uint64_t>(SERVER_REPLY_LIMIT_MIN, piece + SERVER_REPLY_STREAM_STATE);
}
uint64_t buffered_limit(const ServerListener* l) {
  const uint64_t limit = l->buffered_limit ? l->buffered_limit : SERVER_BUFFERED_LIMIT_DEFAULT;
  const uint64_t least = frame_limit(l) + reply_limit(l);
  return limit < least ? least : limit;
}
// The open-connection cap, kept below the process's file limit.
uint64_t connection_limit(const ServerListener* l) {
  uint64_t limit = l->max_connections ? l->max_connections : SERVER_MAX_CONNECTIONS_DEFAULT;
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const uint64_t room = files.rlim_cur > SERVER_SPARE_FILES ? files.rlim_cur - SERVER_SPARE_FILES : 1;
    if (limit > room) limit = room;
  }
  return limit;
}
uint64_t per_address_limit(const ServerListener* l) {
  return l->max_per_address ? l->max_per_address : SERVER_MAX_PER_ADDRESS_DEFAULT;
}
uint64_t spool_limit(const ServerListener* l) {
  const uint64_t limit = l->spool_limit ? l->spool_limit : SERVER_SPOOL_LIMIT_DEFAULT;
  return limit < frame_limit(l) ? frame_limit(l) : limit;
}
uint64_t spool_share(const ServerListener* l) {
  uint64_t share = l->spool_per_address ? l->spool_per_address : spool_limit(l) / SERVER_SPOOL_SHARES;
  if (share < frame_limit(l)) share = frame_limit(l);
  return share > spool_limit(l) ? spool_limit(l) : share;
}

bool is_probe(const uint8_t* h) {
  return h[0] == HEADER_V1 && h[4] == GROUP_OBJECT && h[5] == PROBE_COMMAND && h[16] == 0;
}

uint32_t peer_key(const struct sockaddr_in& peer) { return ntohl(peer.sin_addr.s_addr); }

// The 74-byte answer to a probe whose body was read; null when it is not answered.
uint8_t* probe_answer(ServerListener* l, const Conn* conn) {
  RequestContext* c = l->context;
  if (!conn->frame || !l->probe_limiter || !c || !c->object_store) {
    l->probes_refused++;
    return nullptr;
  }
  if (!probe_limiter_allow(l->probe_limiter, conn->peer, server_clock_now())) {
    l->probes_limited++;
    return nullptr;
  }
  const uint8_t* body = conn->frame + SERVER_REQUEST_HEADER;
  size_t payload_length = 0;
  uint8_t* answer = static_cast<uint8_t*>(calloc(1, SERVER_PROBE_REPLY_LEN));
  if (!answer || kaldu_frame_body_trailer(body, SERVER_PROBE_BODY, &payload_length) != KALDU_FRAME_OK ||
      payload_length != OBJECT_PROBE_PAYLOAD_SIZE ||
      object_probe_answer(c->object_store, body, payload_length, answer + SERVER_PROBE_HEAD) != 0) {
    free(answer);
    l->probes_refused++;
    return nullptr;
  }
  answer[0] = conn->header[2];
  answer[2] = SERVER_STATUS_SUCCESS;
  answer[3] = conn->header[4];
  l->probes_answered++;
  return answer;
}

// Handler thread: a spooled frame read back whole (header and body), or
// null when memory or the file fails. The caller wipes and frees it.
uint8_t* read_spooled(const Conn* conn) {
  uint8_t* frame = static_cast<uint8_t*>(malloc(conn->frame_length));
  if (!frame) return nullptr;
  memcpy(frame, conn->header, SERVER_REQUEST_HEADER);
  if (spool_fault(SERVER_SPOOL_FAIL_READ) || !file_io_pread_exact(conn->spool_fd, frame + SERVER_REQUEST_HEADER,
                                                                  conn->frame_length - SERVER_REQUEST_HEADER, 0)) {
    free_reply(frame, conn->frame_length);
    return nullptr;
  }
  return frame;
}

// Handler thread: one whole frame in, its reply (or none) out.
void handle_conn(ServerListener* l, Conn* conn, uint64_t limit) {
#ifdef OMBRIX_FAILPOINTS
  if (const int delay = g_handler_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (l->context) l->context->test_connections++;
  test_counts_write(l->context);
#endif
  if (conn->probe) {
    conn->reply = probe_answer(l, conn);
    conn->reply_length = conn->reply ? (size_t)SERVER_PROBE_REPLY_LEN : 0;
    return;
  }
  uint8_t* frame = conn->frame;
  uint8_t* read_back = nullptr;
  if (conn->spool_fd >= 0) {
    read_back = read_spooled(conn);
    if (!read_back) {
      // Out of memory or the disk failed: refused as when room runs short
      // (without even a refusal, closed).
      (void)server_status_reply(conn->header[2], conn->header[4], SERVER_STATUS_MALFORMED,
                                refusal_echo(conn->header, SERVER_REQUEST_HEADER), &conn->reply, &conn->reply_length);
      return;
    }
    frame = read_back;
  }
  uint8_t* reply = nullptr;
  size_t n = 0;
  ReplyStream* stream = nullptr;
  const int handled = request_handle(l->context, frame, conn->frame_length, limit, &reply, &n, &stream);
  free_reply(read_back, conn->frame_length);
#ifdef OMBRIX_FAILPOINTS
  test_counts_write(l->context);
#endif
  if (handled != 0) {
    free_reply(reply, n);
    stream_free(stream);
    return;
  }
  conn->reply = reply;
  conn->reply_length = reply ? n : 0;
  conn->stream = stream;
}

void handler_run(ServerListener* l, Handoff* h) {
  MutexLock guard(h->lock);
  for (;;) {
    h->ready.wait(guard.native(), [h] {
      h->lock.assert_held();
      return h->stop || h->next;
    });
    if (h->stop) return;
    Conn* conn = h->next;
    h->next = nullptr;
    guard.unlock();
    handle_conn(l, conn, h->reply_limit);
    guard.lock();
    h->done.push_back(conn);
    const uint64_t one = 1;
    (void)!write(h->wake_fd, &one, sizeof one);
  }
}

// The loop's state: every open connection, the line of whole frames and
// the room policy's counts and lines. Loop thread only.
struct Loop {
  ServerListener* l;
  Handoff* handoff;
  std::vector<Conn*> conns;
  std::unordered_map<uint32_t, uint32_t> per_address;
  std::vector<uint32_t> holding;  // [n]: addresses holding n slots, so a full table finds the most held at once
  RoomPolicy room;               // memory and spool room, and who waits for it
  std::string spool_dir;         // empty: memfd files
  std::vector<uint8_t> scratch;  // what spooled bodies are read through
  Conn* handling = nullptr;      // the frame the handler has
#ifdef OMBRIX_FAILPOINTS
  std::string test_path;  // the listener counters file; empty: none
  std::string test_written;
  uint64_t test_written_ms = 0;
#endif
};

void publish_held(Loop* loop) {
  ServerListener* l = loop->l;
  l->buffered.store(loop->room.held);
  if (loop->room.held > l->buffered_peak.load()) l->buffered_peak.store(loop->room.held);
}
void hold(Loop* loop, Conn* conn, uint64_t n) {
  conn->reserved += n;
  loop->room.held += n;
  publish_held(loop);
}
void release(Loop* loop, Conn* conn, uint64_t n) {
  conn->reserved -= n;
  loop->room.held -= n;
  publish_held(loop);
}

// ---------------------------------------------------------------------------
// The spool: files for bodies too large to hold in memory

const char kSpoolPrefix[] = "body-";

// Removes the files a crash left between their making and their unlinking.
void spool_sweep(const std::string& dir) {
  if (dir.empty()) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  const int fd = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    if (strncmp(e->d_name, kSpoolPrefix, sizeof kSpoolPrefix - 1) == 0) unlinkat(fd, e->d_name, 0);
  }
  closedir(d);
}

// A fresh private file for one body, already without a name: unnamed where
// the file system allows it, else made under a random name and unlinked at
// once; in memory without a folder. -1 when none could be made.
int spool_open_file(const Loop* loop) {
  if (spool_fault(SERVER_SPOOL_FAIL_MAKE)) {
    errno = ENOSPC;
    return -1;
  }
  if (loop->spool_dir.empty()) return memfd_create("ombrix-body", MFD_CLOEXEC);
  int fd = open(loop->spool_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, FILE_IO_FILE_MODE);
  if (fd >= 0) return fd;
  for (int i = 0; i < 16; i++) {
    uint8_t random[8];
    crypto_random_fill(random, sizeof random);
    char name[sizeof kSpoolPrefix + 2 * sizeof random];
    int at = snprintf(name, sizeof name, "%s", kSpoolPrefix);
    for (uint8_t b : random) at += snprintf(name + at, sizeof name - (size_t)at, "%02x", b);
    const std::string path = loop->spool_dir + "/" + name;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE);
    if (fd >= 0) {
      unlink(path.c_str());
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void publish_spooled(Loop* loop) {
  ServerListener* l = loop->l;
  l->spooled.store(loop->room.spooled);
  if (loop->room.spooled > l->spooled_peak.load()) l->spooled_peak.store(loop->room.spooled);
}

// Reserves `need` bytes of spool for the body and opens its file. False when
// no file could be made (nothing reserved).
bool spool_take(Loop* loop, Conn* conn, uint64_t need) {
  const int fd = spool_open_file(loop);
  if (fd < 0) return false;
  ServerListener* l = loop->l;
  conn->spool_fd = fd;
  conn->spooled = need;
  const uint64_t mine = room_policy_spool_take(&loop->room, conn->peer, need);
  if (mine > l->spooled_address_peak.load()) l->spooled_address_peak.store(mine);
  l->spool_files++;
  publish_spooled(loop);
  return true;
}

// Gives back the body's spool room; its file goes with its descriptor.
void spool_release(Loop* loop, Conn* conn) {
  if (conn->spool_fd < 0) return;
  ServerListener* l = loop->l;
  close(conn->spool_fd);
  conn->spool_fd = -1;
  l->spool_written -= conn->frame_got - SERVER_REQUEST_HEADER;
  l->spool_files--;
  room_policy_spool_give(&loop->room, conn->peer, conn->spooled);
  conn->spooled = 0;
  publish_spooled(loop);
}

// A body or reply must move a MiB (or its rest) within body_timeout_ms of
// the last mark: sets the next mark from `done` of `total` bytes.
void set_mark(const ServerListener* l, Conn* conn, size_t done, size_t total) {
  conn->mark = total - done > MIB ? done + MIB : total;
  conn->deadline_ms = monotonic_ms() + body_timeout(l);
}

void conn_close(Loop* loop, Conn* conn) {
  close(conn->fd);
  auto it = loop->per_address.find(conn->peer);
  if (it != loop->per_address.end()) {
    loop->holding[it->second]--;
    if (--it->second == 0) {
      loop->per_address.erase(it);
    } else {
      loop->holding[it->second]++;
    }
  }
  if (conn->phase == CONN_ROOM) room_policy_leave(&loop->room, conn->stamp, conn->took_ms);
  if (conn->phase == CONN_SPOOL_WAIT) {
    room_policy_spool_leave(&loop->room, conn->stamp);
    loop->l->spool_waiting--;
  }
  if (conn->phase == CONN_READY)
    room_policy_ready_leave(&loop->room, RoomOrder{conn->pace, conn->whole_turn}, conn->whole_ms);
  if (conn->phase == CONN_BODY || conn->phase == CONN_ROOM || conn->phase == CONN_SPOOL_WAIT) loop->l->bodies_open--;
  room_policy_end_completing(&loop->room, conn);
  release(loop, conn, conn->reserved);
  spool_release(loop, conn);
  free_reply(conn->frame, conn->frame_capacity);
  free_reply(conn->reply, std::max(conn->reply_capacity, conn->reply_length));
  stream_free(conn->stream);
  free(conn);
}

// What a reply holds while it goes out: its bytes, or a streamed reply's
// piece buffer and state.
uint64_t reply_held(const Conn* conn) {
  if (conn->stream) return stream_chunk_capacity(conn->stream) + SERVER_REPLY_STREAM_STATE;
  return conn->reply ? conn->reply_length : 0;
}

// A streamed reply's first piece, in the buffer every piece goes out of.
// When it cannot be read as the first pass read it, nothing has gone out:
// the request is refused (106) instead, as when memory runs short.
void stream_start(Loop* loop, Conn* conn) {
  ReplyStream* r = conn->stream;
  const size_t capacity = stream_chunk_capacity(r);
  uint8_t* chunk = static_cast<uint8_t*>(malloc(capacity));
  size_t n = 0;
  if (chunk && stream_next(r, chunk, &n)) {
    conn->reply = chunk;
    conn->reply_length = n;
    conn->reply_capacity = capacity;
    conn->reply_total = stream_wire_length(r);
    loop->l->replies_streamed++;
    return;
  }
  free(chunk);
  stream_free(r);
  conn->stream = nullptr;
  loop->l->streams_broken++;
  if (server_status_reply(conn->header[2], conn->header[4], SERVER_STATUS_MALFORMED,
                          refusal_echo(conn->header, SERVER_REQUEST_HEADER), &conn->reply, &conn->reply_length) != 0)
    conn->reply = nullptr;
}

void start_writing(Loop* loop, Conn* conn) {
  conn->phase = CONN_WRITING;
  if (conn->stream) {
    stream_start(loop, conn);
  } else if (conn->reply) {
    conn->reply_capacity = conn->reply_length;
    conn->reply_total = conn->reply_length;
  }
  if (!conn->reply) return;  // nothing to send: the caller closes it
  hold(loop, conn, reply_held(conn));
  conn->reply_sent = 0;
  conn->reply_done = 0;
  conn->last_io_ms = monotonic_ms();
  conn->wait_ms = body_timeout(loop->l);
  set_mark(loop->l, conn, 0, conn->reply_total);
}

// The body's pace on its clock up to `now` (its run under way counted
// while it is read).
uint64_t body_pace(const Conn* conn, uint64_t now) {
  const uint64_t counted = room_policy_clock_ms(&conn->clock, now, conn->phase == CONN_BODY);
  return room_policy_pace(counted, conn->frame_length - SERVER_REQUEST_HEADER);
}

// Whole frame read: in line for the handler.
void frame_complete(Loop* loop, Conn* conn) {
  conn->phase = CONN_READY;
  room_policy_end_completing(&loop->room, conn);
  loop->l->bodies_open--;
  conn->whole_ms = monotonic_ms();
  if (conn->took_ms == UINT64_MAX) {
    conn->took_ms = conn->whole_ms - conn->header_ms;
    conn->pace = body_pace(conn, conn->whole_ms);
  }
  conn->whole_turn = room_policy_stamp(&loop->room);
  room_policy_ready(&loop->room, RoomOrder{conn->pace, conn->whole_turn}, conn->whole_ms, conn);
}

// What the reply to a whole frame may grow to, from its header: only object
// commands may answer with more than a whole echo.
RoomReply reply_kind(const Conn* conn) {
  if (conn->probe) return ROOM_REPLY_PROBE;
  return conn->header[4] == GROUP_OBJECT ? ROOM_REPLY_ANY : ROOM_REPLY_SMALL;
}

// Hands the frame first in the room policy's line to the handler when there
// is room for the frame's largest reply. False when none was handed.
bool hand_over_one(Loop* loop) {
  Conn* conn = static_cast<Conn*>(room_policy_ready_first(&loop->room, monotonic_ms()));
  if (!conn) return false;
  const uint64_t allowance = room_policy_reply_room(&loop->room, reply_kind(conn));
  if (!room_policy_reply_fits(&loop->room, allowance)) {
    if (!conn->waited_for_reply_room) loop->l->reply_room_waits++;
    conn->waited_for_reply_room = 1;
    loop->room.reply_waiting = true;
    return false;
  }
  conn->reply_room = allowance;
  if (conn != loop->room.ready_line.begin()->second) loop->l->frames_aged++;
  room_policy_ready_leave(&loop->room, RoomOrder{conn->pace, conn->whole_turn}, conn->whole_ms, true);
  loop->room.allowance = allowance;
  loop->room.held += allowance;
  publish_held(loop);
  loop->handling = conn;
  conn->phase = CONN_HANDLING;
  MutexLock guard(loop->handoff->lock);
  loop->handoff->next = conn;
  loop->handoff->ready.notify_one();
  return true;
}

void collect_handled(Loop* loop);

// Hands whole frames to the handler while they wait: after handing one, the
// pass waits for the handler (ROOM_DRAIN_MS at most in all) to take back
// what it did and hand it the next, up to ROOM_DRAIN_FRAMES frames, so a
// line of quick frames is not served at one frame per pass over every
// socket.
void hand_over_next(Loop* loop) {
  loop->room.reply_waiting = false;
  const uint64_t began = monotonic_ms();
  for (uint64_t handed = 0; handed < ROOM_DRAIN_FRAMES;) {
    if (!loop->handling) {
      if (!hand_over_one(loop)) return;
      handed++;
      continue;
    }
    const uint64_t now = monotonic_ms();
    if (handed == 0 || room_policy_ready_count(&loop->room) == 0 || now >= began + ROOM_DRAIN_MS) return;
    struct pollfd wake = {loop->handoff->wake_fd, POLLIN, 0};
    if (poll(&wake, 1, (int)(began + ROOM_DRAIN_MS - now)) <= 0) return;
    collect_handled(loop);
  }
}

// Bytes waiting in the socket: at least 1 when any, 0 when none yet, -1 when
// the peer closed or the socket failed.
int64_t bytes_waiting(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) == 0 && n > 0) return n;
  for (;;) {
    uint8_t b;
    const ssize_t k = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (k > 0) return 1;
    if (k == 0) return -1;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

// The buffer a body grows to for `waiting` more bytes: twice the last, at
// least SERVER_BODY_STEP, never past the frame.
size_t next_capacity(const Conn* conn, uint64_t waiting) {
  const uint64_t need = conn->frame_got + waiting;
  uint64_t cap = conn->frame_capacity * 2;
  if (cap < SERVER_BODY_STEP) cap = SERVER_BODY_STEP;
  if (cap < need) cap = need;
  return cap < conn->frame_length ? (size_t)cap : conn->frame_length;
}

enum Room { ROOM_TAKEN, ROOM_NONE, ROOM_FAILED };

// Grows the body's buffer to `capacity`, counting the growth.
Room grow_frame(Loop* loop, Conn* conn, size_t capacity) {
  uint8_t* frame = static_cast<uint8_t*>(malloc(capacity));
  if (!frame) return ROOM_FAILED;
  if (conn->frame) {
    memcpy(frame, conn->frame, conn->frame_got);
    free_reply(conn->frame, conn->frame_capacity);
  } else {
    memcpy(frame, conn->header, SERVER_REQUEST_HEADER);
  }
  hold(loop, conn, capacity - conn->frame_capacity);
  conn->frame = frame;
  conn->frame_capacity = capacity;
  room_policy_granted(&loop->room);
  return ROOM_TAKEN;
}

// True when every byte of the body's frame has arrived, counting the
// `waiting` bytes in its socket (-1: its peer closed, and the read finds the
// close at once); the first time, notes how long the body took and its
// pace.
bool all_arrived(Conn* conn, int64_t waiting, uint64_t now) {
  if (waiting >= 0 && conn->frame_got + (uint64_t)waiting < conn->frame_length) return false;
  if (conn->took_ms == UINT64_MAX) {
    conn->took_ms = now - conn->header_ms;
    conn->pace = body_pace(conn, now);
  }
  return true;
}

// The room policy's look at a body in the slow line: its clock counts the
// time since the last look when more of its bytes came meanwhile; the time
// it took to arrive whole once its rest has all arrived, else UINT64_MAX.
// *full: its socket holds at least ROOM_PACE_BYTES unread and stopped
// growing, its bytes having come at full speed.
uint64_t look_at_waiter(void* body, uint64_t now, bool* full) {
  Conn* conn = static_cast<Conn*>(body);
  const int64_t waiting = bytes_waiting(conn->fd);
  const uint64_t seen = conn->frame_got + (waiting > 0 ? (uint64_t)waiting : 0);
  const bool grew = room_policy_clock_look(&conn->clock, now, seen);
  if (all_arrived(conn, waiting, now)) return conn->took_ms;
  *full = !grew && waiting >= (int64_t)ROOM_PACE_BYTES &&
          room_policy_full_speed(conn->clock.counted_ms, seen - SERVER_REQUEST_HEADER);
  return UINT64_MAX;
}

// Room for the body's next buffer, with `waiting` bytes in its socket (-1:
// its peer closed), as the room policy allows; none while a claim that
// ranks before it waits, unless it is that claim (`in_line`). *quick: every
// byte of its frame is there.
Room take_room(Loop* loop, Conn* conn, int64_t waiting, bool in_line, bool* quick) {
  *quick = all_arrived(conn, waiting, monotonic_ms());
  if (!in_line && !room_policy_in_turn(&loop->room, conn->stamp, *quick, conn->took_ms, monotonic_ms()))
    return ROOM_NONE;
  const size_t capacity = next_capacity(conn, waiting > 0 ? (uint64_t)waiting : 0);
  if (!room_policy_fits(&loop->room, *quick, capacity - conn->frame_capacity)) return ROOM_NONE;
  return grow_frame(loop, conn, capacity);
}

bool conn_read(Loop* loop, Conn* conn);

// Serves the bodies waiting for room in the policy's order, from what is
// shared while it lasts; then the first in turn may read its whole frame
// from the room kept back. The aged full claim, on its turn, reads its
// whole frame at once from the room quick claims may take. A body served
// reads at once, still on the clock it waited on; one whose read fails is
// marked dropped.
void serve_waiters(Loop* loop) {
  room_policy_recheck(&loop->room, monotonic_ms(), look_at_waiter);
  bool quick = false, aged = false;
  while (Conn* conn = static_cast<Conn*>(room_policy_first(&loop->room, &quick, monotonic_ms(), &aged))) {
    Room room = ROOM_NONE;
    if (!aged) {
      room = take_room(loop, conn, bytes_waiting(conn->fd), true, &quick);
    } else if (room_policy_fits(&loop->room, true, conn->frame_length - conn->frame_capacity)) {
      room = grow_frame(loop, conn, conn->frame_length);
      if (room == ROOM_TAKEN) room_policy_set_aged_reader(&loop->room, conn);
    }
    if (room == ROOM_NONE && room_policy_fits_whole_frame(&loop->room, conn->frame_length - conn->frame_capacity)) {
      room = grow_frame(loop, conn, conn->frame_length);
      if (room == ROOM_TAKEN) room_policy_set_completing(&loop->room, conn, conn->frame_length);
    }
    if (room == ROOM_NONE) return;
    room_policy_leave(&loop->room, conn->stamp, conn->took_ms);
    conn->phase = CONN_BODY;
    conn->last_io_ms = monotonic_ms();  // its silence was the server's
    room_policy_clock_resume(&conn->clock, conn->last_io_ms);
    if (room == ROOM_FAILED || !conn_read(loop, conn)) conn->dropped = 1;
  }
}

// Header complete: refuse, drop, or go on to the body. False: close now.
bool header_done(Loop* loop, Conn* conn) {
  ServerListener* l = loop->l;
  const uint8_t* header = conn->header;
  uint64_t body_length = 0;
  if (is_probe(header)) {
    conn->probe = 1;
    if (be_get16(header + 22) != SERVER_PROBE_BODY || conn->budget < SERVER_PROBE_BODY) {
      l->probes_refused++;
      return false;
    }
    body_length = SERVER_PROBE_BODY;
  } else {
    body_length = announced_body_length(header);
    if (body_length > frame_limit(l) - SERVER_REQUEST_HEADER) {
      l->oversize_refusals++;
      if (server_status_reply(header[2], header[4], SERVER_STATUS_MALFORMED,
                              refusal_echo(header, SERVER_REQUEST_HEADER), &conn->reply, &conn->reply_length) != 0) {
        return false;
      }
      start_writing(loop, conn);
      return true;
    }
    if (body_length > conn->budget) {
      l->over_budget_drops++;
      return false;
    }
  }
  conn->phase = CONN_BODY;
  conn->stamp = room_policy_stamp(&loop->room);
  conn->header_ms = monotonic_ms();
  room_policy_clock_start(&conn->clock, conn->header_ms);
  conn->took_ms = UINT64_MAX;
  l->bodies_open++;
  conn->frame_length = SERVER_REQUEST_HEADER + (size_t)body_length;
  conn->frame_got = SERVER_REQUEST_HEADER;
  conn->wait_ms = body_timeout(l);
  set_mark(l, conn, conn->frame_got, conn->frame_length);
  if (conn->frame_length <= SERVER_BODY_MEMORY_MAX) return true;
  if (room_policy_spool_fits(&loop->room, conn->peer, body_length)) {
    if (!spool_take(loop, conn, body_length)) conn->discard = 1;
    return true;
  }
  conn->phase = CONN_SPOOL_WAIT;
  room_policy_clock_pause(&conn->clock, monotonic_ms(), conn->frame_got);
  l->spool_waits++;
  l->spool_waiting++;
  room_policy_spool_wait(&loop->room, conn->stamp, conn, conn->peer, body_length);
  return true;
}

bool spool_read(Loop* loop, Conn* conn);

// Gives spool room to the waiting bodies that fit, oldest first; one over
// its address's share, or larger than what is free, waits on without
// holding up those behind it. A body served reads at once; one whose read
// fails is marked dropped.
void serve_spool_waiters(Loop* loop) {
  while (Conn* conn = static_cast<Conn*>(room_policy_spool_next(&loop->room))) {
    loop->l->spool_waiting--;
    conn->phase = CONN_BODY;
    conn->last_io_ms = monotonic_ms();
    room_policy_clock_resume(&conn->clock, conn->last_io_ms);
    set_mark(loop->l, conn, conn->frame_got, conn->frame_length);
    if (!spool_take(loop, conn, conn->frame_length - SERVER_REQUEST_HEADER)) conn->discard = 1;
    if (!spool_read(loop, conn)) conn->dropped = 1;
  }
}

// Stops reading until room comes, in its line (`waiting` bytes in its
// socket; -1: its peer closed).
void wait_for_room(Loop* loop, Conn* conn, bool quick, int64_t waiting) {
  room_policy_clock_pause(&conn->clock, monotonic_ms(), conn->frame_got + (waiting > 0 ? (uint64_t)waiting : 0));
  conn->phase = CONN_ROOM;
  loop->l->body_room_waits++;
  room_policy_wait(&loop->room, conn->stamp, quick, conn->took_ms, conn);
}

// Reads what has arrived, taking room for body bytes as they come. False: close now.
bool conn_read(Loop* loop, Conn* conn) {
  for (;;) {
    uint8_t* at;
    size_t want;
    if (conn->phase == CONN_HEADER) {
      at = conn->header + conn->header_got;
      want = SERVER_REQUEST_HEADER - conn->header_got;
    } else if (conn->phase == CONN_BODY && (conn->spool_fd >= 0 || conn->discard)) {
      return spool_read(loop, conn);
    } else if (conn->phase == CONN_BODY) {
      const bool full =
          !conn->frame || (conn->frame_got == conn->frame_capacity && conn->frame_capacity < conn->frame_length);
      if (full) {
        // Room is taken for bytes that are there; the first buffer also
        // holds the header, and is taken before any body byte has come.
        int64_t waiting = bytes_waiting(conn->fd);
        if (conn->frame && waiting <= 0) return waiting == 0;
        if (waiting < 0) waiting = 0;  // the read finds the close
        bool quick = false;
        const Room room = take_room(loop, conn, waiting, false, &quick);
        if (room == ROOM_FAILED) return false;
        if (room == ROOM_NONE) {
          wait_for_room(loop, conn, quick, waiting);
          return true;
        }
      }
      if (conn->frame_got == conn->frame_length) {
        frame_complete(loop, conn);
        return true;
      }
      at = conn->frame + conn->frame_got;
      want = conn->frame_capacity - conn->frame_got;
    } else {
      return true;
    }
    if (want > conn->budget) want = (size_t)conn->budget;
    if (want == 0) {
      loop->l->over_budget_drops++;
      return false;
    }
    const ssize_t k = recv(conn->fd, at, want, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (k <= 0) return false;
    conn->budget -= (uint64_t)k;
    conn->last_io_ms = monotonic_ms();
    if (conn->phase == CONN_HEADER) {
      conn->header_got += (size_t)k;
      if (conn->header_got == SERVER_REQUEST_HEADER && !header_done(loop, conn)) return false;
    } else {
      conn->frame_got += (size_t)k;
      if (conn->frame_got >= conn->mark) set_mark(loop->l, conn, conn->frame_got, conn->frame_length);
    }
  }
}

// A body the spool failed (no file could be made, or a write failed), read
// to its end: refused with status 106, as when memory runs short, so the
// client hears an answer rather than a broken connection. False: close now.
bool refuse_discarded(Loop* loop, Conn* conn) {
  loop->l->bodies_open--;
  if (server_status_reply(conn->header[2], conn->header[4], SERVER_STATUS_MALFORMED,
                          refusal_echo(conn->header, SERVER_REQUEST_HEADER), &conn->reply, &conn->reply_length) != 0)
    return false;
  start_writing(loop, conn);
  return true;
}

// Reads what has arrived of a spooled body into its file (or, when the
// spool failed it, to nowhere). False: close now.
bool spool_read(Loop* loop, Conn* conn) {
  ServerListener* l = loop->l;
  for (;;) {
    if (conn->frame_got == conn->frame_length) {
      if (conn->discard) return refuse_discarded(loop, conn);
      frame_complete(loop, conn);
      return true;
    }
    size_t want = conn->frame_length - conn->frame_got;
    if (want > loop->scratch.size()) want = loop->scratch.size();
    if (want > conn->budget) want = (size_t)conn->budget;
    if (want == 0) {
      l->over_budget_drops++;
      return false;
    }
    const ssize_t k = recv(conn->fd, loop->scratch.data(), want, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (k <= 0) return false;
    if (!conn->discard &&
        (spool_fault(SERVER_SPOOL_FAIL_WRITE) || !file_io_pwrite_all(conn->spool_fd, loop->scratch.data(), (size_t)k,
                                                                     conn->frame_got - SERVER_REQUEST_HEADER))) {
      spool_release(loop, conn);  // the disk is full or failing: the rest is read to be refused
      conn->discard = 1;
    }
    conn->budget -= (uint64_t)k;
    conn->last_io_ms = monotonic_ms();
    conn->frame_got += (size_t)k;
    if (!conn->discard) l->spool_written += (uint64_t)k;
    if (conn->frame_got >= conn->mark) set_mark(l, conn, conn->frame_got, conn->frame_length);
  }
}

// Sends what the socket takes; a streamed reply's next piece is read only
// once the last is in the socket. False: close now (sent, failed, no reply,
// or a streamed range's file gone or changed).
bool conn_write(Loop* loop, Conn* conn) {
  while (conn->reply) {
    if (conn->reply_sent == conn->reply_length) {
      ReplyStream* r = conn->stream;
      if (!r || r->next_piece == r->digests.size()) return false;
      conn->reply_done += conn->reply_length;
      size_t n = 0;
      if (!stream_next(r, conn->reply, &n)) {
        loop->l->streams_broken++;
        return false;
      }
      conn->reply_length = n;
      conn->reply_sent = 0;
    }
    const ssize_t k =
        send(conn->fd, conn->reply + conn->reply_sent, conn->reply_length - conn->reply_sent, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (k <= 0) return false;
    conn->reply_sent += (size_t)k;
    conn->last_io_ms = monotonic_ms();
    const uint64_t done = conn->reply_done + conn->reply_sent;
    if (done >= conn->mark) set_mark(loop->l, conn, (size_t)done, (size_t)conn->reply_total);
  }
  return false;
}

// True when `a` has made less progress than `b` (both from one address):
// one still in its header before one past it, the header that has waited
// longest since its last byte, the body read slowest since its header.
bool less_progress(const Conn* a, const Conn* b, uint64_t now) {
  const bool a_header = a->phase == CONN_HEADER, b_header = b->phase == CONN_HEADER;
  if (a_header != b_header) return a_header;
  if (a_header) return a->last_io_ms < b->last_io_ms;
  // Bytes a millisecond, compared without dividing.
  const uint64_t a_bytes = a->frame_got - SERVER_REQUEST_HEADER, b_bytes = b->frame_got - SERVER_REQUEST_HEADER;
  const uint64_t a_ms = now - a->header_ms + 1, b_ms = now - b->header_ms + 1;
  const unsigned __int128 a_rate = (unsigned __int128)a_bytes * b_ms, b_rate = (unsigned __int128)b_bytes * a_ms;
  return a_rate != b_rate ? a_rate < b_rate : a->stamp < b->stamp;
}

// The most slots one address holds.
uint32_t most_held(const Loop* loop) {
  for (size_t n = loop->holding.size(); n-- > 1;)
    if (loop->holding[n]) return (uint32_t)n;
  return 0;
}

// The table is full and a connection comes from an address holding
// `holding` slots: the connection it displaces, or null. Only an address
// holding at least two slots more gives one up, the one holding most, and
// of its connections the one with least progress; a whole frame or a reply
// under way is never displaced.
Conn* displaced_by(const Loop* loop, uint32_t holding, uint64_t now) {
  Conn* victim = nullptr;
  uint32_t victim_holds = 0;
  for (Conn* conn : loop->conns) {
    if (conn->dropped || conn->phase == CONN_READY || conn->phase == CONN_HANDLING || conn->phase == CONN_WRITING)
      continue;
    const auto it = loop->per_address.find(conn->peer);
    const uint32_t holds = it == loop->per_address.end() ? 0 : it->second;
    if (holds < holding + 2 || holds < victim_holds) continue;
    if (!victim || holds > victim_holds || less_progress(conn, victim, now)) {
      victim = conn;
      victim_holds = holds;
    }
  }
  return victim;
}

// Closes `conn` now, out of the table, to make room for a newcomer.
void displace(Loop* loop, Conn* conn) {
  const auto it = std::find(loop->conns.begin(), loop->conns.end(), conn);
  if (it != loop->conns.end()) loop->conns.erase(it);
  loop->l->connections_displaced++;
  conn_close(loop, conn);
}

// Closes a connection refused over a cap with a reset: the kernel lets go
// of it at once, without a closing handshake, so crowds reconnecting to a
// full table cost the accept queue as little as they can.
void refuse(int fd) {
  const struct linger now = {1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd);
}

// Accepts what is waiting, within the caps; connections over a cap are
// refused (closed at once), but for a newcomer to a full table whose
// address holds fewer slots than another: it displaces one of that
// address's.
void accept_waiting(Loop* loop, int listen_fd) {
  ServerListener* l = loop->l;
  const uint64_t overall = connection_limit(l);
  const uint64_t per_address = per_address_limit(l);
  for (;;) {
    struct sockaddr_in peer;
    socklen_t sl = sizeof peer;
    memset(&peer, 0, sizeof peer);
    UniqueFd fd(accept4(listen_fd, (struct sockaddr*)&peer, &sl, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const uint32_t key = peer_key(peer);
    uint32_t& from_peer = loop->per_address[key];
    if (loop->conns.size() >= overall && from_peer < per_address && most_held(loop) >= from_peer + 2) {
      if (Conn* victim = displaced_by(loop, from_peer, monotonic_ms())) displace(loop, victim);
    }
    if (loop->conns.size() >= overall || from_peer >= per_address) {
      if (from_peer == 0) loop->per_address.erase(key);
      l->connections_refused++;
      refuse(fd.release());
      continue;
    }
    Conn* conn = static_cast<Conn*>(calloc(1, sizeof(Conn)));
    if (!conn) {
      if (from_peer == 0) loop->per_address.erase(key);
      continue;
    }
    if (from_peer > 0) loop->holding[from_peer]--;
    from_peer++;
    if (loop->holding.size() <= from_peer) loop->holding.resize(from_peer + 1, 0);
    loop->holding[from_peer]++;
    conn->fd = fd.release();  // conn_close closes it
    conn->spool_fd = -1;
    conn->peer = key;
    conn->phase = CONN_HEADER;
    conn->budget = l->read_budget ? l->read_budget : SERVER_FRAME_LIMIT_DEFAULT;
    conn->last_io_ms = monotonic_ms();
    conn->wait_ms = header_timeout(l);
    conn->deadline_ms = conn->last_io_ms + header_timeout(l);
    loop->conns.push_back(conn);
    if (conn->budget < SERVER_REQUEST_HEADER) {
      l->over_budget_drops++;
      conn->dropped = 1;
    }
  }
}

// Takes back what the handler finished: the frame and the reply room it had
// are given back, and the reply it made is counted instead.
void collect_handled(Loop* loop) {
  uint64_t count = 0;
  while (read(loop->handoff->wake_fd, &count, sizeof count) > 0) {
  }
  std::vector<Conn*> done;
  {
    MutexLock guard(loop->handoff->lock);
    done.swap(loop->handoff->done);
  }
  for (Conn* conn : done) {
    spool_release(loop, conn);
    free_reply(conn->frame, conn->frame_capacity);
    release(loop, conn, conn->frame_capacity);
    conn->frame = nullptr;
    conn->frame_capacity = 0;
    if (reply_held(conn) > loop->room.allowance) {
      // Cannot happen: replies held whole are small, and streamed ones hold a piece.
      free_reply(conn->reply, conn->reply_length);
      conn->reply = nullptr;
      conn->reply_length = 0;
      stream_free(conn->stream);
      conn->stream = nullptr;
    }
    loop->room.held -= loop->room.allowance;
    loop->room.allowance = 0;
    loop->handling = nullptr;
    start_writing(loop, conn);
    if (!conn->reply) conn->dropped = 1;  // nothing to send: closed in this pass
  }
  publish_held(loop);
}

// The time a connection has left; 0 when it has run out. Whole frames with
// the server never run out; bodies waiting for memory or spool room do, on
// their body clock.
uint64_t time_left(const Conn* conn, uint64_t now) {
  if (conn->phase == CONN_READY || conn->phase == CONN_HANDLING) return UINT64_MAX;
  uint64_t end = conn->deadline_ms;
  if (conn->last_io_ms + conn->wait_ms < end) end = conn->last_io_ms + conn->wait_ms;
  return end > now ? end - now : 0;
}

#ifdef OMBRIX_FAILPOINTS
// Rewrites the listener counters file when they changed, at most every 20 ms
// (`force`: now, when changed).
void test_listener_write(Loop* loop, bool force) {
  if (loop->test_path.empty()) return;
  const ServerListener* l = loop->l;
  const std::string text = "buffered=" + std::to_string(l->buffered.load()) +
                           "\nbuffered_peak=" + std::to_string(l->buffered_peak.load()) +
                           "\nbodies_open=" + std::to_string(l->bodies_open.load()) +
                           "\nbody_room_waits=" + std::to_string(l->body_room_waits.load()) +
                           "\nreply_room_waits=" + std::to_string(l->reply_room_waits.load()) +
                           "\nspooled=" + std::to_string(l->spooled.load()) +
                           "\nspooled_peak=" + std::to_string(l->spooled_peak.load()) +
                           "\nspooled_address_peak=" + std::to_string(l->spooled_address_peak.load()) +
                           "\nspool_written=" + std::to_string(l->spool_written.load()) +
                           "\nspool_files=" + std::to_string(l->spool_files.load()) +
                           "\nspool_waiting=" + std::to_string(l->spool_waiting.load()) +
                           "\nspool_waits=" + std::to_string(l->spool_waits.load()) +
                           "\nstalled_replies_dropped=" + std::to_string(l->stalled_replies_dropped.load()) + "\n";
  const uint64_t now = monotonic_ms();
  if (text == loop->test_written || (!force && now < loop->test_written_ms + 20)) return;
  const std::string tmp = loop->test_path + ".tmp";
  if (file_io_write_file(tmp.c_str(), text.data(), text.size()) != RESULT_SUCCESS ||
      rename(tmp.c_str(), loop->test_path.c_str()) != 0) {
    unlink(tmp.c_str());
    return;
  }
  loop->test_written = text;
  loop->test_written_ms = now;
}
#endif

// One pass: wait for sockets, then read, write and expire, take back what
// was handled, serve those waiting for room, hand over the next frame and
// accept; connections dropped on the way are closed last.
void loop_pass(Loop* loop, int listen_fd) {
  ServerListener* l = loop->l;
  std::vector<struct pollfd> fds;
  fds.reserve(loop->conns.size() + 2);
  fds.push_back({listen_fd, POLLIN, 0});
  fds.push_back({loop->handoff->wake_fd, POLLIN, 0});
  uint64_t now = monotonic_ms();
  uint64_t wait = SERVER_ACCEPT_WAIT_MS;
  for (Conn* conn : loop->conns) {
    short events = 0;
    if (conn->phase == CONN_HEADER || conn->phase == CONN_BODY) events = POLLIN;
    if (conn->phase == CONN_WRITING) events = POLLOUT;
    fds.push_back({events ? conn->fd : -1, events, 0});  // a hang-up waits until it matters
    const uint64_t left = conn->dropped ? 0 : time_left(conn, now);
    if (left < wait) wait = left;
  }
  const int ready = poll(fds.data(), fds.size(), (int)wait);
  if (ready < 0 && errno != EINTR) return;
  const size_t polled = loop->conns.size();
  for (size_t i = 0; i < polled; i++) {
    Conn* conn = loop->conns[i];
    const short revents = fds[i + 2].revents;
    if (conn->dropped) continue;
    bool keep = true;
    if (revents && (conn->phase == CONN_HEADER || conn->phase == CONN_BODY)) {
      keep = conn_read(loop, conn);
    } else if (revents && conn->phase == CONN_WRITING) {
      keep = conn_write(loop, conn);
    } else if (conn->phase == CONN_WRITING && !conn->reply) {
      keep = false;
    }
    if (keep && time_left(conn, monotonic_ms()) == 0) {
      if (conn->phase != CONN_WRITING) l->read_timeouts++;
      keep = false;
    }
    if (keep && conn->phase == CONN_WRITING && room_policy_reply_loses(&loop->room, monotonic_ms(), conn->last_io_ms)) {
      l->stalled_replies_dropped++;  // its reader stopped reading while others wait for room
      keep = false;
    }
    if (!keep) conn->dropped = 1;
  }
  if (fds[1].revents) collect_handled(loop);
  // Dropped connections give back their room before it is handed out again.
  std::vector<Conn*> kept;
  kept.reserve(loop->conns.size());
  for (Conn* conn : loop->conns) {
    if (conn->dropped && conn->phase != CONN_HANDLING) {
      conn_close(loop, conn);
    } else {
      kept.push_back(conn);
    }
  }
  loop->conns.swap(kept);
  serve_spool_waiters(loop);
  serve_waiters(loop);
  hand_over_next(loop);
  if (fds[0].revents) accept_waiting(loop, listen_fd);
  l->connections_open.store(loop->conns.size());
#ifdef OMBRIX_FAILPOINTS
  test_listener_write(loop, false);
#endif
}

int open_listening_socket(ServerListener* l) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(l->port);
  const char* address = l->bind_address[0] ? l->bind_address : "127.0.0.1";
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) return -1;
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return -1;
  int one = 1;
  socklen_t sl = sizeof sa;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd.get(), (struct sockaddr*)&sa, sizeof sa) != 0 || listen(fd.get(), SERVER_LISTEN_BACKLOG) != 0 ||
      getsockname(fd.get(), (struct sockaddr*)&sa, &sl) != 0)
    return -1;
  l->bound_port.store(ntohs(sa.sin_port));
  return fd.release();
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
  ReplyStream* stream = nullptr;
  int rc = request_handle(c, f, length, SERVER_REPLY_LIMIT_DEFAULT, reply, reply_length, &stream);
  if (rc == 0 && stream) rc = stream_materialize(stream, reply, reply_length);
  stream_free(stream);
  return rc;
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
  l->oversize_refusals.store(0);
  l->read_timeouts.store(0);
  l->over_budget_drops.store(0);
  l->max_connections = SERVER_MAX_CONNECTIONS_DEFAULT;
  l->max_per_address = SERVER_MAX_PER_ADDRESS_DEFAULT;
  l->buffered_limit = SERVER_BUFFERED_LIMIT_DEFAULT;
  l->reply_limit = SERVER_REPLY_LIMIT_DEFAULT;
  l->connections_refused.store(0);
  l->connections_displaced.store(0);
  l->connections_open.store(0);
  l->buffered.store(0);
  l->buffered_peak.store(0);
  l->bodies_open.store(0);
  l->body_room_waits.store(0);
  l->reply_room_waits.store(0);
  l->stalled_replies_dropped.store(0);
  l->replies_streamed.store(0);
  l->streams_broken.store(0);
  l->frames_aged.store(0);
  l->spool_dir[0] = '\0';
  l->spool_limit = SERVER_SPOOL_LIMIT_DEFAULT;
  l->spool_per_address = 0;
  l->spooled.store(0);
  l->spooled_peak.store(0);
  l->spooled_address_peak.store(0);
  l->spool_written.store(0);
  l->spool_files.store(0);
  l->spool_waiting.store(0);
  l->spool_waits.store(0);
  l->probe_limiter = nullptr;
  l->probes_answered.store(0);
  l->probes_limited.store(0);
  l->probes_refused.store(0);
}

int server_listener_set_address(ServerListener* l, const char* text) {
  if (!l || !text) return -1;
  const size_t n = strlen(text);
  struct in_addr a;
  if (n == 0 || n > SERVER_ADDRESS_MAX || inet_pton(AF_INET, text, &a) != 1) return -1;
  memcpy(l->bind_address, text, n + 1);
  return 0;
}

int server_listener_set_spool_dir(ServerListener* l, const char* path) {
  if (!l || !path) return -1;
  const size_t n = strlen(path);
  if (n > SERVER_SPOOL_DIR_MAX) return -1;
  memcpy(l->spool_dir, path, n + 1);
  return 0;
}

int server_listener_loop(ServerListener* l) {
  if (!l) return -1;
  UniqueFd listen_fd(open_listening_socket(l));
  if (!listen_fd) return -1;
  Handoff handoff;
  handoff.reply_limit = reply_limit(l);
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return -1;
  handoff.wake_fd = wake.get();
  std::thread handler;
  try {
    handler = std::thread(handler_run, l, &handoff);
  } catch (...) {
    return -1;
  }
  Loop loop;
  loop.l = l;
  loop.handoff = &handoff;
  const uint64_t frame_max = frame_limit(l) < SERVER_BODY_MEMORY_MAX ? frame_limit(l) : SERVER_BODY_MEMORY_MAX;
  room_policy_init(&loop.room, buffered_limit(l), frame_max, reply_room_most(handoff.reply_limit), spool_limit(l),
                   spool_share(l));
  loop.spool_dir = l->spool_dir;
  loop.scratch.resize(65536);
  spool_sweep(loop.spool_dir);
#ifdef OMBRIX_FAILPOINTS
  // Beside the counts file; its path is set before the loop starts and never changes.
  if (l->context && l->context->test_counts_path[0]) {
    std::string dir = l->context->test_counts_path;
    const size_t slash = dir.rfind('/');
    loop.test_path =
        (slash == std::string::npos ? std::string() : dir.substr(0, slash + 1)) + SERVER_TEST_LISTENER_FILE_NAME;
  }
#endif
  l->listening.store(1);
  while (!l->stop.load()) loop_pass(&loop, listen_fd.get());
  {
    MutexLock guard(handoff.lock);
    handoff.stop = true;
    handoff.ready.notify_one();
  }
  handler.join();
  for (Conn* conn : loop.conns) conn_close(&loop, conn);
  loop.conns.clear();
  l->connections_open.store(0);
  loop.room.held -= loop.room.allowance;
  loop.room.allowance = 0;
  publish_held(&loop);
#ifdef OMBRIX_FAILPOINTS
  test_listener_write(&loop, true);
#endif
  l->listening.store(0);
  wake.reset();
  listen_fd.reset();
  return 0;
}

void server_listener_stop(ServerListener* l) {
  if (l) l->stop.store(1);
}

#ifdef OMBRIX_FAILPOINTS
void server_listener_test_fail_spool(ServerSpoolFault what, int count) {
  if (what >= SERVER_SPOOL_FAIL_MAKE && what <= SERVER_SPOOL_FAIL_READ) g_spool_faults[what].store(count);
}

void server_listener_test_slow_handler(int ms) { g_handler_delay_ms.store(ms > 0 ? ms : 0); }
#endif
