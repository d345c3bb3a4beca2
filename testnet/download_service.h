// The simulated nodes' stripe store for received mail: serves the Download
// command (group 6, command 74) on every node of a running test network.
// Tests seed a stripe on a node (file GUID, locker code, file type, bytes);
// a request names the file, the locker and a page, and the node answers with
// an 8-byte head and that page's bytes (256 KiB a page, a shorter page ends
// the stripe, a page past the end is empty) or status 202 for a stripe it
// does not hold. The body must carry the identity of a coin the node knows
// and that coin's number for the node (testnet_register_coin).
//
// The service decodes the body on its own, independently of the client in
// mail/, so a test over the transport checks one against the other.
//
// Threads: handlers run on the network's worker threads; one mutex guards the
// store and the knobs. Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "testnet/testnet.h"

struct DownloadService;

// Wire constants of the command as the service reads them.
enum : uint8_t { DOWNLOAD_SERVICE_GROUP = 6, DOWNLOAD_SERVICE_COMMAND = 74 };
enum : uint32_t {
  DOWNLOAD_SERVICE_BODY_SIZE = 69,
  DOWNLOAD_SERVICE_PAGE_BYTES = 262144,
  DOWNLOAD_SERVICE_REPLY_HEAD = 8,
};
enum : uint8_t {
  DOWNLOAD_SERVICE_STATUS_OK = 250,
  DOWNLOAD_SERVICE_STATUS_BAD_REQUEST = 198,
  DOWNLOAD_SERVICE_STATUS_BAD_AN = 200,
  DOWNLOAD_SERVICE_STATUS_NOT_FOUND = 202,
  DOWNLOAD_SERVICE_STATUS_FILESYSTEM = 194,
};

// Per-node behaviour; all zero is a well-behaved node.
// How long a node holds an answer for the hold_for knob before it answers anyway.
constexpr uint32_t DOWNLOAD_SERVICE_HOLD_LIMIT_MS = 10000;

struct DownloadServiceKnobs {
  uint8_t absent;           // answer 202 for every stripe, seeded or not
  uint32_t delay_ms;        // wait this long before answering a Download
  uint32_t fail_from_page;  // 0: never; else pages from this one on answer status 194
  uint32_t hold_for;        // 0: never; else hold each answer until this many Downloads were in flight at once
                            // (at most DOWNLOAD_SERVICE_HOLD_LIMIT_MS), so a test sees a fan-out overlap without a timing guess
};

// Start and stop
// Installs the handler on every node of `net`. RESULT_INVALID_PARAM for
// missing arguments, RESULT_MEMORY_ERROR for no memory.
CoreResult download_service_start(Testnet* net, DownloadService** out);
// Frees the service. Call it after testnet_stop (the handler points at the
// service until the network is gone).
void download_service_stop(DownloadService* service);

// Seeding: node `node` holds `data` (copied) as its stripe of the file.
// Replaces an earlier stripe of the same file. RESULT_INVALID_PARAM for bad
// arguments.
CoreResult download_service_put_stripe(DownloadService* service, int node, const uint8_t file_guid[16],
                                       const uint8_t locker_code[16], uint8_t file_type, const uint8_t* data,
                                       size_t length);

// Knobs (node -1: all nodes)
CoreResult download_service_set_knobs(DownloadService* service, int node, const DownloadServiceKnobs* knobs);

// Downloads the node has answered (any status).
uint32_t download_service_served(DownloadService* service, int node);
// The most Download requests being handled at one time, over all nodes.
uint32_t download_service_max_in_flight(DownloadService* service);
