// The key exchange with an independent content server, client side. The 25
// nodes each hold a master secret per server key (server id `cs_id` and key
// id); for one exchange the client asks every node for its share of a fresh
// request (time, nonce, optionally a ticket coin), XORs the shares of the
// nodes that answered and derives the 32-byte server key. The content server,
// told the same fields and the node mask, recomputes the key from its vault
// with jkx_server_derive_key (core/jkx_derive.h). Also here: the hosting
// side's two group-15 operations, JKX-PRELOAD (hand each node its secret) and
// JKX-REDEEM (redeem the per-node tickets of a paid session).
//
// Only authenticated node replies count: a share, a "no secret" answer or a
// redemption whose reply failed its proof is an error. Preload and redeem are
// never sent unencrypted.
//
// Key material (share sets, secrets, keys) belongs to the caller, who wipes it
// (jkx_share_set_wipe) when done; nothing here logs it. Every function may run
// on any thread; the node rounds start one thread per node and join them
// before returning. The only shared state is the table of server keys known to
// be unregistered, guarded by its own mutex, never held across a node round.
// Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coin_record.h"
#include "core/executor.h"
#include "core/jkx_derive.h"
#include "core/jkx_redeem_result.h"
#include "core/result.h"
#include "core/transport.h"

// Node command group 15 (on the wire).
enum : uint8_t {
  JKX_GROUP = 15,
  JKX_CMD_PRELOAD = 1,
  JKX_CMD_SHARE = 2,
  JKX_CMD_SHARE_TICKET = 3,
  JKX_CMD_REDEEM = 4,
};
// Body lengths (on the wire).
enum : size_t {
  JKX_PRELOAD_BODY_LEN = 50,
  JKX_SHARE_TICKET_BODY_LEN = 67,
  JKX_REDEEM_BODY_LEN = 9,
  JKX_REDEEM_REPLY_LEN = 5,
};
// Node statuses read here (on the wire).
enum : uint8_t {
  JKX_STATUS_OK = 0,
  JKX_STATUS_SECRET_NOT_FOUND = 212,
  JKX_STATUS_SUCCESS = 250,
};
enum : uint8_t { JKX_PRELOAD_MARKER = 0x01 };  // preload body byte 16
enum : uint32_t {
  JKX_UNREGISTERED_TTL_MS = 600000,  // a server key the nodes do not hold is not asked for again this long
  JKX_UNREGISTERED_SLOTS = 8,
  JKX_CALL_DEFAULT_TIMEOUT_MS = 5000,
};

// Share fetch ------------------------------------------------------------------

// What the caller of a share fetch fills. Coin records are borrowed for the
// call: the key coin(s) encrypt the node requests (type 1: `enc_key`; type 8:
// `enc_pair_a` and `enc_pair_b`, which may be the same coin); the ticket coin,
// when given, is named in the exchange and, with `tickets_wanted`, pays for
// one ticket per node (each node is sent its own authenticity number).
struct JkxShareRequest {
  const CoinRecord* enc_pair_a;
  const CoinRecord* enc_pair_b;
  const CoinRecord* enc_key;
  int32_t enc_type;  // 1 or 8
  uint8_t cs_id[JKX_CS_ID_LEN];
  uint8_t key_id;
  const CoinRecord* ticket_coin;  // optional
  uint8_t tickets_wanted;
  int32_t shares_needed;  // 0 or less: 13; combining always needs more than 12
};

// The exchange a session open needs: its clear fields, the shares and the
// derived key. Key material.
struct JkxKeyContext {
  uint8_t cs_id[JKX_CS_ID_LEN];
  uint8_t key_id;
  uint8_t coin_bytes[JKX_COIN_BYTES_LEN];  // ticket coin, zero without one
  uint64_t time_s;                         // request time, Unix seconds
  uint8_t nonce[JKX_NONCE_LEN];
  uint8_t key[JKX_SECRET_LEN];       // valid when key_ready
  uint32_t share_mask;               // nodes whose share was received (and combined)
  uint32_t tickets[JKX_NODE_COUNT];  // ticket word per node, 0 = none
  uint8_t shares[JKX_NODE_COUNT][JKX_SECRET_LEN];
  uint8_t received[JKX_NODE_COUNT];
  int32_t share_count;   // received; after the derivation: combined
  int32_t ticket_count;  // non-zero ticket words
  uint8_t key_ready;
};

// The outcome of one share fetch; cleared at its start.
struct JkxShareSet {
  uint32_t success;    // nodes that returned a usable share
  uint32_t timed_out;  // asked, no answer in time
  uint32_t errors;     // answered without a usable share, or failed otherwise
  uint32_t skipped;    // not asked
  uint32_t elapsed_ms;
  JkxKeyContext exchange;
  int32_t not_found_count;  // nodes that answered "secret not found" (212)
};

