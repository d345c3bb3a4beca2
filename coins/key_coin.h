// Key-coin choice: which coin of the user's wallets keys an encrypted node
// request. Encryption types 1 and 8 key each node's request with that node's
// authenticity number of a coin the user owns (type 8: of two coins), so
// before such a request the caller picks the coin here. A dedicated wallet
// named "encryption_keys" is preferred; otherwise the registered wallets are
// searched, Bank folders before Fracked ones, for the coin authentic on the
// most nodes, skipping the coins the command itself moves, coins benched
// after the nodes refused them, and coins whose (serial number,
// denomination) also lies in the wallet's Changed folder (a retired copy:
// its numbers are stale).
//
// Also here: the helper bench, the key choice of mail commands, a few wallet
// coin lookups, and the executor option setters that take a key coin or pair
// (they wrap the raw setters of core/executor.h, which cannot see coins).
//
// The choice reads coin files and folder listings only (no lock, no gate) and
// may run on several threads at once. Shared state: the helper bench (own
// mutex) and the mail key state (atomic). Results hold authenticity numbers:
// callers wipe them (encryption_key_result_clear) when done. Log lines are in
// category CMD, the dedicated wallet's in CRYPT.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/wallet_folders.h"
#include "core/coin_record.h"
#include "core/executor.h"
#include "core/result.h"

// Name of the dedicated key wallet (compared without case; a wallet folder name).
#define ENCRYPTION_KEYS_WALLET_NAME "encryption_keys"

enum {
  HELPER_BENCH_SLOTS = 32,
  KEY_COIN_WALLET_PATH_SIZE = 512,  // at most 511 characters
  KEY_COIN_FILE_NAME_SIZE = 256,    // at most 255 characters
};
// How long the fix and health procedures bench a key coin the nodes refused.
enum : uint32_t { HELPER_BENCH_REFUSED_PERIOD_MS = 3600000 };

// One coin by identity.
struct KeyCoinId {
  int8_t denomination;
  uint32_t serial_number;
};

// What to search. Pointers are borrowed for the call.
struct EncryptionKeyQuery {
  const char* wallet_path;    // searched first; null or "" for none
  bool search_other_wallets;  // also the other registered wallets
  const uint32_t* exclude;    // serial numbers never chosen (0 ignored)
  size_t exclude_count;
  const KeyCoinId* excluded_coins;  // coins never chosen
  size_t excluded_coin_count;
  bool allow_fracked;              // Fracked folders, after every Bank folder
  int min_passes;                  // least authentic nodes
  uint8_t full_only;               // only coins authentic on all 25 nodes
  uint8_t random_tie_break;        // uniform among the equally best; never stop early
  const KeyCoinId* required_coin;  // only this coin may be chosen
};

// The chosen coin. Holds authenticity numbers: clear it when done.
struct EncryptionKeyCoin {
  int8_t denomination;
  uint32_t serial_number;
  uint8_t an[COIN_NODE_COUNT][COIN_AN_SIZE];
  uint8_t found;
  char wallet_path[KEY_COIN_WALLET_PATH_SIZE];
  char file_name[KEY_COIN_FILE_NAME_SIZE];
};

// Two coins for type 8.
struct EncryptionKeyPair {
  EncryptionKeyCoin a;
  EncryptionKeyCoin b;
  uint8_t duplicate;  // b is the same coin as a
  uint8_t ready;      // both found
};

struct EncryptionKeyPairQuery {
  EncryptionKeyQuery query;
  uint8_t allow_duplicate;  // default 1: one coin used twice when no second one qualifies
};

// {allow fracked, min passes} for encryption_key_get_excluding_sns_min.
struct EncryptionKeySettings {
  bool allow_fracked;
  int min_passes;
};

// ---------------------------------------------------------------------------
// Queries and results

// Defaults: no wallet, search other wallets, nothing excluded, fracked
// allowed, no minimum, no tie-break, no required coin.
void encryption_key_query_init(EncryptionKeyQuery* query);
void encryption_key_pair_query_init(EncryptionKeyPairQuery* query);
void encryption_key_settings_init(EncryptionKeySettings* settings);  // {true, 0}
// Wipes the record (numbers included).
void encryption_key_result_clear(EncryptionKeyCoin* key);
void encryption_key_pair_clear(EncryptionKeyPair* pair);

// ---------------------------------------------------------------------------
// Choice

// RESULT_SUCCESS with the coin; RESULT_NOT_FOUND when none qualifies (or no wallet to search);
// RESULT_MEMORY_ERROR no memory; RESULT_INVALID_PARAM for a missing argument. The result is cleared
// first.
CoreResult encryption_key_get(const EncryptionKeyQuery* query, EncryptionKeyCoin* out);
// Coin A, then coin B with A excluded; with allow_duplicate and no B, B = A (duplicate set,
// logged). RESULT_SUCCESS with ready set; RESULT_NOT_FOUND (ready clear); A's failure;
// RESULT_INVALID_PARAM for a missing argument.
CoreResult encryption_key_get_pair(const EncryptionKeyPairQuery* query, EncryptionKeyPair* out);

// Convenience forms with the default query.
// In `wallet` and (by default) the other wallets, excluding one serial number (0: none).
CoreResult encryption_key_get_in_wallet(const char* wallet, uint32_t exclude_serial_number, EncryptionKeyCoin* out);
// Excluding `primary` and `count` further serial numbers (zeros and repeats dropped).
CoreResult encryption_key_get_excluding_sns(const char* wallet, uint32_t primary, const uint32_t* others, size_t count,
                                            EncryptionKeyCoin* out);
