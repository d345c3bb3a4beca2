// The simulated nodes' HYL directory: serves command group 16 (POST-USER,
// GET-USER, SEARCH, DELETE-USER, LIST-SET, LIST-REMOVE, LIST-GET, CHANGES,
// SERVER-POST, SERVER-GET) on every node of a running test network, all
// nodes sharing one directory. Per-node knobs make a node disagree with the
// others, refuse the directory altogether, or misbehave on the change feed.
//
// The service decodes and encodes the bodies on its own, independently of
// the client codec in directory/, so a test over the transport checks one
// against the other. Writes carry an owner proof (or, for SERVER-POST, an
// identity block) that must hold the AN the named coin has on the receiving
// node (testnet_register_coin); a wrong AN is answered with status 200.
//
// Server entries: each node remembers whether it stored an entry; a
// withdrawal at a node that does not hold it is answered 193 (no such entry),
// and the shared entry is gone once every holder withdrew it.
//
// Change feed: a mailbox belongs to shard (serial number mod K) of K; a
// shard lists its live records and tombstones in (updated_at, denomination,
// serial number) order strictly after the request's cursor. Every write
// stamps the record with a service clock that never goes backwards.
//
// Threads: handlers run on the network's worker threads; one mutex guards
// the shared directory and the knobs. Every function may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "testnet/testnet.h"

struct DirectoryService;

// Per-node behaviour; directory_service_knobs_init gives a well-behaved node.
struct DirectoryServiceKnobs {
  uint8_t not_hyl;              // answer every group-16 command with not_hyl_status, no body
  uint8_t not_hyl_status;       // default 89 ("Command not implemented")
  int64_t fee_offset;           // added to every inbox fee this node serves: a disagreeing node
  int64_t updated_at_offset;    // added to updated_at of served users: agrees, but newer or older
  uint8_t extra_list_entry;     // LIST-GET also lists DN0.999999 (white): a disagreeing node
  uint8_t server_name_suffix;   // SERVER-GET appends this character to names (0 none): disagreeing
  uint64_t revision_offset;     // added to served server revisions (per-node value)
  uint8_t resync_once;          // the next CHANGES answers resync with no entries, then clears
  uint8_t resync_always;        // every CHANGES answers resync with no entries
  uint8_t stuck_has_more;       // CHANGES answers has_more with the shard's first page, whatever the cursor
  int32_t changes_fail_after;   // -1 never; after this many CHANGES answers, answer changes_fail_status
  uint8_t changes_fail_status;  // default 89
  uint32_t rewind_every;        // 0 never; every Nth CHANGES answer serves the shard from its start (has_more)
};
void directory_service_knobs_init(DirectoryServiceKnobs* knobs);

// Start and stop
// Installs the handlers on every node. RESULT_INVALID_PARAM for missing
// arguments, RESULT_MEMORY_ERROR no memory.
CoreResult directory_service_start(Testnet* net, DirectoryService** out);
// Call after testnet_stop (the handlers point at the service until then).
void directory_service_stop(DirectoryService* service);

// Knobs (node -1: all nodes)
CoreResult directory_service_set_knobs(DirectoryService* service, int node, const DirectoryServiceKnobs* knobs);

// Seeding and inspection, for tests. Texts are copied (names at most 63
// bytes, description at most 512). updated_at 0 takes the service clock.
CoreResult directory_service_seed_user(DirectoryService* service, int8_t denomination, uint32_t serial_number,
                                       int64_t inbox_fee, const char* first_name, const char* last_name,
                                       const char* description, int64_t updated_at);
CoreResult directory_service_seed_tombstone(DirectoryService* service, int8_t denomination, uint32_t serial_number,
                                            int64_t deleted_at);
// `count` profiles with serial numbers first_serial, first_serial + 1, ...
// under one lock: first name "F<serial>", last name "L<serial>", fee
// <serial> units, symbols serial mod 7 and mod 5, updated_at
// first_updated_at + i (0 takes the service clock for the first). With
// K shards the profiles spread evenly when count is a multiple of K.
CoreResult directory_service_seed_users_bulk(DirectoryService* service, int8_t denomination, uint32_t first_serial,
                                             uint32_t count, int64_t first_updated_at);
// Live profiles; and whether one mailbox has a live profile.
size_t directory_service_user_count(DirectoryService* service);
bool directory_service_has_user(DirectoryService* service, int8_t denomination, uint32_t serial_number);
// Inbox fee of a live profile; false when there is none.
bool directory_service_user_fee(DirectoryService* service, int8_t denomination, uint32_t serial_number,
                                int64_t* fee_out);
// Published servers of every role.
size_t directory_service_server_count(DirectoryService* service);
// The well-formed CHANGES requests a node received, oldest first, whatever
// it answered (a node set not_hyl records none).
struct DirectoryServiceChangesRequest {
  uint8_t shard_count;
  uint8_t shard_index;
  int64_t cursor_updated_at;
  int8_t cursor_denomination;
  uint32_t cursor_serial_number;
  uint16_t page_size;
};
// Copies up to `capacity` of them and answers how many there are.
size_t directory_service_changes_requests(DirectoryService* service, int node, DirectoryServiceChangesRequest* out,
                                          size_t capacity);
// Requests of one command a node has answered (any status).
uint32_t directory_service_served(DirectoryService* service, int node, uint8_t command);
