// The simulated beacon nodes' Tell command (group 6, command 71) on nodes 11
// and 14: a tell is accepted (status 250) and each recipient's copy (the
// 64-byte tell head, server entries and manifest of the request) goes into
// the beacon service's per-mailbox store, which Peek and Ping serve. The
// request must be encryption type 1 under the sender's identity coin and
// carry that coin's AN for the node; every recipient must be a coin the node
// knows (testnet_register_coin), else the whole tell is refused with
// BEACON_TELL_COIN_NOT_FOUND and nothing is kept. A per-node refusal status
// can be set for tests.
//
// Threads: handlers run on the network's workers; one mutex guards the
// knobs.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "testnet/beacon_service.h"
#include "testnet/testnet.h"

struct BeaconTellService;

// Node statuses of the Tell (on the wire).
enum : uint8_t { BEACON_TELL_ACCEPTED = 250, BEACON_TELL_COIN_NOT_FOUND = 8 };

// Installs the handler on nodes 11 and 14. RESULT_INVALID_PARAM
// missing arguments, RESULT_MEMORY_ERROR no memory.
CoreResult beacon_tell_start(Testnet* net, BeaconService* store, BeaconTellService** out);
// Free after testnet_stop.
void beacon_tell_free(BeaconTellService* service);
// Answers `status` (no tell kept) on `node` from now on; 0 accepts again.
void beacon_tell_set_refusal(BeaconTellService* service, int node, uint8_t status);
// Tell requests served by the node.
uint32_t beacon_tell_requests(BeaconTellService* service, int node);
// Tells accepted for the mailbox, on both beacon nodes together.
uint32_t beacon_tell_accepted(BeaconTellService* service, int8_t denomination, uint32_t serial_number);
