// Readers of the mail replies: identity, folder counts, message lists, one
// message with its attachments, notifications.
#include <cstdio>
#include <cstring>

#include "bindings/binding_convert.h"
#include "bindings/gui_helpers.h"
#include "bindings/rest_read_parts.h"
#include "bindings/rest_readers.h"

namespace {

// A null first word, as from a member the reply lacks, simply does not match. The second word must
// not be null.
bool same_word(const char* a, const char* b) { return a != nullptr && strcasecmp(a, b) == 0; }

// IdentityInfo's class code of a class word; 0 for anything else.
int32_t identity_class(const char* word) {
  // These codes are one higher than the position, so that 0 can mean unknown: "kilo" is at
  // position 2 and gives 3. "epic" is not in the table and gives 0.
  static const char* const WORDS[] = {"bit", "byte", "kilo", "mega", "giga"};
  for (int32_t i = 0; i < 5; i++) {
    if (same_word(word, WORDS[i])) return i + 1;
  }
  return 0;
}

// Drops the reason for a failure: null and 0 are passed where mail_reply_failed would take a
// message buffer.
bool reply_ok(const RestJsonValue* root) { return !mail_reply_failed(root, nullptr, 0); }

// Holds what a list row and an opened message derive in the same way. summary_read fills it from
// the JSON and summary_store copies it into either record, so the two views agree on sender, time
// and class.
struct Summary {
  char subject[128];
  char sender[64];
  char time_label[CORE_TIME_LABEL_SIZE];
  int32_t sender_class;
};

void summary_read(const RestJsonValue* m, int64_t now, Summary* s) {
  // The branches below may set nothing, and summary_store copies the fields regardless, so they
  // have to start out empty.
  std::memset(s, 0, sizeof *s);
  str_copy_bounded(s->subject, sizeof s->subject, rest_json_get_str(m, "subject"));
  const char* address = rest_json_get_str(m, "sender_address");
  int64_t sn = rest_json_get_int_or(m, "sender_sn", 0);
  // A non-empty address wins. Without one, serial number 1234 is shown as "SN 1234", and with
  // neither the sender stays empty.
  if (address != nullptr && address[0] != '\0') str_copy_bounded(s->sender, sizeof s->sender, address);
  else if (sn > 0) std::snprintf(s->sender, sizeof s->sender, "SN %lld", static_cast<long long>(sn));
  int64_t when = 0;
  // The test is for a number being there, so a received_timestamp of 0 is still taken and
  // sent_timestamp is not tried.
  if (rest_json_has_number(m, "received_timestamp")) when = rest_json_get_int_or(m, "received_timestamp", 0);
  else if (rest_json_has_number(m, "sent_timestamp")) when = rest_json_get_int_or(m, "sent_timestamp", 0);
  msg_time_label_format(when, now, s->time_label, sizeof s->time_label);
  // The reply counts classes from 0, while sender_class keeps 0 for unknown. Code 4 becomes 5;
  // code 5 or a missing code becomes 0. The default of -1 keeps a missing code from passing as
  // class 0.
  int64_t code = rest_json_get_int_or(m, "sender_denomination_code", -1);
  s->sender_class = code >= 0 && code <= 4 ? static_cast<int32_t>(code) + 1 : 0;
}

// The summary's fields that a list row and a message view share.
template <typename Record>
void summary_store(const Summary& s, Record* out) {
  // Works for a record type that has these four members; here those are MessageRow and
  // MessageDetail.
  str_copy_bounded(out->subject, sizeof out->subject, s.subject);
  str_copy_bounded(out->sender_address, sizeof out->sender_address, s.sender);
  str_copy_bounded(out->time_label, sizeof out->time_label, s.time_label);
  out->sender_class_code = s.sender_class;
}

// The first of `keys` that reads as a number (whatever its value).
int64_t first_number(const RestJsonValue* m, const char* const* keys, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // A zero ends the search as well: with trashed_at 0 and received_timestamp 500 the answer is
    // 0.
    if (rest_json_has_number(m, keys[i])) return rest_json_get_int_or(m, keys[i], 0);
  }
  return 0;
}

