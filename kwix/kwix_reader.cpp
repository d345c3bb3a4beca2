/*
 * Cuts a document into its sections. The meta section is parsed first and decides what follows:
 * version and required features are gates, the meta-only flag ends the read, and version and
 * compression pick the layout. One cursor then moves forward through the bytes, and a step that
 * fails returns at once with a status, an offset and a message. Slices are filled in as their
 * sections are met, so after a failure earlier ones may already be set; check the status before
 * using them.
 */
#include "kwix/kwix_reader.h"

#include <cstring>

#include "kwix/kwix_compress.h"
#include "kwix/kwix_resources.h"

const char* const KWIX_MSG_NEWER_VERSION = "This message needs a newer Ombrix version. Original content is preserved.";
const char* const KWIX_MSG_NEWER_FEATURES = "This message requires features available in a newer Ombrix version.";

namespace {

// One FS-led section: FS, u32 length (at most `limit`), the bytes.
KwixStatus read_section(KwixCursor* c, uint64_t limit, KwixReadResult* r, const char* message, KwixSlice* out,
                        uint64_t* data_offset, uint64_t* length_offset) {
  uint64_t at = kwix_cursor_offset(c);
  KwixStatus st = kwix_cursor_expect(c, KWIX_FS);
  if (st != KWIX_OK) return kwix_fail(r, st, at, message);
  at = kwix_cursor_offset(c);
  uint32_t len = 0;
  if ((st = kwix_cursor_u32(c, &len)) != KWIX_OK) return kwix_fail(r, st, at, message);
  // Tested before the remaining bytes, so a length over the limit reports KWIX_LIMIT_EXCEEDED even
  // if it also runs past the end.
  if (len > limit) return kwix_fail(r, KWIX_LIMIT_EXCEEDED, at, message);
  if (len > kwix_cursor_remaining(c)) return kwix_fail(r, KWIX_BAD_LENGTH, at, message);
  if (length_offset) *length_offset = at;
  if (data_offset) *data_offset = kwix_cursor_offset(c);
  if ((st = kwix_cursor_slice(c, len, out)) != KWIX_OK) return kwix_fail(r, st, at, message);
  return KWIX_OK;
}

}  // namespace

// A record is one FS byte, one id byte, a four-byte length and the payload, so a 3-byte payload
// makes a record of 9 bytes. The id is read but not compared with anything: a well-formed record
// is stepped over and counts as unknown.
KwixStatus kwix_extensions_parse(KwixCursor* c, KwixReadResult* r, KwixArena* arena, uint32_t warning_capacity) {
  if (!c || !r || !arena) return KWIX_BAD_ARGUMENT;
  uint32_t cap = warning_capacity < KWIX_MAX_WARNINGS ? warning_capacity : (uint32_t)KWIX_MAX_WARNINGS;
  while (!kwix_cursor_at_end(c)) {
    uint64_t at = kwix_cursor_offset(c);
    uint8_t b = 0, id = 0;
    uint32_t len = 0;
    // The loop condition leaves at least one byte, so this read needs no check.
    kwix_cursor_u8(c, &b);
    if (b != KWIX_FS) return kwix_fail(r, KWIX_BAD_SECTION, at, "trailing garbage (expected FS or EOF)");
    if (kwix_cursor_u8(c, &id) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, at + 1, "extension id");
    if (kwix_cursor_u32(c, &len) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, at + 2, "extension len");
    if (len > kwix_cursor_remaining(c)) return kwix_fail(r, KWIX_BAD_LENGTH, at + 2, "extension overrun");
    kwix_cursor_skip(c, len);
    // In a full document read the list already holds the meta warnings, and these use up the
    // capacity too. Once it is reached, further records are still checked and skipped but no
    // longer listed.
    if (r->warnings.count < cap && kwix_warnings_add(&r->warnings, arena, KWIX_WARN_UNKNOWN_EXTENSION) != KWIX_OK)
      return kwix_fail(r, KWIX_OOM, at, "warn alloc");
  }
  return KWIX_OK;
}

