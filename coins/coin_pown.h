// POWN and POWN SUM: taking coins into the wallet's ownership on the nodes.
//
//   POWN      (group 1, command 20) tells each node, per coin, the coin's
//             current authenticity number for that node and a proposed new
//             one (PAN) chosen by the client; a node that finds the number
//             right stores the PAN. Keyed by a key coin (type 1) or key pair
//             (type 8): the request carries numbers in the clear otherwise.
//   POWN SUM  (group 1, command 21) sends, per node, the XOR of all the
//             coins' numbers for that node and a 16-byte adjustment (AD);
//             every coin's new number there becomes old XOR AD. No individual
//             number is revealed, so it runs unencrypted whatever the key
//             (the nodes accept it only so).
//
// POWN changes the coin records in place: it may generate PANs, and it resets
// and then records each coin's 25 per-node statuses from this run's answers.
// It writes no file and never moves PANs into the numbers itself: the caller
// keeps a durable copy of each coin with its PANs first, runs POWN inside the
// wallet write gate, then commits the PANs of the nodes that answered
// authentic (pown_commit_pans) and writes the coin files.
//
// Threads: runs on the caller's thread and blocks until the executor's node
// threads end. pown_execute holds the wallet write gate shared for the whole
// run. Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/coin_record.h"
#include "core/coin_status.h"
#include "core/result.h"

struct NodeResponse;

// On the wire.
enum : uint8_t {
  POWN_GROUP = 1,
  POWN_COMMAND = 20,
  POWN_SUM_COMMAND = 21,
};
enum : int {
  POWN_COIN_SIZE = 37,      // denomination, serial number (BE), number, PAN
  POWN_SUM_COIN_SIZE = 5,   // denomination, serial number (BE)
  POWN_SUM_TAIL_SIZE = 32,  // XOR of the numbers, then the AD
  POWN_AD_SIZE = 16,
  // The most coins one body carries within the 16-bit body length.
  POWN_MAX_COINS = (int)((0xFFFF - 18) / POWN_COIN_SIZE),                               // 1,770
  POWN_SUM_MAX_COINS = (int)((0xFFFF - 18 - POWN_SUM_TAIL_SIZE) / POWN_SUM_COIN_SIZE),  // 13,097
};

// Bit of CoinRecord::flag: the record holds PANs that belong to it.
enum : uint8_t { COIN_FLAG_HAS_PANS = 0x01 };

struct PownOptions {
  uint8_t generate_pans;              // generate PANs before sending
  const EncryptionKeyCoin* key_coin;  // type 1
  int32_t type;                       // 1 or 8 (ignored with sum_mode)
  const EncryptionKeyPair* key_pair;  // type 8
  uint8_t sum_mode;                   // POWN SUM instead of POWN
  uint8_t ad[POWN_AD_SIZE];           // POWN SUM's adjustment
  uint8_t ad_given;                   // ad holds the caller's value
};

struct PownCoinResult {
  int32_t passes;  // statuses in the authentic band after the run
  int32_t fails;   // in the failed band
  char status_letters[COIN_NODE_COUNT + 1];
};

// One run's outcome. `coins` is owned: release with pown_result_free. Runs
// and pown_result_alloc overwrite the record: free an earlier one first.
struct PownResult {
  PownCoinResult* coins;
  int32_t count;
  int32_t bank, fracked, counterfeit, limbo;  // coins by grade after the run
  int32_t not_asked;                          // nodes never sent
  uint32_t elapsed_ms;                        // of the 25-node run (monotonic)
};

// ---------------------------------------------------------------------------
// Running

// POWN inside the wallet write gate (shared); the gate's refusal is answered unsent. Answers:
// RESULT_SUCCESS run evaluated; RESULT_ERROR no transport; RESULT_INVALID_PARAM bad argument,
// missing key, too many coins, or the encryption layer refused (nothing sent); RESULT_MEMORY_ERROR
// no memory; the executor's failure code.
CoreResult pown_execute(CoinRecord* coins, int count, const PownOptions* options, PownResult* result);
// The run itself, for callers that already hold the gate.
CoreResult pown_run(CoinRecord* coins, int count, const PownOptions* options, PownResult* result);
// One coin inside the gate; its PownCoinResult copied out.
CoreResult pown_execute_one(CoinRecord* coin, const PownOptions* options, PownCoinResult* coin_result);

// ---------------------------------------------------------------------------
// Bodies

// Writes the sum-mode coin list for one node: each coin's denomination and
// serial number (POWN_SUM_COIN_SIZE bytes), then the XOR of their numbers
// for `node` (COIN_AN_SIZE bytes). Answers the byte after the sum, where the
// caller's tail goes (POWN SUM's AD, a locker key).
uint8_t* pown_sum_pack(const CoinRecord* coins, size_t count, int node, uint8_t* out);

// ---------------------------------------------------------------------------
// Answers

// Applies node `node`'s accepted reply to every coin's status for that node:
// 241 all pass, 242 all fail, 243 with a bitmap of (count + 7) / 8 bytes
// (bit i, least significant first, of byte i / 8); a short bitmap or any
// other status is a server error for every coin. Nothing for a missing
// argument, a count below 1 or a node outside 0 to 24.
void pown_apply_answer(CoinRecord* coins, int count, int node, const NodeResponse* reply);

// ---------------------------------------------------------------------------
// Numbers

// Copies the PAN over the number for every node whose status is in the
// authentic band; nothing without has_pans. has_pans stays set.
void pown_commit_pans(CoinRecord* coin);
// 25 fresh random PANs (CSPRNG), has_pans set.
void pown_generate_random_pans(CoinRecord* coin);
// PAN = number XOR ad for every coin and node, has_pans set.
void pown_sum_generate_pans(CoinRecord* coins, int coin_count, const uint8_t ad[POWN_AD_SIZE]);
bool coin_has_pans(const CoinRecord* coin);

// ---------------------------------------------------------------------------
// Results

void pown_result_init(PownResult* result);
// count zeroed entries: RESULT_INVALID_PARAM bad argument, RESULT_MEMORY_ERROR no memory.
CoreResult pown_result_alloc(PownResult* result, int count);
// Recomputes the entries and grade counts from the coins' current statuses.
void pown_result_tally(PownResult* result, const CoinRecord* coins, int count);
void pown_result_free(PownResult* result);
