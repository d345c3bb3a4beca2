// The KWIX container's common head: the meta section of key/value pairs that
// opens every document (subject, recipients, dates, flags, the version gates),
// the separator bytes of the format and the getters over parsed pairs.
// Every multi-byte integer of the format is little-endian. Pair values point
// into the parsed bytes, which must outlive the result; arrays live in the
// caller's arena.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kwix/kwix_arena.h"
#include "kwix/kwix_cursor.h"
#include "kwix/kwix_status.h"

// Separator bytes (on the wire).
enum : uint8_t {
  KWIX_STX = 0x02,  // start of the text
  KWIX_ETX = 0x03,  // end of the text
  KWIX_FS = 0x1C,   // section separator
  KWIX_GS = 0x1D,   // style sub-table separator
  KWIX_RS = 0x1E,   // next table row
  KWIX_US = 0x1F,   // next cell or item
};

// Layouts, also the document's version number.
enum : int { KWIX_VERSION_V0 = 0, KWIX_VERSION_V1 = 1, KWIX_VERSION_META_ONLY = 2 };
const char* kwix_version_name(int version);  // "v0", "v1", "meta_only", else "unknown"

// Pair count limit of the meta section (on the wire).
enum { KWIX_MAX_META_PAIRS = 4096 };

// Meta keys (on the wire; the key byte of each pair).
enum : uint8_t {
  KWIX_KEY_META_FILE_TYPE = 0,
  KWIX_KEY_GUID = 1,
  KWIX_KEY_SUBJECT = 2,
  KWIX_KEY_ATTACHMENT_NAME = 3,
  KWIX_KEY_TOTAL_PAGES = 4,
  KWIX_KEY_PAGE_HASH = 5,
  KWIX_KEY_ATTACH_COUNT = 12,
  KWIX_KEY_TO = 13,
  KWIX_KEY_CC = 14,
  KWIX_KEY_FROM = 19,
  KWIX_KEY_TIMESTAMP = 25,
  KWIX_KEY_VERSION = 30,
  KWIX_KEY_COMPRESSION = 31,
  KWIX_KEY_DEFAULT_STYLE_SET = 32,
  KWIX_KEY_EOF_FLAG = 33,
  KWIX_KEY_RETIRED_34 = 34,
  KWIX_KEY_AI_SUMMARY = 35,
  KWIX_KEY_PREVIEW = 36,
  KWIX_KEY_SUBJECT_STYLE_ID = 37,
  KWIX_KEY_SEMANTIC_MODEL = 38,
  KWIX_KEY_SEMANTIC_FLAGS = 39,
  KWIX_KEY_TEXT_OFFSET = 40,
  KWIX_KEY_TIMESTAMP64 = 41,
  KWIX_KEY_REQUIRED_FEATURES = 42,
  KWIX_KEY_OPTIONAL_FEATURES = 43,
  KWIX_KEY_CONTENT_LANGUAGE = 44,
  KWIX_KEY_CONTENT_HASH = 45,
  KWIX_KEY_BODY_FORMAT = 46,
  KWIX_KEY_SHARED_SECRET = 47,
  KWIX_KEY_ENVELOPE_HEADER = 198,  // unknown to the meta parser
  KWIX_KEY_ENVELOPE_CHUNK = 199,   // unknown to the meta parser
  KWIX_KEY_ANN_FIRST = 200,        // local annotations: 200 .. 219
  KWIX_KEY_ANN_VERIFIED_SENDER = 200,
  KWIX_KEY_ANN_VERIFIED_TIMESTAMP = 201,
  KWIX_KEY_ANN_TELL_TYPE = 202,
  KWIX_KEY_ANN_VERIFICATION_STATUS = 203,
  KWIX_KEY_ANN_TOTAL_FILE_SIZE = 204,
  KWIX_KEY_ANN_LOCKER_CODE = 205,
  KWIX_KEY_ANN_SERVER_ENTRY = 206,
  KWIX_KEY_ANN_MANIFEST_ENTRY = 207,
  KWIX_KEY_ANN_WRITE_TIME = 208,
  KWIX_KEY_ANN_LAST = 219,
};

// Compression values (meta key 31, on the wire).
enum : uint8_t { KWIX_COMPRESSION_NONE = 0, KWIX_COMPRESSION_ZLIB = 1 };

// BodyFormat values (meta key 46, on the wire).
enum : uint8_t { KWIX_BODY_NATIVE = 0, KWIX_BODY_PLAIN = 1, KWIX_BODY_MARKDOWN = 2, KWIX_BODY_HTML = 3 };

