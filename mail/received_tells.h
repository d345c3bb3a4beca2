// Received and dismissed tells: every tell a beacon hands out is stored in
// ombrix_received_tells before anything else happens, so the table is the
// receiver's to-do list. This file stores and reads tells, runs the durable
// download claim (a lease: a claim token and an expiry, safe across threads
// and processes because each transition is one conditional UPDATE), counts
// failed attempts and gives tells up, answers whether a tell is terminal or
// dismissed, and trashes, purges and restores undownloaded tells.
// (The payment columns live in tell_payments.h.)
//
// Every operation uses the process-wide mail database (mail_db.h) on the
// caller's thread. Without an open database, or with a missing GUID or
// output, it gives 4 unless said otherwise. SQL failures log at ERROR and
// give 1; "busy" is SQLite's BUSY or LOCKED. Times are Unix seconds and are
// passed in by the caller where a decision depends on them.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "mail/mail_sql.h"
#include "mail/tell_parse.h"

// TellDownloadState: ombrix_received_tells.download_state (on disk).
enum : int {
  TELL_DL_PENDING = 0,
  TELL_DL_CLAIMED = 1,
  TELL_DL_DOWNLOADED = 2,
  TELL_DL_FAILED = 3,
};

// Outcome of tell_try_claim (its state output).
enum : int {
  TELL_CLAIM_TAKEN = 0,
  TELL_CLAIM_ALREADY_DOWNLOADED = 1,
  TELL_CLAIM_HELD = 2,         // another live claim holds it
  TELL_CLAIM_UNAVAILABLE = 3,  // failed, trashed or given up
};

// is_trashed (on disk).
enum : int { TELL_NOT_TRASHED = 0, TELL_IN_TRASH = 1, TELL_PURGED = 2 };

enum : int {
  TELL_CLAIM_TOKEN_SIZE = 16,
  TELL_GIVE_UP_ATTEMPTS = 8,  // the beacon's give-up rule
  TELL_GIVE_UP_AGE_S = 86400,
  TELL_LIST_DEFAULT_LIMIT = 50,
  TELL_TRASH_LIST_DEFAULT_LIMIT = 64,
};

// Stored server list: a JSON array of {"stripe","type","server","raw"}
// objects, "raw" being the 32-byte wire entry as 64 hex digits (on disk).
// Rows written before "raw" existed read back as node entries of kind 0.
enum : size_t {
  TELL_SERVER_JSON_ENTRY_MAX = 112,  // longest object plus its comma
  TELL_SERVER_JSON_SIZE = 2 + TELL_MAX_SERVERS * TELL_SERVER_JSON_ENTRY_MAX + 1,
};

// Rows for the GUI: what both tell lists show, and each list's own column.
struct ListedTellRow {
  int64_t id;
  uint8_t file_guid[16];
  uint32_t sender_sn;
  uint8_t sender_denomination;
  uint8_t tell_type;
  uint32_t total_file_size;
  int64_t timestamp;
  uint8_t failed;
  uint32_t attempts;
  char first_name[64];
  char last_name[64];
  uint8_t unavailable;
};

struct NotificationRow : ListedTellRow {
  uint8_t downloaded;
};

struct TrashedTellRow : ListedTellRow {
  int64_t trashed_at;  // 0 when unset
};

// ---- Server list text -----------------------------------------------------------
// Writes the tell's first min(server count, 25) entries; 1 when `size` is
// below TELL_SERVER_JSON_SIZE.
CoreResult tell_server_list_to_json(const TellRecord* tell, char* out, size_t size);
// Reads the text into tell->servers and tell->server_count (at most 25).
// An entry with a valid "raw" is decoded in full (a refused one gets stripe
// TELL_STRIPE_REFUSED); otherwise stripe, type and server make a kind-0
// entry, and an object without a non-negative stripe or server is skipped.
void tell_server_list_from_json(const char* text, TellRecord* tell);

