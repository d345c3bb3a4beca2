// The simulated nodes' object store: serves the Object Transfer commands
// (group 6, commands 76 to 84) on every node of a running test network.
// Uploads are keyed by their transfer id (a repeated BEGIN finds the same
// upload), PUT_RANGE checks each range's SHA-256 and refuses data that
// contradicts bytes already held, TRANSFER_STATUS pages the missing or
// received extents, COMMIT verifies the whole object (or, when asked to, only
// accepts it with status 246 and verifies later), INFO and GET_RANGE read the
// stored objects, CAPABILITIES describes the node, and DELETE leaves a
// tombstone generation. Objects and partial uploads are real files in a
// scratch folder per node (`<scratch>/node_NN`); each stored object and
// tombstone has a record file beside it, so a service started again on the
// same folder (ombrix-testnet stopped and started on one state folder) still
// holds them. Uploads not yet committed do not outlive the service.
//
// The service decodes the command bodies on its own, independently of the
// client codec in transfer/, so a test over the transport checks one against
// the other. Each request must carry the 32-byte identity prefix of an identity
// coin the node knows (testnet_register_coin); the object's owner is that coin.
// A 26th store (OBJECT_SERVICE_SERVER_STORE) answers the same commands for a
// content-server double, where the session names the owner and requests carry
// no prefix (object_service_serve_server).
//
// Threads: handlers run on the network's worker threads; one mutex per node
// serialises its store. Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "testnet/content_server.h"
#include "testnet/testnet.h"

struct ObjectService;

// The content server's store, after the 25 nodes' (knobs and inspection take
// it as a node index).
enum { OBJECT_SERVICE_SERVER_STORE = 25 };

// What a node that lies answers about the objects it holds (the lie knob).
enum : uint8_t {
  OBJECT_LIE_NONE = 0,
  // Bytes with bits flipped so that the file the stripe joins into keeps its
  // CRC-32 (lie_data_stripes names the file's data stripes; 0: any count),
  // described with their own SHA-256. A stripe shorter than
  // OBJECT_LIE_KEEP_CRC_MIN bytes (OBJECT_LIE_KEEP_CRC_ANY_MIN for any
  // count) is served as it is.
  OBJECT_LIE_KEEP_CRC = 1,
  // The bytes of another object of the same file type and size the node
  // holds (another message's stripe), described with that object's SHA-256.
  OBJECT_LIE_OTHER_OBJECT = 2,
  // The true bytes, described with a SHA-256 that is not theirs.
  OBJECT_LIE_DIGEST = 3,
};
enum { OBJECT_LIE_KEEP_CRC_MIN = 6, OBJECT_LIE_KEEP_CRC_ANY_MIN = 98 };

// Per-node behaviour. object_service_knobs_init gives the defaults.
struct ObjectServiceKnobs {
  uint32_t preferred_chunk;   // CAPABILITIES preferred_chunk_bytes (default 1 MiB)
  uint32_t max_chunk;         // largest PUT_RANGE; BEGIN grants min(asked, this) (default 4 MiB)
  uint32_t max_get_range;     // largest GET_RANGE answer (default 4 MiB)
  uint16_t max_parallel;      // default 4
  uint64_t max_object_bytes;  // BEGIN refuses larger objects with 220 (default 1 GiB)
  uint32_t upload_ttl_s;      // an uncommitted upload expires after this (default 86400)
  uint64_t retention_s;       // granted when BEGIN asks for 0 (default 30 days)
  uint8_t async_commit;       // answer an asynchronous COMMIT with 246 and verify later (default 1)
  uint32_t verify_delay_ms;   // how long that verification takes (default 0)
  uint8_t offer;              // CAPABILITIES offer flag (default 1)
  uint8_t payment_required;   // BEGIN without a locker gets 169 (default 0: storage is free, as
                              // the client sends with locker funding off)
  uint8_t reads_absent;       // INFO and GET_RANGE answer 202 for every object, as a server that
                              // committed its stripes and then no longer serves them (default 0)
  uint8_t lie;                // OBJECT_LIE_* in INFO and GET_RANGE answers (default none)
  uint8_t lie_data_stripes;   // OBJECT_LIE_KEEP_CRC: data stripes of the files (1 to 24; 0: any)
  uint32_t lie_answers;       // per object, the lie lasts for this many INFO answers (and the
                              // GET_RANGE answers until the next INFO), then the truth (0: always)
};
void object_service_knobs_init(ObjectServiceKnobs* knobs);

