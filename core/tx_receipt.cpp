/*
 * Turns a filled receipt into bytes and stores them as one file under the wallet. The plain form
 * is built by render_text, which appends line after line to one growing buffer through
 * receipt_appendf; receipt_render_text then hands that buffer over or frees it.
 * receipt_write_and_emit checks the wallet and task id, renders, builds the path, makes the folder
 * and writes, in that order, so a refused or unrenderable receipt touches nothing on disk. The
 * only shared state is the atomic renderer pointer.
 */
#include "core/tx_receipt.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/atomic_file.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/units.h"

namespace {

// Null selects the plain text. Each use loads the pointer once into a local, so a change midway
// cannot split one receipt between two forms.
std::atomic<ReceiptRenderFn> g_renderer{nullptr};

const char* type_name(int32_t type) {
  switch (type) {
    case RECEIPT_DEPOSIT:
      return "Deposit";
    case RECEIPT_UPGRADE:
      return "Upgrade (legacy coin conversion)";
    case RECEIPT_LOCKER_DOWNLOAD:
      return "Locker download";
    case RECEIPT_LOCKER_UPLOAD:
      return "Locker upload";
    default:
      return "Unknown";
  }
}

// Node letter of a per-node coin status.
char node_letter(uint8_t status) {
  switch (status) {
    case 10:
      return 'p';
    case 12:
      return 'u';
    case 13:
      return 'n';
    case 14:
      return 'e';
    case 15:
      return 'f';
    // A status outside the five cases, such as 0 or 11, is shown as '?' and does not stop the
    // receipt.
    default:
      return '?';
  }
}

// Guards %s against a null pointer; an empty string passes through and leaves the rest of the line
// blank.
const char* or_dash(const char* s) { return s ? s : "-"; }
const char* or_dash_empty(const char* s) { return s && s[0] ? s : "-"; }

// Units as TK with eight decimals, right-aligned in 14 places, exact for
// every 64-bit amount (a double would lose the last digits of large ones).
struct Tk {
  // Wide enough for the largest 64-bit amount: 184467440737.09551615 takes 21 characters and the
  // terminator.
  char text[32];
  explicit Tk(uint64_t units) {
    char digits[32];
    // Integer division and remainder keep every digit, and the zero padding keeps the place value:
    // 25,000,000 units give 0 and 25000000, and 5 units give 0.00000005.
    snprintf(digits, sizeof digits, "%llu.%08llu", static_cast<unsigned long long>(units / UNITS_PER_TK),
             static_cast<unsigned long long>(units % UNITS_PER_TK));
    snprintf(text, sizeof text, "%14s", digits);
  }
};

bool local_time_text(const char* format, char* out, size_t size) {
  time_t now = time(nullptr);
  struct tm tm;
  if (!platform_localtime(&now, &tm)) return false;
  // strftime answers 0 when the text does not fit and leaves the buffer undefined, so callers may
  // read `out` only after true.
  return strftime(out, size, format, &tm) > 0;
}

CoreResult render_text(const TransactionReceipt* r, char** text, size_t* used, size_t* cap) {
// Leaves render_text at the first failed append. What was built so far stays in `*text` for the
// caller to free.
#define APPEND(...)                                                 \
  do {                                                              \
    CoreResult rc_ = receipt_appendf(text, used, cap, __VA_ARGS__); \
    if (rc_ != RESULT_SUCCESS) return rc_;                          \
  } while (0)

  char date[32];
  // A clock that cannot be read costs only the date, shown as "-"; the receipt is still rendered.
  if (!local_time_text("%Y-%m-%d %H:%M:%S", date, sizeof date)) snprintf(date, sizeof date, "-");
  APPEND("Ombrix receipt\n=============\n");
  APPEND("Type:      %s\n", type_name(r->type));
  APPEND("Date:      %s\n", date);
  APPEND("Task:      %s\n", or_dash_empty(r->task_id));
  APPEND("Memo:      %s\n", or_dash_empty(r->memo));
  APPEND("Wallet:    %s\n", or_dash(r->wallet));
  if (r->type == RECEIPT_LOCKER_DOWNLOAD || r->type == RECEIPT_LOCKER_UPLOAD) {
    APPEND("Locker:    %s\n", or_dash(r->locker));
    // Zero is a real answer and is printed; only a negative value means absent.
    if (r->consensus >= 0) APPEND("Consensus: %d of 25 KALDUs\n", r->consensus);
  }
  APPEND("\nCoins\n-----\n");
  // The temporary Tk lives until the end of the full expression, so its text stays valid
  // throughout the append call.
  APPEND("Bank:        %6u   %s TK\n", r->bank, Tk(r->bank_value).text);
  APPEND("Fracked:     %6u   %s TK\n", r->fracked, Tk(r->fracked_value).text);
  APPEND("Limbo:       %6u   %s TK\n", r->limbo, Tk(r->limbo_value).text);
  APPEND("Counterfeit: %6u   %s TK\n", r->counterfeit, Tk(r->counterfeit_value).text);
  if (r->duplicate) APPEND("Duplicate:   %6u\n", r->duplicate);
  if (r->errors) APPEND("Errors:      %6u\n", r->errors);
  if (r->corrupted) APPEND("Corrupted:   %6u   (unreadable files moved to Corrupted or Trash)\n", r->corrupted);
  if (r->move_failures) APPEND("Move failures: %u\n", r->move_failures);
  // The lines go in as given, so the last one must end with its own newline or the total would
  // follow on the same line.
  if (r->set_aside && r->set_aside[0]) APPEND("Set aside:\n%s", r->set_aside);
  // The total is the caller's figure; it is not summed from the grades above.
  APPEND("Total value:          %s TK\n", Tk(r->total_value).text);

  // Any one of these five counts opens the block, and then all five rows appear, zeros included.
  // Expired and legacy counterfeit notes alone do not open it.
  if (r->tkv1_converted || r->tkv1_counterfeit || r->tkv2_converted || r->tkv2_counterfeit || r->tkv3_minted) {
    APPEND("\nLegacy conversion\n-----------------\n");
    APPEND("TKv1 converted:   %5u notes  %s TK\n", r->tkv1_converted, Tk(r->tkv1_converted_value).text);
    APPEND("TKv1 counterfeit: %5u notes  %s TK\n", r->tkv1_counterfeit, Tk(r->tkv1_counterfeit_value).text);
    APPEND("TKv2 converted:   %5u notes  %s TK\n", r->tkv2_converted, Tk(r->tkv2_converted_value).text);
    APPEND("TKv2 counterfeit: %5u notes  %s TK\n", r->tkv2_counterfeit, Tk(r->tkv2_counterfeit_value).text);
    APPEND("TKv3 minted:      %5u coins  %s TK\n", r->tkv3_minted, Tk(r->tkv3_minted_value).text);
    if (r->expired || r->legacy_counterfeit)
      APPEND("Expired: %u   Legacy counterfeit: %u\n", r->expired, r->legacy_counterfeit);
  }

  // Coin lines need the matching kind, a pointer and a positive count; otherwise attached coins
  // are ignored.
  if (r->detail_kind == RECEIPT_DETAIL_COINS && r->coins && r->coin_count >= 1) {
    APPEND("\nCoin detail (%d)\n----------------\n", r->coin_count);
    for (int32_t i = 0; i < r->coin_count; i++) {
      const ReceiptCoinLine& c = r->coins[i];
      char letters[RECEIPT_NODE_COUNT + 1];
      for (int n = 0; n < RECEIPT_NODE_COUNT; n++) letters[n] = node_letter(c.status[n]);
      letters[RECEIPT_NODE_COUNT] = '\0';
      APPEND("SN %-10u den %3d  %-11s %s\n", c.serial_number, c.denomination, or_dash(c.label), letters);
    }
    APPEND("(p=pass f=fail e=error n=no response u=unknown, one letter per KALDU 0..24)\n");
  }
#undef APPEND
  return RESULT_SUCCESS;
}

}  // namespace

