/*
 * Turns the bytes of a document into a KwixDocument and unwraps an envelope when it finds one.
 * kwix_decode first walks the meta pairs without allocating; input that does not look like an
 * envelope goes straight to kwix_decode_document, which places the sections in the arena and
 * parses styles before text, because text is checked against styles. For a candidate, the outer
 * document is decoded first, then the chunks are joined, verified and decoded as a document of
 * their own. If the envelope or its inner document fails a check, the outer record is returned as
 * plain text.
 */
#include "kwix/kwix_decode.h"

#include <cstring>

#include "kwix/kwix_content_hash.h"

const char KWIX_ENVELOPE_HEADER_MAGIC[5] = "OBH1";
const char KWIX_ENVELOPE_CHUNK_MAGIC[5] = "OBD1";

namespace {

// The value every BodyFormat pair of an outer projection reads: plain text.
const uint8_t kPlainBodyFormat[1] = {KWIX_BODY_PLAIN};

// Copies a section into the arena; with `deferred`, only its room is taken
// and the caller copies the bytes (the text parse copies as it reads).
KwixStatus copy_section(KwixArena* arena, const KwixSlice& in, KwixSlice* out, bool deferred = false) {
  out->data = nullptr;
  out->length = 0;
  if (in.length == 0) return KWIX_OK;
  if (!in.data) return KWIX_BAD_ARGUMENT;
  // Matters where size_t is narrower than 64 bits: the cast below would cut the length and
  // allocate too little.
  if (in.length > SIZE_MAX) return KWIX_OOM;
  uint8_t* copy = (uint8_t*)kwix_arena_alloc(arena, (size_t)in.length);
  if (!copy) return KWIX_OOM;
  // A deferred copy returns a slice over bytes not yet written, so the caller has to fill them
  // before the record is handed out.
  if (!deferred) std::memcpy(copy, in.data, (size_t)in.length);
  out->data = copy;
  out->length = in.length;
  return KWIX_OK;
}

// Built from single bytes, so the pointer needs no alignment and the host byte order does not
// matter: 2C 01 00 00 gives 300.
uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// What a walk over the meta pairs found out about a possible envelope.
struct EnvelopeScan {
  bool candidate = false;  // MetaFileType 1, a header or chunk pair, FS FS STX after the pairs
  // Set by a header or chunk pair of the wrong length or magic. The walk goes on, and kwix_decode
  // later falls back to the outer body.
  bool malformed = false;
  uint32_t headers = 0;
  uint32_t chunks = 0;
  const uint8_t* header = nullptr;  // the 40-byte header value
  uint64_t chunk_bytes = 0;
};

// Walks pairs of key byte, length byte and value. Each early return leaves candidate false, so
// input cut off inside its pairs goes to the ordinary decoder, whose reader supplies the status.
EnvelopeScan scan_envelope(const uint8_t* data, size_t length) {
  EnvelopeScan s;
  if (length < 4) return s;
  uint32_t count = (uint32_t)(data[0] | (data[1] << 8));
  if (count < 1 || count > KWIX_MAX_META_PAIRS) return s;
  bool file_type_1 = false;
  size_t at = 2;
  for (uint32_t i = 0; i < count; ++i) {
    // The offset never passes the length, so the subtraction cannot wrap.
    if (length - at < 2) return s;
    uint8_t key = data[at], len = data[at + 1];
    if (length - at - 2 < len) return s;
    const uint8_t* value = data + at + 2;
    at += 2 + (size_t)len;
    if (key == KWIX_KEY_META_FILE_TYPE && len == 1 && value[0] == 1) file_type_1 = true;
    if (key == KWIX_KEY_ENVELOPE_HEADER) {
      ++s.headers;
      if (len == KWIX_ENVELOPE_HEADER_LENGTH && std::memcmp(value, KWIX_ENVELOPE_HEADER_MAGIC, 4) == 0)
        s.header = value;
      else
        s.malformed = true;
    } else if (key == KWIX_KEY_ENVELOPE_CHUNK) {
      ++s.chunks;
      // The length must exceed the magic: "OBD1z" adds one byte to the total, while a bare "OBD1"
      // makes the envelope malformed.
      if (len > KWIX_ENVELOPE_MAGIC_LENGTH && std::memcmp(value, KWIX_ENVELOPE_CHUNK_MAGIC, 4) == 0)
        s.chunk_bytes += len - KWIX_ENVELOPE_MAGIC_LENGTH;
      else
        s.malformed = true;
    }
  }
  bool body = length - at >= 3 && data[at] == KWIX_FS && data[at + 1] == KWIX_FS && data[at + 2] == KWIX_STX;
  s.candidate = file_type_1 && (s.headers + s.chunks) > 0 && body;
  return s;
}

// Joins the chunk data in pair order; the walk already proved every pair fits.
uint8_t* join_chunks(const uint8_t* data, size_t length, uint64_t total, KwixArena* arena) {
  // The total is the sum the scan made with the same length rule, so the pairs fill the buffer
  // exactly; the checks on `put` hold the two walks to that agreement.
  uint8_t* out = (uint8_t*)kwix_arena_alloc(arena, (size_t)total);
  if (!out) return nullptr;
  uint32_t count = (uint32_t)(data[0] | (data[1] << 8));
  size_t at = 2, put = 0;
  for (uint32_t i = 0; i < count && at + 2 <= length; ++i) {
    uint8_t key = data[at], len = data[at + 1];
    const uint8_t* value = data + at + 2;
    if (key == KWIX_KEY_ENVELOPE_CHUNK && len > KWIX_ENVELOPE_MAGIC_LENGTH) {
      size_t n = len - KWIX_ENVELOPE_MAGIC_LENGTH;
      if (put + n > total) return nullptr;
      std::memcpy(out + put, value + KWIX_ENVELOPE_MAGIC_LENGTH, n);
      put += n;
    }
    at += 2 + (size_t)len;
  }
  return put == total ? out : nullptr;
}

// An inner document replaces the outer one only if it is v1 with parsed styles and text, and
// parsed resources when it has them. A content hash may be absent, but one that is present must
// match.
bool inner_acceptable(const KwixDocument& inner) {
  if (inner.version != KWIX_VERSION_V1 || !inner.styles_parsed || !inner.text_parsed) return false;
  if (inner.resources_raw.length > 0 && !inner.resources_parsed) return false;
  int verdict = -1;
  KwixStatus st = kwix_content_hash_check(&inner.meta, inner.styles_raw.data, (size_t)inner.styles_raw.length,
                                          inner.text_raw.data, (size_t)inner.text_raw.length, inner.resources_raw.data,
                                          (size_t)inner.resources_raw.length, &verdict);
  return st == KWIX_OK && (verdict == KWIX_HASH_MATCH || verdict == KWIX_HASH_ABSENT);
}

}  // namespace

