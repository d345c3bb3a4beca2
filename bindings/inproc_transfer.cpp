// Slots 19..24: single object transfers through the core's transfer manager.
// Each adapter empties its outputs, makes one desktop_api request and copies
// the answer into the GUI's record; a failure leaves the core's message (or
// the slot's own default) in `last_error` and the text argument.
#include <cstdio>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "bindings/inproc_adapters.h"
#include "bindings/inproc_state.h"
#include "desktop_api/transfer_requests.h"

namespace {

// The DONE texts are written only after the core accepted a request, the FAILED ones only when it
// refused without leaving a message. Status, resume and cancel have no DONE text because they
// leave the text empty on success. The tests compare the capabilities and upload texts literally,
// so new wording has to change there too.
#define TEXT_CAPABILITIES_DONE "Object Transfer capabilities"
#define TEXT_UPLOAD_DONE "Object upload accepted"
#define TEXT_DOWNLOAD_DONE "Object download accepted"
#define TEXT_CAPABILITIES_FAILED "capability query failed"
#define TEXT_UPLOAD_FAILED "object upload failed"
#define TEXT_DOWNLOAD_FAILED "object download failed"
#define TEXT_STATUS_FAILED "transfer status failed"
#define TEXT_RESUME_FAILED "transfer resume failed"
#define TEXT_CANCEL_FAILED "transfer cancel failed"

// A caller that wants no text may pass null or a zero size. Only the first byte is written, so the
// buffer reads as empty while its old bytes stay behind the terminator.
void text_clear(char* text, size_t size) {
  if (text && size) text[0] = '\0';
}

// The core's failure as the slot's answer: its message (or `fallback`) in
// the last error and the text; RESULT_NOT_FOUND and refusals keep their
// codes, anything else is CORE_CODE_FAILED.
CoreCode fail(InprocState* state, const DesktopApiResult& result, const char* fallback, char* text, size_t size) {
  // The adapters clear `result` before the request, so an empty message here means the core gave
  // none and the slot's default stands in.
  const char* message = result.message[0] ? result.message : fallback;
  inproc_set_last_error(state, message);
  if (text && size) str_copy_bounded(text, size, message);
  // The GUI can tell an id nobody knows from an argument the core rejected. A stopped transfer
  // manager, for instance, matches neither test and falls through to failed.
  if (result.code == DESKTOP_API_NOT_FOUND) return CORE_CODE_NOT_FOUND;
  if (result.code == DESKTOP_API_BAD_ARGUMENTS) return CORE_CODE_REFUSED;
  return CORE_CODE_FAILED;
}

// Strings are cut to the size of the GUI's field, so a longer core value arrives truncated but
// cannot overrun the record. The target was zeroed by `slot_begin` before the request was made.
void transfer_info_copy(const ApiTransferStatus& from, ObjectTransferInfo* to) {
  str_copy_bounded(to->operation_id, sizeof to->operation_id, from.operation_id);
  str_copy_bounded(to->task_id, sizeof to->task_id, from.task_id);
  str_copy_bounded(to->direction, sizeof to->direction, from.direction);
  str_copy_bounded(to->state, sizeof to->state, from.state);
  to->node_index = from.kaldu_id;
  str_copy_bounded(to->object_id, sizeof to->object_id, from.object_id);
  to->file_type = from.file_type;
  to->total_bytes = from.total_bytes;
  to->completed_bytes = from.completed_bytes;
  to->progress = from.progress;
  to->cancel_requested = from.cancel_requested;
  str_copy_bounded(to->error, sizeof to->error, from.error);
  str_copy_bounded(to->path, sizeof to->path, from.path);
}

// Fills a record that `object_capabilities` has already zeroed. That matters for the class table,
// whose unused entries are not written here.
void capabilities_copy(const ApiTransferCapabilities& from, CoreObjectCapabilities* to) {
  to->node_index = from.kaldu_id;
  to->lowest_protocol = from.protocol_min;
  to->highest_protocol = from.protocol_max;
  to->preferred_chunk_bytes = (int64_t)from.preferred_chunk_bytes;
  to->largest_chunk_bytes = (int64_t)from.max_chunk_bytes;
  to->most_active_transfers = from.max_active_transfers;
  to->most_parallel_ranges = from.max_parallel;
  to->largest_object_bytes = (int64_t)from.max_object_bytes;
  to->payment_mode = from.payment_mode;
  // The count is forced into 0..CORE_MAX_STORAGE_CLASSES before it is used as a loop bound: -1
  // becomes 0, and one above the maximum becomes the maximum, dropping the last class. The stored
  // count therefore matches the entries filled below.
  int32_t count = from.class_count < 0 ? 0 : from.class_count;
  if (count > CORE_MAX_STORAGE_CLASSES) count = CORE_MAX_STORAGE_CLASSES;
  to->storage_class_count = count;
  for (int32_t i = 0; i < count; i++) {
    to->storage_classes[i].class_id = from.classes[i].class_id;
    to->storage_classes[i].media_type = from.classes[i].media_type;
    to->storage_classes[i].largest_object_bytes = (int64_t)from.classes[i].max_object_bytes;
    to->storage_classes[i].available_bytes = (int64_t)from.classes[i].available_bytes;
  }
}

// A negative index reaches the core as an out-of-range one.
uint32_t core_node(int32_t node_index) {
  // A plain cast would turn -1 into 4294967295. Mapping each negative index to API_KALDU_MAX + 1
  // keeps it just past the range, so -1 is refused with the same message as any other index out of
  // range. Indexes that are too large pass through unchanged for the core to judge.
  return node_index < 0 ? (uint32_t)API_KALDU_MAX + 1 : (uint32_t)node_index;
}

// Empties the slot's outputs; false (refuse) without state, input or record.
template <typename Out>
bool slot_begin(InprocState* s, const void* input, Out* out, char* text, size_t text_size) {
  // A refusal here leaves the record, the text and the last error as they were, since nothing has
  // been cleared yet.
  if (!s || !input || !out) return false;
  // Clearing comes before the request so that a failed call shows an empty record instead of the
  // previous transfer. It also means `input` must not point into *out, or it would be wiped before
  // the core reads it.
  memset(out, 0, sizeof *out);
  text_clear(text, text_size);
  return true;
}

// One transfer request made by `call(&status, &result)`: the transfer into
// *out and `done` (when set) into the text, or the core's failure.
template <typename Call>
CoreCode transfer_run(InprocState* s, const char* done, const char* fallback, ObjectTransferInfo* out, char* text,
                      size_t text_size, Call call) {
  // The core writes into a local status, and *out is touched only after success, so a half-filled
  // answer never reaches the GUI.
  ApiTransferStatus status;
  memset(&status, 0, sizeof status);
  DesktopApiResult result;
  desktop_api_result_clear(&result);
  // Any code but DESKTOP_API_OK takes the failure path, where *out keeps the zeros from
  // `slot_begin`.
  if (call(&status, &result) != DESKTOP_API_OK) return fail(s, result, fallback, text, text_size);
  transfer_info_copy(status, out);
  // With a null `done` the text stays the empty string that `slot_begin` left there.
  if (done && text && text_size) str_copy_bounded(text, text_size, done);
  return CORE_CODE_DONE;
}

// The node comes by value, so there is no input pointer to test and `slot_begin` is not used; the
// same checks and clearing are done here in the same order.
CoreCode object_capabilities(void* state, int32_t node_index, CoreObjectCapabilities* out, char* text,
                             size_t text_size) {
  InprocState* s = static_cast<InprocState*>(state);
  if (!s || !out) return CORE_CODE_REFUSED;
  memset(out, 0, sizeof *out);
  text_clear(text, text_size);
  ApiTransferCapabilities caps;
  memset(&caps, 0, sizeof caps);
  DesktopApiResult result;
  desktop_api_result_clear(&result);
  // The index is not checked on this side: `core_node` only makes a negative one recognisable, and
  // the core answers a bad one with its own message.
  if (desktop_api_ot_capabilities(s->desktop, core_node(node_index), &caps, &result) != DESKTOP_API_OK)
    return fail(s, result, TEXT_CAPABILITIES_FAILED, text, text_size);
  capabilities_copy(caps, out);
  if (text && text_size) str_copy_bounded(text, text_size, TEXT_CAPABILITIES_DONE);
  return CORE_CODE_DONE;
}

// Success means the core accepted the upload, not that it has finished; the returned operation id
// is what the status, resume and cancel slots take.
CoreCode object_upload(void* state, const ObjectUploadRequest* request, ObjectTransferInfo* out, char* text,
                       size_t text_size) {
  InprocState* s = static_cast<InprocState*>(state);
  if (!slot_begin(s, request, out, text, text_size)) return CORE_CODE_REFUSED;
  ApiUploadRequest up;
  memset(&up, 0, sizeof up);
  // The path is lent, not copied: `up` points into the caller's request, which has to stay
  // unchanged until the core call returns.
  up.source_path = request->source_path;
  up.kaldu_id = core_node(request->node_index);
  up.file_type = request->file_type;
  up.storage_class = request->storage_class;
  up.retention_seconds = request->retention_seconds;
  // The lambda captures by reference, which holds because `transfer_run` calls it once before
  // returning, while `up` and `s` are still alive.
  return transfer_run(s, TEXT_UPLOAD_DONE, TEXT_UPLOAD_FAILED, out, text, text_size,
                      [&](ApiTransferStatus* status, DesktopApiResult* result) {
                        return desktop_api_ot_upload(s->desktop, &up, status, result);
                      });
}

// Follows the same path as the upload, with the object id and the destination path both borrowed
// from the request for the length of the call.
CoreCode object_download(void* state, const ObjectDownloadRequest* request, ObjectTransferInfo* out, char* text,
                         size_t text_size) {
  InprocState* s = static_cast<InprocState*>(state);
  if (!slot_begin(s, request, out, text, text_size)) return CORE_CODE_REFUSED;
  ApiDownloadRequest down;
  memset(&down, 0, sizeof down);
  down.object_id = request->object_id;
  down.destination_path = request->destination_path;
  down.kaldu_id = core_node(request->node_index);
  down.file_type = request->file_type;
  down.generation = request->generation;
  return transfer_run(s, TEXT_DOWNLOAD_DONE, TEXT_DOWNLOAD_FAILED, out, text, text_size,
                      [&](ApiTransferStatus* status, DesktopApiResult* result) {
                        return desktop_api_ot_download(s->desktop, &down, status, result);
                      });
}

// The three core functions that take an operation id share this signature, which lets one adapter
// serve them all. A core function with other parameters would need its own adapter.
typedef DesktopApiCode (*TransferByIdFn)(DesktopApiContext*, const char*, ApiTransferStatus*, DesktopApiResult*);

// Status, resume and cancel: one operation id in, the transfer out, no text
// of their own on success.
CoreCode transfer_by_id(void* state, TransferByIdFn request, const char* fallback, const char* operation_id,
                        ObjectTransferInfo* out, char* text, size_t text_size) {
  InprocState* s = static_cast<InprocState*>(state);
  // The id itself is the input tested here, so a null id is refused without asking the core. An id
  // that is malformed or unknown is left to the core. The id must not be the one stored inside
  // *out, which is cleared on this line.
  if (!slot_begin(s, operation_id, out, text, text_size)) return CORE_CODE_REFUSED;
  return transfer_run(s, nullptr, fallback, out, text, text_size,
                      [&](ApiTransferStatus* status, DesktopApiResult* result) {
                        return request(s->desktop, operation_id, status, result);
                      });
}

// This slot and the two below differ only in the core function and the default text they hand to
// `transfer_by_id`.
CoreCode object_status(void* state, const char* operation_id, ObjectTransferInfo* out, char* text, size_t size) {
  return transfer_by_id(state, desktop_api_ot_status, TEXT_STATUS_FAILED, operation_id, out, text, size);
}
CoreCode object_resume(void* state, const char* operation_id, ObjectTransferInfo* out, char* text, size_t size) {
  return transfer_by_id(state, desktop_api_ot_resume, TEXT_RESUME_FAILED, operation_id, out, text, size);
}
CoreCode object_cancel(void* state, const char* operation_id, ObjectTransferInfo* out, char* text, size_t size) {
  return transfer_by_id(state, desktop_api_ot_cancel, TEXT_CANCEL_FAILED, operation_id, out, text, size);
}

}  // namespace

// Sets only the six transfer slots and leaves the rest of the table alone, so it can be combined
// with the other fill functions in any order. A null table is ignored.
void inproc_fill_transfer_ops(CoreOps* ops) {
  if (!ops) return;
  ops->object_capabilities = object_capabilities;
  ops->object_upload = object_upload;
  ops->object_download = object_download;
  ops->object_status = object_status;
  ops->object_resume = object_resume;
  ops->object_cancel = object_cancel;
}
