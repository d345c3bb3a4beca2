/*
 * Handles the desktop's requests about messages announced but not yet fetched: listing them,
 * showing details, downloading one at once, listing trashed ones, and running a sync pass. The
 * list calls turn storage rows into API rows through fill_row. Download-now and sync depend on
 * context flags that tell whether this process receives mail or another instance holds the
 * mailbox. A sync first tries to take receiving over, then reads those flags to decide which parts
 * of the pass to skip. The takeover timer is process-wide and atomic, so concurrent syncs share
 * one limit.
 */
#include "desktop_api/notification_requests.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_request_rules.h"
#include "desktop_api/facade_values.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/mailbox_text.h"
#include "desktop_api/receiving.h"
#include "desktop_api/sync_pass.h"
#include "mail/beacon_poller.h"
#include "mail/received_tells.h"

namespace {

// Earliest time of the next takeover try. It starts at 0, so the first sync that needs a takeover
// may try at once.
std::atomic<int64_t> g_next_takeover{0};  // Unix seconds
std::atomic<int> g_takeover_attempts{0};

bool shutting_down(const DesktopApiContext* ctx) {
  // The flag is a plain integer in the context; atomic_ref lets threads read it without a data
  // race, provided other accesses are atomic too.
  return std::atomic_ref<const uint64_t>(ctx->shutting_down).load() != 0;
}

// Serves pending and trashed rows alike. The trash time is a separate argument because only
// trashed rows have one; pending rows pass 0.
void fill_row(const ListedTellRow& t, int64_t trashed_at, ApiPendingTell* row) {
  memset(row, 0, sizeof *row);
  row->id = t.id;
  guid_to_hex(t.file_guid, row->guid);
  mailbox_address_text(row->sender_address, sizeof row->sender_address, t.sender_sn, t.sender_denomination);
  row->timestamp = t.timestamp;
  row->trashed_at = trashed_at;
  row->total_file_size = t.total_file_size;
  row->download_failed = t.failed ? 1 : 0;
  row->unavailable = t.unavailable ? 1 : 0;
}

// What the user reads after a download-now, and the code that goes with it.
struct DownloadNowAnswer {
  // The text goes to the user and message into the result. The message is null for the OK answers,
  // since the caller uses it only when the code is not OK.
  const char* text;
  DesktopApiCode code;
  const char* message;
};
DownloadNowAnswer download_now_answer(int status) {
  switch (status) {
    case DOWNLOAD_NOW_QUEUED:
    case DOWNLOAD_NOW_MOVED_AHEAD:
      return {"Downloading from the KALDU now", DESKTOP_API_OK, nullptr};
    case DOWNLOAD_NOW_DOWNLOADING:
      return {"Already downloading", DESKTOP_API_OK, nullptr};
    case DOWNLOAD_NOW_DOWNLOADED:
      return {"Already downloaded", DESKTOP_API_OK, nullptr};
    case DOWNLOAD_NOW_UNAVAILABLE:
      return {"This message is not available on the servers", DESKTOP_API_NOT_FOUND,
              "message is not available for download"};
    // Takes the busy status and also any value not named above, so an unexpected status still
    // gives a retry text.
    default:
      return {"The download queue is busy; try again shortly", DESKTOP_API_CONFLICT, "download queue is busy"};
  }
}

// Receiving is not running because another instance held the mailbox at the
// last start: try to take it over, at most once a minute.
void maybe_take_over_receiving(DesktopApiContext* ctx) {
  // Cheap checks without the lock, so an ordinary sync leaves here without using up the interval.
  if (context_flag_load(ctx->receiving) || !context_flag_load(ctx->identity_busy) || shutting_down(ctx)) return;
  const int64_t now = (int64_t)time(nullptr);
  int64_t next = g_next_takeover.load();
  // The exchange lets one thread through per interval. If two threads read 0 at second 1000, the
  // first stores 1000 plus the interval; the second finds the value changed and returns.
  if (now < next || !g_next_takeover.compare_exchange_strong(next, now + SYNC_TAKEOVER_INTERVAL_S)) return;
  ++g_takeover_attempts;
  desktop_api_lock();
  // Checked again under the lock, because receiving may have started or shutdown begun while this
  // thread waited.
  if (!context_flag_load(ctx->receiving) && !shutting_down(ctx)) {
    // The outcome is dropped on purpose: if the takeover fails, the sync still runs, and the
    // caller sees the effect through the receiving flag.
    DesktopApiResult ignored;
    desktop_api_beacon_request(ctx, &ignored);
  }
  desktop_api_unlock();
}

}  // namespace

