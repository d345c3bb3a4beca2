/*
 * Turns records into flat big-endian bytes and back, with a length check before each read. Every
 * append helper ends in payload_append_bytes, which hands the bytes to the funding buffer. Every
 * read goes through reader_take, which alone advances the position and hands out pointers into the
 * borrowed data. Fields carry no tags, so a decoder must read them in exactly the order they were
 * appended.
 */
#include "mail/checkpoint_payload.h"

#include <cstdlib>
#include <cstring>

#include "core/wire_codec.h"

const uint8_t CHECKPOINT_MAGIC[CHECKPOINT_MAGIC_SIZE] = {0x00, 0x00, 0x00, 'O', 'B', 'P', 'S', 0x01};

namespace {

// The wanted bytes lie before the end; otherwise the reader fails for good.
const uint8_t* reader_take(PayloadReader* r, size_t length) {
  // Subtracting cannot wrap because position never passes length, whereas position + length could
  // overflow. With 20 bytes and position 16, a request for 8 exceeds the 4 left and fails without
  // moving.
  if (!r->ok || length > r->length - r->position) {
    r->ok = false;
    return nullptr;
  }
  const uint8_t* at = r->data + r->position;
  r->position += length;
  return at;
}

}  // namespace

void payload_builder_init(PayloadBuilder* builder) {
  // Overwrites the fields without freeing, so a builder that already holds data must be freed
  // first.
  if (builder) *builder = PayloadBuilder{};
}

void payload_builder_free(PayloadBuilder* builder) { funding_buf_free(builder); }

void payload_append_bytes(PayloadBuilder* builder, const void* bytes, size_t length) {
  funding_buf_append(builder, bytes, length);
}

void payload_append_u64(PayloadBuilder* builder, uint64_t value) {
  uint8_t field[8];
  be_put64(field, value);
  payload_append_bytes(builder, field, sizeof field);
}

void payload_append_head(PayloadBuilder* builder, uint64_t kind) {
  payload_append_bytes(builder, CHECKPOINT_MAGIC, CHECKPOINT_MAGIC_SIZE);
  payload_append_u64(builder, kind);
}

void payload_append_string(PayloadBuilder* builder, const void* bytes, size_t length) {
  // "abc" takes 11 bytes: seven zeros, a 3, then the three characters.
  payload_append_u64(builder, length);
  payload_append_bytes(builder, bytes, length);
}

void payload_append_text(PayloadBuilder* builder, const char* text) {
  payload_append_string(builder, text, text ? strlen(text) : 0);
}

void payload_reader_init(PayloadReader* reader, const void* data, size_t length) {
  if (!reader) return;
  reader->data = static_cast<const uint8_t*>(data);
  reader->length = data ? length : 0;
  reader->position = 0;
  // Null data fails even at length 0, while a non-null empty input is ok and already done.
  reader->ok = data != nullptr;
}

bool payload_reader_open(PayloadReader* reader, const void* data, size_t length, uint64_t kind) {
  payload_reader_init(reader, data, length);
  return payload_read_head(reader, kind);
}

bool payload_read_head(PayloadReader* reader, uint64_t kind) {
  const uint8_t* magic = reader_take(reader, CHECKPOINT_MAGIC_SIZE);
  if (!magic || memcmp(magic, CHECKPOINT_MAGIC, CHECKPOINT_MAGIC_SIZE) != 0) {
    reader->ok = false;
    return false;
  }
  // A failed read yields 0, which equals CHECKPOINT_KIND_REQUEST; without the ok test, a bare
  // 8-byte magic would pass as a request.
  if (payload_read_u64(reader) != kind || !reader->ok) {
    reader->ok = false;
    return false;
  }
  return true;
}

uint64_t payload_read_u64(PayloadReader* reader) {
  const uint8_t* at = reader_take(reader, 8);
  return at ? be_get64(at) : 0;
}

bool payload_read_bytes(PayloadReader* reader, void* out, size_t length) {
  const uint8_t* at = reader_take(reader, length);
  if (!at) {
    if (out) memset(out, 0, length);
    return false;
  }
  memcpy(out, at, length);
  return true;
}

uint8_t* payload_read_string(PayloadReader* reader, size_t* length_out, bool* memory_out) {
  if (length_out) *length_out = 0;
  if (memory_out) *memory_out = false;
  const uint64_t length = payload_read_u64(reader);
  // Checked in 64 bits before the casts and the malloc, so a corrupt length never sizes an
  // allocation. It also guarantees that the later reader_take succeeds.
  if (!reader->ok || length > reader->length - reader->position || length > CHECKPOINT_PAYLOAD_MAX - 1) {
    reader->ok = false;
    return nullptr;
  }
  // The extra byte makes an empty string a non-null result, so null always means failure.
  auto* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(length) + 1));
  if (!copy) {
    reader->ok = false;
    if (memory_out) *memory_out = true;
    return nullptr;
  }
  memcpy(copy, reader_take(reader, static_cast<size_t>(length)), static_cast<size_t>(length));
  copy[length] = 0;
  if (length_out) *length_out = static_cast<size_t>(length);
  return copy;
}

bool payload_read_text(PayloadReader* reader, char* out, size_t size) {
  if (out && size) out[0] = '\0';
  const uint64_t length = payload_read_u64(reader);
  if (!reader->ok || !out || length >= size) {
    reader->ok = false;
    return false;
  }
  const uint8_t* at = reader_take(reader, static_cast<size_t>(length));
  // An embedded NUL would make strlen(out) shorter than the stored length; payload_read_string
  // accepts such bytes.
  if (!at || memchr(at, 0, static_cast<size_t>(length)) != nullptr) {
    reader->ok = false;
    return false;
  }
  memcpy(out, at, static_cast<size_t>(length));
  out[length] = '\0';
  return true;
}

bool payload_reader_done(const PayloadReader* reader) {
  return reader && reader->ok && reader->position == reader->length;
}
