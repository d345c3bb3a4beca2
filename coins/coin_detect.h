// Detect and DetectHash: the read-only authentication of coins on the 25
// nodes. Each node is asked whether the authenticity numbers the wallet holds
// for a batch of coins are the ones it holds; nothing changes on the nodes and
// no file is written here: the caller decides what to keep.
//
//   Detect      (group 1, command 10) sends each node the coin's number for
//               that node inside a request keyed by a key coin (type 1), a
//               key pair (type 8) or, when allowed and no key is given, in
//               plain. Many key refusals stop it with a key verdict.
//   DetectHash  (group 1, command 12) never sends a number: the request is
//               unencrypted and carries, per coin, SHA-256 over the node's
//               request challenge, denomination, serial number and number;
//               the node recomputes it from its own number.
//
// Both give, per coin, the per-node statuses after the run (the recording
// rule of core/coin_status.h applied to the coin's current statuses), with
// pass/fail/error counts, a summary, and optionally each node's status byte.
// A node that was not sent keeps the coin's current status: a skipped node
// never downgrades a coin.
//
// Also here: the providers that let the wallet session confirm a candidate
// key with these commands (coin_detect_install_session_providers).
//
// Threads: both run on the caller's thread and block until the executor's
// node threads end; no lock of their own, no file. Group 1 commands 10 to 12
// pass the wallet write gate even while it is locked. Log lines are in
// category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/coin_record.h"
#include "core/node_frame.h"
#include "core/result.h"

struct TransportOps;

// On the wire.
enum : uint8_t {
  DETECT_GROUP = 1,
  DETECT_COMMAND = 10,
  DETECT_HASH_COMMAND = 12,
};
enum : int {
  DETECT_COIN_SIZE = 21,         // denomination, serial number (BE), number for the node
  DETECT_HASH_COIN_SIZE = 37,    // denomination, serial number (BE), SHA-256 digest
  DETECT_HASH_INPUT_SIZE = 37,   // challenge, denomination, serial number (BE), number
  DETECT_HASH_MAX_COINS = 1770,  // 65,490 body bytes: within the 16-bit body length
  // The most coins one Detect body carries within the 16-bit body length.
  DETECT_MAX_COINS = (int)((KALDU_HV1_MAX_BODY - (uint32_t)KALDU_BODY_OVERHEAD) / (uint32_t)DETECT_COIN_SIZE),  // 3,119
};

// The encryption choice of a keyed coin command. Pointers are borrowed.
struct EncKey {
  const EncryptionKeyCoin* key_coin;  // type 1
  int32_t type;                       // 0 plain, 1 key coin, 8 key pair
  const EncryptionKeyPair* key_pair;  // type 8
  uint8_t allow_plain;                // type 0 is acceptable
};

struct DetectSummary {
  int32_t coin_count;
  int32_t authentic;    // coins with 25 passes
  int32_t fracked;      // 13 to 24 passes
  int32_t counterfeit;  // 12 or fewer passes (passes only: a coin no node judged counts here)
  int32_t errors;       // nodes without coin verdicts; on a key verdict the count behind it
  int32_t not_asked;    // nodes never sent
  uint8_t key_refusal_authenticated;
};

struct DetectCoinResult {
  uint8_t node_status[COIN_NODE_COUNT];  // NodeCoinStatus per node after the run
  int32_t passes;
  int32_t fails;
  int32_t errors;
};

// Node-status array: 25 bytes, each node's reply status (0 when none; an
// unauthenticated reply's status when it is a key failure).
enum { DETECT_NODE_STATUS_COUNT = COIN_NODE_COUNT };

// ---------------------------------------------------------------------------
// Key choice

// Usable: type 1 with a found key coin; type 8 with a ready pair whose first
// coin is found; type 0 with allow_plain. Type 0 with allow_plain and a
// usable key coin (or pair) in the record runs keyed: the key wins whenever
// one exists.
bool enc_key_usable(const EncKey* key);

// ---------------------------------------------------------------------------
// Commands

