// Conversion routines that make the three bindings present the same things
// to the GUI in the same form: the short time label of a message row, the two
// folder numberings, the unique path of a downloaded attachment and one line
// of a wallet's transaction list turned into a TransactionRow. Every binding
// calls these rather than converting on its own.
//
// No state, no allocation; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/core_ops_records.h"

// ---------------------------------------------------------------------------
// Time labels

// The label of a message or notification time seen at `now` (both seconds
// since 1970, shown in the process's time zone): "HH:MM" on the same day,
// "Yesterday" for the day before within the same year and 48 hours, the
// weekday name within a week, else "Mon D". A time of 0 or less gives "".
// Writes at most size - 1 bytes (callers give CORE_TIME_LABEL_SIZE).
void msg_time_label_format(int64_t time, int64_t now, char* buffer, size_t size);

// ---------------------------------------------------------------------------
// Folder numberings

// Core folder codes: what requests to the core and message objects in its
// replies carry (stable, on the wire of the REST client).
enum : int32_t {
  CORE_FOLDER_INBOX = 0,
  CORE_FOLDER_SENT = 1,
  CORE_FOLDER_DRAFTS = 2,
  CORE_FOLDER_TRASH = 3,
  CORE_FOLDER_STARRED = 4,
  CORE_FOLDER_ARCHIVE = 5,
};

// Any value outside 0..5 maps to 0 (Inbox). Each is the other's inverse on 0..5.
int32_t gui_folder_to_core(int32_t gui_folder);
int32_t gui_folder_from_core(int32_t core_folder);
// "Inbox", "Starred", "Sent", "Drafts", "Archive", "Trash"; "" outside 0..5.
const char* gui_folder_name(int32_t gui_folder);

// ---------------------------------------------------------------------------
// Download paths

// Highest number tried in "<stem> (N)<extension>".
enum : int { DOWNLOAD_NAME_NUMBER_MAX = 999 };
#define DOWNLOAD_DEFAULT_NAME "attachment"

// Chooses where an attachment named `file_name` (outside input, may be null)
// is written in `folder` (may be null or empty: the bare name). The name is
// reduced to its last non-empty component split on "/" and "\"; an empty
// result, ".", ".." or a name with a control character becomes
// "attachment". The first candidate that does not exist (tested without
// following links) is written: "<name>", then "<stem> (2)<ext>" up to
// " (999)". With every candidate taken, or a candidate longer than size - 1
// bytes, the path is empty. Nothing for a null path or size 0.
//
// The chosen name may be taken before the caller writes it: whoever writes the
// file creates it exclusively and asks again on a clash.
void download_path_make_unique(const char* folder, const char* file_name, char* path, size_t size);

// ---------------------------------------------------------------------------
// Transaction list lines

// The list's header line starts with these two fields (on disk).
#define TRANSACTION_HEADER_SYMBOL "Symbol"
#define TRANSACTION_HEADER_TASK_ID "Task ID"
#define TRANSACTION_DEFAULT_DESCRIPTION "Transaction"

// Reads one line of eight comma-separated fields (symbol, task id, date,
// description, deposit, withdraw, memo, balance; quoted fields allowed) into
// `row`, cleared first; with `wallet` (may be null) its name and path are
// copied in. 1 when the line was a transaction, 0 for a missing line or row,
// an empty line, the header line or a line without date and description (the
// row is then untouched). Outside bytes are welcome: every field is bounded.
int wallet_transaction_row_parse(const char* line, const WalletRow* wallet, TransactionRow* row);
// The same without the check of line and row (both must be given).
int transaction_csv_row_read(const char* line, const WalletRow* wallet, TransactionRow* row);

// A sort key of "M/D/Y, h:mm AM" or "Y-M-D h:mm" dates:
// ((year * 13 + month) * 32 + day) * 1440 + hour * 60 + minute. It orders
// dates and is no calendar time (no time zone, no range checks). 0 for a
// missing or unreadable text.
int64_t transaction_date_key(const char* date);
