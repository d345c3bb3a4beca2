/*
 * Downloads a mail attachment that is so far just a database row, stores it as a file and records
 * it in the row. receive_attachment_task queues and claims the row, runs
 * receive_attachment_on_demand and releases the claim with the outcome. The on-demand step finds
 * the attachment in the email's stored tell and tries the object path; for a short manifest it may
 * then fall back to stripes, paged when the file is large. Both routes put a file at the path
 * derived from the row, inflate it if needed and end in finish. The row is updated last, so a
 * failed fetch leaves it marked as not downloaded.
 */
#include "mail/attachment_fetch.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/file_compress.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/wire_codec.h"
#include "mail/receive_message.h"
#include "mail/received_tells.h"
#include "mail/striped_download.h"
#include "mail/tell_query.h"
#include "transfer/stripe.h"

namespace {

int64_t now_unix() { return static_cast<int64_t>(time(nullptr)); }

// A missing buffer, zero size or null text makes this a no-op, so callers can pass on an optional
// message buffer without testing it.
void set_message(char* message, size_t size, const char* text) {
  if (message != nullptr && size > 0 && text != nullptr) str_copy_trunc(message, text, size);
}

// A missing buffer counts as empty. fail_with then calls set_message, which does nothing with it.
bool message_empty(const char* message, size_t size) { return message == nullptr || size == 0 || message[0] == '\0'; }

// The record after its file is in place.
void record_file(AttachmentRecord* record, const char* path, uint64_t size) {
  record->storage_mode = ATTACHMENT_FILE;
  // The inline data is freed while the record still points to it. Clearing the pointer afterwards
  // keeps the later free in RecordHolder from receiving the old buffer again.
  attachment_free_data(record);
  record->data = nullptr;
  record->data_length = 0;
  str_copy_trunc(record->file_path, path, sizeof record->file_path);
  record->size_bytes = static_cast<int64_t>(size);
}

// Inflates the final file in place when the row names deflate. On failure
// both the temporary and the final file are gone.
CoreResult inflate_if_compressed(AttachmentRecord* record, const char* path, char* message, size_t message_size) {
  // Any other algorithm value leaves the file as it was fetched and counts as success.
  if (record->comp_algo != ATTACHMENT_COMPRESSION_DEFLATE) return RESULT_SUCCESS;
  char temp[ATTACHMENT_PATH_SIZE];
  // snprintf returns the length it needed, so a result of at least the buffer size means the name
  // was cut. The compressed file is removed here too, so that it is not mistaken for the finished
  // attachment.
  if (snprintf(temp, sizeof temp, "%s.ozdec", path) >= static_cast<int>(sizeof temp)) {
    os_unlink(path);
    set_message(message, message_size, "Attachment decompression failed");
    return RESULT_FILE_ERROR;
  }
  // The sender's stream may expand no further than the size its row declares
  // (the settings' attachment limit when it declares none).
  const uint64_t limit = record->comp_original_size > 0 ? static_cast<uint64_t>(record->comp_original_size) : 0;
  uint64_t written = 0;
  CoreResult rc = file_decompress_bounded(path, temp, limit, &written);
  // The inflated file takes over the name of the compressed one, so record->file_path stays right
  // without a change.
  if (rc == RESULT_SUCCESS) rc = fs_atomic_rename(temp, path);
  // The database row has not been updated at this point, so it still says not downloaded and a
  // later attempt can fetch the file afresh.
  if (rc != RESULT_SUCCESS) {
    os_unlink(temp);
    os_unlink(path);
    set_message(message, message_size, "Attachment decompression failed");
    return rc;
  }
  // What is on disk, not what the sender claimed.
  record->size_bytes = static_cast<int64_t>(written);
  return RESULT_SUCCESS;
}

}  // namespace

// ---- Paths and files ----------------------------------------------------------------------

void attachment_extension_sanitize(const char* extension, char out[ATTACHMENT_EXTENSION_SIZE]) {
  size_t n = 0;
  // Keeps ASCII letters and digits and drops the rest, so the result cannot contain a dot or a
  // slash and cannot lead out of the folder. For example, "tar.gz" becomes "targz". The bound n +
  // 1 leaves room for the terminator, so a long extension is cut.
  for (const char* p = extension; p != nullptr && *p != '\0' && n + 1 < ATTACHMENT_EXTENSION_SIZE; p++) {
    const char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out[n++] = c;
  }
  out[n] = '\0';
  // A null extension, an empty one and one made purely of dropped characters all end up here, so a
  // file name has some extension in every case.
  if (n == 0) str_copy_trunc(out, "bin", ATTACHMENT_EXTENSION_SIZE);
}

