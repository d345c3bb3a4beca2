#include "server/reply_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/file_io.h"
#include "core/node_crypto.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"

void reply_stream_free(ReplyStream* r) {
  if (!r) return;
  crypto_aes256_gcm_stream_free(r->gcm);
  crypto_wipe(r->head, sizeof r->head);
  crypto_wipe(r->prefix, sizeof r->prefix);
  delete r;
}

size_t reply_stream_pieces(const ReplyStream* r) {
  return (size_t)((r->payload_length + SERVER_REPLY_PIECE - 1) / SERVER_REPLY_PIECE);
}
uint64_t reply_stream_wire_length(const ReplyStream* r) {
  return KALDU_RESPONSE_HEADER + r->payload_length + KALDU_TRAILER_LEN;
}
// The buffer each piece goes out of: the header before the first, the trailer after the last.
size_t reply_stream_chunk_capacity(const ReplyStream* r) {
  const uint64_t piece = std::min<uint64_t>(r->payload_length, SERVER_REPLY_PIECE);
  return (size_t)(KALDU_RESPONSE_HEADER + piece + KALDU_TRAILER_LEN);
}

// The plain bytes of piece `k` into `out`: the prefix where it lies, the
// file's bytes for the rest. False when the file gives fewer.
static bool stream_piece_plain(const ReplyStream* r, int fd, size_t k, uint8_t* out, size_t* n) {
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
static int stream_reopen(const ReplyStream* r) {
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
ReplyStream* reply_stream_seal(int fd, const char* path, const uint8_t* prefix, size_t prefix_length, uint64_t offset,
                               uint64_t length, const uint8_t key[32], const uint8_t request_nonce[12],
                               uint8_t node_index, uint8_t group, uint16_t echo) {
  if (fd < 0 || !path || prefix_length > REPLY_STREAM_PREFIX_MAX ||
      prefix_length + length > KALDU_RESPONSE_MAX_PAYLOAD || prefix_length + length == 0)
    return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  ReplyStreamPtr r(new (std::nothrow) ReplyStream{});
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
  r->digests.resize(reply_stream_pieces(r.get()));
  std::vector<uint8_t> piece(reply_stream_chunk_capacity(r.get()));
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
bool reply_stream_next(ReplyStream* r, uint8_t* out, size_t* n) {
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
int reply_stream_materialize(ReplyStream* r, uint8_t** reply, size_t* length) {
  const size_t total = (size_t)reply_stream_wire_length(r);
  uint8_t* out = static_cast<uint8_t*>(malloc(total));
  if (!out) return -1;
  size_t at = 0;
  while (r->next_piece < r->digests.size()) {
    size_t n = 0;
    if (!reply_stream_next(r, out + at, &n)) {
      crypto_wipe(out, total);
      free(out);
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
std::vector<uint8_t> reply_stream_record(const ReplyStream* r) {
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
ReplyStream* reply_stream_from_record(const uint8_t* record, size_t length, const uint8_t key[32],
                                      const uint8_t request_nonce[12]) {
  if (length < KALDU_RESPONSE_HEADER + 1) return nullptr;
  const uint8_t* head = record;
  const size_t prefix_length = record[KALDU_RESPONSE_HEADER];
  const size_t fixed = KALDU_RESPONSE_HEADER + 1 + prefix_length + 32;
  if (prefix_length > REPLY_STREAM_PREFIX_MAX || length <= fixed) return nullptr;
  const uint8_t* prefix = record + KALDU_RESPONSE_HEADER + 1;
  const uint8_t* at = prefix + prefix_length;
  const std::string path(reinterpret_cast<const char*>(at + 32), length - fixed);
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || (uint64_t)st.st_dev != be_get64(at + 16) ||
      (uint64_t)st.st_ino != be_get64(at + 24))
    return nullptr;
  ReplyStreamPtr r(reply_stream_seal(fd.get(), path.c_str(), prefix, prefix_length, be_get64(at), be_get64(at + 8), key,
                                     request_nonce, head[0], head[3], be_get16(head + 6)));
  if (!r || memcmp(r->head, head, KALDU_RESPONSE_HEADER) != 0) return nullptr;
  return r.release();
}
