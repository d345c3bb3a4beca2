// Readers of the object-transfer, wallet and receipt replies.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bindings/binding_convert.h"
#include "bindings/gui_helpers.h"
#include "bindings/rest_read_parts.h"
#include "bindings/rest_readers.h"

namespace {

// Going through uint32_t keeps the low 32 bits, so a value out of range wraps instead of being
// clamped: 4294967297 becomes 1, while -1 stays -1.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Appends at the end of the text in buffer, cut at its size.
void text_append(char* buffer, size_t size, const char* piece) {
  // strnlen stops at size, so a buffer with no terminator gives n == size and is left alone by the
  // next check, as is a full one. With size 8 and "abcde" inside, n is 5 and the copy gets the
  // remaining 3 bytes, terminator included.
  size_t n = strnlen(buffer, size);
  if (n + 1 >= size) return;
  str_copy_bounded(buffer + n, size - n, piece);
}

// The first of `keys` that wallet_json_get_int can read, else `fallback`.
int64_t first_count(const RestJsonValue* object, std::initializer_list<const char*> keys, int64_t fallback = -1) {
  for (const char* key : keys) {
    // Being readable decides, not the value: a readable 0 or negative count under an early key
    // wins over a larger one under a later key, so the order of the keys is their priority.
    if (wallet_json_int_readable(object, key)) return wallet_json_get_int(object, key, fallback);
  }
  return fallback;
}

// The same key priority as first_count, for real numbers. Callers pick a fallback that suits them:
// -1 where a missing value must be told from 0, 0 where both mean nothing.
double first_real(const RestJsonValue* object, std::initializer_list<const char*> keys, double fallback) {
  for (const char* key : keys) {
    if (wallet_json_real_readable(object, key)) return wallet_json_get_real(object, key, fallback);
  }
  return fallback;
}

}  // namespace

CoreCode rest_parse_object_capabilities(const char* text, CoreObjectCapabilities* out, char* message,
                                        size_t message_size) {
  if (text == nullptr || out == nullptr) return CORE_CODE_REFUSED;
  // Cleared before parsing, so a failed reply leaves a zeroed record, not the caller's earlier
  // data. Only the refusal above leaves the record as it was.
  std::memset(out, 0, sizeof *out);
  // The texts read from root belong to the document that hold keeps, so they must be copied into
  // the record before hold goes out of scope.
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  if (transfer_reply_failed(root, message, message_size)) return CORE_CODE_FAILED;
  out->node_index = low32(rest_json_get_int(root, "kaldu_id"));
  out->lowest_protocol = low32(rest_json_get_int(root, "protocol_min"));
  out->highest_protocol = low32(rest_json_get_int(root, "protocol_max"));
  out->preferred_chunk_bytes = rest_json_get_int(root, "preferred_chunk_bytes");
  out->largest_chunk_bytes = rest_json_get_int(root, "max_chunk_bytes");
  out->most_active_transfers = rest_json_get_int(root, "max_active_transfers");
  out->most_parallel_ranges = low32(rest_json_get_int(root, "max_parallel"));
  out->largest_object_bytes = rest_json_get_int(root, "max_object_bytes");
  out->payment_mode = low32(rest_json_get_int(root, "payment_mode"));
  const RestJsonValue* classes = rest_json_obj_array(root, "storage_classes");
  // storage_class_count is 0 from the memset above and serves as both the next index and the
  // limit. Entries past CORE_MAX_STORAGE_CLASSES are dropped without an error.
  for (const RestJsonValue* c = rest_json_first(classes);
       c != nullptr && out->storage_class_count < CORE_MAX_STORAGE_CLASSES; c = rest_json_next(classes, c)) {
    CoreStorageClass* sc = &out->storage_classes[out->storage_class_count++];
    sc->class_id = low32(rest_json_get_int(c, "class_id"));
    sc->media_type = low32(rest_json_get_int(c, "media_type"));
    sc->largest_object_bytes = rest_json_get_int(c, "max_object_bytes");
    sc->available_bytes = rest_json_get_int(c, "available_bytes");
  }
  // The message buffer is optional and is written on success too, so a filled message doesn't by
  // itself mean failure; the returned code tells the two apart.
  if (message != nullptr && message_size > 0) str_copy_bounded(message, message_size, rest_json_get_str(root, "message"));
  return CORE_CODE_DONE;
}

