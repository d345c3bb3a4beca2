/*
 * Converts integers, bytes and text to and from their wire and file forms, and maps a node's
 * status byte to a phrase and a retry class. Lookups go through 256-entry tables indexed by a
 * byte, so an index taken from a byte is in range. A checksum runs as init, any number of updates,
 * then finish, and the one-shot form runs the same chain. Output goes to buffers the caller owns,
 * and the functions keep no state between calls.
 */
#include "core/wire_codec.h"

#include <zlib.h>

#include <array>
#include <climits>

namespace {

// ---------------------------------------------------------------------------
// Tables. All are constant data computed at compile time, so first use from
// several threads needs no synchronisation.

// CRC-32 of zlib/gzip: reflected polynomial 0xEDB88320 (on the wire and in
// files). The register is the complement of zlib's running value, so the
// sums are zlib's own (its word-at-a-time code, several times faster than a
// byte table over the large files the send side stages).
constexpr uint32_t kCrc32Initial = 0xFFFFFFFFu;

// Unpadded base64url alphabet (used in tokens on the wire).
constexpr char kBase64UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Both markers are negative, so they cannot collide with the digit values 0 to 63. Invalid makes
// decoding fail, while skip passes over the character.
constexpr int8_t kB64Invalid = -1;
constexpr int8_t kB64Skip = -2;

// The fill must come first: a zeroed table would make every foreign character read as 'A', whose
// value is 0. Afterwards '-' maps to 62 and '_' to 63, while '+' and '/' stay invalid.
constexpr std::array<int8_t, 256> make_base64url_reverse() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = kB64Invalid;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kBase64UrlAlphabet[i])] = static_cast<int8_t>(i);
  // Skipping '=' lets padded text decode as well, though the encoder writes no padding.
  for (char c : {'\t', '\n', '\r', ' ', '='}) table[static_cast<uint8_t>(c)] = kB64Skip;
  return table;
}
constexpr std::array<int8_t, 256> kBase64UrlReverse = make_base64url_reverse();

// Node status texts: fixed English phrases tied to the node's status byte.
struct StatusText {
  uint8_t status;
  const char* text;
};
// Row order does not matter, because make_status_names places each text by its status. Two rows
// with the same status would leave only the later text.
constexpr StatusText kStatusTexts[] = {
    {0, "No error"},
    {1, "Invalid dravo ID"},
    {2, "Invalid split ID"},
    {3, "Invalid KALDU ID"},
    {4, "Invalid shard ID"},
    {5, "Invalid command group"},
    {6, "Invalid command"},
    {7, "Invalid coin ID"},
    {8, "Coin not found"},
    {15, "Invalid UDP frame count"},
    {16, "Invalid packet length"},
    {17, "UDP frame timeout"},
    {18, "Wrong KALDU"},
    {20, "Shard not available"},
    {25, "Encryption key coin not found"},
    {27, "Invalid encryption type"},
    {28, "Unsupported header version"},
    {33, "Invalid EOF (missing terminator)"},
    {34, "Encryption validation failed"},
    {36, "Empty request body"},
    {37, "Invalid CRC"},
    {38, "Admin authentication failed"},
    {39, "Coins not divisible"},
    {40, "Invalid SN or denomination"},
    {41, "Page not reserved"},
    {42, "No ticket slot available"},
    {43, "Ticket not found"},
    {44, "Ticket already claimed"},
    {45, "Too many coins in request"},
    {46, "Invalid shard"},
    {47, "Error deleting coins"},
    {48, "Legacy database error"},
    {49, "Crossover queue full"},
    {50, "Invalid trade coin"},
    {51, "Trade locker not found"},
    {52, "No private key"},
    {53, "TKv1: MySQL connection failed"},
    {54, "TKv1: SELECT query failed"},
    {55, "TKv1: UPDATE query failed"},
    {56, "TKv2: packet allocation failed"},
    {57, "TKv2: socket connection failed"},
    {58, "TKv2: send failed"},
    {59, "TKv2: recv failed"},
    {89, "Command not implemented"},
    {90, "Bad coins in request"},
    {91, "No exact target prefix (drop failed coins and retry)"},
    {148, "Trade locker already exists"},
    {149, "No trade locker found"},
    {150, "Operation pending"},
    {152, "No BTC in wallet"},
    {153, "Too few coins in locker"},
    {154, "Locker already in use"},
    {160, "Rate limit exceeded"},
    {167, "Payment processing"},
    {168, "Insufficient payment"},
    {169, "Payment required"},
    {177, "Transaction already processed"},
    {178, "Crypto service connection error"},
    {179, "Locker empty or doesn't exist"},
    {180, "Proxy connection error"},
    {181, "Price calculation error"},
    {182, "No coins available"},
    {183, "Transaction pending"},
    {184, "Record not found"},
    {185, "Domain not found"},
    {186, "Unknown error"},
    {187, "Proxy error"},
    {188, "Key build error"},
    {189, "External backend error"},
    {190, "Transaction empty"},
    {191, "Transaction doesn't exist"},
    {192, "Amount mismatch"},
    {193, "No entry found"},
    {194, "Filesystem error"},
    {195, "Invalid key start position"},
    {196, "Invalid key length"},
    {197, "Coin load error"},
    {198, "Invalid parameter"},
    {199, "Invalid PAN"},
    {200, "Invalid AN"},
    {201, "File already exists"},
    {202, "File doesn't exist"},
    {203, "Invalid transaction format"},
    {204, "Blockchain error"},
    {205, "Assembly error"},
    {206, "KALDU timeout"},
    {207, "Invalid HMAC"},
    {208, "Neither AN nor PAN matched"},
    {209, "All matched AN"},
    {210, "All matched PAN"},
    {211, "Mixed AN/PAN results"},
    {212, "Secret not found"},
    {213, "Invalid CS ID"},
    {214, "Key derivation failed"},
    {215, "Invalid key ID"},
    {216, "Key not found"},
    {217, "KALDU connection error"},
    {218, "TCP required"},
    {219, "Unsupported object-transfer protocol"},
    {220, "Object too large"},
    {221, "Range too large"},
    {222, "Transfer not found"},
    {223, "Transfer expired"},
    {224, "Range conflict"},
    {225, "Transfer incomplete"},
    {226, "Hash mismatch"},
    {227, "Quota exceeded"},
    {228, "Object not committed"},
    {229, "Invalid range"},
    {230, "Storage full"},
    {231, "Invalid object state"},
    {232, "Not object owner"},
    {233, "Generation conflict"},
    {234, "Transfer conflict"},
    {235, "Retention unavailable"},
    {236, "Sender blacklisted by recipient"},
    {237, "Sender coin class below recipient's minimum"},
    {241, "All pass"},
    {242, "All fail"},
    {243, "Mixed results"},
    {244, "Loopback test successful"},
    {245, "Long-poll timeout (no data)"},
    {250, "Success"},
    {252, "Internal server error"},
    {253, "Network error"},
    {254, "Memory allocation failed"},
    {255, "Invalid routing"},
};
// Counts rows, not distinct statuses, so it must change whenever a row is added or removed.
static_assert(sizeof(kStatusTexts) / sizeof(kStatusTexts[0]) == 127, "127 named node statuses");

