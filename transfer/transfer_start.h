// Transfer start operations: create the durable record of an upload,
// download or deletion and hand it to a worker (transfer_manager.h), adopt an
// earlier download of the same destination, and close a staged download.
//
// Requests are plain records owned by the caller; optional pointers may be
// null. Every start runs on the caller's thread and copies the stored record
// to the caller's `out` when one is given.
#pragma once

#include <cstdint>

#include "core/endpoint.h"
#include "core/result.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_store.h"

struct UploadRequest {
  const char* source_path;  // required
  const char* wallet_path;  // required
  uint8_t kaldu_id;         // node index 0..24, used without endpoint
  uint8_t file_type;
  const uint8_t* object_id;  // optional; null or all zero: a random one
  const char* locker_key;    // optional; at most 16 characters
  uint64_t requested_retention;
  uint16_t requested_storage_class;
  uint32_t preferred_chunk;
  uint8_t operation;  // 0 new object, 1 replacement
  uint64_t expected_generation;
  uint64_t target_generation;      // 0: expected + 1
  const char* parent_task_id;      // optional
  uint8_t prepaid;                 // the given locker key (even empty) is already paid
  const ServerEndpoint* endpoint;  // optional
  const SourceDigest* digest;      // optional
};

struct DownloadRequest {
  const char* destination_path;  // required
  const char* wallet_path;       // required
  uint8_t kaldu_id;
  uint8_t file_type;
  const uint8_t* object_id;  // required, not all zero
  uint64_t generation;       // 0: current
  uint32_t requested_range;  // 0: choose
  uint8_t adopt;
  const ServerEndpoint* endpoint;  // optional
};

struct DeleteRequest {
  const char* wallet_path;  // required
  uint8_t kaldu_id;
  uint8_t file_type;
  const uint8_t* object_id;  // required, not all zero
  uint64_t expected_generation;
  uint64_t target_generation;      // above expected
  const ServerEndpoint* endpoint;  // optional
};

// RESULT_SUCCESS once the record is stored, even when its worker cannot start
// (the record then waits in TRANSFER_STATE_PAUSED with "Transfer worker could not start").
CoreResult transfer_start_upload(const UploadRequest* request, ObjectTransfer* out);
CoreResult transfer_start_download(const DownloadRequest* request, ObjectTransfer* out);
CoreResult transfer_start_delete(const DeleteRequest* request, ObjectTransfer* out);
// Only for a download whose destination lies inside the data folder: pauses
// it, deletes its files and ranges and marks it completed. 16 while its
// worker runs.
CoreResult transfer_discard_staged_download(const uint8_t operation_id[16]);