CoreCode rest_parse_transfer_info(const char* text, ObjectTransferInfo* out, char* message, size_t message_size) {
  if (text == nullptr || out == nullptr) return CORE_CODE_REFUSED;
  std::memset(out, 0, sizeof *out);
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  if (transfer_reply_failed(root, message, message_size)) return CORE_CODE_FAILED;
  str_copy_bounded(out->operation_id, sizeof out->operation_id, rest_json_get_str(root, "operation_id"));
  str_copy_bounded(out->task_id, sizeof out->task_id, rest_json_get_str(root, "task_id"));
  str_copy_bounded(out->direction, sizeof out->direction, rest_json_get_str(root, "direction"));
  str_copy_bounded(out->state, sizeof out->state, rest_json_get_str(root, "state"));
  str_copy_bounded(out->object_id, sizeof out->object_id, rest_json_get_str(root, "object_id"));
  str_copy_bounded(out->error, sizeof out->error, rest_json_get_str(root, "error"));
  const char* path = rest_json_get_str(root, "destination_path");
  // A transfer's path is its destination if the reply names one, else its source. The test is for
  // null, so a destination_path that comes back as empty text is still used.
  if (path == nullptr) path = rest_json_get_str(root, "source_path");
  str_copy_bounded(out->path, sizeof out->path, path);
  out->node_index = low32(rest_json_get_int(root, "kaldu_id"));
  out->file_type = low32(rest_json_get_int(root, "file_type"));
  out->total_bytes = rest_json_get_int(root, "total_bytes");
  out->completed_bytes = rest_json_get_int(root, "completed_bytes");
  out->progress = low32(rest_json_get_int(root, "progress"));
  out->cancel_requested = low32(rest_json_get_int(root, "cancel_requested"));
  if (message != nullptr && message_size > 0) str_copy_bounded(message, message_size, rest_json_get_str(root, "message"));
  return CORE_CODE_DONE;
}

// The separators depend on whether buffer already holds text, so it must be a terminated string on
// entry; callers wanting a fresh summary set buffer[0] to 0 first. A reply with bank_count 5,
// fracked_count 1, limbo_count 0 and a total_value yields "5 authentic, 1 fracked | ", then the
// formatted amount and " TK".
void rest_parse_grade_result(const RestJsonValue* object, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  struct Part {
    // An initializer_list only refers to its array. Those arrays live as long as parts because
    // they are braced in place there; filling a Part by later assignment would leave keys
    // dangling.
    std::initializer_list<const char*> keys;
    int64_t least;  // shown from this count on
    const char* word;
  };
  // The order here is the order of the words in the summary. The authentic count has a least of 0,
  // so "0 authentic" is shown when the reply states it, while the other counts are hidden at 0.
  const Part parts[] = {
      {{"bank_count", "authentic", "graded_to_bank"}, 0, "authentic"},
      {{"fracked_count", "fracked", "graded_to_fracked"}, 1, "fracked"},
      {{"counterfeit_count", "counterfeit", "graded_to_counterfeit"}, 1, "counterfeit"},
      {{"limbo_count", "limbo"}, 1, "in limbo"},
      {{"duplicate_count"}, 1, "already in the wallet"},
      {{"corrupted_count"}, 1, "unreadable"},
      {{"error_count"}, 1, "errors"},
  };
  char piece[128];
  for (const Part& part : parts) {
    // A count found under none of the keys comes back as -1, which is below both limits used in
    // the table, so the part is skipped even where 0 would be shown.
    int64_t n = first_count(object, part.keys);
    if (n < part.least) continue;
    std::snprintf(piece, sizeof piece, "%s%lld %s", buffer[0] != '\0' ? ", " : "", static_cast<long long>(n),
                  part.word);
    text_append(buffer, size, piece);
  }
  // The fallback -1 marks a missing value, so a stated value of 0 is still shown and a negative
  // one is not.
  double value = first_real(object, {"value_bank", "total_value"}, -1);
  if (value >= 0) {
    char amount[32];
    tk_format_amount(amount, sizeof amount, value);
    std::snprintf(piece, sizeof piece, "%s%s TK", buffer[0] != '\0' ? " | " : "", amount);
    text_append(buffer, size, piece);
  }
}

