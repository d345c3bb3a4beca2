// The JKX SDK: the process's one client of the key-exchange operations a
// content server and its owner need from the nodes. It chooses, from the
// wallets of a wallets root, a pair of key coins (key A, key B) that keys its
// node requests (always encryption type 8), tracks how many nodes accept that
// pair (the key state), redeems the tickets clients pay a session with
// (JKX-REDEEM) and pushes a server's master secrets to the nodes
// (JKX-PRELOAD). The node exchanges themselves are directory/jkx.h's.
//
// One instance per process: jkx_sdk_create registers it and every other
// call answers RESULT_INVALID_PARAM for anything but the registered one.
// Create and destroy run on one thread at a time (server start and stop, or
// one provisioning call); every other call may come from any thread. One
// mutex guards the instance; at most max_concurrent operations hold the key
// material at once, the others wait for a free slot; node exchanges run
// outside the lock. Stop wakes the waiters (they give up with
// RESULT_NOT_FOUND) and returns once the running operations have ended.
//
// Key coins' authenticity numbers are key material: every copy is wiped
// after use; nothing here logs them. Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "directory/jkx.h"
#include "hosting/redeem_result.h"

// Key states (the status's state field).
enum : uint32_t {
  JKX_SDK_NEEDS_PROVISIONING = 0,
  JKX_SDK_DEGRADED = 1,
  JKX_SDK_HEALTHY = 2,
};

enum : int {
  JKX_SDK_DEFAULT_TIMEOUT_MS = 5000,
  JKX_SDK_DEFAULT_MAX_CONCURRENT = 4,
  JKX_SDK_MAX_CANDIDATES = 8,      // key coins examined at start and refresh
  JKX_SDK_WALLETS_ROOT_MAX = 511,  // characters
};

// Given to jkx_sdk_create; jkx_sdk_options_init sets the defaults. Texts are
// copied.
struct JkxSdkOptions {
  const char* wallets_root;  // folder holding wallet_paths.txt; null: the data folder
  int32_t timeout_ms;        // per node request; 0 or less: 5000
  bool allow_duplicate;      // one coin may serve as both keys when no two coins qualify
  int32_t max_concurrent;    // operations holding key material at once; 0 or less: 4
  bool pin_key_a;            // key A must be the pinned coin
  int8_t pinned_denomination;
  uint32_t pinned_serial;
};

// The key state as jkx_sdk_state_get copies it out.
struct JkxSdkStatus {
  uint32_t state;      // JKX_SDK_*
  uint32_t common;     // nodes on which both keys are authentic
  uint32_t bitmap;     // those nodes, bit i = node i
  uint32_t duplicate;  // 1 when key A and key B are one coin
  uint32_t key_a_denomination;
  uint32_t key_a_serial;
  uint32_t key_b_denomination;
  uint32_t key_b_serial;
};

struct JkxSdk;

// ---------------------------------------------------------------------------
// Life cycle

void jkx_sdk_options_init(JkxSdkOptions* options);
// RESULT_SUCCESS with the registered (not started) instance; RESULT_BUSY when
// one is registered; RESULT_INVALID_PARAM without `out` or with a wallets
// root of 0 or more than 511 characters; RESULT_MEMORY_ERROR.
CoreResult jkx_sdk_create(const JkxSdkOptions* options, JkxSdk** out);
// Takes the node transport (initialised here when nobody had), loads the
// wallet registry of the wallets root and computes the key state, which may
// well be NEEDS_PROVISIONING. RESULT_SUCCESS; RESULT_INVALID_PARAM for
// anything but the registered instance; RESULT_BUSY when started; else the
// failing step's code (nothing stays started).
CoreResult jkx_sdk_start(JkxSdk* sdk);
// Reloads the registry and recomputes the key state; RESULT_NOT_FOUND when
// not started.
CoreResult jkx_sdk_refresh(JkxSdk* sdk);
// Ends a started instance: waiters give up, running operations are waited
// for, the keys are wiped, and the node transport is shut down when start
// initialised it (a transport the process had before is left running).
void jkx_sdk_stop(JkxSdk* sdk);
// Stops, unregisters and frees the instance (wiped).
void jkx_sdk_destroy(JkxSdk* sdk);

// ---------------------------------------------------------------------------
// State

CoreResult jkx_sdk_state_get(JkxSdk* sdk, JkxSdkStatus* out);
// "HEALTHY", "DEGRADED", "NEEDS_PROVISIONING" (the last for unknown values).
const char* jkx_sdk_state_name(uint32_t state);

