// The REST client's other operations: the status summary and setup snapshot,
// object transfers, contacts, wallets and wallet actions, the directory and
// its lists, setup actions, updates and the support package.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bindings/rest_client_ops.h"
#include "bindings/rest_json.h"
#include "bindings/rest_readers.h"
#include "bindings/rest_transport.h"

// Turns each call of a core operations slot into one or more REST operations and shapes the
// replies into the caller's structs, rows and text. The usual path is to clear the outputs, build
// an argument (a JSON object, or text starting with "form:" or "query:"), send it through
// rest_call and give the reply to a rest_parse_ reader. Once a reply exists, the reader's verdict
// mostly decides the result, and the transport status matters chiefly when there is none. Failures
// are left in the client's last error, and many slots copy them to the text output too.
// rest_account_fill puts the functions into the table, whose state word must already be the
// client.
enum : size_t {
  FIELD_ENCODED_SIZE = 768,  // a 256-byte field percent-encoded
  // Percent-encoding turns one byte into at most three, so 63 characters need up to 189 bytes and
  // the terminator.
  NAME_ENCODED_SIZE = 192,   // a 64-byte field percent-encoded
  FORM_TEXT_SIZE = 4096,
  // Room for the whole "query:" text of a wallet action, including one "file" field for each
  // deposited path. It is too large to put on the stack lightly, so rest_wallet_action takes it
  // from the heap.
  WALLET_ACTION_TEXT_SIZE = 13312,
  DESCRIPTION_BASE64_SIZE = 512,
  TASK_ID_SIZE = 64,
};

// Limits, defaults and waits. The names ending in MS are milliseconds, and the poll waits are
// summed against SETUP_POLL_WAIT_MAX_MS.
enum : int32_t {
  SUMMARY_WALLETS_MAX = 8,
  ECHO_TIMEOUT_MS = 1500,
  CONTACTS_POPULAR_LIMIT = 50,
  TRANSACTIONS_DEFAULT_LIMIT = 100,
  // The total given to the progress function. rest_status_snapshot reports steps 0 to 6, so the
  // last report equals the total.
  SNAPSHOT_STEPS = 6,
  SETUP_POLL_FAILED_WAIT_MS = 500,
  SETUP_POLL_RUNNING_WAIT_MS = 300,
  // The poll loop runs while the summed waits are at or below this value, so it ends as soon as
  // they reach 300,000 ms: after 1,000 waits of 300 ms, or 600 waits of 500 ms.
  SETUP_POLL_WAIT_MAX_MS = 299999,
  OBJECT_FILE_TYPE_DEFAULT = 2,
};

// Compared with strcmp, so the wallet's name must match exactly, including case.
#define WALLET_MAIL_NAME "Mail"

// A JSON argument object into *out; false when it cannot be written.
template <size_t N>
static bool json_args(const RestArg (&members)[N], std::string* out) {
  // The array's length comes from its type, so adding a member to a caller's list needs no
  // separate count. The array has to be passed itself; a pointer into it needs rest_json_args with
  // an explicit count, as rest_wallet_show_coins does.
  return rest_json_args(members, N, out);
}

// Calls `op`; a failure without a reply goes to the text output too.
static CoreCode call_or_text(RestClient* client, const char* op, const char* argument, const char** reply, char* text,
                             size_t text_size) {
  // rest_call sets *reply on every path and records the error when there is none, so the last
  // error is current when it is copied. When a reply exists the text output is left alone, and
  // filling it is up to the caller.
  CoreCode status = rest_call(client, op, argument, reply);
  if (!*reply) rest_text_from_error(client, text, text_size);
  return status;
}

