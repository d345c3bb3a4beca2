// Object command dispatch: the command context of one transfer run (where a
// command goes and which coins sign it), the classification of replies that
// every worker shares, the capability probe with its per-node cache, and the
// helper-coin repair after a node rejects the key coin.
//
// Threads: contexts are built per run on the worker's thread and never
// shared; the capability cache lives under its own mutex.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "coins/key_coin.h"
#include "core/result.h"
#include "core/transport.h"
#include "transfer/object_cmd.h"
#include "transfer/transfer_store.h"

// Run statistics, shared by the range threads of a run under the run mutex.
struct TransferRunStats {
  uint64_t bytes;
  uint64_t busy_ms;
  uint32_t retries;
  uint32_t commit_polls;
  uint64_t disk_read_bytes;
};

struct TransferCommandContext {
  ObjectTransfer record;  // a copy of the transfer record
  const TransportOps* transport;
  ObjectCommandContext request;  // what every send reads
  TransferRunStats stats;
  // After a download run that fetched every pending range: the SHA-256 of
  // the whole temporary file, hashed as the ranges were written.
  bool file_hash_ready;
  uint8_t file_hash[32];
};

// Builds the context of a record: RESULT_INVALID_PARAM without transport,
// RESULT_NOT_FOUND without the
// mailbox identity (mail_identity_get of the registered Mail wallet); for a
// node target the key coin is chosen from the record's wallet
// (mail_encryption_key_select), whose failure is answered.
CoreResult transfer_context_build(const ObjectTransfer* record, TransferCommandContext* out);
// The node index a command of this context goes to (255 for a server).
int transfer_context_node(const TransferCommandContext* context);
// Sends one command of this context.
CoreResult transfer_send(TransferCommandContext* context, uint8_t command, ObjectRequest* request, const uint8_t* data,
                         size_t data_length, ObjectCommandResult* result);
// Sends OBJECT_INFO for the record's object at `generation` (0: the newest).
CoreResult transfer_send_info(TransferCommandContext* context, const ObjectTransfer* record, uint64_t generation,
                              ObjectCommandResult* result);

// A run's command context (large, so on the heap) and the reply its sends
// fill, freed when the run leaves.
struct TransferCommandScope {
  std::unique_ptr<TransferCommandContext> context{new TransferCommandContext()};
  ObjectCommandResult res;
  TransferCommandScope() { object_result_init(&res); }
  ~TransferCommandScope() { object_result_free(&res); }
  TransferCommandScope(const TransferCommandScope&) = delete;
  TransferCommandScope& operator=(const TransferCommandScope&) = delete;
};

// Reply classes
bool transfer_reply_ok(CoreResult rc, const ObjectCommandResult* result);
bool transfer_reply_node_error(CoreResult rc, const ObjectCommandResult* result);
bool transfer_reply_repairable(CoreResult rc, const ObjectCommandResult* result);
bool transfer_status_missing(uint8_t status);
void transfer_reply_error_text(char* buffer, size_t size, CoreResult rc, const ObjectCommandResult* result,
                               const char* command_name);
void transfer_missing_object_message(char* buffer, size_t size, const char* name, unsigned node, unsigned status);
// State 9 for a retryable status, else 12.
int32_t transfer_pause_or_fail_state(uint8_t status);

// Capabilities
struct ObjectCapabilities {
  ObjectCapsReply header;
  ObjectCapsClass classes[OBJECT_CAPS_MAX_CLASSES];
  uint8_t refused_status;  // a failed query: the status the node answered with (0 without one)
};
bool transfer_capabilities_usable(const ObjectCapabilities* caps);
CoreResult transfer_probe_capabilities(const char* wallet_path, int node_index, ObjectCapabilities* out,
                                       const ObjectTransfer* record, uint32_t timeout_ms);
CoreResult transfer_probe_capabilities_cached(const char* wallet_path, int node_index, ObjectCapabilities* out,
                                              const ObjectTransfer* record);
CoreResult transfer_query_node_capabilities(const char* wallet_path, int node_index, ObjectCapabilities* out);
void transfer_capability_cache_clear();

CoreResult transfer_helper_repair(const ObjectTransfer* record, TransferCommandContext* context, int node_index,
                                  const char* command_name);

// Send log lines of the transfer manager (phases "COMMIT", "RANGE_SUM",
// "RANGE_SUM_DOWN"; the format gives JSON members). They go to the send
// pipeline's send log through a hook the mail layer installs at start; without
// the hook they are dropped. Any thread.
typedef void (*TransferSendLogHook)(const char* send_id, const char* phase, const char* format, va_list args);
void transfer_set_send_log_hook(TransferSendLogHook hook);
TransferSendLogHook transfer_send_log_hook();  // null when none
void transfer_send_log_write(const char* phase, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A fresh random 64-bit request id (never 0).
uint64_t transfer_next_request_id();

// Largest range to an independent server (8 MiB less 256).
enum : uint32_t { TRANSFER_SERVER_MAX_CHUNK = 8388352u };
