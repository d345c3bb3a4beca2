// Send progress and placement records. A durable send uploads each file as
// data stripes plus one parity stripe, one stripe per server slot. So that a
// later attempt (possibly after a restart) reuses the same servers and fees,
// the upload records its decisions in the parent job's checkpoints:
//   slot 1       SendPlanRecord: kind 1 (node indexes) or kind 4 (stored
//                endpoints), sender identity, file sizes, slot fees, inbox fee;
//   slots 11-98  ServerListRevision (kind 5): replacement server lists, in
//                order of writing; the latest is the plan's current list;
//   slot 100+t   FileStagingRecord (kind 2) of the file with file type t.
// From these and the send's object transfers this file computes the
// placement status: how many servers hold each file, which servers are
// unavailable and why, and whether the send can still be delivered.
//
// Stored forms (on disk, never change), after the checkpoint framing:
//   kind 1: n, n node-index bytes, denomination, serial, m, m file sizes,
//           n slot fees, inbox fee;
//   kind 4: n, n stored endpoints of 224 bytes, then the same tail;
//   kind 5: n, n stored endpoints of 224 bytes.
// Numbers are 64-bit big-endian.
//
// Readers never repair: a record that does not fit answers an error. No lock
// of its own; checkpoints and transfers carry theirs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/endpoint.h"
#include "core/result.h"

struct ObjectTransfer;

enum {
  SEND_PLAN_SLOT = 1,
  SEND_REVISION_FIRST_SLOT = 11,
  SEND_REVISION_LAST_SLOT = 98,
  SEND_STAGING_FIRST_SLOT = 100,
  SEND_PLAN_KIND_NODES = 1,
  SEND_STAGING_KIND = 2,
  SEND_PLAN_KIND_ENDPOINTS = 4,
  SEND_REVISION_KIND = 5,
  SEND_PLAN_MIN_SLOTS = 2,
  SEND_PLAN_MIN_ENDPOINT_SLOTS = 3,
  SEND_PLAN_MAX_SLOTS = 25,
  SEND_PLAN_MIN_FILES = 2,
  SEND_PLAN_MAX_FILES = 246,
  SEND_PLACEMENT_MESSAGE_SIZE = 512,
  SEND_PLACEMENT_LIST_MAX = 383,  // characters of the unavailable-server list
  SEND_PLACEMENT_DOWN_RETRIES = 4,
  SEND_STAGING_PATH_SIZE = 4096,  // stored stripe paths: fewer characters than this
  SEND_STAGING_LOCKER_SIZE = 17,  // at most 16 characters
};

// Placement status of one file of a send (or the worst of all its files).
struct SendPlacementStatus {
  int32_t servers_completed;
  int32_t server_count;
  int32_t unavailable_count;
  int32_t needed;  // data stripe count of the file
  int32_t storage_file_type;
  uint8_t undeliverable;
  uint8_t completed[SEND_PLAN_MAX_SLOTS];
  char message[SEND_PLACEMENT_MESSAGE_SIZE];
};

// Plan: create or verify
// When slot 1 is missing, builds and writes the plan. When it exists,
// verifies kind, n, the current server list (revisions applied), identity,
// m and file sizes against the caller's, then hands back the stored slot
// fees and inbox fee through `fees` (n entries) and `inbox_fee`.
// RESULT_INVALID_PARAM for n or m out of range, repeated servers or missing
// arguments; RESULT_MEMORY_ERROR when the record cannot be built; a mismatch
// answers RESULT_ERROR for the node plan and RESULT_CORRUPT_FILE for the
// endpoint plan (fees then 0); otherwise the checkpoint's code.
CoreResult send_plan_record_nodes(const uint8_t guid[16], const uint8_t* nodes, int n, uint8_t denomination,
                                  uint32_t serial, const uint64_t* file_sizes, int m, uint64_t* fees,
                                  uint64_t* inbox_fee);