// RequiredFeatures / OptionalFeatures bits (on the wire). A reader of this
// version supports bits 0 to 11.
enum : uint32_t {
  KWIX_FEATURE_STYLES = 0x001,
  KWIX_FEATURE_IMAGES = 0x002,
  KWIX_FEATURE_TABLES = 0x004,
  KWIX_FEATURE_NAVIGATION = 0x008,
  KWIX_FEATURE_EMBEDDED_FONTS = 0x010,
  KWIX_FEATURE_FONT_EFFECTS = 0x020,
  KWIX_FEATURE_FRAMES = 0x040,
  KWIX_FEATURE_AI_PROMPTS = 0x080,
  KWIX_FEATURE_STYLE_TIER2 = 0x400,
  KWIX_FEATURE_WIDE_LAYOUT = 0x800,
  KWIX_FEATURES_SUPPORTED = 0xFFF,
};

// Meta parse modes.
enum : int32_t { KWIX_META_MODE_WIRE = 0, KWIX_META_MODE_LOCAL = 1 };

struct KwixMetaPair {
  uint8_t key;
  const uint8_t* value;  // into the parsed bytes
  uint64_t length;       // 0 .. 255
};

struct KwixMetaResult {
  KwixMetaPair* pairs;  // wire order
  uint32_t count;
  uint32_t pair_capacity;
  uint64_t consumed;  // bytes of the meta section
  KwixMetaPair* annotations;
  uint32_t annotation_count;
  uint32_t annotation_capacity;
  KwixWarnings warnings;
  uint8_t* unknown_keys;  // one per unknown pair, wire order
  uint32_t unknown_count;
  uint32_t unknown_capacity;
  int32_t mode;
  KwixStatus status;
  uint64_t error_offset;
  const char* message;  // static text naming the failing field, or null
};

// Parse
// Parses the meta section at the start of `data` into a cleared result. The
// mode is read through `mode` (null: wire mode, annotation keys set aside).
KwixStatus kwix_meta_parse(const void* data, size_t length, KwixArena* arena, const int32_t* mode,
                           KwixMetaResult* result);
KwixStatus kwix_meta_parse_wire(const void* data, size_t length, KwixArena* arena, KwixMetaResult* result);

// Key table
// KWIX_OK when the value suits the key, KWIX_BAD_META when not, KWIX_KEY_RETIRED
// for key 34; keys without a rule pass.
KwixStatus kwix_meta_value_check(uint8_t key, const uint8_t* value, size_t length);
int kwix_meta_key_repeatable(uint8_t key);
const char* kwix_meta_key_name(int key);  // "unknown" for keys without a name

// Getters over parsed pairs. Each answers a status: KWIX_BAD_ARGUMENT for null
// arguments; KWIX_BAD_META with present = 1 when the key is there with a value
// of the wrong length; an absent key gives KWIX_OK, present 0 and a zero value.
uint32_t kwix_meta_count(const KwixMetaResult* meta, uint8_t key);
KwixStatus kwix_meta_find(const KwixMetaResult* meta, uint8_t key, KwixSlice* value, int32_t* present);
KwixStatus kwix_meta_find_nth(const KwixMetaResult* meta, uint8_t key, uint32_t n, KwixSlice* value, int32_t* present);
KwixStatus kwix_meta_version(const KwixMetaResult* meta, uint8_t* value, int32_t* present);
KwixStatus kwix_meta_compression(const KwixMetaResult* meta, uint8_t* value, int32_t* present);
KwixStatus kwix_meta_default_style_set(const KwixMetaResult* meta, uint8_t* value, int32_t* present);
KwixStatus kwix_meta_eof_flag(const KwixMetaResult* meta, uint8_t* value, int32_t* present);
KwixStatus kwix_meta_subject(const KwixMetaResult* meta, KwixSlice* value, int32_t* present);
KwixStatus kwix_meta_ai_summary(const KwixMetaResult* meta, KwixSlice* value, int32_t* present);
KwixStatus kwix_meta_preview(const KwixMetaResult* meta, KwixSlice* value, int32_t* present);
KwixStatus kwix_meta_content_hash(const KwixMetaResult* meta, KwixSlice* value, int32_t* present);
// KWIX_BAD_META also when a Compression pair is there whose value is not a
// single 0 byte.
KwixStatus kwix_meta_text_offset(const KwixMetaResult* meta, uint32_t* value, int32_t* present);
// key must be 42 or 43 (else KWIX_BAD_ARGUMENT); 1 to 4 bytes little-endian
// (else KWIX_BAD_META).
KwixStatus kwix_meta_features(const KwixMetaResult* meta, uint8_t key, uint32_t* value, int32_t* present);

// Text helper
// Length of the longest prefix of `text` ending on a whole UTF-8 character and
// at most 255 bytes; copies it into `out` when `out_size` holds it.
size_t kwix_utf8_prefix(const void* text, size_t length, void* out, size_t out_size);
