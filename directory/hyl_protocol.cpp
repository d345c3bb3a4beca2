/*
 * Converts user and server records between structs and big-endian wire bytes, builds request
 * bodies, and parses paged replies. Writing goes through a bounds-checked Writer; server records
 * add a TLV list on top, produced in one place by write_tlvs and read back by
 * hyl_server_record_read. Readers take a body, its length and a position, and move the position on
 * only when a whole record was accepted, so the page parsers can call them in a loop. Body
 * builders with a uint8_t** result return a malloc'd buffer that the caller must release with
 * free. No state is kept between calls.
 */
#include "directory/hyl_protocol.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/wire_codec.h"

namespace {

// Cuts the text to out_size - 1 bytes so the terminator fits. out_size must be at least 1, because
// 0 would wrap around in the subtraction.
void copy_text(char* out, size_t out_size, const uint8_t* in, size_t length) {
  if (length >= out_size) length = out_size - 1;
  memcpy(out, in, length);
  out[length] = '\0';
}

// Treats a null text as empty, which lets hyl_search_body accept either name as null.
size_t text_len(const char* text) { return text ? strlen(text) : 0; }

// Appends bytes to a caller buffer, remembering an overflow.
struct Writer {
  // Borrowed from the caller; Writer neither allocates nor frees it.
  uint8_t* out;
  size_t capacity;
  size_t length;
  // Stays set once a write did not fit. A shorter write after that can still land, leaving a hole
  // in the output, so the bytes are usable only if this is false at the end.
  bool overflow;

  void bytes(const void* data, size_t n) {
    // A piece is written whole or not at all, so length never passes capacity.
    if (length + n > capacity) {
      overflow = true;
      return;
    }
    // An empty piece may come with a null pointer, which memcpy must not be given.
    if (n) memcpy(out + length, data, n);
    length += n;
  }
  void u8(uint8_t v) { bytes(&v, 1); }
  void u16(uint16_t v) {
    uint8_t b[2];
    be_put16(b, v);
    bytes(b, 2);
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    be_put32(b, v);
    bytes(b, 4);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    be_put64(b, v);
    bytes(b, 8);
  }
};

// Frames values as type (1 byte), length (2 bytes), value, and counts them for the list header.
// For example, tlv(t, v, 4) appends 7 bytes and raises count by one. The count rises even when the
// Writer has overflowed, so it means something only together with a clear overflow flag.
struct TlvWriter {
  Writer* w;
  uint16_t count;
  void tlv(uint8_t type, const void* value, size_t n) {
    w->u8(type);
    // The length is narrowed to 16 bits, so callers must bound n first; write_tlvs does that for
    // texts through texts_fit.
    w->u16((uint16_t)n);
    w->bytes(value, n);
    count++;
  }
  void u8(uint8_t type, uint8_t v) { tlv(type, &v, 1); }
  void u16(uint8_t type, uint16_t v) {
    uint8_t b[2];
    be_put16(b, v);
    tlv(type, b, 2);
  }
  void u32(uint8_t type, uint32_t v) {
    uint8_t b[4];
    be_put32(b, v);
    tlv(type, b, 4);
  }
  void u64(uint8_t type, uint64_t v) {
    uint8_t b[8];
    be_put64(b, v);
    tlv(type, b, 8);
  }
  // An empty text produces no TLV. The reader starts from a zeroed record, so a missing text comes
  // back as the same empty string.
  void text(uint8_t type, const char* s) {
    if (s[0]) tlv(type, s, strlen(s));
  }
};

// Uses the same limits as hyl_server_record_read, which ignores a longer text, so an overlong one
// is refused here instead of vanishing at the reading end.
bool texts_fit(const HylServerRecord* r) {
  return strlen(r->name) <= HYL_SERVER_NAME_MAX && strlen(r->text33) <= HYL_SERVER_TEXT33_MAX &&
         strlen(r->text49) <= HYL_SERVER_TEXT49_MAX && strlen(r->endpoint_url) <= HYL_SERVER_URL_MAX &&
         strlen(r->session_types) <= HYL_SERVER_SESSION_TYPES_MAX;
}

uint8_t as_flag(uint32_t v) { return v ? 1 : 0; }

// Writes the TLVs that belong to the record's role, in a fixed order. Optional numbers go out only
// when their bit in present is set, while some fields, such as flag36 for role 1, go out
// unconditionally. The withdraw field is not written here; hyl_server_post_body has its own body
// for it. count_out is set only on success.
CoreResult write_tlvs(const HylServerRecord* r, bool with_value64, Writer* w, uint16_t* count_out) {
  if (!texts_fit(r)) return RESULT_INVALID_PARAM;
  uint8_t v4[4] = {0};
  uint8_t v6[16] = {0};
  // An empty address string means no address. Anything else must parse, and both addresses are
  // checked before the first byte is written.
  if (r->ipv4[0] && inet_pton(AF_INET, r->ipv4, v4) != 1) return RESULT_INVALID_PARAM;
  if (r->ipv6[0] && inet_pton(AF_INET6, r->ipv6, v6) != 1) return RESULT_INVALID_PARAM;
  const uint32_t role = r->role;
  const bool roles1to4 = role >= 1 && role <= 4;
  TlvWriter t{w, 0};
  if (role == 1) {
    t.text(HYL_TLV_NAME, r->name);
    if (r->present & HYL_HAS_PORT) t.u16(HYL_TLV_PORT, (uint16_t)r->port);
    if (r->present & HYL_HAS_FLAG39) t.u8(HYL_TLV_FLAG39, (uint8_t)r->flag39);
    if (r->present & HYL_HAS_UPLOAD_BPS) t.u64(HYL_TLV_UPLOAD_BPS, (uint64_t)r->upload_bps);
    if (r->present & HYL_HAS_DOWNLOAD_BPS) t.u64(HYL_TLV_DOWNLOAD_BPS, (uint64_t)r->download_bps);
    if (r->present & HYL_HAS_KEY_ID) t.u8(HYL_TLV_KEY_ID, (uint8_t)r->key_id);
    if (r->present & HYL_HAS_NODE_ID) t.u8(HYL_TLV_NODE_ID, (uint8_t)r->node_id);
    if (r->present & HYL_HAS_VALUE44) t.u8(HYL_TLV_VALUE44, (uint8_t)r->value44);
    if (r->present & HYL_HAS_UPTIME) t.u8(HYL_TLV_UPTIME, (uint8_t)r->uptime_percent);
  }
  if (role == 0) {
    t.u8(HYL_TLV_KALDU_ID, (uint8_t)r->kaldu_id);
    // Calls tlv directly instead of text, so for role 0 an empty name still goes out as a TLV of
    // length 0, unlike for role 1.
    t.tlv(HYL_TLV_NAME, r->name, strlen(r->name));
    if (r->present & HYL_HAS_VALUE3) t.u32(HYL_TLV_VALUE3, (uint32_t)r->value3);
  }
  if (r->ipv4[0]) t.tlv(HYL_TLV_IPV4, v4, 4);
  if (r->ipv6[0]) t.tlv(HYL_TLV_IPV6, v6, 16);
  if (r->present & HYL_HAS_VALUE18) t.u64(HYL_TLV_VALUE18, r->value18);
  if (roles1to4) {
    if (r->present & HYL_HAS_VALUE32) t.u64(HYL_TLV_VALUE32, r->value32);
    t.text(HYL_TLV_TEXT33, r->text33);
  }
  if (role == 1) {
    if (r->present & HYL_HAS_STORAGE_BYTES) t.u64(HYL_TLV_STORAGE_BYTES, r->storage_bytes);
    if (r->present & HYL_HAS_VALUE35) t.u64(HYL_TLV_VALUE35, r->value35);
    t.u8(HYL_TLV_FLAG36, r->flag36 ? 1 : 0);
    if (r->present & HYL_HAS_VERSION) t.u32(HYL_TLV_VERSION, r->version);
    t.text(HYL_TLV_TEXT49, r->text49);
  }
  // This value has no present bit, so these roles send it even when it is zero.
  if (role == 1 || role == 3 || role == 4) t.u64(HYL_TLV_VALUE48, r->value48);
  if (roles1to4) {
    t.u8(HYL_TLV_VALUE50, (uint8_t)r->value50);
    t.u8(HYL_TLV_ENDPOINT_ENABLED, as_flag(r->endpoint_enabled));
    t.text(HYL_TLV_ENDPOINT_URL, r->endpoint_url);
  }
  if (role == 2) t.u8(HYL_TLV_FLAG53, as_flag(r->flag53));
  if (roles1to4) t.text(HYL_TLV_SESSION_TYPES, r->session_types);
  // Only hyl_server_descriptor_write asks for this one. Zero is left out, and the reader's initial
  // value of zero restores it.
  if (with_value64 && r->value64) t.u8(HYL_TLV_VALUE64, (uint8_t)r->value64);
  static const uint8_t kReserved[32] = {0};
  // Closes the list for every role and costs 35 bytes: a 3-byte header and 32 zeros. The reader
  // skips it.
  t.tlv(HYL_TLV_RESERVED, kReserved, sizeof kReserved);
  // One check at the end covers the whole list, since overflow is never cleared.
  if (w->overflow) return RESULT_INVALID_PARAM;
  *count_out = t.count;
  return RESULT_SUCCESS;
}

// Copies a finished stack buffer to the heap and passes ownership to the caller. Outputs are left
// untouched when memory runs out.
CoreResult hand_over(const uint8_t* data, size_t length, uint8_t** body_out, size_t* length_out) {
  // malloc(0) may return null, which would look like a failed allocation, so at least one byte is
  // requested.
  uint8_t* body = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (!body) return RESULT_MEMORY_ERROR;
  memcpy(body, data, length);
  *body_out = body;
  *length_out = length;
  return RESULT_SUCCESS;
}

// Applies one strict TLV: role 1 only, not repeated, exact length, value in range.
bool strict_ok(uint32_t role, uint32_t present, uint32_t bit, uint16_t length, uint16_t want) {
  // The present bit doubles as the duplicate check: the first PORT sets HYL_HAS_PORT, so a second
  // PORT in the same list fails here. The role comes from the fixed header, which is read before
  // the list.
  return role == 1 && !(present & bit) && length == want;
}

}  // namespace

