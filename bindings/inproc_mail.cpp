// The in-process adapters of the mail side of the table: identity, folder
// counts, message lists and search, one message, attachment download,
// message actions, notifications, the receive pass, sending with its coin
// payment, task status, the durable send controls and drafts. Each checks
// its pointers (CORE_CODE_REFUSED), empties its outputs, calls one facade
// request and turns its answer into the GUI's record and code; a failure
// leaves its text in the state's last error.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bindings/binding_convert.h"
#include "bindings/gui_helpers.h"
#include "bindings/inproc_adapters.h"
#include "bindings/inproc_binding.h"
#include "bindings/inproc_state.h"
#include "core/platform.h"
#include "core/result.h"
#include "core/wire_codec.h"
#include "desktop_api/desktop_send_task.h"
#include "desktop_api/draft_requests.h"
#include "desktop_api/mail_actions.h"
#include "desktop_api/message_reads.h"
#include "desktop_api/notification_requests.h"
#include "desktop_api/payment_requests.h"
#include "desktop_api/status_requests.h"
#include "desktop_api/transfer_requests.h"
#include "desktop_api/update_requests.h"
#include "mail/drafts.h"
#include "mail/dsend_controls.h"
#include "mail/dsend_queue.h"
#include "mail/emails.h"
#include "mail/parent_jobs.h"
#include "mail/send_bookkeeping.h"