KwixStatus kwix_decode_document(const void* data, size_t length, const int32_t* mode, KwixDocument* doc,
                                KwixArena* arena) {
  if (!doc) return KWIX_BAD_ARGUMENT;
  std::memset(doc, 0, sizeof(*doc));
  if (!data || !arena) {
    doc->status = KWIX_BAD_ARGUMENT;
    doc->message = "null argument";
    return KWIX_BAD_ARGUMENT;
  }
  KwixReadResult read;
  KwixStatus st = kwix_read_document(data, length, arena, mode, &read);
  if (st != KWIX_OK) {
    doc->status = st;
    doc->error_offset = read.error_offset;
    doc->message = read.message;
    return st;
  }
  doc->version = read.version;
  doc->meta = read.meta;
  doc->compression = read.compression;
  doc->version_byte = read.version_byte;
  // The styles and text of a compressed document already live in the arena
  // (in the inflated blob): they are kept there rather than copied again.
  // The text of a v1 document is copied by its parse below, which reads
  // the bytes once for both; until then `text_source` holds them.
  const uint8_t* text_source = nullptr;
  // Both conditions are needed: a document with compression 1 but no version reads as v0, and its
  // sections still lie in the caller's input.
  if (read.compression == KWIX_COMPRESSION_ZLIB && read.version == KWIX_VERSION_V1) {
    doc->styles_raw = read.styles;
    doc->text_raw = read.text;
  } else if ((st = copy_section(arena, read.styles, &doc->styles_raw)) != KWIX_OK ||
             (st = copy_section(arena, read.text, &doc->text_raw, read.version == KWIX_VERSION_V1)) != KWIX_OK) {
    doc->status = st;
    doc->message = st == KWIX_OOM ? "section alloc" : "section slice";
    return st;
  } else if (read.version == KWIX_VERSION_V1 && doc->text_raw.length > 0) {
    text_source = read.text.data;
  }
  if ((st = copy_section(arena, read.resources, &doc->resources_raw)) != KWIX_OK) {
    // The text parse that would fill the deferred copy is not reached on this path, so the bytes
    // are copied here; otherwise the failed record would expose unwritten memory.
    if (text_source) std::memcpy((uint8_t*)doc->text_raw.data, text_source, (size_t)doc->text_raw.length);
    doc->status = st;
    doc->message = st == KWIX_OOM ? "section alloc" : "section slice";
    return st;
  }

  if (doc->styles_raw.length > 0 &&
      kwix_styles_parse(doc->styles_raw.data, (size_t)doc->styles_raw.length, arena, &doc->styles) == KWIX_OK)
    doc->styles_parsed = 1;

  if (doc->text_raw.length > 0) {
    if (doc->version == KWIX_VERSION_V1) {
      // Without parsed styles every style index is out of range.
      KwixStyles empty;
      // A zeroed record has no styles, so a text that uses none can still parse after the styles
      // failed.
      std::memset(&empty, 0, sizeof(empty));
      const KwixStyles* against = doc->styles_parsed ? &doc->styles : &empty;
      const KwixStatus parsed =
          text_source ? kwix_text_parse_copy(text_source, (uint8_t*)doc->text_raw.data, (size_t)doc->text_raw.length,
                                             against, arena, &doc->text)
                      : kwix_text_parse(doc->text_raw.data, (size_t)doc->text_raw.length, against, arena, &doc->text);
      if (parsed == KWIX_OK) doc->text_parsed = 1;
    } else if (doc->version == KWIX_VERSION_V0) {
      // One run over the whole body, its STX included.
      KwixTextItem* item = (KwixTextItem*)kwix_arena_alloc_zeroed(arena, 1, sizeof(KwixTextItem));
      // A failed allocation here only leaves text_parsed at 0; the decode still succeeds with the
      // raw text in place.
      if (item) {
        item->type = KWIX_ITEM_RUN;
        item->data = doc->text_raw;
        doc->text.items = item;
        doc->text.count = 1;
        doc->text.capacity = 1;
        doc->text_parsed = 1;
      }
    }
  }

  if (doc->resources_raw.length > 0 && kwix_resources_parse(doc->resources_raw.data, (size_t)doc->resources_raw.length,
                                                            arena, &doc->resources) == KWIX_OK)
    doc->resources_parsed = 1;

  doc->status = KWIX_OK;
  return KWIX_OK;
}

