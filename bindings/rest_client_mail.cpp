// The REST client's mail operations: identity, folders, message lists, the
// query, search and notifications, send, tasks, drafts, message and
// attachment reads and the message actions.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bindings/binding_convert.h"
#include "bindings/rest_client_ops.h"
#include "bindings/rest_json.h"
#include "bindings/rest_readers.h"
#include "bindings/rest_transport.h"

// Turns the GUI's mail requests into named operations on a REST core and reads the replies back
// into the caller's rows and records. An operation refuses bad outputs first, builds an argument,
// either JSON members or a text starting with "path:", "query:" or "form:", and hands it to the
// client's call helpers. The state they share is the RestClient behind the `state` pointer: it
// holds the last error text and the map from numeric row ids to the core's string ids. Lists,
// notifications and saved drafts feed that map, while reads, downloads and actions receive only a
// number and need the string id before they can call. rest_mail_fill puts the functions into the
// operation table, through which they are reached.
#define OP_IDENTITY "ombrix.local.identity.get"
#define OP_FOLDER_COUNTS "ombrix.db.folders.counts"
#define OP_MESSAGES_LIST "ombrix.db.messages.list"
#define OP_MESSAGES_SEARCH "ombrix.db.messages.search"
#define OP_MESSAGE_GET "ombrix.db.messages.get"
#define OP_ATTACHMENTS_LIST "ombrix.db.attachments.list"
#define OP_ATTACHMENT_GET "ombrix.db.attachments.get"
#define OP_NOTIFICATIONS "ombrix.db.notifications.list"
#define OP_PAYMENT_SEND "ombrix.kaldu.payments.send"
#define OP_UPLOAD_AND_TELL "ombrix.net.messages.upload_and_tell"
#define OP_TASKS "system.tasks"
#define OP_DRAFT_CREATE "ombrix.db.drafts.create"
#define OP_DRAFT_UPDATE "ombrix.db.drafts.update"

// Amounts above zero but below this are refused, and amounts from this value up are paid.
// TEXT_PAYMENT_MINIMUM spells out the same number, so the two have to change together.
static constexpr double MINIMUM_PAYMENT_TK = 500;

enum : size_t {
  SEARCH_ENCODED_SIZE = 384,  // a search text percent-encoded, at most 383 characters
  QUERY_TEXT_SIZE = 896,      // the message query, at most 895 characters
  PAYEE_SIZE = 256,           // at most 255 characters
  // Percent-encoding turns one byte into at most three, so a payee of 255 characters needs 255 * 3
  // + 1 = 766 bytes.
  PAYEE_ENCODED_SIZE = 768,
  PAYMENT_TEXT_SIZE = 1024,
  // Has to hold the five characters of the prefix plus SEND_FORM_SIZE: 5 + 51132 = 51137, which
  // fits. Raising the form size means raising this one too.
  SEND_TEXT_SIZE = 51141,  // "form:" and the message form
  SEND_FORM_SIZE = 51132,
  EMAIL_ID_ENCODED_SIZE = 128,  // an email id of up to 39 characters, encoded
  // The longest action text is a 127-character id between "path:email_id=" and "&is_read=false",
  // 14 characters each, so 155 in all.
  ACTION_TEXT_SIZE = 256,
  DOWNLOAD_DESTINATION_SIZE = 256,
  TASK_ID_SIZE = 64,
};

#define TEXT_PAYMENT_MINIMUM "Payment must be at least 500 TK"
#define TEXT_NOTHING_TO_SEND "Nothing to send"
// Used alone for a payment without mail, and as the first half of the text when a mail follows the
// payment.
#define TEXT_PAYMENT_SENT "Payment sent"
#define TEXT_SEND_REJECTED "send rejected"
#define TEXT_NO_IDENTITY_COIN "No identity coin in the mail wallet"
#define TEXT_NO_DOWNLOAD_HOOK "This transport cannot download files"
#define TEXT_DOWNLOAD_FOLDER "Cannot write to the download folder"

// Writes a caller's optional integer output.
static void int_out(int32_t* out, int32_t value) {
  if (out) *out = value;
}

// ---------------------------------------------------------------------------
// Identity, folders and lists

