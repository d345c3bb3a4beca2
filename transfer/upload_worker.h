// The upload worker: carries one upload record from its source file to a
// committed object on one node or independent server (capabilities, hashing,
// freezing the request, OBJECT_BEGIN, the server's missing ranges, parallel
// PUT_RANGE, OBJECT_COMMIT with its poll). Every run can be interrupted and
// resumed without sending again any byte the server already holds.
//
// Runs on the transfer's worker thread; only the range runner adds threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "transfer/object_dispatch.h"
#include "transfer/transfer_manager.h"

struct UploadRunTiming {
  uint64_t hash_ms;
  uint64_t commit_verify_ms;
  uint64_t upload_ms;
  uint64_t upload_bytes;
  uint32_t commit_calls;
  uint32_t verify_calls;
};

// One run; the record's outcome is always written (completed, paused or failed).
CoreResult transfer_upload_run(ObjectTransfer* record, UploadRunTiming* timing, const SourceDigest* digest);
// The run wrapped in its timing log line; the manager's upload runner.
CoreResult transfer_log_timing(ObjectTransfer* record, const SourceDigest* digest);
// The ranges the server still needs, page by page. `committed` when the
// server already committed the upload.
CoreResult transfer_server_missing_ranges(TransferCommandContext* context, TransferRangeEntry** out, size_t* count,
                                          uint64_t* held_bytes, bool* committed, uint8_t* status);

// Installs the upload, download and delete workers into the manager.
void transfer_manager_install_default_runners();

#ifdef OMBRIX_FAILPOINTS
// Test builds: OBJECT_COMMIT asks for a synchronous commit (the async flag
// clear) while on. Off in every build a user runs.
void transfer_upload_test_force_sync_commit(bool on);
#endif
