/*
 * Answers the GUI's polls for a task's status, checks for and downloads updates, and writes a
 * support bundle of the logs. Each request first passes desktop_request_admit and returns the code
 * it sets when refused. A task id is looked up among the task files first and then, if that fails,
 * as the operation id of an object transfer. Results go into the caller's buffers and failure
 * messages into the DesktopApiResult; nothing is kept here between calls.
 */
#include "desktop_api/update_requests.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/file_io.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/wire_codec.h"
#include "desktop_api/desktop_request_rules.h"
#include "mail/parent_jobs.h"
#include "mail/send_progress.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_store.h"

namespace {

enum : size_t { OPERATION_ID_HEX_LENGTH = 32, LOG_COPY_BLOCK = 4096 };

// Reads exactly length characters without looking for the end of the text, so the caller must
// check the length first.
bool all_hex(const char* text, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f') ||
          (text[i] >= 'A' && text[i] <= 'F')))
      return false;
  return true;
}

// An object transfer named by its operation id; false when there is none.
bool transfer_status_of(const char* id, ApiTaskStatus* out) {
  // The length test stands first, so all_hex never reads past a shorter id. Past this line the 32
  // digits are known to fill all 16 bytes.
  if (strlen(id) != OPERATION_ID_HEX_LENGTH || !all_hex(id, OPERATION_ID_HEX_LENGTH)) return false;
  uint8_t operation[16];
  hex_decode(id, operation, sizeof operation);
  std::unique_ptr<ObjectTransfer> record(new ObjectTransfer());
  if (transfer_get(operation, record.get()) != RESULT_SUCCESS) return false;
  const uint64_t total = record->total_size;
  // Rounds down: 999 of 1000 bytes gives 99. A total of 0 gives 0 and avoids a division by zero.
  const int32_t progress = total > 0 ? (int32_t)(record->completed_bytes * 100 / total) : 0;
  switch (record->state) {
    // A completed transfer reports 100 whatever its byte counts, which matters for an empty
    // object, where the division above gives 0.
    case TRANSFER_STATE_COMPLETED:
      out->status = API_TASK_SUCCESS;
      out->progress = 100;
      break;
    case TRANSFER_STATE_FAILED:
    // A cancelled transfer is reported as failed and keeps the percentage it had reached; the
    // message tells the two apart.
    case TRANSFER_STATE_CANCELLED:
      out->status = API_TASK_FAILED;
      out->progress = progress;
      break;
    // Every other state, a paused one included, counts as running, so the caller keeps polling.
    default:
      out->status = API_TASK_RUNNING;
      out->progress = progress;
      break;
  }
  str_copy_trunc(out->message,
                 record->error_message[0] != '\0' ? record->error_message : transfer_state_name(record->state),
                 sizeof out->message);
  return true;
}

// A task of a durable send carries the send's placement progress.
void refresh_send_progress(const char* id) {
  // Most of the work is skipped for a task that belongs to no send: the first lookup fails and
  // nothing is written.
  uint8_t guid[MAIL_GUID_SIZE];
  SendPlacementStatus status{};
  if (parent_job_find_by_task(id, guid) == RESULT_SUCCESS &&
      send_upload_status_for_task(guid, id, &status) == RESULT_SUCCESS)
    send_progress_json(id, &status);
}

// "\n===== name =====\n" and the log's bytes, or the missing heading. A log
// that vanished since the presence line is left out without a heading.
bool append_log(FILE* bundle, const char* path, const char* name, bool present) {
  if (!present) return fprintf(bundle, "\n===== %s: not found =====\n", name) > 0;
  FILE* log = fopen(path, "rb");
  // Returning true lets the bundle go on with the next log.
  if (log == nullptr) return true;
  bool ok = fprintf(bundle, "\n===== %s =====\n", name) > 0;
  char block[LOG_COPY_BLOCK];
  // Copies block by block: a log of 10000 bytes goes as 4096, 4096 and 1808. A short write clears
  // ok and ends the loop.
  size_t n;
  while (ok && (n = fread(block, 1, sizeof block, log)) > 0) ok = fwrite(block, 1, n, bundle) == n;
  fclose(log);
  return ok;
}

// Names the bundle by local date and time, or by a fixed name when the time cannot be converted.
// tm_year counts from 1900 and tm_mon from 0, so 125 and 2 become 2025 and 3.
bool bundle_path(const char* folder, char* out, size_t size) {
  const time_t now = time(nullptr);
  struct tm local {};
  int n;
  if (platform_localtime(&now, &local))
    n = snprintf(out, size, SUPPORT_BUNDLE_NAME_FORMAT, folder, "/", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  else
    n = snprintf(out, size, "%s/" SUPPORT_BUNDLE_FALLBACK_NAME, folder);
  // snprintf returns the length it needed, without the closing zero, so a result equal to size is
  // already cut short and is refused.
  return n > 0 && (size_t)n < size;
}

}  // namespace

