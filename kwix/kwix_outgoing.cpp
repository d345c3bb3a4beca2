/*
 * Turns a message record into the bytes that travel. encode_wire writes a pair count, the meta
 * pairs, FS FS STX and the body. build_outgoing runs it twice: the first result supplies pairs for
 * the inner styled document, the second carries the plain text, and the inner bytes are slipped
 * between the second one's pairs and its text as a header pair and chunk pairs. Both public
 * encoders go through build_handed_out, which stops exceptions and gives the caller a malloc'd
 * copy. The two readers at the end scan borrowed bytes and allocate nothing.
 */
#include "kwix/kwix_outgoing.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/log.h"
#include "kwix/kwix_body_text.h"
#include "kwix/kwix_compose.h"
#include "kwix/kwix_content_hash.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_meta.h"
#include "kwix/kwix_writer.h"

namespace {

// Working arena of the outgoing path (grows as needed).
constexpr size_t kOutgoingArenaBytes = 64 * 1024;

// Envelope pair sizes (on the wire): key, length, magic.
constexpr size_t kHeaderPairBytes = 2 + KWIX_ENVELOPE_HEADER_LENGTH;
constexpr size_t kChunkOverhead = 2 + KWIX_ENVELOPE_MAGIC_LENGTH;

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back((uint8_t)v);
  out.push_back((uint8_t)(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((uint8_t)(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back((uint8_t)(v >> (8 * i)));
}
// The length goes out as one byte while the whole value is appended, so callers must keep length
// at 255 or less; a larger value would put a reader out of step with the pairs.
void put_pair(std::vector<uint8_t>& out, uint8_t key, const void* value, size_t length) {
  out.push_back(key);
  out.push_back((uint8_t)length);
  const uint8_t* v = (const uint8_t*)value;
  out.insert(out.end(), v, v + length);
}
void put_recipient(std::vector<uint8_t>& out, uint8_t key, uint8_t denomination, uint32_t serial) {
  uint8_t v[KWIX_RECIPIENT_VALUE_LENGTH] = {0x00,
                                            0x06,
                                            denomination,
                                            (uint8_t)serial,
                                            (uint8_t)(serial >> 8),
                                            (uint8_t)(serial >> 16),
                                            (uint8_t)(serial >> 24)};
  put_pair(out, key, v, sizeof(v));
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Copies a malloc'd buffer out of a vector.
CoreResult hand_out(const std::vector<uint8_t>& bytes, uint8_t** out, size_t* out_length) {
  // malloc(0) may return null, which would look like running out of memory, so an empty result
  // asks for one byte.
  uint8_t* copy = (uint8_t*)std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!copy) return RESULT_MEMORY_ERROR;
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  *out = copy;
  *out_length = bytes.size();
  return RESULT_SUCCESS;
}

CoreResult encode_wire(const KwixOutgoingMessage* m, std::vector<uint8_t>& out) {
  if (!m || !m->guid || !m->body) return RESULT_INVALID_PARAM;
  const int32_t names = clamp(m->attachment_name_count, 0, KWIX_ATTACHMENT_PAIRS_MAX);
  // The larger count wins: 3 names with attachment_count 5 give 5 slots, the last two without a
  // name pair. The cap of 255 lets the number fit the one-byte attachment count pair.
  const int32_t slots = clamp(names > m->attachment_count ? names : m->attachment_count, 0, KWIX_ATTACHMENT_SLOTS_MAX);
  int32_t pages = 0;
  // A missing array turns the whole group off. Entries beyond the slots are left out of the count
  // because the loop below does not write them.
  if (m->paged_flags && m->page_counts) {
    int32_t given = clamp(m->page_entry_count, 0, KWIX_ATTACHMENT_PAIRS_MAX);
    pages = slots < given ? slots : given;
  }
  int32_t storage = 0;
  if (m->compression_algorithms && m->uncompressed_sizes && m->stored_sizes) {
    storage = clamp(m->storage_entry_count, 0, KWIX_ATTACHMENT_PAIRS_MAX);
    if (storage > slots) storage = slots;
  }
  const uint32_t to_count = m->to ? m->to_count : 0;
  const uint32_t cc_count = m->copy_to ? m->copy_to_count : 0;
  // The count is written ahead of the pairs, so it must match the puts below one for one. The 7
  // are file type, body format, GUID, subject, attachment count, From and timestamp; a pair added
  // below must be counted here too. The sum is 64-bit because two uint32_t recipient counts could
  // wrap a 32-bit one and slip under the cap.
  const uint64_t pair_count =
      (uint64_t)to_count + cc_count + (uint64_t)names + pages + storage + 7 + (m->shared_secret ? 1 : 0);
  // A reader refuses more pairs than this: such a body could never be read.
  if (pair_count > KWIX_MAX_META_PAIRS) return RESULT_INVALID_PARAM;

  const size_t body_length = std::strlen(m->body);
  out.clear();
  out.reserve(2 + (size_t)pair_count * 20 + body_length + 3);
  put_u16(out, (uint16_t)pair_count);
  const uint8_t file_type = (m->has_file_type && m->file_type < 4) ? m->file_type : 1;
  put_pair(out, KWIX_KEY_META_FILE_TYPE, &file_type, 1);
  put_pair(out, KWIX_KEY_BODY_FORMAT, &m->body_format, 1);
  if (m->shared_secret) {
    const uint8_t one = 1;
    put_pair(out, KWIX_KEY_SHARED_SECRET, &one, 1);
  }
  put_pair(out, KWIX_KEY_GUID, m->guid, 16);
  // Texts are cut on a whole UTF-8 character.
  const char* subject = m->subject ? m->subject : "";
  put_pair(out, KWIX_KEY_SUBJECT, subject, kwix_utf8_prefix(subject, std::strlen(subject), nullptr, 0));
  int paged = 0;
  // Pairs are interleaved by slot: two names with one page count go out as name 0, pages 0, name
  // 1.
  for (int32_t i = 0; i < slots; ++i) {
    if (i < names) {
      const char* name = m->attachment_names ? m->attachment_names[i] : nullptr;
      // A null name still gets an empty pair, which keeps both the promised count and the position
      // of later names.
      if (!name) name = "";
      put_pair(out, KWIX_KEY_ATTACHMENT_NAME, name, kwix_utf8_prefix(name, std::strlen(name), nullptr, 0));
    }
    if (i < pages) {
      uint16_t count = m->paged_flags[i] ? (uint16_t)m->page_counts[i] : 0;
      if (m->paged_flags[i] && m->page_counts[i] != 0) ++paged;
      uint8_t v[2] = {(uint8_t)count, (uint8_t)(count >> 8)};
      put_pair(out, KWIX_KEY_TOTAL_PAGES, v, 2);
    }
    if (i < storage) {
      std::vector<uint8_t> v;
      v.push_back(m->compression_algorithms[i]);
      put_u64(v, m->uncompressed_sizes[i]);
      put_u64(v, m->stored_sizes[i]);
      put_pair(out, KWIX_KEY_PAGED_ATTACHMENT, v.data(), v.size());
    }
  }
  const uint8_t attach_count = (uint8_t)slots;
  put_pair(out, KWIX_KEY_ATTACH_COUNT, &attach_count, 1);
  for (uint32_t i = 0; i < to_count; ++i) put_recipient(out, KWIX_KEY_TO, m->to[i].denomination, m->to[i].serial);
  for (uint32_t i = 0; i < cc_count; ++i)
    put_recipient(out, KWIX_KEY_CC, m->copy_to[i].denomination, m->copy_to[i].serial);
  put_recipient(out, KWIX_KEY_FROM, m->from_denomination, m->from_serial);
  std::vector<uint8_t> ts;
  put_u32(ts, (uint32_t)std::time(nullptr));
  put_pair(out, KWIX_KEY_TIMESTAMP, ts.data(), 4);
  out.push_back(KWIX_FS);
  out.push_back(KWIX_FS);
  out.push_back(KWIX_STX);
  out.insert(out.end(), (const uint8_t*)m->body, (const uint8_t*)m->body + body_length);
  log_info(LOG_GEN, "KWIX encode: %zu bytes (%u pairs, body=%zu, attachment_names=%d, paged_attachments=%d)",
           out.size(), (unsigned)pair_count, body_length, (int)names, paged);
  return RESULT_SUCCESS;
}

// Offset just past the meta pairs of a document the writer made; 0 when malformed.
size_t meta_end(const std::vector<uint8_t>& doc) {
  if (doc.size() < 2) return 0;
  uint32_t count = doc[0] | (doc[1] << 8);
  size_t at = 2;
  for (uint32_t i = 0; i < count; ++i) {
    // Subtraction cannot wrap here, since at moves on just after a pair is known to fit and so
    // never passes the size. The first test must come first, as the second reads the length byte.
    if (doc.size() - at < 2 || doc.size() - at - 2 < doc[at + 1]) return 0;
    at += 2 + (size_t)doc[at + 1];
  }
  return at;
}

// Owns what build_outgoing gathers, so each early return frees it. arena_open keeps the destructor
// from freeing an arena that was not set up; the pointers start null, which free accepts.
struct Work {
  KwixArena arena{};
  bool arena_open = false;
  uint8_t* composed = nullptr;
  uint8_t* converted = nullptr;
  char* text = nullptr;
  char* converted_text = nullptr;
  ~Work() {
    if (arena_open) kwix_arena_free(&arena);
    std::free(composed);
    std::free(converted);
    std::free(text);
    std::free(converted_text);
  }
};

CoreResult build_outgoing(const KwixOutgoingMessage* m, std::vector<uint8_t>& result) {
  std::vector<uint8_t> wire;
  // Runs before the arena is opened and rejects a missing GUID or body. Later steps use the pairs
  // of this wire body, not its text.
  if (encode_wire(m, wire) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  Work w;
  if (kwix_arena_init(&w.arena, kOutgoingArenaBytes) != KWIX_OK) return RESULT_MEMORY_ERROR;
  w.arena_open = true;

  // 2. The styled document: given, or composed from the body.
  const uint8_t* styled = nullptr;
  size_t styled_length = 0;
  if (m->document) {
    if (m->document_length < 1 || m->document_length > KWIX_OUTGOING_MAX_BYTES) return RESULT_INVALID_PARAM;
    styled = m->document;
    styled_length = (size_t)m->document_length;
  } else {
    ComposeStyles* cs = (ComposeStyles*)std::malloc(sizeof(ComposeStyles));
    if (!cs) return RESULT_MEMORY_ERROR;
    compose_styles_init(cs);
    cs->body_format = m->body_format;
    char msg[128] = "";
    int ok =
        compose_build_kwix(m->subject ? m->subject : "", m->body, cs, &w.composed, &styled_length, msg, sizeof(msg));
    std::free(cs);
    if (!ok) return RESULT_INVALID_PARAM;
    styled = w.composed;
  }
  KwixDocument doc;
  if (kwix_decode(styled, styled_length, nullptr, &doc, &w.arena) != KWIX_OK) return RESULT_INVALID_PARAM;
  uint8_t version = 0;
  int32_t present = 0;
  // Given and composed documents pass the same gate: an absent version is refused just like one
  // other than 1, and both styles and text must have parsed.
  if (kwix_meta_version(&doc.meta, &version, &present) != KWIX_OK || !present || version != 1 || !doc.styles_parsed ||
      !doc.text_parsed)
    return RESULT_INVALID_PARAM;

  // 3. Its body format.
  const int format = kwix_body_format(styled, styled_length);

  // 4. The inner document: the styled document under the wire body's pairs.
  KwixMetaResult wire_meta;
  if (kwix_meta_parse_wire(wire.data(), wire.size(), &w.arena, &wire_meta) != KWIX_OK) return RESULT_INVALID_PARAM;
  // One entry more than the wire pairs, for Version, which encode_wire does not write. Working on
  // a copy lets the body format be swapped without touching the parse result.
  KwixMetaPair* pairs = (KwixMetaPair*)kwix_arena_alloc_zeroed(&w.arena, wire_meta.count + 1, sizeof(KwixMetaPair));
  uint8_t* format_byte = (uint8_t*)kwix_arena_alloc(&w.arena, 2);
  if (!pairs || !format_byte) return RESULT_MEMORY_ERROR;
  format_byte[0] = (uint8_t)format;
  format_byte[1] = 1;  // Version
  for (uint32_t i = 0; i < wire_meta.count; ++i) {
    pairs[i] = wire_meta.pairs[i];
    // The format found in the styled document replaces the declared one: if the message says plain
    // and the document is Markdown, the inner pairs say Markdown.
    if (pairs[i].key == KWIX_KEY_BODY_FORMAT) pairs[i] = {KWIX_KEY_BODY_FORMAT, format_byte, 1};
  }
  pairs[wire_meta.count] = {KWIX_KEY_VERSION, format_byte + 1, 1};
  // The styled document's own pairs and annotations are dropped, leaving its styles and text under
  // the message's pairs.
  doc.meta.pairs = pairs;
  doc.meta.count = wire_meta.count + 1;
  doc.meta.annotations = nullptr;
  doc.meta.annotation_count = 0;
  KwixSlice inner = {nullptr, 0};
  if (kwix_encode_compressed(&doc, &w.arena, &inner) != KWIX_OK || inner.length > KWIX_OUTGOING_MAX_BYTES)
    return RESULT_INVALID_PARAM;

  // 5. The plain text older clients see.
  size_t text_length = 0;
  char ignored[128];
  if (kwix_document_body_text(inner.data, (size_t)inner.length, &w.text, &text_length, ignored, sizeof(ignored)) ==
      KWIX_BODY_TEXT_FAILED)
    return RESULT_INVALID_PARAM;
  const char* plain = w.text;
  // Markdown and HTML are converted so that the outer body reads as plain text. With a shared
  // secret the body is encrypted and goes out as extracted.
  if (!m->shared_secret && (format == KWIX_BODY_MARKDOWN || format == KWIX_BODY_HTML)) {
    size_t converted_length = 0;
    if (!kwix_convert_body_format(inner.data, (size_t)inner.length, &w.converted, &converted_length))
      return RESULT_INVALID_PARAM;
    if (kwix_document_body_text(w.converted, converted_length, &w.converted_text, &text_length, ignored,
                                sizeof(ignored)) != KWIX_BODY_TEXT_READABLE)
      return RESULT_INVALID_PARAM;
    plain = w.converted_text;
  }

  // 6. The outer document: the wire body of the plain text.
  KwixOutgoingMessage outer_message = *m;
  // The copied record is shallow and this text belongs to w, so w must outlive the encoding below.
  outer_message.body = plain;
  outer_message.body_format = KWIX_BODY_PLAIN;
  std::vector<uint8_t> outer;
  if (encode_wire(&outer_message, outer) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;

  // 7. Sizes.
  const size_t end = meta_end(outer);
  if (end == 0) return RESULT_INVALID_PARAM;
  const uint32_t outer_count = outer[0] | (outer[1] << 8);
  // Rounds up: 600 inner bytes give (600 + 250) / 251 = 3 chunks, of 251, 251 and 98 bytes.
  const size_t chunks = ((size_t)inner.length + KWIX_ENVELOPE_CHUNK_DATA - 1) / KWIX_ENVELOPE_CHUNK_DATA;
  const size_t total = (size_t)inner.length + outer.size() + kChunkOverhead * chunks + kHeaderPairBytes;
  // One pair is held back for the header, so outer pairs, chunks and header together stay within
  // the reader's cap.
  if (total > KWIX_OUTGOING_MAX_BYTES || outer_count + chunks > KWIX_MAX_META_PAIRS - 1) return RESULT_INVALID_PARAM;

  // 8. Assembly: outer pairs, header pair, chunk pairs, FS FS STX and the text.
  uint8_t digest[32];
  if (kwix_sha256(inner.data, (size_t)inner.length, digest) != KWIX_OK) return RESULT_INVALID_PARAM;
  result.clear();
  result.reserve(total);
  // The count is written anew to cover the added pairs, so the copy below skips the two count
  // bytes of the outer body.
  put_u16(result, (uint16_t)(outer_count + chunks + 1));
  result.insert(result.end(), outer.begin() + 2, outer.begin() + (long)end);
  std::vector<uint8_t> header(KWIX_ENVELOPE_HEADER_MAGIC, KWIX_ENVELOPE_HEADER_MAGIC + KWIX_ENVELOPE_MAGIC_LENGTH);
  // The length and SHA-256 cover the whole inner document, not single chunks, so they can be
  // checked once the chunks are joined again.
  put_u32(header, (uint32_t)inner.length);
  header.insert(header.end(), digest, digest + 32);
  put_pair(result, KWIX_KEY_ENVELOPE_HEADER, header.data(), header.size());
  // Chunks carry no index, so the order of their pairs is the order of the inner bytes.
  for (size_t at = 0; at < inner.length; at += KWIX_ENVELOPE_CHUNK_DATA) {
    size_t n = (size_t)inner.length - at < KWIX_ENVELOPE_CHUNK_DATA ? (size_t)inner.length - at
                                                                    : (size_t)KWIX_ENVELOPE_CHUNK_DATA;
    result.push_back(KWIX_KEY_ENVELOPE_CHUNK);
    result.push_back((uint8_t)(n + KWIX_ENVELOPE_MAGIC_LENGTH));
    result.insert(result.end(), KWIX_ENVELOPE_CHUNK_MAGIC, KWIX_ENVELOPE_CHUNK_MAGIC + KWIX_ENVELOPE_MAGIC_LENGTH);
    result.insert(result.end(), inner.data + at, inner.data + at + n);
  }
  result.insert(result.end(), outer.begin() + (long)end, outer.end());
  return RESULT_SUCCESS;
}

// Walks from the highest byte down: 2C 01 followed by six zeros gives 0x012C = 300.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Runs `build` into a fresh buffer and hands the bytes out (malloc'd); a
// build that runs out of memory answers RESULT_MEMORY_ERROR.
static CoreResult build_handed_out(CoreResult (*build)(const KwixOutgoingMessage*, std::vector<uint8_t>&),
                                   const KwixOutgoingMessage* message, uint8_t** out, size_t* out_length) {
  // Cleared before the argument check, so a failure leaves a null buffer and length 0.
  if (out) *out = nullptr;
  if (out_length) *out_length = 0;
  if (!message || !out || !out_length) return RESULT_INVALID_PARAM;
  std::vector<uint8_t> bytes;
  CoreResult r;
  // Vector growth throws when memory runs out; catching it here keeps the exception from reaching
  // callers of the public functions.
  try {
    r = build(message, bytes);
  } catch (...) {
    return RESULT_MEMORY_ERROR;
  }
  if (r != RESULT_SUCCESS) return r;
  return hand_out(bytes, out, out_length);
}

CoreResult kwix_encode_wire_body(const KwixOutgoingMessage* message, uint8_t** out, size_t* out_length) {
  return build_handed_out(encode_wire, message, out, out_length);
}

CoreResult kwix_build_outgoing_document(const KwixOutgoingMessage* message, uint8_t** out, size_t* out_length) {
  return build_handed_out(build_outgoing, message, out, out_length);
}

int kwix_has_shared_secret(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 2) return -1;
  uint32_t count = bytes[0] | (bytes[1] << 8);
  size_t at = 2;
  bool found = false;
  // The scan goes on after a match, so a cut in a later pair still gives -1 rather than 1.
  for (uint32_t i = 0; i < count; ++i) {
    if (length - at < 2) return -1;
    uint8_t key = bytes[at], len = bytes[at + 1];
    if (length - at - 2 < len) return -1;
    // An empty pair has no first byte; without the len test this would read the next pair's key or
    // past the end.
    if (key == KWIX_KEY_SHARED_SECRET && len > 0 && bytes[at + 2] != 0) found = true;
    at += 2 + (size_t)len;
  }
  return found ? 1 : 0;
}

int kwix_paged_attachment_parse(const uint8_t* value, size_t length, uint8_t* algorithm, uint64_t* uncompressed,
                                uint64_t* stored) {
  // Longer values pass and their extra bytes are ignored; on failure the outputs are left
  // untouched.
  if (!value || length < KWIX_PAGED_ATTACHMENT_LENGTH) return 0;
  if (algorithm) *algorithm = value[0];
  if (uncompressed) *uncompressed = le64(value + 1);
  if (stored) *stored = le64(value + 9);
  return 1;
}