CoreCode rest_parse_balance(const char* text, BalanceInfo* out, char* message, size_t message_size) {
  if (text == nullptr || out == nullptr) return CORE_CODE_REFUSED;
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  if (wallet_reply_failed(root, message, message_size)) return CORE_CODE_FAILED;
  const char* path = rest_json_get_str(root, "wallet_path");
  // A reply without a path leaves the caller's wallet_path in place, and the name below may then
  // be derived from that older path. This is why the path is settled before the name.
  if (path != nullptr && path[0] != '\0') str_copy_bounded(out->wallet_path, sizeof out->wallet_path, path);
  const char* name = rest_json_get_str(root, "wallet_name");
  if (name != nullptr && name[0] != '\0') {
    str_copy_bounded(out->wallet_name, sizeof out->wallet_name, name);
  } else {
    // The last component of the path; the whole path when nothing follows
    // its last separator.
    const char* p = out->wallet_path;
    const char* slash = std::strrchr(p, '/');
    const char* back = std::strrchr(p, '\\');
    // The later of the two separators counts, so a path mixing both styles works:
    // "D:\Wallets/Main" gives "Main". "/w/Main/" has nothing after its last separator and gives
    // the whole path.
    const char* sep = slash > back ? slash : back;
    const char* last = sep != nullptr && sep[1] != '\0' ? sep + 1 : p;
    char copy[256];
    str_copy_bounded(copy, sizeof copy, last);
    str_copy_bounded(out->wallet_name, sizeof out->wallet_name, copy);
  }
  // From here on a figure missing from the reply overwrites the caller's earlier one with 0,
  // unlike the path above.
  out->total_value = wallet_json_get_real(root, "total_value", 0);
  out->total_notes = low32(wallet_json_get_int(root, "total_notes", 0));
  out->bank_notes = low32(wallet_json_get_int(root, "bank_notes", 0));
  out->fracked_notes = low32(wallet_json_get_int(root, "fracked_notes", 0));
  out->limbo_notes = low32(wallet_json_get_int(root, "limbo_notes", 0));
  out->bank_value = wallet_json_get_real(root, "bank_value", 0);
  out->fracked_value = wallet_json_get_real(root, "fracked_value", 0);
  out->limbo_value = wallet_json_get_real(root, "limbo_value", 0);
  return CORE_CODE_DONE;
}

CoreCode rest_parse_coin_breakdown(const char* text, CoinBreakdown* out) {
  if (text == nullptr || out == nullptr) return CORE_CODE_REFUSED;
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  if (wallet_reply_failed(root, nullptr, 0)) return CORE_CODE_FAILED;
  // Reset only after the failure checks, so a failed reply leaves the earlier breakdown whole.
  // Lines beyond line_count may still hold old data and must not be read.
  out->line_count = 0;
  const RestJsonValue* coins = rest_json_obj_array(root, "coins");
  for (const RestJsonValue* c = rest_json_first(coins); c != nullptr; c = rest_json_next(coins, c)) {
    double value = first_real(c, {"denomination", "value"}, 0);
    CoinBreakdownLine* line = nullptr;
    // Lines are matched by exact equality of the doubles, and a new line is added only when none
    // matches, so each denomination has one line. Coins of 1, 25 and 1 give {1, 2} and {25, 1},
    // which the sort below turns round.
    for (int32_t i = 0; i < out->line_count; i++) {
      if (out->lines[i].denomination_value == value) line = &out->lines[i];
    }
    if (line != nullptr) {
      // Once the table is full, coins of a denomination already listed are still counted, but
      // coins of a new one are left out, so the counts need not add up to the number of coins in
      // the reply.
      line->coin_count++;
    } else if (out->line_count < CORE_MAX_BREAKDOWN_LINES) {
      out->lines[out->line_count++] = CoinBreakdownLine{value, 1};
    }
  }
  std::stable_sort(out->lines, out->lines + out->line_count, [](const CoinBreakdownLine& a, const CoinBreakdownLine& b) {
    return a.denomination_value > b.denomination_value;
  });
  return CORE_CODE_DONE;
}