static CoreCode rest_identity_get(void* state, IdentityInfo* out) {
  // The table passes its state as an untyped pointer, so each operation begins by getting the
  // RestClient back from it.
  RestClient* client = rest_client_of(state);
  if (!out) return CORE_CODE_REFUSED;
  return rest_call_parse(client, OP_IDENTITY, nullptr, "identity", [&](const char* reply) -> CoreCode {
    CoreCode code = rest_parse_identity(reply, out);
    // A reply without an identity ends as done, so the return code does not tell the caller that
    // nothing was found; the reason stays in the client's error text. Other parse results pass
    // through unchanged.
    if (code != CORE_CODE_NOT_FOUND) return code;
    // A core without a mailbox identity is no failure.
    rest_error_set(client, TEXT_NO_IDENTITY_COIN);
    return CORE_CODE_DONE;
  });
}

static CoreCode rest_folder_counts(void* state, FolderCountRow* rows, int32_t max, int32_t* count) {
  RestClient* client = rest_client_of(state);
  // The count is cleared only after this check has shown that it may be written, so a call that
  // fails before its reply is parsed reports zero rows.
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  return rest_call_parse(client, OP_FOLDER_COUNTS, nullptr, "folders",
                         [&](const char* reply) { return rest_parse_folder_counts(reply, rows, max, count); });
}

// Calls the message list with `argument` and reads it, remembering every row.
// `total` (may be null) receives the reply's folder total, read in the same parse.
static CoreCode message_list_call(RestClient* client, const char* op, const char* what, const char* argument,
                                  MessageRow* rows, int32_t max, int32_t* count, int32_t* total) {
  // The plain list, the query and the search share this path, so their rows are read and
  // remembered the same way. The client goes along as the context of rest_remember_row, which is
  // called while the reply is being parsed.
  return rest_call_parse(client, op, argument, what, [&](const char* reply) {
    return rest_parse_message_page(reply, rest_now(), rows, max, count, total, rest_remember_row, client);
  });
}

// The sort names slot 5 sends; null keeps the plain list.
static const char* list_sort_name(int32_t sort) {
  // The numbers differ from those of query_sort_name: 1 is "unread" here and "fee" there. A number
  // outside 1 to 3 gives null, which makes messages_list_page leave the sort member out.
  switch (sort) {
    case 1:
      return "unread";
    case 2:
      return "fee";
    case 3:
      return "starred";
    default:
      return nullptr;
  }
}

static CoreCode messages_list_page(RestClient* client, int32_t folder, int32_t offset, const char* sort,
                                   MessageRow* rows, int32_t max, int32_t* count) {
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  // A member with a null text carries its number instead. Sort stands last so that passing a
  // length of 3 drops it; a new member that is always sent has to go before it, and both lengths
  // then grow by one.
  RestArg members[] = {{"folder", nullptr, gui_folder_to_core(folder)},
                       {"limit", nullptr, max},
                       {"offset", nullptr, offset < 0 ? 0 : offset},
                       {"sort", sort, 0}};
  std::string argument;
  if (!rest_json_args(members, sort ? 4 : 3, &argument)) return CORE_CODE_NO_MEMORY;
  return message_list_call(client, OP_MESSAGES_LIST, "messages.list", argument.c_str(), rows, max, count, nullptr);
}

static CoreCode rest_messages_list(void* state, int32_t folder, MessageRow* rows, int32_t max, int32_t* count) {
  // The unsorted list is the first page, with offset 0 and no sort member.
  return messages_list_page(rest_client_of(state), folder, 0, nullptr, rows, max, count);
}

static CoreCode rest_messages_list_sorted(void* state, int32_t folder, int32_t offset, int32_t sort, MessageRow* rows,
                                          int32_t max, int32_t* count) {
  return messages_list_page(rest_client_of(state), folder, offset, list_sort_name(sort), rows, max, count);
}

static const char* query_sort_name(int32_t sort) {
  // The query text always names a sort, so an unknown number falls back to "date" rather than to
  // null.
  switch (sort) {
    case 1:
      return "fee";
    case 2:
      return "sender";
    case 3:
      return "subject";
    default:
      return "date";
  }
}

