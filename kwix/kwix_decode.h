// The KWIX document decoder: turns the bytes of a document into a
// KwixDocument (copied sections plus parsed styles, text and resources), and
// kwix_decode, the entry point every caller uses, which first looks for an
// envelope (a plain v0 document carrying a styled v1 document in chunk pairs
// of its meta section).
//
// Calling order: kwix_arena_init, kwix_decode, use of the record,
// kwix_arena_free. The record is plain data (copyable by value); its pointers
// point into the caller's arena or the caller's input, so both must outlive
// it. Decoding twice into the same record overwrites it completely.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kwix/kwix_arena.h"
#include "kwix/kwix_meta.h"
#include "kwix/kwix_reader.h"
#include "kwix/kwix_resources.h"
#include "kwix/kwix_status.h"
#include "kwix/kwix_styles.h"
#include "kwix/kwix_text.h"

// Envelope format (on the wire): meta keys, magics and limits.
constexpr uint64_t KWIX_ENVELOPE_MAX_BYTES = 512ull << 10;
enum {
  KWIX_ENVELOPE_HEADER_LENGTH = 40,  // "OBH1", u32 inner length, SHA-256 of the inner document
  KWIX_ENVELOPE_MAGIC_LENGTH = 4,
};
extern const char KWIX_ENVELOPE_HEADER_MAGIC[5];  // "OBH1"
extern const char KWIX_ENVELOPE_CHUNK_MAGIC[5];   // "OBD1"

struct KwixDocument {
  int32_t version;  // KWIX_VERSION_*
  KwixMetaResult meta;
  // Section bytes, copied into the arena; for v0 the text starts with its STX.
  KwixSlice styles_raw;
  KwixSlice text_raw;
  KwixSlice resources_raw;
  KwixStyles styles;
  int32_t styles_parsed;
  KwixTextResult text;
  int32_t text_parsed;
  KwixResources resources;
  int32_t resources_parsed;
  uint8_t compression;
  uint8_t version_byte;
  // A failed read's report.
  KwixStatus status;
  uint64_t error_offset;
  const char* message;
  // For a document decoded from an envelope: the outer text after its STX.
  KwixSlice outer_body;
  int32_t from_envelope;
  int32_t outer_projection;  // 1: an envelope that could not be used; the outer document reads as plain text
};

// Decodes one non-envelope document; returns the reader's status. Styles,
// text and resources that fail to parse only leave their flag at 0.
KwixStatus kwix_decode_document(const void* data, size_t length, const int32_t* mode, KwixDocument* document,
                                KwixArena* arena);
// The decoder with envelope handling: KWIX_BAD_ARGUMENT for null data,
// document or arena, KWIX_OOM when the envelope's join buffer cannot be
// allocated, else the status of the decode that produced the record. A bad envelope never fails a decode whose
// outer document reads: the record then holds the outer document.
KwixStatus kwix_decode(const void* data, size_t length, const int32_t* mode, KwixDocument* document, KwixArena* arena);
