// Wire codecs shared by the node protocol and the binary files: big-endian
// and little-endian integers, zero tests, CRC-32 (the zlib/gzip one), hex text, unpadded base64url, and the
// node status byte's English names and classifications. Pure functions, safe
// from any thread: their tables are constant data built at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

// Hexadecimal
void hex_encode_upper(const void* data, size_t length, char* out);  // out holds 2*length+1
void hex_encode_lower(const void* data, size_t length, char* out);  // the same, digits a-f
void hex_decode(const char* text, uint8_t* out, size_t count);      // non-hex characters, and those
                                                                    // past an early end, read as 0
// The value of one hex digit (either case), or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Big-endian
void be_put16(uint8_t* out, uint16_t value);
void be_put24(uint8_t* out, uint32_t value);
void be_put32(uint8_t* out, uint32_t value);
void be_put64(uint8_t* out, uint64_t value);
uint16_t be_get16(const uint8_t* in);
uint32_t be_get24(const uint8_t* in);
uint32_t be_get32(const uint8_t* in);
uint64_t be_get64(const uint8_t* in);

// Little-endian (the journals and the vault), each writer with its reader
void le_put16(uint8_t* out, uint16_t value);
uint16_t le_get16(const uint8_t* in);
void le_put32(uint8_t* out, uint32_t value);
uint32_t le_get32(const uint8_t* in);
void le_put64(uint8_t* out, uint64_t value);
uint64_t le_get64(const uint8_t* in);

// Whether all `length` bytes are zero (true for none); not constant-time.
bool bytes_all_zero(const void* data, size_t length);

// CRC-32: crc32_finish(crc32_update(crc32_table_init(), d, n)) == crc32(d, n)
uint32_t crc32_table_init();
uint32_t crc32_update(uint32_t reg, const void* data, size_t length);
uint32_t crc32_finish(uint32_t reg);
uint32_t crc32(const void* data, size_t length);

// Base64url without padding. Encode answers the text length, or -1 on
// failure; decode answers 0 with the byte count in length_out, or -1.
int base64url_encode(const void* data, size_t length, char* out, size_t out_size);
int base64url_decode(const char* text, uint8_t* out, size_t out_size, size_t* length_out);

// Node status byte (one byte in every node reply)
enum : uint8_t {
  KALDU_STATUS_NO_ERROR = 0,
  KALDU_STATUS_ALL_PASS = 241,
  KALDU_STATUS_ALL_FAIL = 242,
  KALDU_STATUS_MIXED = 243,
  KALDU_STATUS_SUCCESS = 250,
};
const char* kaldu_status_name(int status);
bool kaldu_status_is_success(int status);
bool kaldu_status_is_transient(int status);