constexpr const char* kUnknownStatusText = "Unknown status code";

// Filling with the fallback first means a gap such as status 9 yields a printable text instead of
// a null pointer.
constexpr std::array<const char*, 256> make_status_names() {
  std::array<const char*, 256> names{};
  for (auto& n : names) n = kUnknownStatusText;
  for (const StatusText& s : kStatusTexts) names[s.status] = s.text;
  return names;
}
constexpr std::array<const char*, 256> kStatusNames = make_status_names();

// Statuses that name a passing fault on the node's side (worth a retry).
constexpr uint8_t kTransientStatuses[] = {17,  20,  42,  47,  48,  49,  53,  54,  55,  57,  58,
                                          59,  150, 160, 167, 178, 180, 181, 183, 186, 187, 188,
                                          189, 194, 197, 204, 205, 206, 217, 252, 253, 254};

// The set starts all false, so a status that is not listed, named or not, counts as not transient.
constexpr std::array<bool, 256> make_transient_set() {
  std::array<bool, 256> set{};
  for (uint8_t s : kTransientStatuses) set[s] = true;
  return set;
}
constexpr std::array<bool, 256> kTransient = make_transient_set();

// hex_decode shifts and ORs this value into a byte, and a -1 would set every bit of it.
int hex_nibble(char c) {
  const int value = hex_digit_value(c);
  return value < 0 ? 0 : value;  // any other character reads as 0
}

}  // namespace

// ---------------------------------------------------------------------------
// Hexadecimal

namespace {

// Writes the high nibble first, so 0xC3 becomes "C3". The buffer needs 2*length+1 characters. With
// null data nothing is written, not even the terminator.
void hex_encode_digits(const void* data, size_t length, char* out, const char* digits) {
  if (data == nullptr || out == nullptr) return;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0F];
  }
  // Length 0 reaches this line with the loop skipped and leaves an empty string.
  out[2 * length] = '\0';
}

}  // namespace

void hex_encode_upper(const void* data, size_t length, char* out) {
  hex_encode_digits(data, length, out, "0123456789ABCDEF");
}

void hex_encode_lower(const void* data, size_t length, char* out) {
  hex_encode_digits(data, length, out, "0123456789abcdef");
}