// Builds the path from the data directory, the attachment folder, the email id in hex and the file
// type, and creates the two folders on the way. File type 10 with extension "pdf" gives a name of
// 0A.pdf inside the email's folder. The same row gives the same path each time, so a repeated
// download replaces the earlier file. After an error past the null check, path is an empty string.
CoreResult attachment_file_path(const AttachmentRecord* record, char path[ATTACHMENT_PATH_SIZE]) {
  if (record == nullptr || path == nullptr) return RESULT_INVALID_PARAM;
  path[0] = '\0';
  char data_dir[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data_dir);
  // 16 id bytes give 32 hex digits, plus the terminator.
  char hex[33];
  hex_encode_upper(record->email_id, 16, hex);
  char folder[ATTACHMENT_PATH_SIZE];
  if (snprintf(folder, sizeof folder, "%s/%s", data_dir, ATTACHMENT_FOLDER_NAME) >= static_cast<int>(sizeof folder))
    return RESULT_FILE_ERROR;
  if (file_io_make_dir(folder, true) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  // The email folder is appended to the same buffer, after the parent folder has been created from
  // it.
  const size_t base = strlen(folder);
  if (snprintf(folder + base, sizeof folder - base, "/%s", hex) >= static_cast<int>(sizeof folder - base))
    return RESULT_FILE_ERROR;
  if (file_io_make_dir(folder, true) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  char extension[ATTACHMENT_EXTENSION_SIZE];
  attachment_extension_sanitize(record->extension, extension);
  if (snprintf(path, ATTACHMENT_PATH_SIZE, "%s/%02X.%s", folder, record->file_type, extension) >=
      ATTACHMENT_PATH_SIZE) {
    // A cut path could name a different file, so the caller gets an empty string instead.
    path[0] = '\0';
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

CoreResult attachment_file_path_checked(const AttachmentRecord* record, char* path) {
  if (record == nullptr || path == nullptr) return RESULT_INVALID_PARAM;
  return attachment_file_path(record, path);
}

// Reads the file in blocks and compares its CRC32 with the given one. A null path, a file that
// cannot be opened and a read error all count as no match.
bool file_crc32_matches(const char* path, uint32_t crc) {
  FILE* f = path != nullptr ? os_fopen(path, "rb") : nullptr;
  if (f == nullptr) return false;
  auto buffer = std::make_unique<uint8_t[]>(ATTACHMENT_CRC_BLOCK);
  uint32_t reg = crc32_table_init();
  bool ok = true;
  for (;;) {
    const size_t n = fread(buffer.get(), 1, ATTACHMENT_CRC_BLOCK, f);
    reg = crc32_update(reg, buffer.get(), n);
    // A short block means end of file or an error, and ferror tells them apart. When the size is
    // an exact multiple of the block, one more read returns 0 and ends the loop.
    if (n < ATTACHMENT_CRC_BLOCK) {
      ok = ferror(f) == 0;
      break;
    }
  }
  fclose(f);
  return ok && crc32_finish(reg) == crc;
}

// A page takes PAGE_DOWNLOAD_PAGE_BYTES from each data stripe, and the count is rounded up. With 4
// data stripes a file of 5 such blocks needs 2 pages. An empty file or an unknown stripe count
// gives 1, which sends the on-demand fetch to the single download.
uint64_t attachment_page_count(uint64_t size, int data_stripes) {
  if (data_stripes <= 0 || size == 0) return 1;
  const uint64_t chunk = static_cast<uint64_t>(data_stripes) * PAGE_DOWNLOAD_PAGE_BYTES;
  return (size + chunk - 1) / chunk;
}

CoreResult attachment_write_file(AttachmentRecord* record, const uint8_t* bytes, size_t length) {
  // Null bytes are accepted with a length of zero, which produces an empty file.
  if (record == nullptr || (bytes == nullptr && length > 0)) return RESULT_INVALID_PARAM;
  char path[ATTACHMENT_PATH_SIZE];
  CoreResult rc = attachment_file_path(record, path);
  if (rc != RESULT_SUCCESS) return rc;
  char temp[ATTACHMENT_PATH_SIZE];
  // The data goes to a temporary name beside the target and is renamed once complete, so a failed
  // write does not leave half a file under the final name.
  if (snprintf(temp, sizeof temp, "%s.tmp", path) >= static_cast<int>(sizeof temp)) return RESULT_FILE_ERROR;
  FILE* f = os_fopen(temp, "wb");
  if (f == nullptr) {
    // errno is saved first because the calls that follow may change it.
    const int e = errno;
    log_error(LOG_CMD, "Ombrix RECEIVE: cannot create attachment file %s (errno=%d: %s)", "[FILENAME]", e, strerror(e));
    return RESULT_FILE_ERROR;
  }
  if (length > 0 && fwrite(bytes, 1, length, f) != length) {
    const int e = errno;
    log_error(LOG_CMD, "Ombrix RECEIVE: failed writing attachment file %s (errno=%d: %s)", "[FILENAME]", e,
              strerror(e));
    fclose(f);
    os_unlink(temp);
    return RESULT_FILE_ERROR;
  }
  // Buffered data may reach the disk only at fclose, so a full disk can show up here after fwrite
  // succeeded. The file is not renamed before this has been checked.
  if (fclose(f) != 0) {
    const int e = errno;
    log_error(LOG_CMD, "Ombrix RECEIVE: failed closing attachment file %s (errno=%d: %s)", "[FILENAME]", e,
              strerror(e));
    os_unlink(temp);
    return RESULT_FILE_ERROR;
  }
  rc = fs_atomic_rename(temp, path);
  if (rc != RESULT_SUCCESS) {
    os_unlink(temp);
    return rc;
  }
  // The record changes after the rename, so on any error it still describes the earlier state.
  record_file(record, path, length);
  return RESULT_SUCCESS;
}

// ---- Paged fetch ------------------------------------------------------------------------------

CoreResult receive_paged_attachments(const TellRecord* tell, const TransportOps* transport,
                                     const EncryptionKeyCoin* key, AttachmentRecord* record, uint8_t file_type,
                                     uint64_t original_size, bool crc_flag, uint32_t crc) {
  (void)transport;
  if (tell == nullptr || tell->server_count <= 0 || record == nullptr || key == nullptr) return RESULT_ERROR;
  // A tell without a usable stripe count is treated as having one data stripe. The upper bound
  // matters because the count sizes the use of the fixed parts and lengths arrays below.
  int d = tell_data_stripe_count(tell);
  if (d <= 0) d = 1;
  if (d > STRIPE_MAX_DATA || original_size == 0) return RESULT_ERROR;
  const uint64_t chunk = static_cast<uint64_t>(d) * PAGE_DOWNLOAD_PAGE_BYTES;
  const uint64_t pages = attachment_page_count(original_size, d);
  if (pages > ATTACHMENT_PAGE_LIMIT) return RESULT_NOT_SUPPORTED;  // never stored cut short

  char path[ATTACHMENT_PATH_SIZE];
  if (attachment_file_path(record, path) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  char temp[ATTACHMENT_PATH_SIZE];
  if (snprintf(temp, sizeof temp, "%s.tmp", path) >= static_cast<int>(sizeof temp)) return RESULT_FILE_ERROR;
  FILE* f = os_fopen(temp, "wb");
  if (f == nullptr) return RESULT_FILE_ERROR;
  log_info(LOG_CMD,
           "Ombrix RECEIVE: paged attachment 0x%02X: original_len=%zu data_stripe_count=%d chunk_capacity=%zu "
           "total_pages=%llu",
           file_type, static_cast<size_t>(original_size), d, static_cast<size_t>(chunk),
           static_cast<unsigned long long>(pages));

  PageDownloadTarget targets[TELL_MAX_SERVERS];
  int target_count = 0;
  const int servers = std::min(tell->server_count, static_cast<int32_t>(TELL_MAX_SERVERS));
  for (int i = 0; i < servers; i++) {
    const TellServerEntryDecoded& e = tell->servers[i];
    // stripe_index is used to index the result slots for each page, so entries outside the range
    // are dropped here, along with those that are not nodes. If nothing is left, the first page
    // fails and the fetch ends with an error.
    if (e.kind != TELL_ENTRY_KIND_NODE || e.server > 24 || e.stripe_index > TELL_STRIPE_MAX) continue;
    targets[target_count++] = PageDownloadTarget{e.server, e.stripe_index, e.stripe_type};
  }
  auto results = std::make_unique<PageDownloadResults>();
  memset(results.get(), 0, sizeof *results);
  uint64_t remaining = original_size;
  uint64_t written = 0;
  uint32_t reg = crc32_table_init();
  CoreResult outcome = RESULT_SUCCESS;
  // Pages are fetched and appended in order, and the first one that fails ends the loop, since a
  // file with a gap is of no use.
  for (uint64_t p = 0; p < pages && outcome == RESULT_SUCCESS; p++) {
    bool page_ok = false;
    if (target_count > 0) {
      PageDownloadRequest request{};
      request.targets = targets;
      request.count = target_count;
      request.file_guid = tell->file_guid;
      request.locker_code = tell->locker_code;
      request.file_type = file_type;
      request.page = static_cast<uint32_t>(p);
      request.key = key;
      if (parallel_page_download(&request, results.get()) == RESULT_SUCCESS) {
        const uint8_t* parts[STRIPE_MAX_DATA] = {};
        size_t lengths[STRIPE_MAX_DATA] = {};
        const uint8_t* parity = nullptr;
        size_t parity_length = 0;
        int missing = -1, missing_count = 0;
        // Data stripes are expected in slots 0 to d - 1, but the parity slot is known just from
        // its entry in the tell, so it is looked up through the targets.
        for (int t = 0; t < target_count; t++) {
          const PageDownloadSlot& slot = results->slots[targets[t].stripe_index];
          if (targets[t].stripe_type == TELL_STRIPE_PARITY && slot.ok) {
            parity = slot.data;
            parity_length = slot.length;
          }
        }
        for (int s = 0; s < d; s++) {
          const PageDownloadSlot& slot = results->slots[s];
          if (slot.ok && slot.data != nullptr && slot.length > 0) {
            parts[s] = slot.data;
            lengths[s] = slot.length;
          } else {
            // This remembers the last gap found. It is used only when missing_count is 1, where it
            // is also the sole gap.
            missing = s;
            missing_count++;
          }
        }
        uint8_t* rebuilt = nullptr;
        size_t rebuilt_length = 0;
        bool parts_ok = missing_count == 0;
        // One lost data stripe can be rebuilt from the others and the parity. With two or more
        // gaps, or without parity, parts_ok stays false and the page fails.
        if (missing_count == 1 && parity != nullptr &&
            stripe_rebuild_missing(parts, lengths, d, parity, parity_length, missing, &rebuilt, &rebuilt_length) ==
                RESULT_SUCCESS) {
          parts[missing] = rebuilt;
          lengths[missing] = rebuilt_length;
          parts_ok = true;
        }
        // A full page, except for the last one. A file of two chunks and 100 bytes has three
        // pages, and the third wants 100 bytes, so padding in the stripes does not reach the file.
        const uint64_t want = std::min(remaining, chunk);
        uint8_t* joined = nullptr;
        size_t joined_length = 0;
        if (parts_ok &&
            stripe_join(parts, lengths, d, static_cast<size_t>(want), &joined, &joined_length) == RESULT_SUCCESS) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(joined_length, want));
          if (fwrite(joined, 1, n, f) != n) {
            outcome = RESULT_FILE_ERROR;
          } else {
            // The CRC is built up from the joined bytes as they are written, so the file does not
            // have to be read again at the end.
            reg = crc32_update(reg, joined, n);
            written += n;
            remaining -= std::min<uint64_t>(remaining, chunk);
            page_ok = true;
          }
        }
        stripe_buffer_free(joined);
        // parts may point at the rebuilt stripe, so it has to live until stripe_join is done.
        stripe_buffer_free(rebuilt);
      }
      // The slots hold buffers for one page and are released whether or not the page succeeded,
      // before the same structure is filled again.
      parallel_page_results_free(results.get());
    }
    // A write error has already set its own outcome and keeps it. What remains here are pages that
    // could not be fetched, rebuilt or joined.
    if (outcome == RESULT_SUCCESS && !page_ok) {
      log_warn(LOG_CMD, "Ombrix RECEIVE: paged attachment 0x%02X page %u unavailable", file_type,
               static_cast<unsigned>(p));
      outcome = RESULT_ERROR;
    }
  }
  // The file is closed in each case, but a close error replaces the outcome just when there was no
  // earlier failure.
  if (fclose(f) != 0 && outcome == RESULT_SUCCESS) outcome = RESULT_FILE_ERROR;
  if (outcome == RESULT_SUCCESS && crc_flag && crc32_finish(reg) != crc) {
    log_warn(LOG_CMD, "Ombrix RECEIVE: paged attachment 0x%02X CRC mismatch", file_type);
    outcome = RESULT_ERROR;
  }
  // The rename comes after the close and the CRC check, so content that fails either does not
  // appear under the final name.
  if (outcome == RESULT_SUCCESS && fs_atomic_rename(temp, path) != RESULT_SUCCESS) outcome = RESULT_FILE_ERROR;
  if (outcome != RESULT_SUCCESS) {
    os_unlink(temp);
    return outcome;
  }
  record_file(record, path, written);
  return RESULT_SUCCESS;
}

// ---- On demand -----------------------------------------------------------------------------------

namespace {

// Frees the record's data on each return path of the function that holds it.
struct RecordHolder {
  AttachmentRecord record{};
  ~RecordHolder() { attachment_free_data(&record); }
};

// Records the stored file in the row and drops it from the pending queue.
CoreResult finish(int64_t attachment_id, AttachmentRecord* record, uint8_t file_type, char* message,
                  size_t message_size) {
  // The row is updated before the pending entry is dropped. If the update fails, the entry stays
  // and the download can be tried again.
  CoreResult rc = attachment_update_storage(attachment_id, ATTACHMENT_FILE, record->file_path, record->size_bytes);
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "Ombrix RECEIVE (on-demand): downloaded but failed to update row %lld (%s)",
             static_cast<long long>(attachment_id), core_result_name(rc));
    set_message(message, message_size, "The downloaded attachment could not be recorded");
    return rc;
  }
  // After this, the release in receive_attachment_task may find no entry, which is why it accepts
  // RESULT_NOT_FOUND on success.
  pending_attachment_download_delete(attachment_id);
  log_info(LOG_CMD, "Ombrix RECEIVE (on-demand): stored attachment %lld file_type=0x%02X size=%zu path=%s",
           static_cast<long long>(attachment_id), file_type, static_cast<size_t>(record->size_bytes), "[FILENAME]");
  return RESULT_SUCCESS;
}

// Passes the code through and sets the text only if the buffer is still empty, so a precise
// message from a deeper step wins over the general one added further up. The buffer must therefore
// start out empty, or its old text is kept.
CoreResult fail_with(CoreResult code, char* message, size_t message_size, const char* text) {
  if (message_empty(message, message_size)) set_message(message, message_size, text);
  return code;
}

// The attachment's entry in the tell's manifest (short or revised).
struct AttachmentEntry {
  bool is_long = false;
  // Points into the tell, so the TellRecord must outlive the entry.
  const uint8_t* short_entry = nullptr;
  ObjectManifestEntry long_entry{};
};

bool find_manifest_entry(const TellRecord* tell, uint8_t file_type, AttachmentEntry* out) {
  const bool is_short = tell_has_short_manifest(tell);
  out->is_long = tell_has_long_manifest(tell);
  for (int i = 0; i < tell->manifest_file_count; i++) {
    // The first byte of a short entry is the file type.
    if (is_short && tell->short_manifest[i][0] == file_type) {
      out->short_entry = tell->short_manifest[i];
      return true;
    }
    // A long entry that cannot be decoded or is marked as skipped is passed over, so an attachment
    // listed only that way is reported as not in the manifest.
    if (out->is_long && tell_long_manifest_entry(tell, i, &out->long_entry) == RESULT_SUCCESS &&
        out->long_entry.file_type == file_type && !manifest_entry_is_skipped(&out->long_entry))
      return true;
  }
  return false;
}

// Reads the attachment row, which must belong to the email and file type.
// *stored_out when it is already a file (its pending row is dropped).
CoreResult load_attachment_row(int64_t attachment_id, const uint8_t guid[16], uint8_t file_type,
                               AttachmentRecord* record, bool* stored_out, char* message, size_t message_size) {
  *stored_out = false;
  if (attachment_get(attachment_id, record) != RESULT_SUCCESS) {
    char text[128];
    snprintf(text, sizeof text, "Attachment row %lld not found", static_cast<long long>(attachment_id));
    return fail_with(RESULT_NOT_FOUND, message, message_size, text);
  }
  // The id, the email and the file type come in separately. Without this check a wrong id would
  // store one email's content in the row of another.
  if (memcmp(record->email_id, guid, 16) != 0 || record->file_type != file_type)
    return fail_with(RESULT_INVALID_PARAM, message, message_size, "Attachment row does not match the requested email");
  // Nothing is left to download, so the caller returns success at once.
  if (record->storage_mode == ATTACHMENT_FILE) {
    pending_attachment_download_delete(attachment_id);
    *stored_out = true;
    return RESULT_SUCCESS;
  }
  // Storage modes other than these two are refused, since the fetch is meant for rows that still
  // lack their content.
  return record->storage_mode == ATTACHMENT_NOT_DOWNLOADED ? RESULT_SUCCESS : RESULT_INVALID_PARAM;
}

// What one on-demand fetch works with.
struct OnDemandFetch {
  // The pointers are borrowed from receive_attachment_on_demand and are valid during that call.
  // The helpers take this struct as const but still write through record and message.
  const TellRecord* tell = nullptr;
  const TransportOps* transport = nullptr;
  const char* wallet = nullptr;  // null when there is none
  ReceiveObjectFetchFn fetch = nullptr;
  int64_t attachment_id = 0;
  uint8_t file_type = 0;
  AttachmentRecord* record = nullptr;
  char* message = nullptr;
  size_t message_size = 0;
};

// A fetched file becomes the attachment: inflated when stored compressed,
// then the row and the pending queue are updated.
CoreResult keep_fetched_file(const OnDemandFetch& f, const char* path, uint64_t size) {
  // Sets the path and the size as fetched. Inflation then replaces the size with the inflated one,
  // and finish stores whatever the record holds, so the three calls must keep this order.
  record_file(f.record, path, size);
  CoreResult rc = inflate_if_compressed(f.record, path, f.message, f.message_size);
  if (rc != RESULT_SUCCESS) return rc;
  return finish(f.attachment_id, f.record, f.file_type, f.message, f.message_size);
}

// Revised manifest: the object path only.
CoreResult fetch_revised_attachment(const OnDemandFetch& f, const ObjectManifestEntry& entry) {
  // There are no stripes to fall back on for a revised manifest, so a missing wallet or fetcher
  // ends the download instead of leading to another method.
  if (f.wallet == nullptr)
    return fail_with(RESULT_NOT_FOUND, f.message, f.message_size, "The Mail wallet path is unavailable");
  char path[ATTACHMENT_PATH_SIZE];
  CoreResult rc = attachment_file_path(f.record, path);
  if (rc != RESULT_SUCCESS) return fail_with(rc, f.message, f.message_size, "The attachment file could not be created");
  if (f.fetch == nullptr)
    return fail_with(RESULT_NOT_SUPPORTED, f.message, f.message_size,
                     "Object downloads are not available in this version");
  int fetched = 0, rebuilt = 0;
  rc = f.fetch(f.tell, &entry, f.wallet, path, false, &fetched, &rebuilt, f.message, f.message_size);
  if (rc != RESULT_SUCCESS) {
    // Removes whatever the failed fetch may have left at the final path.
    os_unlink(path);
    char text[128];
    snprintf(text, sizeof text, "Attachment download failed (%s)", core_result_name(rc));
    return fail_with(rc, f.message, f.message_size, text);
  }
  return keep_fetched_file(f, path, entry.size_bytes);
}

// Short manifest, object path. True when it decided the outcome (*rc_out);
// false when the stripes should be tried.
bool try_object_attachment(const OnDemandFetch& f, const uint8_t* short_entry, bool crc_flag, CoreResult* rc_out) {
  char path[ATTACHMENT_PATH_SIZE];
  // Lacking any of these is no failure here. The caller goes on with the stripes.
  if (f.wallet == nullptr || f.fetch == nullptr || attachment_file_path(f.record, path) != RESULT_SUCCESS) return false;
  // In a short entry the size takes the 8 bytes from offset 4 and the CRC the 4 bytes from offset
  // 12, both with the high byte first.
  const uint64_t size = be_get64(short_entry + 4);
  const uint32_t crc = be_get32(short_entry + 12);
  ObjectManifestEntry entry{};
  int fetched = 0, rebuilt = 0;
  // The object path writes to its own buffer. If its text went straight into the caller's message,
  // fail_with would keep it and hide the reason why the stripes failed later.
  char object_message[256] = {};
  CoreResult rc = manifest_entry_from_short(f.tell->file_guid, short_entry, &entry);
  if (rc == RESULT_SUCCESS)
    rc = f.fetch(f.tell, &entry, f.wallet, path, false, &fetched, &rebuilt, object_message, sizeof object_message);
  if (rc == RESULT_SUCCESS) {
    // The manifest CRC is compared with the file as fetched, so it has to happen before
    // keep_fetched_file inflates it. A mismatch is final and does not lead to the stripes.
    if (crc_flag && !file_crc32_matches(path, crc)) {
      os_unlink(path);
      *rc_out = fail_with(RESULT_ERROR, f.message, f.message_size, "Attachment failed manifest CRC32 verification");
      return true;
    }
    *rc_out = keep_fetched_file(f, path, size);
    return true;
  }
  // The path is cleared before the cases below, so the fallback does not start with a leftover
  // file there.
  os_unlink(path);
  const bool said = object_message[0] != '\0';
  if (rc == RESULT_NOT_FOUND) {
    *rc_out = fail_with(rc, f.message, f.message_size,
                        said ? object_message
                             : "The attachment is not available on Ombrix servers yet or has "
                               "expired. Try again later or delete the message.");
    return true;
  }
  // Without a locker code the stripes are not an option, so the object error becomes the final
  // one.
  if (!tell_has_locker_code(f.tell)) {
    *rc_out = fail_with(rc, f.message, f.message_size,
                        said ? object_message : "Attachment object download failed; legacy download unavailable");
    return true;
  }
  // The fallback is kept for errors that object_error_allows_fallback accepts. Others are reported
  // as they are.
  if (!object_error_allows_fallback(rc)) {
    log_warn(LOG_CMD,
             "Ombrix RECEIVE (on-demand): object file_type 0x%02X failed with a post-download error (%d); not "
             "falling back to striped download",
             f.file_type, rc);
    *rc_out = fail_with(rc, f.message, f.message_size,
                        said ? object_message : "The attachment object could not be reconstructed");
    return true;
  }
  log_info(LOG_CMD,
           "Ombrix RECEIVE (on-demand): object store miss for file_type 0x%02X (%s) — falling back to striped "
           "download",
           f.file_type, said ? object_message : core_result_name(rc));
  return false;
}

// Short manifest, the older fetch from the stripes (paged when large).
CoreResult fetch_attachment_from_stripes(const OnDemandFetch& f, const EncryptionKeyCoin* identity,
                                         const uint8_t* short_entry, bool crc_flag) {
  const uint64_t size = be_get64(short_entry + 4);
  const uint32_t crc = be_get32(short_entry + 12);
  EncryptionKeyCoin key;
  // Its destructor clears the key copy on each way out of this function, including the early
  // returns.
  struct KeyWipe {
    EncryptionKeyCoin* k;
    ~KeyWipe() { memset(k, 0, sizeof *k); }
  } wipe{&key};
  if (!receive_identity_key_apply(identity, &key))
    return fail_with(RESULT_NOT_FOUND, f.message, f.message_size, "No Mail identity key available");

  const int d = tell_data_stripe_count(f.tell);
  // With no data stripe count this is 1, so more than one page also means that the count is
  // positive.
  const uint64_t pages = attachment_page_count(size, d);
  // receive_paged_attachments refuses this too, but without a text. Checking here gives the user
  // the page count and the limit.
  if (pages > ATTACHMENT_PAGE_LIMIT) {
    char text[160];
    snprintf(text, sizeof text, "The attachment is too large to download (%llu pages; at most %u)",
             static_cast<unsigned long long>(pages), static_cast<unsigned>(ATTACHMENT_PAGE_LIMIT));
    log_warn(LOG_CMD, "Ombrix RECEIVE (on-demand): file_type 0x%02X needs %llu pages; refused", f.file_type,
             static_cast<unsigned long long>(pages));
    return fail_with(RESULT_NOT_SUPPORTED, f.message, f.message_size, text);
  }
  // The path word is part of the format: string arguments are masked in the log.
  if (pages > 1)
    log_info(LOG_CMD,
             "Ombrix RECEIVE (on-demand): legacy file_type=0x%02X original_size=%zu data_stripe_count=%d "
             "total_pages=%llu -> PAGED (cmd-75)",
             f.file_type, static_cast<size_t>(size), d, static_cast<unsigned long long>(pages));
  else
    log_info(LOG_CMD,
             "Ombrix RECEIVE (on-demand): legacy file_type=0x%02X original_size=%zu data_stripe_count=%d "
             "total_pages=%llu -> single object (cmd-70)",
             f.file_type, static_cast<size_t>(size), d, static_cast<unsigned long long>(pages));
  CoreResult rc;
  if (pages > 1) {
    // Writes page by page straight to the file and fills in the record, so a large attachment is
    // not held in memory as a whole.
    rc = receive_paged_attachments(f.tell, f.transport, &key, f.record, f.file_type, size, crc_flag, crc);
  } else {
    uint8_t* data = nullptr;
    size_t data_size = 0;
    int stripes = 0, rebuilt = 0;
    char download_message[256] = {};
    rc = receive_striped_download_checked(f.tell, f.transport, &key, f.file_type, size, crc_flag, crc, &data,
                                          &data_size, &stripes, &rebuilt, download_message, sizeof download_message);
    if (rc == RESULT_SUCCESS) {
      // The single download arrives in memory with the CRC arguments already passed to it. Writing
      // it sets the file path in the record, as the paged branch does.
      rc = attachment_write_file(f.record, data, data_size);
    } else if (download_message[0] != '\0') {
      // Stored before the general text below, which fail_with then leaves out.
      set_message(f.message, f.message_size, download_message);
    }
    receive_striped_download_free(data);
  }
  if (rc != RESULT_SUCCESS) {
    char text[128];
    snprintf(text, sizeof text, "Attachment download failed (%s)", core_result_name(rc));
    return fail_with(rc, f.message, f.message_size, text);
  }
  // A compressed attachment is stored inflated here too: the user never gets a deflate stream.
  rc = inflate_if_compressed(f.record, f.record->file_path, f.message, f.message_size);
  if (rc != RESULT_SUCCESS) return rc;
  return finish(f.attachment_id, f.record, f.file_type, f.message, f.message_size);
}

}  // namespace

CoreResult receive_attachment_on_demand(const uint8_t guid[16], uint8_t file_type, const TransportOps* transport,
                                        const char* mail_wallet_path, const EncryptionKeyCoin* identity,
                                        int64_t attachment_id, char* message, size_t message_size) {
  if (guid == nullptr || transport == nullptr) return RESULT_INVALID_PARAM;
  // entry.short_entry and f.tell refer to this record, so it has to live until the fetch has
  // returned.
  auto tell = std::make_unique<TellRecord>();
  CoreResult rc = tell_get_for_email(guid, tell.get());
  if (rc != RESULT_SUCCESS) return fail_with(rc, message, message_size, "No stored tell for this email");

  AttachmentEntry entry;
  // The manifest and the row are checked before any download begins, so a wrong request costs no
  // network traffic.
  if (!find_manifest_entry(tell.get(), file_type, &entry)) {
    char text[128];
    snprintf(text, sizeof text, "Attachment file_type 0x%02X not in tell manifest", file_type);
    return fail_with(RESULT_NOT_FOUND, message, message_size, text);
  }
  RecordHolder holder;
  bool stored = false;
  rc = load_attachment_row(attachment_id, guid, file_type, &holder.record, &stored, message, message_size);
  if (rc != RESULT_SUCCESS || stored) return rc;

  OnDemandFetch f;
  f.tell = tell.get();
  f.transport = transport;
  // An empty path is turned into null, so the helpers need to test for one case of a missing
  // wallet.
  f.wallet = mail_wallet_path != nullptr && mail_wallet_path[0] != '\0' ? mail_wallet_path : nullptr;
  f.fetch = receive_object_fetcher();
  f.attachment_id = attachment_id;
  f.file_type = file_type;
  f.record = &holder.record;
  f.message = message;
  f.message_size = message_size;
  // A revised manifest takes the object path alone. The CRC flag and the stripes below belong to
  // short entries.
  if (entry.is_long) return fetch_revised_attachment(f, entry.long_entry);

  const bool crc_flag = (tell->manifest_flags & TELL_MANIFEST_FLAG_CHECK_CRC) != 0;
  if (try_object_attachment(f, entry.short_entry, crc_flag, &rc)) return rc;
  return fetch_attachment_from_stripes(f, identity, entry.short_entry, crc_flag);
}

// ---- Task ---------------------------------------------------------------------------------------

CoreResult receive_attachment_task(const uint8_t guid[16], uint8_t file_type, const TransportOps* transport,
                                   const char* mail_wallet_path, const EncryptionKeyCoin* identity,
                                   int64_t attachment_id, char* message, size_t message_size, bool automatic) {
  if (guid == nullptr || transport == nullptr) return RESULT_INVALID_PARAM;
  // fail_with keeps existing text, so leftovers from an earlier call must be cleared before the
  // work starts.
  if (message != nullptr && message_size > 0) message[0] = '\0';
  RecordHolder holder;
  CoreResult rc = attachment_get(attachment_id, &holder.record);
  if (rc != RESULT_SUCCESS) return rc;
  if (memcmp(holder.record.email_id, guid, 16) != 0 || holder.record.file_type != file_type)
    return RESULT_INVALID_PARAM;
  // Such a row needs no queue entry and no task. The on-demand call returns success for a file
  // that is already stored and refuses other modes.
  if (holder.record.storage_mode != ATTACHMENT_NOT_DOWNLOADED)
    return receive_attachment_on_demand(guid, file_type, transport, mail_wallet_path, identity, attachment_id, message,
                                        message_size);
  // The pending entry is made first, so that the claim has something to take hold of.
  rc = pending_attachment_download_insert(attachment_id, guid, file_type);
  if (rc != RESULT_SUCCESS) return rc;
  rc = pending_attachment_download_claim(attachment_id, automatic, now_unix());
  // Returning here needs no release, since the claim was not obtained, and no task has been
  // created yet.
  if (rc != RESULT_SUCCESS) {
    set_message(message, message_size, ATTACHMENT_TEXT_NOT_CLAIMED);
    return rc;
  }
  char task[64];
  // The id makes the name distinct per attachment, for example attachment-receive-42.
  snprintf(task, sizeof task, "attachment-receive-%lld", static_cast<long long>(attachment_id));
  task_create(task, ATTACHMENT_TASK_START);
  task_progress(task, 0, ATTACHMENT_TASK_START);

  char local[256] = {};
  // The error text is also stored with the pending entry, so a local buffer stands in when the
  // caller gave none.
  char* text = message != nullptr && message_size > 0 ? message : local;
  const size_t text_size = message != nullptr && message_size > 0 ? message_size : sizeof local;
  rc = receive_attachment_on_demand(guid, file_type, transport, mail_wallet_path, identity, attachment_id, text,
                                    text_size);
  if (rc == RESULT_SUCCESS) {
    CoreResult released = pending_attachment_download_release(attachment_id, now_unix(), "");
    // finish normally deletes the pending entry, so not finding it is the usual result. Another
    // error is returned even though the file itself has been stored.
    if (released != RESULT_SUCCESS && released != RESULT_NOT_FOUND) {
      task_fail(task, "Unable to persist attachment retry state; restart before retrying");
      return released;
    }
    task_complete_plain(task, ATTACHMENT_TASK_DONE);
    return RESULT_SUCCESS;
  }
  // Some failures leave no text, such as an unexpected storage mode, and the name of the result
  // code is used for them.
  const char* error = text[0] != '\0' ? text : core_result_name(rc);
  CoreResult released = pending_attachment_download_release(attachment_id, now_unix(), error);
  if (released != RESULT_SUCCESS) {
    task_fail(task, "Unable to persist attachment retry state; restart before retrying");
    return released;
  }
  int retries = 0;
  int64_t next_attempt = 0;
  PendingAttachmentDownload* list = nullptr;
  int count = 0;
  // Read after the release, so the numbers are those it left behind. If the list cannot be read or
  // lacks this attachment, both values stay 0.
  if (pending_attachment_download_due_list(&list, &count) == RESULT_SUCCESS) {
    for (int i = 0; i < count; i++) {
      if (list[i].attachment_id == attachment_id) {
        retries = list[i].retry_count;
        next_attempt = list[i].next_attempt;
      }
    }
    free(list);
  }
  // Decides between the paused and the retry wording, and is also reported in the task data. With
  // a limit of 5, a count of 4 still announces a retry and 5 reports a pause.
  const bool paused = retries >= ATTACHMENT_DOWNLOAD_MAX_RETRIES;
  char failure[512];
  snprintf(failure, sizeof failure, "%s. %s", error, paused ? ATTACHMENT_TASK_PAUSED : ATTACHMENT_TASK_RETRY);
  char data[160];
  // Builds JSON members without the outer braces, for example
  // "retry_count":2,"next_attempt":0,"retry_paused":false.
  snprintf(data, sizeof data, "\"retry_count\":%d,\"next_attempt\":%lld,\"retry_paused\":%s", retries,
           static_cast<long long>(next_attempt), paused ? "true" : "false");
  task_fail_with_data(task, failure, data);
  // Returns the download's own error, not the result of the release.
  return rc;
}

// Runs the task with automatic set to false. The flag reaches just the claim on the pending entry,
// and the download itself is the same as in the automatic form.
CoreResult receive_attachment_task_manual(const uint8_t guid[16], uint8_t file_type, const TransportOps* transport,
                                          const char* mail_wallet_path, const EncryptionKeyCoin* identity,
                                          int64_t attachment_id, char* message, size_t message_size) {
  return receive_attachment_task(guid, file_type, transport, mail_wallet_path, identity, attachment_id, message,
                                 message_size, false);
}

// Runs the same task with automatic set to true, so the claim is made as an automatic attempt.
CoreResult receive_attachment_task_auto(const uint8_t guid[16], uint8_t file_type, const TransportOps* transport,
                                        const char* mail_wallet_path, const EncryptionKeyCoin* identity,
                                        int64_t attachment_id, char* message, size_t message_size) {
  return receive_attachment_task(guid, file_type, transport, mail_wallet_path, identity, attachment_id, message,
                                 message_size, true);
}
