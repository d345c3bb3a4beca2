// The keyless scan of the wallets, the boot check, and the confirmation of a
// candidate wallet key on the nodes.
//
// The scan reads one byte of every coin file, the header of plaintext files
// and the 612 bytes of Type 10 files (never decrypting) to tell the wallet
// session what the wallets hold: Type 10 files (then plaintext writes stop),
// plaintext, interim-encrypted and damaged files, the distinct key salts,
// and whether it could see everything. A file or folder it cannot read makes
// it incomplete, which the session treats as "Type 10 files exist".
//
// Confirmation authenticates one decrypted coin on the nodes through
// provider slots that the desktop core fills at start; an empty slot, a
// missing helper key or a provider error is inconclusive (all counts 0), so
// the session stays CANDIDATE and never decides on transport trouble.
//
// Threads: scans take no lock except the session mutex to store a result.
// Provider slots are written once at start before other threads use them.
// Confirmation runs the node commands on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/t10_session.h"
#include "core/coin_record.h"
#include "core/result.h"

// Distinct salts a scan keeps count of.
enum { T10_SCAN_SALT_MAX = 32 };
// Change-marker constants of the scan fingerprint (64-bit FNV-1a style).
constexpr uint64_t T10_SCAN_FINGERPRINT_BASIS = 0x14650FB0739D0383ull;
constexpr uint64_t T10_SCAN_FINGERPRINT_PRIME = 0x100000001B3ull;

// ---------------------------------------------------------------------------
// Scan

// Scans every registered wallet, or only the one equal to a non-empty
// filter, through the 34 coin folders, and notes each wallet's session check
// record (a record that cannot be read makes the scan incomplete).
// first_type10_path (optional) gets the path of the first valid Type 10
// file, cut to its size. 0, or 4 for a missing result.
CoreResult t10_scan_wallet_files(const char* wallet_filter, T10ScanResult* result, char* first_type10_path,
                                 size_t size);
// Scans all wallets, stores a complete result in the session's encrypted-files cache and copies it
// out. RESULT_INVALID_PARAM missing output.
CoreResult t10_scan_counts(T10ScanResult* result_out);
// The same with three counts (each optional); RESULT_ERROR when the scan was incomplete.
CoreResult t10_scan_summary(uint32_t* type10_out, uint32_t* plaintext_out, uint32_t* legacy_out);

// ---------------------------------------------------------------------------
// Boot check

// Decides whether the core starts locked: any Type 10 file (valid or
// damaged), a session check record (an encrypted wallet whose coins were all
// spent), an interim-encrypted file or an incomplete scan locks it. Also
// refreshes the encrypted-files cache. Stores and answers the flag.
bool t10_boot_scan();
bool t10_boot_is_locked();
void t10_boot_locked_clear();

// ---------------------------------------------------------------------------
// Key confirmation

// Node answers for one coin, as a detect provider reports them.
struct T10DetectReport {
  uint8_t node_status[COIN_NODE_COUNT];  // status byte each node answered (241, 242, 243, ...); 0 none
  uint8_t coin_status[COIN_NODE_COUNT];  // the coin's NodeCoinStatus per node after the run
  int32_t fail_count;                    // the run's own tallies, logged only
  int32_t error_count;
};

// The wallet coin that keys an encrypted detect. Holds authenticity
// numbers: wiped after use.
struct T10HelperKey {
  int8_t denomination;
  uint32_t serial_number;
  uint8_t an[COIN_NODE_COUNT][COIN_AN_SIZE];
  uint8_t found;
};

// Provider slots. DetectHash (no key, unencrypted) and Detect keyed with a helper coin; both answer
// 0 with the report filled. The helper-key search answers RESULT_SUCCESS with a coin other than
// `exclude_serial_number` (0: no exclusion), or RESULT_NOT_FOUND.
typedef CoreResult (*T10DetectHashProvider)(const CoinRecord* coins, int count, T10DetectReport* report);
typedef CoreResult (*T10DetectProvider)(const T10HelperKey* key, const CoinRecord* coins, int count,
                                        T10DetectReport* report);
typedef CoreResult (*T10HelperKeySearch)(uint32_t exclude_serial_number, T10HelperKey* key_out);

// One-shot: the first non-null installation wins, later ones are logged and
// ignored; null does nothing.
void t10_set_detect_provider(T10DetectProvider fn);
void t10_set_detect_hash_provider(T10DetectHashProvider fn);
void t10_set_helper_key_search(T10HelperKeySearch fn);

// Confirms the key that decrypted `coin`: RESULT_SUCCESS with the passes, fails and usable answers
// (all 0 when inconclusive); RESULT_INVALID_PARAM for a missing argument. More than 12 passes mean
// the right key, more than 12 fails a wrong one.
CoreResult t10_confirm_candidate_key(const CoinRecord* coin, int* pass_out, int* fail_out, int* usable_out);

// Tally of one coin over the nodes: 241 a pass, 242 a fail, 243 the coin's
// status from that node (10 a pass, 15 a fail); anything else nothing.
void t10_tally_report(const T10DetectReport* report, int* pass_out, int* fail_out);

#ifdef OMBRIX_FAILPOINTS
// Test builds: empties the provider slots and clears the boot flag.
void t10_scan_test_reset();
#endif