// "&name=value" for a tri-state filter byte that is set.
static void query_flag_append(std::string* text, const char* name, uint8_t field, int value) {
  // Zero means the filter is not set and adds nothing, so the core sees no condition. For the
  // starred, attachment, contact and fee filters 1 asks for a match and another nonzero value for
  // its opposite: starred 2 becomes "&is_starred=0".
  if (field == 0) return;
  char piece[64];
  snprintf(piece, sizeof piece, "&%s=%d", name, value);
  *text += piece;
}

// The query's request text; empty when it does not fit.
static std::string message_query_text(int32_t folder, int32_t offset, const MessageFilter& filter, const char* search,
                                      int32_t max) {
  char head[256];
  // With a core folder of 0, max 50, offset -5, sort 2 and direction 1 this gives
  // "query:folder=0&limit=50&offset=0&sort=sender&dir=asc". The names and numbers keep it below
  // 100 characters, well inside the buffer. A direction other than 1 means descending.
  snprintf(head, sizeof head, "query:folder=%d&limit=%d&offset=%d&sort=%s&dir=%s", gui_folder_to_core(folder), max,
           offset < 0 ? 0 : offset, query_sort_name(filter.sort), filter.direction == 1 ? "asc" : "desc");
  std::string text = head;
  // Read filter 1 asks for unread messages only.
  query_flag_append(&text, "is_read", filter.read, filter.read == 1 ? 0 : 1);
  query_flag_append(&text, "is_starred", filter.starred, filter.starred == 1);
  query_flag_append(&text, "has_attachments", filter.has_attachments, filter.has_attachments == 1);
  query_flag_append(&text, "from_contact", filter.from_contact, filter.from_contact == 1);
  query_flag_append(&text, "has_fee", filter.has_fee, filter.has_fee == 1);
  if (filter.unread_first) text += "&unread_first=1";
  // A null or empty search adds no query part, which leaves a purely filtered list.
  if (search && search[0]) {
    char encoded[SEARCH_ENCODED_SIZE];
    // The search text is encoded so that an "&" or "=" typed by the user cannot be taken for the
    // start of another parameter.
    rest_encode(search, encoded, sizeof encoded);
    text += "&query=";
    text += encoded;
  }
  return text;
}

