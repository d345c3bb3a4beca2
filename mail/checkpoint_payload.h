// The framing every structured checkpoint of a durable send shares: an
// 8-byte magic, a 64-bit big-endian kind, then the record's fields, each
// number a 64-bit big-endian field and each byte string a 64-bit length
// followed by its bytes. This file owns the magic, the kinds, and the one
// builder and the one reader that every record encoder and decoder uses.
//
// A builder or reader that fails once stays failed: every later append or
// read does nothing (or yields 0), so a record is built or parsed as a plain
// sequence of calls and its ok flag checked once at the end. Both are plain
// values owned by their caller; neither is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mail/funding_intents.h"

// On disk: a checkpoint payload is 1 to 134,217,728 bytes (128 MiB).
enum : size_t { CHECKPOINT_PAYLOAD_MAX = 134217728 };
static_assert(static_cast<uint64_t>(CHECKPOINT_PAYLOAD_MAX) == static_cast<uint64_t>(FUNDING_BUF_MAX),
              "records are built in the funding buffer");
enum : size_t { CHECKPOINT_MAGIC_SIZE = 8, CHECKPOINT_HEAD_SIZE = 16 };

// On disk: the magic that opens every structured payload.
extern const uint8_t CHECKPOINT_MAGIC[CHECKPOINT_MAGIC_SIZE];  // 00 00 00 'O' 'B' 'P' 'S' 01

// CheckpointKind (on disk; 3 is not used).
enum : uint64_t {
  CHECKPOINT_KIND_REQUEST = 0,
  CHECKPOINT_KIND_PLAN_NODES = 1,
  CHECKPOINT_KIND_FILE_STAGING = 2,
  CHECKPOINT_KIND_PLAN_ENDPOINTS = 4,
  CHECKPOINT_KIND_SERVER_LIST = 5,
  CHECKPOINT_KIND_SEND_STATE = 6,
};

// ---------------------------------------------------------------------------
// Writer side

// The funding journal's growable buffer (data, length, capacity, ok): `data`
// is malloc'd and owned by the builder until payload_builder_free (or until
// the caller takes it and clears the field). Capacity starts at 1024 bytes
// and doubles. An append that would pass CHECKPOINT_PAYLOAD_MAX bytes, or
// whose allocation fails, clears `ok`.
struct PayloadBuilder : FundingBuf {};

void payload_builder_init(PayloadBuilder* builder);
void payload_builder_free(PayloadBuilder* builder);
// The magic and the kind.
void payload_append_head(PayloadBuilder* builder, uint64_t kind);
void payload_append_bytes(PayloadBuilder* builder, const void* bytes, size_t length);  // raw, no length
void payload_append_u64(PayloadBuilder* builder, uint64_t value);                      // big-endian
// A 64-bit length, then the bytes.
void payload_append_string(PayloadBuilder* builder, const void* bytes, size_t length);
// A text as a string of its characters (no NUL); a missing text is length 0.
void payload_append_text(PayloadBuilder* builder, const char* text);

// ---------------------------------------------------------------------------
// Reader side

// Reads from borrowed bytes that must stay alive while the reader is used.
struct PayloadReader {
  const uint8_t* data;
  size_t length;
  size_t position;
  bool ok;
};

void payload_reader_init(PayloadReader* reader, const void* data, size_t length);
// True when the magic and then `kind` follow.
bool payload_read_head(PayloadReader* reader, uint64_t kind);
// payload_reader_init, then payload_read_head: true when the bytes start
// with the magic and `kind`.
bool payload_reader_open(PayloadReader* reader, const void* data, size_t length, uint64_t kind);
uint64_t payload_read_u64(PayloadReader* reader);
// `length` raw bytes (a GUID, token or SHA-256) into `out`; zeroed on failure.
bool payload_read_bytes(PayloadReader* reader, void* out, size_t length);
// A byte string into a new malloc'd buffer of its length plus one zero byte
// (the caller frees it). Refused (null) when the length exceeds the bytes
// left or CHECKPOINT_PAYLOAD_MAX - 1, or memory runs out; *memory_out (when
// given) tells the last case apart.
uint8_t* payload_read_string(PayloadReader* reader, size_t* length_out, bool* memory_out = nullptr);
// A text into `out` of `size` bytes, NUL-terminated. Refused unless its
// length is smaller than `size` and it holds no NUL byte (out is then "").
bool payload_read_text(PayloadReader* reader, char* out, size_t size);
// True while ok and every byte has been read (the full readers refuse
// records with bytes left over).
bool payload_reader_done(const PayloadReader* reader);
