// The draft storage under the facade's draft requests: parses the draft's
// recipient lists ("serial" or "serial:class" items separated by commas) and
// saves, updates, lists and deletes drafts in the mail database. Answers are
// InprocResult codes. Only a message of the Drafts folder is ever deleted
// here.
#pragma once

#include <cstdint>

#include "desktop_api/inproc_context.h"

struct EmailRecord;
struct AttachmentRecord;

enum {
  DRAFT_RECIPIENTS_MAX = 50,
  DRAFT_LIST_TEXT_MAX = 1023,  // bytes of a recipient list read
  DRAFT_SUBJECT_MAX = 255,
  INPROC_DRAFT_LIST_DEFAULT = 50,
  INPROC_DRAFT_LIST_MAX = 200,
};

struct DraftRecipient {
  uint32_t serial;
  int8_t klass;  // -1 when the item gives none
  uint8_t kind;  // 0 To, 1 Cc
};

struct DraftSaveRequest {
  const char* subject;  // each may be null
  const char* body;
  const char* to_list;
  const char* cc_list;
};

struct DraftUpdateRequest {
  const char* subject;
  const char* body;
  const char* to_list;
  const char* cc_list;
  const AttachmentRecord* attachments;  // null keeps the draft's rows
  int32_t attachment_count;
};

struct DraftSaveResult {
  uint8_t draft_id[16];
  int64_t saved_at;  // Unix seconds
};

struct DraftList {
  EmailRecord* rows;  // inproc_draft_list_free
  int32_t count;
  int32_t total;
};

// The number of entries written (at most `capacity`); items that are not
// "serial" (1 to 16,777,215) or "serial:class" (class 0 to 5; nothing after
// the colon is class 0) are skipped.
int draft_recipients_parse(const char* text, uint8_t kind, DraftRecipient* entries, int capacity);
InprocResult inproc_draft_save(const DraftSaveRequest* request, DraftSaveResult* result);
// INPROC_BAD_ARGUMENT bad id; INPROC_NOT_FOUND no such draft; INPROC_STORAGE_FAILED
// also for more than 50 recipients or 32 attachment rows. One transaction.
InprocResult inproc_draft_update(const char* id, const DraftUpdateRequest* request);
InprocResult inproc_draft_delete(const char* id);
// Limit 50 when not above 0, at most 200; a negative offset counts as 0.
InprocResult inproc_draft_list(int32_t limit, int32_t offset, DraftList* out);
void inproc_draft_list_free(DraftList* list);
