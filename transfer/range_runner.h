// The range runner: moves the ranges of one transfer in parallel (PUT_RANGE
// for an upload, GET_RANGE for a download written into the temporary file),
// stops at the first failed range or at a pause or cancel, and leaves every
// range's state in the store so the next run resumes exactly there. Also the
// commit poll for a server still verifying a committed upload.
//
// The store is written in batches, each one transaction: ranges are claimed
// (in flight) a batch ahead of their sending; an upload's acknowledged range
// is recorded done before its thread sends the next one (ranges finishing
// together share the transaction); a download's ranges are recorded done
// after every 32 MiB written and at the end of the run, each batch only after
// the temporary file is synced. A crash thus leaves every range either done
// with its bytes held (on the server, or synced to disk), or in flight and
// sent or fetched again by the next run. The task's progress (a display, not
// part of the journal) is written at most every 250 ms and once at the end.
// A download also hashes the temporary file as its ranges are written (the
// parts written by earlier runs read back), so that the caller's SHA-256
// check needs no second pass (TransferCommandContext::file_hash_ready).
//
// Threads: the runner starts up to 16 joinable range threads and joins them
// before it returns; one run mutex guards the shared run state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "transfer/object_dispatch.h"
#include "transfer/transfer_store.h"

enum { TRANSFER_MAX_RANGE_THREADS = 16, TRANSFER_MAX_RANGES = 4000000 };

// RESULT_ERROR when the run failed (or its threads could not start), else
// RESULT_SUCCESS; `stopped`
// tells a pause or cancel; the first failure's result, status and text.
CoreResult transfer_run_ranges(TransferCommandContext* context, const TransferRangeEntry* ranges, size_t count,
                               bool upload, bool* stopped, CoreResult* last_result, uint8_t* last_status, char* text,
                               size_t text_size);
// RESULT_SUCCESS committed, RESULT_ERROR failed, RESULT_TIMEOUT timed out,
// RESULT_CANCELLED stopped. A refusal that is not retried leaves its status
// in `status_out`; an independent server answering TRANSFER_NOT_FOUND has
// lost the upload and is not polled further.
CoreResult transfer_commit_poll(TransferCommandContext* context, const ObjectTransfer* record, char* text,
                                size_t text_size, uint8_t* status_out);
// The poll interval and deadline for an object size (ms).
void transfer_commit_poll_timing(uint64_t size, uint64_t* interval_ms, uint64_t* deadline_ms);
// Whole-object range list in pieces of `chunk`; RESULT_INVALID_PARAM for size
// or chunk 0, RESULT_MEMORY_ERROR beyond TRANSFER_MAX_RANGES. *out is malloc'd.
CoreResult transfer_ranges_whole(uint64_t size, uint32_t chunk, TransferRangeEntry** out, size_t* count);
#ifdef OMBRIX_FAILPOINTS
// Test builds: the process raises SIGKILL after this many ranges completed
// (0 disarms); for crash-and-resume tests in a child process.
void transfer_range_test_kill_after(int ranges);
// Test builds: the download bytes written between two syncs (0: the default).
void transfer_range_test_sync_batch(uint64_t bytes);
// Test builds: once this many ranges completed (0 disarms), every range
// thread that finishes one more waits before taking the next until
// transfer_range_test_release; for changing the world mid-transfer.
void transfer_range_test_hold_after(int ranges);
// Test builds: as above from the first range on, for the range threads of
// transfers to an independent server of at least `min_total` bytes only
// (node transfers and smaller ones never wait).
void transfer_range_test_hold_server_uploads(uint64_t min_total);
int transfer_range_test_held();  // threads waiting now
void transfer_range_test_release();
#endif