// Calls `op` and reads its reply with `parse(reply, message, message_size)`;
// a reader's failure is reported through rest_reader_failed. With
// `keep_message` the reader's message becomes the text output on success.
template <typename Parse>
static CoreCode read_call(RestClient* client, const char* op, const char* argument, char* text, size_t text_size,
                          bool keep_message, Parse parse) {
  const char* reply;
  CoreCode status = call_or_text(client, op, argument, &reply, text, text_size);
  // The status is returned only here. With a reply in hand it is dropped, so a reply that came
  // with CORE_CODE_FAILED can still give CORE_CODE_DONE if the reader accepts it.
  if (!reply) return status;
  char message[CORE_TEXT_SIZE] = "";
  CoreCode code = parse(reply, message, sizeof message);
  if (code != CORE_CODE_DONE) return rest_reader_failed(client, code, message, op, text, text_size);
  // Without keep_message the text output stays as the caller left it, which for the slots here is
  // empty.
  if (keep_message) core_text_set(text, text_size, message);
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Status summary

static void summary_nodes(RestClient* client, StatusSummary* out) {
  // Fills the node counts and their label. A failed call is not reported to the caller: the counts
  // keep the zeros set by rest_status_summary and the label shows dashes.
  std::string argument;
  // Number arguments are given with a null text pointer and the value last; text arguments carry
  // the pointer and a zero.
  RestArg members[] = {{"timeout", nullptr, ECHO_TIMEOUT_MS}};
  // Starts as null because rest_call, which would set it, is skipped when the argument cannot be
  // written.
  const char* reply = nullptr;
  CoreCode status =
      json_args(members, &argument) ? rest_call(client, "kaldu.echo", argument.c_str(), &reply) : CORE_CODE_NO_MEMORY;
  int32_t ready = 0;
  int32_t reported = 0;
  if (status == CORE_CODE_DONE && reply && rest_parse_echo(reply, &ready, &reported) == CORE_CODE_DONE) {
    out->nodes_answering = ready;
    out->node_total = reported;
  }
  // Covers a failed call as well as a reply that reports no nodes, since both leave the total
  // below 1. With 22 ready of 25 reported the label is "KALDU 22/25".
  if (reported < 1) {
    str_copy_bounded(out->node_label, sizeof out->node_label, "KALDU --");
  } else {
    snprintf(out->node_label, sizeof out->node_label, "KALDU %d/%d", ready, reported);
  }
}

// Fills the server fields from one status reply. The reader gives three numbers: the first two go
// to the reachable and total fields, while the label is built from the third alone, so label and
// fields can show different figures.
static void summary_servers(RestClient* client, StatusSummary* out) {
  const char* reply;
  CoreCode status = rest_call(client, "ombrix.local.status", nullptr, &reply);
  int32_t healthy = 0;
  int32_t beacons = 0;
  int32_t servers = 0;
  if (status == CORE_CODE_DONE && reply &&
      rest_parse_local_status(reply, &healthy, &beacons, &servers) == CORE_CODE_DONE) {
    out->mail_servers_reachable = healthy;
    out->mail_servers_total = beacons;
  }
  // A failed call leaves this count at zero and so reads as offline, the same as a reply that
  // lists no servers.
  if (servers < 1) {
    str_copy_bounded(out->server_label, sizeof out->server_label, "Ombrix offline");
  } else {
    snprintf(out->server_label, sizeof out->server_label, "Ombrix %d servers", servers);
  }
}

// Chooses the coin file label from the encryption counts. coin_files_encrypted becomes 1 only when
// at least one encrypted and no plaintext item is reported; in the other cases it keeps the zero
// set by the caller.
static void summary_coin_files(RestClient* client, StatusSummary* out) {
  const char* reply;
  CoreCode status = rest_call(client, "system.encryption-status", nullptr, &reply);
  int32_t encrypted = 0;
  int32_t plaintext = 0;
  int32_t password_needed = 0;
  if (status != CORE_CODE_DONE || !reply ||
      rest_parse_encryption_status(reply, &encrypted, &plaintext, &password_needed) != CORE_CODE_DONE) {
    str_copy_bounded(out->coin_label, sizeof out->coin_label, "Coin files --");
    return;
  }
  const char* label = "Coin files encrypted";
  // The order of the tests matters. Zero encrypted gives "plaintext" whatever the other count is;
  // 3 encrypted with 2 plaintext gives "mixed"; 3 with 0 keeps the preset label and sets the flag.
  if (encrypted == 0) {
    label = "Coin files plaintext";
  } else if (plaintext > 0) {
    label = "Coin files mixed";
  } else {
    out->coin_files_encrypted = 1;
  }
  // Tested last so that it replaces whichever label was chosen. It changes the label only:
  // coin_files_encrypted keeps the value found above.
  if (password_needed) label = "Coin password needed";
  str_copy_bounded(out->coin_label, sizeof out->coin_label, label);
}

// Finds the mail wallet in the wallet list, then makes a second call for its balance. The dashes
// are written first, so every early return, and a list without such a wallet, leaves a finished
// label.
static void summary_mail_wallet(RestClient* client, StatusSummary* out) {
  str_copy_bounded(out->wallet_label, sizeof out->wallet_label, "Mail wallet --");
  const char* reply;
  CoreCode status = rest_call(client, "wallets.list", nullptr, &reply);
  // Only a missing reply stops here. The transport status is not consulted, because the reader
  // below decides whether the reply is a usable list.
  if (!reply) return;
  WalletRow wallets[SUMMARY_WALLETS_MAX];
  int32_t count = 0;
  // The array bounds the search: a wallet that is not among the rows read, at most eight, is not
  // found and the label keeps its dashes.
  if (rest_parse_wallets(reply, wallets, SUMMARY_WALLETS_MAX, &count) != CORE_CODE_DONE) {
    rest_bad_response(client, "wallets.list", CORE_CODE_FAILED);
    return;
  }
  (void)status;
  for (int32_t i = 0; i < count; i++) {
    if (strcmp(wallets[i].name, WALLET_MAIL_NAME) != 0) continue;
    // BalanceInfo is kept on the heap instead of adding to a stack frame that already holds the
    // wallet rows.
    auto balance = std::make_unique<BalanceInfo>();
    if (rest_wallet_balance(client, wallets[i].path, balance.get()) != CORE_CODE_DONE) return;
    // The count is the sum of both note kinds. With 3 bank notes, 1 fracked note and a value of
    // 250, the label is "Mail wallet 250 TK (4 coins, fracked)"; a single coin drops the plural
    // "s".
    int32_t coins = balance->bank_notes + balance->fracked_notes;
    snprintf(out->wallet_label, sizeof out->wallet_label, "Mail wallet %.0f TK (%d coin%s%s)", balance->total_value,
             coins, coins == 1 ? "" : "s", balance->fracked_notes > 0 ? ", fracked" : "");
    // The cast cuts the fraction while the label's %.0f rounds, so a value of 12.7 gives 12 here
    // and 13 in the label.
    out->mail_wallet_value = (int32_t)balance->total_value;
    return;
  }
}

// Runs the four parts one after another, each with its own calls and its own fallback label. One
// part's failure does not stop the next, and the result is CORE_CODE_DONE whenever `out` is given,
// so callers must read the labels to see what failed.
static CoreCode rest_status_summary(void* state, StatusSummary* out) {
  RestClient* client = rest_client_of(state);
  if (!out) return CORE_CODE_REFUSED;
  // Needed before the parts run: they write their number fields only on success and rely on zero
  // standing for "not known".
  memset(out, 0, sizeof *out);
  summary_nodes(client, out);
  summary_servers(client, out);
  summary_coin_files(client, out);
  summary_mail_wallet(client, out);
  // These two labels are fixed text; no call is made for them.
  str_copy_bounded(out->lockers_label, sizeof out->lockers_label, "Lockers --");
  str_copy_bounded(out->staked_label, sizeof out->staked_label, "Staked --");
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Setup snapshot

static void snapshot_progress(RestClient* client, int32_t step) {
  // Runs on the calling thread, between the REST calls. The step number is passed twice, before
  // and after the total, and a null function means that nobody listens.
  if (client->progress) client->progress(client->progress_context, step, SNAPSHOT_STEPS, step);
}

// Calls `op` and reads it; true when it answered DONE with a reply the
// reader took.
static bool snapshot_read(RestClient* client, const char* op, CoreCode (*reader)(const char*, SetupStatus*),
                          SetupStatus* out) {
  const char* reply;
  CoreCode status = rest_call(client, op, nullptr, &reply);
  // Stricter than snapshot_identity: the status, the reply and the reader must all be good. The
  // order of the tests keeps the reader from being given a null reply.
  return status == CORE_CODE_DONE && reply && reader(reply, out) == CORE_CODE_DONE;
}

// Reads the identity and answers whether the core replied at all. Having no identity is a normal
// state during setup, so "not found" and even an unreadable reply still show that the core is
// reachable.
static bool snapshot_identity(RestClient* client, SetupStatus* out) {
  const char* reply;
  // The status is ignored on purpose, since the reply alone decides what is returned.
  rest_call(client, "ombrix.local.identity.get", nullptr, &reply);
  if (!reply) return false;
  IdentityInfo identity{};
  CoreCode code = rest_parse_identity(reply, &identity);
  if (code == CORE_CODE_DONE) {
    out->identity_present = 1;
    str_copy_bounded(out->identity_address, sizeof out->identity_address, identity.address);
  } else if (code == CORE_CODE_NOT_FOUND) {
    out->identity_present = 0;
  }
  return true;  // any reply counts
}

// Gathers the setup state from up to six calls, reporting progress before each step and once after
// the last. It succeeds when at least one of the disclaimer, USB configuration, encryption or
// identity steps succeeds; the version check and the provision status add data but do not count.
// Fields whose call failed stay zero, even when the result is CORE_CODE_DONE.
static CoreCode rest_status_snapshot(void* state, SetupStatus* out, char* text, size_t text_size) {
  RestClient* client = rest_client_of(state);
  if (!out) return CORE_CODE_REFUSED;
  memset(out, 0, sizeof *out);
  bool counted = false;
  snapshot_progress(client, 0);
  // The |= form runs its right side each time. Writing it with || and `counted` on the left would
  // skip the later calls after the first success and leave their fields empty.
  counted |= snapshot_read(client, "system.disclaimer", rest_parse_disclaimer, out);
  snapshot_progress(client, 1);
  // The disclaimer reply may already have filled the version, and then this call is saved. Step 1
  // must therefore stay after step 0; progress still moves on when the call is skipped.
  if (!out->current_version[0]) snapshot_read(client, "system.version-check", rest_parse_version_check, out);
  snapshot_progress(client, 2);
  counted |= snapshot_read(client, "system.config.usb", rest_parse_usb_config, out);
  snapshot_progress(client, 3);
  counted |= snapshot_read(client, "system.encryption-status", rest_parse_setup_encryption, out);
  snapshot_progress(client, 4);
  snapshot_read(client, "ombrix.local.identity.provision-status", rest_parse_provision_status, out);
  snapshot_progress(client, 5);
  counted |= snapshot_identity(client, out);
  snapshot_progress(client, 6);
  // Calls that failed along the way have left their text in the last error, but on success the
  // caller gets an empty text. Only when no counted step succeeded is the last error shown, with a
  // fixed text if it is empty.
  if (counted) {
    core_text_set(text, text_size, "");
    return CORE_CODE_DONE;
  }
  core_text_set(text, text_size, rest_error(client)[0] ? rest_error(client) : REST_TEXT_UNREACHABLE);
  return CORE_CODE_FAILED;
}

// ---------------------------------------------------------------------------
// Object transfers

static CoreCode transfer_call(RestClient* client, const char* op, const char* argument, ObjectTransferInfo* out,
                              char* text, size_t text_size) {
  return read_call(client, op, argument, text, text_size, true, [&](const char* reply, char* message, size_t size) {
    return rest_parse_transfer_info(reply, out, message, size);
  });
}

static CoreCode rest_object_capabilities(void* state, int32_t node_index, CoreObjectCapabilities* out, char* text,
                                         size_t text_size) {
  RestClient* client = rest_client_of(state);
  // Cleared before the checks, so a refused call does not leave the text of an earlier operation
  // on show.
  core_text_set(text, text_size, "");
  if (!out) return CORE_CODE_REFUSED;
  RestArg members[] = {{"kaldu_id", nullptr, node_index}};
  std::string argument;
  if (!json_args(members, &argument)) return CORE_CODE_NO_MEMORY;
  const char* op = "ombrix.net.objects.capabilities";
  return read_call(client, op, argument.c_str(), text, text_size, true,
                   [&](const char* reply, char* message, size_t size) {
                     return rest_parse_object_capabilities(reply, out, message, size);
                   });
}

// Zero and negative values stand for "not given" and become 2; a type of 5 stays 5.
static int32_t object_file_type(int32_t file_type) { return file_type <= 0 ? OBJECT_FILE_TYPE_DEFAULT : file_type; }

// Sends the upload request as a form text. The reply describes the transfer, and its later state
// is asked for with rest_object_status.
static CoreCode rest_object_upload(void* state, const ObjectUploadRequest* request, ObjectTransferInfo* out, char* text,
                                   size_t text_size) {
  core_text_set(text, text_size, "");
  if (!request || !out) return CORE_CODE_REFUSED;
  char source[FIELD_ENCODED_SIZE];
  // Encoding keeps a "&", "=" or space in the path from being taken as the end of the field. The
  // other values are numbers and need none.
  rest_encode(request->source_path, source, sizeof source);
  char argument[FORM_TEXT_SIZE];
  // The casts to long long match %lld whatever type the platform gives a 64-bit integer. The
  // encoded path takes at most 767 characters, which leaves ample room for the numbers in the
  // 4,096 bytes.
  snprintf(argument, sizeof argument,
           "form:source_path=%s&kaldu_id=%d&file_type=%d&storage_class=%d&retention_seconds=%lld&operation=0", source,
           request->node_index, object_file_type(request->file_type), request->storage_class,
           (long long)request->retention_seconds);
  return transfer_call(rest_client_of(state), "ombrix.net.objects.upload", argument, out, text, text_size);
}

// The counterpart of rest_object_upload. It has two text fields to encode, the destination path
// and the object id, and applies the same default file type.
static CoreCode rest_object_download(void* state, const ObjectDownloadRequest* request, ObjectTransferInfo* out,
                                     char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  if (!request || !out) return CORE_CODE_REFUSED;
  char destination[FIELD_ENCODED_SIZE];
  rest_encode(request->destination_path, destination, sizeof destination);
  char object_id[NAME_ENCODED_SIZE];
  rest_encode(request->object_id, object_id, sizeof object_id);
  char argument[FORM_TEXT_SIZE];
  snprintf(argument, sizeof argument, "form:destination_path=%s&object_id=%s&kaldu_id=%d&file_type=%d&generation=%lld",
           destination, object_id, request->node_index, object_file_type(request->file_type),
           (long long)request->generation);
  return transfer_call(rest_client_of(state), "ombrix.net.objects.download", argument, out, text, text_size);
}

// Asks for a transfer's state with a JSON argument, whereas resume and cancel send the same id as
// a form field.
static CoreCode rest_object_status(void* state, const char* operation_id, ObjectTransferInfo* out, char* text,
                                   size_t text_size) {
  core_text_set(text, text_size, "");
  if (!operation_id || !out) return CORE_CODE_REFUSED;
  RestArg members[] = {{"operation_id", operation_id, 0}};
  std::string argument;
  if (!json_args(members, &argument)) return CORE_CODE_NO_MEMORY;
  return transfer_call(rest_client_of(state), "ombrix.net.object-transfers.status", argument.c_str(), out, text,
                       text_size);
}

// The common body of resume and cancel, which differ only in the operation name.
static CoreCode transfer_form_call(void* state, const char* op, const char* operation_id, ObjectTransferInfo* out,
                                   char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  if (!operation_id || !out) return CORE_CODE_REFUSED;
  char id[NAME_ENCODED_SIZE];
  rest_encode(operation_id, id, sizeof id);
  // "form:operation_id=" is 18 characters, so with an encoded id of up to 191 and the terminator
  // the text needs at most 210 of the 224 bytes.
  char argument[NAME_ENCODED_SIZE + 32];
  snprintf(argument, sizeof argument, "form:operation_id=%s", id);
  return transfer_call(rest_client_of(state), op, argument, out, text, text_size);
}

static CoreCode rest_object_resume(void* state, const char* operation_id, ObjectTransferInfo* out, char* text,
                                   size_t text_size) {
  return transfer_form_call(state, "ombrix.net.object-transfers.resume", operation_id, out, text, text_size);
}

static CoreCode rest_object_cancel(void* state, const char* operation_id, ObjectTransferInfo* out, char* text,
                                   size_t text_size) {
  return transfer_form_call(state, "ombrix.net.object-transfers.cancel", operation_id, out, text, text_size);
}

// ---------------------------------------------------------------------------
// Contacts

static CoreCode rest_contacts_list(void* state, int32_t popular, ContactRow* rows, int32_t max, int32_t* count) {
  RestClient* client = rest_client_of(state);
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  std::string argument;
  RestArg members[] = {{"limit", nullptr, CONTACTS_POPULAR_LIMIT}};
  // The argument is written only for the popular list, so the full list cannot fail here for lack
  // of memory.
  if (popular && !json_args(members, &argument)) return CORE_CODE_NO_MEMORY;
  return rest_call_parse(client, popular ? "ombrix.db.contacts.list-popular" : "ombrix.db.contacts.list",
                         popular ? argument.c_str() : nullptr, "contacts.list",
                         [&](const char* reply) { return rest_parse_contacts(reply, rows, max, count); });
}

// Uses the same operation as the full contact list but builds an index from the reply. Both
// outputs are cleared first, so when no reply comes the caller holds a null pointer and a count of
// zero.
static CoreCode rest_contacts_index(void* state, ContactIndexEntry** entries, int32_t* count) {
  RestClient* client = rest_client_of(state);
  if (!entries || !count) return CORE_CODE_REFUSED;
  *entries = nullptr;
  *count = 0;
  const char* reply;
  CoreCode status = rest_call(client, "ombrix.db.contacts.list", nullptr, &reply);
  if (!reply) return status;
  return rest_parse_contact_index(reply, entries, count);
}

// Calls `op` and reads the task-started reply; its message goes to the text
// output (and to the last error on a failure).
static CoreCode task_started_call(RestClient* client, const char* op, const char* argument, char* text,
                                  size_t text_size) {
  const char* reply;
  CoreCode status = call_or_text(client, op, argument, &reply, text, text_size);
  if (!reply) return status;
  char task_id[TASK_ID_SIZE];
  char message[CORE_TEXT_SIZE] = "";
  CoreCode code = rest_parse_task_started(reply, task_id, sizeof task_id, message, sizeof message);
  // The text is set on success and failure alike, even to an empty message. The last error changes
  // only for a failure with a message, so an empty one does not wipe out what is there.
  core_text_set(text, text_size, message);
  if (code != CORE_CODE_DONE && message[0]) rest_error_set(client, message);
  return code;
}

// Sends the new contact as a form text. Each text field is encoded into its own buffer first,
// because all of them are needed together when the argument is written.
static CoreCode rest_contact_create(void* state, const ContactInput* input, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  if (!input) return CORE_CODE_REFUSED;
  char first[NAME_ENCODED_SIZE];
  char last[NAME_ENCODED_SIZE];
  char description[FIELD_ENCODED_SIZE];
  char class_name[NAME_ENCODED_SIZE];
  rest_encode(input->first_name, first, sizeof first);
  rest_encode(input->last_name, last, sizeof last);
  rest_encode(input->description, description, sizeof description);
  rest_encode(input->class_text, class_name, sizeof class_name);
  char argument[FORM_TEXT_SIZE];
  // A negative denomination is sent as 0. With three names of up to 191 characters and a
  // description of up to 767, the encoded fields take at most 1,340 characters of the 4,096 bytes.
  snprintf(argument, sizeof argument,
           "form:serial_number=%lld&denomination=%d&first_name=%s&last_name=%s&description=%s&class_name=%s",
           (long long)input->serial_number, input->denomination < 0 ? 0 : input->denomination, first, last, description,
           class_name);
  return task_started_call(rest_client_of(state), "ombrix.db.contacts.create", argument, text, text_size);
}

static CoreCode rest_contact_delete(void* state, uint32_t serial_number, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  RestArg members[] = {{"serial_number", nullptr, serial_number}};
  std::string argument;
  if (!json_args(members, &argument)) return CORE_CODE_NO_MEMORY;
  return task_started_call(rest_client_of(state), "ombrix.db.contacts.delete", argument.c_str(), text, text_size);
}

static CoreCode rest_contact_favorite(void* state, uint32_t serial_number, int32_t favourite, char* text,
                                      size_t text_size) {
  core_text_set(text, text_size, "");
  // The serial number is called "sn" here but "serial_number" in the delete call, and the two
  // names are not interchangeable in the argument. The flag travels as the text "true" or "false";
  // any non-zero `favourite` is true.
  RestArg members[] = {{"sn", nullptr, serial_number}, {"value", favourite ? "true" : "false", 0}};
  std::string argument;
  if (!json_args(members, &argument)) return CORE_CODE_NO_MEMORY;
  return task_started_call(rest_client_of(state), "ombrix.db.contacts.favorite", argument.c_str(), text, text_size);
}

// ---------------------------------------------------------------------------
// Wallets, transactions and receipts

static CoreCode rest_wallets_list(void* state, WalletRow* rows, int32_t max, int32_t* count) {
  RestClient* client = rest_client_of(state);
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  return rest_call_parse(client, "wallets.list", nullptr, "wallets.list",
                         [&](const char* reply) { return rest_parse_wallets(reply, rows, max, count); });
}

// Lists a wallet's transactions. The reader is given the wallet row as well as the reply. `limit`
// is what the core is asked for, `max` is the size of the caller's array.
static CoreCode rest_wallet_transactions(void* state, const WalletRow* wallet, int32_t limit, TransactionRow* rows,
                                         int32_t max, int32_t* count) {
  RestClient* client = rest_client_of(state);
  if (!wallet || !rows || !count || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  RestArg members[] = {{"wallet_path", wallet->path, 0},
                       {"limit", nullptr, limit < 1 ? TRANSACTIONS_DEFAULT_LIMIT : limit}};
  std::string argument;
  if (!json_args(members, &argument)) return CORE_CODE_NO_MEMORY;
  const char* reply;
  CoreCode status = rest_call(client, "wallets.transactions", argument.c_str(), &reply);
  if (!reply) return status;
  CoreCode code = rest_parse_transactions(reply, wallet, rows, max, count);
  if (code == CORE_CODE_DONE) return CORE_CODE_DONE;
  char message[CORE_TEXT_SIZE] = "";
  // The reader could not use the reply and the transport reported a failure, so the reply may be
  // an error answer. It is read a second time for its message, which tells more than the general
  // bad-response text used when there is none.
  if (status != CORE_CODE_DONE) rest_parse_success(reply, message, sizeof message);
  if (message[0]) {
    rest_error_set(client, message);
    return code;
  }
  return rest_bad_response(client, "wallets.transactions", code);
}

// Lists receipt names. A null wallet path is sent as an empty text, so the member is present in
// each request, unlike the balance call, which leaves the argument out.
static CoreCode rest_receipts_list(void* state, const char* wallet_path, CoreReceiptName* names, int32_t max,
                                   int32_t* count) {
  RestClient* client = rest_client_of(state);
  if (!names || !count || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  RestArg members[] = {{"wallet_path", wallet_path ? wallet_path : "", 0}};
  std::string argument;
  if (!json_args(members, &argument)) return CORE_CODE_NO_MEMORY;
  const char* reply;
  CoreCode status = rest_call(client, "wallets.receipts", argument.c_str(), &reply);
  if (!reply) return status;
  CoreCode code = rest_parse_receipts(reply, names, max, count);
  // The reader may have counted some names before it failed, and the caller must not take a
  // partial list for a result.
  if (code != CORE_CODE_DONE) *count = 0;
  return code;
}

// Uses the same operation as the receipt list; the added "filename" member asks for one receipt's
// content. The content is emptied before the call, so a failure does not leave an older receipt in
// the buffer.
static CoreCode rest_receipt_get(void* state, const char* wallet_path, const char* file_name, char* content,
                                 size_t content_size, char* text, size_t text_size) {
  RestClient* client = rest_client_of(state);
  core_text_set(text, text_size, "");
  if (!file_name || !content || content_size == 0) return CORE_CODE_REFUSED;
  content[0] = '\0';
  RestArg members[] = {{"wallet_path", wallet_path ? wallet_path : "", 0}, {"filename", file_name, 0}};
  std::string argument;
  if (!json_args(members, &argument)) return CORE_CODE_NO_MEMORY;
  const char* op = "wallets.receipts";
  return read_call(client, op, argument.c_str(), text, text_size, false,
                   [&](const char* reply, char* message, size_t size) {
                     return rest_parse_receipt(reply, content, content_size, message, size);
                   });
}

// Reads one wallet's balance. It is a table slot and is also called by summary_mail_wallet, so a
// change in its results affects the status summary. An empty or null path sends no argument at
// all.
CoreCode rest_wallet_balance(void* state, const char* wallet_path, BalanceInfo* out) {
  RestClient* client = rest_client_of(state);
  if (!out) return CORE_CODE_REFUSED;
  std::string argument;
  bool named = wallet_path && wallet_path[0];
  RestArg members[] = {{"wallet_path", named ? wallet_path : "", 0}};
  if (named && !json_args(members, &argument)) return CORE_CODE_NO_MEMORY;
  const char* reply;
  CoreCode status = rest_call(client, "wallets.balance", named ? argument.c_str() : nullptr, &reply);
  if (!reply) return status;
  char message[CORE_TEXT_SIZE] = "";
  CoreCode code = rest_parse_balance(reply, out, message, sizeof message);
  // This slot has no text output, hence the null and zero size: the message can reach the caller
  // only through the client's last error.
  if (code != CORE_CODE_DONE) return rest_reader_failed(client, code, message, "wallets.balance", nullptr, 0);
  return CORE_CODE_DONE;
}

// Reads the coins of the "Bank" folder into the breakdown part of `out`. The other balance fields
// are not touched, so a caller can add the breakdown to a balance it already has.
static CoreCode rest_wallet_show_coins(void* state, const char* wallet_path, BalanceInfo* out) {
  RestClient* client = rest_client_of(state);
  if (!out) return CORE_CODE_REFUSED;
  bool named = wallet_path && wallet_path[0];
  RestArg members[] = {{"wallet_path", named ? wallet_path : "", 0}, {"folder", "Bank", 0}};
  std::string argument;
  // The path must stay first in the array: without a wallet, the argument is written from the
  // second member on, which leaves just the folder.
  bool written = named ? json_args(members, &argument) : rest_json_args(members + 1, 1, &argument);
  if (!written) return CORE_CODE_NO_MEMORY;
  const char* reply;
  CoreCode status = rest_call(client, "wallets.show-coins", argument.c_str(), &reply);
  if (!reply) return status;
  return rest_parse_coin_breakdown(reply, &out->breakdown);
}

// ---------------------------------------------------------------------------
// Wallet actions

// Appends one field of the query text when its value is not empty.
static void field_add(char* text, const char* name, const char* value) {
  // Needs a terminated text in a buffer of WALLET_ACTION_TEXT_SIZE bytes. An empty value is left
  // out entirely, so the core sees a missing field, not an empty one.
  if (value && value[0]) query_field_append(text, WALLET_ACTION_TEXT_SIZE, name, value);
}

// Writes the amount with up to eight significant digits and no trailing zeros: 250 becomes "250"
// and 0.5 becomes "0.5". Unlike field_add it does not skip zero, so the field is there for each
// export and locker fill.
static void amount_add(char* text, double amount) {
  char value[64];
  snprintf(value, sizeof value, "%.8g", amount);
  query_field_append(text, WALLET_ACTION_TEXT_SIZE, "amount", value);
}

// The op of an action with its fields appended; null for an unknown action.
static const char* wallet_action_text(const WalletActionRequest& request, char* text) {
  switch (request.action) {
    case WALLET_ACTION_DEPOSIT_FILES: {
      int32_t files = request.file_count < 0 ? 0 : request.file_count;
      // The count is held between zero and the maximum before it is used as an index into
      // file_paths. Each path becomes a further field with the same name, "file".
      if (files > CORE_MAX_DEPOSIT_FILES) files = CORE_MAX_DEPOSIT_FILES;
      for (int32_t i = 0; i < files; i++) field_add(text, "file", request.file_paths[i]);
      field_add(text, "memo", request.memo);
      return "transactions.deposit";
    }
    case WALLET_ACTION_DEPOSIT_FOLDER:
      field_add(text, "source_folder", request.folder);
      field_add(text, "memo", request.memo);
      return "transactions.deposit";
    case WALLET_ACTION_LOCKER_DOWNLOAD:
      field_add(text, "locker_key", request.locker_key);
      field_add(text, "memo", request.memo);
      return "locker.download";
    case WALLET_ACTION_EXPORT:
      amount_add(text, request.amount);
      field_add(text, "destination", request.folder);
      field_add(text, "memo", request.memo);
      return "transactions.export";
    case WALLET_ACTION_LOCKER_FILL:
      field_add(text, "locker_key", request.locker_key);
      amount_add(text, request.amount);
      field_add(text, "memo", request.memo);
      return "locker.upload";
    case WALLET_ACTION_AUTHENTICATE:
      // Needs no fields, so the argument stays the bare "query:" prefix.
      return "health.authenticate";
    case WALLET_ACTION_BACKUP:
      field_add(text, "destination", request.folder);
      return "wallets.backup";
    default:
      return nullptr;
  }
}

// Runs one wallet action and describes the outcome in `out`. The action is stored before anything
// can fail, so a caller can tell which one a failed result belongs to. An unknown action is
// refused before any call is made.
static CoreCode rest_wallet_action(void* state, const WalletActionRequest* request, WalletActionResult* out) {
  RestClient* client = rest_client_of(state);
  if (!request || !out) return CORE_CODE_REFUSED;
  memset(out, 0, sizeof *out);
  out->action = (int32_t)request->action;
  // The nothrow form gives null when memory is short, so the failure becomes a result code instead
  // of an exception.
  std::unique_ptr<char[]> text(new (std::nothrow) char[WALLET_ACTION_TEXT_SIZE]);
  if (!text) return CORE_CODE_NO_MEMORY;
  // Has to come before the fields: the new array is not initialised, and appending needs a
  // terminated text.
  str_copy_bounded(text.get(), WALLET_ACTION_TEXT_SIZE, "query:");
  const char* op = wallet_action_text(*request, text.get());
  if (!op) return CORE_CODE_REFUSED;
  const char* reply;
  CoreCode status = rest_call(client, op, text.get(), &reply);
  if (!reply) {
    str_copy_bounded(out->headline, sizeof out->headline,
                     rest_error(client)[0] ? rest_error(client) : REST_TEXT_UNREACHABLE);
    // A missing reply must not read as success, so CORE_CODE_DONE is turned into CORE_CODE_FAILED
    // here; other codes are passed on.
    return status == CORE_CODE_DONE ? CORE_CODE_FAILED : status;
  }
  CoreCode code = rest_parse_wallet_action(reply, out->action, out);
  if (code != CORE_CODE_DONE) {
    rest_error_set(client, out->headline);
    return code;
  }
  // The user needs the key to open the locker later. When the reply does not give a short result,
  // the key from the request is shown in its place.
  if (request->action == WALLET_ACTION_LOCKER_FILL && !out->short_result[0]) {
    str_copy_bounded(out->short_result, sizeof out->short_result, request->locker_key);
  }
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Directory and lists

static CoreCode rest_directory_user_get(void* state, int32_t denomination, uint64_t serial_number, DirectoryUser* out,
                                        char* text, size_t text_size) {
  RestClient* client = rest_client_of(state);
  core_text_set(text, text_size, "");
  if (!out) return CORE_CODE_REFUSED;
  RestArg members[] = {{"denomination", nullptr, denomination}, {"sn", nullptr, (int64_t)serial_number}};
  std::string argument;
  if (!json_args(members, &argument)) return CORE_CODE_NO_MEMORY;
  const char* op = "hyl.user.get";
  return read_call(client, op, argument.c_str(), text, text_size, false,
                   [&](const char* reply, char* message, size_t size) {
                     return rest_parse_directory_user(reply, out, message, size);
                   });
}

// Posts the user's own directory profile. The reply is tried in two shapes: first as a directory
// user with the number of nodes that stored it, then as a started task. In the second case the
// result is CORE_CODE_DONE while nodes_stored stays 0.
static CoreCode rest_directory_profile_post(void* state, const DirectoryProfile* profile, int32_t* nodes_stored,
                                            char* text, size_t text_size) {
  RestClient* client = rest_client_of(state);
  core_text_set(text, text_size, "");
  if (nodes_stored) *nodes_stored = 0;
  if (!profile) return CORE_CODE_REFUSED;
  char description[sizeof profile->description];
  str_copy_bounded(description, sizeof description, profile->description);
  char base64[DESCRIPTION_BASE64_SIZE];
  // The description is sent as base64url text. If it cannot be encoded into the buffer, the
  // profile is refused before anything is sent.
  if (!base64url_encode_text(description, base64, sizeof base64)) return CORE_CODE_REFUSED;
  // The base64 text is percent-encoded as well, so it gets three bytes for each of its 512, or
  // 1,536 in all.
  char description_encoded[DESCRIPTION_BASE64_SIZE * 3];
  rest_encode(base64, description_encoded, sizeof description_encoded);
  char first[NAME_ENCODED_SIZE];
  char last[NAME_ENCODED_SIZE];
  char fee[NAME_ENCODED_SIZE];
  char fee_text[sizeof profile->inbox_fee];
  str_copy_bounded(fee_text, sizeof fee_text, profile->inbox_fee);
  rest_encode(profile->first_name, first, sizeof first);
  rest_encode(profile->last_name, last, sizeof last);
  // The fee field must have a value, so an empty fee is sent as "0".
  rest_encode(fee_text[0] ? fee_text : "0", fee, sizeof fee);
  char argument[FORM_TEXT_SIZE];
  // The last two %s are the description's name and value. Both turn into empty texts when there is
  // no description, so the query then ends after the last name with no stray field.
  snprintf(argument, sizeof argument,
           "query:fee=%s&first_symbol=%d&second_symbol=%d&class_rejection=%d&first_name=%s&last_name=%s%s%s", fee,
           profile->first_symbol, profile->second_symbol, profile->class_rejection, first, last,
           description[0] ? "&description=" : "", description[0] ? description_encoded : "");
  const char* reply;
  CoreCode status = call_or_text(client, "hyl.user.post", argument, &reply, text, text_size);
  if (!reply) return status;
  auto user = std::make_unique<DirectoryUser>();
  CoreCode code = rest_parse_directory_user(reply, user.get(), nullptr, 0);
  // One node that stored the profile is enough, even if the reader's overall verdict is a failure.
  // make_unique zeroes a plain struct, so the count is 0 when the reader wrote nothing.
  if (code == CORE_CODE_DONE || user->pass_count > 0) {
    if (nodes_stored) *nodes_stored = user->pass_count;
    return CORE_CODE_DONE;
  }
  char task_id[TASK_ID_SIZE];
  char message[CORE_TEXT_SIZE] = "";
  code = rest_parse_task_started(reply, task_id, sizeof task_id, message, sizeof message);
  if (code == CORE_CODE_DONE) return CORE_CODE_DONE;
  core_text_set(text, text_size, message);
  rest_error_set(client, message[0] ? message : "hyl.user.post failed");
  return code;
}

// One search call; *status gets the transport's answer, the result is the
// reader's (the status itself when no reply came).
static CoreCode directory_search_call(RestClient* client, const char* op, const char* argument,
                                      DirectorySearchRow* rows, int32_t max, int32_t* count, char* message,
                                      size_t message_size, const char** reply, CoreCode* status) {
  *status = rest_call(client, op, argument, reply);
  if (!*reply) return *status;
  return rest_parse_directory_search(*reply, rows, max, count, message, message_size);
}

// Searches the local directory first and asks the network only when that gives no rows. Both
// searches use the same argument and the same output rows. A local failure is not reported: the
// network search alone then decides the result.
static CoreCode rest_directory_search(void* state, const char* first_name, const char* last_name,
                                      DirectorySearchRow* rows, int32_t max, int32_t* count, char* text,
                                      size_t text_size) {
  RestClient* client = rest_client_of(state);
  core_text_set(text, text_size, "");
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  char first[NAME_ENCODED_SIZE];
  char last[NAME_ENCODED_SIZE];
  rest_encode(first_name, first, sizeof first);
  rest_encode(last_name, last, sizeof last);
  char argument[NAME_ENCODED_SIZE * 2 + 64];
  // The "&" appears only between two names. First name "a" and last name "b" give
  // "query:first_name=a&last_name=b", the last name alone gives "query:last_name=b". The longest
  // text needs 411 of the 448 bytes.
  snprintf(argument, sizeof argument, "query:%s%s%s%s%s", first[0] ? "first_name=" : "", first,
           first[0] && last[0] ? "&" : "", last[0] ? "last_name=" : "", last);
  char message[CORE_TEXT_SIZE] = "";
  const char* reply;
  CoreCode status;
  CoreCode code = directory_search_call(client, "hyl.local.search", argument, rows, max, count, message, sizeof message,
                                        &reply, &status);
  // An empty local list is a good answer but not a final one, so at least one row is needed to
  // stop here.
  if (status == CORE_CODE_DONE && code == CORE_CODE_DONE && *count > 0) return CORE_CODE_DONE;
  // A message from the local search must not show up in the report of a network failure.
  message[0] = '\0';
  code = directory_search_call(client, "hyl.user.search", argument, rows, max, count, message, sizeof message, &reply,
                               &status);
  if (!reply) {
    rest_text_from_error(client, text, text_size);
    return code;
  }
  if (code != CORE_CODE_DONE) return rest_reader_failed(client, code, message, "hyl.user.search", text, text_size);
  return CORE_CODE_DONE;
}

static CoreCode rest_hyl_list_get(void* state, CoreHylListEntry* rows, int32_t max, int32_t* count, char* text,
                                  size_t text_size) {
  RestClient* client = rest_client_of(state);
  core_text_set(text, text_size, "");
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  const char* op = "hyl.list.get";
  return read_call(client, op, nullptr, text, text_size, false, [&](const char* reply, char* message, size_t size) {
    return rest_parse_hyl_list(reply, rows, max, count, message, size);
  });
}

// Calls `op` and reads a success reply; `fallback` stands for a failure
// without a message.
static CoreCode success_call(RestClient* client, const char* op, const char* argument, const char* fallback, char* text,
                             size_t text_size) {
  const char* reply;
  CoreCode status = call_or_text(client, op, argument, &reply, text, text_size);
  if (!reply) return status;
  char message[CORE_TEXT_SIZE] = "";
  int success = rest_parse_success(reply, message, sizeof message);
  core_text_set(text, text_size, message);
  if (success) return CORE_CODE_DONE;
  // The last error is set first and then copied to the text output, so the user also sees the
  // fallback when the reply had no message.
  rest_error_set(client, message[0] ? message : fallback);
  rest_text_from_error(client, text, text_size);
  return status == CORE_CODE_DONE ? CORE_CODE_FAILED : status;
}

static CoreCode rest_hyl_list_set(void* state, int32_t denomination, uint32_t serial_number, const char* list_type,
                                  char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  if (!list_type) return CORE_CODE_REFUSED;
  char type[NAME_ENCODED_SIZE];
  rest_encode(list_type, type, sizeof type);
  char argument[NAME_ENCODED_SIZE + 64];
  // An entry is written as denomination, serial number and list type with colons between them: 1,
  // 4711 and type "x" give "entries=1:4711:x". Only the type is free text, so only it is encoded.
  snprintf(argument, sizeof argument, "query:entries=%d:%lld:%s", denomination, (long long)serial_number, type);
  return success_call(rest_client_of(state), "hyl.list.set", argument, "Could not add to the list", text, text_size);
}

static CoreCode rest_hyl_list_remove(void* state, int32_t denomination, uint32_t serial_number, char* text,
                                     size_t text_size) {
  core_text_set(text, text_size, "");
  char argument[64];
  // Removal names no list type. The longest text is 14 characters of prefix, 11 for the
  // denomination, a colon and 10 digits, which with the terminator takes 37 of the 64 bytes.
  snprintf(argument, sizeof argument, "query:entries=%d:%lld", denomination, (long long)serial_number);
  return success_call(rest_client_of(state), "hyl.list.remove", argument, "Could not remove from the list", text,
                      text_size);
}

// ---------------------------------------------------------------------------
// Setup actions

// The op and argument text of a setup action; null for an unknown one.
static const char* setup_action_text(const SetupActionRequest& request, char* argument, size_t size) {
  char encoded[FIELD_ENCODED_SIZE];
  switch (request.action) {
    case SETUP_ACTION_LOAD_PASSWORD:
      rest_encode(request.first, encoded, sizeof encoded);
      // The prefix takes 14 characters and the encoded password up to 767, which with the
      // terminator fits the caller's 832 bytes.
      snprintf(argument, size, "form:password=%s", encoded);
      return "system.load-password";
    case SETUP_ACTION_ENCRYPT:
      str_copy_bounded(argument, size, "form:");
      return "system.encrypt_existing_files";
    case SETUP_ACTION_PROVISION_IDENTITY:
      str_copy_bounded(argument, size, "form:");
      return "ombrix.local.identity.provision-from-default";
    case SETUP_ACTION_HEAL_IDENTITY:
      str_copy_bounded(argument, size, "form:");
      return "ombrix.kaldu.identity.heal";
    case SETUP_ACTION_LOCKER_DOWNLOAD:
      rest_encode(request.second, encoded, sizeof encoded);
      snprintf(argument, size, "query:locker_key=%s", encoded);
      return "locker.download";
    case SETUP_ACTION_DECRYPT:
      str_copy_bounded(argument, size, "form:");
      return "system.decrypt_existing_files";
    default:
      return nullptr;
  }
}

// Polls the task until it ends or the waits pass 299,999 ms; `message`
// holds the latest text.
static CoreCode setup_task_poll(RestClient* client, const char* task_id, char* message, size_t message_size) {
  RestArg members[] = {{"task_id", task_id, 0}};
  std::string argument;
  if (!json_args(members, &argument)) return CORE_CODE_NO_MEMORY;
  auto task = std::make_unique<TaskStatus>();
  // Adds up the sleeps only. The time spent inside the calls is not counted, so the real duration
  // can be longer than the limit.
  int64_t waited = 0;
  while (waited <= SETUP_POLL_WAIT_MAX_MS) {
    const char* reply;
    CoreCode status = rest_call(client, "system.tasks", argument.c_str(), &reply);
    // A failed or unreadable poll does not end the task: it is tried again after this longer wait,
    // and only a readable status shortens the wait to 300 ms.
    int32_t wait = SETUP_POLL_FAILED_WAIT_MS;
    if (status == CORE_CODE_DONE && reply && rest_parse_task_status(reply, task.get()) == CORE_CODE_DONE) {
      // An empty message keeps the previous one, so the user does not lose the last useful text.
      if (task->message[0]) str_copy_bounded(message, message_size, task->message);
      // State 1 ends the poll as done and state 2 as failed. Any other value counts as still
      // running.
      if (task->state == 1) return CORE_CODE_DONE;
      if (task->state == 2) {
        rest_error_set(client, message[0] ? message : "setup action failed");
        return CORE_CODE_FAILED;
      }
      wait = SETUP_POLL_RUNNING_WAIT_MS;
    }
    rest_sleep(wait);
    waited += wait;
  }
  return CORE_CODE_DONE;  // still running: the latest message stands
}

// Starts a setup action and, unlike the contact changes, waits for the task behind it. It can
// therefore take minutes to return. CORE_CODE_DONE means that the task finished or was still
// running when the waits ran out; the text holds its latest message.
static CoreCode rest_setup_action(void* state, const SetupActionRequest* request, char* text, size_t text_size) {
  RestClient* client = rest_client_of(state);
  core_text_set(text, text_size, "");
  if (!request) return CORE_CODE_REFUSED;
  char argument[FIELD_ENCODED_SIZE + 64];
  const char* op = setup_action_text(*request, argument, sizeof argument);
  if (!op) return CORE_CODE_REFUSED;
  const char* reply;
  CoreCode status = call_or_text(client, op, argument, &reply, text, text_size);
  if (!reply) return status;
  char task_id[TASK_ID_SIZE] = "";
  char message[CORE_TEXT_SIZE] = "";
  CoreCode code = rest_parse_task_started(reply, task_id, sizeof task_id, message, sizeof message);
  if (code != CORE_CODE_DONE) {
    core_text_set(text, text_size, message);
    rest_error_set(client, message[0] ? message : "setup action failed");
    return code;
  }
  // An empty id or "0" means that there is no task to wait for, so the message of the start reply
  // is final. Otherwise the poll replaces both the code and, when it gets a newer one, the
  // message.
  if (task_id[0] && strcmp(task_id, "0") != 0) code = setup_task_poll(client, task_id, message, sizeof message);
  core_text_set(text, text_size, message);
  return code;
}

// ---------------------------------------------------------------------------
// Updates and support

static CoreCode rest_update_check(void* state, UpdateInfo* out, char* text, size_t text_size) {
  RestClient* client = rest_client_of(state);
  core_text_set(text, text_size, "");
  if (!out) return CORE_CODE_REFUSED;
  const char* version;
  const char* staged;
  CoreCode first = rest_call(client, "system.version-check", nullptr, &version);
  // The first reply is still needed after this call. It stays valid because replies live in the
  // arena until that is reset, and the client never resets it.
  rest_call(client, "system.update.apply", nullptr, &staged);
  if (!version && !staged) {
    rest_text_from_error(client, text, text_size);
    return first == CORE_CODE_DONE ? CORE_CODE_FAILED : first;
  }
  // Done only after the check for replies, so when the core does not answer, `out` keeps what the
  // caller had in it.
  memset(out, 0, sizeof *out);
  rest_parse_update_info(version, staged, out);
  // Having no update is not an error: the result stays CORE_CODE_DONE and the text explains the
  // situation. When there is an update the text stays empty.
  if (!out->update_available) {
    core_text_set(text, text_size, out->message[0] ? out->message : "Could not check for updates");
  }
  return CORE_CODE_DONE;
}

// Starts the download and hands the task id to the caller without waiting for the task. The id
// alone decides success; the reader's own code is not used.
static CoreCode rest_update_download(void* state, char* task_id, size_t task_id_size, char* text, size_t text_size) {
  RestClient* client = rest_client_of(state);
  if (!task_id || task_id_size == 0) return CORE_CODE_REFUSED;
  task_id[0] = '\0';
  core_text_set(text, text_size, "");
  const char* reply;
  CoreCode status = call_or_text(client, "system.update.download", nullptr, &reply, text, text_size);
  if (!reply) return status;
  char message[CORE_TEXT_SIZE] = "";
  rest_parse_task_started(reply, task_id, task_id_size, message, sizeof message);
  // Gives the user a reason when the transport reported a failure and the reply had no message of
  // its own.
  if (status != CORE_CODE_DONE && !message[0]) str_copy_bounded(message, sizeof message, "update download refused");
  core_text_set(text, text_size, message);
  if (task_id[0]) return CORE_CODE_DONE;
  return status == CORE_CODE_DONE ? CORE_CODE_FAILED : status;
}

// Asks the core for a support package and returns its path. The path is emptied first, so it is
// not left over from an earlier call, and the reader's message is shown on success too.
static CoreCode rest_support_bundle(void* state, char* path, size_t path_size, char* text, size_t text_size) {
  RestClient* client = rest_client_of(state);
  core_text_set(text, text_size, "");
  if (!path || path_size == 0) return CORE_CODE_REFUSED;
  path[0] = '\0';
  const char* op = "tools.support-zip";
  return read_call(client, op, nullptr, text, text_size, true, [&](const char* reply, char* message, size_t size) {
    return rest_parse_support_zip(reply, path, path_size, message, size);
  });
}

// ---------------------------------------------------------------------------
// Table filling

void rest_account_fill(CoreOps* ops) {
  ops->status_summary = rest_status_summary;
  ops->object_capabilities = rest_object_capabilities;
  ops->object_upload = rest_object_upload;
  ops->object_download = rest_object_download;
  ops->object_status = rest_object_status;
  ops->object_resume = rest_object_resume;
  ops->object_cancel = rest_object_cancel;
  ops->contacts_list = rest_contacts_list;
  ops->contacts_index = rest_contacts_index;
  ops->contact_create = rest_contact_create;
  ops->contact_delete = rest_contact_delete;
  ops->contact_favorite = rest_contact_favorite;
  ops->wallets_list = rest_wallets_list;
  ops->wallet_transactions = rest_wallet_transactions;
  ops->receipts_list = rest_receipts_list;
  ops->receipt_get = rest_receipt_get;
  ops->wallet_balance = rest_wallet_balance;
  ops->wallet_show_coins = rest_wallet_show_coins;
  ops->wallet_action = rest_wallet_action;
  ops->directory_user_get = rest_directory_user_get;
  ops->directory_profile_post = rest_directory_profile_post;
  ops->directory_search = rest_directory_search;
  ops->status_snapshot = rest_status_snapshot;
  ops->setup_action = rest_setup_action;
  ops->update_check = rest_update_check;
  ops->update_download = rest_update_download;
  ops->hyl_list_get = rest_hyl_list_get;
  ops->hyl_list_set = rest_hyl_list_set;
  ops->hyl_list_remove = rest_hyl_list_remove;
  ops->support_bundle = rest_support_bundle;
}
