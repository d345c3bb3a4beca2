/*
 * Turns the meta section's bytes into arrays of key/value pairs and answers questions about them.
 * kwix_meta_parse reads a count and then key, length and value for each pair, checks the value
 * against its key, and files the pair as kept, annotation or unknown. Rules that involve several
 * keys run after the loop, through the same getters that callers use. Those getters share
 * begin_lookup, which clears the outputs and scans the pairs in wire order, so a lookup costs time
 * in proportion to the number of pairs. Annotations set aside in wire mode are invisible to them.
 */
#include "kwix/kwix_meta.h"

#include <cstring>

namespace {

// Both ends are included, so the range also takes in 209 to 219, which have no name. Keys 198 and
// 199 fall outside and are handled as unknown.
bool is_annotation(uint8_t key) { return key >= KWIX_KEY_ANN_FIRST && key <= KWIX_KEY_ANN_LAST; }

// Keys the codec knows outside the annotation range.
bool is_known(uint8_t key) {
  // The range 30 to 47 takes in the retired key 34, so the parser has to reject that key before it
  // asks here.
  return key <= 5 || key == 12 || key == 13 || key == 14 || key == 19 || key == 25 || (key >= 30 && key <= 47);
}

// Array, count and capacity belong together and must come from the same list. The pointer is
// replaced because growing may give a new block, and it is left alone when growing fails.
KwixStatus append_pair(KwixArena* arena, KwixMetaPair** array, uint32_t* count, uint32_t* capacity,
                       const KwixMetaPair& pair) {
  KwixMetaPair* grown = (KwixMetaPair*)kwix_arena_grow(arena, *array, *count, capacity, sizeof(KwixMetaPair), 8);
  if (!grown) return KWIX_OOM;
  *array = grown;
  (*array)[(*count)++] = pair;
  return KWIX_OK;
}

// Counts matches down from n, which starts at 0. With keys 13, 2, 13 and n = 1, the first pair
// lowers n to 0 and the third is returned. The caller must have ruled out a null meta.
const KwixMetaPair* find_nth(const KwixMetaResult* meta, uint8_t key, uint32_t n) {
  for (uint32_t i = 0; i < meta->count; ++i) {
    if (meta->pairs[i].key != key) continue;
    if (n == 0) return &meta->pairs[i];
    --n;
  }
  return nullptr;
}

// The start of every lookup: checks the arguments, clears *value and
// *present, and finds the `n`th pair with `key` (*pair null when there is none).
template <typename T>
KwixStatus begin_lookup(const KwixMetaResult* meta, uint8_t key, uint32_t n, T* value, int32_t* present,
                        const KwixMetaPair** pair) {
  *pair = nullptr;
  if (!meta || !value || !present) return KWIX_BAD_ARGUMENT;
  *value = T{};
  *present = 0;
  *pair = find_nth(meta, key, n);
  // An absent key is no error. Callers tell it from a hit by the null *pair, so they have to test
  // both.
  return KWIX_OK;
}

KwixStatus get_byte(const KwixMetaResult* meta, uint8_t key, uint8_t* value, int32_t* present) {
  const KwixMetaPair* p = nullptr;
  const KwixStatus st = begin_lookup(meta, key, 0, value, present, &p);
  // Leaves on a bad argument and on an absent key alike; the outputs are already cleared in the
  // second case.
  if (st != KWIX_OK || !p) return st;
  *present = 1;
  // *present is set before this test, so a caller can tell a malformed value from a missing one.
  // *value stays 0.
  if (p->length != 1 || !p->value) return KWIX_BAD_META;
  *value = p->value[0];
  return KWIX_OK;
}

}  // namespace

const char* kwix_version_name(int version) {
  // The version number is the index, so the order must follow the enum.
  static const char* const kNames[] = {"v0", "v1", "meta_only"};  // KWIX_VERSION_V0 .. KWIX_VERSION_META_ONLY
  return kwix_name_at(kNames, version);
}