// Lists up to capacity waiting messages. The storage call allocates the array, which is released
// with free after the rows are copied.
DesktopApiCode desktop_api_list_pending(DesktopApiContext* ctx, ApiPendingTell* rows, int32_t capacity,
                                        int32_t* count_out, DesktopApiResult* result) {
  static const DesktopRequestRule rule{"list pending args", DESKTOP_REQUEST_LIST, nullptr, nullptr, 0};
  DesktopApiCode code = 0;
  if (!desktop_request_admit_rows(ctx, &rule, rows, capacity, count_out, result, &code)) return code;
  // Room for no rows is a valid request, answered only after admission, so a locked context is
  // still reported.
  if (capacity == 0) return DESKTOP_API_OK;
  NotificationRow* list = nullptr;
  int count = 0;
  if (notifications_list(&list, &count, capacity) != RESULT_SUCCESS)
    return desktop_api_result_set(result, DESKTOP_API_FAILED, "list pending failed");
  for (int i = 0; i < count && i < capacity; ++i) fill_row(list[i], 0, &rows[i]);
  *count_out = count < capacity ? count : capacity;
  free(list);
  return DESKTOP_API_OK;
}

// Looks up details for rows the caller already has; details[i] belongs to rows[i], so both arrays
// need count entries. A count of 0 is accepted even with null arrays, and a negative count is
// refused.
DesktopApiCode desktop_api_pending_details(DesktopApiContext* ctx, const ApiPendingTell* rows, int32_t count,
                                           ApiPendingDetail* details, DesktopApiResult* result) {
  static const DesktopRequestRule rule{"pending details args", DESKTOP_REQUEST_REFUSE_OFFLINE | DESKTOP_REQUEST_LIST,
                                       nullptr, nullptr, 0};
  const bool args_ok = count == 0 || (count > 0 && rows != nullptr && details != nullptr);
  // Cleared before admission, because a closed database may be answered as an empty success;
  // without this the caller would read old bytes as details. The clearing is skipped when the
  // context is locked.
  if (args_ok && count > 0 && !desktop_request_locked(ctx, true) && ctx != nullptr)
    memset(details, 0, sizeof(ApiPendingDetail) * (size_t)count);
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, args_ok, result, &code)) return code;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t guid[16];
    // A row whose GUID does not parse keeps its zeroed detail, so the later entries still line up
    // with their rows.
    if (guid_text_parse_lenient(rows[i].guid, guid) != INPROC_OK) continue;
    ApiPendingDetail& d = details[i];
    TellRecord tell;
    memset(&tell, 0, sizeof tell);
    // A message missing here only leaves found at 0; its queue state and attempts are still looked
    // up below.
    if (tell_get_by_guid(guid, &tell) == RESULT_SUCCESS) {
      d.found = 1;
      // A negative stored count would become a huge unsigned number, so it is shown as 0.
      d.server_count = tell.server_count < 0 ? 0 : (uint32_t)tell.server_count;
      d.file_count = tell.manifest_file_count;
      d.tell_type = tell.tell_type;
      mailbox_address_text(d.sender_address, sizeof d.sender_address, tell.sender_sn, tell.sender_denomination);
    }
    d.queue_status = (uint32_t)beacon_tell_queue_state(guid);
    int attempts = 0;
    int64_t first = 0;
    if (tell_get_attempts(guid, &attempts, &first) == RESULT_SUCCESS) {
      d.attempts = attempts < 0 ? 0 : (uint32_t)attempts;
      d.first_attempt = first;
    }
  }
  return DESKTOP_API_OK;
}

