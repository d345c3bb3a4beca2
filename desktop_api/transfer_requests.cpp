/*
 * Carries the desktop requests that save mail attachments and that start, inspect, resume or
 * cancel object transfers. A request passes its admission checks first, then calls the transfer or
 * in-process layer, and finally turns the outcome into a result code with text and, where there is
 * one, a caller-supplied output struct. A save with progress runs on the requesting thread while a
 * second thread reads the stripe download records, reports their sums through a callback and can
 * ask for cancellation. The two threads share one stack-held context, so the poll thread has to be
 * joined before that request returns.
 */
#include "desktop_api/transfer_requests.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "desktop_api/desktop_request_rules.h"
#include "desktop_api/facade_values.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/inproc_message.h"
#include "transfer/object_dispatch.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_start.h"
#include "transfer/transfer_store.h"

namespace {

constexpr const char* kDownloadArgs = "download attachment args";
constexpr const char* kDownloadFailed = "download attachment failed";
constexpr const char* kTransferNotReady = "transfer manager not ready";
constexpr const char* kObjectTransferNotReady = "object transfer manager is not ready";
constexpr const char* kRecordsUnavailable = "transfer records unavailable";
constexpr const char* kKalduRange = "kaldu_id out of range";
constexpr int kPollSlices = 5;  // a poll every 5 x 100 ms
constexpr int kPollSliceMs = 100;
constexpr int32_t kDefaultFileType = 2;

// Packs the caller's needs into a rule for desktop_request_admit. On false the request is over,
// and the caller returns *code as it stands without touching its output struct.
bool admit(const DesktopApiContext* context, DesktopApiResult* result, const char* args, uint32_t needs, bool args_ok,
           DesktopApiCode* code, const char* not_ready = nullptr) {
  DesktopRequestRule rule = {args, needs, not_ready, nullptr, 0};
  return desktop_request_admit(context, &rule, args_ok, result, code);
}

// The object-transfer requests: coins and network, then the manager.
constexpr uint32_t kObjectTransfer =
    DESKTOP_REQUEST_REFUSE_OFFLINE | DESKTOP_REQUEST_NEEDS_TRANSPORT | DESKTOP_REQUEST_NEEDS_TRANSFER;

// Completed, cancelled and failed are the end states; in any other state a record counts as active
// and can still be cancelled.
bool transfer_finished(const ObjectTransfer& t) {
  return t.state == TRANSFER_STATE_COMPLETED || t.state == TRANSFER_STATE_CANCELLED || t.state == TRANSFER_STATE_FAILED;
}

// Builds the caller's view of a record from zeroed memory, so no field keeps an old value. Text is
// cut to the size of its target array, which means a very long path can arrive shortened.
void fill_status(const ObjectTransfer& t, ApiTransferStatus* out) {
  memset(out, 0, sizeof *out);
  guid_to_hex(t.operation_id, out->operation_id);
  str_copy_trunc(out->task_id, t.task_id, sizeof out->task_id);
  str_copy_trunc(out->direction, transfer_direction_name(t.direction), sizeof out->direction);
  str_copy_trunc(out->state, transfer_state_name(t.state), sizeof out->state);
  out->kaldu_id = t.kaldu_id;
  guid_to_hex(t.object_id, out->object_id);
  out->file_type = t.file_type;
  out->total_bytes = static_cast<int64_t>(t.total_size);
  out->completed_bytes = static_cast<int64_t>(t.completed_bytes);
  // The zero test has to come first, because the last branch divides by total_size. That division
  // rounds down, so 999 of 1000 bytes gives 99, and 100 appears only once completed_bytes reaches
  // the total. A counter beyond the total is also held at 100.
  if (t.total_size == 0)
    out->progress = 0;
  else if (t.completed_bytes >= t.total_size)
    out->progress = 100;
  else
    out->progress = static_cast<int32_t>(t.completed_bytes * 100 / t.total_size);
  out->cancel_requested = t.cancel_requested ? 1 : 0;
  str_copy_trunc(out->error, t.error_message, sizeof out->error);
  // The path shown is the one on this machine: the destination for a download, the source file
  // otherwise.
  str_copy_trunc(out->path, t.direction == TRANSFER_DIRECTION_DOWNLOAD ? t.destination_path : t.source_path,
                 sizeof out->path);
}

// The message's stripe downloads (object id = message GUID).
CoreResult list_downloads(const uint8_t guid[16], ObjectTransfer** list, size_t* count) {
  // After a success the caller must release the list with transfer_store_free_list, as both users
  // of this helper do.
  return transfer_store_list_by_object(guid, TRANSFER_DIRECTION_DOWNLOAD, list, count);
}

// ---------------------------------------------------------------------------
// The poll thread of a download with progress

struct PollContext {
  // The pointers here are borrowed from the request that starts the thread. They stay valid
  // because that request joins the thread before it returns.
  DesktopApiContext* context;
  const char* guid_hex;
  AttachmentProgressFn callback;
  void* user;
  // Atomic because one thread sets it while the other is testing it.
  std::atomic<bool> stop{false};  // written by the requesting thread
  // A plain bool is enough: the requesting thread looks at it only after join(), which makes the
  // poll thread's last write visible.
  bool cancelled = false;         // written by the poll thread; read after the join
};

// Polls at least once, so a download that ends before the first poll still
// reports its progress once.
void attachment_poll_thread(PollContext* poll) {
  // Polls first and tests the stop flag afterwards, which is what gives a short download its one
  // report. Once stop is seen the loop ends without a further poll, so the last report may be
  // below the total.
  do {
    uint64_t done = 0, total = 0;
    int32_t active = 0;
    // Passes null for the result, so a failed poll is simply skipped and never overwrites the
    // result of the download in progress. A total of 0, as when no stripe record exists yet, is
    // not reported either.
    if (desktop_api_attachment_progress(poll->context, poll->guid_hex, &done, &total, &active, nullptr) ==
            DESKTOP_API_OK &&
        total > 0 && poll->callback != nullptr && !poll->cancelled) {
      // The callback runs on the poll thread, not on the requesting one, and so does its use of
      // the user pointer. A return of 0 asks for cancellation.
      if (poll->callback(poll->user, done, total, 0) == 0) {
        // Set once and never cleared, so the callback is not called again and the cancel request
        // is sent a single time, even though the loop goes on until stop is set.
        poll->cancelled = true;
        desktop_api_cancel_download(poll->context, poll->guid_hex, nullptr);
      }
    }
    // The wait of 5 x 100 ms is cut into slices so that the stop flag is noticed after about 100
    // ms at most, rather than after a full 500 ms. This bounds how long the wait can delay the
    // requesting thread in join().
    for (int i = 0; i < kPollSlices && !poll->stop.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
  } while (!poll->stop.load());
}

bool locked_or_unconfirmed(const DesktopApiContext* context) { return desktop_request_locked(context, true); }

// The checks and the lookup the three operation-id requests share.
bool admit_operation(DesktopApiContext* context, const char* args, const char* operation_id, ApiTransferStatus* out,
                     uint8_t id[16], DesktopApiResult* result, DesktopApiCode* code) {
  // The pointers are tested before the memset and the parse below use them.
  if (!admit(context, result, args, kObjectTransfer, operation_id != nullptr && out != nullptr, code,
             kObjectTransferNotReady))
    return false;
  // Cleared before the id is parsed, so an invalid operation_id leaves a zeroed status rather than
  // the caller's old one.
  memset(out, 0, sizeof *out);
  if (guid_text_parse_lenient(operation_id, id) != INPROC_OK) {
    *code = desktop_api_result_set(result, 1, "invalid operation_id");
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Attachments

DesktopApiCode desktop_api_download_attachment(DesktopApiContext* context, const char* guid_hex, int64_t attachment_id,
                                               const char* destination, ApiSavedAttachment* out,
                                               DesktopApiResult* result) {
  // The checks run from arguments to readiness to the mail database, and the first that fails
  // decides the code: 1 for bad arguments, 2 for a state that is not ready. The lock test is made
  // by the two wrappers below before they call this function.
  desktop_api_result_clear(result);
  if (context == nullptr || guid_hex == nullptr || destination == nullptr || destination[0] == '\0' || out == nullptr)
    return desktop_api_result_set(result, 1, kDownloadArgs);
  if (!context->ready) return desktop_api_result_set(result, 2, DESKTOP_API_NOT_READY_TEXT);
  if (!context->mail_db_open) return desktop_api_result_set(result, 2, DESKTOP_API_DB_NOT_OPEN_TEXT);
  if (attachment_id < 1) return desktop_api_result_set(result, 1, "attachment_id required");
  // Clearing waits until the checks have passed, so a refused call leaves *out untouched, while a
  // failed save leaves it zeroed.
  memset(out, 0, sizeof *out);
  AttachmentSaveResult saved{};
  InprocResult rc = inproc_attachment_save_to(guid_hex, attachment_id, destination, &saved);
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, kDownloadFailed);
  out->attachment_id = attachment_id;
  str_copy_trunc(out->file_name, saved.info.name, sizeof out->file_name);
  str_copy_trunc(out->saved_path, saved.saved_path, sizeof out->saved_path);
  out->bytes_written = saved.bytes_written;
  return DESKTOP_API_OK;
}

// Tests the lock first and then hands over to the plain download. A null context skips the lock
// test and is refused by the argument check there.
DesktopApiCode desktop_api_download_attachment_guarded(DesktopApiContext* context, const char* guid_hex,
                                                       int64_t attachment_id, const char* destination,
                                                       ApiSavedAttachment* out, DesktopApiResult* result) {
  if (context != nullptr && locked_or_unconfirmed(context))
    return desktop_api_result_set(result, 2, DESKTOP_API_LOCKED_TEXT);
  return desktop_api_download_attachment(context, guid_hex, attachment_id, destination, out, result);
}

// Saves the attachment on the calling thread while a poll thread reports progress. The lock is
// tested before any thread exists and once more after it starts. A cancellation through the
// callback replaces whatever code the save returned.
DesktopApiCode desktop_api_download_attachment_with_progress(DesktopApiContext* context, const char* guid_hex,
                                                             int64_t attachment_id, const char* destination,
                                                             AttachmentProgressFn progress, void* user,
                                                             ApiSavedAttachment* out, DesktopApiResult* result) {
  if (context != nullptr && locked_or_unconfirmed(context))
    return desktop_api_result_set(result, 2, DESKTOP_API_LOCKED_TEXT);
  PollContext poll;
  poll.context = context;
  poll.guid_hex = guid_hex;
  poll.callback = progress;
  poll.user = user;
  std::thread poller;
  // Without a callback, a GUID or a running transfer manager no thread is started, and the
  // download goes ahead without progress. Argument errors are then reported by the download call
  // itself.
  if (context != nullptr && progress != nullptr && guid_hex != nullptr && context->transfer_manager_running) {
    poller = std::thread(attachment_poll_thread, &poll);
    if (locked_or_unconfirmed(context)) {  // locked while the thread started
      // The thread must be stopped and joined before this early return: it uses poll, which lives
      // on this stack frame, and destroying a std::thread that is still joinable ends the process.
      poll.stop.store(true);
      poller.join();
      return desktop_api_result_set(result, 2, DESKTOP_API_LOCKED_TEXT);
    }
  }
  DesktopApiCode code = desktop_api_download_attachment(context, guid_hex, attachment_id, destination, out, result);
  // Stop has to be set before the join, since the poll loop ends only on this flag. The joinable
  // test covers the case where no thread was started.
  poll.stop.store(true);
  if (poller.joinable()) poller.join();
  // Read only after the join. The result is cleared first so that text left by the save does not
  // stay beside the cancelled code, which is returned even if the save had succeeded.
  if (poll.cancelled) {
    desktop_api_result_clear(result);
    return desktop_api_result_set(result, DESKTOP_API_CANCELLED, "Download cancelled");
  }
  return code;
}

// Adds up the stripe downloads of one message. With one completed stripe of 400 bytes and one
// running stripe at 100 of 400, it gives done 500, total 800 and active 1. A message without
// records gives three zeros and still succeeds.
DesktopApiCode desktop_api_attachment_progress(DesktopApiContext* context, const char* guid_hex, uint64_t* done_out,
                                               uint64_t* total_out, int32_t* active_out, DesktopApiResult* result) {
  // Zeroed ahead of the checks, so a caller that ignores the code reads zeros after a refusal; the
  // loop below also adds onto these values.
  if (done_out != nullptr) *done_out = 0;
  if (total_out != nullptr) *total_out = 0;
  if (active_out != nullptr) *active_out = 0;
  DesktopApiCode code = DESKTOP_API_OK;
  uint8_t guid[16];
  bool args_ok = done_out != nullptr && total_out != nullptr && active_out != nullptr &&
                 guid_text_parse_lenient(guid_hex, guid) == INPROC_OK;
  if (!admit(context, result, "attachment progress args",
             DESKTOP_REQUEST_REFUSE_OFFLINE | DESKTOP_REQUEST_NEEDS_TRANSFER, args_ok, &code, kTransferNotReady))
    return code;
  ObjectTransfer* list = nullptr;
  size_t count = 0;
  if (list_downloads(guid, &list, &count) != RESULT_SUCCESS)
    return desktop_api_result_set(result, 7, kRecordsUnavailable);
  for (size_t i = 0; i < count; ++i) {
    const ObjectTransfer& t = list[i];
    *total_out += t.total_size;
    // A completed stripe counts in full whatever its byte counter says, and the others are capped
    // at their own size, so done cannot pass total.
    if (t.state == TRANSFER_STATE_COMPLETED)
      *done_out += t.total_size;
    else
      *done_out += t.completed_bytes < t.total_size ? t.completed_bytes : t.total_size;
    if (!transfer_finished(t)) ++*active_out;
  }
  transfer_store_free_list(list);
  return DESKTOP_API_OK;
}

// Requests a stop for each unfinished stripe download of the message and does not wait for them to
// end. Unlike the progress query it does not ask to be refused offline. Finding nothing to stop is
// a success, and the count of accepted requests goes only to the log.
DesktopApiCode desktop_api_cancel_download(DesktopApiContext* context, const char* guid_hex, DesktopApiResult* result) {
  DesktopApiCode code = DESKTOP_API_OK;
  uint8_t guid[16];
  if (!admit(context, result, "cancel download args", DESKTOP_REQUEST_NEEDS_TRANSFER,
             guid_text_parse_lenient(guid_hex, guid) == INPROC_OK, &code, kTransferNotReady))
    return code;
  ObjectTransfer* list = nullptr;
  size_t count = 0;
  if (list_downloads(guid, &list, &count) != RESULT_SUCCESS)
    return desktop_api_result_set(result, 7, kRecordsUnavailable);
  int stopped = 0;
  for (size_t i = 0; i < count; ++i)
    if (!transfer_finished(list[i]) && transfer_mark_cancel_requested(list[i].operation_id) == RESULT_SUCCESS)
      ++stopped;
  transfer_store_free_list(list);
  log_info(LOG_GEN, "Attachment download cancelled by the user: %d stripe download(s) stopped", stopped);
  return DESKTOP_API_OK;
}

// ---------------------------------------------------------------------------
// Object transfers

DesktopApiCode desktop_api_ot_capabilities(DesktopApiContext* context, uint32_t kaldu_id, ApiTransferCapabilities* out,
                                           DesktopApiResult* result) {
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, "ot capabilities args", kObjectTransfer, out != nullptr, &code, kObjectTransferNotReady))
    return code;
  memset(out, 0, sizeof *out);
  // Checked while kaldu_id is still unsigned, before the casts to int below.
  if (kaldu_id > API_KALDU_MAX) return desktop_api_result_set(result, 1, kKalduRange);
  // Held on the heap, so each path after the query has to free it: the failure branch does so
  // before returning, the normal path after the last field is copied.
  auto* caps = static_cast<ObjectCapabilities*>(calloc(1, sizeof(ObjectCapabilities)));
  if (caps == nullptr) return desktop_api_result_set(result, 7, "out of memory");
  if (transfer_query_node_capabilities(inproc_paths()->default_wallet, static_cast<int>(kaldu_id), caps) !=
      RESULT_SUCCESS) {
    free(caps);
    return desktop_api_result_set(result, 6, "capability query failed");
  }
  out->kaldu_id = static_cast<int32_t>(kaldu_id);
  out->protocol_min = caps->header.protocol_min;
  out->protocol_max = caps->header.protocol_max;
  out->preferred_chunk_bytes = caps->header.preferred_chunk_bytes;
  out->max_chunk_bytes = caps->header.max_chunk_bytes;
  out->max_active_transfers = caps->header.max_active_transfers;
  out->max_parallel = caps->header.max_parallel;
  out->max_object_bytes = caps->header.max_object_bytes;
  out->payment_mode = caps->header.offer;
  // The count comes from the queried node and is limited to what out->classes can hold. Entries
  // beyond API_TRANSFER_CLASSES_MAX are dropped, and class_count gives the number copied, not the
  // number offered.
  const int classes = std::min<int>(caps->header.class_count, API_TRANSFER_CLASSES_MAX);
  out->class_count = classes;
  for (int i = 0; i < classes; ++i) {
    out->classes[i].class_id = caps->classes[i].class_id;
    out->classes[i].media_type = caps->classes[i].media_type;
    out->classes[i].max_object_bytes = caps->classes[i].max_object_bytes;
    out->classes[i].available_bytes = caps->classes[i].available_bytes;
  }
  free(caps);
  return DESKTOP_API_OK;
}

// Creates an upload and returns the status of its new record. Success means that the transfer was
// started, not that the bytes have arrived; desktop_api_ot_status follows it from there by
// operation id.
DesktopApiCode desktop_api_ot_upload(DesktopApiContext* context, const ApiUploadRequest* request,
                                     ApiTransferStatus* out, DesktopApiResult* result) {
  DesktopApiCode code = DESKTOP_API_OK;
  bool args_ok =
      request != nullptr && request->source_path != nullptr && request->source_path[0] != '\0' && out != nullptr;
  if (!admit(context, result, "ot upload args", kObjectTransfer, args_ok, &code, kObjectTransferNotReady)) return code;
  memset(out, 0, sizeof *out);
  // The range test comes before the cast to uint8_t, which would otherwise fold a large id onto a
  // small one, as 256 onto 0.
  if (request->kaldu_id > API_KALDU_MAX) return desktop_api_result_set(result, 1, kKalduRange);
  UploadRequest upload{};
  upload.source_path = request->source_path;
  upload.wallet_path = inproc_paths()->default_wallet;
  upload.kaldu_id = static_cast<uint8_t>(request->kaldu_id);
  // Zero or a negative file type means that the caller named none, and 2 is used.
  upload.file_type = static_cast<uint8_t>(request->file_type > 0 ? request->file_type : kDefaultFileType);
  // Negative values become 0 before the unsigned casts; otherwise a storage class of -1 would turn
  // into 65535 and a retention of -1 into an enormous number of seconds.
  upload.requested_storage_class = static_cast<uint16_t>(request->storage_class > 0 ? request->storage_class : 0);
  upload.requested_retention = static_cast<uint64_t>(request->retention_seconds > 0 ? request->retention_seconds : 0);
  // Locker funding is off in this build: no storage fee, as the send pipeline
  // uploads (an empty key counts as paid).
  upload.locker_key = "";
  upload.prepaid = 1;
  ObjectTransfer record{};
  if (transfer_start_upload(&upload, &record) != RESULT_SUCCESS)
    return desktop_api_result_set(result, 6, "could not create upload");
  fill_status(record, out);
  return DESKTOP_API_OK;
}

// Counterpart of the upload for a known object id: it creates the download, then reports the new
// record. Both the kaldu_id and the object id are checked before anything is started, and either
// failure gives code 1 with a zeroed status.
DesktopApiCode desktop_api_ot_download(DesktopApiContext* context, const ApiDownloadRequest* request,
                                       ApiTransferStatus* out, DesktopApiResult* result) {
  DesktopApiCode code = DESKTOP_API_OK;
  bool args_ok = request != nullptr && request->object_id != nullptr && request->destination_path != nullptr &&
                 request->destination_path[0] != '\0' && out != nullptr;
  if (!admit(context, result, "ot download args", kObjectTransfer, args_ok, &code, kObjectTransferNotReady))
    return code;
  memset(out, 0, sizeof *out);
  if (request->kaldu_id > API_KALDU_MAX) return desktop_api_result_set(result, 1, kKalduRange);
  uint8_t object_id[16];
  if (guid_text_parse_lenient(request->object_id, object_id) != INPROC_OK)
    return desktop_api_result_set(result, 1, "invalid object_id");
  DownloadRequest download{};
  download.destination_path = request->destination_path;
  download.wallet_path = inproc_paths()->default_wallet;
  download.kaldu_id = static_cast<uint8_t>(request->kaldu_id);
  download.file_type = static_cast<uint8_t>(request->file_type > 0 ? request->file_type : kDefaultFileType);
  // Points at the local array above, so the request struct is usable only within this call.
  download.object_id = object_id;
  // Zero and negative generations are both passed on as 0.
  download.generation = static_cast<uint64_t>(request->generation > 0 ? request->generation : 0);
  ObjectTransfer record{};
  if (transfer_start_download(&download, &record) != RESULT_SUCCESS)
    return desktop_api_result_set(result, 6, "could not create download");
  fill_status(record, out);
  return DESKTOP_API_OK;
}

// A change to one transfer (resume, cancel), then the transfer read again;
// an unreadable record after the change leaves the status zeroed and the
// request still succeeds.
typedef CoreResult (*TransferChangeFn)(const uint8_t operation_id[16]);

// Shared body of resume and cancel, which differ only in the change function and the two texts. An
// unknown id gives code 3, another failure of the change gives 6 with the caller's text.
static DesktopApiCode change_transfer(DesktopApiContext* context, const char* args, TransferChangeFn change,
                                      const char* failed, const char* operation_id, ApiTransferStatus* out,
                                      DesktopApiResult* result) {
  DesktopApiCode code = DESKTOP_API_OK;
  uint8_t id[16];
  if (!admit_operation(context, args, operation_id, out, id, result, &code)) return code;
  CoreResult rc = change(id);
  if (rc == RESULT_NOT_FOUND) return desktop_api_result_set(result, 3, "transfer not found");
  if (rc != RESULT_SUCCESS) return desktop_api_result_set(result, 6, failed);
  ObjectTransfer record{};
  // Reads the record afresh so that the status shows the effect of the change.
  if (transfer_get(id, &record) == RESULT_SUCCESS) fill_status(record, out);
  return DESKTOP_API_OK;
}

// Reads one record without changing it. Unlike the re-read after a resume or cancel, a failed read
// here is an error: 3 if the transfer is unknown, 6 otherwise.
DesktopApiCode desktop_api_ot_status(DesktopApiContext* context, const char* operation_id, ApiTransferStatus* out,
                                     DesktopApiResult* result) {
  DesktopApiCode code = DESKTOP_API_OK;
  uint8_t id[16];
  if (!admit_operation(context, "ot status args", operation_id, out, id, result, &code)) return code;
  ObjectTransfer record{};
  CoreResult rc = transfer_get(id, &record);
  if (rc == RESULT_NOT_FOUND) return desktop_api_result_set(result, 3, "transfer not found");
  if (rc != RESULT_SUCCESS) return desktop_api_result_set(result, 6, "transfer status failed");
  fill_status(record, out);
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_ot_resume(DesktopApiContext* context, const char* operation_id, ApiTransferStatus* out,
                                     DesktopApiResult* result) {
  return change_transfer(context, "ot resume args", transfer_resume, "transfer resume failed", operation_id, out,
                         result);
}

// Records a cancel request, so the returned status may still show a running state with
// cancel_requested set; the caller polls desktop_api_ot_status to see the transfer end.
DesktopApiCode desktop_api_ot_cancel(DesktopApiContext* context, const char* operation_id, ApiTransferStatus* out,
                                     DesktopApiResult* result) {
  return change_transfer(context, "ot cancel args", transfer_mark_cancel_requested, "transfer cancel failed",
                         operation_id, out, result);
}