// True for exactly these four codes; any other status gives false.
bool hyl_status_is_non_hyl(uint8_t status) {
  return status == HYL_STATUS_BAD_GROUP || status == HYL_STATUS_BAD_COMMAND || status == HYL_STATUS_BAD_LENGTH ||
         status == HYL_STATUS_NOT_IMPLEMENTED;
}

// Five bytes: the signed denomination as one two's-complement byte, then the serial number.
// Denomination -1 with serial 258 becomes FF 00 00 01 02.
void hyl_address_put(uint8_t out[HYL_ADDRESS_SIZE], int8_t denomination, uint32_t serial_number) {
  out[0] = (uint8_t)denomination;
  be_put32(out + 1, serial_number);
}

// The address comes first and an follows at once, so a body that begins with this proof already
// names its owner; hyl_post_user_body relies on that and does not repeat the address.
void hyl_owner_proof_put(uint8_t out[HYL_OWNER_PROOF_SIZE], int8_t denomination, uint32_t serial_number,
                         const uint8_t an[HYL_AN_SIZE]) {
  hyl_address_put(out, denomination, serial_number);
  memcpy(out + HYL_ADDRESS_SIZE, an, HYL_AN_SIZE);
}

void hyl_identity_block_put(uint8_t out[HYL_IDENTITY_BLOCK_SIZE], int8_t denomination, uint32_t serial_number,
                            const uint8_t an[HYL_AN_SIZE]) {
  // Bytes 0 to 8 and byte 15 are not assigned below, so they must be zeroed here.
  memset(out, 0, HYL_IDENTITY_BLOCK_SIZE);
  out[9] = HYL_SERVER_COIN_ID;
  out[10] = (uint8_t)denomination;
  be_put32(out + 11, serial_number);
  memcpy(out + 16, an, HYL_AN_SIZE);
}