// Moves one message to the front of the download work. The checks run before anything is changed:
// the message must exist and receiving must be running. Only then is its failure state reset and
// the download requested.
DesktopApiCode desktop_api_download_now(DesktopApiContext* ctx, const uint8_t guid[16], int32_t* status_out,
                                        char* text, size_t text_size, DesktopApiResult* result) {
  // Not static like the rules of the list calls, because it carries this call's text buffer; a
  // static rule would keep the pointers of the first call.
  const DesktopRequestRule rule{"download now args", DESKTOP_REQUEST_REFUSE_OFFLINE | DESKTOP_REQUEST_NEEDS_DB,
                                nullptr, text, text_size};
  // Written before admission, so a refused call leaves a defined status.
  if (status_out != nullptr) *status_out = DOWNLOAD_NOW_BUSY;
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, guid != nullptr, result, &code)) return code;
  TellRecord tell;
  memset(&tell, 0, sizeof tell);
  const CoreResult got = tell_get_by_guid(guid, &tell);
  if (got == RESULT_NOT_FOUND) {
    text_copy_bounded(text, text_size, "This message is no longer listed");
    return desktop_api_result_set(result, DESKTOP_API_NOT_FOUND, "no such message on the KALDU");
  }
  if (got != RESULT_SUCCESS) return desktop_api_result_set(result, DESKTOP_API_FAILED, "message lookup failed");
  // Must come before the reset below: otherwise a refused request would already have cleared the
  // failure record although nothing here could start the download.
  if (!context_flag_load(ctx->receiving) || shutting_down(ctx)) {
    text_copy_bounded(text, text_size,
                      context_flag_load(ctx->identity_busy) ? "Another Ombrix receives this mailbox; download it there"
                                         : "Receiving has not started yet; try again shortly");
    return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "receiving is not running");
  }
  // Clears the given-up state before the queue is asked, so the request counts as a fresh try. Not
  // found is accepted, since the message itself was found above and there is then just nothing to
  // reset.
  const CoreResult reset = tell_reset_failure(guid);
  if (reset == RESULT_SUCCESS)
    log_info(LOG_GEN, "Download now: retry of a given-up message requested by the user");
  else if (reset != RESULT_NOT_FOUND)
    return desktop_api_result_set(result, DESKTOP_API_FAILED, "could not reset the download state");
  const int status = desktop_api_beacon_download_now(ctx, &tell);
  char hex[33];
  guid_to_hex(guid, hex);
  log_info(LOG_GEN, "Download now: %s -> %d", hex, status);
  // The status and the text are handed out even when the answer is an error, so an unavailable
  // message gives its status, a text for the user and the not-found code.
  if (status_out != nullptr) *status_out = status;
  const DownloadNowAnswer answer = download_now_answer(status);
  text_copy_bounded(text, text_size, answer.text);
  if (answer.code != DESKTOP_API_OK) return desktop_api_result_set(result, answer.code, answer.message);
  return DESKTOP_API_OK;
}

// Returns one page of trashed messages and, if asked, the number of them all. The count is taken
// first, so a capacity of 0 with total_out set fetches just the total.
DesktopApiCode desktop_api_list_trashed_tells(DesktopApiContext* ctx, int32_t offset, int32_t order,
                                              ApiPendingTell* rows, int32_t capacity, int32_t* count_out,
                                              int32_t* total_out, DesktopApiResult* result) {
  static const DesktopRequestRule rule{"list trashed tells args", DESKTOP_REQUEST_LIST, nullptr, nullptr, 0};
  // Cleared before admission, so a refused call or a closed database does not leave an old total.
  if (total_out != nullptr) *total_out = 0;
  DesktopApiCode code = 0;
  if (!desktop_request_admit_rows(ctx, &rule, rows, capacity, count_out, result, &code)) return code;
  if (total_out != nullptr) {
    int total = 0;
    if (tell_count_trashed(&total) != RESULT_SUCCESS)
      return desktop_api_result_set(result, DESKTOP_API_FAILED, "count trashed tells failed");
    *total_out = total;
  }
  if (capacity == 0) return DESKTOP_API_OK;
  TrashedTellRow* list = nullptr;
  int count = 0;
  // A negative offset starts at the first row, and any order other than 0 is passed on as true.
  if (tell_list_trashed(&list, &count, capacity, offset < 0 ? 0 : offset, order != 0) != RESULT_SUCCESS)
    return desktop_api_result_set(result, DESKTOP_API_FAILED, "list trashed tells failed");
  for (int i = 0; i < count && i < capacity; ++i) fill_row(list[i], list[i].trashed_at, &rows[i]);
  *count_out = count < capacity ? count : capacity;
  free(list);
  return DESKTOP_API_OK;
}