namespace {

// The smallest payment that is sent. Exactly 500 passes; an amount above 0 but below it is refused
// before anything is sent.
constexpr double kPaymentMinTk = 500.0;
// Used when the form gives neither days nor usable weeks.
constexpr int32_t kDefaultStorageDays = 30;
constexpr int32_t kCompressionMode = 2;
// The limits of one receive pass, in time and in messages, so that a single call from the GUI does
// not have to empty a full mailbox.
constexpr int32_t kSyncBudgetMs = 5000;
constexpr int32_t kSyncMaxMessages = 10;
// Drafts fetched per listing while searching for one. A listing that returns fewer marks the end
// of the search.
constexpr int32_t kDraftPage = 200;
constexpr size_t kPayeeMax = 255;
// Names taken between choosing a download path and writing it: the first
// try and at most three more under the next free name.
constexpr int kDownloadNameTries = 4;

#define TEXT_NOTHING_TO_SEND "Nothing to send"
#define TEXT_PAYMENT_MINIMUM "Payment must be at least 500 TK"
#define TEXT_CANCELLED "Cancelled"
#define TEXT_NOT_ABSOLUTE "download folder must be an absolute path"
#define TEXT_NO_FREE_NAME "no free file name in the download folder"
#define TEXT_NO_TRANSPORT "network transport is unavailable"

// Accepts a null state and then answers a null desktop, so the facade or the caller decides what a
// missing core means.
DesktopApiContext* desktop_of(void* state) { return state ? inproc_state_of(state)->desktop : nullptr; }

void text_clear(char* text, size_t size) {
  if (text && size) text[0] = '\0';
}
// A missing buffer counts as empty. Callers use this after a facade call to see whether the facade
// already wrote a text of its own, which must then be kept.
bool text_empty(const char* text, size_t size) { return !text || !size || text[0] == '\0'; }

// The failure's text into last_error and, where given, the slot's text.
void fail_text(InprocState* st, const char* message, char* text, size_t size) {
  inproc_set_last_error(st, message);
  core_text_set(text, size, message);
}

// A send's answer, after the payment's line when a payment went first:
// "<payment>; <lead><message>".
void send_text_set(char* text, size_t size, const char* payment_line, const char* lead, const char* message) {
  if (!text || !size) return;
  // The lead appears only behind a payment's line. The same mail failure reads "Payment sent; mail
  // failed: no route" after a payment and plain "no route" without one.
  if (payment_line)
    snprintf(text, size, "%s; %s%s", payment_line, lead, message);
  else
    str_copy_bounded(text, size, message);
}

// The rule of most adapters: the facade's NOT_FOUND is NOT_FOUND, a refusal
// is REFUSED where the slot passes it on, anything else FAILED.
CoreCode code_from(DesktopApiCode code, bool refusals) { return inproc_code_of(code, refusals, true); }

// Sixteen bytes give 32 digits and a terminator, which is why the array has 33 places.
void guid_hex(const uint8_t guid[16], char out[33]) { hex_encode_lower(guid, 16, out); }

// ---------------------------------------------------------------------------
// Message rows

void row_from_summary(InprocState* st, const ApiMessageSummary& s, int64_t now, MessageRow* row) {
  // The GUI knows a message only by this 64-bit id, which is derived from the 16-byte guid. The
  // last step of this function stores the pair, so that later calls can get back from the id to
  // the guid.
  row->id = inproc_message_id_of(s.guid);
  str_copy_bounded(row->subject, sizeof row->subject, s.subject);
  str_copy_bounded(row->body_preview, sizeof row->body_preview, s.preview);
  str_copy_bounded(row->display_address, sizeof row->display_address, s.correspondent);
  str_copy_bounded(row->sender_address, sizeof row->sender_address, s.correspondent);
  msg_time_label_format(s.received_time, now, row->time_label, sizeof row->time_label);
  // The trash is ordered by when a message was thrown away, other folders by when it was received.
  row->sort_time = s.folder == CORE_FOLDER_TRASH ? s.trashed_time : s.received_time;
  // A message without a sent time shows its received time instead, so this field does not carry a
  // meaningless 0 or negative value to the GUI.
  row->sent_time = s.sent_time > 0 ? s.sent_time : s.received_time;
  row->unread = s.is_read ? 0 : 1;
  row->starred = s.is_starred ? 1 : 0;
  row->has_attachments = s.attachment_count > 0 ? 1 : 0;
  // The fee is unsigned in the core and signed in the row. Without the cap, a value above
  // INT32_MAX would turn negative in the cast.
  row->inbox_fee = int32_t(std::min<uint32_t>(s.inbox_fee_tk, INT32_MAX));
  row->gui_folder = gui_folder_from_core(s.folder);
  // A draft opens in the compose window, not the read view.
  row->draft = s.folder == CORE_FOLDER_DRAFTS ? 1 : 0;
  // Without this the row could be shown but not opened, moved or downloaded, as those slots look
  // the id up first.
  inproc_remember_message_id(st, row->id, s.guid);
}

// Room for one page (at most 64) of facade rows and how many the facade
// filled; `rows` is null when memory runs out.
template <typename Row>
struct Page {
  // The rows are created zeroed. `capacity` must stay declared before `rows`, because members are
  // initialised in the order of their declaration and the array's size is read from it. The
  // allocation does not throw, so each user of a page checks `rows` before the facade is called.
  explicit Page(int32_t max)
      : capacity(std::min<int32_t>(max, CORE_MESSAGE_ROWS_MAX)), rows(new (std::nothrow) Row[capacity]()) {}
  int32_t capacity;
  std::unique_ptr<Row[]> rows;
  int32_t got = 0;
  // What the facade filled, never more than the room.
  int32_t filled() const { return std::min(got, capacity); }
};

// A failed list request: the facade's message, or `fallback`, into last_error.
CoreCode list_failed(void* state, const DesktopApiResult& result, const char* fallback, CoreCode code) {
  return inproc_fail(inproc_state_of(state), result, fallback, nullptr, 0, code);
}

CoreCode rows_out(void* state, const Page<ApiMessageSummary>& page, MessageRow* rows, int32_t* count) {
  // The clock is read once for the whole page, so that all its time labels are relative to the
  // same moment.
  const int64_t now = int64_t(time(nullptr));
  const int32_t got = page.filled();
  for (int32_t i = 0; i < got; i++) row_from_summary(inproc_state_of(state), page.rows[i], now, &rows[i]);
  *count = got;
  return CORE_CODE_DONE;
}

// Shared by the plain and the sorted list. The facade fills a temporary page, which is turned into
// the caller's rows only once the request has succeeded. A page holds at most 64 messages however
// large the caller's array is, so a longer folder is read with growing offsets.
CoreCode list_page(void* state, int32_t folder, int32_t offset, MessageRow* rows, int32_t max, int32_t* count) {
  if (!inproc_list_begin(rows, max, count)) return CORE_CODE_REFUSED;
  Page<ApiMessageSummary> page(max);
  if (!page.rows) return CORE_CODE_NO_MEMORY;
  DesktopApiResult result{};
  // The page's capacity is passed both as the number of messages wanted and as the room available.
  // A negative offset is treated as 0.
  const DesktopApiCode code = list_messages(desktop_of(state), gui_folder_to_core(folder), page.capacity,
                                            std::max(offset, 0), page.rows.get(), page.capacity, &page.got, &result);
  if (code != DESKTOP_API_OK) return list_failed(state, result, "list messages failed", code_from(code, false));
  return rows_out(state, page, rows, count);
}

// ---------------------------------------------------------------------------
// 2, 3, 4, 5, 6, 51: identity, folders, lists

CoreCode identity_get(void* state, IdentityInfo* out) {
  if (!out) return CORE_CODE_REFUSED;
  // The record is cleared before the core is asked, so a failure does not leave an earlier address
  // in it.
  memset(out, 0, sizeof *out);
  InprocState* st = inproc_state_of(state);
  ApiIdentityStatus status{};
  DesktopApiResult result{};
  const DesktopApiCode code = desktop_api_identity_status(desktop_of(state), &status, &result);
  if (code != DESKTOP_API_OK) {
    inproc_set_last_error(st, inproc_message_or(result, "identity status failed"));
    return code_from(code, false);
  }
  // An identity the core has not confirmed is reported as none: the address field carries the
  // fixed text for display and the code tells the caller that it is not an address.
  if (!status.confirmed) {
    str_copy_bounded(out->address, sizeof out->address, CORE_TEXT_NO_IDENTITY);
    inproc_set_last_error(st, CORE_TEXT_NO_IDENTITY);
    return CORE_CODE_NOT_FOUND;
  }
  str_copy_bounded(out->address, sizeof out->address, status.address);
  // The core counts classes from 0 and the GUI from 1, so class 2 becomes code 3. Anything above 4
  // becomes CORE_CLASS_NONE.
  out->class_code = status.klass <= 4 ? int32_t(status.klass) + 1 : CORE_CLASS_NONE;
  return CORE_CODE_DONE;
}

CoreCode folder_counts(void* state, FolderCountRow* rows, int32_t max, int32_t* count) {
  if (!inproc_list_begin(rows, max, count)) return CORE_CODE_REFUSED;
  FolderCounts counts{};
  DesktopApiResult result{};
  const DesktopApiCode code = desktop_api_folder_counts(desktop_of(state), &counts, &result);
  if (code != DESKTOP_API_OK) {
    inproc_set_last_error(inproc_state_of(state), inproc_message_or(result, "folder counts failed"));
    return code_from(code, false);
  }
  // Row i describes GUI folder i, so a caller with room for fewer rows gets the first folders
  // only.
  const int32_t n = std::min<int32_t>(max, CORE_FOLDER_ROWS_MAX);
  for (int32_t i = 0; i < n; i++) {
    const char* name = gui_folder_name(i);
    // The GUI and the core number their folders differently. The counts are stored in pairs under
    // the core's number: for core folder 3, element 6 holds the total and element 7 the unread
    // messages.
    const int32_t core = gui_folder_to_core(i);
    rows[i].kind = i;
    str_copy_bounded(rows[i].name, sizeof rows[i].name, name[0] != '\0' ? name : "Folder");
    rows[i].total = counts.counts[core * 2];
    rows[i].unread = counts.counts[core * 2 + 1];
  }
  *count = n;
  return CORE_CODE_DONE;
}

CoreCode messages_list(void* state, int32_t folder, MessageRow* rows, int32_t max, int32_t* count) {
  // The same as the sorted list at offset 0.
  return list_page(state, folder, 0, rows, max, count);
}

// The store lists in its own order; the sort code is a request it may ignore.
CoreCode messages_list_sorted(void* state, int32_t folder, int32_t offset, int32_t, MessageRow* rows, int32_t max,
                              int32_t* count) {
  return list_page(state, folder, offset, rows, max, count);
}

// MessageFilter's 0 any / 1 require / 2 exclude as the query's -1 / 1 / 0.
int32_t tri_state(uint8_t value) { return value == 1 ? 1 : value == 2 ? 0 : -1; }

CoreCode messages_query(void* state, int32_t folder, int32_t offset, const MessageFilter* filter, const char* search,
                        MessageRow* rows, int32_t max, int32_t* count, int32_t* total) {
  // -1 stands for an unknown total and is set before any check, so it remains when the call is
  // refused or fails.
  if (total) *total = -1;
  if (!filter || !inproc_list_begin(rows, max, count)) return CORE_CODE_REFUSED;
  Page<ApiMessageSummary> page(max);
  if (!page.rows) return CORE_CODE_NO_MEMORY;
  ApiMessageQuery query;
  // The query starts from the facade's own defaults, and the fields below replace those the filter
  // decides.
  desktop_api_message_query_init(&query);
  query.folder = gui_folder_to_core(folder);
  query.limit = page.capacity;
  query.offset = std::max(offset, 0);
  // Sort codes 1 to 3 are passed on. Any other value falls back to 0, so an unknown code from the
  // GUI does not reach the query.
  query.sort_key = filter->sort >= 1 && filter->sort <= 3 ? filter->sort : 0;
  query.direction = filter->direction == 1 ? 1 : 0;
  query.unread_first = filter->unread_first;
  // Read filter 1 asks for unread messages: "read" must not hold.
  query.read = filter->read == 1 ? 0 : filter->read == 2 ? 1 : -1;
  query.starred = tri_state(filter->starred);
  query.has_attachments = tri_state(filter->has_attachments);
  query.known_sender = tri_state(filter->from_contact);
  query.paid = tri_state(filter->has_fee);
  // A null search and an empty one are the same here, so the filters can be used without any text.
  // The pointer must stay valid until the query returns.
  query.text = search && search[0] != '\0' ? search : "";
  int32_t matching = 0;
  DesktopApiResult result{};
  const DesktopApiCode code =
      query_messages(desktop_of(state), &query, page.rows.get(), page.capacity, &page.got, &matching, &result);
  if (code != DESKTOP_API_OK) return list_failed(state, result, "search failed", code_from(code, false));
  // `total` is the facade's number of matches, while `count` is what fits this page. It is written
  // only after the query has succeeded.
  if (total) *total = matching;
  return rows_out(state, page, rows, count);
}

CoreCode messages_search(void* state, const char* text, MessageRow* rows, int32_t max, int32_t* count) {
  // Unlike in the filtered query, a null text is refused here; an empty one is passed on for the
  // facade to judge.
  if (!text || !inproc_list_begin(rows, max, count)) return CORE_CODE_REFUSED;
  Page<ApiMessageSummary> page(max);
  if (!page.rows) return CORE_CODE_NO_MEMORY;
  DesktopApiResult result{};
  const DesktopApiCode code = desktop_api_messages_search(desktop_of(state), text, page.capacity, page.rows.get(),
                                                          page.capacity, &page.got, &result);
  // A refusal of the search text is passed on as CORE_CODE_REFUSED, while "not found" becomes a
  // plain failure, since a search names no single message.
  if (code != DESKTOP_API_OK) return list_failed(state, result, "search failed", inproc_code_of(code, true, false));
  return rows_out(state, page, rows, count);
}

// ---------------------------------------------------------------------------
// 17, 18: one message and its attachments

void payment_line(const ApiMessageDetail& d, char* line, size_t size) {
  // Where there is neither a payment nor a fee, the line is left untouched. The caller must
  // therefore hand over a cleared field, as message_get does.
  if (!d.has_payment) {
    if (d.inbox_fee_tk > 0) snprintf(line, size, "Fee paid %d TK", int32_t(std::min<uint32_t>(d.inbox_fee_tk, INT32_MAX)));
    return;
  }
  // A negative amount means that the value is not known, so the text names only the state. Being
  // claimable is tested before the status in both branches and therefore wins over it.
  if (d.payment_amount < 0) {
    const char* text = d.claimable ? "Payment unclaimed"
                       : d.payment_status == 1 ? "Payment claimed"
                       : d.payment_status == 3 ? "Payment refunded"
                                               : "Payment attached";
    str_copy_bounded(line, size, text);
    return;
  }
  // The amount is at most 63 characters and the longest wording adds 17, so the 128 bytes of
  // `full` hold any line built here. Shortening happens once, at the end.
  char number[48];
  char amount[64];
  tk_format_units(number, sizeof number, d.payment_amount);
  snprintf(amount, sizeof amount, "%s TK", number);
  // Built whole, then cut to the caller's field.
  char full[128];
  if (d.claimable)
    snprintf(full, sizeof full, "Payment %s unclaimed", amount);
  else if (d.payment_status == 1)
    snprintf(full, sizeof full, "Payment claimed %s", amount);
  else if (d.payment_status == 3)
    snprintf(full, sizeof full, "Payment refunded %s", amount);
  else
    snprintf(full, sizeof full, "Payment %s", amount);
  str_copy_trunc(line, full, size);
}

void storage_line(int64_t until, char* line, size_t size) {
  // Without an expiry time the line keeps its cleared content, and the GUI has nothing to show.
  if (until <= 0) return;
  const time_t t = time_t(until);
  struct tm local{};
  // When strftime returns 0 the buffer's content is undefined, so the line is emptied explicitly.
  // The date is given in the computer's local time zone.
  if (!localtime_r(&t, &local) || strftime(line, size, "Stored until %b %d, %Y", &local) == 0) line[0] = '\0';
}

void attachment_row(const ApiAttachmentInfo& a, AttachmentRow* row) {
  str_copy_bounded(row->name, sizeof row->name, a.name);
  row->attachment_id = a.attachment_id;
  row->size_bytes = a.size;
  row->dangerous = a.risky ? 1 : 0;
  str_copy_bounded(row->file_path, sizeof row->file_path, a.stored_path);
  char size[48];
  byte_size_format(a.size, size, sizeof size);
  // A risky attachment is marked twice: in `dangerous` for the program's logic and as "| flagged"
  // behind the size for the reader.
  snprintf(row->size, sizeof row->size, "%s%s", size, a.risky ? " | flagged" : "");
  row->progress = 100;
}

CoreCode message_get(void* state, uint64_t message_id, MessageDetail* out) {
  if (!out) return CORE_CODE_REFUSED;
  // Cleared first, so each early return leaves an empty record, and fields that are set only under
  // a condition start out empty.
  memset(out, 0, sizeof *out);
  InprocState* st = inproc_state_of(state);
  uint8_t guid[16];
  // Only ids that a list, a search or a saved draft has remembered are known. An id from elsewhere
  // ends here without a request to the core.
  if (!inproc_lookup_message_id(st, message_id, guid)) return CORE_CODE_NOT_FOUND;
  auto detail = std::unique_ptr<ApiMessageDetail>(new (std::nothrow) ApiMessageDetail());
  if (!detail) return CORE_CODE_NO_MEMORY;
  DesktopApiResult result{};
  const DesktopApiCode code = get_message(desktop_of(state), guid, detail.get(), &result);
  if (code != DESKTOP_API_OK) {
    inproc_set_last_error(st, inproc_message_or(result, "read message failed"));
    return code_from(code, false);
  }
  const ApiMessageDetail& d = *detail;
  out->id = message_id;
  str_copy_bounded(out->document_path, sizeof out->document_path, d.document_path);
  str_copy_bounded(out->subject, sizeof out->subject, d.subject);
  str_copy_bounded(out->body, sizeof out->body, d.body);
  str_copy_bounded(out->from, sizeof out->from, d.sender);
  str_copy_bounded(out->sender_address, sizeof out->sender_address, d.sender);
  str_copy_bounded(out->to, sizeof out->to, d.to_list);
  str_copy_bounded(out->cc, sizeof out->cc, d.cc_list);
  msg_time_label_format(d.received_time, int64_t(time(nullptr)), out->time_label, sizeof out->time_label);
  // The field stays empty for a message that has been read.
  if (!d.is_read) str_copy_bounded(out->read_state, sizeof out->read_state, "Unread");
  payment_line(d, out->payment_line, sizeof out->payment_line);
  storage_line(d.objects_expire, out->storage_line, sizeof out->storage_line);
  // A Sent message someone never got says so where its storage would show.
  if (d.not_reached[0] != '\0')
    str_copy_bounded(out->storage_line, sizeof out->storage_line, (std::string("Not reached: ") + d.not_reached).c_str());
  out->core_flags = d.is_starred ? 1 : 0;
  out->has_payment = d.has_payment ? 1 : 0;
  out->payment_state = int32_t(d.payment_status);
  // Only a message that carries a payment has one to claim or reject.
  out->unclaimed = d.has_payment && d.claimable ? 1 : 0;
  out->has_server_objects = d.objects_stored ? 1 : 0;
  // The cap also bounds the loop below, so a larger count reported by the core cannot run past the
  // attachment arrays.
  out->attachment_count = int32_t(std::min<uint32_t>(d.attachment_count, CORE_MAX_ATTACHMENTS));
  for (int32_t i = 0; i < out->attachment_count; i++) attachment_row(d.attachments[i], &out->attachments[i]);
  return CORE_CODE_DONE;
}

// Anything under the name, a dangling link included.
bool path_taken(const char* path) { return platform_path_exists(path) || os_is_symlink(path); }

// The GUI's progress function behind the facade's poll callback.
struct ProgressBridge {
  CoreAttachmentProgressFn fn;
  void* user;
};

// Passes the facade's progress on to the GUI and hands the GUI's answer back unchanged, which is
// how the GUI can stop a running download. Both byte counts are capped because the GUI's function
// takes signed numbers. The fourth argument has no counterpart there and is dropped.
int progress_bridge(void* user, uint64_t done, uint64_t total, uint64_t) {
  const ProgressBridge* bridge = static_cast<const ProgressBridge*>(user);
  return bridge->fn(bridge->user, int64_t(std::min<uint64_t>(done, INT64_MAX)),
                    int64_t(std::min<uint64_t>(total, INT64_MAX)));
}

CoreCode attachment_download(void* state, uint64_t message_id, int64_t attachment_id, const char* file_name,
                             const char* folder, CoreAttachmentProgressFn progress, void* progress_user, char* path,
                             size_t path_size, char* text, size_t text_size) {
  // Both outputs are cleared before anything can fail, so a path in the buffer afterwards belongs
  // to a finished download.
  text_clear(text, text_size);
  text_clear(path, path_size);
  InprocState* st = inproc_state_of(state);
  uint8_t guid[16];
  if (!inproc_lookup_message_id(st, message_id, guid)) {
    core_text_set(text, text_size, CORE_TEXT_UNKNOWN_MESSAGE_ID);
    return CORE_CODE_NOT_FOUND;
  }
  // A relative folder would be resolved against the process's working directory, so it is refused
  // before a name is chosen.
  if (!folder || folder[0] != '/') {
    fail_text(st, TEXT_NOT_ABSOLUTE, text, text_size);
    return CORE_CODE_REFUSED;
  }
  char target[256];
  download_path_make_unique(folder, file_name, target, sizeof target);
  // The folder begins with '/', so a target that does not can only mean that no free name was
  // produced.
  if (target[0] != '/') {
    fail_text(st, TEXT_NO_FREE_NAME, text, text_size);
    return CORE_CODE_REFUSED;
  }
  ProgressBridge bridge{progress, progress_user};
  // Called once with 0 of 0 before the download begins, which lets the GUI cancel before anything
  // is requested. A return of 0 cancels, and a cancelled download answers CORE_CODE_NOT_FOUND, the
  // same as when the facade reports the cancellation later.
  if (progress && progress(progress_user, 0, 0) == 0) {
    fail_text(st, TEXT_CANCELLED, text, text_size);
    return CORE_CODE_NOT_FOUND;
  }
  char hex[33];
  guid_hex(guid, hex);
  ApiSavedAttachment saved{};
  DesktopApiResult result{};
  DesktopApiCode code = desktop_api_download_attachment_with_progress(
      desktop_of(state), hex, attachment_id, target, progress ? progress_bridge : nullptr,
      progress ? &bridge : nullptr, &saved, &result);
  // The core never writes over a file that appeared under the chosen name
  // meanwhile (DESKTOP_API_CONFLICT): the attachment takes the next free name.
  for (int attempt = 1; attempt < kDownloadNameTries && code == DESKTOP_API_CONFLICT && path_taken(target);
       attempt++) {
    download_path_make_unique(folder, file_name, target, sizeof target);
    if (target[0] != '/') {
      fail_text(st, TEXT_NO_FREE_NAME, text, text_size);
      return CORE_CODE_REFUSED;
    }
    code = desktop_api_download_attachment_with_progress(desktop_of(state), hex, attachment_id, target,
                                                         progress ? progress_bridge : nullptr,
                                                         progress ? &bridge : nullptr, &saved, &result);
  }
  if (code == DESKTOP_API_OK) {
    // The closing report shows the download as complete. An empty file is reported as 0 of 1, so
    // the total is never 0 at this point. The return value is ignored, since the file is already
    // saved and cannot be cancelled any more.
    if (progress) progress(progress_user, saved.bytes_written, std::max<int64_t>(saved.bytes_written, 1));
    // The path the core says it wrote takes precedence; the chosen target serves only when the
    // core names none.
    core_text_set(path, path_size, saved.saved_path[0] != '\0' ? saved.saved_path : target);
    return CORE_CODE_DONE;
  }
  if (code == DESKTOP_API_CANCELLED) {
    fail_text(st, TEXT_CANCELLED, text, text_size);
    return CORE_CODE_NOT_FOUND;
  }
  fail_text(st, inproc_message_or(result, "download attachment failed"), text, text_size);
  return code_from(code, true);
}

// ---------------------------------------------------------------------------
// 50: message actions

CoreCode action_answer(InprocState* st, DesktopApiCode code, const DesktopApiResult& result, const char* fallback,
                       char* text, size_t text_size) {
  // On success the facade's own text is left as it is.
  if (code == DESKTOP_API_OK) return CORE_CODE_DONE;
  const char* message = inproc_message_or(result, fallback);
  inproc_set_last_error(st, message);
  // The last error always receives the message, but a text the facade has already written for the
  // user is not replaced.
  if (text_empty(text, text_size)) core_text_set(text, text_size, message);
  return code_from(code, true);
}

CoreCode message_action(void* state, const MessageActionRequest* request, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!request) return CORE_CODE_REFUSED;
  InprocState* st = inproc_state_of(state);
  DesktopApiContext* desktop = desktop_of(state);
  uint8_t guid[16];
  if (!inproc_lookup_message_id(st, request->message_id, guid)) {
    core_text_set(text, text_size, CORE_TEXT_UNKNOWN_MESSAGE_ID);
    return CORE_CODE_NOT_FOUND;
  }
  DesktopApiResult result{};
  const int32_t action = request->action;
  // In the trash, deleting and moving mean something else: delete removes the message through the
  // trash request and move restores it to the target folder. Both must be caught before the
  // general path below. Other actions on a trashed message carry on to that path.
  if (request->current_gui_folder == GUI_FOLDER_TRASH &&
      (action == MESSAGE_ACTION_DELETE || action == MESSAGE_ACTION_MOVE)) {
    const DesktopApiCode code =
        action == MESSAGE_ACTION_DELETE
            ? desktop_api_trash_delete(desktop, guid, text, text_size, &result)
            : desktop_api_trash_restore(desktop, guid, gui_folder_to_core(request->target_gui_folder), text,
                                        text_size, &result);
    return action_answer(st, code, result, "trash action failed", text, text_size);
  }
  // Starting a download is a request of its own and not a change to the stored message, so it is
  // handled before the check of the general action codes. The status it returns is not passed to
  // the GUI.
  if (action == MESSAGE_ACTION_DOWNLOAD_NOW) {
    int32_t status = 0;
    const DesktopApiCode code = desktop_api_download_now(desktop, guid, &status, text, text_size, &result);
    if (code == DESKTOP_API_OK) return CORE_CODE_DONE;
    const char* message = inproc_message_or(result, "download failed to start");
    inproc_set_last_error(st, message);
    if (text_empty(text, text_size)) core_text_set(text, text_size, message);
    return code == DESKTOP_API_NOT_FOUND ? CORE_CODE_NOT_FOUND : CORE_CODE_FAILED;
  }
  // The code is handed to the core unchanged as the action's kind, so anything outside the known
  // range is refused here.
  if (action < MESSAGE_ACTION_READ || action > MESSAGE_ACTION_DELETE_FROM_SERVERS) return CORE_CODE_REFUSED;
  ApiMailAction mail{};
  mail.kind = action;
  memcpy(mail.guid, guid, 16);
  mail.flag = request->value;
  // Only a move has a target. For the other actions the field stays 0, and the request's folder is
  // not looked at.
  if (action == MESSAGE_ACTION_MOVE) mail.target_folder = gui_folder_to_core(request->target_gui_folder);
  const DesktopApiCode code = desktop_api_mail_action(desktop, &mail, text, text_size, &result);
  return action_answer(st, code, result, "mail action failed", text, text_size);
}

