// Transaction receipts: the human-readable record a coin transaction
// (deposit, legacy upgrade, locker download or upload) leaves in its wallet's
// `Receipts` folder: what kind of transaction, when, for which task and
// wallet, the coins per grade and their worth, the legacy conversion figures
// and optionally one line per coin with one letter per node.
//
// A receipt is rendered into memory, then written whole through the atomic
// file writer as "<wallet>/Receipts/<task id>.txt" (0600; the folder is made
// 0700 when missing). A structured renderer may replace the plain text
// process-wide; its receipts are ".json" files and their bytes can be handed
// back to the caller.
//
// The receipt's name (its task id) is checked before it becomes a path: the
// rules of task ids (task_file.h). Two receipts of one task in one wallet
// replace each other.
//
// No lock: each receipt is the caller's own record. The renderer hook is
// process-wide and meant to be set before receipts are written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// On disk: the wallet's receipts folder (the name the wallet folder table
// gives it) and the extensions of the two forms.
#define RECEIPT_DIR_NAME "Receipts"
#define RECEIPT_TEXT_EXTENSION "txt"
#define RECEIPT_STRUCTURED_EXTENSION "json"

// Transaction kinds (shown as text and passed to structured renderers).
enum : int32_t {
  RECEIPT_DEPOSIT = 0,
  RECEIPT_UPGRADE = 1,  // legacy coin conversion
  RECEIPT_LOCKER_DOWNLOAD = 2,
  RECEIPT_LOCKER_UPLOAD = 3,
};

enum {
  RECEIPT_DETAIL_COINS = 2,  // detail_kind when coin lines are attached
  RECEIPT_NODE_COUNT = 25,
  RECEIPT_APPEND_MIN_CAPACITY = 2048,
};

// One coin of the detail block. `status` holds the per-node coin statuses,
// node 0 first (10 pass, 12 unknown, 13 no response, 14 error, 15 fail).
struct ReceiptCoinLine {
  uint32_t serial_number;
  int8_t denomination;
  uint8_t status[RECEIPT_NODE_COUNT];
  const char* label;  // the coin's folder or a note; null shows "-"
};

// Text fields and the coin lines are the caller's: they must stay alive
// while the receipt is rendered or written. Amounts are units
// (100,000,000 units to one TK).
struct TransactionReceipt {
  int32_t type;         // RECEIPT_*
  const char* wallet;   // wallet folder; required for writing
  const char* task_id;  // also the file name; null or empty: named after the time
  const char* memo;
  const char* locker;  // locker code (locker kinds)
  int32_t consensus;   // nodes that agreed (locker kinds); -1 absent
  uint32_t bank, fracked, limbo, counterfeit;
  uint32_t duplicate, errors, corrupted;  // corrupted: unreadable files moved to Corrupted, unrecognised ones to Trash
  uint32_t tkv1_converted, tkv1_counterfeit;
  uint64_t tkv1_converted_value, tkv1_counterfeit_value;
  uint32_t tkv2_converted, tkv2_counterfeit;
  uint64_t tkv2_converted_value, tkv2_counterfeit_value;
  uint32_t tkv3_minted;
  uint64_t tkv3_minted_value;
  uint32_t converted;  // for structured renderers; the text form does not show it
  uint32_t expired, legacy_counterfeit, move_failures;
  uint64_t bank_value, fracked_value, limbo_value, counterfeit_value, total_value;
  const char* set_aside;  // files moved out of the way, "name -> folder" lines; null or empty: none
  int32_t detail_kind;    // RECEIPT_DETAIL_COINS when `coins` are attached
  const ReceiptCoinLine* coins;
  int32_t coin_count;
};

// A renderer: fills `*out` with bytes allocated by malloc (the receiver frees
// them) and `*out_length`; answers RESULT_SUCCESS, or a failure code with
// nothing made.
typedef CoreResult (*ReceiptRenderFn)(const TransactionReceipt* receipt, char** out, size_t* out_length);

// Building
// Clears every field and sets `consensus` to -1.
void receipt_init(TransactionReceipt* receipt);

// Rendering
// The plain-text form (NUL-terminated; the length excludes the terminator).
// RESULT_SUCCESS; RESULT_INVALID_PARAM missing argument; RESULT_MEMORY_ERROR
// no memory.
CoreResult receipt_render_text(const TransactionReceipt* receipt, char** out, size_t* out_length);
// Installs a replacement renderer for the whole process; null restores the
// plain text.
void receipt_set_renderer(ReceiptRenderFn render);
// The installed renderer's answer, or the plain text. RESULT_INVALID_PARAM
// missing argument.
CoreResult receipt_render(const TransactionReceipt* receipt, char** out, size_t* out_length);

// Writing
// Renders and writes the receipt. `path_out` (optional) receives the file's
// path. `bytes_out`/`length_out` (optional) receive the rendered bytes only
// when a replacement renderer is installed; the caller frees them.
// RESULT_SUCCESS written; RESULT_INVALID_PARAM missing receipt or wallet, a
// task id that is not a valid name, or a path that does not fit; the
// renderer's failure; RESULT_FILE_ERROR the folder or file cannot be made
// (nothing replaced); RESULT_DURABILITY_UNCERTAIN written, folder sync
// unconfirmed (outputs filled as for RESULT_SUCCESS).
CoreResult receipt_write_and_emit(const TransactionReceipt* receipt, char* path_out, size_t path_size, char** bytes_out,
                                  size_t* length_out);
CoreResult receipt_write(const TransactionReceipt* receipt, char* path_out, size_t path_size);

// Text building
// printf-style append to a growable malloc'd text (`*text` may start null
// with zero used and capacity): the capacity grows to at least
// RECEIPT_APPEND_MIN_CAPACITY, then by doubling, until the text and its
// terminator fit. RESULT_SUCCESS; RESULT_INVALID_PARAM missing argument or a
// format that cannot be measured; RESULT_MEMORY_ERROR no memory. A failure
// leaves the text as it was.
CoreResult receipt_appendf(char** text, size_t* used, size_t* capacity, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The receipt hook of the legacy upgrade: writes no receipt, empties
// path_out when one is given (with a size above 0) and answers
// RESULT_NOT_SUPPORTED.
CoreResult core_receipt_write_unavailable(const char* wallet, const char* kind, const char* text, char* path_out,
                                          size_t path_out_size);