// Appends `piece` at *at, cut at the end of the line; false once cut.
bool line_append(char* line, size_t size, size_t* at, const char* piece) {
  for (const char* p = piece; *p != '\0'; p++) {
    // *at is the length so far and must be below size on entry. The last byte is kept for the
    // terminator: with size 5 and *at 3, "xyz" adds just 'x' and the call returns false.
    if (*at + 1 >= size) {
      line[*at] = '\0';
      return false;
    }
    line[(*at)++] = *p;
  }
  line[*at] = '\0';
  return true;
}

// "a", "a, b" or "a, b, +N more".
void recipients_join(const RestJsonValue* array, char* line, size_t size) {
  // The array must not be null, since its count is read below. At most two names are written, and
  // the rest are summed up as a number.
  line[0] = '\0';
  size_t at = 0;
  int32_t index = 0;
  for (const RestJsonValue* e = rest_json_first(array); e != nullptr && index < 2;
       e = rest_json_next(array, e), index++) {
    // Once the line is full the function leaves at once, so no later piece can be appended after a
    // cut name.
    if (index == 1 && !line_append(line, size, &at, ", ")) return;
    // An element that is not text adds nothing but still takes one of the two places: a number
    // followed by "b" gives ", b".
    if (!line_append(line, size, &at, e->type == REST_JSON_TEXT ? e->text : "")) return;
  }
  // The number is what remains after the two names: five recipients give "a, b, +3 more". From
  // three on, the subtraction cannot go below 1.
  if (array->count >= 3) {
    char more[32];
    std::snprintf(more, sizeof more, ", +%u more", array->count - 2);
    line_append(line, size, &at, more);
  }
}

void size_label(int64_t bytes, bool dangerous, char* label, size_t size) {
  byte_size_format(bytes, label, size);
  if (dangerous) {
    // The mark is written over the terminator of the size text, with only the remaining size - n
    // bytes as its limit.
    size_t n = std::strlen(label);
    str_copy_bounded(label + n, size - n, " | flagged");
  }
}

// Gives reply_ok's opposite as a one-argument function, the form in which rest_rows_read calls its
// `failed` test.
bool mail_failed(const RestJsonValue* root) { return !reply_ok(root); }

// A member of the "folders" object; false for a folder the GUI does not show.
bool folder_count_read(const RestJsonValue* m, FolderCountRow* row) {
  static const struct {
    const char* key;
    int32_t folder;
  } KEYS[] = {{"inbox", GUI_FOLDER_INBOX},     {"starred", GUI_FOLDER_STARRED}, {"sent", GUI_FOLDER_SENT},
              {"drafts", GUI_FOLDER_DRAFTS},   {"archive", GUI_FOLDER_ARCHIVE}, {"trash", GUI_FOLDER_TRASH}};
  for (const auto& k : KEYS) {
    // The member's key is compared by its stored length. Equal lengths are required first, so "in"
    // cannot match "inbox", while "Inbox" does.
    if (m->key_length != std::strlen(k.key) || strncasecmp(m->key, k.key, m->key_length) != 0) continue;
    // The row is touched only after a match, and its name comes from gui_folder_name, not from the
    // spelling in the reply.
    std::memset(row, 0, sizeof *row);
    row->kind = k.folder;
    str_copy_bounded(row->name, sizeof row->name, gui_folder_name(k.folder));
    row->total = static_cast<int32_t>(rest_json_get_int_or(m, "total", 0));
    row->unread = static_cast<int32_t>(rest_json_get_int_or(m, "unread", 0));
    return true;
  }
  return false;
}

