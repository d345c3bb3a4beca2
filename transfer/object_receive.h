// Receive by revised manifest: fetches one stored object of a received
// message from its stripes. Checks the stripe geometry, starts one durable
// download per stripe into a per-object staging folder (joining earlier
// downloads of the same stripe files), waits until enough stripes are good,
// and rebuilds the object into the destination, verified against the
// manifest's SHA-256. Also the stripe-file rebuild itself and the clean-up of
// staged downloads.
//
// Synchronous; runs on the caller's (receive) thread and polls the transfer
// records while the manager's workers download.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "transfer/object_cmd.h"

enum { OBJECT_RECEIVE_MAX_SERVERS = 25, OBJECT_STRIPE_BLOCK = 1048576 };

// One server entry of a tell, decoded by the mail layer.
struct ObjectReceiveServer {
  uint8_t stripe_index;
  uint8_t stripe_type;  // 0 data, 1 parity
  uint8_t server_byte;  // node index for a node entry
  uint8_t kind;         // 0 node, 1 independent server
  uint8_t raw[32];      // the entry as sent (an independent server's address lives here)
};

// The tell's part that this call reads.
struct ObjectReceiveTell {
  int server_count;
  ObjectReceiveServer servers[OBJECT_RECEIVE_MAX_SERVERS];
  // Milliseconds left of the caller's receive deadline (0 = run out); null:
  // no deadline.
  int64_t (*deadline_remaining_ms)(void* user);
  void* deadline_user;
  // 1: the caller reads the rebuilt object back and removes it at once, so
  // the destination is not synced (stripe_files_rebuild_scratch).
  uint8_t scratch_destination;
};

struct ObjectReceiveSummary {
  uint32_t stripes_downloaded;
  uint32_t stripes_rebuilt;
  int32_t operation_count;
  uint8_t operation_ids[OBJECT_RECEIVE_MAX_SERVERS][16];
};

CoreResult object_receive_by_manifest(const ObjectReceiveTell* tell, const ObjectManifestEntry* entry,
                                      const char* wallet_path, const char* destination_path,
                                      ObjectReceiveSummary* summary, char* error, size_t error_size);

// Rebuilds an object from its stripe files (25 paths by stripe index, absent
// ones empty or null). RESULT_SUCCESS; RESULT_INVALID_PARAM for bad
// arguments; RESULT_ERROR with the texts of an object that cannot be rebuilt
// or verified; RESULT_FILE_ERROR for file errors.
CoreResult stripe_files_rebuild(const char* const* stripe_paths, int data_count, int parity_index, uint64_t size,
                                const uint8_t* expected_sha256, const char* destination, uint32_t* rebuilt_count,
                                char* error, size_t error_size);

// The same rebuild for a destination the caller reads back and removes at
// once: nothing is synced and the temporary file is renamed plainly. A crash
// leaves at most a stray file; the object is fetched again.
CoreResult stripe_files_rebuild_scratch(const char* const* stripe_paths, int data_count, int parity_index,
                                        uint64_t size, const uint8_t* expected_sha256, const char* destination,
                                        uint32_t* rebuilt_count, char* error, size_t error_size);

// Discards every staged download listed in the summary; failures only log.
void receive_staging_cleanup(const ObjectReceiveSummary* summary);

// The stripe size of an object striped in blocks of d MiB.
uint64_t object_receive_stripe_size(uint64_t size, int data_count);

// True when an address (dotted IPv4) lies in a private, loopback, link-local
// or unspecified range (127/8, 10/8, 172.16/12, 192.168/16, 169.254/16, 0/8).
bool transfer_address_is_private(const char* ipv4);
// The setting that lets source-2 content servers live at such addresses
// (default off).
void transfer_set_allow_private_content_servers(bool allow);
bool transfer_allow_private_content_servers();