// Takes an int, so numbers beyond a byte also end in the default. Annotation keys 209 to 219 are
// accepted by the parser but get "unknown" here.
const char* kwix_meta_key_name(int key) {
  switch (key) {
    case 0:
      return "MetaFileType";
    case 1:
      return "GUID";
    case 2:
      return "Subject";
    case 3:
      return "AttachmentName";
    case 4:
      return "TotalPages";
    case 5:
      return "PageHash";
    case 12:
      return "AttachCount";
    case 13:
      return "To";
    case 14:
      return "CC";
    case 19:
      return "From";
    case 25:
      return "Timestamp";
    case 30:
      return "Version";
    case 31:
      return "Compression";
    case 32:
      return "DefaultStyleSet";
    case 33:
      return "EofFlag";
    case 34:
      return "Retired34";
    case 35:
      return "AiSummary";
    case 36:
      return "Preview";
    case 37:
      return "SubjectStyleId";
    case 38:
      return "SemanticModel";
    case 39:
      return "SemanticFlags";
    case 40:
      return "TextOffset";
    case 41:
      return "Timestamp64";
    case 42:
      return "RequiredFeatures";
    case 43:
      return "OptionalFeatures";
    case 44:
      return "ContentLanguage";
    case 45:
      return "ContentHash";
    case 46:
      return "BodyFormat";
    case 47:
      return "SharedSecret";
    case 200:
      return "AnnVerifiedSender";
    case 201:
      return "AnnVerifiedTimestamp";
    case 202:
      return "AnnTellType";
    case 203:
      return "AnnVerificationStatus";
    case 204:
      return "AnnTotalFileSize";
    case 205:
      return "AnnLockerCode";
    case 206:
      return "AnnServerEntry";
    case 207:
      return "AnnManifestEntry";
    case 208:
      return "AnnWriteTime";
    default:
      return "unknown";
  }
}

// Decides which keys escape the parser's once-only rule. A new key is single unless it is listed.
// Unknown keys, and annotations set aside in wire mode, are not held to that rule.
int kwix_meta_key_repeatable(uint8_t key) {
  switch (key) {
    case KWIX_KEY_ATTACHMENT_NAME:
    case KWIX_KEY_TOTAL_PAGES:
    case KWIX_KEY_PAGE_HASH:
    case KWIX_KEY_TO:
    case KWIX_KEY_CC:
    case KWIX_KEY_ANN_SERVER_ENTRY:
    case KWIX_KEY_ANN_MANIFEST_ENTRY:
      return 1;
    default:
      return 0;
  }
}

namespace {

// Keys whose value has one fixed length (on the wire).
struct FixedLength {
  uint8_t key;
  uint8_t length;
};
// A key listed here is decided by its length alone and never reaches the switch in
// kwix_meta_value_check, so a rule about its contents could not simply be added there.
constexpr FixedLength kFixedLengths[] = {
    {KWIX_KEY_META_FILE_TYPE, 1},
    {KWIX_KEY_GUID, 16},
    {KWIX_KEY_TOTAL_PAGES, 2},
    {KWIX_KEY_PAGE_HASH, 4},
    {KWIX_KEY_ATTACH_COUNT, 1},
    {KWIX_KEY_TO, 7},
    {KWIX_KEY_CC, 7},
    {KWIX_KEY_FROM, 7},
    {KWIX_KEY_TIMESTAMP, 4},
    {KWIX_KEY_VERSION, 1},
    {KWIX_KEY_COMPRESSION, 1},
    {KWIX_KEY_DEFAULT_STYLE_SET, 1},
    {KWIX_KEY_SUBJECT_STYLE_ID, 1},
    {KWIX_KEY_SEMANTIC_MODEL, 20},
    {KWIX_KEY_SEMANTIC_FLAGS, 1},
    {KWIX_KEY_TEXT_OFFSET, 4},
    {KWIX_KEY_TIMESTAMP64, 8},
    {KWIX_KEY_BODY_FORMAT, 1},
    {KWIX_KEY_ANN_VERIFIED_SENDER, 7},
    {KWIX_KEY_ANN_VERIFIED_TIMESTAMP, 4},
    {KWIX_KEY_ANN_TELL_TYPE, 1},
    {KWIX_KEY_ANN_VERIFICATION_STATUS, 1},
    {KWIX_KEY_ANN_TOTAL_FILE_SIZE, 4},
    {KWIX_KEY_ANN_LOCKER_CODE, 16},
    {KWIX_KEY_ANN_SERVER_ENTRY, 32},
    {KWIX_KEY_ANN_MANIFEST_ENTRY, 16},
    {KWIX_KEY_ANN_WRITE_TIME, 8},
};

}  // namespace

