// The simulated nodes' legacy conversion commands (group 10):
//   10/172 GetSNs            body of 21 bytes (session id, 3 or 4, 8 zero
//                            bytes, one wanted flag per denomination 0-5, 2
//                            zero bytes). 241 with one group per wanted
//                            denomination: (dn, ranges, singles), 8-byte
//                            ranges and 4-byte singles, big-endian: the first
//                            TESTNET_CONVERT_OFFER free serial numbers from
//                            TESTNET_CONVERT_FIRST_SERIAL. 16 bad length.
//   10/175 SwitchShardNoSum  body 26 + 21 L + 5 N (coins/convert_cmd.h).
//                            Spends the legacy coins that are authentic in
//                            the shard of request byte 3 and allocates the
//                            shortest prefix of the new coins whose whole-TK
//                            value equals theirs, each new coin's number being
//                            MD5(dn, sn big-endian, value bytes 5-15): 241
//                            (all authentic) or 243, body actual count (u16)
//                            and a bitmap of the authentic legacy coins (bit
//                            i of byte i / 8, least significant first). 91
//                            with the same body (count 0) when no prefix
//                            matches or a prefix serial number is taken:
//                            nothing changed. 242 when no coin is authentic.
//                            198 for a legacy or new coin named twice or a
//                            new denomination outside 0-6.
//   10/176, 10/177, 10/178 are served by handlers installed with
//                            testnet_convert_service_set_handler.
// Reply u64 values are big-endian. Free serial numbers are shared with the
// make-change allocator (testnet_make_change_reserve): a reserved number is
// never offered or allocated, and an allocated one is in the node's coin
// table, where MakeChange finds it taken.
//
// Knobs per node and command (TestnetConvertKnobs) come on top of the
// network's per-node knobs (TestnetNodeKnobs), which act on every command.
//
// Threads: handlers run on the network's worker threads, one request at a
// time per node (the node's mutex is held around every handler, installed
// ones included). Every function may be called from any thread while the
// network runs, except from inside a handler where noted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "testnet/coin_service.h"
#include "testnet/locker_service.h"
#include "testnet/testnet.h"

struct TestnetConvertService;

// Commands and statuses (on the wire).
enum : uint8_t {
  TESTNET_CONVERT_GROUP = 10,
  TESTNET_CONVERT_GET_SNS = 172,
  TESTNET_CONVERT_SWITCH = 175,
  TESTNET_CONVERT_AUTHENTICATE = 176,
  TESTNET_CONVERT_PICKUP = 177,
  TESTNET_CONVERT_CREDIT_GET_SNS = 178,
};
enum : uint8_t {
  TESTNET_CONVERT_STATUS_NO_PREFIX = 91,
  TESTNET_CONVERT_STATUS_INSUFFICIENT = 92,
  TESTNET_CONVERT_STATUS_UNKNOWN_TXN = 93,
};
// Where GetSNs offers start and how many it offers per denomination.
enum : uint32_t { TESTNET_CONVERT_FIRST_SERIAL = 3000001, TESTNET_CONVERT_OFFER = 200 };

enum TestnetConvertSilence : uint8_t {
  TESTNET_CONVERT_ANSWER = 0,
  TESTNET_CONVERT_SILENT_BEFORE = 1,  // no answer and nothing done
  TESTNET_CONVERT_SILENT_AFTER = 2,   // the request is acted on, its answer lost
};

// One node's behaviour for one command. All zero is a well-behaved node.
struct TestnetConvertKnobs {
  uint8_t silence;            // TestnetConvertSilence
  uint8_t silent_coins_only;  // 176: silent only for requests carrying coins (the balance query is answered)
  uint32_t silent_count;      // 0: every request while silence is set; n: the next n, then answers again
  uint8_t force_91;           // 175: answer 91 (sources untouched) whatever the coins
  uint8_t has_none_slots;     // 178: bit s set: slot s answered has-none (kind 2, zero)
  uint8_t forget_txn;         // 176, 177, 178: answer 93 (unknown transaction); the handler is not called
  int8_t taken_denomination;  // with taken_serial non-zero: that serial number is taken elsewhere
  uint32_t taken_serial;      //   on this node (never offered, allocated or minted)
  uint32_t mint_limit;        // 177: mints at most this many new targets per request, the rest answered
                              //   not minted and their value kept (a node that stopped part way); 0 all
};