// ---------------------------------------------------------------------------
// 52, 63, 64: notifications

void notification_row(InprocState* st, const ApiPendingTell& t, int64_t now, bool trashed, CoreNotificationRow* row) {
  // Notifications carry their guid as hex text. It is turned into bytes so that they share the id
  // scheme of messages, and message_action can then find a notification by its id.
  uint8_t guid[16] = {};
  hex_decode(t.guid, guid, 16);
  row->id = inproc_message_id_of(guid);
  inproc_remember_message_id(st, row->id, guid);
  str_copy_bounded(row->guid, sizeof row->guid, t.guid);
  str_copy_bounded(row->sender_address, sizeof row->sender_address, t.sender_address);
  // A first value only: notification_details replaces it when the stored detail has an address of
  // its own.
  str_copy_bounded(row->detail_address, sizeof row->detail_address, t.sender_address);
  // A trashed notification sorts by when it was trashed and keeps its original time in
  // notification_time. For a waiting one, sort_time is already the original time, so
  // notification_time stays 0.
  row->sort_time = trashed ? t.trashed_at : t.timestamp;
  row->notification_time = trashed ? t.timestamp : 0;
  row->total_size = int32_t(std::min<uint32_t>(t.total_file_size, INT32_MAX));
  row->download_failed = t.download_failed ? 1 : 0;
  row->unavailable = t.unavailable ? 1 : 0;
  if (t.timestamp > 0) msg_time_label_format(t.timestamp, now, row->time_label, sizeof row->time_label);
}

