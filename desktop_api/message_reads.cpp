/*
 * Serves the desktop's mail reads: pages of message rows, one message in full, and text search.
 * Each read passes the request rules before it touches the database, then copies the storage
 * layer's records into fixed-size structs of the caller and frees the records. The list, query and
 * search calls share rows_convert, and search then rewrites the correspondent column. get_message
 * fills its struct in steps whose order matters, since the document check may replace a body
 * copied earlier. Missing payment or receipt data leaves default values, while an attachment
 * failure fails the whole call.
 */
#include "desktop_api/message_reads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/platform.h"
#include "core/units.h"
#include "core/wire_codec.h"
#include "desktop_api/desktop_request_rules.h"
#include "desktop_api/facade_values.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/inproc_message.h"
#include "desktop_api/mailbox_text.h"
#include "kwix/kwix_outgoing.h"
#include "kwix/kwix_store.h"
#include "mail/emails.h"
#include "mail/received_tells.h"
#include "mail/send_bookkeeping.h"
#include "mail/send_receipt.h"
#include "mail/tell_payments.h"

namespace {

constexpr int kSentFolder = 1;
constexpr int kDraftsFolder = 2;
// Search prints senders of this class or above as a bare serial, without the class word.
constexpr int kEpicClass = 5;

// A limit outside 1..capacity becomes the capacity: with room for 8 rows, limits of 0, -3 and 50
// all give 8, while 5 stays 5. The database is therefore not asked for more rows than the caller
// can hold.
int32_t limit_within(int32_t limit, int32_t capacity) { return limit >= 1 && limit <= capacity ? limit : capacity; }

uint32_t fee_tk(int64_t units) { return units > 0 ? uint32_t(units / int64_t(UNITS_PER_TK)) : 0; }

// Sent and Drafts show the first To recipient; everything else the sender.
void correspondent_of(const EmailRecord* m, char* out, size_t size) {
  if (m->folder == kSentFolder || m->folder == kDraftsFolder) {
    // The stored count is capped at the array size, so a larger value cannot lead the loop past
    // the contacts.
    const int count = m->contact_count < EMAIL_MAX_CONTACTS ? m->contact_count : EMAIL_MAX_CONTACTS;
    for (int i = 0; i < count; i++) {
      if (m->contacts[i].user_type != EMAIL_CONTACT_TO) continue;
      mailbox_address_text(out, size, m->contacts[i].serial_number, m->contacts[i].denomination);
      return;
    }
  }
  // Also reached by a Sent or Draft message that has no To contact, for example a draft not yet
  // addressed.
  mailbox_address_text(out, size, m->sender_sn, m->sender_denomination);
}

// Zeroing the row first leaves no bytes of an earlier page in a reused buffer. The texts are
// copied into the row, so it stays valid after the record is freed.
void summary_from(const EmailRecord* m, ApiMessageSummary* s) {
  memset(s, 0, sizeof *s);
  memcpy(s->guid, m->email_id, sizeof s->guid);
  text_copy_bounded(s->subject, sizeof s->subject, m->subject);
  // The body goes by pointer and length; a null body counts as length 0, whatever the record's
  // length says.
  bytes_copy_bounded(s->preview, sizeof s->preview, m->body, m->body != nullptr ? size_t(m->body_length) : 0);
  correspondent_of(m, s->correspondent, sizeof s->correspondent);
  s->is_read = m->is_read ? 1 : 0;
  s->is_starred = m->is_starred ? 1 : 0;
  s->folder = m->folder;
  s->received_time = m->received_timestamp;
  s->trashed_time = m->trashed_at;
  s->sent_time = m->sent_timestamp;
  s->attachment_count = uint32_t(m->attachment_count);
  s->inbox_fee_tk = fee_tk(m->inbox_fee_units);
}

// Copies the smaller of got and capacity and reports that number. The records stay with the
// caller, who must free them afterwards with the full got, not with the count written here.
void rows_convert(const EmailRecord* rows, int got, ApiMessageSummary* out, int32_t capacity, int32_t* count) {
  const int n = got < capacity ? got : capacity;
  for (int i = 0; i < n; i++) summary_from(&rows[i], &out[i]);
  *count = n;
}

// Opens the stored document and reads its first bytes: a body sealed with a
// secret this client cannot open hides the path and replaces the body.
void document_facts(ApiMessageDetail* out) {
  if (kwix_document_path(out->guid, out->document_path, sizeof out->document_path) != 1) {
    // An empty path tells the caller that there is no document to open; a document that is listed
    // but cannot be opened ends the same way below.
    out->document_path[0] = '\0';
    return;
  }
  const int fd = open(out->document_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out->document_path[0] = '\0';
    return;
  }
  // The peek buffer is 64 KB, so it lives on the heap rather than the stack.
  std::unique_ptr<uint8_t[]> head(new (std::nothrow) uint8_t[API_DOCUMENT_PEEK_BYTES]);
  ssize_t got = head ? read(fd, head.get(), API_DOCUMENT_PEEK_BYTES) : -1;
  close(fd);
  if (got > 0 && kwix_has_shared_secret(head.get(), size_t(got)) == 1) {
    out->document_path[0] = '\0';
    text_copy_bounded(out->body, sizeof out->body, API_SEALED_BODY_TEXT);
  }
}

// Fills the attachment array or fails the whole read. Once the list call has succeeded the list is
// owned here, so both the refusal and the normal end must free it.
DesktopApiCode attachments_fill(const char* id, ApiMessageDetail* out, DesktopApiResult* result) {
  AttachmentInfoList list{};
  const InprocResult rc = inproc_attachment_list(id, &list);
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "get message failed");
  // Too many attachments are refused, not cut: 32 fill the array exactly, and 33 return the limit
  // text. This check also keeps the loop below inside the array.
  if (list.count > API_MAX_ATTACHMENTS) {
    inproc_attachment_list_free(&list);
    return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, API_TOO_MANY_ATTACHMENTS_TEXT);
  }
  for (int i = 0; i < list.count; i++) {
    ApiAttachmentInfo* a = &out->attachments[i];
    a->attachment_id = list.entries[i].attachment_id;
    text_copy_bounded(a->name, sizeof a->name, list.entries[i].name);
    a->size = list.entries[i].size;
    a->risky = list.entries[i].executable;
    text_copy_bounded(a->stored_path, sizeof a->stored_path, list.entries[i].stored_path);
  }
  out->attachment_count = uint32_t(list.count);
  inproc_attachment_list_free(&list);
  return DESKTOP_API_OK;
}

