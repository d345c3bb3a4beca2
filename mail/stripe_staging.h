// Stripe staging: one file of a send turned into its stripe files on disk
// before any byte goes to a server. The file is read in blocks of d MiB;
// each block is cut into d data stripes by the bit interleave of
// transfer/stripe and one XOR parity stripe, and every stripe's share of the
// block is appended to that stripe's file. One pass also computes the
// SHA-256 of every stripe and of the whole file and the file's CRC-32.
//
// Files, under the data folder (names are read back by later runs through
// the staging record; do not change them):
//   ObjectTransfers/<GUID>/                    GUID: 32 upper-case hex digits
//   ObjectTransfers/<GUID>/prep-<hex>/         one per staging, 16 fresh random bytes
//   ObjectTransfers/<GUID>/prep-<hex>/f%03u-s%02d.part   being written
//   ObjectTransfers/<GUID>/prep-<hex>/f%03u-s%02d.bin    finished (file type, slot)
// Every staging makes a new prep- folder, so restaging never overwrites
// stripes that a running upload reads. A failed staging leaves no stripe
// file and no prep- folder behind; the GUID folder stays.
//
// A durable send stages its next file in the background while the current
// one uploads: the object upload starts stage_lookahead_thread on the next
// file's request and joins it before it returns. Staging runs on the send
// worker's thread or on that lookahead thread, never on the same file twice
// at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/endpoint.h"
#include "core/result.h"
#include "mail/file_upload.h"

enum : uint32_t {
  STAGE_BLOCK_UNIT = 1048576,  // a block holds d of these
  STAGE_FOLDER_NAME_SIZE = 64,
  STAGE_WALLET_PATH_SIZE = 4096,  // at most 4,095 characters
  STAGE_LOCKER_CODE_SIZE = 17,    // at most 16 characters
};

#define STAGE_TRANSFERS_FOLDER "ObjectTransfers"

// A file staged ahead of its upload, made by the lookahead thread. The
// object upload compares its identity fields with the request before it
// uses the stripes. Large (25 paths): heap only, freed with
// prepared_file_free.
struct PreparedFile {
  FileUploadStatus status;
  FileUploadPaths paths;
  uint8_t object_guid[16];
  uint8_t slot_list[FILE_UPLOAD_MAX_SLOTS];
  ServerEndpoint endpoints[FILE_UPLOAD_MAX_SLOTS];  // when has_endpoints
  char wallet_path[STAGE_WALLET_PATH_SIZE];
  char task_id[FILE_UPLOAD_TASK_SIZE];
  char locker_codes[FILE_UPLOAD_MAX_SLOTS][STAGE_LOCKER_CODE_SIZE];
  uint64_t retention_seconds;
  uint64_t storage_class;  // 1 when the request said 0
  uint64_t file_size;
  int32_t server_count;
  int32_t data_stripes;
  uint8_t file_type;
  uint8_t has_endpoints;
  uint64_t start_ms;  // monotonic clock
  uint64_t end_ms;
};

void prepared_file_free(PreparedFile* prepared);

// Staging
// Stages the request's file into n stripe files (d data stripes in slots
// 0..d-1, parity in slot d) and fills `paths` and the staging fields of
// `status` (staged, digests, CRC-32, digests_valid, staged_size,
// staged_servers, staged_data_stripes, staged_slot_list, staged_bytes).
// RESULT_SUCCESS; RESULT_ERROR no random bytes; RESULT_INVALID_PARAM bad
// stripe geometry, missing arguments or a path that does not fit;
// RESULT_MEMORY_ERROR; RESULT_FILE_ERROR too little free space (before any
// file is made), a source that cannot be read or grows while it is staged,
// a folder, write, sync or rename failure; RESULT_BUSY a durable staging
// while the send worker is being stopped; or a digest's failure code.
CoreResult stage_stripes(const FileUploadRequest* request, FileUploadPaths* paths, FileUploadStatus* status);

// Lookahead
// One background staging of the next file. The request is copied when the
// thread starts; the pointers inside it must stay valid until it is joined.
struct StageLookaheadJob {
  FileUploadRequest request;  // in
  CoreResult result;          // out: RESULT_INVALID_PARAM when nothing was staged
  PreparedFile* prepared;     // out: the staged file on success (the joiner owns it), else null
  uint64_t preparation_ms;    // out
  uint64_t disk_bytes;        // out: bytes read from disk by the thread
};
// Thread entry. Stages only a durable request with a task id, a wallet path,
// an object GUID, a slot list, locker codes, 2..25 servers, 1 <= d < n and
// a size above 0. A file that already has a staging record is not staged
// again; one without is staged and its staging record written.
void stage_lookahead_thread(StageLookaheadJob* job);
