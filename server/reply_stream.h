// A stored object's range sent as its reply without being held whole. The
// reply's tag covers the whole payload and heads the reply, so a first pass
// (reply_stream_seal) reads the range from its data file piece by piece to
// seal it, its ciphertext thrown away, and notes the SHA-256 of each piece;
// the second pass (reply_stream_next), as the socket takes the reply, reads
// a piece only once the one before is in the socket, checks it against its
// digest and seals it again (the same key and nonce give the same
// ciphertext). A session keeps a streamed reply as a record of what it
// needs to stream it again (reply_stream_record), never the range's bytes.
//
// Limits: a stream holds its header, the payload before the range (at most
// REPLY_STREAM_PREFIX_MAX bytes), a digest per piece and its data file's
// name; the caller holds the one piece going out (reply_stream_chunk_capacity
// bytes, at most SERVER_REPLY_PIECE payload bytes with the header and
// trailer). The range is read twice, and a retried one again. A data file
// gone, replaced or changed between the passes ends the reply before a
// wrong byte is sent: reply_stream_next fails, and a record streamed again
// is refused when its file is not the one sealed.
//
// One thread at a time per stream; the handler makes it, the loop sends it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/node_frame.h"
#include "server/request_listener.h"
#include "transfer/object_cmd.h"

// The payload before the range: the status byte and GET_RANGE's fixed reply part.
enum : size_t { REPLY_STREAM_PREFIX_MAX = 1 + OBJECT_GET_RANGE_REPLY_SIZE };

struct ReplyStream {
  uint8_t head[KALDU_RESPONSE_HEADER];      // the reply header, tag included
  uint8_t prefix[REPLY_STREAM_PREFIX_MAX];  // the payload before the range: status byte and fixed reply part
  size_t prefix_length;
  std::string path;
  uint64_t dev, ino;  // the data file read by the first pass
  uint64_t data_offset, data_length;
  uint64_t payload_length;                       // prefix and range
  std::vector<std::array<uint8_t, 32>> digests;  // of each piece's plain bytes
  Aes256GcmStream* gcm;                          // the second pass
  size_t next_piece;
};

// ---------------------------------------------------------------------------
// Make and free

// The first pass over the range [offset, offset + length) of the data file
// `fd` at `path` (the caller closes `fd`), after `prefix`: the header with
// the tag over the whole payload, the pieces' digests and the sealer of the
// second pass. Null when the file cannot be read whole or memory fails.
ReplyStream* reply_stream_seal(int fd, const char* path, const uint8_t* prefix, size_t prefix_length, uint64_t offset,
                               uint64_t length, const uint8_t key[32], const uint8_t request_nonce[12],
                               uint8_t node_index, uint8_t group, uint16_t echo);
// A kept record streamed again under the same key and request nonce: null
// when the data file is gone or changed (its tag would differ), so that
// the same bytes cannot be sent again.
ReplyStream* reply_stream_from_record(const uint8_t* record, size_t length, const uint8_t key[32],
                                      const uint8_t request_nonce[12]);
// Wipes the header and prefix; null is allowed.
void reply_stream_free(ReplyStream* r);

struct ReplyStreamDeleter {
  void operator()(ReplyStream* r) const { reply_stream_free(r); }
};
using ReplyStreamPtr = std::unique_ptr<ReplyStream, ReplyStreamDeleter>;

// ---------------------------------------------------------------------------
// Sizes

size_t reply_stream_pieces(const ReplyStream* r);
// The whole reply on the wire: header, payload and trailer.
uint64_t reply_stream_wire_length(const ReplyStream* r);
// The buffer each piece goes out of: the header before the first, the trailer after the last.
size_t reply_stream_chunk_capacity(const ReplyStream* r);

// ---------------------------------------------------------------------------
// Send

// The next piece, checked and sealed, into `out` (of
// reply_stream_chunk_capacity bytes); *n its bytes. False when the file is
// gone, replaced or changed.
bool reply_stream_next(ReplyStream* r, uint8_t* out, size_t* n);
// The whole reply in memory (malloc'd; the caller wipes and frees it), for
// callers that take replies whole. -1 when the file failed or memory ran short.
int reply_stream_materialize(ReplyStream* r, uint8_t** reply, size_t* length);

// ---------------------------------------------------------------------------
// Keep

// What a session keeps to stream the reply again: the header (its tag
// included), the prefix, the range and the data file's name and identity.
std::vector<uint8_t> reply_stream_record(const ReplyStream* r);