// ---- User records ----------------------------------------------------------

void hyl_user_record_clear(HylUserRecord* record) { memset(record, 0, sizeof *record); }

// The three texts have variable length, so each length byte can be located only after the one
// before it is known. With lengths 3, 4 and 5, the last name's length is at offset 36, its text at
// 37, the description's length at 41 and its text at 43, and the record ends at 48. On failure the
// record is all zero and the position has not moved. out must not be null.
CoreResult hyl_user_record_read(const uint8_t* body, size_t length, size_t* position, HylUserRecord* out) {
  hyl_user_record_clear(out);
  if (!body || !position || *position > length) return RESULT_CORRUPT_FILE;
  const size_t p = *position;
  const size_t left = length - p;
  if (left < HYL_USER_RECORD_MIN) return RESULT_CORRUPT_FILE;
  const uint8_t* r = body + p;
  const size_t f = r[32];
  // The extra 1 makes sure the last name's length byte lies inside the body before the next line
  // reads it.
  if (f > HYL_NAME_MAX || 33 + f + 1 > left) return RESULT_CORRUPT_FILE;
  const size_t l = r[33 + f];
  // The extra 2 covers the description's 16-bit length in the same way.
  if (l > HYL_NAME_MAX || 34 + f + l + 2 > left) return RESULT_CORRUPT_FILE;
  const size_t d = be_get16(r + 34 + f + l);
  if (d > HYL_DESCRIPTION_MAX || HYL_USER_RECORD_FIXED + f + l + d > left) return RESULT_CORRUPT_FILE;
  // Fields are filled only once every length has been checked, so a refused record never comes out
  // half read.
  out->denomination = (int8_t)r[0];
  out->serial_number = be_get32(r + 1);
  out->inbox_fee = (int64_t)be_get64(r + 5);
  out->first_symbol = r[13];
  out->second_symbol = r[14];
  out->class_rejection = (int8_t)r[15];
  out->created_at = (int64_t)be_get64(r + 16);
  out->updated_at = (int64_t)be_get64(r + 24);
  copy_text(out->first_name, sizeof out->first_name, r + 33, f);
  copy_text(out->last_name, sizeof out->last_name, r + 34 + f, l);
  copy_text(out->description, sizeof out->description, r + 36 + f + l, d);
  *position = p + HYL_USER_RECORD_FIXED + f + l + d;
  return RESULT_SUCCESS;
}

// Returns 0 for a null record or an overlong text. That cannot be mistaken for a size, because the
// fixed part alone takes 36 bytes. The writers use this as their validity test.
size_t hyl_user_record_size(const HylUserRecord* record) {
  if (!record) return 0;
  const size_t f = strnlen(record->first_name, sizeof record->first_name);
  const size_t l = strnlen(record->last_name, sizeof record->last_name);
  const size_t d = strnlen(record->description, sizeof record->description);
  if (f > HYL_NAME_MAX || l > HYL_NAME_MAX || d > HYL_DESCRIPTION_MAX) return 0;
  return HYL_USER_RECORD_FIXED + f + l + d;
}

// The full size is checked against capacity before the first byte, so the Writer cannot overflow
// here and a refused call leaves out untouched. The field order must match the offsets in
// hyl_user_record_read.
CoreResult hyl_user_record_write(const HylUserRecord* record, uint8_t* out, size_t capacity, size_t* written) {
  if (!record || !out || !written) return RESULT_INVALID_PARAM;
  const size_t size = hyl_user_record_size(record);
  if (size == 0 || size > capacity) return RESULT_INVALID_PARAM;
  Writer w{out, capacity, 0, false};
  w.u8((uint8_t)record->denomination);
  w.u32(record->serial_number);
  w.u64((uint64_t)record->inbox_fee);
  w.u8(record->first_symbol);
  w.u8(record->second_symbol);
  w.u8((uint8_t)record->class_rejection);
  w.u64((uint64_t)record->created_at);
  w.u64((uint64_t)record->updated_at);
  const size_t f = strlen(record->first_name), l = strlen(record->last_name), d = strlen(record->description);
  w.u8((uint8_t)f);
  w.bytes(record->first_name, f);
  w.u8((uint8_t)l);
  w.bytes(record->last_name, l);
  w.u16((uint16_t)d);
  w.bytes(record->description, d);
  *written = w.length;
  return RESULT_SUCCESS;
}

// ---- Server descriptors ------------------------------------------------------

void hyl_server_record_init(HylServerRecord* record) {
  // The all-zero start matters beyond tidiness: a cleared present mask is what lets the reader
  // spot repeated strict TLVs, and cleared texts stand for absent ones.
  memset(record, 0, sizeof *record);
  // Marks the id as absent, since 0 is a value the TLV can carry.
  record->kaldu_id = -1;
  record->value50 = 0;
  // A record whose list has no FLAG36 therefore reads as 1, not 0.
  record->flag36 = 1;
}

