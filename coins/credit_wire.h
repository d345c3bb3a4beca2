// The wire side of a convert-credit session (group 10): the request bodies
// of authenticate (176), get_sns (178) and pickup (177), and the readers that
// turn the 25 nodes' replies into one judged result per command. Pure
// functions over caller buffers (the commands in convert_credit.h send them);
// the readers take hostile bodies and never read past them.
//
// A reply is usable when the node answered with a proof, its body is held and
// its status is 241, 242, 243 or 250. Every u64 in a reply is big-endian.
// Tallies log one line per node and a summary (category CMD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coins/coin_import.h"
#include "coins/credit_journal.h"
#include "core/coin_record.h"
#include "core/executor.h"
#include "core/result.h"

// On the wire.
enum : uint8_t {
  CREDIT_GROUP = 10,
  CREDIT_CMD_AUTHENTICATE = 176,
  CREDIT_CMD_PICKUP = 177,
  CREDIT_CMD_GET_SNS = 178,
  CREDIT_STATUS_LEGACY_DB = 54,
  CREDIT_STATUS_INSUFFICIENT_DUE = 92,
  CREDIT_STATUS_UNKNOWN_TXN = 93,
  CREDIT_SLOT_WANTED = 255,  // request byte of a wanted slot
  CREDIT_SLOT_KIND_RANGE = 0,
  CREDIT_SLOT_KIND_LIST = 1,
  CREDIT_SLOT_KIND_NONE = 2,
};
enum : size_t {
  CREDIT_AUTH_HEAD_SIZE = 35,
  CREDIT_ENTRY_SIZE = 21,  // per coin (176) and per target (177)
  CREDIT_GET_SNS_BODY_SIZE = 55,
  CREDIT_PICKUP_HEAD_SIZE = 16,
  CREDIT_VALUE_OFFSET = 10,   // u64 in 176 and 177 replies
  CREDIT_BITMAP_OFFSET = 18,  // and the bitmap after it
  CREDIT_SNS_HEAD_SIZE = 8,
};
enum : int {
  CREDIT_MAX_COINS = 1411,  // per 176 run and per pickup
  CREDIT_SLOTS = 7,         // denominations 0 to 6
  CREDIT_SLOT_LIST_MAX = 1020,
  CREDIT_SLOT_VOTES_MAX = 25500,  // distinct serial numbers counted per slot
};

// One 176 run.
struct AuthenticateResult {
  uint64_t node_value[COIN_NODE_COUNT];  // units; 0 without a body
  uint8_t node_body[COIN_NODE_COUNT];    // the node gave a usable body
  uint8_t accepts[CREDIT_MAX_COINS];     // nodes that accepted the coin (at most 255)
  uint8_t credited[CREDIT_MAX_COINS];    // more than 12 accepted it
  int32_t count;
  int32_t bodies, unknown_txn, timeouts, errors, skipped, legacy_db;
  int32_t credited_count;
};

// One 178 run.
struct SerialNumberOffer {
  uint32_t sns[CREDIT_SLOTS][CREDIT_SLOT_LIST_MAX];
  int32_t sn_count[CREDIT_SLOTS];
  uint8_t has_none[CREDIT_SLOTS];
  int32_t success, timeouts, errors, skipped, unknown_txn;
};

// One 177 run. The targets are copies whose per-node status shows each
// node's answer.
struct PickupResult {
  std::vector<CoinRecord> targets;
  std::vector<uint8_t> minted;  // more than 12 nodes set its bit
  int32_t count;
  int32_t minted_count;
  uint64_t node_value[COIN_NODE_COUNT];
  int32_t success, insufficient_due, unknown_txn, timeouts, errors, skipped;
};

// ---------------------------------------------------------------------------
// Bodies (node `node`'s, into *out)

// 176: coins of one generation (1 or 2), or none (count 0, generation 0) for
// the balance query. RESULT_INVALID_PARAM bad argument or count above 1,411.
CoreResult credit_authenticate_body(const CreditTxn* txn, int node, const LegacyCoin* coins, int count,
                                    uint8_t generation, std::vector<uint8_t>* out);
// 178: `wanted[s]` non-zero asks slot s; `start[s]` its start serial number.
CoreResult credit_get_sns_body(const CreditTxn* txn, int node, const uint8_t wanted[CREDIT_SLOTS],
                               const uint32_t start[CREDIT_SLOTS], std::vector<uint8_t>* out);
// 177: 1 to 1,411 targets.
CoreResult credit_pickup_body(const CreditTxn* txn, int node, const CoinRecord* targets, int count,
                              std::vector<uint8_t>* out);

// ---------------------------------------------------------------------------
// Readers

// Whether the node's reply is usable (see above).
bool credit_reply_usable(const NodeResult* result);
// A 176 or 177 body: the value and `count` bits (missing bits read 0) into
// bits[count]. False when the body is shorter than 18 bytes.
bool credit_read_value_bitmap(const uint8_t* body, size_t length, int count, uint64_t* value, uint8_t* bits);

// One node's 178 body, slot by slot.
struct CreditSnsAnswer {
  uint8_t kind[CREDIT_SLOTS];
  uint8_t read[CREDIT_SLOTS];  // the slot's data was read
  const uint8_t* list[CREDIT_SLOTS];  // kind 1: 4 x request byte serial numbers (BE), into the body
  uint8_t none_zero[CREDIT_SLOTS];    // kind 2 with eight zero bytes
};
// False when the body is shorter than 8 bytes. A bad kind or a body too
// short for a slot's data ends the reading there.
bool credit_read_sns_answer(const uint8_t* body, size_t length, const uint8_t request[CREDIT_SLOTS],
                            CreditSnsAnswer* out);

// Tallies of the 25 results (logs per node and the summary; `elapsed_ms` for
// the summary).
void credit_authenticate_tally(const ExecutorResults* results, int count, AuthenticateResult* out);
void credit_get_sns_tally(const ExecutorResults* results, const uint8_t request[CREDIT_SLOTS],
                          const uint32_t start[CREDIT_SLOTS], SerialNumberOffer* out);
// `targets` are copied into out->targets first.
void credit_pickup_tally(const ExecutorResults* results, const CoinRecord* targets, int count, PickupResult* out);
