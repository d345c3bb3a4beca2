// libFuzzer target for the REST reply readers: a reply is outside input from
// another process, so arbitrary bytes, deep nesting included, go to the tree
// and to every reader. Properties: no crash, no sanitizer report, every text
// a reader writes terminated within its field, counts within the room given,
// and what the compact writer writes parses again to the same text.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bindings/rest_readers.h"
#include "bindings/rest_transport.h"
#include "core/fuzz_test_support.h"

namespace {

using fuzz_scratch::check;

// Taking the field as an array reference keeps its size N in the type, so the search covers
// exactly that field: 64 bytes for message, 300 for receipt. A plain char pointer does not compile
// here, which stops a search from running on into the next field.
template <size_t N>
bool terminated(const char (&text)[N]) {
  return memchr(text, '\0', N) != nullptr;
}

// Every reader's record, filled with a pattern first so a missing terminator
// shows.
struct Records {
  IdentityInfo identity;
  // The 6 here is also the room passed to rest_parse_folder_counts and the bound checked after it.
  // The three must change together, as must the 4 of the other row arrays.
  FolderCountRow folders[6];
  MessageRow messages[4];
  MessageDetail detail;
  CoreNotificationRow notifications[4];
  CoreObjectCapabilities capabilities;
  ObjectTransferInfo transfer;
  BalanceInfo balance;
  WalletActionResult action;
  WalletRow wallets[4];
  TransactionRow transactions[4];
  // CoreReceiptName is itself a char array type, so each element goes straight to terminated.
  CoreReceiptName receipts[4];
  char receipt[300];
  ContactRow contacts[4];
  DirectoryUser user;
  DirectorySearchRow search[4];
  CoreHylListEntry lists[4];
  SetupStatus setup;
  UpdateInfo update;
  TaskStatus task;
  char message[64];
  char text[64];
  char form[512];
};

// Row callback for rest_parse_message_list, which is handed a null context. It holds the reader to
// passing an id pointer with each row it reports.
void no_row(void*, uint64_t, const char* email_id) { check(email_id != nullptr); }

constexpr size_t kReaderBytes = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  // The tree parser gets pointer and length, so NUL bytes inside the input reach it. A null result
  // means the input was not accepted, and the writer checks are skipped.
  RestJsonDoc* doc = rest_json_parse(bytes, size);
  if (doc != nullptr) {
    std::string compact;
    // The limit is SIZE_MAX because a text cut short might not parse again.
    rest_json_write(rest_json_root(doc), false, SIZE_MAX, &compact);
    RestJsonHold again(rest_json_parse(compact.data(), compact.size()));
    check(again.doc != nullptr);
    std::string twice;
    rest_json_write(again.root(), false, SIZE_MAX, &twice);
    // The second writing is compared with the first, not with the input, whose spacing the writer
    // need not reproduce.
    check(twice == compact);
    std::string pretty;
    rest_json_write(rest_json_root(doc), true, 4096, &pretty);
    // Only the length is checked here: output stopped at the limit can end in the middle of a
    // value.
    check(pretty.size() <= 4096);
  }
  // The tree must outlive both writes from its root. This line also runs when the parse gave null.
  rest_json_free(doc);

  // Each reader parses the reply again: forty parses of a long reply would
  // leave the fuzzer few inputs a second, so the readers see its first
  // kReaderBytes (the tree above took it whole, deep nesting included).
  std::string reply(bytes, size < kReaderBytes ? size : kReaderBytes);
  // The copy in reply supplies the terminator that the fuzzer's raw bytes lack. An input of 3000
  // bytes gives a reply of 1024, one of 10 bytes gives 10.
  const char* text = reply.c_str();  // a reply text ends at its first NUL
  static Records records;  // large: kept between runs rather than allocated each time
  Records* r = &records;
  // The records are static, so without this fill a terminator left by an earlier run could hide
  // one missing now. The pattern byte is not zero, so an untouched text field fails terminated.
  memset(r, 0x5A, sizeof *r);
  // Starts outside the accepted range, so rest_parse_folder_counts has to set it even for a text
  // it can't read.
  int32_t count = -1;
  // A fixed time, not the clock, so that a failing input gives the same time labels when it is run
  // again.
  const int64_t now = 1700000000;