void receipt_init(TransactionReceipt* receipt) {
  if (!receipt) return;
  memset(receipt, 0, sizeof *receipt);
  // Zero would be rendered as "0 of 25", so absence needs a value of its own.
  receipt->consensus = -1;
}

// Measures the text first, then grows the buffer, then formats into it, so each failure return
// comes before anything is changed. Arguments must not point into `*text`, because realloc may
// move it.
CoreResult receipt_appendf(char** text, size_t* used, size_t* capacity, const char* format, ...) {
  if (!text || !used || !capacity || !format) return RESULT_INVALID_PARAM;
  va_list args;
  va_start(args, format);
  // vsnprintf uses up the list it is given, so measuring works on a copy and the original is kept
  // for the real write.
  va_list measure;
  va_copy(measure, args);
  int n = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) {
    va_end(args);
    return RESULT_INVALID_PARAM;
  }
  size_t need = *used + static_cast<size_t>(n) + 1;
  if (!*text || need > *capacity) {
    size_t grown = *text && *capacity ? *capacity : 0;
    if (grown < RECEIPT_APPEND_MIN_CAPACITY) grown = RECEIPT_APPEND_MIN_CAPACITY;
    // With 4 bytes used and 3000 to add, need is 3005, so 2048 doubles once to 4096.
    while (grown < need) {
      // Checked before doubling, because a wrapped size would fall below `need` and the loop could
      // run on.
      if (grown > SIZE_MAX / 2) {
        va_end(args);
        return RESULT_MEMORY_ERROR;
      }
      grown *= 2;
    }
    // A failed realloc keeps the old block valid, so `*text` is replaced only after success.
    char* bigger = static_cast<char*>(realloc(*text, grown));
    if (!bigger) {
      va_end(args);
      return RESULT_MEMORY_ERROR;
    }
    if (!*text) bigger[0] = '\0';
    *text = bigger;
    *capacity = grown;
  }
  // Starts on the old terminator, which the new text overwrites, and writes a fresh one at the
  // end.
  vsnprintf(*text + *used, *capacity - *used, format, args);
  va_end(args);
  *used += static_cast<size_t>(n);
  return RESULT_SUCCESS;
}

