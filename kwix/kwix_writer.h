// The KWIX writer: turns a KwixDocument, decoded or filled by hand, into the
// bytes of one of the three layouts (v0, v1, meta-only). It serialises the
// styles from their parsed form when no raw styles are given, writes the text
// from its items or its raw bytes, writes the resources in id order, adds the
// pairs only a writer can compute (Version where missing, Compression,
// RequiredFeatures, ContentHash, TextOffset) and deflates styles and text on
// request.
//
// Contract: the writer never produces a document that the reader of this
// version refuses. Before anything is returned it checks every pair it
// writes, the styles and text it wrote (by parsing them again) and the pair
// count against the reader's limits; a model it cannot express faithfully is
// refused with a status and no output.
//
// Pure: everything it builds lives in the caller's arena; it keeps no state
// and starts no threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kwix/kwix_arena.h"
#include "kwix/kwix_cursor.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_status.h"

// The writer's input is the decoder's record. Fields read: version, meta pairs
// (and the annotation count), raw styles or parsed styles, raw text and/or
// text items, parsed resources or raw resources, version byte.
typedef KwixDocument KwixDocumentModel;

// Options; all zero is the default (no compression, no hash, annotations
// refused, RequiredFeatures computed).
enum : int32_t {
  KWIX_FEATURES_COMPUTE = 0,  // compute RequiredFeatures from the model
  KWIX_FEATURES_COPY = 1,     // copy the model's RequiredFeatures and OptionalFeatures
  KWIX_FEATURES_NONE = 2,     // write neither
};
struct KwixWriteOptions {
  int32_t compress;           // 1: deflate styles and text of a v1 document
  int32_t hash_algorithm;     // 0 none, 1 MD5, 2 SHA-256 (ContentHash)
  int32_t allow_annotations;  // 1: keys 200 .. 219 are written; 0: refused
  int32_t features_mode;      // KWIX_FEATURES_*
};

// A byte buffer growing in an arena (64 bytes first, doubled). Dropped
// buffers stay in the arena until it is freed.
struct KwixBuffer {
  KwixArena* arena;
  uint8_t* data;
  uint64_t length;
  uint64_t capacity;
};
void kwix_buffer_init(KwixBuffer* buffer, KwixArena* arena);
// KWIX_OK, KWIX_OOM when the arena cannot grow the buffer, KWIX_LIMIT_EXCEEDED
// on a size overflow.
KwixStatus kwix_buffer_put(KwixBuffer* buffer, const void* data, size_t length);
KwixStatus kwix_buffer_u8(KwixBuffer* buffer, uint8_t value);
KwixStatus kwix_buffer_u16(KwixBuffer* buffer, uint16_t value);  // little-endian
KwixStatus kwix_buffer_u32(KwixBuffer* buffer, uint32_t value);  // little-endian

// Options
void kwix_write_options_default(KwixWriteOptions* options);
// Options that re-encode a decoded document alike: its compression, the
// algorithm of its ContentHash (SHA-256 for an unknown algorithm byte), its
// feature pairs copied.
void kwix_write_options_from(const KwixDocument* document, KwixWriteOptions* options);

// Encode
// Writes the model into `output` (bytes in the arena). KWIX_BAD_ARGUMENT for a
// null model, arena or output; every failure leaves `output` empty.
KwixStatus kwix_encode(const KwixDocumentModel* model, const KwixWriteOptions* options, KwixArena* arena,
                       KwixSlice* output);
// kwix_encode with the default options and compression on: how the compose
// and send paths write their styled documents.
KwixStatus kwix_encode_compressed(const KwixDocumentModel* model, KwixArena* arena, KwixSlice* output);

// Pieces of the encoder, also used by the compose path
// The RequiredFeatures bits the model uses (`optional` is always 0);
// KWIX_BAD_ARGUMENT for null arguments.
KwixStatus kwix_required_features(const KwixDocumentModel* model, uint32_t* required, uint32_t* optional);
// Appends the model's text to `buffer`: raw_mode 0 writes a text section
// (STX .. ETX, items checked first), raw_mode 1 a v0 body (no STX or ETX
// added). KWIX_BAD_SECTION for an item sequence that is not well formed.
KwixStatus kwix_text_write(const KwixDocumentModel* model, KwixBuffer* buffer, int raw_mode);
