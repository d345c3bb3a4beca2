// Attachments and the queue of on-demand attachment downloads.
//
// Every file of a message other than its body is a row of
// ombrix_attachments, keyed by the message GUID and its file type (the
// number of the file within the message's object set). Its data is kept
// inline (mode 0), in a file (mode 1) or not yet downloaded (mode 2). Paths
// are stored relative to the data folder (kind 1) when they lie inside it,
// absolute (kind 2) otherwise; rows of older versions hold the path as given
// (kind 0). Readers always get absolute paths back.
//
// The pending-download queue holds attachments the receive side fetches on
// demand, with a claim, a retry budget and an exponential back-off.
//
// Every operation runs on the shared mail database connection (mail_db.h).
// Results are Result codes: RESULT_SUCCESS ok, RESULT_ERROR database error, RESULT_INVALID_PARAM invalid argument or
// database closed, RESULT_MEMORY_ERROR out of memory, RESULT_NOT_FOUND not found, RESULT_BUSY not claimable; path
// conversions may also answer the file helpers' codes (10 outside the data
// folder).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "mail/mail_sql.h"

// StorageMode (on disk)
enum : int32_t { ATTACHMENT_INLINE = 0, ATTACHMENT_FILE = 1, ATTACHMENT_NOT_DOWNLOADED = 2 };

enum {
  ATTACHMENT_NAME_SIZE = 256,
  ATTACHMENT_EXTENSION_SIZE = 32,
  ATTACHMENT_PATH_SIZE = 512,
  ATTACHMENT_ERROR_SIZE = 256,
  // Pending downloads: scheduled attempts after the last manual claim, the
  // claim's own expiry and the back-off cap, in seconds.
  ATTACHMENT_DOWNLOAD_MAX_RETRIES = 8,
  ATTACHMENT_DOWNLOAD_CLAIM_SECONDS = 30,
  ATTACHMENT_DOWNLOAD_BACKOFF_CAP = 3600,
};

// The folder whose name lets a path of another installation be found here.
#define ATTACHMENT_FOLDER_NAME "Ombrix_Attachments"

struct AttachmentRecord {
  int64_t attachment_id;
  uint8_t email_id[MAIL_GUID_SIZE];
  uint8_t file_type;
  char name[ATTACHMENT_NAME_SIZE];
  char extension[ATTACHMENT_EXTENSION_SIZE];
  int32_t storage_mode;
  uint8_t* data;  // heap, owned by the record; filled only by attachment_get
  uint64_t data_length;
  char file_path[ATTACHMENT_PATH_SIZE];  // absolute
  int32_t path_kind;
  int64_t size_bytes;
  uint8_t comp_algo;
  int64_t comp_original_size;
};

struct PendingAttachmentDownload {
  int64_t attachment_id;
  uint8_t file_guid[MAIL_GUID_SIZE];
  uint8_t file_type;
  int64_t created_at;
  int32_t retry_count;
  int64_t next_attempt;  // Unix seconds
  bool in_flight;
  char last_error[ATTACHMENT_ERROR_SIZE];
};

// Attachments
// Replaces the message's row of the record's file type (a new row id each
// time). A mode-2 placeholder never replaces a row that keeps data.
CoreResult attachment_replace(const AttachmentRecord* record);
// The same inside its own savepoint, holding the connection mutex.
CoreResult attachment_replace_atomic(const AttachmentRecord* record);
// The message's rows without data, by attachment id. A stored path that
// cannot be read back is logged and returned empty.
CoreResult attachment_list(const uint8_t guid[MAIL_GUID_SIZE], AttachmentRecord** list_out, int* count_out);
// One row with its data; the caller frees out->data (attachment_free_data).
CoreResult attachment_get(int64_t attachment_id, AttachmentRecord* out);
// Records where the data now is (path optional). RESULT_NOT_FOUND when no row changed.
CoreResult attachment_update_storage(int64_t attachment_id, int32_t storage_mode, const char* path, int64_t size_bytes);
void attachment_list_free(AttachmentRecord* list, int count);
void attachment_free_data(AttachmentRecord* record);
// A stored path back to an absolute one. A kind-0 path that does not exist
// here but names a file under an Ombrix_Attachments folder (of another
// installation) is read as that file inside this data folder. An empty
// stored path gives an empty path and 0.
CoreResult attachment_path_from_stored(const char* stored, int kind, char* out, size_t size);

// Pending attachment downloads
CoreResult pending_attachment_download_insert(int64_t attachment_id, const uint8_t file_guid[MAIL_GUID_SIZE],
                                              uint8_t file_type);
// Every queued row, oldest first; the caller decides which are due.
// The caller frees the list with free().
CoreResult pending_attachment_download_due_list(PendingAttachmentDownload** list_out, int* count_out);
// Takes the row for one attempt. Scheduled: only when not in flight, fewer
// than 8 retries and due at `now`; manual: whenever not in flight, and the
// retry count starts again at 1. RESULT_BUSY when not claimable.
CoreResult pending_attachment_download_claim(int64_t attachment_id, bool scheduled, int64_t now);
// Ends an attempt: due again after 30 s x 2^(retries - 1), at most 3600 s.
CoreResult pending_attachment_download_release(int64_t attachment_id, int64_t now, const char* error);
CoreResult pending_attachment_download_delete(int64_t attachment_id);
// Removes rows whose attachment no longer exists.
CoreResult pending_attachment_download_cleanup(int* removed_out);
