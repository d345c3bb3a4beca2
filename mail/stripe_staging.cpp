/*
 * Turns one source, a memory buffer or a file, into n stripe files with their digests. stage_run
 * drives the steps in a fixed order: checks, folders, digests, stripe files, source, then block by
 * block hashing, splitting and appending, and last the sync and the rename to the final names. The
 * steps share one Staging object, which owns the descriptors, hash contexts and block buffer and
 * records what exists on disk, so that discard can undo a failure at any step after the first
 * checks. The lookahead entry runs the same staging between a lookup and a write of the staging
 * record and hands the result over through its job.
 */
#include "mail/stripe_staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/log_report.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"
#include "mail/file_staging.h"
#include "transfer/stripe.h"

namespace {

constexpr int kMaxSlots = FILE_UPLOAD_MAX_SLOTS;
constexpr size_t kLockerCodeMax = STAGE_LOCKER_CODE_SIZE - 1;
// With the base of 5 added, staging moves the task from 5 to 90 percent over all its files.
constexpr int kProgressSpan = 85;  // percent points of all files' uploads
constexpr int kProgressBase = 5;
constexpr const char* kStagingMessage = "Staging attachment stripes";

// Everything one staging holds open; released by its destructor whatever
// the outcome.
struct Staging {
  // Borrowed from the caller, who must keep the request and what it points to until staging
  // returns.
  const FileUploadRequest* request = nullptr;
  // n is the number of stripe files, d how many of them hold data; check_geometry sets both and
  // every later loop relies on its bounds.
  int n = 0;
  int d = 0;
  uint64_t stripe_size = 0;
  char guid_folder[FILE_UPLOAD_PATH_SIZE] = {};
  char prep_folder[FILE_UPLOAD_PATH_SIZE] = {};
  // Tells discard that the prep- folder is this staging's own and has to be removed.
  bool prep_made = false;
  char part_paths[kMaxSlots][FILE_UPLOAD_PATH_SIZE] = {};
  char bin_paths[kMaxSlots][FILE_UPLOAD_PATH_SIZE] = {};
  // Tells discard which of a slot's two names the file has at the moment.
  bool renamed[kMaxSlots] = {};
  UniqueFd fds[kMaxSlots];
  int opened = 0;  // .part files created so far (slots 0..opened-1)
  Sha256Ctx* file_sha = nullptr;
  Sha256Ctx* stripe_sha[kMaxSlots] = {};
  uint32_t crc = 0;
  UniqueFd source_fd;
  // Holds one block of a file source; stays null when the source is in memory.
  uint8_t* block = nullptr;
  // Counted from the bytes really written and reported in the status for each slot.
  uint64_t staged_bytes[kMaxSlots] = {};