// Looks in the fixed-length table first, then applies the rules that need a range or the value
// itself. Subject, for instance, has neither, so it passes at any length, zero included.
KwixStatus kwix_meta_value_check(uint8_t key, const uint8_t* value, size_t length) {
  for (const FixedLength& f : kFixedLengths)
    if (f.key == key) return length == f.length ? KWIX_OK : KWIX_BAD_META;
  switch (key) {
    case KWIX_KEY_EOF_FLAG:
    case KWIX_KEY_SHARED_SECRET:
      // The length is tested before the byte is read, as an empty value has no byte to read.
      if (length != 1 || !value) return KWIX_BAD_META;
      return value[0] <= 1 ? KWIX_OK : KWIX_BAD_META;
    case KWIX_KEY_RETIRED_34:
      return KWIX_KEY_RETIRED;
    case KWIX_KEY_REQUIRED_FEATURES:
    case KWIX_KEY_OPTIONAL_FEATURES:
      // Four bytes is the most that the 32-bit result of kwix_meta_features can take.
      return length >= 1 && length <= 4 ? KWIX_OK : KWIX_BAD_META;
    case KWIX_KEY_CONTENT_LANGUAGE:
      return length <= 35 ? KWIX_OK : KWIX_BAD_META;
    case KWIX_KEY_CONTENT_HASH:
      if (!value) return KWIX_BAD_META;
      // The first byte selects the length: 1 goes with 16 further bytes, 2 with 32. Since the
      // length is compared first, value[0] is not read for an empty value.
      if (length == 17 && value[0] == 1) return KWIX_OK;
      if (length == 33 && value[0] == 2) return KWIX_OK;
      return KWIX_BAD_META;
    default:
      return KWIX_OK;
  }
}