// Reads the 32-byte fixed part, then tlv_count TLVs. Two policies apply. Most types are lenient: a
// wrong length is ignored and a repeat overwrites the earlier value. Types checked through
// strict_ok reject the whole record on a wrong role, a repeat, a bad length or a value out of
// range. On failure the record is back at its initial values and the position has not moved.
CoreResult hyl_server_record_read(const uint8_t* body, size_t length, size_t* position, HylServerRecord* out) {
  hyl_server_record_init(out);
  if (!body || !position || *position > length) return RESULT_CORRUPT_FILE;
  size_t p = *position;
  if (length - p < HYL_SERVER_FIXED_SIZE) return RESULT_CORRUPT_FILE;
  const uint8_t* f = body + p;
  out->role = f[0];
  out->denomination = (int8_t)f[1];
  out->serial_number = be_get32(f + 2);
  out->info1 = be_get64(f + 6);
  out->revision = be_get64(f + 14);
  out->info3 = be_get64(f + 22);
  const uint32_t tlv_count = be_get16(f + 30);
  p += HYL_SERVER_FIXED_SIZE;
  for (uint32_t i = 0; i < tlv_count; i++) {
    // p never exceeds length, so this subtraction cannot wrap; the check on n below keeps that
    // true for the next round.
    if (length - p < HYL_TLV_HEADER_SIZE) goto malformed;
    {
      const uint8_t type = body[p];
      const uint16_t n = be_get16(body + p + 1);
      p += HYL_TLV_HEADER_SIZE;
      if (length - p < n) goto malformed;
      const uint8_t* v = body + p;
      // Steps over the value before the switch, so ignored and unknown types still leave p at the
      // next header.
      p += n;
      const uint32_t role = out->role;
      switch (type) {
        case HYL_TLV_KALDU_ID:
          if (n == 1) out->kaldu_id = v[0];
          break;
        case HYL_TLV_NAME:
          if (n <= HYL_SERVER_NAME_MAX) copy_text(out->name, sizeof out->name, v, n);
          break;
        case HYL_TLV_VALUE3:
          // The comma operator keeps both assignments under the if, so the present bit is set only
          // when the value was taken.
          if (n == 4) out->value3 = be_get32(v), out->present |= HYL_HAS_VALUE3;
          break;
        case HYL_TLV_IPV4:
          if (n == 4) inet_ntop(AF_INET, v, out->ipv4, sizeof out->ipv4);
          break;
        case HYL_TLV_IPV6:
          if (n == 16) inet_ntop(AF_INET6, v, out->ipv6, sizeof out->ipv6);
          break;
        case HYL_TLV_VALUE18:
          if (n == 8) out->value18 = be_get64(v), out->present |= HYL_HAS_VALUE18;
          break;
        case HYL_TLV_VALUE32:
          if (n == 8) out->value32 = be_get64(v), out->present |= HYL_HAS_VALUE32;
          break;
        case HYL_TLV_TEXT33:
          if (n <= HYL_SERVER_TEXT33_MAX) copy_text(out->text33, sizeof out->text33, v, n);
          break;
        case HYL_TLV_STORAGE_BYTES:
          if (n == 8) out->storage_bytes = be_get64(v), out->present |= HYL_HAS_STORAGE_BYTES;
          break;
        case HYL_TLV_VALUE35:
          if (n == 8) out->value35 = be_get64(v), out->present |= HYL_HAS_VALUE35;
          break;
        case HYL_TLV_FLAG36:
          if (n == 1) out->flag36 = v[0];
          break;
        case HYL_TLV_VERSION:
          if (n == 4) out->version = be_get32(v), out->present |= HYL_HAS_VERSION;
          break;
        case HYL_TLV_PORT:
          // Strict type: port 0 is refused along with the failures that strict_ok catches.
          if (!strict_ok(role, out->present, HYL_HAS_PORT, n, 2) || be_get16(v) == 0) goto malformed;
          out->port = be_get16(v), out->present |= HYL_HAS_PORT;
          break;
        case HYL_TLV_FLAG39:
          if (!strict_ok(role, out->present, HYL_HAS_FLAG39, n, 1) || v[0] > 1) goto malformed;
          out->flag39 = v[0], out->present |= HYL_HAS_FLAG39;
          break;
        case HYL_TLV_UPLOAD_BPS:
          // The rate is kept as a signed 64-bit number, so a value with its top bit set would turn
          // negative and is refused. The same holds for the download rate.
          if (!strict_ok(role, out->present, HYL_HAS_UPLOAD_BPS, n, 8) || (int64_t)be_get64(v) < 0) goto malformed;
          out->upload_bps = (int64_t)be_get64(v), out->present |= HYL_HAS_UPLOAD_BPS;
          break;
        case HYL_TLV_DOWNLOAD_BPS:
          if (!strict_ok(role, out->present, HYL_HAS_DOWNLOAD_BPS, n, 8) || (int64_t)be_get64(v) < 0) goto malformed;
          out->download_bps = (int64_t)be_get64(v), out->present |= HYL_HAS_DOWNLOAD_BPS;
          break;
        case HYL_TLV_KEY_ID:
          if (!strict_ok(role, out->present, HYL_HAS_KEY_ID, n, 1) || v[0] == 0) goto malformed;
          out->key_id = v[0], out->present |= HYL_HAS_KEY_ID;
          break;
        case HYL_TLV_NODE_ID:
          if (!strict_ok(role, out->present, HYL_HAS_NODE_ID, n, 1)) goto malformed;
          out->node_id = v[0], out->present |= HYL_HAS_NODE_ID;
          break;
        case HYL_TLV_VALUE44:
          if (!strict_ok(role, out->present, HYL_HAS_VALUE44, n, 1) || v[0] != HYL_VALUE44_REQUIRED) goto malformed;
          out->value44 = v[0], out->present |= HYL_HAS_VALUE44;
          break;
        case HYL_TLV_VALUE48:
          if (n == 8) out->value48 = be_get64(v);
          break;
        case HYL_TLV_TEXT49:
          if (n <= HYL_SERVER_TEXT49_MAX) copy_text(out->text49, sizeof out->text49, v, n);
          break;
        case HYL_TLV_VALUE50:
          if (n == 1) out->value50 = v[0];
          break;
        case HYL_TLV_ENDPOINT_ENABLED:
          if (n == 1) out->endpoint_enabled = v[0];
          break;
        case HYL_TLV_ENDPOINT_URL:
          if (n <= HYL_SERVER_URL_MAX) copy_text(out->endpoint_url, sizeof out->endpoint_url, v, n);
          break;
        case HYL_TLV_FLAG53:
          if (n == 1) out->flag53 = v[0];
          break;
        case HYL_TLV_SESSION_TYPES:
          if (n <= HYL_SERVER_SESSION_TYPES_MAX) copy_text(out->session_types, sizeof out->session_types, v, n);
          break;
        case HYL_TLV_VALUE64:
          if (n == 1) out->value64 = v[0];
          break;
        case HYL_TLV_UPTIME:
          // A percentage, so 100 is accepted and 101 rejects the record.
          if (!strict_ok(role, out->present, HYL_HAS_UPTIME, n, 1) || v[0] > 100) goto malformed;
          out->uptime_percent = v[0], out->present |= HYL_HAS_UPTIME;
          break;
        case HYL_TLV_WITHDRAW:
          if (!strict_ok(role, out->present, HYL_HAS_WITHDRAW, n, 1) || v[0] > 1) goto malformed;
          out->withdraw = v[0], out->present |= HYL_HAS_WITHDRAW;
          break;
        default:  // reserved and unknown types are skipped
          break;
      }
    }
  }
  *position = p;
  return RESULT_SUCCESS;
malformed:
  // Wipes the fields read so far, so the caller does not see part of a rejected record.
  hyl_server_record_init(out);
  return RESULT_CORRUPT_FILE;
}

