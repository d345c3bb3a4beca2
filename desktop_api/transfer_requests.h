// Attachment downloads and object transfers: save one attachment of a
// received message to a file of the user's choice (fetched from the content
// servers first when it is not on disk yet), report and cancel that
// download's stripe transfers, and give the GUI direct access to single
// object transfers (node capabilities, upload, download, status, resume,
// cancel) through the transfer manager.
//
// The transfer manager owns the transfers and their records; these requests
// keep no state. A download with progress runs one poll thread for the
// length of the call: the callback runs on it, every 500 ms, and a callback
// answering 0 cancels the download's stripe transfers once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop_api/desktop_api_context.h"

enum {
  API_TRANSFER_CLASSES_MAX = 8,
  API_TRANSFER_PATH_SIZE = 512,
  API_KALDU_MAX = 24,  // node indexes 0 to 24
};

struct ApiSavedAttachment {
  int64_t attachment_id;
  char file_name[256];
  char saved_path[512];
  int64_t bytes_written;
};

// Called with the user data, bytes done and bytes total, and 0; answering 0
// asks to cancel the download. Runs on the poll thread.
typedef int (*AttachmentProgressFn)(void* user, uint64_t done, uint64_t total, uint64_t reserved);

struct ApiTransferStatus {
  char operation_id[33];  // 32 lower-case hex digits
  char task_id[64];
  char direction[16];
  char state[24];
  int32_t kaldu_id;
  char object_id[33];
  int32_t file_type;
  int64_t total_bytes;
  int64_t completed_bytes;
  int32_t progress;  // percent, rounded down
  int32_t cancel_requested;
  char error[256];
  char path[API_TRANSFER_PATH_SIZE];  // a download's destination, else the source
};

struct ApiTransferClass {
  uint16_t class_id;
  uint8_t media_type;
  uint64_t max_object_bytes;
  uint64_t available_bytes;
};

struct ApiTransferCapabilities {
  int32_t kaldu_id;
  uint16_t protocol_min;
  uint16_t protocol_max;
  uint64_t preferred_chunk_bytes;
  uint64_t max_chunk_bytes;
  uint32_t max_active_transfers;
  uint16_t max_parallel;
  uint64_t max_object_bytes;
  uint16_t payment_mode;
  int32_t class_count;
  ApiTransferClass classes[API_TRANSFER_CLASSES_MAX];
};

struct ApiUploadRequest {
  const char* source_path;  // required
  uint32_t kaldu_id;
  int32_t file_type;          // 0 or less means 2
  int32_t storage_class;      // negative means 0
  int64_t retention_seconds;  // negative means 0
};

struct ApiDownloadRequest {
  const char* object_id;         // 32 hex digits, required
  const char* destination_path;  // required
  uint32_t kaldu_id;
  int32_t file_type;   // 0 or less means 2
  int64_t generation;  // negative means 0
};

// ---------------------------------------------------------------------------
// Attachments

// No lock check of its own (the guarded forms add it).
DesktopApiCode desktop_api_download_attachment(DesktopApiContext* context, const char* guid_hex, int64_t attachment_id,
                                               const char* destination, ApiSavedAttachment* out,
                                               DesktopApiResult* result);
DesktopApiCode desktop_api_download_attachment_guarded(DesktopApiContext* context, const char* guid_hex,
                                                       int64_t attachment_id, const char* destination,
                                                       ApiSavedAttachment* out, DesktopApiResult* result);
// DESKTOP_API_CANCELLED "Download cancelled" when the callback asked to stop.
DesktopApiCode desktop_api_download_attachment_with_progress(DesktopApiContext* context, const char* guid_hex,
                                                             int64_t attachment_id, const char* destination,
                                                             AttachmentProgressFn progress, void* user,
                                                             ApiSavedAttachment* out, DesktopApiResult* result);
// Bytes over the message's stripe downloads and how many still run.
DesktopApiCode desktop_api_attachment_progress(DesktopApiContext* context, const char* guid_hex, uint64_t* done_out,
                                               uint64_t* total_out, int32_t* active_out, DesktopApiResult* result);
DesktopApiCode desktop_api_cancel_download(DesktopApiContext* context, const char* guid_hex, DesktopApiResult* result);

// ---------------------------------------------------------------------------
// Object transfers

DesktopApiCode desktop_api_ot_capabilities(DesktopApiContext* context, uint32_t kaldu_id, ApiTransferCapabilities* out,
                                           DesktopApiResult* result);
DesktopApiCode desktop_api_ot_upload(DesktopApiContext* context, const ApiUploadRequest* request,
                                     ApiTransferStatus* out, DesktopApiResult* result);
DesktopApiCode desktop_api_ot_download(DesktopApiContext* context, const ApiDownloadRequest* request,
                                       ApiTransferStatus* out, DesktopApiResult* result);
DesktopApiCode desktop_api_ot_status(DesktopApiContext* context, const char* operation_id, ApiTransferStatus* out,
                                     DesktopApiResult* result);
DesktopApiCode desktop_api_ot_resume(DesktopApiContext* context, const char* operation_id, ApiTransferStatus* out,
                                     DesktopApiResult* result);
DesktopApiCode desktop_api_ot_cancel(DesktopApiContext* context, const char* operation_id, ApiTransferStatus* out,
                                     DesktopApiResult* result);
