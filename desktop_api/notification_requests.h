// Notification requests: the notifications ("tells") whose message is not
// downloaded yet, their download state, fetching one message at once, the
// notifications moved to Trash before their message arrived, and the user's
// sync. All follow the request rules (desktop_request_rules.h) and run on the
// GUI job thread.
//
// The only state kept between calls is the next time at which a sync may try
// to take receiving over from another instance (SYNC_TAKEOVER_INTERVAL_S
// after its last try).
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop_api/desktop_api_context.h"

enum : int32_t {
  SYNC_DEFAULT_BUDGET_MS = 8000,
  SYNC_DEFAULT_MAX_MESSAGES = 20,
  SYNC_TAKEOVER_INTERVAL_S = 60,
};

// Download-now status.
enum : int32_t {
  DOWNLOAD_NOW_QUEUED = 0,
  DOWNLOAD_NOW_MOVED_AHEAD = 1,
  DOWNLOAD_NOW_DOWNLOADING = 2,
  DOWNLOAD_NOW_DOWNLOADED = 3,
  DOWNLOAD_NOW_UNAVAILABLE = 4,
  DOWNLOAD_NOW_BUSY = 5,  // also the value before any work
};

// One row of the pending and trashed lists.
struct ApiPendingTell {
  int64_t id;
  char guid[40];  // 32 lower-case hex digits
  char sender_address[64];
  int64_t timestamp;
  int64_t trashed_at;  // 0 in the pending list
  uint32_t total_file_size;
  uint32_t download_failed;  // the download was given up
  uint32_t unavailable;      // the message is no longer on the servers
};

struct ApiPendingDetail {
  uint32_t found;         // the notification is stored
  uint32_t queue_status;  // 0 not queued, 1 queued for a download worker, 2 being downloaded
  uint32_t attempts;
  int64_t first_attempt;
  uint32_t server_count;
  uint32_t file_count;
  uint32_t tell_type;
  char sender_address[64];
};

struct ApiSyncOptions {
  int32_t budget_ms;     // 0: SYNC_DEFAULT_BUDGET_MS
  int32_t max_messages;  // below 1: SYNC_DEFAULT_MAX_MESSAGES
};

struct ApiSyncResult {
  int32_t new_tells;
  int32_t downloaded;
  int32_t attachment_retries;
  int32_t exports_settled;
  uint8_t timed_out;
  int32_t beacons_tried;
  int32_t beacons_reachable;
};

DesktopApiCode desktop_api_list_pending(DesktopApiContext* ctx, ApiPendingTell* rows, int32_t capacity,
                                        int32_t* count_out, DesktopApiResult* result);
// One detail per input row (by its GUID text); rows whose text does not parse stay zero.
DesktopApiCode desktop_api_pending_details(DesktopApiContext* ctx, const ApiPendingTell* rows, int32_t count,
                                           ApiPendingDetail* details, DesktopApiResult* result);
// *status_out (optional) gets DOWNLOAD_NOW_*; `text` (optional) the line the
// user sees, which differs from the result text.
DesktopApiCode desktop_api_download_now(DesktopApiContext* ctx, const uint8_t guid[16], int32_t* status_out,
                                        char* text, size_t text_size, DesktopApiResult* result);
// Order 0: newest trashed first; any other: oldest trashed first.
DesktopApiCode desktop_api_list_trashed_tells(DesktopApiContext* ctx, int32_t offset, int32_t order,
                                              ApiPendingTell* rows, int32_t capacity, int32_t* count_out,
                                              int32_t* total_out, DesktopApiResult* result);
DesktopApiCode desktop_api_list_trashed_tells_newest(DesktopApiContext* ctx, int32_t offset, ApiPendingTell* rows,
                                                     int32_t capacity, int32_t* count_out, int32_t* total_out,
                                                     DesktopApiResult* result);
// The budget and message limit a sync runs with (`options` may be null).
void desktop_sync_limits(const ApiSyncOptions* options, uint32_t* budget_ms, int32_t* max_messages);
// `options` may be null.
DesktopApiCode desktop_api_sync(DesktopApiContext* ctx, const ApiSyncOptions* options, ApiSyncResult* out,
                                DesktopApiResult* result);

#ifdef OMBRIX_FAILPOINTS
// Test builds: counts the take-overs of receiving that sync tried, and lets
// the next sync try again at once.
int sync_test_takeover_attempts();
void sync_test_reset_takeover();
#endif
