// Coin files: the on-disk forms of a coin and their readers. Every coin the
// user owns is one file in a wallet folder, in one of three forms:
//
//   TKv3 single-coin  439 bytes: 32-byte header with the packed per-node
//                     statuses, 7-byte coin header, 25 authenticity numbers.
//   TKv3 multi-coin   32 + 407 x n bytes: header, then n coin headers with
//                     their numbers; no statuses.
//   Type 10           612 bytes, one coin: serial number, denomination and
//                     statuses in clear, the authenticity numbers sealed
//                     (AES-256-CTR) under the wallet key, CRC-32C trailer.
//
// This file owns the byte codecs of those forms, the readers, the header
// probe and the Type 10 codec (also used by the encrypted journals). The
// writers are in coin_file_write.h, the file names in coin_file_name.h.
//
// Readers take no lock and never enter the wallet write gate. A Type 10 read
// needs the key for the file's salt from the key provider, which the wallet
// session installs (coin_file_set_key_provider), and answers RESULT_LOCKED
// without it. Every buffer that held clear authenticity
// numbers or key material is wiped before it is released; a record that a
// reader failed to fill is left zeroed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coin_record.h"
#include "core/result.h"

// ---------------------------------------------------------------------------
// Layouts (on disk: never change)

enum : int {
  COIN_FILE_COIN_ID = 0x0006,  // bytes 2-3 of a TKv3 header, big-endian

  TKV3_FILE_TYPE = 0x09,
  TKV3_HEADER_SIZE = 32,
  TKV3_COIN_HEADER_SIZE = 7,
  TKV3_COIN_SIZE = TKV3_COIN_HEADER_SIZE + COIN_NODE_COUNT * COIN_AN_SIZE,  // 407
  TKV3_SINGLE_FILE_SIZE = TKV3_HEADER_SIZE + TKV3_COIN_SIZE,                // 439
  TKV3_MAX_COINS = 65535,
  TKV3_STATUS_OFFSET = 16,      // single-coin files: packed statuses, bytes 16-28
  TKV3_VALUE24_OFFSET = 29,     // single-coin files: 24-bit value, bytes 29-31 (written zero)
  TKV3_MULTI_TEXT_OFFSET = 16,  // multi-coin files: the 16-byte text below

  TYPE10_FILE_TYPE = 0x0A,
  TYPE10_FILE_SIZE = 612,
  TYPE10_KEY_SCHEME = 5,  // byte 9: Argon2id key, AES-256-CTR sealing
  TYPE10_VALUE24_OFFSET = 6,
  TYPE10_SCHEME_OFFSET = 9,
  TYPE10_RESERVED_OFFSET = 10,  // six bytes, carried over on rewrites
  TYPE10_RESERVED_SIZE = 6,
  TYPE10_STATUS_OFFSET = 16,
  TYPE10_SLOT_OFFSET = 29,  // 25 node slot entries of 6 bytes
  TYPE10_SLOT_SIZE = 6,
  TYPE10_SALT_OFFSET = 179,
  TYPE10_NONCE_OFFSET = 195,
  TYPE10_RESERVED2_OFFSET = 207,  // one byte, carried over on rewrites
  TYPE10_SEALED_OFFSET = 208,
  TYPE10_SEALED_SIZE = COIN_NODE_COUNT * COIN_AN_SIZE,  // 400
  TYPE10_CRC_OFFSET = 608,                              // CRC-32C of bytes 0-607, big-endian
  TYPE10_NONCE_SIZE = 12,
  TYPE10_SALT_SIZE = 16,
  TYPE10_KEY_SIZE = 32,
  // Bytes 10-15 then byte 207, as coin_type10_seal takes them.
  TYPE10_CARRIED_SIZE = TYPE10_RESERVED_SIZE + 1,

  COIN_VALUE24_MAX = 0xFFFFFF,
};
// Bytes 16-31 of every multi-coin header.
#define TKV3_MULTI_TEXT "Live Free Or Die"

// File kinds as the probe reports them.
enum : int { COIN_FILE_KIND_TKV3 = 9, COIN_FILE_KIND_TYPE10 = 10 };

// ---------------------------------------------------------------------------
// Header probe and parsed Type 10 file