// Asks every available node for its share and derives the server key.
// RESULT_SUCCESS with the key ready; RESULT_ERROR when too few shares came or
// combining or deriving failed; RESULT_KEYS_UNREGISTERED when the nodes hold
// no secret for the server key (known from the
// table, or found now: more than 25 - needed nodes said so), after which the
// key is not asked for again for JKX_UNREGISTERED_TTL_MS; RESULT_INVALID_PARAM
// for a bad request; the executor's code when the node round could not run;
// RESULT_ERROR without a node transport (core_transport()).
CoreResult jkx_fetch_key_shares(const JkxShareRequest* request, JkxShareSet* out);
// The same, then on success copies the exchange into *out (wiped on failure).
CoreResult jkx_fetch_key_context(const JkxShareRequest* request, JkxKeyContext* out);
// Reads the nodes' answers to a share request into the set (which starts
// cleared): a share from each success answer of at least 32 bytes, and its
// ticket (bytes 32-35) when asked for; counts of skipped, timed-out and failed
// nodes and of "secret not found" answers.
void jkx_collect_shares(const ExecutorResults* results, bool ticket_command, bool tickets_wanted, JkxShareSet* set);
// Combines the received shares over the share mask and derives the key into
// the set. RESULT_SUCCESS, or RESULT_ERROR after logging the failure;
// RESULT_INVALID_PARAM without a set.
CoreResult jkx_derive_key_from_shares(JkxShareSet* set);
// The decision of a fetch that collected `share_count` shares: RESULT_SUCCESS
// enough, RESULT_KEYS_UNREGISTERED the key cannot be registered (more than
// 25 - needed answers of 212), else RESULT_ERROR.
CoreResult jkx_share_outcome(int not_found_count, int share_count, int shares_needed);
void jkx_share_set_wipe(JkxShareSet* set);
// The 25 ticket words as big-endian u32 values (100 bytes).
void jkx_tickets_to_be(const JkxKeyContext* exchange, uint8_t out[JKX_NODE_COUNT * 4]);

// Unregistered server keys --------------------------------------------------------
bool jkx_is_known_unregistered(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id);
// Enters or refreshes the pair with expiry now + ttl (0 counts as 1 ms); a
// new pair takes a free slot, else the one that expires first.
void jkx_mark_unregistered(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id, uint32_t ttl_ms);
void jkx_unregistered_clear();

// Preload and redeem ---------------------------------------------------------------

// Options of JKX-PRELOAD and JKX-REDEEM. Borrowed for the call.
struct JkxCallOptions {
  const TransportOps* transport;  // required, with its send operation
  uint32_t enc_type;              // 1, 2 or 8; 0 (plain) is refused
  const KeyMaterial* key_ref;     // one key for every node, or
  ExecutorKeyFn key_provider;     // a key per node (exactly one of the two)
  void* key_provider_user;
  int32_t timeout_ms;  // 0 or less: 5000
};

struct JkxRedeemNode {
  uint8_t sent;
  uint8_t success;
  int32_t status;  // -1 until a reply was read
  int8_t denomination;
  uint32_t serial_number;
  double elapsed_ms;
};

// Sends JKX-REDEEM to every node whose ticket word is not 0 and tallies the
// answers into *out (and per node into `nodes_out`, optional). A node counts
// as a success only for an authenticated status 250 with a 5-byte body; the
// coin is agreed when every success named the same coin. Nodes without a
// ticket count as skipped; ticketed nodes that did not succeed as failed.
// RESULT_INVALID_PARAM for missing tickets, options or transport, or a
// refused encryption choice; the executor's code when the run failed; else
// RESULT_SUCCESS (read the tally,
// e.g. with jkx_redeem_has_consensus).
CoreResult jkx_redeem_tickets(const uint32_t tickets[JKX_NODE_COUNT], int8_t denomination, uint32_t serial_number,
                              const JkxCallOptions* options, JkxRedeemResult* out,
                              JkxRedeemNode nodes_out[JKX_NODE_COUNT]);

struct JkxPreloadNode {
  uint8_t sent;
  uint8_t success;
  int32_t status;  // -1 until a reply was read
  double elapsed_ms;
};
struct JkxPreloadResult {
  JkxPreloadNode nodes[JKX_NODE_COUNT];
  uint32_t success_count;
  uint32_t failed_count;  // sent without success
  uint32_t success_mask;
};

// Hands node i its 32-byte secret `secrets[i]` for the server key. Success
// is an authenticated status 250 with an empty body. RESULT_INVALID_PARAM for
// a zero cs_id, key id 0, missing secrets, options or transport, or a
// refused encryption choice; the executor's code when the run failed; else
// RESULT_SUCCESS.
CoreResult jkx_preload(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id,
                       const uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN], const JkxCallOptions* options,
                       JkxPreloadResult* out);

// Bodies ----------------------------------------------------------------------
// Builders hand over a malloc'd body (the caller frees it; preload and share
// bodies carry key material: wipe first). RESULT_SUCCESS;
// RESULT_INVALID_PARAM for a missing argument; RESULT_MEMORY_ERROR for no
// memory.
CoreResult jkx_build_share_request(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id, const uint8_t* coin5,
                                   uint64_t time_s, const uint8_t nonce[JKX_NONCE_LEN], uint8_t** body_out,
                                   size_t* length_out);
// `ticket_coin` null: the 21 ticket bytes are zero.
CoreResult jkx_build_share_ticket_request(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id, const uint8_t* coin5,
                                          uint64_t time_s, const uint8_t nonce[JKX_NONCE_LEN],
                                          const CoinRecord* ticket_coin, int node, uint8_t** body_out,
                                          size_t* length_out);
CoreResult jkx_build_redeem_request(uint32_t ticket, int8_t denomination, uint32_t serial_number, uint8_t** body_out,
                                    size_t* length_out);
// Also RESULT_INVALID_PARAM for a node above 24 or key id 0.
CoreResult jkx_build_preload_request(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id, int node,
                                     const uint8_t secret[JKX_SECRET_LEN], uint8_t** body_out, size_t* length_out);
// Exactly 5 bytes, else RESULT_INVALID_PARAM.
CoreResult jkx_parse_redeem_reply(const uint8_t* body, size_t length, int8_t* denomination, uint32_t* serial_number);