CoreResult receipt_render_text(const TransactionReceipt* receipt, char** out, size_t* out_length) {
  if (out) *out = nullptr;
  if (out_length) *out_length = 0;
  if (!receipt || !out || !out_length) return RESULT_INVALID_PARAM;
  char* text = nullptr;
  size_t used = 0, cap = 0;
  CoreResult r = render_text(receipt, &text, &used, &cap);
  if (r != RESULT_SUCCESS) {
    free(text);
    // The arguments were already checked, so this code can only come from a format that could not
    // be measured, which is not the caller's mistake.
    return r == RESULT_INVALID_PARAM ? RESULT_ERROR : r;
  }
  *out = text;
  *out_length = used;
  return RESULT_SUCCESS;
}

void receipt_set_renderer(ReceiptRenderFn render) { g_renderer.store(render); }

CoreResult receipt_render(const TransactionReceipt* receipt, char** out, size_t* out_length) {
  if (out) *out = nullptr;
  if (out_length) *out_length = 0;
  if (!receipt || !out || !out_length) return RESULT_INVALID_PARAM;
  ReceiptRenderFn render = g_renderer.load();
  return render ? render(receipt, out, out_length) : receipt_render_text(receipt, out, out_length);
}

CoreResult receipt_write_and_emit(const TransactionReceipt* receipt, char* path_out, size_t path_size, char** bytes_out,
                                  size_t* length_out) {
  // Outputs are emptied before any check, so a failed call leaves no stale path or pointer.
  if (path_out && path_size) path_out[0] = '\0';
  if (bytes_out) *bytes_out = nullptr;
  if (length_out) *length_out = 0;
  if (!receipt || !receipt->wallet || !receipt->wallet[0]) return RESULT_INVALID_PARAM;
  // The name becomes a path: only task-id characters.
  const bool named = receipt->task_id && receipt->task_id[0];
  if (named && !task_id_is_valid(receipt->task_id)) return RESULT_INVALID_PARAM;

  // The same loaded value picks the renderer, the file extension and whether bytes are handed
  // back.
  ReceiptRenderFn render = g_renderer.load();
  char* bytes = nullptr;
  size_t length = 0;
  CoreResult r = render ? render(receipt, &bytes, &length) : receipt_render_text(receipt, &bytes, &length);
  if (r != RESULT_SUCCESS) {
    // Also covers a renderer that fails yet leaves a block behind; freeing null does nothing.
    free(bytes);
    return r;
  }
  // Null with length zero passes and is written as an empty file.
  if (!bytes && length) return RESULT_ERROR;

  char folder[FS_PATH_SIZE], path[FS_PATH_SIZE], name[TASK_ID_SIZE];
  int n = snprintf(folder, sizeof folder, "%s/%s", receipt->wallet, RECEIPT_DIR_NAME);
  if (named) {
    snprintf(name, sizeof name, "%s", receipt->task_id);
  } else if (!local_time_text("%Y%m%d_%H%M%S", name, sizeof name)) {
    free(bytes);
    return RESULT_ERROR;
  }
  int m = snprintf(path, sizeof path, "%s/%s.%s", folder, name,
                   render ? RECEIPT_STRUCTURED_EXTENSION : RECEIPT_TEXT_EXTENSION);
  // A result at or above the buffer size means the path was cut and would name another file, so it
  // is refused before the folder is made.
  if (n < 0 || static_cast<size_t>(n) >= sizeof folder || m < 0 || static_cast<size_t>(m) >= sizeof path) {
    free(bytes);
    return RESULT_INVALID_PARAM;
  }

  // Only the Receipts folder is made: a missing wallet is not created here.
  if (file_io_make_dir(folder, false) != RESULT_SUCCESS) {
    log_error(LOG_GEN, "receipt_write_and_emit: failed to create %s", folder);
    free(bytes);
    return RESULT_FILE_ERROR;
  }

  char message[CORE_MESSAGE_SIZE];
  r = atomic_file_write(path, bytes ? bytes : "", length, 0600, message, sizeof message);
  // An uncertain sync still means the file is in place, so the outputs are filled and this code is
  // returned to the caller.
  if (r != RESULT_SUCCESS && r != RESULT_DURABILITY_UNCERTAIN) {
    log_error(LOG_GEN, "receipt_write_and_emit: failed to create %s", path);
    free(bytes);
    return r == RESULT_INVALID_PARAM ? r : RESULT_FILE_ERROR;
  }
  if (path_out && path_size) str_copy_trunc(path_out, path, path_size);
  // Ownership moves to the caller only here; in the other cases the bytes are freed and
  // `length_out` stays zero.
  if (render && bytes_out) {
    *bytes_out = bytes;
    if (length_out) *length_out = length;
  } else {
    free(bytes);
  }
  return r;
}

CoreResult receipt_write(const TransactionReceipt* receipt, char* path_out, size_t path_size) {
  return receipt_write_and_emit(receipt, path_out, path_size, nullptr, nullptr);
}

CoreResult core_receipt_write_unavailable(const char*, const char*, const char*, char* path_out, size_t path_out_size) {
  if (path_out != nullptr && path_out_size > 0) path_out[0] = '\0';
  return RESULT_NOT_SUPPORTED;
}