void notification_details(DesktopApiContext* desktop, const ApiPendingTell* tells, int32_t got,
                          CoreNotificationRow* rows) {
  auto details = std::unique_ptr<ApiPendingDetail[]>(new (std::nothrow) ApiPendingDetail[got]());
  DesktopApiResult result{};
  // The details are an extra. If memory or the request fails, the rows stay valid without them and
  // detail_present tells the GUI so; the list itself still succeeds.
  if (!details || desktop_api_pending_details(desktop, tells, got, details.get(), &result) != DESKTOP_API_OK) return;
  for (int32_t i = 0; i < got; i++) {
    // Detail i belongs to notification i and thus to row i, so the three arrays must keep the same
    // order.
    const ApiPendingDetail& d = details[i];
    if (!d.found) continue;
    CoreNotificationRow& row = rows[i];
    row.detail_present = 1;
    row.download_activity = int32_t(d.queue_status);
    row.failed_attempts = int32_t(std::min<uint32_t>(d.attempts, INT32_MAX));
    row.first_failed_time = d.first_attempt;
    row.stored_value_a = int32_t(std::min<uint32_t>(d.server_count, INT32_MAX));
    row.stored_value_b = int32_t(std::min<uint32_t>(d.file_count, INT32_MAX));
    row.stored_type = int32_t(std::min<uint32_t>(d.tell_type, INT32_MAX));
    if (d.sender_address[0] != '\0') str_copy_bounded(row.detail_address, sizeof row.detail_address, d.sender_address);
  }
}