// Fills one list row from one message. The caller of on_row learns which email_id text belongs to
// the numeric row id, as the row itself keeps just the number. Without an email_id the id stays 0
// and on_row is not called.
void message_row_read(const RestJsonValue* m, int64_t now, RestMessageRowFn on_row, void* context, MessageRow* row) {
  // The order sets the priority: a message with a trashed_at number sorts by that time, otherwise
  // by receipt, otherwise by sending.
  static const char* const SORT_KEYS[] = {"trashed_at", "received_timestamp", "sent_timestamp"};
  std::memset(row, 0, sizeof *row);
  const char* email_id = rest_json_get_str(m, "email_id");
  if (email_id != nullptr) {
    row->id = email_row_id(email_id);
    if (on_row != nullptr) on_row(context, row->id, email_id);
  }
  Summary s;
  summary_read(m, now, &s);
  summary_store(s, row);
  str_copy_bounded(row->display_address, sizeof row->display_address, s.sender);
  str_copy_bounded(row->body_preview, sizeof row->body_preview, rest_json_get_str(m, "body_preview"));
  row->sort_time = first_number(m, SORT_KEYS, 3);
  int64_t sent = rest_json_get_int_or(m, "sent_timestamp", 0);
  // Here sending time comes first, and a zero does not count. With received 200 and sent 100,
  // sort_time is 200 and sent_time is 100; with sent 0 both are 200.
  row->sent_time = sent > 0 ? sent : rest_json_get_int_or(m, "received_timestamp", 0);
  // A message without is_read counts as read, so an incomplete reply does not raise unread marks.
  row->unread = rest_json_get_bool(m, "is_read", true) ? 0 : 1;
  row->starred = rest_json_get_bool(m, "is_starred", false) ? 1 : 0;
  row->has_attachments = rest_json_get_int_or(m, "attachment_count", 0) > 0 ? 1 : 0;
  row->inbox_fee = static_cast<int32_t>(rest_json_get_int_or(m, "inbox_fee", 0));
  int64_t folder = rest_json_get_int_or(m, "folder", 0);
  // The reply's folder number is a core number. It is compared with the core constant and has to
  // be converted before the GUI can use it.
  row->draft = folder == CORE_FOLDER_DRAFTS ? 1 : 0;
  row->gui_folder = gui_folder_from_core(static_cast<int32_t>(folder));
}

void notification_row_read(const RestJsonValue* e, int64_t now, CoreNotificationRow* row) {
  std::memset(row, 0, sizeof *row);
  // This number is provisional: a full-length guid replaces it below.
  row->id = static_cast<uint64_t>(rest_json_has_number(e, "id") ? rest_json_get_int_or(e, "id", 0)
                                                                 : rest_json_get_int_or(e, "notification_id", 0));
  const char* guid = rest_json_get_str(e, "file_guid");
  if (guid == nullptr) guid = rest_json_get_str(e, "guid");
  str_copy_bounded(row->guid, sizeof row->guid, guid);
  // A 32-character guid gives the id through email_row_id, as in message_row_read, so a
  // notification and a message with the same identifier text get the same id. With another length
  // the number from the reply stays.
  if (std::strlen(row->guid) == 32) row->id = email_row_id(row->guid);
  const char* sender = nullptr;
  // Empty strings are passed over here, so an empty sender_name still lets sender_address be used.
  for (const char* key : {"sender_name", "sender_address", "sender"}) {
    const char* s = rest_json_get_str(e, key);
    if (s != nullptr && s[0] != '\0') {
      sender = s;
      break;
    }
  }
  str_copy_bounded(row->sender_address, sizeof row->sender_address, sender != nullptr ? sender : "Unknown sender");
  row->sort_time = rest_json_get_int_or(e, "timestamp", 0);
  row->total_size = static_cast<int32_t>(rest_json_get_int_or(e, "total_file_size", 0));
  row->download_failed = rest_json_get_bool(e, "download_failed", false) ? 1 : 0;
  row->unavailable = rest_json_get_bool(e, "unavailable", false) ? 1 : 0;
  // This must follow the assignment of sort_time, which it turns into the label.
  msg_time_label_format(row->sort_time, now, row->time_label, sizeof row->time_label);
}

