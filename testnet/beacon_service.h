// The simulated beacon nodes: every node of a running test network keeps the
// tells posted for each mailbox and serves them with Peek (group 6, command
// 73: answers at once) and Ping (command 72: a long poll held until a tell
// for the mailbox arrives or the node's window ends, then status 245).
// Replies carry at most 255 tells, oldest first (by the timestamp in tell
// head bytes 24..27, ties in posting order), that are newer than the
// request's `since`: inclusive (>=, the default) or exclusive (>).
//
// The service decodes the 36-byte request on its own, independently of the
// client in mail/. A request must be encrypted with type 1 under the
// mailbox's own coin (registered with testnet_register_coin), and carry that
// coin's identity and its AN for the node; anything else is refused with a
// status and no tells.
//
// Threads: handlers run on the network's worker threads; one mutex guards
// the service and a condition variable wakes held Pings. Every function may
// be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "testnet/testnet.h"

struct BeaconService;

// Node statuses of the service (on the wire).
enum : uint8_t {
  BEACON_STATUS_WINDOW_ENDED = 245,
  BEACON_STATUS_BAD_LENGTH = 16,
  BEACON_STATUS_BAD_ENCRYPTION = 27,  // not encryption type 1
  BEACON_STATUS_BAD_AN = 34,          // the body's AN is not the coin's AN here
  BEACON_STATUS_BAD_IDENTITY = 40,    // body identity differs from the key coin
};
enum : uint8_t { BEACON_SINCE_INCLUSIVE = 0, BEACON_SINCE_EXCLUSIVE = 1 };
enum : size_t { BEACON_MAX_TELLS_PER_REPLY = 255, BEACON_TELL_HEAD_SIZE = 64 };

struct BeaconServiceKnobs {
  uint8_t since_mode;       // BEACON_SINCE_* (default inclusive)
  uint32_t ping_window_ms;  // how long a Ping is held (default 5000)
};
void beacon_service_knobs_init(BeaconServiceKnobs* knobs);

// Start and stop
// Installs the Peek and Ping handlers on every node. RESULT_INVALID_PARAM
// for missing arguments, RESULT_MEMORY_ERROR for no memory.
CoreResult beacon_service_start(Testnet* net, const BeaconServiceKnobs* knobs, BeaconService** out);
// Ends every held Ping (each answers 245) and answers later Pings at once.
// Call before testnet_stop, so the network's workers can finish.
void beacon_service_shutdown(BeaconService* service);
// Frees the service; call after testnet_stop.
void beacon_service_free(BeaconService* service);
CoreResult beacon_service_set_knobs(BeaconService* service, const BeaconServiceKnobs* knobs);

// Tells
// Keeps one tell (its whole wire form, at least 64 bytes; the bytes are
// copied) for mailbox (denomination, serial) on `node`, or on every node for
// -1, and wakes the Pings held for that mailbox. RESULT_INVALID_PARAM for bad
// arguments.
CoreResult beacon_service_post(BeaconService* service, int node, int8_t denomination, uint32_t serial_number,
                               const uint8_t* tell, size_t length);
// Number of tells kept for the mailbox on the node; requests served.
size_t beacon_service_tell_count(BeaconService* service, int node, int8_t denomination, uint32_t serial_number);
uint32_t beacon_service_requests(BeaconService* service, int node);
// Pings the node (-1: every node) holds now, waiting for a tell or the end of
// the window; a client that hung up does not end them.
uint32_t beacon_service_held_pings(BeaconService* service, int node);
