// The simulated nodes' repair commands: tickets and FIX2, Find, and the
// encryption repair exchange. Served on every node of a running network,
// over the network's own coin table (shard 3, testnet_register_coin), so a
// repaired number keys the node's requests at once.
//
//   GetTicket        (2/40) per coin 21 bytes (denomination, serial number
//                    BE, number): the node vouches, with one 4-byte ticket,
//                    for the coins whose number it holds. 241 all (body: the
//                    ticket), 242 none, 243 bitmap of (coins + 7) / 8 bytes
//                    then the ticket.
//   FIX2             (2/61, unencrypted) per coin 21 bytes, then 25 tickets
//                    of 4 bytes by node slot: the node adopts a coin's number
//                    only when at least 13 slots other than its own hold a
//                    ticket that the slot's node issued for that coin (the
//                    nodes share one ticket registry). 241 / 242 / 243 as
//                    above (no ticket).
//   Find             (2/60) per coin 37 bytes (denomination, serial number,
//                    number, proposed number or zeros): 209 every number
//                    matched, 210 every proposed one, 208 neither, 211 one
//                    byte per coin (1 number, 2 proposed, 3 neither).
//   GetEncryptTicket (4/44, keyed) 14 bytes (broken node, denomination,
//                    serial number, 8 bytes of the number for the broken
//                    node): 250 with a 16-byte ticket when the helper knows
//                    the coin.
//   FixEncrypted     (4/45, unencrypted) 44 bytes (denomination, serial
//                    number, 2, then two tickets of helper, split, 0, 16
//                    bytes): 250 with one byte per split (1 accepted). The
//                    node adopts the number made of both halves only when
//                    both tickets were issued for it by the helpers named.
//
// Bodies of the wrong length answer 16; a keyed command sent plain 27; an
// unknown coin in 4/44 answers 198.
//
// Threads: handlers run on the network's worker threads; one mutex guards
// the registries and counters. Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "testnet/testnet.h"

struct TestnetFixService;

// Node statuses of the service (on the wire, response byte 2).
enum : uint8_t {
  TESTNET_FIX_STATUS_BAD_LENGTH = 16,
  TESTNET_FIX_STATUS_PLAIN_REFUSED = 27,
  TESTNET_FIX_STATUS_INVALID_PARAMETER = 198,
  TESTNET_FIX_STATUS_FIND_NEITHER = 208,
  TESTNET_FIX_STATUS_FIND_AN = 209,
  TESTNET_FIX_STATUS_FIND_PAN = 210,
  TESTNET_FIX_STATUS_FIND_MIXED = 211,
  TESTNET_FIX_STATUS_ALL_PASS = 241,
  TESTNET_FIX_STATUS_ALL_FAIL = 242,
  TESTNET_FIX_STATUS_MIXED = 243,
  TESTNET_FIX_STATUS_SUCCESS = 250,
};
enum { TESTNET_FIX_MIN_TICKETS = 13 };

// Start and stop
// Installs the five handlers on every node of `net`. RESULT_INVALID_PARAM
// missing argument; RESULT_MEMORY_ERROR no memory.
CoreResult testnet_fix_service_start(Testnet* net, TestnetFixService** out);
// Frees the service. Call it after testnet_stop.
void testnet_fix_service_free(TestnetFixService* service);

// Knob: node `node` now holds a fresh random number for the coin, so the
// coin fails there (it is fracked on that node) and, when the coin is a key
// coin, the node can no longer decrypt requests keyed with it (it answers
// 34). RESULT_INVALID_PARAM for bad arguments or a coin the network does not
// know.
CoreResult testnet_fix_service_scramble(Testnet* net, int node, int8_t denomination, uint32_t serial_number);

// Requests each node served, by command (counted before the answer).
struct TestnetFixServiceStats {
  uint32_t get_ticket;
  uint32_t fix2;
  uint32_t fix2_adopted;  // coins whose number FIX2 changed on the node
  uint32_t find;
  uint32_t get_encrypt_ticket;
  uint32_t fix_encrypted;
};
CoreResult testnet_fix_service_stats(TestnetFixService* service, int node, TestnetFixServiceStats* out);
