// Coin import: what happens to the files dropped into a wallet's Import
// folder. Current coin files (single or multi-coin) are unpacked into single
// coin files in Suspect under the caller's tag, with a duplicate check;
// Type 10 files go to the wallet's Encrypted folder; legacy TKv1 ".stack"
// files and TKv2 ".bin" files are parked in Import/TKv1 and Import/TKv2 for
// the legacy upgrade; anything else goes to Corrupted or Trash. Also here:
// the two legacy readers and the legacy value rules.
//
// Every write is checked: a coin that could not be written counts as an
// error and its source file stays in Import for the next run. The duplicate
// check keys on denomination and serial number together.
//
// Locks: import_unpack enters the wallet write gate shared for the whole
// run; the readers touch only the given file. The caller serialises deposits
// (the coin pipeline lock). Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coin_record.h"
#include "core/result.h"

// Kinds of an import file (logged; stable).
enum ImportFileKind : int {
  IMPORT_KIND_UNRECOGNISED = 0,
  IMPORT_KIND_SINGLE = 1,
  IMPORT_KIND_MULTI = 2,
  IMPORT_KIND_ZIP = 3,
  IMPORT_KIND_PNG = 4,
  IMPORT_KIND_TKV1_STACK = 5,
  IMPORT_KIND_TKV2 = 6,
  IMPORT_KIND_ENCRYPTED = 7,
};

// Limits of the legacy formats (on disk).
enum : int {
  IMPORT_STACK_MAX_BYTES = 52428800,  // 50 MiB
  IMPORT_TKV2_HEADER_SIZE = 32,
  IMPORT_TKV2_RECORD_SIZE = 416,
  IMPORT_TKV2_AN_OFFSET = 16,
  IMPORT_LEGACY_SN_MAX = 16777216,
};
// The wallet sub-folder for encrypted import files (not in the folder table).
#define IMPORT_ENCRYPTED_DIR "Encrypted"

// One legacy coin as read.
struct LegacyCoin {
  uint32_t serial_number;
  uint8_t kind;  // TKv1: 0 up to 6,291,456, else 2; TKv2: 0
  uint8_t an[COIN_NODE_COUNT][COIN_AN_SIZE];
  uint8_t generation;  // 1 TKv1, 2 TKv2
  uint8_t expiry_month;
  uint16_t expiry_year;
};

// What the unpack is told. Texts are borrowed for the call.
struct ImportContext {
  const char* wallet_path;
  uint8_t option[8];  // not read here
  const char* tag;    // the tag of the Suspect files (may be null or empty)
  uint8_t check_duplicates;
};

struct UnpackResult {
  int32_t files_seen;
  int32_t coins_unpacked;
  int32_t duplicates;
  int32_t corrupted;  // unreadable and unrecognised files
  int32_t tkv1_parked;
  int32_t tkv2_parked;
  int32_t errors;  // coins whose write failed (their file stays in Import)
};

// ---------------------------------------------------------------------------
// Classification (reads at most the header)

ImportFileKind import_classify_file(const char* path);
// 1 ".stack"; 2 ".bin" of at least 4 bytes starting with 0; else 0.
int import_detect_file_kind(const char* path);

// ---------------------------------------------------------------------------
// Current coin files

// Kind 1 or 2 into a malloc'd array the caller releases with coin_records_free. RESULT_ERROR
// zip/png (not extracted); RESULT_CORRUPT_FILE other kinds; RESULT_INVALID_PARAM missing argument;
// RESULT_MEMORY_ERROR no memory; the reader's failure.
CoreResult import_read_coin_file(const char* path, const ImportContext* context, CoinRecord** coins_out,
                                 size_t* count_out);
// The whole Import folder (see above). RESULT_SUCCESS; the gate's refusal; the failure to form the
// Import path; RESULT_INVALID_PARAM missing argument; RESULT_DURABILITY_UNCERTAIN a write's sync
// unconfirmed (the run stops, the source stays in Import).
CoreResult import_unpack(const ImportContext* context, UnpackResult* result);
CoreResult import_unpack_folder(const ImportContext* context, UnpackResult* result);

// ---------------------------------------------------------------------------
// Legacy readers: a malloc'd array the caller frees with free() (wiped by legacy_coins_free).
// RESULT_FILE_ERROR cannot open; RESULT_CORRUPT_FILE no usable coin; RESULT_MEMORY_ERROR no memory.

CoreResult import_read_stack_file(const char* path, LegacyCoin** coins_out, size_t* count_out);
CoreResult import_read_tkv2_file(const char* path, LegacyCoin** coins_out, size_t* count_out);
// The same over bytes in memory (the fuzz targets' entry).
CoreResult import_parse_stack(const char* text, size_t length, LegacyCoin** coins_out, size_t* count_out);
CoreResult import_parse_tkv2(const uint8_t* bytes, size_t length, LegacyCoin** coins_out, size_t* count_out);
void legacy_coins_free(LegacyCoin* coins, size_t count);

// ---------------------------------------------------------------------------
// Legacy values

uint64_t legacy_coin_value_units(const LegacyCoin* coin, int generation);
uint32_t legacy_coin_value_from_sn(uint32_t serial_number);  // whole TK
int legacy_coin_kind_from_sn(uint32_t serial_number);        // 0, 2 or -1

// ---------------------------------------------------------------------------
// Duplicate lookups

// 1 when a coin file of this denomination and serial number lies in Bank,
// Fracked or Suspect, else 0.
int import_sn_in_wallet(const char* wallet, int8_t denomination, uint32_t serial_number);