// Start and stop
// Installs the nine handlers on every node of `net` and creates
// `<scratch_dir>/node_00` .. `node_24` and `<scratch_dir>/server`, taking
// over the objects and tombstones an earlier service left there.
// RESULT_INVALID_PARAM for missing arguments, RESULT_FILE_ERROR when the
// folders cannot be made, RESULT_MEMORY_ERROR for no memory.
CoreResult object_service_start(Testnet* net, const char* scratch_dir, ObjectService** out);
// Frees the service. Call it after testnet_stop (the handlers point at the
// service until the network is gone). The scratch files stay.
void object_service_stop(ObjectService* service);

// Content server
// Serves one request of an independent content server from the server
// store: `request` is the encoded request and its data as the session
// carried it, the owner the session's paying coin. *status_out gets the
// command's status and *body_out (malloc'd, the caller frees it; null when
// there is none) the reply body. RESULT_INVALID_PARAM for bad arguments,
// RESULT_MEMORY_ERROR for no memory.
CoreResult object_service_serve_server(ObjectService* service, uint8_t command, int8_t owner_denomination,
                                       uint32_t owner_serial, const uint8_t* request, size_t length,
                                       uint8_t* status_out, uint8_t** body_out, size_t* body_length_out);

// Installs the nine commands as request handlers of a content-server double,
// answered from the server store with the session's paying coin as owner.
// The service must outlive the double's use of them (stop the double first).
CoreResult object_service_attach(ObjectService* service, ContentServerDouble* server);

// Knobs (node -1: all nodes and the server store)
CoreResult object_service_set_knobs(ObjectService* service, int node, const ObjectServiceKnobs* knobs);

// Flips bits of `stripe` (one data stripe of a file cut into `data_stripes`
// stripes, at most 1 MiB of it read as the file's first block) so that the
// file joined from it keeps its CRC-32: the OBJECT_LIE_KEEP_CRC forgery
// (`data_stripes` 0: whatever the count). RESULT_INVALID_PARAM for a stripe
// shorter than the knob's minimum or a stripe count outside 0 to 24.
CoreResult object_service_forge_keep_crc(uint8_t* stripe, size_t length, int data_stripes);

// Inspection, for tests
struct ObjectServiceUpload {
  uint8_t found;
  uint8_t state;      // 0 receiving, 1 every byte received, 2 committed, 3 aborted, 4 expired
  uint8_t verifying;  // an asynchronous commit is still being verified
  uint64_t total_size;
  uint64_t received_bytes;
  uint32_t ranges_written;  // PUT_RANGE calls that stored new bytes
};
struct ObjectServiceObject {
  uint8_t found;
  uint8_t state;  // 1 stored, 2 deleted (tombstone)
  uint64_t generation;
  uint64_t size;
  uint8_t hash[32];
  char path[512];  // the stored file (empty for a tombstone)
};
CoreResult object_service_upload(ObjectService* service, int node, const uint8_t transfer_id[16],
                                 ObjectServiceUpload* out);
CoreResult object_service_object(ObjectService* service, int node, const uint8_t object_id[16], uint8_t file_type,
                                 ObjectServiceObject* out);
// Requests of one command the node has answered (any status).
uint32_t object_service_served(ObjectService* service, int node, uint8_t command);