// The pair choice over candidates' pass bitmaps (bit i: authentic on node
// i), pure. Candidates with equal denomination and serial are one coin.
struct JkxSdkCandidate {
  int8_t denomination;
  uint32_t serial;
  uint32_t pass_bitmap;
};
struct JkxSdkChoice {
  int key_a;  // candidate indexes
  int key_b;
  uint32_t common;  // bitmap both keys pass on
  uint8_t duplicate;
};
// Unpinned: the pair of different coins with the most common nodes (at least
// 13, ties at random); else with allow_duplicate the coin passing on most
// nodes (at least 13, ties at random) twice. False when nothing qualifies.
bool jkx_sdk_choose_pair(const JkxSdkCandidate* candidates, int count, bool allow_duplicate, JkxSdkChoice* out);
// Pinned: key A is candidate 0; key B the first other coin with the most
// common nodes above 12; else with allow_duplicate and more than 12 passes,
// candidate 0 twice. False when nothing qualifies.
bool jkx_sdk_choose_partner(const JkxSdkCandidate* candidates, int count, bool allow_duplicate, JkxSdkChoice* out);

// ---------------------------------------------------------------------------
// Node operations (type 8 with the chosen pair)

// Redeems the tickets (index = node, 0 = none) with the nodes holding one.
// `nodes` (optional) gets the per-node results. RESULT_SUCCESS with the tally
// (the nodes' verdicts passed through); RESULT_INVALID_PARAM for bad
// arguments or an instance not registered; RESULT_NOT_FOUND when not started
// or without a usable key pair; else the exchange's code.
CoreResult jkx_sdk_redeem_tickets(JkxSdk* sdk, const uint32_t tickets[JKX_NODE_COUNT], int8_t denomination,
                                  uint32_t serial, JkxRedeemResult* tally, JkxRedeemNode nodes[JKX_NODE_COUNT]);
// The content server's batch redeem function (RedeemBatchFn; `user` is the
// instance): 0 with the result filled, -1 for a missing argument or a failed
// redeem.
int jkx_sdk_redeem_batch(const uint32_t tickets[REDEEM_NODE_COUNT], int8_t denomination, uint32_t serial, void* user,
                         RedeemResult* out);
// Fills `out` (cleared first) from the per-node results of a redeem: nodes
// without a ticket are skipped, the others counted as confirmed or not.
void jkx_sdk_redeem_result_fill(const uint32_t tickets[REDEEM_NODE_COUNT], const JkxRedeemNode nodes[JKX_NODE_COUNT],
                                RedeemResult* out);

// Hands node i its secret secrets[i] for the server key (identity, key id).
// The identity must be a content-server identity (denomination, serial
// big-endian and non-zero, 11 zero bytes), the key id non-zero, and key A the
// identity's own coin; else RESULT_INVALID_PARAM without any node traffic.
// RESULT_NOT_FOUND when not started or without a usable key pair; else the
// exchange's code with the per-node results in *out.
CoreResult jkx_sdk_provision(JkxSdk* sdk, const uint8_t identity[JKX_CS_ID_LEN], uint8_t key_id,
                             const uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN], JkxPreloadResult* out);

// One-shot provisioning with an instance of its own (key A pinned to the
// identity's coin), created and destroyed inside the call.
enum : int {
  JKX_SDK_ONCE_DONE = 0,
  JKX_SDK_ONCE_BAD_ARGUMENTS = 1,
  JKX_SDK_ONCE_CREATE_FAILED = 2,
  JKX_SDK_ONCE_START_FAILED = 3,
  JKX_SDK_ONCE_NO_KEY_PAIR = 4,
  JKX_SDK_ONCE_PROVISION_FAILED = 5,
};
struct JkxSdkProvisionOutcome {
  int32_t code;  // JKX_SDK_ONCE_*, the same as the answer
  int32_t accepted;
  int32_t refused;  // answered without success
  uint32_t bitmap;  // nodes that accepted
};
int jkx_sdk_provision_once(const char* wallets_root, const uint8_t identity[JKX_CS_ID_LEN], uint8_t key_id,
                           const uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN], JkxSdkProvisionOutcome* out);

#ifdef OMBRIX_FAILPOINTS
// Test builds: operations holding key material and operations waiting for a
// slot, read under the lock; false for anything but the registered instance.
bool jkx_sdk_test_counts(JkxSdk* sdk, int* users, int* waiters);
#endif