  // Frees memory only, while the UniqueFd members close the files. Removing files is left to
  // discard, because after a success they must stay.
  ~Staging() {
    sha256_ctx_free(file_sha);
    for (Sha256Ctx* c : stripe_sha) sha256_ctx_free(c);
    free(block);
  }
};

// snprintf returns the length the whole text would need, so a result equal to the size already
// means a cut path. Negative means it failed.
bool fits(int written, size_t size) { return written >= 0 && (size_t)written < size; }

// Geometry and the space the stripes and the source need on disk.
CoreResult check_geometry(Staging* s) {
  const FileUploadRequest* r = s->request;
  s->n = r->server_count;
  s->d = r->data_stripes;
  // d below n leaves at least one slot for parity, and n within kMaxSlots bounds every per-slot
  // array. Refusing an empty file also keeps post_progress from dividing by zero.
  if (s->n < 2 || s->n > kMaxSlots || s->d < 1 || s->d >= s->n || r->file_size == 0) return RESULT_INVALID_PARAM;
  if (stripe_size_for(r->file_size, s->d, &s->stripe_size) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  return RESULT_SUCCESS;
}

CoreResult check_free_space(const Staging* s, const char* data_dir) {
  uint64_t size = s->request->file_size;
  // Checked by division first, so that the sum below cannot wrap around to a small number and
  // pass.
  if (s->stripe_size > (UINT64_MAX - size) / (uint64_t)s->n) return RESULT_INVALID_PARAM;
  // For 1,000 bytes with n = 5 and d = 4 this is 1,000 + 5 x 250 = 2,250 bytes.
  uint64_t need = size + (uint64_t)s->n * s->stripe_size;
  uint64_t have = 0;
  // Space that cannot be measured is no reason to refuse: if the disk really is full, write_stripe
  // fails later and the staging is discarded.
  if (!fs_free_space(data_dir, &have)) {
    log_write(LOG_WARN, LOG_GEN, "Ombrix stage_stripes: could not measure free space on %s", data_dir);
    return RESULT_SUCCESS;
  }
  if (have < need) {
    log_write(LOG_ERROR, LOG_GEN,
              "Ombrix stage_stripes: not enough free space under %s (have %llu bytes, need %llu for a %zu-byte payload)",
              data_dir, (unsigned long long)have, (unsigned long long)need, (size_t)size);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

// ObjectTransfers/<GUID>/prep-<random hex>, both made here.
CoreResult make_folders(Staging* s, const char* data_dir) {
  char guid_hex[33];
  hex_encode_upper(s->request->object_guid, 16, guid_hex);
  if (!fits(snprintf(s->guid_folder, sizeof s->guid_folder, "%s/%s/%s", data_dir, STAGE_TRANSFERS_FOLDER, guid_hex),
            sizeof s->guid_folder))
    return RESULT_INVALID_PARAM;
  // Shared by all stagings of this object, so it may exist already, and discard leaves it in
  // place.
  if (file_io_make_dir(s->guid_folder, true) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  uint8_t random[16];
  if (crypto_random_bytes(random, sizeof random) != RESULT_SUCCESS) return RESULT_ERROR;
  char random_hex[33];
  hex_encode_upper(random, sizeof random, random_hex);
  if (!fits(snprintf(s->prep_folder, sizeof s->prep_folder, "%s/prep-%s", s->guid_folder, random_hex),
            sizeof s->prep_folder))
    return RESULT_INVALID_PARAM;
  bool created = false;
  // A folder that was there before belongs to another staging. Failing with prep_made still false
  // keeps discard from removing it.
  if (file_io_make_dir(s->prep_folder, false, &created) != RESULT_SUCCESS || !created) return RESULT_FILE_ERROR;
  s->prep_made = true;
  return RESULT_SUCCESS;
}

// One context for the whole file and one for each slot, parity included. If one cannot be made,
// the destructor frees those made before it.
CoreResult open_digests(Staging* s) {
  CoreResult r = sha256_ctx_new(&s->file_sha);
  for (int i = 0; i < s->n && r == RESULT_SUCCESS; i++) r = sha256_ctx_new(&s->stripe_sha[i]);
  // The returned value starts the checksum chain: crc32_update carries it from block to block and
  // fill_status closes it with crc32_finish.
  s->crc = crc32_table_init();
  return r;
}

CoreResult open_stripe_files(Staging* s) {
  for (int i = 0; i < s->n; i++) {
    unsigned type = s->request->file_type;
    // File type 1, slot 0 gives f001-s00. Both names are built before the file is opened, so a
    // final name that does not fit is found before this slot's file exists.
    if (!fits(snprintf(s->part_paths[i], FILE_UPLOAD_PATH_SIZE, "%s/f%03u-s%02d.part", s->prep_folder, type, i),
              FILE_UPLOAD_PATH_SIZE) ||
        !fits(snprintf(s->bin_paths[i], FILE_UPLOAD_PATH_SIZE, "%s/f%03u-s%02d.bin", s->prep_folder, type, i),
              FILE_UPLOAD_PATH_SIZE))
      return RESULT_INVALID_PARAM;
    // O_EXCL makes an existing name an error, so a file that is already there is not written into.
    s->fds[i].reset(open(s->part_paths[i], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_IO_FILE_MODE));
    if (!s->fds[i]) return RESULT_FILE_ERROR;
    // Raised only after the open succeeded, because discard unlinks exactly the slots below this
    // count.
    s->opened = i + 1;
  }
  return RESULT_SUCCESS;
}

CoreResult open_source(Staging* s) {
  const FileUploadRequest* r = s->request;
  if (!r->source_data) {
    s->source_fd.reset(file_io_open_read(r->source_path));
    if (!s->source_fd) return RESULT_FILE_ERROR;
  }
  // One block is d MiB, so the buffer grows with d and not with the file: 2 MiB for d = 2, 24 MiB
  // for d = 24.
  uint64_t block_size = (uint64_t)s->d * STAGE_BLOCK_UNIT;
  s->block = r->source_data ? nullptr : (uint8_t*)malloc(block_size);
  if (!r->source_data && !s->block) return RESULT_MEMORY_ERROR;
  return RESULT_SUCCESS;
}

// The next block's bytes: a window of the caller's buffer, or read from the
// source file into the block buffer.
CoreResult read_block(Staging* s, uint64_t offset, size_t length, const uint8_t** out) {
  // Memory wins when a request has both a buffer and a path, here and in open_source. Nothing is
  // copied.
  if (s->request->source_data) {
    *out = s->request->source_data + offset;
    return RESULT_SUCCESS;
  }
  // The same buffer serves every block, so the returned pointer holds only until the next call.
  ssize_t got = file_io_read_upto(s->source_fd.get(), s->block, length);
  if (got > 0) upload_timing_add_disk_bytes((uint64_t)got);
  // Fewer bytes than asked for means that the file ends before its stated size. Going on would
  // stage a block with old buffer content at its end.
  if (got < 0 || (size_t)got != length) return RESULT_FILE_ERROR;
  *out = s->block;
  return RESULT_SUCCESS;
}

CoreResult write_stripe(Staging* s, int slot, const uint8_t* bytes, size_t length) {
  if (!file_io_write_all(s->fds[slot].get(), bytes, length)) {
    // Saved at once, because the space query and the logging may change errno.
    int err = errno;
    uint64_t free_now = 0;
    fs_free_space(s->prep_folder, &free_now);
    log_write(LOG_ERROR, LOG_GEN, "Ombrix stage_stripes: fwrite failed path=%s stripe=%d wanted=%zu errno=%d (%s) free=%llu",
              s->part_paths[slot], slot, length, err, strerror(err), (unsigned long long)free_now);
    return RESULT_FILE_ERROR;
  }
  // Counted and hashed only after the write went through, so size and digest describe the same
  // bytes as the file.
  s->staged_bytes[slot] += length;
  return sha256_ctx_update(s->stripe_sha[slot], bytes, length);
}

// Splits one block into its data stripes and parity and appends each to its
// stripe file.
CoreResult stage_block(Staging* s, const uint8_t* block, size_t length) {
  // Null from the start, because the frees at the end also run when the split failed and may have
  // filled only some entries.
  uint8_t* stripes[kMaxSlots] = {};
  size_t lengths[kMaxSlots] = {};
  uint8_t* parity = nullptr;
  size_t parity_length = 0;
  CoreResult r = stripe_split(block, length, s->d, stripes, lengths);
  if (r == RESULT_SUCCESS) r = stripe_parity_build(stripes, lengths, s->d, &parity, &parity_length);
  // The loops test r in their condition instead of returning, so every path reaches the frees
  // below.
  for (int i = 0; i < s->d && r == RESULT_SUCCESS; i++) r = write_stripe(s, i, stripes[i], lengths[i]);
  // Slot d holds the parity; a plan with fewer data stripes than n - 1
  // gives every slot after it the parity too.
  for (int i = s->d; i < s->n && r == RESULT_SUCCESS; i++) r = write_stripe(s, i, parity, parity_length);
  for (int i = 0; i < s->d; i++) stripe_buffer_free(stripes[i]);
  stripe_buffer_free(parity);
  return r;
}

void post_progress(const Staging* s, uint64_t staged) {
  const FileUploadRequest* r = s->request;
  // Lookahead staging is quiet, so it does not write over the progress of the file being uploaded.
  if (r->quiet || !r->task_id || !r->task_id[0]) return;
  int count = r->file_count > 0 ? r->file_count : 1;
  // Each file gets an equal share of the span, and one file's end is the next one's begin, so
  // percent does not jump back. File index 1 of 2 runs from 42 to 85; half staged it gives 42 + 21
  // + 5 = 68.
  int begin = r->file_index * kProgressSpan / count;
  int end = (r->file_index * kProgressSpan + kProgressSpan) / count;
  int percent = begin + (int)(staged * (uint64_t)(end - begin) / r->file_size) + kProgressBase;
  int stage_percent = (int)(staged * 100 / r->file_size);
  if (stage_percent > 100) stage_percent = 100;
  // These are members for the task's JSON, without the enclosing braces.
  char members[512];
  snprintf(members, sizeof members,
           "\"phase\": \"staging\", \"stage_percent\": %d, \"staged_bytes\": \"%llu\", \"source_bytes\": \"%llu\", "
           "\"file_index\": %d, \"file_count\": %d, \"upload_percent\": 0, \"servers\": []",
           stage_percent, (unsigned long long)staged, (unsigned long long)r->file_size, r->file_index, r->file_count);
  task_update_running(r->task_id, percent, kStagingMessage, members);
}

CoreResult stage_blocks(Staging* s) {
  const FileUploadRequest* r = s->request;
  const uint64_t block_size = (uint64_t)s->d * STAGE_BLOCK_UNIT;
  uint64_t offset = 0;
  while (offset < r->file_size) {
    // Asked before every block, so a stop or a cancelled send waits for one block at most. A send
    // that is not durable runs to its end.
    if (r->durable && send_upload_stopping(r->task_id)) return RESULT_BUSY;
    // The last block is whatever remains. With d = 2, a file of 2 MiB + 1 byte gives a block of 2
    // MiB and one of 1 byte.
    size_t length = (size_t)(r->file_size - offset < block_size ? r->file_size - offset : block_size);
    const uint8_t* block = nullptr;
    CoreResult res = read_block(s, offset, length, &block);
    // The whole-file hash and CRC take the source bytes in file order, before the split rearranges
    // them.
    if (res == RESULT_SUCCESS) res = sha256_ctx_update(s->file_sha, block, length);
    if (res != RESULT_SUCCESS) return res;
    s->crc = crc32_update(s->crc, block, length);
    res = stage_block(s, block, length);
    if (res != RESULT_SUCCESS) return res;
    offset += length;
    post_progress(s, offset);
  }
  return RESULT_SUCCESS;
}

// A source file must end where its stated size ends: one that grew while
// it was read would be stored cut short.
CoreResult check_source_end(Staging* s) {
  // A memory source has no descriptor and cannot run past its stated size.
  if (!s->source_fd) return RESULT_SUCCESS;
  uint8_t probe;
  // Asks for one byte past the stated size: 0 is the expected end of file, 1 means the file is
  // longer. read_block has already caught a file that is too short.
  ssize_t got = read(s->source_fd.get(), &probe, 1);
  while (got < 0 && errno == EINTR) got = read(s->source_fd.get(), &probe, 1);
  return got == 0 ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

// Sync comes before rename, so a .bin name stands for data that has been flushed. Both digests and
// files are finished here, and no more blocks may follow.
CoreResult seal_stripe_files(Staging* s, FileUploadStatus* status) {
  for (int i = 0; i < s->n; i++) {
    // Taken out of UniqueFd so that the result of close can be checked too, as some write errors
    // only show there.
    int fd = s->fds[i].release();
    bool ok = fs_fsync_retry(fd) == 0;
    // close stands first in the condition, so the descriptor is closed even after a failed sync.
    ok = close(fd) == 0 && ok;
    if (!ok) return RESULT_FILE_ERROR;
  }
  CoreResult r = sha256_ctx_final(s->file_sha, status->file_digest);
  for (int i = 0; i < s->n && r == RESULT_SUCCESS; i++) r = sha256_ctx_final(s->stripe_sha[i], status->stripe_digests[i]);
  return r;
}

// Renames slot by slot. If slot 2 fails, slots 0 and 1 already have their .bin names, and renamed
// lets discard find them.
CoreResult publish_stripe_files(Staging* s, FileUploadPaths* paths) {
  for (int i = 0; i < s->n; i++) {
    CoreResult r = fs_rename_durable_guarded(s->part_paths[i], s->bin_paths[i]);
    if (r != RESULT_SUCCESS) {
      unlink(s->part_paths[i]);
      return r;
    }
    s->renamed[i] = true;
    // The caller gets a path only once the file exists under it.
    memcpy((*paths)[i], s->bin_paths[i], FILE_UPLOAD_PATH_SIZE);
  }
  return RESULT_SUCCESS;
}

// Runs last, so staged and digests_valid are set only for a complete staging. The digests
// themselves were already stored by seal_stripe_files.
void fill_status(const Staging* s, FileUploadStatus* status) {
  const FileUploadRequest* r = s->request;
  status->staged = 1;
  status->file_crc32 = crc32_finish(s->crc);
  status->digests_valid = 1;
  status->staged_size = r->file_size;
  status->staged_servers = (uint8_t)s->n;
  status->staged_data_stripes = (uint8_t)s->d;
  memcpy(status->staged_slot_list, r->slot_list, sizeof status->staged_slot_list);
  for (int i = 0; i < s->n; i++) status->staged_bytes[i] = s->staged_bytes[i];
}

// Removes every stripe file made so far and the prep- folder.
void discard(Staging* s, FileUploadPaths* paths, FileUploadStatus* status) {
  for (int i = 0; i < s->opened; i++) {
    s->fds[i].reset();
    // Without the renamed flag, a failure halfway through publishing would leave the finished .bin
    // files behind.
    unlink(s->renamed[i] ? s->bin_paths[i] : s->part_paths[i]);
    (*paths)[i][0] = 0;
  }
  // rmdir removes only an empty folder, so it has to follow the unlinks.
  if (s->prep_made) rmdir(s->prep_folder);
  // The digests may already be in the status when publishing fails, so they are cleared with the
  // rest.
  file_upload_status_clear_staging(status);
}

CoreResult stage_run(Staging* s, FileUploadPaths* paths, FileUploadStatus* status) {
  // The returns up to the data folder check skip discard: nothing has been made yet, and paths and
  // status are still as the caller passed them.
  CoreResult r = check_geometry(s);
  if (r != RESULT_SUCCESS) return r;
  if (!s->request->source_data && (!s->request->source_path || !s->request->source_path[0])) return RESULT_INVALID_PARAM;
  char data_dir[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data_dir);
  if (!data_dir[0]) return RESULT_FILE_ERROR;
  // Comes before make_folders, so a refusal for lack of space leaves no folder.
  r = check_free_space(s, data_dir);
  if (r == RESULT_SUCCESS) r = make_folders(s, data_dir);
  if (r == RESULT_SUCCESS) r = open_digests(s);
  if (r == RESULT_SUCCESS) r = open_stripe_files(s);
  if (r == RESULT_SUCCESS) r = open_source(s);
  if (r == RESULT_SUCCESS) r = stage_blocks(s);
  if (r == RESULT_SUCCESS) r = check_source_end(s);
  if (r == RESULT_SUCCESS) r = seal_stripe_files(s, status);
  if (r == RESULT_SUCCESS) r = publish_stripe_files(s, paths);
  if (r == RESULT_SUCCESS)
    fill_status(s, status);
  else
    discard(s, paths, status);
  return r;
}

uint64_t now_ms() { return (uint64_t)platform_monotonic_ms(); }

// strnlen looks at no more than size bytes. A text that fills them all has no room for its
// terminator and is refused, so the later truncating copy cuts nothing.
bool text_fits(const char* text, size_t size) { return text && strnlen(text, size) < size; }

// Lookahead: only a complete durable request is staged ahead.
bool lookahead_request_ok(const FileUploadRequest* r) {
  if (!r->durable || !r->task_id || !r->task_id[0] || !text_fits(r->task_id, FILE_UPLOAD_TASK_SIZE)) return false;
  if (!r->wallet_path || !r->wallet_path[0] || !text_fits(r->wallet_path, STAGE_WALLET_PATH_SIZE)) return false;
  if (!r->object_guid || !r->locker_codes) return false;
  if (r->server_count < 2 || r->server_count > kMaxSlots) return false;
  return r->data_stripes >= 1 && r->data_stripes < r->server_count && r->file_size > 0;
}

// The identity fields the object upload compares later.
bool prepared_copy_identity(PreparedFile* p, const FileUploadRequest* r) {
  for (int i = 0; i < r->server_count; i++) {
    const char* code = r->locker_codes[i] ? r->locker_codes[i] : "";
    // Refused rather than cut, since a shortened code would no longer match the request's own.
    if (strlen(code) > kLockerCodeMax) return false;
    memcpy(p->locker_codes[i], code, strlen(code) + 1);
  }
  memcpy(p->object_guid, r->object_guid, sizeof p->object_guid);
  memcpy(p->slot_list, r->slot_list, sizeof p->slot_list);
  // Kept as a flag, so that a request without endpoints differs from one whose endpoints are all
  // zero.
  p->has_endpoints = r->endpoints ? 1 : 0;
  if (r->endpoints) memcpy(p->endpoints, r->endpoints, sizeof(ServerEndpoint) * (size_t)r->server_count);
  str_copy_trunc(p->wallet_path, r->wallet_path, sizeof p->wallet_path);
  str_copy_trunc(p->task_id, r->task_id, sizeof p->task_id);
  p->retention_seconds = r->retention_seconds;
  p->storage_class = r->storage_class ? r->storage_class : 1;
  p->file_size = r->file_size;
  p->server_count = r->server_count;
  p->data_stripes = r->data_stripes;
  p->file_type = r->file_type;
  return true;
}

}  // namespace

void prepared_file_free(PreparedFile* prepared) { delete prepared; }

CoreResult stage_stripes(const FileUploadRequest* request, FileUploadPaths* paths, FileUploadStatus* status) {
  if (!request || !paths || !status || !request->object_guid) return RESULT_INVALID_PARAM;
  uint64_t start = now_ms();
  uint64_t disk_before = upload_timing_disk_bytes();
  // On the heap, since the two path tables alone are too large to put on a thread's stack lightly.
  // nothrow turns a failed allocation into RESULT_MEMORY_ERROR.
  Staging* s = new (std::nothrow) Staging();
  CoreResult r = RESULT_MEMORY_ERROR;
  if (s) {
    s->request = request;
    r = stage_run(s, paths, status);
    delete s;
  }
  uint64_t elapsed = now_ms() - start;
  // Time is added and logged for failed stagings too.
  upload_timing_add_phase(UPLOAD_PHASE_PREPARATION, elapsed);
  log_write(LOG_INFO, LOG_GEN,
            "Ombrix upload timing task=%s file=%u preparation_ms=%llu file_bytes=%llu disk_read_bytes=%llu result=%d "
            "(striping/hashing/parity/seal)",
            request->task_id ? request->task_id : "", (unsigned)request->file_type, (unsigned long long)elapsed,
            (unsigned long long)request->file_size, (unsigned long long)(upload_timing_disk_bytes() - disk_before),
            (int)r);
  return r;
}

void stage_lookahead_thread(StageLookaheadJob* job) {
  if (!job) return;
  // Changes go to a local copy, so the request in the job stays as the starter filled it.
  FileUploadRequest request = job->request;
  request.prepared = nullptr;
  request.next_request = nullptr;
  request.lookahead_slot = nullptr;
  request.quiet = 1;
  uint64_t start = now_ms();
  uint64_t disk_before = upload_timing_disk_bytes();
  // Stands for every refusal below that sets no result of its own: an incomplete request or a
  // locker code that is too long.
  job->result = RESULT_INVALID_PARAM;
  job->prepared = nullptr;
  PreparedFile* prepared = nullptr;
  if (lookahead_request_ok(&request)) {
    if (send_worker_stopping()) {
      job->result = RESULT_BUSY;
    } else if (!(prepared = new (std::nothrow) PreparedFile())) {
      job->result = RESULT_MEMORY_ERROR;
    } else if (prepared_copy_identity(prepared, &request)) {
      prepared->start_ms = start;
      // Only RESULT_NOT_FOUND leads to staging. Any other failure, such as a record that does not
      // fit the request, becomes the job's result, and nothing is staged over it.
      CoreResult r = file_staging_record_check(&request, &prepared->paths, &prepared->status);
      if (r == RESULT_NOT_FOUND && (request.source_data || (request.source_path && request.source_path[0]))) {
        r = stage_stripes(&request, &prepared->paths, &prepared->status);
        // Written only after the stripes have their final names, because the record refers to
        // those paths.
        if (r == RESULT_SUCCESS) r = file_staging_record_write(&request, &prepared->paths, &prepared->status);
      }
      job->result = r;
    }
  }
  uint64_t end = now_ms();
  job->preparation_ms = end - start;
  job->disk_bytes = upload_timing_disk_bytes() - disk_before;
  // Ownership passes to the job only on success; otherwise the object is freed here and the job's
  // pointer stays null.
  if (job->result == RESULT_SUCCESS) {
    prepared->end_ms = end;
    job->prepared = prepared;
  } else {
    prepared_file_free(prepared);
  }
}