namespace {

// The failure text with " (detail)" after it.
void failure_with_detail(const RestJsonValue* root, WalletActionResult* out) {
  // The headline must already hold the failure text, since this only appends. A long detail is cut
  // to fit and may lose its closing bracket.
  const char* detail = rest_json_get_str(root, "detail");
  if (detail != nullptr && detail[0] != '\0') {
    char piece[CORE_TEXT_SIZE];
    std::snprintf(piece, sizeof piece, " (%s)", detail);
    text_append(out->headline, sizeof out->headline, piece);
  }
}

}  // namespace

CoreCode rest_parse_wallet_action(const char* text, int32_t action, WalletActionResult* out) {
  if (text == nullptr || out == nullptr) return CORE_CODE_REFUSED;
  // This also sets done to 0, and every failure return below leaves it so. The action is stored
  // right after, so a failed result still tells which action it belongs to.
  std::memset(out, 0, sizeof *out);
  out->action = action;
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  // Text that doesn't parse is caught before wallet_reply_failed, so that the headline gets its
  // own fixed wording.
  if (hold.doc == nullptr) {
    str_copy_bounded(out->headline, sizeof out->headline, REST_TEXT_NOT_OBJECT);
    return CORE_CODE_FAILED;
  }
  if (wallet_reply_failed(root, out->headline, sizeof out->headline)) {
    failure_with_detail(root, out);
    return CORE_CODE_FAILED;
  }
  const char* status = rest_json_get_str(root, "status");
  // A second failure test for replies that pass wallet_reply_failed but state a failure in
  // "status". Only these two exact lower-case words count; any other status goes on as success.
  if (status != nullptr && (std::strcmp(status, "error") == 0 || std::strcmp(status, "failed") == 0)) {
    const char* m = rest_json_get_str(root, "message");
    str_copy_bounded(out->headline, sizeof out->headline, m != nullptr ? m : REST_TEXT_CORE_ERROR);
    failure_with_detail(root, out);
    return CORE_CODE_FAILED;
  }
  str_copy_bounded(out->headline, sizeof out->headline, rest_json_get_str(root, "message"));
  // The task id is at most 63 characters wherever it is kept.
  char task_id[64];
  str_copy_bounded(task_id, sizeof task_id, rest_json_get_str(root, "task_id"));
  // The task id is the provisional path. Actions 4 and 7 replace it below when the reply names a
  // destination; otherwise it stays.
  str_copy_bounded(out->path, sizeof out->path, task_id);
  str_copy_bounded(out->short_result, sizeof out->short_result, rest_json_get_str(root, "locker_key"));
  char* summary = out->detail;
  const size_t summary_size = sizeof out->detail;
  char amount[32];
  switch (action) {
    case 1:
    case 2:
    case 3:
      summary[0] = '\0';
      rest_parse_grade_result(root, summary, summary_size);
      // The grade text is kept only if the reply states at least one of these three counts. A
      // reply with just a total_value, or just a fracked_count of 2, would yield some text above
      // but ends with an empty detail.
      if (wallet_json_get_int(root, "coins_found", -1) < 0 && wallet_json_get_int(root, "bank_count", -1) < 0 &&
          wallet_json_get_int(root, "authentic", -1) < 0)
        summary[0] = '\0';
      break;
    case 4: {
      int64_t files = wallet_json_get_int(root, "files_created", 0);
      double value = wallet_json_get_real(root, "value_exported", 0);
      char destination[CORE_TEXT_SIZE] = "";
      const RestJsonValue* list = rest_json_obj_array(root, "files");
      if (list != nullptr && list->count > 0) {
        // The first listed file stands for the whole export in path, ahead of "destination", which
        // is read only if that element is not text or is empty.
        const RestJsonValue* first = rest_json_first(list);
        if (first->type == REST_JSON_TEXT) str_copy_bounded(destination, sizeof destination, first->text);
        // The list length stands in when files_created is missing or 0: two listed files give "2
        // files".
        if (files == 0) files = list->count;
      }
      if (destination[0] == '\0') str_copy_bounded(destination, sizeof destination, rest_json_get_str(root, "destination"));
      if (destination[0] != '\0') str_copy_bounded(out->path, sizeof out->path, destination);
      int64_t coins = wallet_json_get_int(root, "coins_exported", 0);
      tk_format_amount(amount, sizeof amount, value);
      std::snprintf(summary, summary_size, "%lld file%s, %lld coin%s, %s TK", static_cast<long long>(files),
                    files == 1 ? "" : "s", static_cast<long long>(coins), coins == 1 ? "" : "s", amount);
      break;
    }
    case 5: {
      // With fallbacks of 0 the summary is written even when the reply has no figures, and then
      // reads "0 coins".
      int64_t coins = first_count(root, {"coins_uploaded", "coin_count", "coins"}, 0);
      double value = first_real(root, {"total_value", "value", "amount"}, 0);
      tk_format_amount(amount, sizeof amount, value);
      std::snprintf(summary, summary_size, "%lld coin%s, %s TK in the locker", static_cast<long long>(coins),
                    coins == 1 ? "" : "s", amount);
      break;
    }
    case 6: {
      summary[0] = '\0';
      // Unlike actions 1 to 3, whatever grade text comes out is kept here. Five authentic coins
      // with no value and coins_processed 5 give "5 authentic | 5 checked"; with no grades it is
      // just "5 checked".
      rest_parse_grade_result(root, summary, summary_size);
      int64_t checked = wallet_json_get_int(root, "coins_processed", -1);
      if (checked >= 0) {
        char piece[64];
        std::snprintf(piece, sizeof piece, "%s%lld checked", summary[0] != '\0' ? " | " : "",
                      static_cast<long long>(checked));
        text_append(summary, summary_size, piece);
      }
      break;
    }
    case 7: {
      const char* destination = rest_json_get_str(root, "zip_path");
      // "destination" is tried only when zip_path is null. A zip_path that comes back empty goes
      // to the fixed text below, and path then keeps the task id.
      if (destination == nullptr) destination = rest_json_get_str(root, "destination");
      if (destination != nullptr && destination[0] != '\0') {
        str_copy_bounded(summary, summary_size, destination);
        str_copy_bounded(out->path, sizeof out->path, destination);
      } else {
        str_copy_bounded(summary, summary_size, REST_TEXT_BACKUP_WRITTEN);
      }
      break;
    }
    default: break;
  }
  // Reached by an action outside 1 to 7 as well, which then succeeds with an empty detail.
  out->done = 1;
  return CORE_CODE_DONE;
}