// Values are compared even where their present bit is clear, so both records should start from
// hyl_server_record_init. The revision and info fields count too: two records that differ only in
// revision are not equal.
bool hyl_server_record_equal(const HylServerRecord* a, const HylServerRecord* b) {
  return a->role == b->role && a->kaldu_id == b->kaldu_id && strcmp(a->ipv4, b->ipv4) == 0 &&
         strcmp(a->ipv6, b->ipv6) == 0 && strcmp(a->name, b->name) == 0 && strcmp(a->text33, b->text33) == 0 &&
         strcmp(a->text49, b->text49) == 0 && strcmp(a->endpoint_url, b->endpoint_url) == 0 &&
         strcmp(a->session_types, b->session_types) == 0 && a->present == b->present && a->value3 == b->value3 &&
         a->value18 == b->value18 && a->value32 == b->value32 && a->storage_bytes == b->storage_bytes &&
         a->value35 == b->value35 && a->version == b->version && a->value48 == b->value48 && a->value50 == b->value50 &&
         a->endpoint_enabled == b->endpoint_enabled && a->flag36 == b->flag36 && a->flag53 == b->flag53 &&
         a->denomination == b->denomination && a->serial_number == b->serial_number && a->value64 == b->value64 &&
         a->info1 == b->info1 && a->revision == b->revision && a->info3 == b->info3 && a->port == b->port &&
         a->flag39 == b->flag39 && a->key_id == b->key_id && a->node_id == b->node_id && a->value44 == b->value44 &&
         a->uptime_percent == b->uptime_percent && a->withdraw == b->withdraw && a->upload_bps == b->upload_bps &&
         a->download_bps == b->download_bps;
}

// Writes the bare TLV list, without the fixed part and without value64. A null out is accepted
// only with capacity 0, and that call ends in RESULT_INVALID_PARAM because the reserved TLV cannot
// fit.
CoreResult hyl_server_tlvs_write(const HylServerRecord* record, uint8_t* out, size_t capacity, size_t* written,
                                 uint16_t* count_out) {
  if (!record || (!out && capacity) || !written || !count_out) return RESULT_INVALID_PARAM;
  Writer w{out, capacity, 0, false};
  CoreResult rc = write_tlvs(record, false, &w, count_out);
  if (rc != RESULT_SUCCESS) return rc;
  *written = w.length;
  return RESULT_SUCCESS;
}

CoreResult hyl_server_descriptor_write(const HylServerRecord* record, uint8_t* out, size_t capacity, size_t* written) {
  if (!record || !out || !written || capacity < HYL_SERVER_FIXED_SIZE) return RESULT_INVALID_PARAM;
  // The TLV count sits in the fixed part but is known only after the list is written, so the list
  // goes first, behind a gap of HYL_SERVER_FIXED_SIZE bytes, and the gap is filled afterwards.
  Writer w{out + HYL_SERVER_FIXED_SIZE, capacity - HYL_SERVER_FIXED_SIZE, 0, false};
  uint16_t count = 0;
  CoreResult rc = write_tlvs(record, true, &w, &count);
  if (rc != RESULT_SUCCESS) return rc;
  // Must follow the field order that hyl_server_record_read expects; the 1+1+4+8+8+8+2 bytes add
  // up to 32.
  Writer f{out, HYL_SERVER_FIXED_SIZE, 0, false};
  f.u8((uint8_t)record->role);
  f.u8((uint8_t)record->denomination);
  f.u32(record->serial_number);
  f.u64(record->info1);
  f.u64(record->revision);
  f.u64(record->info3);
  f.u16(count);
  *written = HYL_SERVER_FIXED_SIZE + w.length;
  return RESULT_SUCCESS;
}

// ---- Request bodies ------------------------------------------------------------

CoreResult hyl_post_user_body(const uint8_t proof[HYL_OWNER_PROOF_SIZE], const HylUserRecord* profile,
                              uint8_t** body_out, size_t* length_out) {
  if (!proof || !profile || !body_out || !length_out) return RESULT_INVALID_PARAM;
  // A negative fee is refused here, though hyl_user_record_write would accept one. The size call
  // serves only to check the text lengths, so that they fit their length fields below.
  if (profile->inbox_fee < 0 || hyl_user_record_size(profile) == 0) return RESULT_INVALID_PARAM;
  // The 15 bytes are the fee (8), two symbols and the class rejection (3), two name lengths (2)
  // and the description length (2). Neither timestamp is part of this body.
  uint8_t buf[HYL_OWNER_PROOF_SIZE + 15 + 2 * HYL_NAME_MAX + HYL_DESCRIPTION_MAX];
  Writer w{buf, sizeof buf, 0, false};
  w.bytes(proof, HYL_OWNER_PROOF_SIZE);
  w.u64((uint64_t)profile->inbox_fee);
  w.u8(profile->first_symbol);
  w.u8(profile->second_symbol);
  w.u8((uint8_t)profile->class_rejection);
  const size_t f = strlen(profile->first_name), l = strlen(profile->last_name), d = strlen(profile->description);
  w.u8((uint8_t)f);
  w.bytes(profile->first_name, f);
  w.u8((uint8_t)l);
  w.bytes(profile->last_name, l);
  w.u16((uint16_t)d);
  w.bytes(profile->description, d);
  if (w.overflow) return RESULT_INVALID_PARAM;
  return hand_over(buf, w.length, body_out, length_out);
}