// Stops at the first failure and reports it through kwix_fail. Bytes after the last counted pair
// are not examined, so the section may be followed by other data.
KwixStatus kwix_meta_parse(const void* data, size_t length, KwixArena* arena, const int32_t* mode_ptr,
                           KwixMetaResult* r) {
  if (const KwixStatus begun = kwix_parse_begin(r, data, arena); begun != KWIX_OK) return begun;
  // No check is made for a known mode. Any value other than wire or local sends annotation keys
  // down the unknown path below.
  int32_t mode = mode_ptr ? *mode_ptr : KWIX_META_MODE_WIRE;
  r->mode = mode;

  KwixCursor c;
  kwix_cursor_init(&c, data, length, 0);
  uint16_t pair_count = 0;
  if (length < 2 || kwix_cursor_u16(&c, &pair_count) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, 0, "pair_count");
  // The count field can say up to 65535, so the limit is applied before any pair is read or
  // stored; 4096 itself is still accepted.
  if (pair_count > KWIX_MAX_META_PAIRS) return kwix_fail(r, KWIX_LIMIT_EXCEEDED, 0, "pair_count cap");

  bool seen[256] = {};  // keys already among the pairs, for the once-only rule
  for (uint32_t i = 0; i < pair_count; ++i) {
    // Taken before the key is read, so every failure within a pair points to its key byte, even
    // when the value is at fault.
    uint64_t key_offset = kwix_cursor_offset(&c);
    uint8_t key = 0, len = 0;
    KwixSlice value = {nullptr, 0};
    if (kwix_cursor_u8(&c, &key) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, key_offset, "meta key");
    if (kwix_cursor_u8(&c, &len) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, key_offset, "meta len");
    if (kwix_cursor_slice(&c, len, &value) != KWIX_OK)
      return kwix_fail(r, KWIX_TRUNCATED, key_offset, "meta value truncated");
    KwixMetaPair pair = {key, value.data, value.length};

    // Fails in every mode, and must come before the is_known test, which would otherwise accept
    // 34.
    if (key == KWIX_KEY_RETIRED_34) return kwix_fail(r, KWIX_KEY_RETIRED, key_offset, "key 34 retired");

    bool annotation = is_annotation(key);
    // On the wire an annotation is checked for length but kept out of r->pairs, so a getter cannot
    // mistake a value sent by someone else for a local note. Each one adds a warning, and repeats
    // are allowed.
    if (annotation && mode == KWIX_META_MODE_WIRE) {
      if (kwix_meta_value_check(key, pair.value, pair.length) != KWIX_OK)
        return kwix_fail(r, KWIX_BAD_META, key_offset, "annotation value length");
      if (append_pair(arena, &r->annotations, &r->annotation_count, &r->annotation_capacity, pair) != KWIX_OK)
        return kwix_fail(r, KWIX_OOM, key_offset, "annotation alloc");
      if (kwix_warnings_add(&r->warnings, arena, KWIX_WARN_ANNOTATION_ON_WIRE) != KWIX_OK)
        return kwix_fail(r, KWIX_OOM, key_offset, "warn alloc");
      continue;
    }
    // Known keys, and annotations in a local document: checked and kept as pairs.
    if (annotation ? mode == KWIX_META_MODE_LOCAL : is_known(key)) {
      if (kwix_meta_value_check(key, pair.value, pair.length) != KWIX_OK)
        return kwix_fail(r, KWIX_BAD_META, key_offset, annotation ? "annotation value length" : "meta value length");
      // A second Subject fails here, while a second To passes because that key is repeatable.
      if (!kwix_meta_key_repeatable(key) && seen[key])
        return kwix_fail(r, KWIX_DUP_META_KEY, key_offset, "duplicate singleton meta key");
      if (append_pair(arena, &r->pairs, &r->count, &r->pair_capacity, pair) != KWIX_OK)
        return kwix_fail(r, KWIX_OOM, key_offset, "pair alloc");
      seen[key] = true;
      continue;
    }
    // Unknown key (or an annotation key in an unknown mode): kept and warned about.
    if (append_pair(arena, &r->pairs, &r->count, &r->pair_capacity, pair) != KWIX_OK)
      return kwix_fail(r, KWIX_OOM, key_offset, "pair alloc");
    // Unknown pairs skip both the value check and the duplicate check, so newer keys do not make a
    // document unreadable.
    if (kwix_warnings_add(&r->warnings, arena, KWIX_WARN_UNKNOWN_META_KEY) != KWIX_OK)
      return kwix_fail(r, KWIX_OOM, key_offset, "warn alloc");
    // This list has its own count and capacity and holds one byte per unknown pair. Key 198 sent
    // twice is therefore entered twice.
    uint8_t* keys = (uint8_t*)kwix_arena_grow(arena, r->unknown_keys, r->unknown_count, &r->unknown_capacity, 1, 8);
    if (!keys) return kwix_fail(r, KWIX_OOM, key_offset, "unk keys");
    r->unknown_keys = keys;
    r->unknown_keys[r->unknown_count++] = key;
  }
  // For one pair with a three-byte value this is 2 + 1 + 1 + 3 = 7.
  r->consumed = kwix_cursor_offset(&c);

  uint8_t compression = 0, eof = 0;
  int32_t present = 0;
  // The getters read only the pairs and their count, so they already work here although r->status
  // is not set until the end. Running these rules after the loop makes them independent of the
  // order of the keys.
  if (kwix_meta_compression(r, &compression, &present) != KWIX_OK)
    return kwix_fail(r, KWIX_BAD_META, 0, "compression getter");
  // An absent Compression reads as 0, so a TextOffset on its own is accepted.
  if (compression != 0 && find_nth(r, KWIX_KEY_TEXT_OFFSET, 0))
    return kwix_fail(r, KWIX_BAD_META, 0, "TextOffset present with compression != 0");
  if (kwix_meta_eof_flag(r, &eof, &present) != KWIX_OK) return kwix_fail(r, KWIX_BAD_META, 0, "eof getter");
  if (eof == 1) {
    static const uint8_t kForbidden[] = {31, 32, 37, 40, 42, 43};
    // The presence of a key is enough, whatever its value: Compression 0 passes the TextOffset
    // rule above but is refused together with EofFlag 1.
    for (uint8_t key : kForbidden)
      if (find_nth(r, key, 0)) return kwix_fail(r, KWIX_BAD_META, 0, "forbidden key with meta-only flag");
  }
  r->status = KWIX_OK;
  return KWIX_OK;
}