// What the probe reports without decrypting anything.
struct CoinFileHeader {
  int kind;                 // COIN_FILE_KIND_TKV3 or COIN_FILE_KIND_TYPE10
  uint8_t byte1;            // TKv3 raw byte 1
  uint8_t byte4;            // TKv3 raw byte 4
  uint8_t encryption_type;  // TKv3 byte 5 (0 plaintext); 5 for Type 10
  uint16_t coin_id;
  uint8_t bytes8_15[8];       // TKv3 raw bytes 8-15
  uint16_t coin_count;        // 1 for Type 10
  bool single_coin;           // TKv3 count 1; always for Type 10
  uint8_t packed_status[13];  // single coins only
  uint32_t value24;           // single coins: TKv3 bytes 29-31, Type 10 bytes 6-8
};

// A Type 10 file taken apart after its checks; the numbers are still sealed.
struct CoinType10Parsed {
  int8_t denomination;
  uint32_t serial_number;
  uint32_t carried_value;
  uint8_t carried[TYPE10_CARRIED_SIZE];  // bytes 10-15, then byte 207
  uint8_t packed_status[13];
  uint8_t node_status[COIN_NODE_COUNT];
  uint8_t salt[TYPE10_SALT_SIZE];
  uint8_t nonce[TYPE10_NONCE_SIZE];
  uint8_t sealed[TYPE10_SEALED_SIZE];
};

// ---------------------------------------------------------------------------
// Byte codecs. Pure: buffers in, buffers out; any thread.

// The 439 bytes of a single-coin file. RESULT_INVALID_PARAM for a missing argument or an invalid
// coin (serial number 0, denomination outside -8 to 11).
CoreResult coin_tkv3_encode(const CoinRecord* coin, uint8_t out[TKV3_SINGLE_FILE_SIZE]);
// The first coin of a TKv3 file image (single or multi). RESULT_CORRUPT_FILE for a wrong type byte
// or coin id or a short image, 19 for an encryption type other than 0. Statuses are filled only
// when the header's count is 1.
CoreResult coin_tkv3_decode(const uint8_t* bytes, size_t size, CoinRecord* coin_out);
// A multi-coin file image of `count` coins (1 to 65,535) into out, which holds 32 + 407 x count
// bytes. RESULT_INVALID_PARAM for bad arguments or an invalid coin.
CoreResult coin_tkv3_multi_encode(const CoinRecord* coins, size_t count, uint8_t* out, size_t out_size);
// Size of a multi-coin file of `count` coins.
size_t coin_tkv3_multi_size(size_t count);

// The probe over a file image: a TKv3 image needs its type byte and coin id (RESULT_CORRUPT_FILE
// otherwise); a Type 10 image is checked whole, answering the parse results. Serial number and
// denomination (optional) come from the first coin header (13 when the image is too short for it)
// or Type 10 bytes 1-5.
CoreResult coin_file_header_decode(const uint8_t* bytes, size_t size, CoinFileHeader* header, uint32_t* serial_out,
                                   int8_t* denomination_out);

// Type 10 codec. Parse checks, in order: CRC-32C (RESULT_CRC_ERROR), key scheme 5
// (RESULT_FORMAT_UNSUPPORTED), denomination -8 to 11 and status marker nibble 9
// (RESULT_CORRUPT_FILE), 25 distinct node slot entries (RESULT_CORRUPT_FILE).
CoreResult coin_type10_parse(const uint8_t bytes[TYPE10_FILE_SIZE], CoinType10Parsed* parsed);
// Unseals with `key`; the record is zeroed first. A wrong key gives wrong
// numbers, not an error (there is no tag).
CoreResult coin_type10_decrypt(const CoinType10Parsed* parsed, const uint8_t key[TYPE10_KEY_SIZE],
                               CoinRecord* coin_out);
// Where Type 10 readers get the key of a salt: RESULT_SUCCESS and the key,
// anything else when none is held. The wallet session installs its key
// lookup here, so this reader never calls up into the session; null (the
// start) leaves every Type 10 file locked. Any thread.
typedef CoreResult (*CoinFileKeyProvider)(const uint8_t salt[TYPE10_SALT_SIZE], uint8_t key_out[TYPE10_KEY_SIZE]);
void coin_file_set_key_provider(CoinFileKeyProvider provider);