KwixStatus kwix_read_document(const void* data, size_t length, KwixArena* arena, const int32_t* mode,
                              KwixReadResult* r) {
  if (const KwixStatus begun = kwix_parse_begin(r, data, arena); begun != KWIX_OK) return begun;

  // 1-2. Meta section and its warnings.
  KwixStatus st = kwix_meta_parse(data, length, arena, mode, &r->meta);
  if (st != KWIX_OK) return kwix_fail(r, st, r->meta.error_offset, r->meta.message);
  for (uint32_t i = 0; i < r->meta.warnings.count; ++i)
    if (kwix_warnings_add(&r->warnings, arena, r->meta.warnings.codes[i]) != KWIX_OK)
      return kwix_fail(r, KWIX_OOM, 0, "warn alloc");

  // 3. Step over the meta bytes.
  KwixCursor c;
  kwix_cursor_init(&c, data, length, 0);
  uint64_t meta_length = r->meta.consumed;
  if (kwix_cursor_skip(&c, meta_length) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, 0, "meta slice");

  // 4-6. Version gates.
  uint8_t version = 0, eof = 0, compression = 0;
  int32_t present = 0;
  // `present` is not looked at here: an absent value counts as 0, so a document without a version
  // pair goes down the version 0 path.
  if ((st = kwix_meta_version(&r->meta, &version, &present)) != KWIX_OK) return kwix_fail(r, st, 0, "version getter");
  if ((st = kwix_meta_eof_flag(&r->meta, &eof, &present)) != KWIX_OK) return kwix_fail(r, st, 0, "meta_only getter");
  if ((st = kwix_meta_compression(&r->meta, &compression, &present)) != KWIX_OK)
    return kwix_fail(r, st, 0, "compression getter");
  r->compression = compression;
  r->version_byte = version;
  // This has to come before any section is read, since a newer version may arrange its bytes
  // differently. The reported offset is the first byte after the meta section.
  if (version > KWIX_VERSION_V1) return kwix_fail(r, KWIX_UNSUPPORTED_VERSION, meta_length, KWIX_MSG_NEWER_VERSION);
  uint32_t features = 0;
  if ((st = kwix_meta_features(&r->meta, KWIX_KEY_REQUIRED_FEATURES, &features, &present)) != KWIX_OK)
    return kwix_fail(r, st, 0, "required features");
  if (features & ~(uint32_t)KWIX_FEATURES_SUPPORTED)
    return kwix_fail(r, KWIX_UNSUPPORTED_FEATURE, meta_length, KWIX_MSG_NEWER_FEATURES);

  // 7. Meta-only.
  if (eof == 1) {
    r->version = KWIX_VERSION_META_ONLY;
    if (!kwix_cursor_at_end(&c))
      return kwix_fail(r, KWIX_BAD_SECTION, meta_length, "meta-only document has trailing bytes");
    r->status = KWIX_OK;
    return KWIX_OK;
  }

  // 8. Compression values this version cannot read.
  if (compression >= 2 && compression <= 5)
    return kwix_fail(r, KWIX_UNSUPPORTED_COMPRESSION, 0, "compression codec not implemented");
  if (compression >= 6) return kwix_fail(r, KWIX_BAD_META, 0, "reserved compression value");

  if (version == KWIX_VERSION_V1) {
    // 9. v1.
    r->version = KWIX_VERSION_V1;
    if (compression == KWIX_COMPRESSION_ZLIB) {
      uint64_t at = kwix_cursor_offset(&c);
      uint8_t b = 0;
      if (kwix_cursor_u8(&c, &b) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, at, "compressed FS");
      if (b != KWIX_FS) return kwix_fail(r, KWIX_BAD_SECTION, at, "expected FS before blob");
      at = kwix_cursor_offset(&c);
      if ((st = kwix_cursor_u32(&c, &r->comp_length)) != KWIX_OK) return kwix_fail(r, st, at, "CompLen");
      uint64_t dl_at = kwix_cursor_offset(&c);
      if ((st = kwix_cursor_u32(&c, &r->decomp_length)) != KWIX_OK) return kwix_fail(r, st, dl_at, "DecompLen");
      // Tested before inflating, so a declared size over the cap costs no decompression work.
      if (r->decomp_length > KWIX_DECOMP_MAX_BYTES) return kwix_fail(r, KWIX_LIMIT_EXCEEDED, dl_at, "DecompLen cap");
      if (r->comp_length > kwix_cursor_remaining(&c)) return kwix_fail(r, KWIX_BAD_LENGTH, at, "CompLen overrun");
      uint64_t blob_at = kwix_cursor_offset(&c);
      KwixSlice blob;
      if ((st = kwix_cursor_slice(&c, r->comp_length, &blob)) != KWIX_OK)
        return kwix_fail(r, st, blob_at, "compressed blob");
      const uint8_t* inflated = nullptr;
      uint64_t inflated_length = 0;
      st = kwix_zlib_inflate(blob.data, blob.length, r->decomp_length, arena, &inflated, &inflated_length);
      if (st != KWIX_OK) return kwix_fail(r, st, blob_at, "zlib inflate");
      // Positions inside the inflated bytes have no place in the input, so a failure here points
      // at the start of the compressed blob.
      if ((st = kwix_blob_split(inflated, inflated_length, &r->styles, &r->text)) != KWIX_OK)
        return kwix_fail(r, st, blob_at, "styles+text blob");
    } else {
      // Styles come before text and both must be there, even if their length is 0. read_section
      // has already recorded the failure, so only the status is passed on.
      if (read_section(&c, KWIX_SECTION_MAX_BYTES, r, "styles section", &r->styles, &r->styles_offset,
                       &r->styles_length_offset) != KWIX_OK)
        return r->status;
      if (read_section(&c, KWIX_SECTION_MAX_BYTES, r, "text section", &r->text, &r->text_offset,
                       &r->text_length_offset) != KWIX_OK)
        return r->status;
    }
    // A document may end after its text. Once anything follows, it must be a resources section,
    // and after that the logic slot is required as well.
    if (kwix_cursor_at_end(&c)) {
      r->status = KWIX_OK;
      return KWIX_OK;
    }
    if (read_section(&c, KWIX_RESOURCES_MAX_BYTES, r, "resources section", &r->resources, &r->resources_offset,
                     &r->resources_length_offset) != KWIX_OK)
      return r->status;
    if (kwix_cursor_at_end(&c))
      return kwix_fail(r, KWIX_BAD_SECTION, kwix_cursor_offset(&c), "Logic slot required after Resources");
    uint64_t at = kwix_cursor_offset(&c);
    if ((st = kwix_cursor_expect(&c, KWIX_FS)) != KWIX_OK) return kwix_fail(r, st, at, "logic section");
    at = kwix_cursor_offset(&c);
    uint32_t logic_length = 0;
    if ((st = kwix_cursor_u32(&c, &logic_length)) != KWIX_OK) return kwix_fail(r, st, at, "logic section");
    if (logic_length > KWIX_SECTION_MAX_BYTES) return kwix_fail(r, KWIX_LIMIT_EXCEEDED, at, "logic section");
    // Only 0 is accepted: a length of 1 is refused here, while one over the section limit was
    // already refused above.
    if (logic_length != 0) return kwix_fail(r, KWIX_NONZERO_LOGIC, at, "nonzero LogicLen (Phase III fence)");
    r->logic_length_offset = at;
    r->logic_offset = kwix_cursor_offset(&c);
    // Marks the place of the empty slot. Without extensions this is the end of the input, so the
    // pointer must not be read through.
    r->logic.data = c.pos;
    r->logic.length = 0;
    if (kwix_extensions_parse(&c, r, arena, KWIX_MAX_WARNINGS) != KWIX_OK) return r->status;
    r->status = KWIX_OK;
    return KWIX_OK;
  }

  // 10. v0: FS FS STX and the text to the end, from its STX.
  r->version = KWIX_VERSION_V0;
  uint64_t at = kwix_cursor_offset(&c);
  uint8_t b = 0;
  if (kwix_cursor_u8(&c, &b) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, at, "v0 first FS");
  if (b != KWIX_FS) return kwix_fail(r, KWIX_BAD_SECTION, at, "v0 expected FS after meta");
  if (kwix_cursor_u8(&c, &b) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, at + 1, "v0 second FS");
  if (b != KWIX_FS) return kwix_fail(r, KWIX_BAD_SECTION, at + 1, "v0 expected empty styles FS");
  if (kwix_cursor_u8(&c, &b) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, at + 2, "v0 STX");
  if (b != KWIX_STX) return kwix_fail(r, KWIX_BAD_SECTION, at + 2, "v0 expected STX");
  // The STX was read only to check it; stepping back makes it the first byte of the text. After 10
  // meta bytes the two FS are at 10 and 11, the STX is at 12, and text_offset becomes 12.
  if (kwix_cursor_unget(&c, 1) != KWIX_OK) return kwix_fail(r, KWIX_BAD_ARGUMENT, at + 2, "v0 unget STX");
  r->text_offset = kwix_cursor_offset(&c);
  // Version 0 text has no length field and takes all the bytes that are left, so no section can
  // follow it.
  if (kwix_cursor_slice(&c, kwix_cursor_remaining(&c), &r->text) != KWIX_OK)
    return kwix_fail(r, KWIX_TRUNCATED, at + 2, "v0 text body");
  r->status = KWIX_OK;
  return KWIX_OK;
}

KwixStatus kwix_read_document_wire(const void* data, size_t length, KwixArena* arena, KwixReadResult* result) {
  return kwix_read_document(data, length, arena, nullptr, result);
}