KwixStatus kwix_meta_parse_wire(const void* data, size_t length, KwixArena* arena, KwixMetaResult* result) {
  return kwix_meta_parse(data, length, arena, nullptr, result);
}

// Counts kept pairs, unknown keys included; annotations set aside in wire mode do not count. The
// result is the upper bound for n in kwix_meta_find_nth.
uint32_t kwix_meta_count(const KwixMetaResult* meta, uint8_t key) {
  if (!meta) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < meta->count; ++i)
    if (meta->pairs[i].key == key) ++n;
  return n;
}

// To list a repeatable key, raise n from 0 until *present comes back 0. An empty value has
// *present 1 and length 0, which sets it apart from an absent key.
KwixStatus kwix_meta_find_nth(const KwixMetaResult* meta, uint8_t key, uint32_t n, KwixSlice* value, int32_t* present) {
  const KwixMetaPair* p = nullptr;
  const KwixStatus st = begin_lookup(meta, key, n, value, present, &p);
  if (st != KWIX_OK || !p) return st;
  *present = 1;
  value->data = p->value;
  value->length = p->length;
  return KWIX_OK;
}

KwixStatus kwix_meta_find(const KwixMetaResult* meta, uint8_t key, KwixSlice* value, int32_t* present) {
  return kwix_meta_find_nth(meta, key, 0, value, present);
}

// The parser checks only the length of this value, so any byte from 0 to 255 can come back with
// KWIX_OK.
KwixStatus kwix_meta_version(const KwixMetaResult* meta, uint8_t* value, int32_t* present) {
  return get_byte(meta, KWIX_KEY_VERSION, value, present);
}
KwixStatus kwix_meta_compression(const KwixMetaResult* meta, uint8_t* value, int32_t* present) {
  return get_byte(meta, KWIX_KEY_COMPRESSION, value, present);
}
KwixStatus kwix_meta_default_style_set(const KwixMetaResult* meta, uint8_t* value, int32_t* present) {
  return get_byte(meta, KWIX_KEY_DEFAULT_STYLE_SET, value, present);
}
// Parsing has already limited the value to 0 or 1; get_byte itself would pass on any single byte.
KwixStatus kwix_meta_eof_flag(const KwixMetaResult* meta, uint8_t* value, int32_t* present) {
  return get_byte(meta, KWIX_KEY_EOF_FLAG, value, present);
}
KwixStatus kwix_meta_subject(const KwixMetaResult* meta, KwixSlice* value, int32_t* present) {
  return kwix_meta_find(meta, KWIX_KEY_SUBJECT, value, present);
}
KwixStatus kwix_meta_ai_summary(const KwixMetaResult* meta, KwixSlice* value, int32_t* present) {
  return kwix_meta_find(meta, KWIX_KEY_AI_SUMMARY, value, present);
}
KwixStatus kwix_meta_preview(const KwixMetaResult* meta, KwixSlice* value, int32_t* present) {
  return kwix_meta_find(meta, KWIX_KEY_PREVIEW, value, present);
}
// The slice still includes the leading selector byte, so the hash proper starts at index 1.
KwixStatus kwix_meta_content_hash(const KwixMetaResult* meta, KwixSlice* value, int32_t* present) {
  return kwix_meta_find(meta, KWIX_KEY_CONTENT_HASH, value, present);
}

