// Lockers: places on the KALDU nodes where coins wait for whoever knows the
// locker code. Five operations of group 8 run on the 25 nodes here:
//
//   PeekLocker  8/83  core_peek_locker    lists the coins in a locker
//   download    8/8   locker_download     takes them out under new numbers
//   PutLocker   8/82  locker_put          puts coins in (sum of numbers)
//   put         8/80  locker_put_nosum    puts coins in (number per coin)
//   batch put   8/80  locker_put_batch    one locker per coin
//
// and the per-node locker key of a code. The download and its recovery have
// their own header (coins/locker_download.h). The operations judge nothing
// about money: results carry the per-node and per-coin outcomes.
//
// Locker codes and keys are never logged (at most the code's first four
// characters and its length).
//
// Threads: no state between calls; any thread. The download and the puts
// hold the wallet write gate (shared) for the whole call; the peek does not
// enter it. Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/coin_record.h"
#include "core/node_crypto.h"
#include "core/result.h"

struct ExecutorResults;
struct NodeResponse;
struct TransportOps;

// On the wire.
enum : uint8_t {
  LOCKER_GROUP = 8,
  LOCKER_DOWNLOAD_COMMAND = 8,
  LOCKER_PUT_NOSUM_COMMAND = 80,
  LOCKER_PUT_COMMAND = 82,
  LOCKER_PEEK_COMMAND = 83,
  LOCKER_STATUS_EMPTY = 179,
  LOCKER_STATUS_SUM_FAILED = 242,
};
enum : int {
  LOCKER_NODE_COUNT = COIN_NODE_COUNT,
  LOCKER_KEY_SIZE = 16,
  LOCKER_SEED_SIZE = 16,
  LOCKER_TOKEN_SIZE = 5,    // denomination, serial number (BE)
  LOCKER_ENTRY_SIZE = 37,   // 8/80: dn, sn, number, locker key
  LOCKER_MAX_TOKENS = 250,  // listed per node by the peek (a download takes more: locker_download.h)
  LOCKER_PUT_MAX = 250,
  LOCKER_BATCH_MAX = 1024,
  LOCKER_KEY_INPUT_MAX = 63,  // characters hashed for a key
  LOCKER_MESSAGE_SIZE = 256,
  LOCKER_SHORT_MESSAGE_SIZE = 64,
};
// The tag of a coin file set aside in Suspect after a put (or its undoing)
// with an unknown outcome (on disk; see locker_set_aside_coin_file).
#define LOCKER_PUT_ASIDE_TAG "LockerPut"

struct LockerToken {
  int8_t denomination;
  uint32_t serial_number;
};

struct LockerPeekNode {
  uint8_t node_index;
  uint8_t success;
  uint8_t status;
  int32_t token_count;
  LockerToken* tokens;  // owned
  char message[LOCKER_MESSAGE_SIZE];
};
struct LockerPeekResult {
  LockerPeekNode nodes[LOCKER_NODE_COUNT];
  int32_t success_count;
  int32_t error_count, timeout_count, not_asked_count;
  LockerToken* consensus_tokens;  // owned
  int32_t consensus_count;
};

struct LockerPutNode {
  uint8_t node_index;
  uint8_t success;
  uint8_t status;
  uint8_t value[16];  // returned with 241, stored as received
  char message[LOCKER_MESSAGE_SIZE];
};
struct LockerPutResult {
  LockerPutNode nodes[LOCKER_NODE_COUNT];
  uint8_t node0_key[LOCKER_KEY_SIZE];
  int32_t coin_count;
  int32_t success_count;
  int32_t error_count, timeout_count, not_asked_count;
};

struct LockerPutCoinsResult {
  int32_t coin_count;
  int32_t accepted_count;
  uint64_t accepted_units;
  int32_t verdict_nodes;
  int32_t error_count, timeout_count, not_asked_count;
  uint8_t* pass_counts;  // owned; one per coin
  uint8_t* node_mask;    // owned; coin * 25 + node
};

// ---------------------------------------------------------------------------
// Locker keys

