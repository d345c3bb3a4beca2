// The message body object that travels when a message is sent: always a
// version-0 KWIX document any client reads as plain text (the wire body);
// when the message is styled it also carries the complete version-1 document
// in envelope chunk pairs inside the same plain document. Also the meta scan
// that tells whether a stored body is encrypted, and the reader of the
// per-attachment storage entry (meta key 6).
//
// The message record is borrowed for the call. Output buffers are malloc'd
// and owned by the caller (free()). Results are the system's Result codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// Wire layout (on the wire).
enum : uint8_t {
  KWIX_KEY_PAGED_ATTACHMENT = 6,  // storage entry: algorithm u8, uncompressed u64, stored u64
};
enum : uint32_t {
  KWIX_PAGED_ATTACHMENT_LENGTH = 17,
  KWIX_RECIPIENT_VALUE_LENGTH = 7,  // 0x00, 0x06, denomination, serial u32
  KWIX_ATTACHMENT_PAIRS_MAX = 244,  // names, page counts and storage entries each
  KWIX_ATTACHMENT_SLOTS_MAX = 255,
  KWIX_ENVELOPE_CHUNK_DATA = 251,    // inner-document bytes per chunk pair
  KWIX_OUTGOING_MAX_BYTES = 524288,  // inner document, and the whole outgoing document
};

struct KwixRecipientRef {
  uint32_t serial;
  uint8_t denomination;
};

struct KwixOutgoingMessage {
  const uint8_t* guid;      // 16 bytes, required
  const char* subject;      // or null
  const char* body;         // plain body text, required
  const uint8_t* document;  // an already styled document to send, or null
  uint64_t document_length;
  uint8_t body_format;  // KWIX_BODY_*
  uint8_t has_file_type;
  uint8_t file_type;  // used when has_file_type and below 4; else 1
  int32_t attachment_count;
  const char* const* attachment_names;  // entries may be null
  int32_t attachment_name_count;
  const uint8_t* paged_flags;
  const int16_t* page_counts;
  int32_t page_entry_count;
  const uint8_t* compression_algorithms;
  const uint64_t* uncompressed_sizes;
  const uint64_t* stored_sizes;
  int32_t storage_entry_count;
  uint8_t shared_secret;  // 1: the body is encrypted with a shared secret
  uint8_t from_denomination;
  uint32_t from_serial;
  const KwixRecipientRef* to;
  uint32_t to_count;
  const KwixRecipientRef* copy_to;
  uint32_t copy_to_count;
};

// Encoding
// The plain version-0 wire body: RESULT_SUCCESS; RESULT_INVALID_PARAM when the
// message, its GUID or its body is missing (or the pairs cannot be counted in
// 16 bits); RESULT_MEMORY_ERROR without memory.
CoreResult kwix_encode_wire_body(const KwixOutgoingMessage* message, uint8_t** out, size_t* out_length);
// The whole outgoing document (wire body with the styled document in an
// envelope): RESULT_SUCCESS; RESULT_INVALID_PARAM for a missing argument and
// every encoding or size failure; RESULT_MEMORY_ERROR without memory. Both
// outputs are empty on failure.
CoreResult kwix_build_outgoing_document(const KwixOutgoingMessage* message, uint8_t** out, size_t* out_length);

// Reading
// 1 when the meta pairs hold a SharedSecret pair whose first byte is not 0,
// 0 when not, -1 when the bytes end inside the pairs.
int kwix_has_shared_secret(const uint8_t* bytes, size_t length);
// 1 with the fields of a key-6 value (each output optional) when it holds at
// least 17 bytes, else 0.
int kwix_paged_attachment_parse(const uint8_t* value, size_t length, uint8_t* algorithm, uint64_t* uncompressed,
                                uint64_t* stored);