CoreResult send_plan_record_endpoints(const uint8_t guid[16], const ServerEndpoint* endpoints, int n,
                                      uint8_t denomination, uint32_t serial, const uint64_t* file_sizes, int m,
                                      uint64_t* fees, uint64_t* inbox_fee);

// Plan: current server list
// The node reader: RESULT_ERROR for a malformed plan (or one that is not
// kind 1), RESULT_CORRUPT_FILE for a malformed revision or one naming a
// server that is not a node. `nodes` holds SEND_PLAN_MAX_SLOTS entries.
// `next_revision_slot` (optional) gets the first free revision slot
// (99 when every slot is taken).
CoreResult send_plan_read_nodes(const uint8_t guid[16], uint8_t* nodes, int* n_out, int* next_revision_slot);
// The endpoint reader: RESULT_NOT_FOUND when slot 1 holds no kind-4 plan
// (the caller then tries the node reader), RESULT_CORRUPT_FILE for a
// malformed plan or revision. `endpoints` holds SEND_PLAN_MAX_SLOTS entries.
CoreResult send_plan_read_endpoints(const uint8_t guid[16], ServerEndpoint* endpoints, int* n_out,
                                    int* next_revision_slot);
// Writes the next server-list revision (n must equal the plan's; for a node
// plan every endpoint must be a node). RESULT_BUSY when all 88 revision
// slots are taken; else as the plan readers and the checkpoint write.
CoreResult send_server_list_revision_write(const uint8_t guid[16], const ServerEndpoint* endpoints, int n);

// Record readers on payload bytes (what the readers above use after the
// checkpoint read; offered on their own for the fuzz target).
// The head of a plan: kind, n and the plan's own server list; the tail
// (identity, sizes, fees) starts at `tail_offset`. RESULT_CORRUPT_FILE for a
// plan that is not kind 1 or 4 or whose head does not hold; `kind` is still
// set when the magic and a plan kind were read.
struct SendPlanHead {
  uint64_t kind;
  int n;
  uint8_t nodes[SEND_PLAN_MAX_SLOTS];                         // kind 1
  ServerEndpoint endpoints[SEND_PLAN_MAX_SLOTS];              // both kinds (kind 1: node endpoints without address)
  uint8_t stored[SEND_PLAN_MAX_SLOTS][ENDPOINT_RECORD_SIZE];  // kind 4: the stored forms
  size_t tail_offset;
};
CoreResult send_plan_head_parse(const uint8_t* payload, size_t length, SendPlanHead* out);
// A whole revision of n slots (kind 5, n decodable endpoints naming n
// different targets, nothing after them). RESULT_CORRUPT_FILE otherwise.
CoreResult send_server_list_revision_parse(const uint8_t* payload, size_t length, int n, ServerEndpoint* endpoints,
                                           uint8_t (*stored)[ENDPOINT_RECORD_SIZE]);
// The data stripe count d of a file staging record of file type t for an
// n-slot plan (its head only). RESULT_ERROR for a malformed head.
CoreResult send_staging_stripes_parse(const uint8_t* payload, size_t length, int file_type, int n, int* d_out);