KwixStatus kwix_meta_text_offset(const KwixMetaResult* meta, uint32_t* value, int32_t* present) {
  const KwixMetaPair* p = nullptr;
  const KwixStatus st = begin_lookup(meta, KWIX_KEY_TEXT_OFFSET, 0, value, present, &p);
  if (st != KWIX_OK || !p) return st;
  *present = 1;
  if (p->length != 4 || !p->value) return KWIX_BAD_META;
  const KwixMetaPair* comp = find_nth(meta, KWIX_KEY_COMPRESSION, 0);
  // Repeats the parser's rule, so it also holds for a result that was not filled by
  // kwix_meta_parse. A missing Compression pair counts as uncompressed.
  if (comp && (comp->length != 1 || !comp->value || comp->value[0] != 0)) return KWIX_BAD_META;
  *value = (uint32_t)p->value[0] | ((uint32_t)p->value[1] << 8) | ((uint32_t)p->value[2] << 16) |
           ((uint32_t)p->value[3] << 24);
  return KWIX_OK;
}

// The lookup comes before the key test, so the outputs are cleared even when the key is refused.
KwixStatus kwix_meta_features(const KwixMetaResult* meta, uint8_t key, uint32_t* value, int32_t* present) {
  const KwixMetaPair* p = nullptr;
  const KwixStatus st = begin_lookup(meta, key, 0, value, present, &p);
  if (st != KWIX_OK) return st;
  if (key != KWIX_KEY_REQUIRED_FEATURES && key != KWIX_KEY_OPTIONAL_FEATURES) return KWIX_BAD_ARGUMENT;
  if (!p) return KWIX_OK;
  *present = 1;
  if (p->length < 1 || p->length > 4 || !p->value) return KWIX_BAD_META;
  uint32_t v = 0;
  // The first byte is the lowest: 03 04 gives 0x03 | 0x400 = 0x403. With at most four bytes the
  // shift never passes 24.
  for (uint64_t i = 0; i < p->length; ++i) v |= (uint32_t)p->value[i] << (8 * i);
  *value = v;
  return KWIX_OK;
}

// Returns the prefix length whether or not anything was copied, so a call with a null out measures
// first. No terminating zero is written.
size_t kwix_utf8_prefix(const void* text, size_t length, void* out, size_t out_size) {
  if (!text) return 0;
  const uint8_t* s = (const uint8_t*)text;
  size_t limit = length < 255 ? length : 255;
  size_t n = 0;
  while (n < limit) {
    uint8_t c = s[n];
    // The lead byte gives the width. ASCII, stray continuation bytes and invalid leads count as 1,
    // so malformed text still moves forward and the loop ends. Continuation bytes are not checked.
    size_t width = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // After 254 ASCII bytes a two-byte character no longer fits below 255, so the result is 254. A
    // character cut off by the end of the text is dropped in the same way.
    if (width > limit - n) break;
    n += width;
  }
  // All or nothing: a buffer smaller than n is left untouched, not filled in part.
  if (out && out_size >= n && n > 0) std::memcpy(out, s, n);
  return n;
}
