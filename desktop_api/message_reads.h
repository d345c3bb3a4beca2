// The facade's message reads: listing a folder, the filtered query, reading
// one message with its attachments, payment facts and stored server objects,
// and the full-text search. They follow the request rules
// (desktop_request_rules.h): a closed mail database gives lists with no rows
// and refuses a single message. Outputs are owned by the caller and zeroed
// before any work; every lower-layer allocation is freed before return.
#pragma once

#include <cstdint>

#include "desktop_api/desktop_api_context.h"

enum {
  API_SUBJECT_SIZE = 256,
  API_PREVIEW_SIZE = 160,
  API_ADDRESS_SIZE = 64,
  API_LIST_SIZE = 128,
  API_DOCUMENT_PATH_SIZE = 1200,
  API_BODY_SIZE = 16384,
  API_MAX_ATTACHMENTS = 32,
  API_ATTACHMENT_NAME_SIZE = 256,
  API_ATTACHMENT_PATH_SIZE = 512,
  API_DOCUMENT_PEEK_BYTES = 65536,  // bytes of the stored document read to find its seal
};

// Texts shown as they stand.
#define API_TOO_MANY_ATTACHMENTS_TEXT "This message exceeds the desktop attachment limit (32 files)"
#define API_SEALED_BODY_TEXT "This message uses encryption this version of Ombrix cannot read. Update Ombrix to read it."

struct ApiMessageSummary {
  uint8_t guid[16];
  char subject[API_SUBJECT_SIZE];
  char preview[API_PREVIEW_SIZE];
  char correspondent[API_ADDRESS_SIZE];
  uint32_t is_read;
  uint32_t is_starred;
  int32_t folder;
  int64_t received_time;
  int64_t trashed_time;
  int64_t sent_time;
  uint32_t attachment_count;
  uint32_t inbox_fee_tk;  // whole TK, rounded down
};

struct ApiMessageQuery {
  int32_t folder;  // 0..5, -1 every folder outside Trash
  int32_t limit;
  int32_t offset;
  int32_t sort_key;   // 0 date, 1 inbox fee, 2 sender name, 3 subject
  int32_t direction;  // 1 ascending, else descending
  int32_t unread_first;
  int32_t read;  // tri-state: -1 ignore, 1 require, 0 exclude
  int32_t starred;
  int32_t has_attachments;
  int32_t known_sender;
  int32_t paid;
  const char* text;  // full-text search, empty for none
};

struct ApiAttachmentInfo {
  int64_t attachment_id;
  char name[API_ATTACHMENT_NAME_SIZE];
  int64_t size;
  uint32_t risky;
  char stored_path[API_ATTACHMENT_PATH_SIZE];
};

struct ApiMessageDetail {
  char document_path[API_DOCUMENT_PATH_SIZE];
  uint8_t guid[16];
  char subject[API_SUBJECT_SIZE];
  char body[API_BODY_SIZE];
  char sender[API_ADDRESS_SIZE];
  char to_list[API_LIST_SIZE];
  char cc_list[API_LIST_SIZE];
  uint32_t is_read;
  uint32_t is_starred;
  int32_t folder;
  int64_t received_time;
  uint32_t inbox_fee_tk;
  uint32_t attachment_count;
  ApiAttachmentInfo attachments[API_MAX_ATTACHMENTS];
  // Payment facts of the received notification.
  uint32_t has_payment;
  uint32_t payment_status;
  uint32_t claimable;
  char locker_code[17];
  int64_t payment_amount;   // units, -1 unknown
  uint8_t payment_purpose;  // 255 unknown
  // Stored server objects of a Sent message.
  int64_t objects_expire;  // earliest positive expiry, 0 when none
  uint32_t object_count;
  uint32_t objects_stored;
  // The recipients of a Sent message that refused it for good, each with its
  // reason ("62.143.250@byte (no such mailbox)"); "" when none did.
  char not_reached[API_LIST_SIZE];
};

void desktop_api_message_query_init(ApiMessageQuery* query);
DesktopApiCode list_messages(DesktopApiContext* ctx, int32_t folder, int32_t limit, int32_t offset,
                             ApiMessageSummary* rows, int32_t capacity, int32_t* count, DesktopApiResult* result);
// `total` is optional.
DesktopApiCode query_messages(DesktopApiContext* ctx, const ApiMessageQuery* query, ApiMessageSummary* rows,
                              int32_t capacity, int32_t* count, int32_t* total, DesktopApiResult* result);
DesktopApiCode get_message(DesktopApiContext* ctx, const uint8_t guid[16], ApiMessageDetail* out,
                           DesktopApiResult* result);
DesktopApiCode desktop_api_messages_search(DesktopApiContext* ctx, const char* text, int32_t limit,
                                           ApiMessageSummary* rows, int32_t capacity, int32_t* count,
                                           DesktopApiResult* result);
