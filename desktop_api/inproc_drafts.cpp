/*
 * Draft requests become mail database calls here, with recipient lists parsed from comma-separated
 * "serial" or "serial:class" text. Save and update share one conversion, which parses To before Cc
 * into a single bounded array and then fills the contact entries. Saving creates a new id and
 * reports it only after the insert succeeded. Update and delete take the id as text and parse it
 * before the database is called.
 */
#include "desktop_api/inproc_drafts.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/platform.h"
#include "directory/mail_identity.h"
#include "mail/drafts.h"
#include "mail/emails.h"

namespace {

constexpr uint32_t kMaxSerial = 16777215;
constexpr int kMaxClass = 5;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A decimal number at `p` (leading blanks allowed); false without a digit or
// past `limit`.
bool number_read(const char*& p, uint32_t limit, uint32_t* out) {
  while (is_blank(*p)) p++;
  if (*p < '0' || *p > '9') return false;
  uint64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    // The limit is checked after each digit, so value stays small and a very long run of digits
    // cannot overflow it.
    value = value * 10 + uint64_t(*p - '0');
    if (value > limit) return false;
    p++;
  }
  *out = uint32_t(value);
  return true;
}

// "123" gives class -1 for none stated, "123:" gives class 0 and "123:4" gives class 4. "0",
// "123:6" and "123 " are refused, the last because blanks are skipped only before a number. The
// output is written only on success.
bool token_parse(const std::string& token, DraftRecipient* out) {
  const char* p = token.c_str();
  uint32_t serial = 0;
  if (!number_read(p, kMaxSerial, &serial) || serial == 0) return false;
  if (*p == '\0') {
    out->serial = serial;
    out->klass = -1;
    return true;
  }
  if (*p != ':') return false;
  p++;
  uint32_t klass = 0;
  if (*p != '\0' && (!number_read(p, kMaxClass, &klass) || *p != '\0')) return false;
  out->serial = serial;
  out->klass = int8_t(klass);
  return true;
}

// contacts must have room for DRAFT_RECIPIENTS_MAX entries. To and Cc share that room: when To
// fills it, Cc is parsed with capacity 0 and adds nothing. Duplicates are kept.
int recipients_into(const DraftSaveRequest* r, EmailContactEntry* contacts) {
  DraftRecipient parsed[DRAFT_RECIPIENTS_MAX];
  int n = r->to_list != nullptr ? draft_recipients_parse(r->to_list, 0, parsed, DRAFT_RECIPIENTS_MAX) : 0;
  if (r->cc_list != nullptr) n += draft_recipients_parse(r->cc_list, 1, parsed + n, DRAFT_RECIPIENTS_MAX - n);
  for (int i = 0; i < n; i++) {
    // A contact entry holds the class unsigned, so "none stated" changes from -1 to 255.
    contacts[i] = {parsed[i].serial, parsed[i].klass < 0 ? uint8_t(255) : uint8_t(parsed[i].klass), parsed[i].kind};
  }
  return n;
}

InprocResult store_answer(CoreResult rc) {
  if (rc == RESULT_SUCCESS) return INPROC_OK;
  return rc == RESULT_NOT_FOUND ? INPROC_NOT_FOUND : INPROC_STORAGE_FAILED;
}

}  // namespace

// Tokens that do not parse are skipped without an error: "12,x,34:2" stores serial 12 without a
// class and serial 34 with class 2, and returns 2. Parsing stops once capacity is reached.
int draft_recipients_parse(const char* text, uint8_t kind, DraftRecipient* entries, int capacity) {
  if (text == nullptr || entries == nullptr || capacity <= 0) return 0;
  // At most DRAFT_LIST_TEXT_MAX bytes are read, so text beyond that is ignored.
  const std::string copy(text, strnlen(text, DRAFT_LIST_TEXT_MAX));
  int stored = 0;
  size_t start = 0;
  // start may equal the size, as after a trailing comma. That last token is empty and refused, and
  // the next start lies past the end.
  while (start <= copy.size() && stored < capacity) {
    size_t end = copy.find(',', start);
    if (end == std::string::npos) end = copy.size();
    DraftRecipient entry{};
    if (token_parse(copy.substr(start, end - start), &entry)) {
      entry.kind = kind;
      entries[stored++] = entry;
    }
    start = end + 1;
  }
  return stored;
}