static CoreCode rest_messages_query(void* state, int32_t folder, int32_t offset, const MessageFilter* filter,
                                    const char* search, MessageRow* rows, int32_t max, int32_t* count, int32_t* total) {
  RestClient* client = rest_client_of(state);
  // Set before the checks, so a refused call also leaves -1, meaning that the total is unknown,
  // and not a stale number.
  int_out(total, -1);
  if (!filter || !rows || !count || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  std::string text = message_query_text(folder, offset, *filter, search, max);
  if (text.size() >= QUERY_TEXT_SIZE) return CORE_CODE_REFUSED;
  // Goes to the same operation as the plain list; only the form of the argument differs, "query:"
  // text here and JSON members there. This is also the one caller that asks for the folder total.
  return message_list_call(client, OP_MESSAGES_LIST, "messages.list", text.c_str(), rows, max, count, total);
}

static CoreCode rest_messages_search(void* state, const char* query, MessageRow* rows, int32_t max, int32_t* count) {
  RestClient* client = rest_client_of(state);
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  char encoded[SEARCH_ENCODED_SIZE];
  rest_encode(query, encoded, sizeof encoded);
  // The extra 64 bytes cover what surrounds the search text: 12 characters for "query:query=", 7
  // for "&limit=" and up to 10 digits, so 29 and the terminator.
  char text[SEARCH_ENCODED_SIZE + 64];
  snprintf(text, sizeof text, "query:query=%s&limit=%d", encoded, max);
  return message_list_call(client, OP_MESSAGES_SEARCH, "messages.search", text, rows, max, count, nullptr);
}

static CoreCode rest_notifications_list(void* state, CoreNotificationRow* rows, int32_t max, int32_t* count) {
  RestClient* client = rest_client_of(state);
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  CoreCode code = rest_call_parse(client, OP_NOTIFICATIONS, nullptr, "notifications.list", [&](const char* reply) {
    return rest_parse_notifications(reply, rest_now(), rows, max, count);
  });
  if (code != CORE_CODE_DONE) return code;
  // Ties each notification's numeric id to its guid, so that a later call that has only the number
  // can find the string. It runs only after a good parse, when the first *count rows are filled.
  for (int32_t i = 0; i < *count; i++) rest_idmap_remember(client, rows[i].id, rows[i].guid);
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Send

// The first address of a "to" text: leading tabs, blanks and commas skipped,
// then up to the next comma or semicolon, at most 255 characters.
static void payee_read(const char* to, char payee[PAYEE_SIZE]) {
  const char* at = to;
  while (*at == '\t' || *at == ' ' || *at == ',') at++;
  // Without a separator the length runs to the end of the text. For example "\t, bob; eve" gives
  // "bob": the tab, comma and blank are skipped and the semicolon ends the name. A longer name is
  // cut to 255 characters to leave room for the terminator.
  size_t length = strcspn(at, ",;");
  if (length > PAYEE_SIZE - 1) length = PAYEE_SIZE - 1;
  memcpy(payee, at, length);
  payee[length] = '\0';
}

static CoreCode send_payment(RestClient* client, const ComposeRecord& form, char* text, size_t text_size) {
  char payee[PAYEE_SIZE];
  // A payment goes to one payee, the first in the "to" field, even when the mail that follows has
  // several recipients.
  payee_read(form.to, payee);
  char encoded[PAYEE_ENCODED_SIZE];
  rest_encode(payee, encoded, sizeof encoded);
  char argument[PAYMENT_TEXT_SIZE];
  snprintf(argument, sizeof argument, "path:to=%s&amount=%.4f&purpose=%d", encoded, form.payment_amount,
           (int)form.payment_purpose);
  const char* reply;
  // The status alone decides here; the reply is not parsed. On failure the client's error becomes
  // the caller's text, and rest_send_message then stops before any mail goes out.
  CoreCode status = rest_call(client, OP_PAYMENT_SEND, argument, &reply);
  if (status != CORE_CODE_DONE) rest_text_from_error(client, text, text_size);
  return status;
}

// Uploads the message and tells its recipients; `paid` says a payment went
// before it.
static CoreCode send_mail(RestClient* client, const ComposeRecord& form, bool paid, char* task_id, size_t task_id_size,
                          char* text, size_t text_size) {
  // The request takes about 50 KB, so it lives on the heap rather than on the stack, and a failed
  // allocation is reported as a code instead of an exception.
  std::unique_ptr<char[]> request(new (std::nothrow) char[SEND_TEXT_SIZE]);
  if (!request) return CORE_CODE_NO_MEMORY;
  // Copies the prefix with its terminator, six bytes. The form is then written from index 5, over
  // that terminator, so that prefix and form make one string.
  memcpy(request.get(), "form:", 6);
  if (!compose_form_encode(&form, request.get() + 5, SEND_FORM_SIZE)) return CORE_CODE_NO_MEMORY;
  const char* reply;
  CoreCode status = rest_call(client, OP_UPLOAD_AND_TELL, request.get(), &reply);
  // The large request text is not needed after the call and is released before the reply is
  // handled.
  request.reset();
  // No reply means the mail call itself failed. After a payment the text has to say both things,
  // as in "Payment sent; mail failed: ...", or the user might take the whole send as failed and
  // pay again.
  if (!reply) {
    char failed[CORE_TEXT_SIZE * 2];
    if (paid) {
      snprintf(failed, sizeof failed, "%s; mail failed: %s", TEXT_PAYMENT_SENT, rest_error(client));
      core_text_set(text, text_size, failed);
    } else {
      rest_text_from_error(client, text, text_size);
    }
    return status;
  }
  char message[CORE_TEXT_SIZE] = "";
  CoreCode code = rest_parse_task_started(reply, task_id, task_id_size, message, sizeof message);
  // With a reply present its content decides, not the status of the call. The caller's text is the
  // core's message if it gave one, else an error already held by the client, else the fixed
  // rejection text.
  if (code != CORE_CODE_DONE) {
    if (message[0]) rest_error_set(client, message);
    core_text_set(text, text_size, rest_error(client)[0] ? rest_error(client) : TEXT_SEND_REJECTED);
    return code;
  }
  if (paid) {
    char done[CORE_TEXT_SIZE * 2];
    // A start without a message still needs a second half after the payment text, hence "Sent".
    // Without a payment the core's message is passed on as it is, even when empty.
    snprintf(done, sizeof done, "%s; %s", TEXT_PAYMENT_SENT, message[0] ? message : "Sent");
    core_text_set(text, text_size, done);
  } else {
    core_text_set(text, text_size, message);
  }
  return CORE_CODE_DONE;
}

static CoreCode rest_send_message(void* state, const ComposeRecord* form, char* task_id, size_t task_id_size,
                                  char* text, size_t text_size) {
  RestClient* client = rest_client_of(state);
  // Both outputs are cleared before anything can fail, so an empty task id afterwards means that
  // no upload task was reported.
  core_text_set(task_id, task_id_size, "");
  core_text_set(text, text_size, "");
  if (!form) return CORE_CODE_REFUSED;
  double payment = form->payment_amount;
  // An amount of 499.99 is refused and 500 is paid. Zero or less is no payment at all and goes on
  // as plain mail.
  if (payment > 0 && payment < MINIMUM_PAYMENT_TK) {
    core_text_set(text, text_size, TEXT_PAYMENT_MINIMUM);
    return CORE_CODE_REFUSED;
  }
  bool paying = payment >= MINIMUM_PAYMENT_TK;
  // Recipients do not count as content: a form with only a "to" field and no payment has nothing
  // to send.
  bool mail = form->subject[0] || form->body[0] || form->attachment_count > 0;
  if (!paying && !mail) {
    core_text_set(text, text_size, TEXT_NOTHING_TO_SEND);
    return CORE_CODE_REFUSED;
  }
  // The payment goes first and the mail only after it has succeeded, so a failed payment never
  // leaves a mail behind that speaks of it. The reverse can happen, which is why send_mail is told
  // whether a payment was made.
  if (paying) {
    CoreCode status = send_payment(client, *form, text, text_size);
    if (status != CORE_CODE_DONE) return status;
    // A payment without mail starts no upload, so the task id stays empty and there is nothing to
    // poll with rest_task_status.
    if (!mail) {
      core_text_set(text, text_size, TEXT_PAYMENT_SENT);
      return CORE_CODE_DONE;
    }
  }
  return send_mail(client, *form, paying, task_id, task_id_size, text, text_size);
}

static CoreCode rest_task_status(void* state, const char* task_id, TaskStatus* out) {
  RestClient* client = rest_client_of(state);
  if (!task_id || !out) return CORE_CODE_REFUSED;
  RestArg members[] = {{"task_id", task_id, 0}};
  std::string argument;
  if (!rest_json_args(members, 1, &argument)) return CORE_CODE_NO_MEMORY;
  const char* reply;
  CoreCode status = rest_call(client, OP_TASKS, argument.c_str(), &reply);
  // A reply is parsed whatever the status was, so the call's own status is returned only when
  // there is none.
  if (!reply) return status;
  return rest_parse_task_status(reply, out);
}

// ---------------------------------------------------------------------------
// Drafts

// The "email_id" of the reply's "data" object, or of the reply itself when
// it has no "data" object; "" for none.
static std::string draft_reply_email_id(const char* reply) {
  RestJsonDoc* doc = rest_json_parse_text(reply);
  const RestJsonValue* root = rest_json_root(doc);
  std::string email_id;
  if (rest_json_is_object(root)) {
    // `found` points into the parsed document, so it is copied into the string before the document
    // is freed. A reply whose root is not an object gives "".
    const RestJsonValue* data = rest_json_obj_object(root, "data");
    const char* found = rest_json_get_str(data ? data : root, "email_id");
    if (found) email_id = found;
  }
  rest_json_free(doc);
  return email_id;
}

static CoreCode rest_draft_save(void* state, const ComposeRecord* form, uint64_t* draft_id, char* text,
                                size_t text_size) {
  RestClient* client = rest_client_of(state);
  core_text_set(text, text_size, "");
  if (draft_id) *draft_id = 0;
  if (!form) return CORE_CODE_REFUSED;
  const char* old_id = nullptr;
  // Zero asks for a new draft. A nonzero id has to be in the client's map already; an unknown one
  // is refused here instead of silently creating a second draft.
  if (form->draft_id != 0) {
    old_id = rest_idmap_find(client, form->draft_id);
    if (!old_id) return CORE_CODE_NOT_FOUND;
  }
  // Keeps a copy of its own, since the pointer belongs to the id map and the map is written again
  // further down. After this `old_id` serves only to tell an update from a create.
  std::string old_email_id = old_id ? old_id : "";
  RestArg members[] = {{"subject", form->subject, 0},
                       {"body", form->body, 0},
                       {"to", form->to, 0},
                       {"cc", form->cc, 0},
                       {"email_id", old_email_id.c_str(), 0}};
  std::string argument;
  // The email id stands last so that a create can leave it out by passing 4 members; an update
  // passes all 5.
  if (!rest_json_args(members, old_id ? 5 : 4, &argument)) return CORE_CODE_NO_MEMORY;
  const char* reply;
  CoreCode status = rest_call(client, old_id ? OP_DRAFT_UPDATE : OP_DRAFT_CREATE, argument.c_str(), &reply);
  if (!reply) {
    rest_text_from_error(client, text, text_size);
    return status;
  }
  char task_id[TASK_ID_SIZE];
  char message[CORE_TEXT_SIZE] = "";
  // The task id is read into a local and dropped, because a draft save is finished with its reply.
  // Only the code and the message are used.
  CoreCode code = rest_parse_task_started(reply, task_id, sizeof task_id, message, sizeof message);
  core_text_set(text, text_size, message);
  if (code != CORE_CODE_DONE) {
    if (message[0]) rest_error_set(client, message);
    return code;
  }
  std::string email_id = draft_reply_email_id(reply);
  // An update whose reply names no id keeps the one it had, so the draft stays reachable under the
  // same key.
  if (email_id.empty()) email_id = old_email_id;
  uint64_t key = email_row_id(email_id.c_str());
  // A key of zero counts as no id: nothing is remembered and the save still ends as done, with
  // *draft_id left at 0. Otherwise the caller puts the key into the form's draft_id, and the next
  // save finds the string id through the map and becomes an update.
  if (key != 0) {
    rest_idmap_remember(client, key, email_id.c_str());
    if (draft_id) *draft_id = key;
  }
  return CORE_CODE_DONE;
}

static CoreCode rest_draft_create(void* state, const char* subject, const char* body, char* text, size_t text_size) {
  RestClient* client = rest_client_of(state);
  core_text_set(text, text_size, "");
  if (!subject || !body) return CORE_CODE_REFUSED;
  // Always makes a new draft with empty recipients and, unlike rest_draft_save, hands back no id.
  RestArg members[] = {{"subject", subject, 0}, {"body", body, 0}, {"to", "", 0}, {"cc", "", 0}};
  std::string argument;
  if (!rest_json_args(members, 4, &argument)) return CORE_CODE_NO_MEMORY;
  const char* reply;
  CoreCode status = rest_call(client, OP_DRAFT_CREATE, argument.c_str(), &reply);
  if (!reply) {
    rest_text_from_error(client, text, text_size);
    return status;
  }
  // The reply is read even when the status is a failure, so that its message reaches the caller's
  // text. A failed status is then returned as it is, and a good status with an unsuccessful reply
  // becomes a failure.
  int success = rest_parse_success(reply, text, text_size);
  if (status == CORE_CODE_DONE && !success) {
    if (text && text_size > 0 && text[0]) rest_error_set(client, text);
    return CORE_CODE_FAILED;
  }
  return status;
}

// ---------------------------------------------------------------------------
// Message and attachment reads

static CoreCode rest_message_get(void* state, uint64_t message_id, MessageDetail* out) {
  RestClient* client = rest_client_of(state);
  if (!out) return CORE_CODE_REFUSED;
  const char* email_id = rest_email_id(client, message_id);
  if (!email_id) return CORE_CODE_NOT_FOUND;
  RestArg members[] = {{"email_id", email_id, 0}};
  std::string argument;
  if (!rest_json_args(members, 1, &argument)) return CORE_CODE_NO_MEMORY;
  const char* reply;
  CoreCode status = rest_call(client, OP_MESSAGE_GET, argument.c_str(), &reply);
  if (!reply) return status;
  CoreCode code = rest_parse_message(reply, rest_now(), out);
  // A reply that cannot be read as a message ends the call before attachments are asked for, and
  // the client is told which operation gave the bad reply.
  if (code != CORE_CODE_DONE) return rest_bad_response(client, "messages.get", code);
  // The message stands without its attachment list.
  status = rest_call(client, OP_ATTACHMENTS_LIST, argument.c_str(), &reply);
  if (reply) rest_parse_attachments(reply, out);
  return CORE_CODE_DONE;
}

// The GUI's progress function behind the transport's.
struct DownloadProgress {
  CoreAttachmentProgressFn progress;
  void* user;
};

static void download_progress(void* context, int64_t done, int64_t total) {
  auto* pair = static_cast<DownloadProgress*>(context);
  // The caller may pass no progress function; the transport still gets this one, and its reports
  // are then dropped.
  if (pair->progress) pair->progress(pair->user, done, total);
}

static CoreCode rest_attachment_download(void* state, uint64_t message_id, int64_t attachment_id, const char* file_name,
                                         const char* folder, CoreAttachmentProgressFn progress, void* progress_user,
                                         char* path, size_t path_size, char* text, size_t text_size) {
  RestClient* client = rest_client_of(state);
  core_text_set(text, text_size, "");
  if (!folder || !path || path_size == 0) return CORE_CODE_REFUSED;
  // The path is cleared first and filled only after a finished download, so a nonempty path means
  // that the file was delivered.
  path[0] = '\0';
  const RestTransportHooks* transport = client->transport;
  // The download writes to a file and reports progress, so it uses a hook of the transport's own
  // instead of rest_call. That hook is optional and is checked before any other work.
  if (!transport || !transport->download) {
    rest_error_set(client, TEXT_NO_DOWNLOAD_HOOK);
    rest_text_from_error(client, text, text_size);
    return CORE_CODE_UNAVAILABLE;
  }
  const char* email_id = rest_email_id(client, message_id);
  if (!email_id) {
    rest_text_from_error(client, text, text_size);
    return CORE_CODE_NOT_FOUND;
  }
  char destination[DOWNLOAD_DESTINATION_SIZE];
  download_path_make_unique(folder, file_name, destination, sizeof destination);
  // An empty destination is how the path builder reports that it found no usable name, so nothing
  // is fetched.
  if (!destination[0]) {
    rest_error_set(client, TEXT_DOWNLOAD_FOLDER);
    rest_text_from_error(client, text, text_size);
    return CORE_CODE_REFUSED;
  }
  RestArg members[] = {{"email_id", email_id, 0}, {"attachment_id", nullptr, attachment_id}};
  std::string argument;
  if (!rest_json_args(members, 2, &argument)) return CORE_CODE_NO_MEMORY;
  // Lives on this stack frame, so the transport may use it only until its download function
  // returns.
  DownloadProgress pair = {progress, progress_user};
  const char* reply = nullptr;
  CoreCode status = transport->download(transport->record, OP_ATTACHMENT_GET, argument.c_str(), destination,
                                        download_progress, &pair, client->reply_arena, &reply);
  if (status == CORE_CODE_DONE) {
    str_copy_bounded(path, path_size, destination);
    return CORE_CODE_DONE;
  }
  char message[CORE_TEXT_SIZE] = "";
  // Called without a task id buffer, only to get the error message out of a reply.
  if (reply && reply[0]) rest_parse_task_started(reply, nullptr, 0, message, sizeof message);
  if (message[0]) {
    rest_error_set(client, message);
  } else if (!reply && status == CORE_CODE_NOT_FOUND) {
    rest_error_set(client, "Cancelled");
  } else {
    rest_error_printf(client, "attachments.get: transport error %d", status);
  }
  rest_text_from_error(client, text, text_size);
  return status;
}

// ---------------------------------------------------------------------------
// Message actions

static CoreCode rest_message_action(void* state, const MessageActionRequest* request, char* text, size_t text_size) {
  RestClient* client = rest_client_of(state);
  core_text_set(text, text_size, "");
  if (!request) return CORE_CODE_REFUSED;
  const char* email_id = rest_email_id(client, request->message_id);
  if (!email_id) {
    rest_text_from_error(client, text, text_size);
    return CORE_CODE_NOT_FOUND;
  }
  char id[EMAIL_ID_ENCODED_SIZE];
  // The id is encoded once, before the switch, because each action that reaches the core puts it
  // into its "path:" text.
  rest_encode(email_id, id, sizeof id);
  char argument[ACTION_TEXT_SIZE];
  const char* op = nullptr;
  const char* on = request->value ? "true" : "false";
  switch (request->action) {
    // The first three actions carry a second value and write their own argument. Those from trash
    // to mark-refunded only name their operation and get the common argument after the switch.
    case MESSAGE_ACTION_READ:
      op = "ombrix.db.messages.set-read";
      snprintf(argument, sizeof argument, "path:email_id=%s&is_read=%s", id, on);
      break;
    case MESSAGE_ACTION_STAR:
      op = "ombrix.db.messages.set-star";
      snprintf(argument, sizeof argument, "path:email_id=%s&starred=%s", id, on);
      break;
    case MESSAGE_ACTION_MOVE:
      op = "ombrix.db.messages.move";
      snprintf(argument, sizeof argument, "path:email_id=%s&folder=%d", id,
               gui_folder_to_core(request->target_gui_folder));
      break;
    case MESSAGE_ACTION_TRASH:
      op = "ombrix.db.messages.trash";
      break;
    case MESSAGE_ACTION_DELETE:
      op = "ombrix.db.messages.delete";
      break;
    case MESSAGE_ACTION_CLAIM_PAYMENT:
      op = "ombrix.kaldu.payments.claim";
      break;
    case MESSAGE_ACTION_MARK_REFUNDED:
      op = "ombrix.db.payments.mark-refunded";
      break;
    // The two actions from here cannot be done over REST. They answer with a text for the user and
    // make no call.
    case MESSAGE_ACTION_DELETE_FROM_SERVERS:
      core_text_set(text, text_size, "Server deletion requires the direct desktop API");
      return CORE_CODE_UNAVAILABLE;
    case MESSAGE_ACTION_DOWNLOAD_NOW:
      core_text_set(text, text_size, "Download on demand requires the direct desktop API");
      return CORE_CODE_UNAVAILABLE;
    default:
      return CORE_CODE_REFUSED;
  }
  // Relies on the order of the action numbers: read, star and move have to stay below trash. An
  // action with a second parameter but a higher number would have its argument overwritten here.
  if (request->action >= MESSAGE_ACTION_TRASH) snprintf(argument, sizeof argument, "path:email_id=%s", id);
  const char* reply;
  CoreCode status = rest_call(client, op, argument, &reply);
  if (!reply) {
    rest_text_from_error(client, text, text_size);
    return status;
  }
  // A reply can arrive and still report failure, so its success flag decides. The text it gave
  // goes to the caller and, if not empty, also becomes the client's error.
  if (!rest_parse_success(reply, text, text_size)) {
    if (text && text_size > 0 && text[0]) rest_error_set(client, text);
    return CORE_CODE_FAILED;
  }
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Table filling

void rest_mail_fill(CoreOps* ops) {
  // Sets the mail entries and leaves the others in the table as they were. The functions have
  // internal linkage, so an operation that is not assigned here cannot be reached from outside.
  ops->identity_get = rest_identity_get;
  ops->folder_counts = rest_folder_counts;
  ops->messages_list = rest_messages_list;
  ops->messages_list_sorted = rest_messages_list_sorted;
  ops->messages_query = rest_messages_query;
  ops->send_message = rest_send_message;
  ops->task_status = rest_task_status;
  ops->draft_save = rest_draft_save;
  ops->message_get = rest_message_get;
  ops->attachment_download = rest_attachment_download;
  ops->message_action = rest_message_action;
  ops->messages_search = rest_messages_search;
  ops->notifications_list = rest_notifications_list;
  ops->draft_create = rest_draft_create;
}