// Needs at least one name. The first byte tells which names follow, and an absent name takes no
// bytes at all: first name "ab" with a null last name gives flag, limit, 2, 'a', 'b', five bytes
// in total.
CoreResult hyl_search_body(const char* first_name, const char* last_name, int limit, uint8_t** body_out,
                           size_t* length_out) {
  if (!body_out || !length_out) return RESULT_INVALID_PARAM;
  const size_t f = text_len(first_name), l = text_len(last_name);
  if ((f == 0 && l == 0) || f > HYL_NAME_MAX || l > HYL_NAME_MAX) return RESULT_INVALID_PARAM;
  uint8_t buf[4 + 2 * HYL_NAME_MAX];
  Writer w{buf, sizeof buf, 0, false};
  w.u8((uint8_t)((f ? HYL_SEARCH_HAS_FIRST : 0) | (l ? HYL_SEARCH_HAS_LAST : 0)));
  // A limit outside 0 to HYL_SEARCH_LIMIT_MAX is sent as 0 and does not fail the call.
  w.u8((uint8_t)(limit >= 0 && limit <= HYL_SEARCH_LIMIT_MAX ? limit : 0));
  if (f) {
    w.u8((uint8_t)f);
    w.bytes(first_name, f);
  }
  if (l) {
    w.u8((uint8_t)l);
    w.bytes(last_name, l);
  }
  return hand_over(buf, w.length, body_out, length_out);
}

CoreResult hyl_list_set_body(const uint8_t proof[HYL_OWNER_PROOF_SIZE], const HylListEntry* entries, int count,
                             uint8_t** body_out, size_t* length_out) {
  // count must be positive before it is cast to size_t below, where a negative one would become
  // huge.
  if (!proof || !entries || count < 1 || !body_out || !length_out) return RESULT_INVALID_PARAM;
  const size_t length = HYL_OWNER_PROOF_SIZE + (size_t)count * HYL_LIST_ENTRY_SIZE;
  uint8_t* body = static_cast<uint8_t*>(malloc(length));
  if (!body) return RESULT_MEMORY_ERROR;
  memcpy(body, proof, HYL_OWNER_PROOF_SIZE);
  for (int i = 0; i < count; i++) {
    // Entries are checked while the body is being filled, so the buffer has to be freed on
    // refusal. The outputs are still unset at that point.
    if (entries[i].list_type > HYL_LIST_BLACK) {
      free(body);
      return RESULT_INVALID_PARAM;
    }
    uint8_t* e = body + HYL_OWNER_PROOF_SIZE + (size_t)i * HYL_LIST_ENTRY_SIZE;
    hyl_address_put(e, entries[i].denomination, entries[i].serial_number);
    // The list type follows the five address bytes. The number of entries is not written; it shows
    // only in the body's length.
    e[5] = entries[i].list_type;
  }
  *body_out = body;
  *length_out = length;
  return RESULT_SUCCESS;
}

// Same shape as hyl_list_set_body, but each entry is only an address, with no list type to check.
CoreResult hyl_list_remove_body(const uint8_t proof[HYL_OWNER_PROOF_SIZE], const HylAddress* addresses, int count,
                                uint8_t** body_out, size_t* length_out) {
  if (!proof || !addresses || count < 1 || !body_out || !length_out) return RESULT_INVALID_PARAM;
  const size_t length = HYL_OWNER_PROOF_SIZE + (size_t)count * HYL_ADDRESS_SIZE;
  uint8_t* body = static_cast<uint8_t*>(malloc(length));
  if (!body) return RESULT_MEMORY_ERROR;
  memcpy(body, proof, HYL_OWNER_PROOF_SIZE);
  for (int i = 0; i < count; i++) {
    hyl_address_put(body + HYL_OWNER_PROOF_SIZE + (size_t)i * HYL_ADDRESS_SIZE, addresses[i].denomination,
                    addresses[i].serial_number);
  }
  *body_out = body;
  *length_out = length;
  return RESULT_SUCCESS;
}

CoreResult hyl_changes_request_write(const HylChangesRequest* r, uint8_t out[HYL_CHANGES_REQUEST_SIZE]) {
  if (!r || !out) return RESULT_INVALID_PARAM;
  // The index counts from zero: with 4 shards, 0 to 3 are accepted and 4 is refused.
  if (r->shard_count < 1 || r->shard_count > HYL_SHARD_COUNT_MAX || r->shard_index >= r->shard_count ||
      r->mode > HYL_CHANGES_MODE_MAX)
    return RESULT_INVALID_PARAM;
  memset(out, 0, HYL_CHANGES_REQUEST_SIZE);
  out[0] = r->shard_count;
  out[1] = r->shard_index;
  // The cursor is the triple of time, denomination and serial number that hyl_changes_page_parse
  // returns as next_cursor, so a caller can copy that here to ask for the following page.
  be_put64(out + 2, (uint64_t)r->cursor.updated_at);
  out[10] = (uint8_t)r->cursor.denomination;
  be_put32(out + 11, r->cursor.serial_number);
  be_put64(out + 15, (uint64_t)r->before);
  out[23] = r->mode;
  be_put16(out + 24, r->page_size);
  return RESULT_SUCCESS;
}

