// The simulated nodes' locker and make-change commands:
//   8/83 PeekLocker   body: locker key (16). 241 with 5-byte tokens; 179 empty.
//   8/8  download     body: locker key (16), seed (16). 241 with the tokens;
//                     every coin's number on this node becomes
//                     MD5(dn, sn big-endian, seed) and the locker empties;
//                     179 for an empty locker, also to a repeat of a
//                     finished download (nothing is replayed).
//   8/82 PutLocker    body: 5-byte tokens, XOR of the coins' numbers, locker
//                     key. 241 (16-byte value) or 242 when the sum is wrong.
//   8/80 put          body: 37-byte entries (dn, sn, number, locker key).
//                     241 / 242 / 243 with a bitmap of the coins that went in.
//   9/90 MakeChange   body of 185 bytes (coins/make_change.h). 241 issued;
//                     215 when a serial number S..S+9 is taken at the new
//                     denomination (or the conflict knob says so); 242 when
//                     the coin's number is wrong; 198 for a denomination
//                     below -7.
// A coin put into a locker gets a number only the locker knows; the locker's
// key is also registered for type-2 requests. Coins live in the network's
// coin table (testnet_register_coin).
//
// Threads: handlers run on the network's worker threads; one mutex per node.
// Every function may be called from any thread while the network runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "testnet/testnet.h"

struct TestnetLockerService;

// Node statuses (on the wire).
enum : uint8_t {
  TESTNET_LOCKER_STATUS_EMPTY = 179,
  TESTNET_LOCKER_STATUS_SN_CONFLICT = 215,
};

// Installs the five handlers on every node. RESULT_INVALID_PARAM missing
// argument; RESULT_MEMORY_ERROR no memory.
CoreResult testnet_locker_service_start(Testnet* net, TestnetLockerService** out);
// Call after testnet_stop.
void testnet_locker_service_free(TestnetLockerService* service);

// Knob: the next `count` MakeChange requests on `node` (-1: every node)
// answer 215 whatever the serial numbers.
CoreResult testnet_make_change_set_conflicts(TestnetLockerService* service, int node, int count);
// Knob: every node's 8/80 put leaves this coin out (243 with its bit clear,
// or 242 when nothing else went in); the coin keeps its number.
CoreResult testnet_locker_put_refuse(TestnetLockerService* service, int8_t denomination, uint32_t serial_number);
// Knob: node `node`'s 8/80 put leaves this coin out (as above, on that node
// only), so the lockers of one code differ between nodes as a put answered
// per coin leaves them.
CoreResult testnet_locker_put_refuse_on(TestnetLockerService* service, int node, int8_t denomination,
                                        uint32_t serial_number);
// Knob: node `node`'s peek and download (8/83, 8/8) of any locker list
// these coins ahead of what its locker holds, as a node that lies about a
// locker would: an empty locker answers 241 with them alone, and nothing
// is renumbered for them. Count 0 makes the node truthful again.
struct TestnetLockerToken {
  int8_t denomination;
  uint32_t serial_number;
};
CoreResult testnet_locker_list_extra(TestnetLockerService* service, int node, const TestnetLockerToken* coins,
                                     size_t count);
// Serial-number allocator: marks `count` serial numbers from `first` at
// `denomination` as taken on every node (MakeChange answers 215 for them).
CoreResult testnet_make_change_reserve(TestnetLockerService* service, int8_t denomination, uint32_t first,
                                       uint32_t count);
// True when the allocator holds the serial number (group-10 conversions
// share the pool: they never offer or allocate a reserved number).
bool testnet_serial_reserved(TestnetLockerService* service, int8_t denomination, uint32_t serial_number);
// Coins in the locker of `node` whose key is `key` (0 when none).
int testnet_locker_count(TestnetLockerService* service, int node, const uint8_t key[16]);
// One coin in a locker of a node, as the node keeps it.
struct TestnetLockerCoin {
  uint8_t key[16];  // the locker's key on this node
  int8_t denomination;
  uint32_t serial_number;
};
// Every coin in every locker of `node`, up to `capacity` into `out` (may be
// null with capacity 0); answers how many there are.
size_t testnet_locker_list(TestnetLockerService* service, int node, TestnetLockerCoin* out, size_t capacity);

struct TestnetLockerStats {
  uint32_t peek, download, put, put_nosum, make_change;
};
CoreResult testnet_locker_service_stats(TestnetLockerService* service, int node, TestnetLockerStats* out);