InprocResult inproc_draft_save(const DraftSaveRequest* request, DraftSaveResult* result) {
  if (request == nullptr || result == nullptr) return INPROC_BAD_ARGUMENT;
  memset(result, 0, sizeof *result);
  EmailRecord draft{};
  platform_random_bytes(draft.email_id, sizeof draft.email_id);
  MailIdentity identity{};
  mail_identity_get_cached(&identity);
  // Without a usable cached identity the draft is still saved, with its sender fields left at
  // zero.
  if (identity.valid != 0 && identity.serial_number != 0 && identity.denomination <= kMaxClass) {
    draft.sender_sn = identity.serial_number;
    draft.sender_denomination = identity.denomination;
  }
  str_copy_trunc(draft.subject, request->subject != nullptr ? request->subject : "", DRAFT_SUBJECT_MAX + 1);
  // draft.body points into this string, so it has to stay alive and unchanged until draft_insert
  // returns.
  std::string body = request->body != nullptr ? request->body : "";
  draft.body = body.data();
  draft.body_length = body.size();
  const int64_t now = int64_t(time(nullptr));
  draft.received_timestamp = draft.sent_timestamp = now;
  draft.contact_count = recipients_into(request, draft.contacts);
  if (draft_insert(&draft) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
  // Filled only after the insert, so a failed save leaves the result zeroed.
  memcpy(result->draft_id, draft.email_id, sizeof result->draft_id);
  result->saved_at = now;
  return INPROC_OK;
}

InprocResult inproc_draft_update(const char* id, const DraftUpdateRequest* request) {
  if (request == nullptr) return INPROC_BAD_ARGUMENT;
  uint8_t guid[16];
  if (guid_text_parse_checked(id, guid) != INPROC_OK) return INPROC_BAD_ARGUMENT;
  // Given lists replace the recipients even when none parse; no lists keep them.
  EmailContactEntry contacts[DRAFT_RECIPIENTS_MAX] = {};
  const bool replace = request->to_list != nullptr || request->cc_list != nullptr;
  int count = 0;
  if (replace) {
    // An empty list text counts as given but stays null here, so it adds no recipients. To "" with
    // a null Cc therefore passes a contacts array with count 0, while two null lists pass a null
    // pointer.
    DraftSaveRequest lists{nullptr, nullptr, nullptr, nullptr};
    if (request->to_list != nullptr && request->to_list[0] != '\0') lists.to_list = request->to_list;
    if (request->cc_list != nullptr && request->cc_list[0] != '\0') lists.cc_list = request->cc_list;
    count = recipients_into(&lists, contacts);
  }
  const char* body = request->body;
  const CoreResult rc =
      draft_update_full(guid, request->subject, body, body != nullptr ? strlen(body) : 0, replace ? contacts : nullptr,
                        count, request->attachments, request->attachment_count);
  return store_answer(rc);
}

InprocResult inproc_draft_delete(const char* id) {
  uint8_t guid[16];
  if (guid_text_parse_lenient(id, guid) != INPROC_OK) return INPROC_BAD_ARGUMENT;
  return store_answer(draft_delete(guid));
}

InprocResult inproc_draft_list(int32_t limit, int32_t offset, DraftList* out) {
  if (out == nullptr) return INPROC_BAD_ARGUMENT;
  memset(out, 0, sizeof *out);
  // A limit of 0 or less takes the default, a larger one is capped, and a negative offset starts
  // at the first row.
  if (limit <= 0) limit = INPROC_DRAFT_LIST_DEFAULT;
  if (limit > INPROC_DRAFT_LIST_MAX) limit = INPROC_DRAFT_LIST_MAX;
  int count = 0, total = 0;
  if (drafts_list(limit, offset < 0 ? 0 : offset, &out->rows, &count, &total) != RESULT_SUCCESS) {
    memset(out, 0, sizeof *out);
    return INPROC_STORAGE_FAILED;
  }
  out->count = count;
  out->total = total;
  return INPROC_OK;
}

void inproc_draft_list_free(DraftList* list) {
  if (list == nullptr) return;
  // The release needs both rows and count, so the list is cleared only afterwards.
  email_list_free(list->rows, list->count);
  memset(list, 0, sizeof *list);
}