// The same listing with the order fixed at 0.
DesktopApiCode desktop_api_list_trashed_tells_newest(DesktopApiContext* ctx, int32_t offset, ApiPendingTell* rows,
                                                     int32_t capacity, int32_t* count_out, int32_t* total_out,
                                                     DesktopApiResult* result) {
  return desktop_api_list_trashed_tells(ctx, offset, 0, rows, capacity, count_out, total_out, result);
}

// Each limit falls back to its default on its own: a budget of 0 with max_messages 5 gives the
// default budget and 5 messages. Null options give both defaults.
void desktop_sync_limits(const ApiSyncOptions* options, uint32_t* budget_ms, int32_t* max_messages) {
  *budget_ms = options != nullptr && options->budget_ms > 0 ? (uint32_t)options->budget_ms
                                                            : (uint32_t)SYNC_DEFAULT_BUDGET_MS;
  *max_messages =
      options != nullptr && options->max_messages >= 1 ? options->max_messages : SYNC_DEFAULT_MAX_MESSAGES;
}

// Runs one pass in the calling thread and reports its counts. Work that the receiving side of this
// process, or another instance, already does is left out of the pass.
DesktopApiCode desktop_api_sync(DesktopApiContext* ctx, const ApiSyncOptions* options, ApiSyncResult* out,
                                DesktopApiResult* result) {
  static const DesktopRequestRule rule{
      "sync args", DESKTOP_REQUEST_REFUSE_OFFLINE | DESKTOP_REQUEST_NEEDS_DB | DESKTOP_REQUEST_NEEDS_TRANSPORT, nullptr,
      nullptr, 0};
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, out != nullptr, result, &code)) return code;
  memset(out, 0, sizeof *out);
  SyncRequest request;
  memset(&request, 0, sizeof request);
  desktop_sync_limits(options, &request.budget_ms, &request.max_messages);

  // Has to run before the flags are read: a takeover that succeeds may turn receiving on, and the
  // skip choices below must see that.
  maybe_take_over_receiving(ctx);
  const bool receiving = context_flag_load(ctx->receiving) != 0;
  const bool retry_running = std::atomic_ref<uint64_t>(ctx->download_retry_running).load() != 0;
  // Beacons are skipped when this process already receives or another instance holds the mailbox.
  // Pending downloads are skipped only when this process receives and its retry work is running.
  // With the mailbox held elsewhere and receiving off, beacons are skipped but pending downloads
  // still run.
  request.skip_beacons = receiving || context_flag_load(ctx->identity_busy) ? 1 : 0;
  request.skip_pending = receiving && retry_running ? 1 : 0;

  SyncReport report;
  const InprocResult rc = inproc_sync_pass(&request, &report);
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "sync failed");
  out->new_tells = report.stored;
  out->downloaded = report.received;
  out->attachment_retries = report.attachments_retried;
  out->exports_settled = report.exports_settled;
  out->timed_out = report.deadline_reached;
  // Counts tried and answering beacons apart, within the bounds of the report array. Three tried
  // with two answers is logged as 2/3.
  for (int i = 0; i < report.beacon_count && i < SYNC_BEACON_COUNT; ++i) {
    if (report.beacons[i].attempted) ++out->beacons_tried;
    if (report.beacons[i].answered) ++out->beacons_reachable;
  }
  // A pass that changed nothing and reached each beacon it tried writes no log line, which keeps
  // regular syncs quiet.
  if (out->new_tells > 0 || out->downloaded > 0 || out->attachment_retries > 0 || out->timed_out ||
      out->beacons_reachable < out->beacons_tried)
    log_info(LOG_GEN, "Sync: new_tells=%d downloaded=%d attach_retries=%d timed_out=%d beacons reachable %d/%d",
             (int)out->new_tells, (int)out->downloaded, (int)out->attachment_retries, (int)out->timed_out,
             (int)out->beacons_reachable, (int)out->beacons_tried);
  return DESKTOP_API_OK;
}

#ifdef OMBRIX_FAILPOINTS
int sync_test_takeover_attempts() { return g_takeover_attempts.load(); }
// Setting the time back to 0 lets the next sync try a takeover at once, so tests need not wait out
// the interval or depend on earlier tests.
void sync_test_reset_takeover() {
  g_takeover_attempts.store(0);
  g_next_takeover.store(0);
}
#endif