void payment_facts(ApiMessageDetail* out) {
  // The unknown markers go in before the first return, so a message without a payment record shows
  // -1 and 255 rather than the zeros left by the caller's memset, which would read as real values.
  out->payment_amount = -1;
  out->payment_purpose = 255;
  uint8_t locker[TELL_LOCKER_CODE_SIZE] = {};
  int32_t status = 0;
  if (tell_get_payment_status(out->guid, locker, &status) != RESULT_SUCCESS) return;
  out->has_payment = guid_is_set(locker) ? 1 : 0;
  out->payment_status = uint32_t(status);
  // The status alone decides this: claimed and refunded are the two final states that leave
  // nothing to claim.
  out->claimable = status != TELL_PAYMENT_CLAIMED && status != TELL_PAYMENT_REFUNDED ? 1 : 0;
  guid_printable(locker, out->locker_code);
  TellRecord tell{};
  // The purpose comes from a second lookup; if that fails, 255 stays and the payment facts already
  // filled are kept.
  if (tell_get_by_guid(out->guid, &tell) == RESULT_SUCCESS) out->payment_purpose = tell.purpose;
}

// The receipt of a Sent message: what the servers still hold and until when.
void sent_object_facts(ApiMessageDetail* out) {
  const InprocPaths* paths = inproc_paths();
  // Without a mail wallet path there is no place to load a receipt from, so the zeros from the
  // caller stand. A missing receipt ends the same way and is not an error of the read.
  if (paths->mail_wallet[0] == '\0') return;
  std::unique_ptr<SendReceipt> receipt(new (std::nothrow) SendReceipt());
  if (!receipt || ombrix_receipt_load(paths->mail_wallet, out->guid, receipt.get()) != RESULT_SUCCESS) return;
  // Both loops stop at the array sizes as well as at the stored counts, so a receipt with too
  // large a count is not read past its arrays.
  for (int f = 0; f < receipt->file_count && f < RECEIPT_MAX_FILES; f++) {
    const SendReceiptFile& file = receipt->files[f];
    for (int s = 0; s < file.stripe_count && s < RECEIPT_MAX_STRIPES; s++) {
      const SendReceiptStripe& stripe = file.stripes[s];
      // Only stripes that were stored and carry an operation id count as server objects.
      if (stripe.ok == 0 || !guid_is_set(stripe.operation_id)) continue;
      out->object_count++;
      out->objects_stored = 1;
      // Keeps the earliest positive expiry, with 0 meaning none yet. Expiries 0, 500, 300 and 400
      // give 500, then 300, and stay at 300; the stripe with 0 still counts as an object.
      if (stripe.expires_at > 0 && (out->objects_expire == 0 || stripe.expires_at < out->objects_expire)) {
        out->objects_expire = stripe.expires_at;
      }
    }
  }
}

}  // namespace