  rest_parse_identity(text, &r->identity);
  check(terminated(r->identity.address));
  rest_parse_folder_counts(text, r->folders, 6, &count);
  check(count >= 0 && count <= 6);
  // Only the first count rows are looked at. With a count of 2, rows 2 to 5 may still hold the
  // pattern and would fail.
  for (int32_t i = 0; i < count; i++) check(terminated(r->folders[i].name));
  rest_parse_message_list(text, now, r->messages, 4, &count, no_row, nullptr);
  check(count >= 0 && count <= 4);
  for (int32_t i = 0; i < count; i++) {
    const MessageRow& m = r->messages[i];
    check(terminated(m.subject) && terminated(m.body_preview) && terminated(m.display_address) &&
          terminated(m.sender_address) && terminated(m.time_label));
  }
  int32_t total = 0;
  rest_parse_total_in_folder(text, &total);
  // After a refusal the record may still hold the pattern, so its texts are checked for the other
  // codes only.
  if (rest_parse_message(text, now, &r->detail) != CORE_CODE_REFUSED) {
    const MessageDetail& d = r->detail;
    check(terminated(d.subject) && terminated(d.body) && terminated(d.from) && terminated(d.to) && terminated(d.cc) &&
          terminated(d.time_label) && terminated(d.read_state) && terminated(d.payment_line));
  }
  // Fills in the same record as rest_parse_message, and its count is checked whatever either
  // reader returned.
  rest_parse_attachments(text, &r->detail);
  check(r->detail.attachment_count >= 0 && r->detail.attachment_count <= CORE_MAX_ATTACHMENTS);
  for (int32_t i = 0; i < r->detail.attachment_count; i++) {
    const AttachmentRow& a = r->detail.attachments[i];
    check(terminated(a.name) && terminated(a.size) && terminated(a.file_path));
  }
  rest_parse_notifications(text, now, r->notifications, 4, &count);
  check(count >= 0 && count <= 4);
  for (int32_t i = 0; i < count; i++) {
    check(terminated(r->notifications[i].guid) && terminated(r->notifications[i].sender_address) &&
          terminated(r->notifications[i].time_label));
  }

  rest_parse_object_capabilities(text, &r->capabilities, r->message, sizeof r->message);
  check(r->capabilities.storage_class_count >= 0 && r->capabilities.storage_class_count <= CORE_MAX_STORAGE_CLASSES);
  rest_parse_transfer_info(text, &r->transfer, r->message, sizeof r->message);
  check(terminated(r->transfer.operation_id) && terminated(r->transfer.task_id) && terminated(r->transfer.direction) &&
        terminated(r->transfer.state) && terminated(r->transfer.object_id) && terminated(r->transfer.error) &&
        terminated(r->transfer.path) && terminated(r->message));
  // Zeros replace the pattern because the texts are checked even if the reader leaves them alone;
  // an untouched one then counts as empty.
  memset(&r->balance, 0, sizeof r->balance);
  rest_parse_balance(text, &r->balance, r->message, sizeof r->message);
  check(terminated(r->balance.wallet_name) && terminated(r->balance.wallet_path));
  rest_parse_coin_breakdown(text, &r->balance.breakdown);
  check(r->balance.breakdown.line_count >= 0 && r->balance.breakdown.line_count <= CORE_MAX_BREAKDOWN_LINES);
  // One action a run (0 and 8 are outside the known ones), chosen by the input.
  rest_parse_wallet_action(text, static_cast<int32_t>(size % 9), &r->action);
  // These must hold for each action number, known or not. The number comes from the full input
  // size, not the shortened reply: 20 bytes give action 2.
  check(terminated(r->action.headline) && terminated(r->action.detail) && terminated(r->action.short_result) &&
        terminated(r->action.path));
  rest_parse_wallets(text, r->wallets, 4, &count);
  check(count >= 0 && count <= 4);
  // Takes the first wallet row as rest_parse_wallets left it, so it must follow that call. With a
  // count of 0 the row may hold nothing but the pattern.
  rest_parse_transactions(text, &r->wallets[0], r->transactions, 4, &count);
  check(count >= 0 && count <= 4);
  rest_parse_receipts(text, r->receipts, 4, &count);
  check(count >= 0 && count <= 4);
  for (int32_t i = 0; i < count; i++) check(terminated(r->receipts[i]));
  rest_parse_receipt(text, r->receipt, sizeof r->receipt, r->message, sizeof r->message);
  check(terminated(r->receipt));

