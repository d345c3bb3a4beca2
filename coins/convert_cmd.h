// Legacy conversion commands: GetSNs (10/172) asks the 25 nodes which new
// serial numbers they can hand out, SwitchShardNoSum (10/175) moves legacy
// coins (shard 1 TKv1, 2 TKv2, carried in request byte 3) onto new coins whose
// numbers the client derives from per-node conversion values it sent along.
// Also here: the convert context every conversion path (credit sessions,
// switches, recovery) is given, and the reply readers on their own so that
// tables and the fuzz target can drive them.
//
// Neither command keeps state between calls. SwitchShardNoSum's caller holds
// the wallet write gate (switch_shard_no_sum_guarded); GetSNs does not take
// it. Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coins/coin_import.h"
#include "core/coin_record.h"
#include "core/executor.h"
#include "core/result.h"

// What a conversion is told. Texts are borrowed for the call.
struct ConvertContext {
  const char* wallet;    // wallet folder
  const char* task_id;   // tag of the coin files written
  uint8_t unencrypted;   // 1: requests in encryption type 0; 0: the wallet's key coin (type 1)
  const char* batch_id;  // names the journal; null or empty: task_id
};

// On the wire.
enum : uint8_t {
  CONVERT_GROUP = 10,
  CONVERT_CMD_GET_SNS = 172,
  CONVERT_CMD_SWITCH = 175,
  CONVERT_STATUS_NO_PREFIX = 91,  // SwitchShardNoSum: no exact target prefix, sources untouched
};
enum : int {
  CONVERT_NODE_COUNT = 25,
  CONVERT_VALUE_SIZE = 16,            // one node's conversion value
  CONVERT_GET_SNS_DENOMINATIONS = 6,  // GetSNs asks denominations 0 to 5
  CONVERT_GET_SNS_BODY_SIZE = 21,
  CONVERT_SN_RANGE_MAX_SPAN = 100000,  // last - first of an offered range
  CONVERT_MAX_COINS = 65535,  // counts are u16 in the switch body
};

// ---------------------------------------------------------------------------
// GetSNs

// The number of new coins per denomination 0 to 5 for `amount` whole TK: its
// decimal digits, denomination 5 taking amount / 100,000.
void convert_split_amount(uint64_t amount, uint32_t counts[CONVERT_GET_SNS_DENOMINATIONS]);

// Offers counted over the successful nodes: (denomination, serial number) ->
// offers, and the first sightings in order.
// A node naming the same pair twice offers it once.
struct ConvertSnSlot {
  uint64_t key;  // (dn + 1) << 32 | sn; 0 = free slot
  uint32_t count;
  int32_t last_node;  // the last node that offered the pair
};
struct ConvertSnTally {
  std::vector<ConvertSnSlot> slots;  // one slot per probe: a pair's fields share a cache line
  size_t used = 0;
  std::vector<uint64_t> order;
};
// Counts one offer. RESULT_MEMORY_ERROR when the table cannot grow.
CoreResult convert_sn_tally_add(ConvertSnTally* tally, uint8_t denomination, uint32_t serial_number);
uint32_t convert_sn_tally_count(const ConvertSnTally* tally, uint8_t denomination, uint32_t serial_number);
// Reads one node's GetSNs reply body into the tally (malformed parts are
// skipped, never read past `length`). RESULT_MEMORY_ERROR only.
CoreResult convert_get_sns_parse_body(int node, const uint8_t* body, size_t length, ConvertSnTally* tally);
// The new coins (serial number and denomination set, numbers and statuses
// zero) from the pairs offered by all `successful` nodes: `counts[d]` of
// denomination d, in order of first sighting. RESULT_NETWORK_ERROR on a
// shortfall (logged, retryable); RESULT_MEMORY_ERROR. *coins_out is calloc'd;
// free with convert_new_coins_free.
CoreResult convert_get_sns_select(const ConvertSnTally* tally, int successful,
                                  const uint32_t counts[CONVERT_GET_SNS_DENOMINATIONS], CoinRecord** coins_out,
                                  int* count_out);
void convert_new_coins_free(CoinRecord* coins, int count);  // wipes; null ignored

// The 25 nodes' offers for `amount` whole TK of legacy `shard` (1 or 2).
// RESULT_SUCCESS with the coins; RESULT_INVALID_PARAM nothing wanted, more
// than CONVERT_MAX_COINS coins or a missing argument; RESULT_NETWORK_ERROR
// fewer than 13 nodes succeeded, no common numbers enough, or no transport
// (retry: never a coin verdict); the encryption setup's or executor's code.
CoreResult GetSNs(uint8_t shard, uint64_t amount, uint32_t session_id, const ConvertContext* context,
                  CoinRecord** coins_out, int* count_out);
// GetSNs, and once more after 2 s when it answered RESULT_NETWORK_ERROR.
CoreResult get_sns_with_retry(uint8_t shard, uint64_t amount, uint32_t session_id, const ConvertContext* context,
                              CoinRecord** coins_out, int* count_out);