void desktop_api_message_query_init(ApiMessageQuery* query) {
  if (query == nullptr) return;
  memset(query, 0, sizeof *query);
  query->limit = 50;
  // The filters need -1 because 0 means exclude: a query that was only zeroed would ask for
  // unread, unstarred, unpaid mail. The folder stays 0 from the memset.
  query->read = query->starred = query->has_attachments = query->known_sender = query->paid = -1;
}

DesktopApiCode list_messages(DesktopApiContext* ctx, int32_t folder, int32_t limit, int32_t offset,
                             ApiMessageSummary* rows, int32_t capacity, int32_t* count, DesktopApiResult* result) {
  const DesktopRequestRule rule{"list_messages args", DESKTOP_REQUEST_LIST, nullptr, nullptr, 0};
  DesktopApiCode code = 0;
  const bool args_ok = rows != nullptr && count != nullptr && capacity > 0;
  // Set before admission, so a refusal or the empty answer of a closed database leaves a count of
  // 0 and not an old value.
  if (args_ok) *count = 0;
  if (!desktop_request_admit(ctx, &rule, args_ok, result, &code)) return code;
  // Any folder outside 0..5 falls back to 0, so 9 lists the Inbox. The -1 that query_messages
  // passes on is not a special value here.
  if (folder < 0 || folder > 5) folder = 0;
  EmailRecord* got = nullptr;
  int n = 0;
  if (ombrix_db_email_list(folder, limit_within(limit, capacity), offset < 0 ? 0 : offset, &got, &n) !=
      RESULT_SUCCESS) {
    return desktop_api_result_set(result, DESKTOP_API_FAILED, "ombrix_db_email_list failed");
  }
  rows_convert(got, n, rows, capacity, count);
  email_list_free(got, n);
  return DESKTOP_API_OK;
}

// The filtered counterpart of list_messages. Paging values are bounded here, while the folder,
// sort and filter values go through unchanged and the database call judges them.
DesktopApiCode query_messages(DesktopApiContext* ctx, const ApiMessageQuery* query, ApiMessageSummary* rows,
                              int32_t capacity, int32_t* count, int32_t* total, DesktopApiResult* result) {
  const DesktopRequestRule rule{"query_messages args", DESKTOP_REQUEST_LIST, nullptr, nullptr, 0};
  DesktopApiCode code = 0;
  const bool args_ok = query != nullptr && rows != nullptr && count != nullptr && capacity > 0;
  if (args_ok) *count = 0;
  if (args_ok && total != nullptr) *total = 0;
  if (!desktop_request_admit(ctx, &rule, args_ok, result, &code)) return code;
  EmailQuery q;
  email_query_init(&q);
  q.folder = query->folder;
  q.limit = limit_within(query->limit, capacity);
  q.offset = query->offset < 0 ? 0 : query->offset;
  q.sort_key = query->sort_key;
  q.sort_direction = query->direction;
  q.unread_first = query->unread_first;
  q.read = query->read;
  q.starred = query->starred;
  q.has_attachments = query->has_attachments;
  q.known_sender = query->known_sender;
  q.paid = query->paid;
  // An empty search text becomes null, so no text match is asked for.
  q.match = query->text != nullptr && query->text[0] != '\0' ? query->text : nullptr;
  EmailRecord* got = nullptr;
  int n = 0;
  int matches = 0;
  const CoreResult rc = ombrix_db_email_query(&q, &got, &n, &matches);
  // A query the database layer rejects, such as a text with an unbalanced quote, is the caller's
  // mistake and gets its own code, apart from a failed read.
  if (rc == RESULT_INVALID_PARAM) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "invalid mail query");
  if (rc != RESULT_SUCCESS) return desktop_api_result_set(result, DESKTOP_API_FAILED, "ombrix_db_email_query failed");
  rows_convert(got, n, rows, capacity, count);
  // The total is the match count reported by the query, not the number of rows copied, so a caller
  // can page with it.
  if (total != nullptr) *total = matches;
  email_list_free(got, n);
  return DESKTOP_API_OK;
}