// File staging record (kind 2, slot 100 + file type), on disk after the
// framing: file type, retention seconds, storage class, n, d, the n-byte
// slot list, file size, CRC-32, SHA-256 (32 bytes), then per slot: path kind,
// stored stripe path (string), stripe size, stripe SHA-256 (32 bytes), locker
// code (string). The record is large (25 paths): keep it on the heap.
struct FileStagingSlot {
  uint32_t path_kind;  // 1 inside the data folder, 2 absolute
  char stored_path[SEND_STAGING_PATH_SIZE];
  uint64_t stripe_size;
  uint8_t stripe_sha256[32];
  char locker_code[SEND_STAGING_LOCKER_SIZE];  // "" when the slot has none
};
struct FileStagingRecord {
  uint8_t file_type;
  uint64_t retention_seconds;
  uint64_t storage_class;  // at least 1 (0 is written as 1)
  int n;                   // 2 to 25
  int d;                   // 1 to n - 1
  uint8_t slot_list[SEND_PLAN_MAX_SLOTS];
  uint64_t file_size;
  uint32_t file_crc32;
  uint8_t file_sha256[32];
  FileStagingSlot slots[SEND_PLAN_MAX_SLOTS];
};
// The whole record; RESULT_FILE_ERROR for one that breaks a rule (n, d,
// path kinds and texts, a stripe size other than the file's data stripe
// size for d stripes, a CRC-32 above 32 bits, bytes left over).
CoreResult file_staging_record_decode(const uint8_t* payload, size_t length, FileStagingRecord* out);
// Writes the record to slot 100 + its file type. RESULT_INVALID_PARAM for a
// record that breaks a rule; RESULT_MEMORY_ERROR when it cannot be built;
// else the checkpoint write's code (RESULT_BUSY when another record is
// stored there).
CoreResult file_staging_record_put(const uint8_t guid[16], const FileStagingRecord* record);
// Reads slot 100 + file type: the read's code, or RESULT_FILE_ERROR for a
// record that does not decode or names another file type.
CoreResult file_staging_record_get(const uint8_t guid[16], int file_type, FileStagingRecord* out);

// Placement status
// The status of file type `file_type` (0..255), or of the worst file for -1:
// an undeliverable file wins, else the file with the fewest completed
// servers. RESULT_ERROR for a malformed staging record; the plan readers'
// and the transfer listing's codes.
CoreResult send_placement_status_get(const uint8_t guid[16], const char* task_id, int file_type,
                                     SendPlacementStatus* out);
// The same, counting as unavailable only the servers that answered and
// refused (keys not registered). A server that did not answer, or answered
// wrongly, in an earlier pass is no evidence that it never will, so the
// give-up decision at the start of a run reads this one.
CoreResult send_placement_status_refused(const uint8_t guid[16], const char* task_id, int file_type,
                                         SendPlacementStatus* out);
// The same, counting as down also the servers whose answers failed the
// upload for good (send_transfer_counts_down), but not those that did not
// answer: what a server said is evidence whatever the sender's own
// network did.
CoreResult send_placement_status_answered(const uint8_t guid[16], const char* task_id, int file_type,
                                          SendPlacementStatus* out);
// Whether a transfer's last answer was a refusal for want of registered
// server keys (RESULT_KEYS_UNREGISTERED or node status 212).
bool send_transfer_refused(const ObjectTransfer* t);
// Whether a transfer's last failure was that its server could not be
// reached: RESULT_TIMEOUT, RESULT_NETWORK_ERROR or a start that could not
// happen. Such a failure says nothing about the server's will to store.
bool send_transfer_unreached(const ObjectTransfer* t);
// Whether a transfer's last failure was an answer of its server that did not
// store the stripe: an error status, a reply whose proof failed, or a reply
// that could not be read. Keys not registered is the refusal above.
bool send_transfer_answered_wrongly(const ObjectTransfer* t);
// Whether a transfer counts against its slot, as a server that is down: it
// did not reach its server, or its server answered wrongly, on every retry
// (its retry count reached SEND_PLACEMENT_DOWN_RETRIES, counted across the
// attempts of its send), or its server's answer failed it for good.
bool send_transfer_counts_down(const ObjectTransfer* t);
// What the transfer's server last answered, for a user's text: "no
// response", "status 17", "reply failed its proof", ... `out` is always
// terminated.
void send_transfer_answer_text(const ObjectTransfer* t, char* out, size_t size);
// The status of the file type the task record names in its data
// ("storage_file_type"; values outside 0..255 mean all files).
CoreResult send_upload_status_for_task(const uint8_t guid[16], const char* task_id, SendPlacementStatus* out);

// Progress in the task record
// Merges "servers_completed", "server_count" and "storage_file_type" into
// the task's data.
CoreResult send_progress_json(const char* task_id, const SendPlacementStatus* status);
// The same, then one INFO line with the durable total and the newly stored.
CoreResult send_progress_report(const char* task_id, const SendPlacementStatus* status, int newly_stored);