CoreCode notifications_list(void* state, CoreNotificationRow* rows, int32_t max, int32_t* count) {
  if (!inproc_list_begin(rows, max, count)) return CORE_CODE_REFUSED;
  Page<ApiPendingTell> tells(max);
  if (!tells.rows) return CORE_CODE_NO_MEMORY;
  DesktopApiResult result{};
  const DesktopApiCode code =
      desktop_api_list_pending(desktop_of(state), tells.rows.get(), tells.capacity, &tells.got, &result);
  if (code != DESKTOP_API_OK) return list_failed(state, result, "list notifications failed", code_from(code, false));
  const int32_t got = tells.filled();
  const int64_t now = int64_t(time(nullptr));
  for (int32_t i = 0; i < got; i++) notification_row(inproc_state_of(state), tells.rows[i], now, false, &rows[i]);
  // An empty list is skipped, as there would be nothing to ask details for.
  if (got > 0) notification_details(desktop_of(state), tells.rows.get(), got, rows);
  *count = got;
  return CORE_CODE_DONE;
}

CoreCode trashed_tells_list_ex(void* state, int32_t offset, int32_t oldest_first, CoreNotificationRow* rows,
                               int32_t max, int32_t* count, int32_t* total) {
  // Here the total starts at 0, not at the -1 that messages_query uses for an unknown total.
  if (total) *total = 0;
  if (!inproc_list_begin(rows, max, count)) return CORE_CODE_REFUSED;
  Page<ApiPendingTell> tells(max);
  if (!tells.rows) return CORE_CODE_NO_MEMORY;
  int32_t all = 0;
  DesktopApiResult result{};
  const DesktopApiCode code = desktop_api_list_trashed_tells(desktop_of(state), std::max(offset, 0),
                                                             oldest_first ? 1 : 0, tells.rows.get(), tells.capacity,
                                                             &tells.got, &all, &result);
  if (code != DESKTOP_API_OK)
    return list_failed(state, result, "list trashed notifications failed", code_from(code, false));
  const int32_t got = tells.filled();
  const int64_t now = int64_t(time(nullptr));
  // `true` selects the times of a trashed notification. No details are fetched for these rows, so
  // detail_present is not set here.
  for (int32_t i = 0; i < got; i++) notification_row(inproc_state_of(state), tells.rows[i], now, true, &rows[i]);
  *count = got;
  if (total) *total = all;
  return CORE_CODE_DONE;
}

CoreCode trashed_tells_list(void* state, int32_t offset, CoreNotificationRow* rows, int32_t max, int32_t* count,
                            int32_t* total) {
  // The older form of the slot's arguments has no choice of order and always asks with
  // oldest_first at 0.
  return trashed_tells_list_ex(state, offset, 0, rows, max, count, total);
}

// ---------------------------------------------------------------------------
// 53: the receive pass

CoreCode sync_now(void* state, int32_t* downloaded) {
  if (downloaded) *downloaded = 0;
  InprocState* st = inproc_state_of(state);
  DesktopApiContext* desktop = desktop_of(state);
  // Checked before the facade is called, so a core without a network gives a clear text instead of
  // a failed pass. This also covers a state without a desktop.
  if (!desktop || !desktop->transport_installed) {
    inproc_set_last_error(st, TEXT_NO_TRANSPORT);
    return CORE_CODE_FAILED;
  }
  const ApiSyncOptions options{kSyncBudgetMs, kSyncMaxMessages};
  ApiSyncResult pass{};
  DesktopApiResult result{};
  if (desktop_api_sync(desktop, &options, &pass, &result) != DESKTOP_API_OK) {
    inproc_set_last_error(st, inproc_message_or(result, "sync failed"));
    return CORE_CODE_FAILED;
  }
  // Written only after a successful pass, so a failed one reports 0 messages.
  if (downloaded) *downloaded = pass.downloaded;
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// 7: send, with the coin payment first when the form asks for one

// The first address of a To text: leading blanks, tabs and commas skipped,
// up to the next comma or semicolon, trailing blanks and tabs cut.
void payee_of(const char* to, char* out, size_t size) {
  // For "  7@giga , 8@bit" the result is "7@giga": the two leading blanks are skipped, the text
  // ends at the comma, and the blank before it is cut. An empty To gives an empty payee.
  const char* p = to;
  while (*p == ' ' || *p == '\t' || *p == ',') p++;
  size_t n = strcspn(p, ",;");
  // Limits the length before copying, so that the terminator still fits into `out`.
  n = std::min(n, std::min(kPayeeMax, size - 1));
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) n--;
  memcpy(out, p, n);
  out[n] = '\0';
}