DesktopApiCode get_message(DesktopApiContext* ctx, const uint8_t guid[16], ApiMessageDetail* out,
                           DesktopApiResult* result) {
  const DesktopRequestRule rule{"get_message args", DESKTOP_REQUEST_NEEDS_DB, nullptr, nullptr, 0};
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, guid != nullptr && out != nullptr, result, &code)) return code;
  memset(out, 0, sizeof *out);
  char id[33];
  // 16 bytes make 32 hex digits, and the 33rd place holds the terminator.
  hex_encode_lower(guid, 16, id);
  EmailRecord m{};
  const InprocResult rc = inproc_message_get(id, &m);
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "get message failed");
  memcpy(out->guid, m.email_id, sizeof out->guid);
  text_copy_bounded(out->subject, sizeof out->subject, m.subject);
  bytes_copy_bounded(out->body, sizeof out->body, m.body, m.body != nullptr ? size_t(m.body_length) : 0);
  // Must follow the body copy: for a sealed document it overwrites the body with the notice, which
  // a later copy would undo. It also needs the guid already set in the output.
  document_facts(out);
  mailbox_address_text(out->sender, sizeof out->sender, m.sender_sn, m.sender_denomination);
  recipient_list_to(out->to_list, sizeof out->to_list, &m);
  recipient_list_cc(out->cc_list, sizeof out->cc_list, &m);
  out->is_read = m.is_read ? 1 : 0;
  out->is_starred = m.is_starred ? 1 : 0;
  out->folder = m.folder;
  out->received_time = m.received_timestamp;
  out->inbox_fee_tk = fee_tk(m.inbox_fee_units);
  // Kept aside because the record is freed on the next line and the folder is needed again below.
  const int folder = m.folder;
  inproc_message_free(&m);
  // A failure here comes after most of the struct has been filled, so callers must go by the
  // returned code and not by the contents.
  if ((code = attachments_fill(id, out, result)) != DESKTOP_API_OK) return code;
  payment_facts(out);
  if (folder == kSentFolder) {
    sent_object_facts(out);
    // Those that fit: a long list is cut, not dropped.
    send_refused_recipients(out->guid, nullptr, 0, out->not_reached, sizeof out->not_reached);
  }
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_messages_search(DesktopApiContext* ctx, const char* text, int32_t limit,
                                           ApiMessageSummary* rows, int32_t capacity, int32_t* count,
                                           DesktopApiResult* result) {
  // Search checks its own arguments so that an empty text is refused even when the database is
  // closed. A locked context skips this block and gets the locked answer from the admission below,
  // even with null arguments.
  if (ctx == nullptr || !desktop_request_locked(ctx, false)) {
    desktop_api_result_clear(result);
    if (ctx == nullptr || text == nullptr || rows == nullptr || count == nullptr || capacity <= 0) {
      return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "search messages args");
    }
    *count = 0;
    // An empty text is refused before the database is looked at.
    if (text[0] == '\0') return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "search query is empty");
  }
  const DesktopRequestRule rule{"search messages args", DESKTOP_REQUEST_LIST, nullptr, nullptr, 0};
  DesktopApiCode code = 0;
  // The argument flag is simply true: the block above has already refused bad arguments, and in
  // the locked case admission returns before they are used.
  if (!desktop_request_admit(ctx, &rule, true, result, &code)) return code;
  EmailRecord* got = nullptr;
  int n = 0;
  if (email_search(text, limit_within(limit, capacity), &got, &n) != RESULT_SUCCESS) {
    return desktop_api_result_set(result, DESKTOP_API_FAILED, "message search failed");
  }
  rows_convert(got, n, rows, capacity, count);
  // Search rows always name the sender, and an epic sender by number only.
  for (int i = 0; i < *count; i++) {
    // Replaces what rows_convert wrote, which for a Sent message is the first recipient. The
    // records and rows share an index, and the records must still be alive here.
    char* out = rows[i].correspondent;
    // Serial 300 of class 2 reads 1.44@kilo, while serial 5 of class 5 reads just 5.
    if (got[i].sender_denomination < kEpicClass) {
      mailbox_address_text(out, sizeof rows[i].correspondent, got[i].sender_sn, got[i].sender_denomination);
    } else {
      snprintf(out, sizeof rows[i].correspondent, "%u", got[i].sender_sn);
    }
  }
  email_list_free(got, n);
  return DESKTOP_API_OK;
}