DesktopApiCode desktop_api_task_status(DesktopApiContext* ctx, const char* task_id, ApiTaskStatus* out,
                                       DesktopApiResult* result) {
  const DesktopRequestRule rule{"task status args", 0, nullptr, nullptr, 0};
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, task_id != nullptr && out != nullptr, result, &code)) return code;
  memset(out, 0, sizeof *out);
  char status[TASK_STATUS_SIZE] = "";
  int progress = 0;
  // An id that is not valid never reaches the task files, as the second test is then skipped.
  if (!task_id_is_valid(task_id) ||
      task_read_status(task_id, status, sizeof status, &progress, out->message, sizeof out->message) !=
          RESULT_SUCCESS) {
    // The failed read may have left part of a message in out, so it is cleared before the transfer
    // lookup fills it.
    memset(out, 0, sizeof *out);
    if (transfer_status_of(task_id, out)) return DESKTOP_API_OK;
    memset(out, 0, sizeof *out);
    return desktop_api_result_set(result, DESKTOP_API_NOT_FOUND, "task not found");
  }
  out->progress = progress;
  // Cancelled tasks share the failed status, and any text not known here counts as running.
  if (strcmp(status, TASK_STATUS_SUCCESS) == 0)
    out->status = API_TASK_SUCCESS;
  else if (strcmp(status, TASK_STATUS_FAILED) == 0 || strcmp(status, TASK_STATUS_CANCELLED) == 0)
    out->status = API_TASK_FAILED;
  else
    out->status = API_TASK_RUNNING;
  // The refresh must come before the data is read, so that the reply can carry the newest
  // progress.
  refresh_send_progress(task_id);
  task_read_data(task_id, out->data, sizeof out->data);
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_update_check(DesktopApiContext* ctx, UpdateStatus* status, DesktopApiResult* result) {
  const DesktopRequestRule rule{"update status args", 0, nullptr, nullptr, 0};
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, status != nullptr, result, &code)) return code;
  UpdateResult outcome{};
  const int rc = update_check(ctx->client_data_path, status, &outcome);
  // The update code is passed on with its number unchanged, so callers see it as a DesktopApiCode.
  if (rc != UPDATE_RESULT_OK) return desktop_api_result_set(result, (DesktopApiCode)rc, outcome.message);
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_update_download(DesktopApiContext* ctx, char* path, size_t path_size, char* text,
                                           size_t text_size, DesktopApiResult* result) {
  const bool args_ok = path != nullptr && path_size > 0 && text != nullptr && text_size > 0;
  // The rule gets the text buffer only when all arguments hold, so a null or zero-sized one is
  // never handed on.
  const DesktopRequestRule rule{"update download args", 0, nullptr, args_ok ? text : nullptr, text_size};
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, args_ok, result, &code)) return code;
  path[0] = '\0';
  text[0] = '\0';
  std::unique_ptr<UpdateStatus> status(new UpdateStatus());
  UpdateResult outcome{};
  const int rc = update_client_download(ctx->client_data_path, status.get(), &outcome);
  if (rc == UPDATE_RESULT_OK) {
    str_copy_trunc(text, status->message, text_size);
    return DESKTOP_API_OK;
  }
  // A failure without a message of its own gets a general one, and the same words go to both text
  // and result.
  const char* message = outcome.message[0] != '\0' ? outcome.message : "update download failed";
  str_copy_trunc(text, message, text_size);
  return desktop_api_result_set(result, (DesktopApiCode)rc, message);
}

DesktopApiCode desktop_api_support_bundle(DesktopApiContext* ctx, char* path, size_t path_size,
                                          DesktopApiResult* result) {
  const DesktopRequestRule rule{"support zip args", 0, nullptr, nullptr, 0};
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, path != nullptr && path_size > 0, result, &code)) return code;
  path[0] = '\0';
  const char* data = ctx->client_data_path;
  // The extra bytes leave room for the folder and log names, and for the longer dated file name; a
  // path that still does not fit fails below.
  char folder[DESKTOP_CLIENT_DATA_SIZE + 16], file[DESKTOP_CLIENT_DATA_SIZE + 64];
  char main_log[DESKTOP_CLIENT_DATA_SIZE + 16], gui_log[DESKTOP_CLIENT_DATA_SIZE + 16];
  // The folder must exist before the file is opened in it. The caller's buffer is measured here
  // too, so no bundle is written whose path could not be returned.
  if (path_join(folder, sizeof folder, data, SUPPORT_BUNDLE_FOLDER) != 0 ||
      path_join(main_log, sizeof main_log, data, SUPPORT_MAIN_LOG) != 0 ||
      path_join(gui_log, sizeof gui_log, data, SUPPORT_GUI_LOG) != 0 ||
      file_io_make_dir(folder, true) != RESULT_SUCCESS || !bundle_path(folder, file, sizeof file) ||
      strlen(file) >= path_size)
    return desktop_api_result_set(result, DESKTOP_API_FAILED, "could not create support bundle");
  FILE* bundle = fopen(file, "wb");
  if (bundle == nullptr) return desktop_api_result_set(result, DESKTOP_API_FAILED, "could not create support bundle");
  // Presence is tested once and used for both the summary lines and the sections, so the two go by
  // the same answer.
  const bool main_present = file_io_is_file(main_log);
  const bool gui_present = file_io_is_file(gui_log);
  bool ok = fprintf(bundle, "Ombrix support bundle\nclient_data=%s\n", data) > 0 &&
            fprintf(bundle, "main.log: %s\nskerro.log: %s\n", main_present ? "included" : "NOT FOUND",
                    gui_present ? "included" : "NOT FOUND") > 0 &&
            append_log(bundle, main_log, SUPPORT_MAIN_LOG, main_present) &&
            append_log(bundle, gui_log, SUPPORT_GUI_LOG, gui_present);
  // Buffered bytes may reach the disk only now, so a full disk can show up first at the close. The
  // file is closed after a failed write as well.
  if (fclose(bundle) != 0) ok = false;
  if (!ok) return desktop_api_result_set(result, DESKTOP_API_FAILED, "could not create support bundle");
  // The path is filled in only after a complete write; on every earlier failure past the argument
  // check it stays empty.
  str_copy_trunc(path, file, path_size);
  return DESKTOP_API_OK;
}