// The root's first "total_in_folder", when it is an integer.
void total_read(const RestJsonValue* root, int32_t* total) {
  const RestJsonValue* t = rest_json_obj_get(root, "total_in_folder");
  // Otherwise *total is left untouched, so a caller that needs a known value has to set it
  // beforehand. A real number such as 12.0 is not accepted either.
  if (t != nullptr && t->type == REST_JSON_INT) *total = static_cast<int32_t>(t->integer);
}

}  // namespace

CoreCode rest_parse_identity(const char* text, IdentityInfo* out) {
  if (text == nullptr || out == nullptr) return CORE_CODE_REFUSED;
  std::memset(out, 0, sizeof *out);
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  if (!reply_ok(root)) return CORE_CODE_FAILED;
  // A reply without "registered" counts as not registered. CORE_CODE_NOT_FOUND then comes with a
  // text in address and class code 0.
  if (!rest_json_get_bool(root, "registered", false)) {
    str_copy_bounded(out->address, sizeof out->address, CORE_TEXT_NO_IDENTITY);
    return CORE_CODE_NOT_FOUND;
  }
  const char* address = rest_json_get_str(root, "address");
  if (address == nullptr) address = rest_json_get_str(root, "email");
  str_copy_bounded(out->address, sizeof out->address, address);
  out->class_code = identity_class(rest_json_get_str(root, "class_name"));
  // The second key is tried when the first gives no known class, even if it was present. The
  // address fallback above differs: it applies only when "address" yields no text.
  if (out->class_code == 0) out->class_code = identity_class(rest_json_get_str(root, "class"));
  return CORE_CODE_DONE;
}

CoreCode rest_parse_folder_counts(const char* text, FolderCountRow* rows, int32_t max, int32_t* count) {
  return rest_rows_read(text, rows, max, count, mail_failed, [&](const RestJsonValue* root) {
    const RestJsonValue* folders = rest_json_obj_object(root, "folders");
    const int32_t n = rest_rows_take(folders, rows, max, folder_count_read);
    // A reply in which no known folder was found is turned into a failure, so the caller does not
    // mistake it for a set of empty folders.
    return n > 0 ? n : -1;
  });
}

CoreCode rest_parse_message_page(const char* text, int64_t now, MessageRow* rows, int32_t max, int32_t* count,
                                 int32_t* total, RestMessageRowFn on_row, void* context) {
  return rest_rows_read(text, rows, max, count, mail_failed, [&](const RestJsonValue* root) {
    const RestJsonValue* list = rest_json_obj_array(root, "emails");
    if (list == nullptr) list = rest_json_obj_array(root, "results");
    // A reply without either list fails, whereas an empty list succeeds with a count of 0.
    if (list == nullptr) return -1;
    // The total is read only once a list has been found, and it can be larger than the number of
    // rows returned.
    if (total != nullptr) total_read(root, total);
    // The lambda accepts every message, so rows match the list one to one. rest_rows_take stops at
    // max, and on_row is not called for messages beyond it.
    return rest_rows_take(list, rows, max, [&](const RestJsonValue* m, MessageRow* row) {
      message_row_read(m, now, on_row, context, row);
      return true;
    });
  });
}

CoreCode rest_parse_message_list(const char* text, int64_t now, MessageRow* rows, int32_t max, int32_t* count,
                                 RestMessageRowFn on_row, void* context) {
  // A null total skips the reading of the folder total; otherwise both readers behave alike.
  return rest_parse_message_page(text, now, rows, max, count, nullptr, on_row, context);
}

CoreCode rest_parse_total_in_folder(const char* text, int32_t* count) {
  if (text == nullptr || count == nullptr) return CORE_CODE_REFUSED;
  RestJsonHold hold(rest_json_parse_text(text));
  if (hold.doc == nullptr) return CORE_CODE_FAILED;
  // Only text that does not parse is a failure here. A reply without an integer total also ends in
  // CORE_CODE_DONE with *count as the caller left it.
  total_read(hold.root(), count);
  return CORE_CODE_DONE;
}