// Parse, then the provider's key for the file's salt (RESULT_LOCKED without
// one), then decrypt.
CoreResult coin_type10_open(const uint8_t bytes[TYPE10_FILE_SIZE], CoinRecord* coin_out);
// Seals one coin into a 612-byte image with the given nonce. `carried` (RESULT_ENCRYPTION_ERROR
// bytes: file bytes 10-15, then byte 207) may be null for zeros. RESULT_INVALID_PARAM for a missing
// argument, an invalid coin or a carried value above 0xFFFFFF.
CoreResult coin_type10_seal(uint8_t out[TYPE10_FILE_SIZE], const CoinRecord* coin, const uint8_t key[TYPE10_KEY_SIZE],
                            const uint8_t salt[TYPE10_SALT_SIZE], const uint8_t nonce[TYPE10_NONCE_SIZE],
                            const uint8_t carried[TYPE10_CARRIED_SIZE]);
// The same with a fresh random nonce and zero reserved bytes; the random
// source's failure is returned.
CoreResult coin_type10_seal_fresh_nonce(uint8_t out[TYPE10_FILE_SIZE], const CoinRecord* coin,
                                        const uint8_t key[TYPE10_KEY_SIZE], const uint8_t salt[TYPE10_SALT_SIZE]);

// ---------------------------------------------------------------------------
// Readers (by path)

// One coin of either family. RESULT_INVALID_PARAM null argument; RESULT_FILE_ERROR cannot open,
// size or read; RESULT_CORRUPT_FILE empty, short or malformed; RESULT_CRC_ERROR Type 10 CRC;
// RESULT_FORMAT_UNSUPPORTED unsupported Type 10 key scheme or an interim-encrypted TKv3 file
// (logged); RESULT_LOCKED no key for the Type 10 salt. Only the first coin of a multi-coin file is
// read, without statuses.
CoreResult coin_file_read(const char* path, CoinRecord* coin_out);
// The probe by path; serial_out and denomination_out are optional.
CoreResult coin_file_read_header(const char* path, CoinFileHeader* header, uint32_t* serial_out,
                                 int8_t* denomination_out);
// Every coin of a TKv3 file into a new array the caller releases with coin_records_free (null with
// a count of 0 for an empty file). RESULT_FORMAT_UNSUPPORTED for a Type 10 file;
// RESULT_CORRUPT_FILE wrong type byte or coin id, size not 32 + 407 x count (logged), short read;
// RESULT_MEMORY_ERROR no memory; RESULT_FILE_ERROR cannot open.
CoreResult coin_file_read_multi(const char* path, CoinRecord** records_out, size_t* count_out);
// Wipes and frees an array from coin_file_read_multi; null is ignored.
void coin_records_free(CoinRecord* records);

// The raw 612 bytes of a Type 10 file: RESULT_FILE_ERROR cannot open, size or rewind;
// RESULT_CORRUPT_FILE not exactly 612 bytes or not starting with 0x0A.
CoreResult coin_type10_read_raw(const char* path, uint8_t bytes_out[TYPE10_FILE_SIZE]);
// The key salt of a Type 10 file without any check: RESULT_FORMAT_UNSUPPORTED not a 612-byte Type
// 10 file; RESULT_FILE_ERROR read failure.
CoreResult coin_type10_read_salt(const char* path, uint8_t salt_out[TYPE10_SALT_SIZE]);
// The same after the full check: RESULT_FILE_ERROR cannot open; RESULT_CORRUPT_FILE not a 612-byte
// Type 10 file; RESULT_CRC_ERROR the checks reject it.
CoreResult coin_type10_read_salt_checked(const char* path, uint8_t salt_out[TYPE10_SALT_SIZE]);

// True when the file is of `kind` (9 or 10) and holds exactly this coin:
// serial number, denomination, carried value, the 25 authenticity numbers
// and the 25 statuses. A TKv3 file must be a single-coin file.
bool coin_file_holds_coin(const char* path, const CoinRecord* coin, int kind);
// The same test over the image of a TKv3 file (`size` bytes, the whole file).
bool coin_tkv3_image_holds_coin(const uint8_t* bytes, size_t size, const CoinRecord* coin);

// Whether two records are the same coin as a file stores it (the fields
// above; proposed numbers and the flag byte are not compared).
bool coin_record_same_stored(const CoinRecord* a, const CoinRecord* b);

// Whether two files hold the same bytes (size and SHA-256); false when either
// cannot be read.
bool coin_file_same_bytes(const char* a, const char* b);