// Node `node`'s 16-byte key of `code` (see locker.cpp). Nothing for a
// missing code or output.
void locker_key_for_node(const char* code, int node, uint8_t key_out[LOCKER_KEY_SIZE]);
// The same; all zero for an empty code or a node above 24.
void locker_key_for_node_checked(const char* code, int node, uint8_t key_out[LOCKER_KEY_SIZE]);

// ---------------------------------------------------------------------------
// Operations. `key` is an optional typed key reference (its kind is the encryption type). Answers:
// RESULT_SUCCESS run evaluated; RESULT_INVALID_PARAM bad argument; RESULT_ERROR no transport;
// RESULT_MEMORY_ERROR no memory; the encryption setup's refusal; the executor's failure; for the
// gated ones the gate's refusal (RESULT_LOCKED while locked).

CoreResult core_peek_locker(const char* code, const KeyMaterial* key, LockerPeekResult* result);
// The same over `transport` rather than the process transport (a caller's
// deadline-bounded table, which must outlive the call).
CoreResult core_peek_locker_on(const TransportOps* transport, const char* code, const KeyMaterial* key,
                               LockerPeekResult* result);
// How many nodes list each of `coins` in the locker of `code`: every token of
// each answer is read (the peek's result keeps at most LOCKER_MAX_TOKENS a
// node, so a locker holding more would hide coins past them). listed_out
// holds `count` counts; *answered_out the nodes that answered the listing (an
// empty locker too). Answers as the peek does.
CoreResult locker_count_listers(const char* code, const CoinRecord* coins, int count, int* listed_out,
                                int* answered_out);
CoreResult locker_put(const CoinRecord* coins, int count, const char* code, const KeyMaterial* key,
                      LockerPutResult* result);
CoreResult locker_put_nosum(const CoinRecord* coins, int count, const char* code, LockerPutCoinsResult* result);
CoreResult locker_put_batch(const CoinRecord* coins, const char* const* codes, int count, LockerPutCoinsResult* result);

void locker_peek_result_free(LockerPeekResult* result);

// The readers of node answers and stored journals (also the fuzz targets'
// entries). Peek: every answered node's status and token list (5 bytes each,
// at most LOCKER_MAX_TOKENS, a cut-off token ignored) and the first token
// list as the consensus; `result` must start cleared.
void locker_peek_parse(const ExecutorResults* results, LockerPeekResult* result);
// A put's answers (8/82): each node's outcome, its 16-byte value and the counts.
void locker_put_tally(const ExecutorResults* results, LockerPutResult* result);
// An 8/80 put's answers: each node's verdict per coin (a mixed answer's
// bitmap, one bit per coin) into the result's arrays, which hold
// `result->coin_count` coins (the coins of `coins`); accepted coins and units.
void locker_put_coins_tally(const ExecutorResults* results, const CoinRecord* coins, bool log_nodes,
                            LockerPutCoinsResult* result);
void locker_put_result_free(LockerPutCoinsResult* result);

// ---------------------------------------------------------------------------
// Files whose numbers may be dead

// Sets aside a coin file whose numbers may have gone into a locker (a put, or
// the undoing of one, whose outcome is unknown): the file `file_name` of
// wallet folder `folder` moves to Suspect as "<coin> 'LockerPut'.bin", where
// neither the balance nor coin selection sees it and the deposit recovery
// leaves it alone. The next POWN phase over Suspect (at start, before a
// deposit or a make change) gives it fresh numbers where the wallet still
// holds it, which also makes a put still queued with the old numbers fail,
// or grades it Counterfeit where 13 nodes no longer know them (the locker or
// its downloader has it). RESULT_SUCCESS; RESULT_INVALID_PARAM bad argument;
// the move's failure (the file stays where it was).
CoreResult locker_set_aside_coin_file(const char* wallet, int folder, const char* file_name, int8_t denomination,
                                      uint32_t serial_number);
// The path the coin's set-aside file has (whether or not it is there): RESULT_SUCCESS;
// RESULT_INVALID_PARAM bad argument or too long.
CoreResult locker_set_aside_path(const char* wallet, int8_t denomination, uint32_t serial_number, char* out,
                                 size_t size);
