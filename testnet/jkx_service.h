// The simulated nodes' side of the key exchange: serves node command group 15
// (1 preload, 2 share request, 3 share request with ticket, 4 redeem) on every
// node of a running test network. Each node keeps its own master secret per
// server key (16-byte server id and key id) and the tickets it issued; a share
// is derived from the node's secret with jkx_derive_node_share (core), so the
// client and the content server's recomputation can be checked against it.
//
// Rules the nodes apply (statuses on the wire, response byte 2):
// - every command must arrive encrypted (type 0 gets 27); bodies of the wrong
//   length or with a zero server id or key id get 198;
// - a share request for a server key the node holds no secret for gets 212;
// - preload and redeem are the server's own requests: they must be keyed by
//   the server's identity coin (the coin its server id names), else 200;
// - a ticket is issued only for a ticket coin the node knows with the very
//   authenticity number sent (else 200) and matching the exchange's coin bytes
//   (else 198); it is a random non-zero word, redeemable once, by the server it
//   was issued for; an unknown or spent ticket gets 193.
//
// Threads: handlers run on the network's worker threads; one mutex guards the
// service. Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "testnet/testnet.h"

struct JkxService;

// Node statuses of the service (on the wire).
enum : uint8_t {
  JKX_SERVICE_STATUS_SUCCESS = 250,
  JKX_SERVICE_STATUS_PLAIN_REFUSED = 27,
  JKX_SERVICE_STATUS_NO_ENTRY = 193,
  JKX_SERVICE_STATUS_INVALID_PARAMETER = 198,
  JKX_SERVICE_STATUS_INVALID_AN = 200,
  JKX_SERVICE_STATUS_SECRET_NOT_FOUND = 212,
};

// Start and stop
// Installs the four handlers on every node of `net`. RESULT_INVALID_PARAM for missing
// arguments, RESULT_MEMORY_ERROR for no memory.
CoreResult jkx_service_start(Testnet* net, JkxService** out);
// Frees the service (secrets and tickets wiped). Call it after testnet_stop.
void jkx_service_stop(JkxService* service);

// State, for tests (node -1: all nodes)
CoreResult jkx_service_set_secret(JkxService* service, int node, const uint8_t cs_id[16], uint8_t key_id,
                                  const uint8_t secret[32]);
bool jkx_service_get_secret(JkxService* service, int node, const uint8_t cs_id[16], uint8_t key_id, uint8_t out[32]);
// Gives node i its own secret secrets[i] of the server key (cs_id, key_id).
CoreResult jkx_service_set_secrets(JkxService* service, const uint8_t cs_id[16], uint8_t key_id,
                                   const uint8_t secrets[TESTNET_NODE_COUNT][32]);
// The fixed made-up secrets of a test server key (node i, byte j: i*31 + j*3
// + 9), so a server double, a vault and the nodes agree without a key push.
void jkx_service_made_up_secrets(uint8_t out[TESTNET_NODE_COUNT][32]);
// Issues a ticket as command 3 would, for server `cs_id`; *word_out non-zero.
CoreResult jkx_service_issue_ticket(JkxService* service, int node, const uint8_t cs_id[16], int8_t denomination,
                                    uint32_t serial_number, uint32_t* word_out);
uint32_t jkx_service_ticket_count(JkxService* service, int node);  // issued, not yet redeemed
// Requests of one command (1..4) the node has answered, any status.
uint32_t jkx_service_served(JkxService* service, int node, uint8_t command);
