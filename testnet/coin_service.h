// The simulated nodes' coin commands: what each node knows of each coin and
// how it answers Detect (1/10), DetectHash (1/12), POWN (1/20) and POWN SUM
// (1/21). Every node keeps, per shard, (denomination, serial number) ->
// authenticity number. Shard 3 (current coins) is the network's own coin
// table (testnet_register_coin), the one the nodes also key type 1 and type 8
// requests with, so a coin taken into ownership keys requests with its new
// number at once; shards 1 and 2 (legacy generations) live here.
//
// Answers, per request, over the coins in request order: 241 every coin
// passed, 242 none, 243 mixed with a bitmap of (coins + 7) / 8 bytes (bit i,
// least significant first, of byte i / 8). A body that is not a whole number
// of coin entries answers 16, an empty one 36, POWN SUM naming a coin twice
// 198. POWN accepts a coin when the node holds the given number or already
// the proposed one (a repeated POWN of the same PANs succeeds again).
//
// Also here: testnet_issue_coins, which makes fresh coins the way a user
// receives them: registered on the 25 nodes, one plaintext coin file each in
// a folder.
//
// Threads: handlers run on the network's worker threads; one mutex per node
// makes each request's check-and-change atomic on that node. Every function
// may be called from any thread while the network runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coin_record.h"
#include "core/node_crypto.h"
#include "core/result.h"
#include "testnet/testnet.h"

struct TestnetCoinService;

// Node statuses of the coin commands (on the wire, response byte 2).
enum : uint8_t {
  TESTNET_COIN_STATUS_BAD_LENGTH = 16,  // not a whole number of coin entries
  TESTNET_COIN_STATUS_EMPTY_BODY = 36,
  TESTNET_COIN_STATUS_INVALID_PARAMETER = 198,
  TESTNET_COIN_STATUS_ALL_PASS = 241,
  TESTNET_COIN_STATUS_ALL_FAIL = 242,
  TESTNET_COIN_STATUS_MIXED = 243,
};
enum : uint8_t { TESTNET_SHARD_FIRST = 1, TESTNET_SHARD_CURRENT = 3 };

// Start and stop
// Installs the four handlers on every node of `net`. RESULT_INVALID_PARAM
// missing argument; RESULT_MEMORY_ERROR no memory.
CoreResult testnet_coin_service_start(Testnet* net, TestnetCoinService** out);
// Frees the service. Handlers may run until the network stops: call it after
// testnet_stop (or after removing the four handlers with no request in flight).
void testnet_coin_service_free(TestnetCoinService* service);

// Node state. Shard 1 to 3; node 0 to 24 (4 otherwise).
CoreResult testnet_coin_service_register(TestnetCoinService* service, uint8_t shard, int8_t denomination,
                                         uint32_t serial_number, const uint8_t ans[TESTNET_NODE_COUNT][16]);
CoreResult testnet_coin_service_set_an(TestnetCoinService* service, int node, uint8_t shard, int8_t denomination,
                                       uint32_t serial_number, const uint8_t an[16]);
bool testnet_coin_service_an(TestnetCoinService* service, int node, uint8_t shard, int8_t denomination,
                             uint32_t serial_number, uint8_t an_out[16]);
// Forgets the coin on `node` (a legacy coin spent by a conversion).
CoreResult testnet_coin_service_remove(TestnetCoinService* service, int node, uint8_t shard, int8_t denomination,
                                       uint32_t serial_number);

// Requests each node served, by command (counted before the answer).
struct TestnetCoinServiceStats {
  uint32_t detect;
  uint32_t detect_hash;
  uint32_t pown;
  uint32_t pown_sum;
};
CoreResult testnet_coin_service_stats(TestnetCoinService* service, int node, TestnetCoinServiceStats* out);

// Issuing. Makes `count` coins of the denomination with serial numbers
// first_serial .. first_serial + count - 1 and fresh random numbers (CSPRNG),
// writes each as a plaintext single-coin file into `folder` (created when
// missing) under its standard name with per-node statuses Authentic/Success
// (the issuer just confirmed them), then registers them on the 25 nodes
// (shard 3). coins_out (optional, count records) gets the records; the caller
// wipes them. RESULT_INVALID_PARAM bad arguments or an invalid denomination;
// RESULT_BUSY a serial number already known to the network (nothing issued);
// the random source's or the file writer's failure (nothing registered; files
// already written stay).
CoreResult testnet_issue_coins(Testnet* net, int8_t denomination, uint32_t first_serial, size_t count,
                               const char* folder, CoinRecord* coins_out);

// A key provider (the shape of ExecutorKeyFn and of the key exchange's
// provider) for requests keyed with a coin the nodes know: `user` is that
// coin's CoinRecord; node `node` gets encryption type 1 under the coin's
// number there. RESULT_INVALID_PARAM for a null argument or a node out of range.
CoreResult testnet_coin_key(int node, KeyMaterial* out, void* user);