namespace {

// Gives wallet_reply_failed the one-argument form passed to rest_rows_read, for list readers that
// have no message buffer.
bool quiet_failed(const RestJsonValue* root) { return wallet_reply_failed(root, nullptr, 0); }

// One wallet of the list; false without a path.
bool wallet_row_read(const RestJsonValue* w, WalletRow* row) {
  std::memset(row, 0, sizeof *row);
  str_copy_bounded(row->name, sizeof row->name, rest_json_get_str(w, "wallet_name"));
  str_copy_bounded(row->path, sizeof row->path, rest_json_get_str(w, "wallet_path"));
  const RestJsonValue* online = rest_json_obj_get(w, "online");
  // Only a JSON boolean false makes a wallet offline. A missing "online", a null, a 0 or the text
  // "false" all count as online.
  row->online = online != nullptr && online->type == REST_JSON_BOOL && !online->boolean ? 0 : 1;
  return row->path[0] != '\0';
}

// A receipt's name: the element itself, or its "filename" or "name".
bool receipt_name_read(const RestJsonValue* e, CoreReceiptName* name) {
  const char* text = nullptr;
  if (e->type == REST_JSON_TEXT) {
    text = e->text;
  } else if (e->type == REST_JSON_OBJECT) {
    // "name" is tried only when "filename" is null; an empty "filename" is rejected by the check
    // below. Elements that are neither text nor object leave text null and are rejected there too.
    text = rest_json_get_str(e, "filename");
    if (text == nullptr) text = rest_json_get_str(e, "name");
  }
  if (text == nullptr || text[0] == '\0') return false;
  str_copy_bounded(*name, sizeof *name, text);
  return true;
}

}  // namespace