int32_t storage_days_of(const ComposeRecord& form) {
  // Days win over weeks. Four weeks become 28 days. A number of weeks whose product with 7 would
  // not fit an int32_t is ignored, and the default of 30 days applies, as it does for 0 or
  // negative values.
  if (form.retention_days > 0) return form.retention_days;
  if (form.retention_weeks > 0 && form.retention_weeks <= INT32_MAX / 7) return form.retention_weeks * 7;
  return kDefaultStorageDays;
}

CoreCode send_message(void* state, const ComposeRecord* form, char* task_id, size_t task_id_size, char* text,
                      size_t text_size) {
  text_clear(task_id, task_id_size);
  text_clear(text, text_size);
  if (!form) return CORE_CODE_REFUSED;
  InprocState* st = inproc_state_of(state);
  DesktopApiContext* desktop = desktop_of(state);
  // All checks of the form come before the payment. A refused form must not have moved any coins.
  if (form->attachment_count < 0 || form->attachment_count > CORE_MAX_ATTACHMENTS) {
    char message[64];
    snprintf(message, sizeof message, "Attachment limit is %d files", CORE_MAX_ATTACHMENTS);
    core_text_set(text, text_size, message);
    return CORE_CODE_REFUSED;
  }
  const double amount = form->payment_amount;
  const bool has_content = form->body[0] != '\0' || form->attachment_count > 0;
  const bool pays = amount >= kPaymentMinTk;
  // An amount of 0 or less means that no payment is wanted and is not an error. Only a positive
  // amount below the minimum is refused: 499 fails here and 500 is paid.
  if (amount > 0 && amount < kPaymentMinTk) {
    fail_text(st, TEXT_PAYMENT_MINIMUM, text, text_size);
    return CORE_CODE_REFUSED;
  }
  // A subject alone is enough for a mail. With a payment and no subject, body or attachment, only
  // the coins are sent, and the function ends after the payment.
  const bool mails = form->subject[0] != '\0' || has_content;
  if (!pays && !mails) {
    fail_text(st, TEXT_NOTHING_TO_SEND, text, text_size);
    return CORE_CODE_REFUSED;
  }

  const char* payment_line = nullptr;
  // The payment goes first, and the mail is started only once it has succeeded. If it fails, the
  // whole send stops here and no mail leaves.
  if (pays) {
    char payee[kPayeeMax + 1];
    payee_of(form->to, payee, sizeof payee);
    // Only the first address of To is paid, even when the mail goes to several recipients.
    const ApiPaymentRequest request{payee, amount, form->payment_purpose};
    ApiPaymentSent sent{};
    DesktopApiResult result{};
    const DesktopApiCode code = desktop_api_payment_send(desktop, &request, &sent, &result);
    if (code != DESKTOP_API_OK) {
      // The most specific text wins: the facade's message, then the one in the payment's own
      // answer, then a fixed one.
      const char* message = result.message[0] != '\0' ? result.message
                            : sent.message[0] != '\0' ? sent.message
                                                      : "payment send failed";
      fail_text(st, message, text, text_size);
      return code == DESKTOP_API_BAD_ARGUMENTS ? CORE_CODE_REFUSED : CORE_CODE_FAILED;
    }
    // From here on the pointer also records that coins have gone out, and send_text_set puts this
    // line in front of whatever happens to the mail.
    payment_line = sent.queued ? "Payment queued" : "Payment sent";
    if (!mails) {
      core_text_set(text, text_size, payment_line);
      return CORE_CODE_DONE;
    }
  }

  // The request points into the form and does not copy it, so the form must stay in place and
  // unchanged until send_start returns.
  SendEmailRequest request{};
  request.styles = &form->styles;
  request.recipients = form->to;
  request.subject = form->subject;
  request.body = form->body;
  request.storage_days = storage_days_of(*form);
  request.attachment_count = form->attachment_count;
  for (int32_t i = 0; i < form->attachment_count; i++) request.attachment_paths[i] = form->attachment_paths[i];
  request.compression_mode = kCompressionMode;
  SendEmailHandle handle{};
  DesktopApiResult result{};
  if (desktop_api_send_start(desktop, &request, &handle, &result) != DESKTOP_API_OK) {
    const char* message = inproc_message_or(result, "send message failed");
    inproc_set_last_error(st, message);
    // At this point a payment may already have been made although the code says failed. The slot's
    // text then tells both, for example "Payment queued; mail failed: ...", while the last error
    // holds only the mail's part.
    send_text_set(text, text_size, payment_line, "mail failed: ", message);
    return CORE_CODE_FAILED;
  }
  // The mail has only been started. The GUI follows it with this id through task_status and the
  // send controls below.
  core_text_set(task_id, task_id_size, handle.task_id);
  const char* status = form->attachment_count > 0 ? "Sending message and documents" : "Sending message";
  send_text_set(text, text_size, payment_line, "", status);
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// 8..15: tasks and the durable send controls

CoreCode task_status(void* state, const char* task_id, TaskStatus* out) {
  if (!task_id || !out) return CORE_CODE_REFUSED;
  memset(out, 0, sizeof *out);
  auto status = std::unique_ptr<ApiTaskStatus>(new (std::nothrow) ApiTaskStatus());
  if (!status) return CORE_CODE_NO_MEMORY;
  DesktopApiResult result{};
  const DesktopApiCode code = desktop_api_task_status(desktop_of(state), task_id, status.get(), &result);
  if (code != DESKTOP_API_OK) {
    inproc_set_last_error(inproc_state_of(state), inproc_message_or(result, "task status failed"));
    return code_from(code, false);
  }
  // The GUI knows three states: 1 for success, 2 for failure and 0 for everything else, so a task
  // that is waiting and one that is running look the same.
  out->state = status->status == API_TASK_SUCCESS ? 1 : status->status == API_TASK_FAILED ? 2 : 0;
  out->progress = status->progress;
  str_copy_bounded(out->message, sizeof out->message, status->message);
  str_copy_bounded(out->result, sizeof out->result, status->data);
  return CORE_CODE_DONE;
}

CoreCode send_cancel(void* state, const char* task_id, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!task_id) return CORE_CODE_REFUSED;
  uint32_t too_late = 0;
  DesktopApiResult result{};
  if (desktop_api_send_cancel(desktop_of(state), task_id, &too_late, &result) == DESKTOP_API_OK) return CORE_CODE_DONE;
  // The reason goes only into the slot's text; the last error is left alone.
  core_text_set(text, text_size, result.message);
  return CORE_CODE_FAILED;
}

void durable_failure(InprocState* st, CoreResult rc) {
  // The durable send functions answer with a bare code and no message, so the text is made from
  // the code.
  char message[CORE_LAST_ERROR_SIZE];
  dsend_failure_text(rc, message, sizeof message);
  inproc_set_last_error(st, message);
}

CoreCode send_task_ack_done(void* state, const char* task_id) {
  if (!task_id) return CORE_CODE_REFUSED;
  const CoreResult rc = dsend_acknowledge_failure(task_id);
  if (rc == RESULT_SUCCESS) return CORE_CODE_DONE;
  durable_failure(inproc_state_of(state), rc);
  return CORE_CODE_FAILED;
}

// Whether the task's send reached the tell side and every recipient's
// notification was accepted by its beacon.
bool every_recipient_told(const char* task_id) {
  SendTaskOwnerRecord owner{};
  // A record that cannot be read counts as "not told", so the caller does not announce a delivery
  // without proof.
  if (send_task_owner_get(task_id, &owner) != RESULT_SUCCESS) return false;
  // With three recipients, all three must be accepted. A count of 0 is ruled out separately,
  // because 0 sent of 0 would otherwise pass as delivered.
  return owner.recipient_count > 0 && owner.sent == owner.recipient_count;
}