void hex_decode(const char* text, uint8_t* out, size_t count) {
  // Past this check exactly count bytes are written, and bad digits are not reported. "ABC"
  // decoded into three bytes gives AB, C0, 00.
  if (text == nullptr || out == nullptr || count == 0) return;
  // A text that ends early is never read past its terminator: the missing
  // digits read as 0, like any other non-hex character.
  bool ended = false;
  auto next = [&]() -> int {
    if (ended) return 0;
    char c = *text;
    if (c == '\0') {
      ended = true;
      return 0;
    }
    ++text;
    return hex_nibble(c);
  };
  for (size_t i = 0; i < count; ++i) {
    // Two statements fix the order of the calls. Within one expression the compiler could call
    // next() for the low digit first and swap the nibbles.
    int hi = next();
    int lo = next();
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
}

// ---------------------------------------------------------------------------
// Big-endian

void be_put16(uint8_t* out, uint16_t value) {
  if (out == nullptr) return;
  // 0xABCD is stored as AB, CD; the second cast keeps just the low eight bits.
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

// Bits 24 to 31 are dropped without notice: 0xFF123456 is stored as 12 34 56.
void be_put24(uint8_t* out, uint32_t value) {
  if (out == nullptr) return;
  out[0] = static_cast<uint8_t>(value >> 16);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value);
}

void be_put32(uint8_t* out, uint32_t value) {
  if (out == nullptr) return;
  // The shifts run 24, 16, 8, 0, so the most significant byte lands at out[0].
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void be_put64(uint8_t* out, uint64_t value) {
  if (out == nullptr) return;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

// A null pointer reads as 0, which a caller cannot tell from a stored zero. The other integer
// readers do the same.
uint16_t be_get16(const uint8_t* in) {
  if (in == nullptr) return 0;
  return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

uint32_t be_get24(const uint8_t* in) {
  if (in == nullptr) return 0;
  return (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
}

uint32_t be_get32(const uint8_t* in) {
  if (in == nullptr) return 0;
  uint32_t v = 0;
  // Each step moves the earlier bytes up by eight bits: 01 02 03 04 gives 0x01, 0x0102, 0x010203,
  // 0x01020304.
  for (int i = 0; i < 4; ++i) v = (v << 8) | in[i];
  return v;
}

uint64_t be_get64(const uint8_t* in) {
  if (in == nullptr) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

// ---------------------------------------------------------------------------
// Little-endian

void le_put16(uint8_t* out, uint16_t value) {
  if (out == nullptr) return;
  // The shift grows with the index, so the least significant byte goes first: 0xABCD is stored as
  // CD, AB.
  for (int i = 0; i < 2; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void le_put32(uint8_t* out, uint32_t value) {
  if (out == nullptr) return;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void le_put64(uint8_t* out, uint64_t value) {
  if (out == nullptr) return;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t le_get16(const uint8_t* in) {
  if (in == nullptr) return 0;
  return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

uint32_t le_get32(const uint8_t* in) {
  if (in == nullptr) return 0;
  uint32_t v = 0;
  // Runs from the last byte down, because that one is the most significant. The bytes 04 03 02 01
  // read back as 0x01020304.
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

uint64_t le_get64(const uint8_t* in) {
  if (in == nullptr) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// ORs all bytes together with no early exit. Length 0 answers true without touching data, so null
// is allowed there; any other length needs readable memory.
bool bytes_all_zero(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint8_t any = 0;
  for (size_t i = 0; i < length; ++i) any |= p[i];
  return any == 0;
}

// ---------------------------------------------------------------------------
// CRC-32

uint32_t crc32_table_init() { return kCrc32Initial; }

// Complements the register to get zlib's running value, lets zlib continue, and complements the
// result back. The initial 0xFFFFFFFF thus reaches zlib as 0, its own starting value.
uint32_t crc32_update(uint32_t reg, const void* data, size_t length) {
  // zlib answers a null buffer with its initial value, which would discard the sum so far, so this
  // case must not reach it.
  if (data == nullptr) return reg;
  return ~static_cast<uint32_t>(crc32_z(~reg & 0xFFFFFFFFu, static_cast<const Bytef*>(data), length));
}

// XOR with all ones is the same complement. The caller's register is passed by value and can still
// be updated afterwards.
uint32_t crc32_finish(uint32_t reg) { return reg ^ 0xFFFFFFFFu; }

// An overload beside zlib's own three-argument crc32. The early 0 equals what the chain gives for
// no data, since finishing the initial register yields 0.
uint32_t crc32(const void* data, size_t length) {
  if (data == nullptr || length == 0) return 0;
  return crc32_finish(crc32_update(crc32_table_init(), data, length));
}

// ---------------------------------------------------------------------------
// Base64url

int base64url_encode(const void* data, size_t length, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return -1;
  if (data == nullptr && length != 0) return -1;
  // Started groups of three bytes, rounded up without computing length + 2, which could overflow.
  const size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
  // The first test keeps groups * 4 + 1 from overflowing. The second asks for the padded size
  // although no padding is written: one byte needs out_size 5 but fills only 3.
  if (groups > (SIZE_MAX - 1) / 4 || out_size < groups * 4 + 1) return -1;
  // One leftover byte takes two characters and two take three, so 5 bytes give 4 + 3 = 7.
  const size_t text_length = (length / 3) * 4 + (length % 3 == 0 ? 0 : length % 3 + 1);
  // The length is returned as an int. All the checks come before the first write, so a failure
  // leaves out untouched.
  if (text_length > static_cast<size_t>(INT_MAX)) return -1;

  const auto* p = static_cast<const uint8_t*>(data);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes form 24 bits, cut into four digits of six. "foo" is 0x666F6F, which gives 25,
    // 38, 61, 47, or "Zm9v".
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out[o++] = kBase64UrlAlphabet[(v >> 18) & 63];
    out[o++] = kBase64UrlAlphabet[(v >> 12) & 63];
    out[o++] = kBase64UrlAlphabet[(v >> 6) & 63];
    out[o++] = kBase64UrlAlphabet[v & 63];
  }
  const size_t rest = length - i;
  if (rest == 1) {
    // The byte sits where the first of three would, so the same shifts apply: 0xFF gives 63 and
    // 48, or "_w".
    uint32_t v = uint32_t{p[i]} << 16;
    out[o++] = kBase64UrlAlphabet[(v >> 18) & 63];
    out[o++] = kBase64UrlAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out[o++] = kBase64UrlAlphabet[(v >> 18) & 63];
    out[o++] = kBase64UrlAlphabet[(v >> 12) & 63];
    out[o++] = kBase64UrlAlphabet[(v >> 6) & 63];
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

int base64url_decode(const char* text, uint8_t* out, size_t out_size, size_t* length_out) {
  if (text == nullptr || length_out == nullptr) return -1;
  *length_out = 0;
  // Comes before the check of out, so empty text succeeds with a null buffer. The length is
  // already 0.
  if (text[0] == '\0') return 0;
  if (out == nullptr && out_size != 0) return -1;

  uint32_t acc = 0;
  int have = 0;  // characters in the current group
  size_t written = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // The cast matters where plain char is signed: a character above 0x7F would otherwise give a
    // negative index.
    const int8_t v = kBase64UrlReverse[static_cast<uint8_t>(*c)];
    if (v == kB64Skip) continue;
    if (v == kB64Invalid) return -1;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      // Since written never exceeds out_size, the subtraction cannot wrap. A failure here may
      // leave earlier groups in out, but length_out stays 0.
      if (out_size - written < 3) return -1;
      out[written++] = static_cast<uint8_t>(acc >> 16);
      out[written++] = static_cast<uint8_t>(acc >> 8);
      out[written++] = static_cast<uint8_t>(acc);
      acc = 0;
      have = 0;
    }
  }
  // A lone character carries six bits, too few for a byte.
  if (have == 1) return -1;
  if (have == 2) {
    if (out_size - written < 1) return -1;
    // Two characters hold 12 bits, of which the low four are dropped without a check. "Zg" gives
    // 0x660, and shifting by 4 leaves 0x66, 'f'.
    out[written++] = static_cast<uint8_t>(acc >> 4);
  } else if (have == 3) {
    if (out_size - written < 2) return -1;
    // Three characters hold 18 bits: the top sixteen are two bytes and the low two are dropped.
    // "Zm8" gives 0x199BC, which yields 66 and 6F, "fo".
    out[written++] = static_cast<uint8_t>(acc >> 10);
    out[written++] = static_cast<uint8_t>(acc >> 2);
  }
  *length_out = written;
  return 0;
}

// ---------------------------------------------------------------------------
// Node statuses

const char* kaldu_status_name(int status) {
  // The range check must precede the cast, since -1 would turn into a huge index. The returned
  // pointer refers to constant text that the caller must not free.
  if (status < 0 || status > 255) return kUnknownStatusText;
  return kStatusNames[static_cast<size_t>(status)];
}

// Only 0, 241 and 250 count. Mixed results (243) are not a success, so a caller has to handle them
// separately.
bool kaldu_status_is_success(int status) {
  return status == KALDU_STATUS_NO_ERROR || status == KALDU_STATUS_ALL_PASS || status == KALDU_STATUS_SUCCESS;
}

bool kaldu_status_is_transient(int status) {
  // A value outside one byte is no node status, so it is never reported as worth a retry.
  if (status < 0 || status > 255) return false;
  return kTransient[static_cast<size_t>(status)];
}