// ---------------------------------------------------------------------------
// SwitchShardNoSum

// What every node's body is built from. Pointers borrowed for the run.
struct ConvertSwitchBody {
  const LegacyCoin* legacy;
  int legacy_count;
  const CoinRecord* fresh;
  int new_count;
  uint8_t shard;
  uint32_t session_id;
  const uint8_t (*values)[CONVERT_VALUE_SIZE];  // 25
};
// Node `node`'s body (26 + 21 L + 5 N bytes, malloc'd): the executor's body
// builder shape, `user` a ConvertSwitchBody.
CoreResult switch_shard_build_body(int node, uint8_t** body_out, size_t* length_out, void* user);

// One node's answer as judged.
enum : int {
  CONVERT_SWITCH_ERROR = 0,
  CONVERT_SWITCH_PASS = 1,
  CONVERT_SWITCH_FAIL = 2,       // 242 ALL_FAIL
  CONVERT_SWITCH_NO_PREFIX = 3,  // 91
};
struct ConvertSwitchReply {
  int outcome;
  int allocated;          // PASS: new coins the node allocated
  const uint8_t* bitmap;  // PASS and NO_PREFIX: authentic legacy coins (points into the body)
};
// Judges one node's reply (answered or not). Logs the per-node line.
void convert_switch_read_reply(int node, const NodeResult* result, int legacy_count, int new_count,
                               ConvertSwitchReply* out);

// The run's tally, from which the verdict follows.
struct ConvertSwitchTally {
  int legacy_count = 0;
  int new_count = 0;
  int pass = 0, fail = 0, error = 0, no_prefix = 0;
  std::vector<int> pass_count;       // per legacy coin
  std::vector<int> no_prefix_count;  // per legacy coin
  std::vector<int> allocated;        // per passing node
};
// RESULT_MEMORY_ERROR when the tally cannot be sized.
CoreResult convert_switch_tally_init(ConvertSwitchTally* tally, int legacy_count, int new_count);
void convert_switch_tally_add(ConvertSwitchTally* tally, const ConvertSwitchReply* reply);
// The verdict: RESULT_SUCCESS with quorum and authentic flags (more than 12
// passing nodes); else RESULT_CONVERT_INCOMPLETE (some passed: keep the
// journal), RESULT_CONVERT_RESIZE (91 only: nothing moved),
// RESULT_NETWORK_ERROR (no quorum) or RESULT_ERROR (13 or more ALL_FAIL).
// `unanimous` (optional, legacy_count flags) is filled either way.
CoreResult convert_switch_conclude(const ConvertSwitchTally* tally, int32_t* quorum_out, uint8_t* authentic_out,
                                   uint8_t* unanimous_out);

// The attempt time-out of a switch (or a credit 176/177 call) of
// `legacy_count` coins: the timing policy's conversion base plus its TKv2
// per-coin time each, at most its cap.
uint32_t convert_switch_timeout_ms(int legacy_count);

// Presents the legacy coins and claims `fresh` (their serial numbers and
// denominations from GetSNs); every node's outcome is written into the new
// coins' statuses. quorum_out gets the allocation quorum, authentic_out one
// flag per legacy coin; unanimous_out and pass_count_out are optional.
// Codes as convert_switch_conclude, plus RESULT_INVALID_PARAM (missing
// argument, counts of 0 or above CONVERT_MAX_COINS), RESULT_NETWORK_ERROR
// (no transport), the encryption setup's and the executor's codes.
CoreResult SwitchShardNoSum(const LegacyCoin* legacy, int legacy_count, CoinRecord* fresh, int new_count, uint8_t shard,
                            uint32_t session_id, const ConvertContext* context,
                            const uint8_t values[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE], int32_t* quorum_out,
                            uint8_t* authentic_out, uint8_t* unanimous_out, int* pass_count_out);
// The same inside the wallet write gate (shared); the gate's refusal unsent.
CoreResult switch_shard_no_sum_guarded(const LegacyCoin* legacy, int legacy_count, CoinRecord* fresh, int new_count,
                                       uint8_t shard, uint32_t session_id, const ConvertContext* context,
                                       const uint8_t values[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE],
                                       int32_t* quorum_out, uint8_t* authentic_out, uint8_t* unanimous_out,
                                       int* pass_count_out);

// ---------------------------------------------------------------------------
// New numbers and encryption

// For every new coin and every node whose status counts as authentic: the
// number is MD5(denomination, serial number big-endian, value bytes 5-15).
// Other nodes' numbers are left as they are.
void convert_derive_new_ans(CoinRecord* coins, int count, const uint8_t values[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE]);
// Type 0 when the context says unencrypted; else type 1 under a key coin of
// the context's wallet (logs "No encryption key available for <label>" and
// answers the choice's code when there is none).
CoreResult conversion_encryption_setup(const ConvertContext* context, ExecutorOptions* options, const char* label);