// Whether the task's send has nothing left to do: its Sent copy is stored
// and no notification waits for a retry (each was accepted or refused for
// good).
bool send_settled(const char* task_id) {
  SendTaskOwnerRecord owner{};
  if (send_task_owner_get(task_id, &owner) != RESULT_SUCCESS) return false;
  // Weaker than every_recipient_told: with two of three recipients accepted and the third refused
  // for good, nothing is pending and the send is settled, yet not every recipient was told.
  return owner.done && owner.pending == 0;
}

CoreCode send_task_state(void* state, const char* task_id, int32_t* cancellable, int32_t* durable) {
  if (!task_id || !cancellable || !durable) return CORE_CODE_REFUSED;
  *cancellable = 0;
  *durable = 0;
  uint32_t can_cancel = 0;
  DesktopApiResult result{};
  // `durable` is filled by the facade first and may then be lowered to 0 by send_settled below, so
  // the two steps must keep this order.
  if (desktop_api_send_state(desktop_of(state), task_id, &can_cancel, durable, &result) != DESKTOP_API_OK) {
    inproc_set_last_error(inproc_state_of(state), inproc_message_or(result, "send state failed"));
    return CORE_CODE_FAILED;
  }
  *cancellable = can_cancel ? 1 : 0;
  // A settled send still owns its task but no longer works on it: a refused
  // recipient's failure is final, not a send that will try again.
  if (*durable == 1 && send_settled(task_id)) *durable = 0;
  return CORE_CODE_DONE;
}

CoreCode send_stop(void* state, const char* task_id, int32_t* already_delivered) {
  if (!task_id || !already_delivered) return CORE_CODE_REFUSED;
  *already_delivered = 0;
  // Stopping can succeed and still come too late for the message. The flag lets the GUI say so
  // instead of promising that nothing went out.
  bool delivered = false;
  const CoreResult rc = dsend_stop(task_id, &delivered);
  if (rc == RESULT_SUCCESS) {
    *already_delivered = delivered ? 1 : 0;
    return CORE_CODE_DONE;
  }
  durable_failure(inproc_state_of(state), rc);
  // Busy has its own code, so the GUI can tell a send that cannot be stopped right now from a real
  // failure.
  return rc == RESULT_BUSY ? CORE_CODE_BUSY : CORE_CODE_FAILED;
}

CoreCode send_retry_now(void* state, const char* task_id, int32_t revision) {
  if (!task_id) return CORE_CODE_REFUSED;
  // The revision is the one the GUI last saw, from send_revision in send_pending_text. It ties the
  // retry to the state of the send that the user was looking at.
  const CoreResult rc = dsend_retry_now(task_id, revision);
  if (rc == RESULT_SUCCESS) return CORE_CODE_DONE;
  durable_failure(inproc_state_of(state), rc);
  // RESULT_INVALID_PARAM here is a stale revision: the arguments were checked.
  return rc == RESULT_BUSY || rc == RESULT_INVALID_PARAM ? CORE_CODE_BUSY : CORE_CODE_FAILED;
}

// The recipients as addresses joined by ", ", at most 255 characters.
void recipients_text(const DurableSendStatus& s, char* out, size_t size) {
  out[0] = '\0';
  // `used` is the length of the whole addresses written so far and always marks where the
  // terminator goes if the next one does not fit.
  size_t used = 0;
  for (int32_t i = 0; i < s.recipient_count && i < SEND_REQUEST_MAX_RECIPIENTS; i++) {
    char address[64];
    mailbox_address_format(s.recipients[i].serial_number, s.recipients[i].denomination, address, sizeof address);
    const int n = snprintf(out + used, size - used, "%s%s", i > 0 ? ", " : "", address);
    // snprintf returns the length it needed, so a value equal to the remaining room already means
    // a cut, as the terminator needs a place too. With 12 bytes and "7@giga" written, 6 are left;
    // ", 8@bit" needs 7 characters, so the text is taken back to "7@giga".
    if (n < 0 || size_t(n) >= size - used) {
      out[used] = '\0';  // whole addresses only
      return;
    }
    used += size_t(n);
  }
}

CoreCode send_pending_text(void*, const char* task_id, ComposeRecord* form, char* text, size_t text_size,
                           char* time_label, int32_t* servers_done, int32_t* server_count, int32_t* stuck) {
  text_clear(text, text_size);
  // All outputs except the text are required. `time_label` has no size argument, so the caller
  // must provide CORE_TIME_LABEL_SIZE bytes.
  if (!task_id || !form || !time_label || !servers_done || !server_count || !stuck) return CORE_CODE_REFUSED;
  memset(form, 0, sizeof *form);
  time_label[0] = '\0';
  *servers_done = 0;
  *server_count = 0;
  *stuck = 0;
  bool sent = false;
  // This is asked before the saved request is read. If the answer cannot be obtained, the function
  // simply carries on with the saved request.
  if (send_task_has_sent_intent(task_id, &sent) == RESULT_SUCCESS && sent) {
    // Past the tell side the saved request is gone; until every recipient
    // took the message, the task says how the send stands (a notification
    // waiting for a retry, or a recipient refused for good).
    if (!every_recipient_told(task_id)) return CORE_CODE_NOT_FOUND;
    form->delivered = 1;
    core_text_set(text, text_size, "Already delivered");
    return CORE_CODE_DONE;
  }
  auto status = std::unique_ptr<DurableSendStatus>(new (std::nothrow) DurableSendStatus());
  if (!status) return CORE_CODE_NO_MEMORY;
  const CoreResult rc = dsend_status_get(task_id, status.get());
  if (rc != RESULT_SUCCESS) {
    uint8_t guid[16];
    // An unreadable request is reported as stuck only if a parent job for the task exists. Without
    // one there is nothing to show, and the answer is CORE_CODE_NOT_FOUND.
    if (parent_job_find_by_task(task_id, guid) != RESULT_SUCCESS) return CORE_CODE_NOT_FOUND;
    *stuck = 1;
    if (text && text_size)
      snprintf(text, text_size, "Stuck: the saved send request could not be read (code %d).", int(rc));
    // A stuck send is still a successful answer: the GUI gets the flag and a text to display, and
    // the form stays empty.
    return CORE_CODE_DONE;
  }
  const DurableSendStatus& s = *status;
  // The GUI hands this number back to send_retry_now, where a stale one is turned away.
  form->send_revision = s.revision;
  form->send_flag = s.fee_flag;
  form->saved_as_draft = s.draft;
  str_copy_bounded(form->subject, sizeof form->subject, s.subject);
  str_copy_bounded(form->body, sizeof form->body, s.body);
  recipients_text(s, form->to, sizeof form->to);
  core_text_set(text, text_size, s.status_text);
  str_copy_bounded(time_label, CORE_TIME_LABEL_SIZE, s.time_label);
  *servers_done = s.servers_completed;
  *server_count = s.server_count;
  *stuck = s.stuck;
  // The strings have been copied into the caller's buffers by now, and `s` refers to the same
  // record, so nothing may read it after this call.
  dsend_status_free(status.get());
  return CORE_CODE_DONE;
}