// A handler of the credit commands: called with the node's mutex held, after
// the silence and forget knobs were applied. `knobs` is this node's for this
// command (has_none_slots, taken serial). `user` is what was installed.
typedef void (*TestnetConvertHandlerFn)(TestnetConvertService* service, const TestnetCall* call,
                                        const TestnetConvertKnobs* knobs, TestnetReply* reply, void* user);

// ---------------------------------------------------------------------------
// Start and stop

// Serves the five commands on every node. `coins` holds the legacy shards;
// `lockers` (optional) shares its serial allocator. RESULT_INVALID_PARAM
// missing argument; RESULT_MEMORY_ERROR no memory; the network's refusal.
CoreResult testnet_convert_service_start(Testnet* net, TestnetCoinService* coins, TestnetLockerService* lockers,
                                         TestnetConvertService** out);
// Call after testnet_stop.
void testnet_convert_service_free(TestnetConvertService* service);

// Installs `fn` for `command` (176, 177 or 178; also 172 or 175 to replace
// the built-in handler); fn null restores the built-in one (none for the
// credit commands, which then answer TESTNET_STATUS_INVALID_COMMAND). Not
// from inside a handler. RESULT_INVALID_PARAM another command.
CoreResult testnet_convert_service_set_handler(TestnetConvertService* service, uint8_t command,
                                               TestnetConvertHandlerFn fn, void* user);

// ---------------------------------------------------------------------------
// Knobs and counters

void testnet_convert_knobs_init(TestnetConvertKnobs* knobs);
// node -1: every node. RESULT_INVALID_PARAM bad node or command.
CoreResult testnet_convert_set_knobs(TestnetConvertService* service, int node, uint8_t command,
                                     const TestnetConvertKnobs* knobs);
CoreResult testnet_convert_get_knobs(TestnetConvertService* service, int node, uint8_t command,
                                     TestnetConvertKnobs* out);
// Requests of `command` that `node` received (silent ones included).
uint32_t testnet_convert_requests(TestnetConvertService* service, int node, uint8_t command);

// ---------------------------------------------------------------------------
// Node state for handlers (call with the node's mutex held: from a handler)

// Free on `node`: not in its coin table, not reserved by the make-change
// allocator and not the knobs' taken serial number (knobs may be null).
bool testnet_convert_sn_free(TestnetConvertService* service, int node, const TestnetConvertKnobs* knobs,
                             int8_t denomination, uint32_t serial_number);
// The first `max` free serial numbers of `denomination` from `start` on
// `node`, in increasing order, into out (room for max). Returns how many.
size_t testnet_convert_free_sns(TestnetConvertService* service, int node, const TestnetConvertKnobs* knobs,
                                int8_t denomination, uint32_t start, uint32_t* out, size_t max);
// A new coin on `node` (shard 3) with number `an`.
CoreResult testnet_convert_mint(TestnetConvertService* service, int node, int8_t denomination, uint32_t serial_number,
                                const uint8_t an[16]);
// True when `node` holds the legacy coin (shard = generation 1 or 2, kind
// byte, serial number) with number `an`.
bool testnet_convert_legacy_authentic(TestnetConvertService* service, int node, uint8_t generation, uint8_t kind,
                                      uint32_t serial_number, const uint8_t an[16]);
// Spends the legacy coin on `node` (it is gone from the shard).
CoreResult testnet_convert_legacy_spend(TestnetConvertService* service, int node, uint8_t generation, uint8_t kind,
                                        uint32_t serial_number);