// ---- Storing and reading ----------------------------------------------------------
// Stores a new tell, or refreshes a known one from a re-announcement by the
// same sender (serial and class). A re-announcement naming another sender
// is ignored (0, logged at WARN); so is a tell whose GUID names a message in
// Sent or Drafts (nothing stored). A valid manifest with more than one file
// reopens a row that held at most one (not while claimed).
CoreResult tell_insert(const TellRecord* tell);
CoreResult tell_is_downloaded(const uint8_t guid[16], bool* downloaded_out);  // RESULT_NOT_FOUND without a row
// Stores the tell (tell_insert) unless its message is already downloaded,
// checked and stored under one hold of the connection. RESULT_SUCCESS with
// *downloaded_out true when it was downloaded (nothing stored); else the
// answer of tell_insert, which also runs when the check itself fails, so a
// tell is never left unstored because of a failed read.
CoreResult tell_store_unless_downloaded(const TellRecord* tell, bool* downloaded_out);
CoreResult tell_mark_downloaded(const uint8_t guid[16]);               // 0 also without a row
CoreResult tell_get_by_guid(const uint8_t guid[16], TellRecord* out);  // RESULT_NOT_FOUND without a row
// The tell of a stored message: by its id, else (the Inbox copy of a message
// to one's own mailbox) by the GUID its self-copy id stands for.
CoreResult tell_get_for_email(const uint8_t email_id[16], TellRecord* out);
// The tells still to download (not downloaded, failed or trashed; pending or
// with an expired claim as of `now`), oldest first, in a malloc'd array the
// caller frees with tell_list_free. Count 0 gives no array; 5 without memory.
CoreResult tell_get_pending(int64_t now, TellRecord** list_out, int* count_out);
void tell_list_free(TellRecord* list);
// The row reader of the reads above, for a statement whose columns are
// TELL_ROW_COLUMNS in order.
void tell_server_list_parse(sqlite3_stmt* stmt, TellRecord* out);
#define TELL_ROW_COLUMNS                                                                        \
  "file_guid, locker_code, sender_sn, sender_denomination, tell_type, server_list_json, "       \
  "total_file_size, manifest_version, manifest_file_count, manifest_entry_size, manifest_len, " \
  "manifest_flags, manifest_blob, timestamp, purpose"

// ---- The download claim ---------------------------------------------------------
// 4 for now < 0, lease <= 0 or an overflowing now + lease. *state_out is one
// of TELL_CLAIM_*; RESULT_NOT_FOUND without a row; 16 when busy.
CoreResult tell_try_claim(const uint8_t guid[16], const uint8_t token[TELL_CLAIM_TOKEN_SIZE], int64_t now,
                          int64_t lease_s, int* state_out);
// 0 renewed; 11 when the claim is no longer ours; RESULT_BUSY busy.
CoreResult tell_extend_claim(const uint8_t guid[16], const uint8_t token[TELL_CLAIM_TOKEN_SIZE], int64_t now,
                             int64_t lease_s);
// success: downloaded (0; also 0 when the tell is downloaded anyway), else
// 16 (the claim was lost). Release: back to pending; 16 when lost.
CoreResult tell_finish_claim(const uint8_t guid[16], const uint8_t token[TELL_CLAIM_TOKEN_SIZE], bool success);
CoreResult tell_claim_state(const uint8_t guid[16], int* state_out,
                            int64_t* expires_out);  // RESULT_NOT_FOUND without a row

// ---- Failures and give-up ---------------------------------------------------------
CoreResult tell_record_failed_attempt(const uint8_t guid[16], int attempt_limit, int64_t age_cap_s, int64_t now,
                                      bool* gave_up_out);
CoreResult tell_mark_unavailable(const uint8_t guid[16]);  // 11 when no undownloaded row
CoreResult tell_get_attempts(const uint8_t guid[16], int* attempts_out, int64_t* first_attempt_out);
CoreResult tell_reset_failure(const uint8_t guid[16]);  // 11 when nothing changed

// ---- Terminal and dismissed -------------------------------------------------------
bool tell_is_terminal(const uint8_t guid[16]);   // true on any doubt
bool tell_is_dismissed(const uint8_t guid[16]);  // false on any doubt
bool tell_trash_if_dismissed(const uint8_t guid[16]);
// The same for a message stored under another id (the Inbox copy of mail to
// one's own mailbox): the tell's GUID decides, the row `email_id` moves.
bool tell_trash_if_dismissed(const uint8_t guid[16], const uint8_t email_id[16]);

// ---- Trash of undownloaded tells --------------------------------------------------
CoreResult tell_trash_by_guid(const uint8_t guid[16]);
CoreResult tell_trash_by_id(int64_t id);              // RESULT_ERROR without an open database
CoreResult tell_set_trashed(const uint8_t guid[16]);  // Trash -> purged; 11 when nothing changed
CoreResult tell_restore(const uint8_t guid[16]);      // Trash -> not trashed; 11 when nothing changed
CoreResult tell_count_trashed(int* count_out);
// Limit <= 0 means 64, a negative offset 0. The caller frees *list_out.
CoreResult tell_list_trashed(TrashedTellRow** list_out, int* count_out, int limit, int offset, bool oldest_first);
CoreResult tell_list_trashed_recent(TrashedTellRow** list_out, int* count_out, int limit, int offset);

// ---- Lists ------------------------------------------------------------------------
// Neither trashed nor downloaded, newest first, at most `limit` (50 for <= 0).
// The caller frees *list_out. RESULT_ERROR without an open database.
CoreResult notifications_list(NotificationRow** list_out, int* count_out, int limit);