// Detect. coins[count] are read, never changed. results (count entries) and node_statuses (25) are
// optional; without results only the node counts of the summary are filled. Answers: RESULT_SUCCESS
// run evaluated (whatever the nodes said); RESULT_ERROR no transport; RESULT_INVALID_PARAM bad
// argument, unusable key or more than DETECT_MAX_COINS coins (nothing sent); RESULT_MEMORY_ERROR no
// memory; RESULT_BAD_KEY bad key (more than 12 key failures); RESULT_HELPER_REJECTED the nodes
// refuse the key coin (a majority of status 34: seat another helper and retry). On RESULT_BAD_KEY
// and RESULT_HELPER_REJECTED results carry no verdict (counts 0, statuses as the coins hold them).
CoreResult detect_execute_ex(const EncKey* enc_key, const CoinRecord* coins, int count, DetectSummary* summary,
                             DetectCoinResult* results, uint8_t node_statuses[DETECT_NODE_STATUS_COUNT]);
CoreResult detect_execute(const EncKey* enc_key, const CoinRecord* coins, int count, DetectSummary* summary,
                          DetectCoinResult* results);

// DetectHash: unencrypted, no key verdict; a key-failure status is a server error that keeps each
// coin's verdict. RESULT_INVALID_PARAM for missing coins or summary or a count outside 1 to 1,770
// (nothing sent); RESULT_ERROR no transport; RESULT_MEMORY_ERROR no memory; the executor's failure
// code.
CoreResult detect_hash_execute(const CoinRecord* coins, int count, DetectSummary* summary, DetectCoinResult* results,
                               uint8_t node_statuses[DETECT_NODE_STATUS_COUNT]);
// The same through `transport` instead of the program's transport slot (a
// caller with its own node table, such as the content server's collector).
CoreResult detect_hash_execute_on(const TransportOps* transport, const CoinRecord* coins, int count,
                                  DetectSummary* summary, DetectCoinResult* results,
                                  uint8_t node_statuses[DETECT_NODE_STATUS_COUNT]);

// DetectHash of any number of coins, a request of up to DETECT_HASH_MAX_COINS at a time; `results`
// (one per coin) is required. The summary adds up the coin counts (its node counts are the last
// request's). RESULT_INVALID_PARAM missing argument or a count below 1; else the first request's
// failure (the coins after it keep no verdict).
CoreResult detect_hash_execute_all(const CoinRecord* coins, int count, DetectSummary* summary,
                                   DetectCoinResult* results);

// Detect on one node through the single-node path: pass_flags[count] gets 1 passed, 0 failed.
// RESULT_INVALID_PARAM bad arguments, unusable key or node above 24; RESULT_ERROR no transport or
// no parsed answer; the send's failure code; else the parse result.
CoreResult detect_single(const EncKey* enc_key, const CoinRecord* coins, int count, int node_index,
                         uint8_t* pass_flags);

// ---------------------------------------------------------------------------
// Pieces

// 241 all pass, 242 all fail, 243 with a bitmap of (count + 7) / 8 bytes (bit i, least significant
// first, of byte i / 8): RESULT_SUCCESS and the flags. Anything else or a short bitmap:
// RESULT_ERROR (flags cleared). RESULT_INVALID_PARAM missing argument or count < 1.
CoreResult detect_parse_response(const NodeResponse* response, int count, uint8_t* pass_flags);
// SHA-256 over challenge, denomination, serial number (BE) and number; the
// input is wiped after hashing.
CoreResult detect_hash_digest(const uint8_t challenge[KALDU_CHALLENGE_LEN], int8_t denomination, uint32_t serial_number,
                              const uint8_t an[COIN_AN_SIZE], uint8_t digest[32]);

// Body builders (ExecutorBodyFn): node index 0 to 24 gives a malloc'd body the caller frees;
// RESULT_INVALID_PARAM bad argument, RESULT_MEMORY_ERROR no memory.
struct DetectBodyContext {
  const CoinRecord* coins;
  int count;
};
struct DetectHashBodyContext {
  const CoinRecord* coins;
  int count;
  uint8_t challenges[COIN_NODE_COUNT][KALDU_CHALLENGE_LEN];  // the one each node's request carries
};
CoreResult detect_build_body(int node_index, uint8_t** body_out, size_t* length_out,
                             void* context /* DetectBodyContext */);
CoreResult detect_hash_build_body(int node_index, uint8_t** body_out, size_t* length_out,
                                  void* context /* DetectHashBodyContext */);

// ---------------------------------------------------------------------------
// Wallet session providers

// Installs DetectHash, Detect (keyed with a helper coin) and the helper-key
// search (encryption_key_search_all) into the wallet session's one-shot
// provider slots (coins/t10_scan.h). Called once at start.
void coin_detect_install_session_providers();