// The same with allow_fracked and min_passes from `settings` (null: defaults).
CoreResult encryption_key_get_excluding_sns_min(const EncryptionKeySettings* settings, const char* wallet,
                                                uint32_t primary, const uint32_t* others, size_t count,
                                                EncryptionKeyCoin* out);
// Every registered wallet; RESULT_NOT_FOUND with no wallet registered ("will use Type 2").
CoreResult encryption_key_search_all(uint32_t exclude_serial_number, EncryptionKeyCoin* out);
// A pair choice that also excludes both coins of `previous` (when ready; may
// be null) and the given serial numbers.
CoreResult encryption_key_get_excluding_pair(const EncryptionKeyPairQuery* query, const EncryptionKeyPair* previous,
                                             const uint32_t* exclude_sns, size_t count, EncryptionKeyPair* out);

// Calls fn once per distinct coin of a ready pair (once when duplicate).
// Answers the first non-zero answer of fn (all coins are still visited), 0
// when all succeeded, 4 for a pair that is not ready or no fn. The counts are
// optional.
typedef CoreResult (*EncryptionKeyCoinFn)(const EncryptionKeyCoin* coin, void* user);
CoreResult encryption_key_pair_for_each(const EncryptionKeyPair* pair, EncryptionKeyCoinFn fn, void* user,
                                        int* coin_count_out, int* failure_count_out);

// ---------------------------------------------------------------------------
// Helper bench: coins the nodes refused as key, skipped until their period
// ends (process-wide, 32 slots; the oldest expiry is replaced when full).

void helper_bench_add(int8_t denomination, uint32_t serial_number, uint32_t period_ms);  // 0 counts as 1 ms
bool helper_bench_contains(int8_t denomination, uint32_t serial_number);
int helper_bench_count();  // live slots
void helper_bench_clear();

// ---------------------------------------------------------------------------
// Coin lookups

// Nodes on which the coin counts as authentic (statuses 7 to 11); 0 for null.
int coin_authentic_count(const CoinRecord* coin);
// The first single coin with this serial number in Bank, then Fracked. RESULT_SUCCESS;
// RESULT_NOT_FOUND none; RESULT_INVALID_PARAM serial number 0 or a missing argument.
CoreResult wallet_find_coin_by_sn(const char* wallet, uint32_t serial_number, EncryptionKeyCoin* out);
// The first single coin of the denomination in one folder (listing order); with `quorum` it must
// also be authentic on more than 12 nodes. RESULT_SUCCESS; RESULT_NOT_FOUND none; the listing's
// failure; RESULT_INVALID_PARAM missing argument. file_name_out (optional) holds
// WALLET_FILE_NAME_SIZE bytes.
CoreResult wallet_find_coin_by_denom(const char* wallet, int folder_index, int8_t denomination, bool quorum,
                                     CoinRecord* coin_out, char* file_name_out);

// ---------------------------------------------------------------------------
// Executor options from key coins. 0, or 4 when refused (the options then
// refuse to send, never sending in the clear).

// Type 1 keyed per node by the coin (node i: its i-th number); the coin must be found.
CoreResult executor_options_set_key_coin(ExecutorOptions* options, const EncryptionKeyCoin* key);
// Type 8 keyed per node by a ready pair whose coins are both found.
CoreResult executor_options_set_key_pair(ExecutorOptions* options, const EncryptionKeyPair* pair);
// 1: key coin; 8: key pair; 0: plain; any other type 4.
CoreResult executor_options_set_key_by_type(ExecutorOptions* options, int type, const EncryptionKeyCoin* key,
                                            const EncryptionKeyPair* pair);

// ---------------------------------------------------------------------------
// Mail commands' key

// Picks a fully healthy helper coin (Bank only, 25 passes, random among equals) other than the
// identity coin; when there is none and an identity serial number is given, the identity coin
// itself (found in any registered wallet). Sets the options to type 1 with it and copies it to
// key_out. RESULT_SUCCESS; RESULT_NOT_FOUND no key (options untouched); the setter's refusal
// (options refused); RESULT_INVALID_PARAM missing argument.
CoreResult mail_encryption_key_select(const char* wallet, uint32_t identity_serial_number, ExecutorOptions* options,
                                      EncryptionKeyCoin* key_out);
// Type 1 with a found key coin, copied to copy_out. Any failure (RESULT_INVALID_PARAM for a missing
// or unfound coin) leaves the options refused.
CoreResult mail_encryption_key_apply(const EncryptionKeyCoin* key, ExecutorOptions* options,
                                     EncryptionKeyCoin* copy_out);
// Type 8 per-node material from a ready pair and header version 2, copied to copy_out. On failure
// the options go back to header version 1, key mode 0, refused, and the answer is
// RESULT_INVALID_PARAM.
CoreResult mail_encryption_key_pair_apply(const EncryptionKeyPair* pair, ExecutorOptions* options,
                                          EncryptionKeyPair* copy_out);
// (denomination << 32 | serial) + 1 of the identity coin while it serves as
// the mail key; 0 while a helper coin does.
uint64_t mail_key_state();
// MD5 of the node index in decimal followed by the secret's 32 lower-case
// hex digits, bytes 12-15 then set to 0xFF (what the nodes derive too).
void mail_node_key_derive(int node_index, const uint8_t secret[16], uint8_t key_out[16]);
// 16 bytes from the platform random source, never all zero (message and
// payment ids).
void random_id16(uint8_t out[16]);

#ifdef OMBRIX_FAILPOINTS
// Test builds: clears the mail key state.
void mail_key_state_reset();
#endif