CoreResult hyl_server_post_body(int8_t denomination, uint32_t serial_number, const uint8_t an[HYL_AN_SIZE],
                                const HylServerRecord* record, uint8_t** body_out, size_t* length_out) {
  if (!an || !record || !body_out || !length_out || record->role > HYL_SERVER_ROLE_MAX) return RESULT_INVALID_PARAM;
  uint8_t head[HYL_IDENTITY_BLOCK_SIZE];
  hyl_identity_block_put(head, denomination, serial_number, an);
  // A withdrawal replaces the normal body. Only its one TLV is sent, and the record's other fields
  // are dropped without being checked.
  if (record->role == 1 && (record->present & HYL_HAS_WITHDRAW) && record->withdraw) {
    uint8_t buf[HYL_WITHDRAW_BODY_SIZE];
    memcpy(buf, head, sizeof head);
    // Written by hand: role 1 at 32, the count at 33 and 34, the type at 35, a length of 1 at 36
    // and 37, and the value 1 at 38.
    buf[32] = 1;
    be_put16(buf + 33, HYL_WITHDRAW_COUNT);
    buf[35] = HYL_TLV_WITHDRAW;
    be_put16(buf + 36, 1);
    buf[38] = 1;
    return hand_over(buf, sizeof buf, body_out, length_out);
  }
  // The largest TLV list: every text at its limit plus every fixed field.
  uint8_t buf[HYL_IDENTITY_BLOCK_SIZE + 3 + 1024];
  memcpy(buf, head, sizeof head);
  buf[32] = (uint8_t)record->role;
  // Starts at 35 to leave room for the role at 32 and the count at 33, which is filled in once the
  // list is done.
  Writer w{buf + 35, sizeof buf - 35, 0, false};
  uint16_t count = 0;
  CoreResult rc = write_tlvs(record, false, &w, &count);
  if (rc != RESULT_SUCCESS) return rc;
  be_put16(buf + 33, count);
  return hand_over(buf, 35 + w.length, body_out, length_out);
}

CoreResult hyl_server_get_body(uint8_t role, uint8_t selector, int8_t denomination, uint32_t serial_number,
                               uint8_t node_index, uint8_t out[10], size_t* length_out) {
  if (!out || !length_out) return RESULT_INVALID_PARAM;
  // Selecting by node is valid only for role 0 with a node index in range. HYL_SERVER_ROLE_ANY
  // goes only with selection by role.
  const bool ok = (role <= HYL_SERVER_ROLE_MAX && selector <= HYL_SELECT_NODE &&
                   (selector != HYL_SELECT_NODE || (role == 0 && node_index <= HYL_NODE_MAX))) ||
                  (role == HYL_SERVER_ROLE_ANY && selector == HYL_SELECT_ROLE);
  if (!ok) return RESULT_INVALID_PARAM;
  out[0] = role;
  out[1] = selector;
  // The body length depends on the selector: 7 bytes with an address, 3 with a node index,
  // otherwise 2. Bytes of out beyond length_out are not written.
  if (selector == HYL_SELECT_IDENTITY) {
    hyl_address_put(out + 2, denomination, serial_number);
    *length_out = 7;
  } else if (selector == HYL_SELECT_NODE) {
    out[2] = node_index;
    *length_out = 3;
  } else {
    *length_out = 2;
  }
  return RESULT_SUCCESS;
}

// Fills exactly 10 bytes. The cursor address is written even when cursor_flag is 0, so the page
// size stays at offset 8.
CoreResult hyl_server_page_body(uint8_t role, uint8_t cursor_flag, int8_t cursor_denomination,
                                uint32_t cursor_serial_number, uint16_t page_size, uint8_t out[10]) {
  if (!out || role > HYL_SERVER_ROLE_MAX || cursor_flag > 1 || page_size < 1 || page_size > HYL_SERVER_PAGE_MAX)
    return RESULT_INVALID_PARAM;
  out[0] = role;
  out[1] = HYL_SELECT_PAGE;
  out[2] = cursor_flag;
  hyl_address_put(out + 3, cursor_denomination, cursor_serial_number);
  be_put16(out + 8, page_size);
  return RESULT_SUCCESS;
}

// ---- Reply readers ---------------------------------------------------------------

void hyl_changes_page_free(HylChangesPage* page) {
  if (!page) return;
  free(page->entries);
  memset(page, 0, sizeof *page);
}