CoreCode rest_parse_message(const char* text, int64_t now, MessageDetail* out) {
  if (text == nullptr || out == nullptr) return CORE_CODE_REFUSED;
  // This clears the attachments as well, so rest_parse_attachments has to run after this reader
  // when both fill the same record.
  std::memset(out, 0, sizeof *out);
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  if (!reply_ok(root)) return CORE_CODE_FAILED;
  out->id = email_row_id(rest_json_get_str(root, "email_id"));
  Summary s;
  summary_read(root, now, &s);
  summary_store(s, out);
  str_copy_bounded(out->from, sizeof out->from, s.sender);
  str_copy_bounded(out->body, sizeof out->body, rest_json_get_str(root, "body"));
  const RestJsonValue* to = rest_json_obj_array(root, "to");
  if (to != nullptr) {
    recipients_join(to, out->to, sizeof out->to);
    const RestJsonValue* cc = rest_json_obj_array(root, "cc");
    if (cc != nullptr) recipients_join(cc, out->cc, sizeof out->cc);
  }
  int64_t fee = rest_json_get_int_or(root, "inbox_fee", 0);
  // A fee of 25 gives "Fee paid 25 TK". Zero or less leaves the line empty.
  if (fee > 0) std::snprintf(out->payment_line, sizeof out->payment_line, "Fee paid %lld TK", static_cast<long long>(fee));
  if (!rest_json_get_bool(root, "is_read", true)) str_copy_bounded(out->read_state, sizeof out->read_state, "Unread");
  return CORE_CODE_DONE;
}

CoreCode rest_parse_attachments(const char* text, MessageDetail* out) {
  if (text == nullptr || out == nullptr) return CORE_CODE_REFUSED;
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  if (!reply_ok(root)) return CORE_CODE_FAILED;
  // The old list is dropped only after the reply has proved good, so a failed reply leaves earlier
  // attachments in place. The other members of out are not changed by this reader.
  out->attachment_count = 0;
  const RestJsonValue* list = rest_json_obj_array(root, "attachments");
  for (const RestJsonValue* a = rest_json_first(list); a != nullptr; a = rest_json_next(list, a)) {
    // One attachment too many refuses the call, but the rows read until then remain in out and are
    // counted.
    if (out->attachment_count == CORE_MAX_ATTACHMENTS) return CORE_CODE_REFUSED;
    AttachmentRow* row = &out->attachments[out->attachment_count++];
    std::memset(row, 0, sizeof *row);
    str_copy_bounded(row->name, sizeof row->name, rest_json_get_str(a, "name"));
    row->attachment_id = rest_json_get_int_or(a, "attachment_id", 0);
    row->size_bytes = rest_json_get_int_or(a, "size_bytes", 0);
    row->dangerous = rest_json_get_bool(a, "dangerous", false) ? 1 : 0;
    str_copy_bounded(row->file_path, sizeof row->file_path, rest_json_get_str(a, "file_path"));
    row->progress = 100;
    // This comes last because the label needs both size_bytes and dangerous.
    size_label(row->size_bytes, row->dangerous != 0, row->size, sizeof row->size);
  }
  return CORE_CODE_DONE;
}

CoreCode rest_parse_notifications(const char* text, int64_t now, CoreNotificationRow* rows, int32_t max,
                                  int32_t* count) {
  return rest_rows_read(text, rows, max, count, mail_failed, [&](const RestJsonValue* root) {
    return rest_rows_take(rest_json_obj_array(root, "notifications"), rows, max,
                          [now](const RestJsonValue* e, CoreNotificationRow* row) {
                            // Downloaded entries are turned away before the row is touched, and
                            // they do not count towards max.
                            if (rest_json_get_bool(e, "downloaded", false)) return false;
                            notification_row_read(e, now, row);
                            return true;
                          });
  });
}