KwixStatus kwix_decode(const void* data, size_t length, const int32_t* mode, KwixDocument* doc, KwixArena* arena) {
  if (!data || !doc || !arena) {
    if (doc) {
      std::memset(doc, 0, sizeof(*doc));
      doc->status = KWIX_BAD_ARGUMENT;
      doc->message = "null argument";
    }
    return KWIX_BAD_ARGUMENT;
  }
  const uint8_t* bytes = (const uint8_t*)data;
  EnvelopeScan scan = scan_envelope(bytes, length);
  if (!scan.candidate) return kwix_decode_document(data, length, mode, doc, arena);

  KwixDocument outer;
  KwixStatus st = kwix_decode_document(data, length, mode, &outer, arena);
  // A failed outer decode is reported as it stands, and an outer that is not v0 is returned as an
  // ordinary document.
  if (st != KWIX_OK || outer.version != KWIX_VERSION_V0) {
    *doc = outer;
    return st;
  }

  bool usable = !scan.malformed && scan.chunk_bytes > 0 && scan.headers <= 1 && length <= KWIX_ENVELOPE_MAX_BYTES;
  if (usable) {
    // The join buffer lives in the arena, so whatever the inner record points to in it lasts as
    // long as the arena.
    uint8_t* inner = join_chunks(bytes, length, scan.chunk_bytes, arena);
    if (!inner) {
      std::memset(doc, 0, sizeof(*doc));
      doc->status = KWIX_OOM;
      doc->message = "envelope join";
      return KWIX_OOM;
    }
    if (scan.header) {
      uint8_t digest[32];
      // The header value is 4 bytes of magic, 4 of length and 32 of digest, hence the offsets 4
      // and 8. The cheap length comparison runs before the hash.
      usable = le32(scan.header + 4) == scan.chunk_bytes &&
               kwix_sha256(inner, (size_t)scan.chunk_bytes, digest) == KWIX_OK &&
               std::memcmp(digest, scan.header + 8, 32) == 0;
    }
    if (usable) {
      KwixDocument decoded;
      // Calls the plain decoder rather than kwix_decode, so an envelope inside an envelope is not
      // unwrapped.
      if (kwix_decode_document(inner, (size_t)scan.chunk_bytes, mode, &decoded, arena) == KWIX_OK &&
          inner_acceptable(decoded)) {
        *doc = decoded;
        doc->from_envelope = 1;
        if (outer.text_raw.length > 0) {
          doc->outer_body.data = outer.text_raw.data + 1;
          doc->outer_body.length = outer.text_raw.length - 1;
        }
        return KWIX_OK;
      }
    }
  }

  // Outer projection: the plain body, whatever the outer claimed its format to be.
  *doc = outer;
  doc->outer_projection = 1;
  // Redirects the value pointer of each matching pair to a static byte instead of writing through
  // it, which leaves the caller's input unchanged. A document without such a pair does not gain
  // one.
  for (uint32_t i = 0; i < doc->meta.count; ++i) {
    if (doc->meta.pairs[i].key == KWIX_KEY_BODY_FORMAT) {
      doc->meta.pairs[i].value = kPlainBodyFormat;
      doc->meta.pairs[i].length = 1;
    }
  }
  return KWIX_OK;
}