// Parses flags, a 16-bit count and that many entries. The page must be zeroed or hold an earlier
// result, since its old entries are freed first. The new array is attached only after the last
// entry was read; on failure it is freed and count stays 0. fault may be null.
CoreResult hyl_changes_page_parse(const uint8_t* body, size_t length, HylChangesPage* page, HylChangesFault* fault) {
  if (!page) return RESULT_INVALID_PARAM;
  free(page->entries);
  page->entries = nullptr;
  page->count = 0;
  page->has_more = 0;
  page->resync_required = 0;
  HylChangesFault scratch;
  if (!fault) fault = &scratch;
  memset(fault, 0, sizeof *fault);
  fault->length = length;
  // Entry numbers in a fault start at 1, so 0 means the failure was not tied to an entry. The
  // offset is where the failing entry begins.
  auto reason = [&](uint8_t kind, uint32_t entry, uint32_t count, size_t offset) {
    fault->kind = kind;
    fault->entry = entry;
    fault->count = count;
    fault->offset = offset;
  };
  if (!body || length < HYL_CHANGES_HEADER_SIZE) {
    fault->length = body ? length : 0;
    reason(HYL_CHANGES_FAULT_SHORT, 0, 0, 0);
    return RESULT_CORRUPT_FILE;
  }
  page->has_more = (body[0] & HYL_CHANGES_HAS_MORE) ? 1 : 0;
  page->resync_required = (body[0] & HYL_CHANGES_RESYNC) ? 1 : 0;
  const uint32_t n = be_get16(body + 1);
  // An empty page is a success with the flags set from the body. next_cursor is left as it was, so
  // the caller's position is not lost.
  if (n == 0) return RESULT_SUCCESS;
  // Every entry takes at least 14 bytes, so no more than (length - 3) / 14
  // can read; one slot beyond that is enough to reach the failing entry of a
  // count the body cannot hold, without allocating for the whole count.
  const size_t fit = (length - HYL_CHANGES_HEADER_SIZE) / HYL_TOMBSTONE_SIZE + 1;
  const size_t slots = n < fit ? n : fit;
  HylChangeEntry* entries = static_cast<HylChangeEntry*>(calloc(slots, sizeof(HylChangeEntry)));
  if (!entries) {
    reason(HYL_CHANGES_FAULT_MEMORY, 0, n, 0);
    return RESULT_MEMORY_ERROR;
  }
  size_t p = HYL_CHANGES_HEADER_SIZE;
  for (uint32_t i = 0; i < n; i++) {
    // Keeps the index inside the array. An entry in the last slot of a shortened array has fewer
    // than 14 bytes left, so reading fails there at the latest.
    HylChangeEntry* e = &entries[i < slots ? i : slots - 1];
    if (p >= length) {
      reason(HYL_CHANGES_FAULT_TRUNCATED, i + 1, n, p);
      free(entries);
      return RESULT_CORRUPT_FILE;
    }
    const uint8_t kind = body[p];
    if (kind & HYL_CHANGES_KIND_TOMBSTONE) {
      if (length - p < HYL_TOMBSTONE_SIZE) {
        reason(HYL_CHANGES_FAULT_TOMBSTONE, i + 1, n, p);
        free(entries);
        return RESULT_CORRUPT_FILE;
      }
      e->is_tombstone = 1;
      e->user.denomination = (int8_t)body[p + 1];
      e->user.serial_number = be_get32(body + p + 2);
      e->deleted_at = (int64_t)be_get64(body + p + 6);
      p += HYL_TOMBSTONE_SIZE;
    } else {
      // Uses a second position so that p still points at the entry's kind byte if the fault has to
      // be reported.
      size_t q = p + 1;
      if (hyl_user_record_read(body, length, &q, &e->user) != RESULT_SUCCESS) {
        reason(HYL_CHANGES_FAULT_LIVE, i + 1, n, p);
        free(entries);
        return RESULT_CORRUPT_FILE;
      }
      p = q;
    }
  }
  // Getting here means that all n entries fitted in the body, so n is no larger than slots and the
  // index is valid.
  const HylChangeEntry* last = &entries[n - 1];
  // A tombstone has no updated_at, so its deletion time takes that place in the cursor.
  page->next_cursor.updated_at = last->is_tombstone ? last->deleted_at : last->user.updated_at;
  page->next_cursor.denomination = last->user.denomination;
  page->next_cursor.serial_number = last->user.serial_number;
  page->entries = entries;
  page->count = (int32_t)n;
  return RESULT_SUCCESS;
}

namespace {
// (denomination as signed byte, serial number unsigned) order.
int address_cmp(int8_t da, uint32_t sa, int8_t db, uint32_t sb) {
  if (da != db) return da < db ? -1 : 1;
  if (sa != sb) return sa < sb ? -1 : 1;
  return 0;
}
}  // namespace

// Accepts a page only if it is consistent as a whole: the expected role, strictly rising
// addresses, a first record beyond the cursor, no leftover bytes, and a stated next address equal
// to the last record's. records must have room for page_size entries. On failure it may already
// hold some of them, while page stays zeroed.
CoreResult hyl_server_page_parse(uint8_t status, const uint8_t* body, size_t length, uint8_t role, uint8_t cursor_flag,
                                 int8_t cursor_denomination, uint32_t cursor_serial_number, uint16_t page_size,
                                 HylServerRecord* records, HylServerPage* page) {
  if (!page || (!records && page_size)) return RESULT_INVALID_PARAM;
  page->count = 0;
  page->has_more = 0;
  page->next_denomination = 0;
  page->next_serial_number = 0;
  if (status != KALDU_STATUS_SUCCESS || !body || length < HYL_SERVER_PAGE_HEADER_SIZE) return RESULT_CORRUPT_FILE;
  const uint32_t n = be_get16(body);
  const uint8_t has_more = body[2];
  const int8_t next_den = (int8_t)body[3];
  const uint32_t next_sn = be_get32(body + 4);
  // Checking n against page_size is what keeps the loop inside the caller's array.
  if (has_more > 1 || n > page_size) return RESULT_CORRUPT_FILE;
  if (n == 0) {
    if (has_more != 0 || length != HYL_SERVER_PAGE_HEADER_SIZE) return RESULT_CORRUPT_FILE;
    return RESULT_SUCCESS;
  }
  size_t p = HYL_SERVER_PAGE_HEADER_SIZE;
  for (uint32_t i = 0; i < n; i++) {
    HylServerRecord* r = &records[i];
    if (hyl_server_record_read(body, length, &p, r) != RESULT_SUCCESS || r->role != role) return RESULT_CORRUPT_FILE;
    if (i == 0) {
      // The first record must come strictly after the cursor, so paging always moves forward and a
      // repeated record is refused. Without a cursor any first address will do.
      if (cursor_flag == 1 &&
          address_cmp(r->denomination, r->serial_number, cursor_denomination, cursor_serial_number) <= 0)
        return RESULT_CORRUPT_FILE;
    } else if (address_cmp(records[i - 1].denomination, records[i - 1].serial_number, r->denomination,
                           r->serial_number) >= 0) {
      return RESULT_CORRUPT_FILE;
    }
  }
  if (p != length) return RESULT_CORRUPT_FILE;
  // The caller continues from the next address, so one that differs from the last record would
  // skip or repeat servers.
  if (records[n - 1].denomination != next_den || records[n - 1].serial_number != next_sn) return RESULT_CORRUPT_FILE;
  page->count = n;
  page->has_more = has_more;
  page->next_denomination = next_den;
  page->next_serial_number = next_sn;
  return RESULT_SUCCESS;
}