CoreCode rest_parse_wallets(const char* text, WalletRow* rows, int32_t max, int32_t* count) {
  return rest_rows_read(text, rows, max, count, quiet_failed, [&](const RestJsonValue* root) {
    return rest_rows_take(rest_json_obj_array(root, "wallets"), rows, max, wallet_row_read);
  });
}

CoreCode rest_parse_transactions(const char* text, const WalletRow* wallet, TransactionRow* rows, int32_t max,
                                 int32_t* count) {
  return rest_rows_read(text, rows, max, count, quiet_failed, [&](const RestJsonValue* root) {
    return rest_rows_take(rest_json_obj_array(root, "transactions"), rows, max,
                          [wallet](const RestJsonValue* t, TransactionRow* row) {
                            const char* raw = rest_json_get_str(t, "raw");
                            // A transaction is taken from its "raw" CSV text, not from other
                            // members of the element. The row counts as read only when the CSV
                            // reader answers exactly 1.
                            return raw != nullptr && transaction_csv_row_read(raw, wallet, row) == 1;
                          });
  });
}

CoreCode rest_parse_receipts(const char* text, CoreReceiptName* names, int32_t max, int32_t* count) {
  return rest_rows_read(text, names, max, count, quiet_failed, [&](const RestJsonValue* root) {
    // The presence of "files" decides, not its content: with an empty "files" next to a filled
    // "receipts", the empty list is used.
    const RestJsonValue* list = rest_json_obj_get(root, "files") != nullptr ? rest_json_obj_array(root, "files")
                                                                          : rest_json_obj_array(root, "receipts");
    return rest_rows_take(list, names, max, receipt_name_read);
  });
}

CoreCode rest_parse_receipt(const char* text, char* content, size_t content_size, char* message,
                            size_t message_size) {
  if (content == nullptr || content_size == 0 || text == nullptr) return CORE_CODE_REFUSED;
  // Emptied before parsing, so every failure below leaves "" in content instead of an earlier
  // receipt.
  content[0] = '\0';
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  if (wallet_reply_failed(root, message, message_size)) return CORE_CODE_FAILED;
  const RestJsonValue* value = rest_json_obj_get(root, "content");
  if (value == nullptr) {
    if (message != nullptr && message_size > 0) str_copy_bounded(message, message_size, REST_TEXT_RECEIPT_NO_CONTENT);
    return CORE_CODE_FAILED;
  }
  // Declared outside the branch because shown may point into it until the copy below is done.
  std::string written;
  const char* shown = value->text;
  size_t length = value->type == REST_JSON_TEXT ? std::strlen(value->text) : 0;
  if (value->type != REST_JSON_TEXT) {
    // Content that is not text, such as an object, is shown as its JSON form instead of being
    // refused.
    rest_json_write(value, true, content_size, &written);
    shown = written.c_str();
    length = written.size();
  }
  str_copy_bounded(content, content_size, shown);
  // Show the cut.
  if (length + 1 >= content_size && length > 4) {
    // The kept length is measured from the copy itself. With 15 characters kept, the dots go to
    // offsets 11 to 13 and the terminator to 14, so the result stays inside the text already
    // there. The check for more than 4 keeps the offset from going below the start.
    size_t kept = strnlen(content, content_size);
    if (kept > 4) str_copy_bounded(content + kept - 4, 5, "...");
  }
  return CORE_CODE_DONE;
}