  rest_parse_contacts(text, r->contacts, 4, &count);
  check(count >= 0 && count <= 4);
  for (int32_t i = 0; i < count; i++) {
    const ContactRow& c = r->contacts[i];
    check(terminated(c.first_name) && terminated(c.last_name) && terminated(c.address) &&
          terminated(c.description) && terminated(c.class_text));
  }
  // This reader allocates its rows itself, so there is no room to check count against. Starting
  // from null lets the free below run whatever the result.
  ContactIndexEntry* entries = nullptr;
  if (rest_parse_contact_index(text, &entries, &count) == CORE_CODE_DONE) {
    for (int32_t i = 0; i < count; i++) check(terminated(entries[i].display_name));
  }
  free(entries);
  rest_parse_directory_user(text, &r->user, r->message, sizeof r->message);
  check(terminated(r->user.first_name) && terminated(r->user.last_name) && terminated(r->user.description) &&
        terminated(r->user.inbox_fee) && terminated(r->message));
  rest_parse_directory_search(text, r->search, 4, &count, r->message, sizeof r->message);
  check(count >= 0 && count <= 4);
  for (int32_t i = 0; i < count; i++) {
    check(terminated(r->search[i].description) && terminated(r->search[i].address) &&
          terminated(r->search[i].inbox_fee));
  }
  // Passes no message buffer, so the reader has to cope with a null one of size 0.
  rest_parse_hyl_list(text, r->lists, 4, &count, nullptr, 0);
  check(count >= 0 && count <= 4);
  for (int32_t i = 0; i < count; i++) check(terminated(r->lists[i].list_type) && terminated(r->lists[i].address));

  // The five readers below share this one record, and its texts are checked once after the last.
  // Clearing it first makes a text that none of them writes an empty one.
  memset(&r->setup, 0, sizeof r->setup);
  rest_parse_disclaimer(text, &r->setup);
  rest_parse_usb_config(text, &r->setup);
  rest_parse_setup_encryption(text, &r->setup);
  rest_parse_provision_status(text, &r->setup);
  rest_parse_version_check(text, &r->setup);
  check(terminated(r->setup.disclaimer) && terminated(r->setup.program) && terminated(r->setup.current_version) &&
        terminated(r->setup.latest_version) && terminated(r->setup.root_path) && terminated(r->setup.key_state));
  rest_parse_update_info(text, text, &r->update);
  check(terminated(r->update.program) && terminated(r->update.message) && terminated(r->update.staged_version) &&
        terminated(r->update.package_path) && terminated(r->update.sha256));
  rest_parse_support_zip(text, r->text, sizeof r->text, r->message, sizeof r->message);
  check(terminated(r->text) && terminated(r->message));

  // The values are not checked; these calls look only for crashes and sanitizer reports.
  int32_t a = 0, b = 0, c = 0;
  rest_parse_echo(text, &a, &b);
  rest_parse_local_status(text, &a, &b, &c);
  rest_parse_encryption_status(text, &a, &b, &c);
  rest_parse_task_started(text, r->text, sizeof r->text, r->message, sizeof r->message);
  check(terminated(r->text) && terminated(r->message));
  rest_parse_task_status(text, &r->task);
  check(terminated(r->task.message) && terminated(r->task.result));
  int ok = rest_parse_success(text, r->message, sizeof r->message);
  check(ok == 0 || ok == 1);

  // The request-side encoders see outside text too.
  if (json_object_to_query(text, r->form, sizeof r->form) == 1) check(terminated(r->form));
  // A reply of 1024 base64 characters stands for 768 bytes, so long inputs press against the 64
  // bytes of room, terminator included.
  base64_decode_any(text, r->text, sizeof r->text);
  check(terminated(r->text));
  char list[RECIPIENT_LIST_SIZE];
  // The call passes no size, so the buffer must have RECIPIENT_LIST_SIZE bytes. An array of
  // exactly that length lets the address sanitizer catch a write past it.
  recipient_list_normalize(text, list);
  check(memchr(list, '\0', sizeof list) != nullptr);
  return 0;
}