CoreCode send_error_text(void* state, const char* task_id, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!task_id) return CORE_CODE_REFUSED;
  auto status = std::unique_ptr<DurableSendStatus>(new (std::nothrow) DurableSendStatus());
  if (!status) return CORE_CODE_NO_MEMORY;
  const CoreResult rc = dsend_status_get(task_id, status.get());
  if (rc != RESULT_SUCCESS) {
    durable_failure(inproc_state_of(state), rc);
    // Whatever kept the status from being read, the slot answers "not found"; the real reason is
    // in the last error.
    return CORE_CODE_NOT_FOUND;
  }
  core_text_set(text, text_size, status->status_text);
  dsend_status_free(status.get());
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// 16, 54: drafts

// Finds a draft the binding no longer remembers by listing the drafts, and
// remembers it.
bool draft_find(InprocState* st, uint64_t id, uint8_t guid[16]) {
  // The quick way comes first: an id seen since the program started needs no listing.
  if (inproc_lookup_message_id(st, id, guid)) return true;
  // Reads page after page until the id turns up or a page comes back short. With 450 drafts the
  // offsets are 0, 200 and 400, and the last page of 50 ends the search; with exactly 400, the
  // third page is empty and ends it.
  for (int offset = 0;; offset += kDraftPage) {
    EmailRecord* list = nullptr;
    int count = 0;
    int total = 0;
    if (drafts_list(kDraftPage, offset, &list, &count, &total) != RESULT_SUCCESS) return false;
    bool found = false;
    for (int i = 0; i < count && !found; i++) {
      // An id cannot be turned back into a guid, so each draft's id is computed from its guid and
      // compared.
      if (inproc_message_id_of(list[i].email_id) != id) continue;
      memcpy(guid, list[i].email_id, 16);
      found = true;
    }
    // Each page is freed before any return, the one holding the match included; the guid has been
    // copied out by then.
    email_list_free(list, count);
    if (found) {
      inproc_remember_message_id(st, id, guid);
      return true;
    }
    if (count < kDraftPage) return false;
  }
}

// The caller's draft progress as the core's copy watch.
bool draft_copy_chunk(void* context, uint64_t done, uint64_t total) {
  // The context is the compose form itself, and its progress function is called without a check.
  // draft_save therefore hands out this watch only when that function is set. A return of 0 from
  // the GUI becomes false.
  const ComposeRecord* form = static_cast<const ComposeRecord*>(context);
  return form->draft_copy_progress(form->draft_copy_user, static_cast<int64_t>(done), static_cast<int64_t>(total)) != 0;
}

CoreCode draft_save(void* state, const ComposeRecord* form, uint64_t* draft_id, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (draft_id) *draft_id = 0;
  if (!form) return CORE_CODE_REFUSED;
  // An impossible count is refused before the loop below uses it as an index into `paths`.
  if (form->attachment_count < 0 || form->attachment_count > CORE_MAX_ATTACHMENTS) return CORE_CODE_REFUSED;
  InprocState* st = inproc_state_of(state);
  DesktopApiContext* desktop = desktop_of(state);
  const char* paths[CORE_MAX_ATTACHMENTS] = {};
  for (int32_t i = 0; i < form->attachment_count; i++) paths[i] = form->attachment_paths[i];
  ApiDraft draft{&form->styles, form->subject, form->body, form->to, form->cc, paths, form->attachment_count};
  DesktopApiResult result{};
  // The cast is needed only because the watch carries a non-const context; draft_copy_chunk turns
  // it back into a const form and changes nothing in it.
  const FsCopyWatch watch{draft_copy_chunk, const_cast<ComposeRecord*>(form)};
  const FsCopyWatch* watched = form->draft_copy_progress != nullptr ? &watch : nullptr;
  DesktopApiCode code;
  // A non-zero id means that an existing draft is updated, and 0 that a new one is made. An id
  // which cannot be found is an error and does not fall back to a new draft, so a failed lookup
  // does not create a second copy.
  if (form->draft_id != 0) {
    uint8_t guid[16];
    if (!draft_find(st, form->draft_id, guid)) {
      inproc_set_last_error(st, CORE_TEXT_UNKNOWN_MESSAGE_ID);
      return CORE_CODE_NOT_FOUND;
    }
    char hex[33];
    guid_hex(guid, hex);
    code = desktop_api_update_draft_watched(desktop, hex, &draft, text, text_size, &result, watched);
    // An update keeps the draft's id, so the caller can go on using the one it had.
    if (code == DESKTOP_API_OK && draft_id) *draft_id = form->draft_id;
  } else {
    uint8_t guid[16] = {};
    code = desktop_api_save_draft_watched(desktop, &draft, guid, nullptr, text, text_size, &result, watched);
    if (code == DESKTOP_API_OK) {
      // The new draft's id is remembered at once, so that the next save of the same form can
      // update it without searching the list.
      const uint64_t id = inproc_message_id_of(guid);
      inproc_remember_message_id(st, id, guid);
      if (draft_id) *draft_id = id;
    }
  }
  if (code == DESKTOP_API_OK) {
    // The facade's own text takes precedence; this one only fills a gap.
    if (text_empty(text, text_size)) core_text_set(text, text_size, "Draft saved");
    return CORE_CODE_DONE;
  }
  const char* message = inproc_message_or(result, "save draft failed");
  inproc_set_last_error(st, message);
  if (text_empty(text, text_size)) core_text_set(text, text_size, message);
  return CORE_CODE_FAILED;
}

CoreCode draft_create(void* state, const char* subject, const char* body, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!subject || !body) return CORE_CODE_REFUSED;
  // The form starts zeroed, so it has draft id 0, no attachments and no progress function.
  // draft_save therefore takes the path for a new draft and copies without a watch.
  auto form = std::unique_ptr<ComposeRecord>(new (std::nothrow) ComposeRecord());
  if (!form) return CORE_CODE_NO_MEMORY;
  str_copy_bounded(form->subject, sizeof form->subject, subject);
  str_copy_bounded(form->body, sizeof form->body, body);
  // The new id is not wanted here, so null is passed for it; the failure texts and codes are those
  // of draft_save.
  return draft_save(state, form.get(), nullptr, text, text_size);
}

}  // namespace

void inproc_fill_mail_ops(CoreOps* ops) {
  // A null table is ignored. The adapters are local to this translation unit and can be called
  // only through the slots set here, except for the status summary, which is declared in the
  // binding's header and can also be called directly.
  if (!ops) return;
  ops->status_summary = inproc_status_summary;
  ops->identity_get = identity_get;
  ops->folder_counts = folder_counts;
  ops->messages_list = messages_list;
  ops->messages_list_sorted = messages_list_sorted;
  ops->messages_query = messages_query;
  ops->send_message = send_message;
  ops->task_status = task_status;
  ops->send_cancel = send_cancel;
  ops->send_task_ack_done = send_task_ack_done;
  ops->send_task_state = send_task_state;
  ops->send_stop = send_stop;
  ops->send_retry_now = send_retry_now;
  ops->send_pending_text = send_pending_text;
  ops->send_error_text = send_error_text;
  ops->draft_save = draft_save;
  ops->message_get = message_get;
  ops->attachment_download = attachment_download;
  ops->message_action = message_action;
  ops->messages_search = messages_search;
  ops->notifications_list = notifications_list;
  ops->sync_now = sync_now;
  ops->draft_create = draft_create;
  ops->trashed_tells_list = trashed_tells_list;
  ops->trashed_tells_list_ex = trashed_tells_list_ex;
}
