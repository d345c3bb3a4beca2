/*
 * Keeps the received tells, rows of ombrix_received_tells that announce a message to be
 * downloaded, from arrival to download, give-up or trash. tell_insert stores or refreshes a row,
 * tell_get_pending lists the rows ready to fetch, and a downloader takes one with tell_try_claim,
 * prolongs it with tell_extend_claim and ends it with tell_finish_claim. The shared state is in
 * the row: download_state runs 0 pending, 1 claimed, 2 downloaded, 3 given up, beside the flags
 * downloaded, download_failed, is_trashed and unavailable that the WHERE clauses test. Trashing
 * also records the GUID in ombrix_dismissed_tells, which the dismissal checks consult together
 * with the row. Functions that run several dependent statements hold a MailDbLock across them.
 */
#include "mail/received_tells.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/log.h"
#include "core/sql.h"
#include "core/wire_codec.h"
#include "mail/emails.h"
#include "mail/mail_db.h"

namespace {

// A fragment of a SET list, pasted into the statements that move a row out of state 1. Clearing
// the token with the state change means a late call with the old token no longer matches the row.
constexpr const char* kClearClaim =
    "download_claim_token = NULL, download_claimed_at = 0, download_claim_expires_at = 0";

// Guards the sum now + lease_s used as the expiry time. The subtraction comes after lease_s > 0
// has been checked, so it cannot overflow either, and a lease reaching past the int64 maximum is
// refused instead of wrapping to a negative expiry.
bool lease_args_ok(int64_t now, int64_t lease_s) {
  return now >= 0 && lease_s > 0 && now <= std::numeric_limits<int64_t>::max() - lease_s;
}

// Reads the integer after `"key"` inside one object [begin, end): the key
// must open the object or follow a comma; the number follows the next colon.
bool json_int(const char* begin, const char* end, const char* key, long* out) {
  size_t key_len = strlen(key);
  // The bound leaves room for the key and both its quotes, so the comparison stays inside the
  // object: for "type" the last start tried is 6 characters before end.
  for (const char* p = begin; p + key_len + 2 <= end; p++) {
    if (*p != '"' || strncmp(p + 1, key, key_len) != 0 || p[key_len + 1] != '"') continue;
    // Looks back over white space to tell a key from a string value with the same text. In
    // {"a":"type"} the quoted word follows a colon, so it is passed over and the search goes on.
    const char* q = p - 1;
    while (q >= begin && isspace(static_cast<unsigned char>(*q))) q--;
    if (q >= begin && *q != '{' && *q != ',') continue;
    const char* colon = static_cast<const char*>(memchr(p + key_len + 2, ':', end - (p + key_len + 2)));
    // Once the key is found the answer is final: a missing colon or number returns false without
    // looking for a second occurrence, and *out keeps the value the caller gave it.
    if (colon == nullptr) return false;
    // Holds 23 characters and the terminator, more than the 20 that the longest signed 64-bit
    // number needs. Further digits are left unread.
    char number[24];
    size_t n = 0;
    const char* r = colon + 1;
    while (r < end && isspace(static_cast<unsigned char>(*r))) r++;
    // A minus sign is taken only as the first character, so "5-3" reads as 5.
    while (r < end && n + 1 < sizeof number && (isdigit(static_cast<unsigned char>(*r)) || (*r == '-' && n == 0)))
      number[n++] = *r++;
    number[n] = '\0';
    // Neither an empty field nor a lone minus is a number; strtol would turn both into 0, which
    // the caller could not tell from a real zero.
    if (n == 0 || (n == 1 && number[0] == '-')) return false;
    *out = strtol(number, nullptr, 10);
    return true;
  }
  return false;
}

// The 64 hex digits of "raw" inside one object, decoded to 32 bytes.
bool json_raw(const char* begin, const char* end, uint8_t out[TELL_SERVER_ENTRY_SIZE]) {
  // The quotes are part of the search text, so a longer key that merely contains raw does not
  // match.
  static const char kKey[] = "\"raw\"";
  for (const char* p = begin; p + sizeof kKey - 1 <= end; p++) {
    if (strncmp(p, kKey, sizeof kKey - 1) != 0) continue;
    const char* colon = static_cast<const char*>(memchr(p, ':', end - p));
    if (colon == nullptr) return false;
    const char* q = colon + 1;
    while (q < end && isspace(static_cast<unsigned char>(*q))) q++;
    // The text after the opening quote must hold all the digits and the closing quote: 64 + 1 = 65
    // characters for a 32-byte entry. With that settled, the indexing below stays before end.
    if (q >= end || *q != '"' || end - (q + 1) < 2 * static_cast<long>(TELL_SERVER_ENTRY_SIZE) + 1) return false;
    q++;
    // The digits are checked before decoding so that out is written only when the whole field is
    // well formed.
    for (size_t i = 0; i < 2 * TELL_SERVER_ENTRY_SIZE; i++)
      if (!isxdigit(static_cast<unsigned char>(q[i]))) return false;
    // The closing quote must stand right after the last digit, so a longer hex string is refused
    // instead of being cut to the first 32 bytes.
    if (q[2 * TELL_SERVER_ENTRY_SIZE] != '"') return false;
    hex_decode(q, out, TELL_SERVER_ENTRY_SIZE);
    return true;
  }
  return false;
}

// Yields a pointer into the record itself, not a copy, so the blob is good only while *tell lives
// and is unchanged. The entry size decides which of the two arrays holds the entries. On false
// neither output is written, and callers must start them at null and zero.
bool manifest_of(const TellRecord* tell, const uint8_t** blob, int* length) {
  if (!tell_manifest_fields_valid(tell->manifest_version, tell->manifest_file_count, tell->manifest_entry_size,
                                  tell->manifest_len))
    return false;
  *blob = tell->manifest_entry_size == TELL_LONG_ENTRY_SIZE ? &tell->long_manifest[0][0] : &tell->short_manifest[0][0];
  *length = tell->manifest_len;
  return true;
}

// Fills in the single manifest entry of a tell that has none stored. The size goes in as eight
// big-endian bytes from offset 4, so 1000 ends in 03 E8 at bytes 10 and 11. total_file_size must
// therefore be set before the call. manifest_len stays 0 although the file count is 1, which marks
// the entry as made up here and not read from the database.
void synthesize_legacy(TellRecord* tell) {
  memset(tell->short_manifest[0], 0, TELL_SHORT_ENTRY_SIZE);
  tell->short_manifest[0][0] = 1;
  tell->short_manifest[0][1] = 1;
  be_put64(&tell->short_manifest[0][4], tell->total_file_size);
  tell->manifest_file_count = 1;
  tell->manifest_entry_size = TELL_SHORT_ENTRY_SIZE;
  tell->manifest_len = 0;
  tell->manifest_flags = 0;
}

// Runs one "... RETURNING" statement that returns at most one row.
// 0 with *returned, 16 busy, 1 other errors.
CoreResult step_returning(sqlite3* db, sqlite3_stmt* stmt, const char* what, bool* returned) {
  // A RETURNING row arrives before the statement is finished, so a second step runs it to
  // SQLITE_DONE. The second step can itself fail, and callers therefore look at the result code
  // before they trust *returned.
  int rc = sqlite3_step(stmt);
  *returned = rc == SQLITE_ROW;
  if (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return RESULT_SUCCESS;
  // Busy is handed back as its own code, without a retry here, so that the caller can decide when
  // to try again.
  if (sql_is_busy(rc)) return RESULT_BUSY;
  return mail_sql_fail(what, db);
}

// The shared step of the trash operations: runs `sql` (which returns the
// row's file_guid) bound to the GUID or the row id, then records the GUID as
// dismissed.
CoreResult tell_dismiss(const char* sql, int64_t id, const uint8_t* guid) {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  if (stmt.prepare(db, sql) != SQLITE_OK) return mail_sql_fail("tell_dismiss prepare", db);
  // A non-null GUID selects the row by GUID and id is then ignored; otherwise the same first
  // parameter takes the row id. The SQL passed in has to match that choice.
  if (guid != nullptr)
    sql_bind_guid(stmt, 1, guid);
  else
    sqlite3_bind_int64(stmt, 1, id);
  int rc = ombrix_db_step_retry(stmt);
  // No returned row means that the WHERE clause of the given statement matched nothing, which
  // covers both an unknown tell and one in the wrong state for the operation.
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (rc != SQLITE_ROW) return mail_sql_fail("tell_dismiss step", db);
  // The GUID is copied out because the column pointer becomes invalid at the next step or
  // finalize, and both come before the insert that needs it.
  uint8_t returned[16];
  bool have = sqlite3_column_bytes(stmt, 0) == 16;
  if (have) memcpy(returned, sqlite3_column_blob(stmt, 0), 16);
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  stmt.finalize();
  // A row without a 16-byte GUID, or a database without the dismissed table, still counts as
  // trashed; there is just nothing to record.
  if (!have || !ombrix_db_dismissed_tells_ready()) return RESULT_SUCCESS;
  // OR IGNORE lets a GUID that is already recorded pass without an error, so dismissing a tell
  // twice succeeds.
  SqlStmt insert;
  if (sql_prepare_bound(db, &insert,
                        "INSERT OR IGNORE INTO ombrix_dismissed_tells (file_guid, dismissed_at) "
                        "VALUES (?, CAST(strftime('%s','now') AS INTEGER))",
                        SqlGuid{returned}) != SQLITE_OK)
    return mail_sql_fail("tell_dismiss insert prepare", db);
  if (ombrix_db_step_retry(insert) != SQLITE_DONE) return mail_sql_fail("tell_dismiss insert step", db);
  return RESULT_SUCCESS;
}

// A kept statement that could not be prepared: busy, or a logged failure.
CoreResult kept_prepare_fail(sqlite3* db, const char* what) {
  // The kept statement only tells whether it was prepared, so the reason is read from the
  // connection. Call this directly after the failure, before another call on db replaces the error
  // code.
  if (sql_is_busy(sqlite3_errcode(db))) return RESULT_BUSY;
  return mail_sql_fail(what, db);
}

// Prepares `sql` and binds the GUID as ?1. False when it cannot be prepared.
bool prepare_with_guid(sqlite3* db, SqlStmt* stmt, const char* sql, const uint8_t guid[16]) {
  // On true only ?1 is bound; a statement with more parameters needs the rest bound by the caller
  // before it is stepped.
  if (stmt->prepare(db, sql) != SQLITE_OK) return false;
  sql_bind_guid(*stmt, 1, guid);
  return true;
}

}  // namespace

// ---- Server list text -----------------------------------------------------------

CoreResult tell_server_list_to_json(const TellRecord* tell, char* out, size_t size) {
  if (tell == nullptr || out == nullptr) return RESULT_INVALID_PARAM;
  // The full worst-case size is demanded before anything is written, even for a short list, so a
  // buffer that is too small fails the same way whatever the tell holds.
  if (size < TELL_SERVER_JSON_SIZE) return RESULT_ERROR;
  // The count is clamped to 0..TELL_MAX_SERVERS because it indexes the fixed servers array below.
  int count = tell->server_count < 0 ? 0 : tell->server_count;
  if (count > static_cast<int>(TELL_MAX_SERVERS)) count = TELL_MAX_SERVERS;
  size_t used = 0;
  out[used++] = '[';
  for (int i = 0; i < count; i++) {
    const TellServerEntryDecoded& s = tell->servers[i];
    char raw[2 * TELL_SERVER_ENTRY_SIZE + 1];
    hex_encode_upper(s.raw, TELL_SERVER_ENTRY_SIZE, raw);
    // Each object carries the decoded numbers and the raw bytes. tell_server_list_from_json
    // prefers the raw form and falls back to the numbers, so the key names here and there must
    // stay the same.
    int n = snprintf(out + used, size - used, "%s{\"stripe\":%d,\"type\":%d,\"server\":%d,\"raw\":\"%s\"}",
                     i > 0 ? "," : "", s.stripe_index, s.stripe_type, s.server, raw);
    // snprintf returns the length it wanted to write, so a value equal to the space left already
    // means that the text was cut.
    if (n < 0 || static_cast<size_t>(n) >= size - used) return RESULT_ERROR;
    used += static_cast<size_t>(n);
  }
  // Two bytes must remain, one for the closing bracket and one for the terminator.
  if (used + 2 > size) return RESULT_ERROR;
  out[used++] = ']';
  out[used] = '\0';
  return RESULT_SUCCESS;
}

// Reads the list back leniently: an object that cannot be used is skipped and the rest still
// count, so damaged text gives a shorter list and no error. Null text gives an empty list.
void tell_server_list_from_json(const char* text, TellRecord* tell) {
  if (tell == nullptr) return;
  memset(tell->servers, 0, sizeof tell->servers);
  tell->server_count = 0;
  if (text == nullptr) return;
  const char* p = text;
  // Each object runs from an opening brace to the first closing brace after it, which works
  // because the writer nests nothing inside. Objects beyond TELL_MAX_SERVERS are ignored.
  while (tell->server_count < static_cast<int>(TELL_MAX_SERVERS)) {
    const char* open = strchr(p, '{');
    if (open == nullptr) break;
    const char* close = strchr(open, '}');
    if (close == nullptr) break;
    // Moves on before the object is examined, so that each continue below resumes behind it and
    // the loop cannot stall on a bad one.
    p = close + 1;
    TellServerEntryDecoded* slot = &tell->servers[tell->server_count];
    uint8_t raw[TELL_SERVER_ENTRY_SIZE];
    if (json_raw(open, close, raw)) {
      // An entry whose bytes do not decode is kept, not dropped: it gets the TELL_STRIPE_REFUSED
      // marker and its raw bytes, so writing the list again preserves them. The memset removes
      // whatever the failed decode left in the slot.
      if (tell_server_entry_decode(raw, slot, nullptr, nullptr) != RESULT_SUCCESS) {
        memset(slot, 0, sizeof *slot);
        slot->stripe_index = TELL_STRIPE_REFUSED;
        memcpy(slot->raw, raw, sizeof raw);
      }
      tell->server_count++;
      continue;
    }
    // Without usable raw bytes the numbers must do. Stripe and server are required, while a
    // missing or negative type becomes 0. A skipped object does not advance server_count, so the
    // next one reuses the slot.
    long stripe = -1, type = -1, server = -1;
    if (!json_int(open, close, "stripe", &stripe) || stripe < 0) continue;
    if (!json_int(open, close, "server", &server) || server < 0) continue;
    if (!json_int(open, close, "type", &type) || type < 0) type = 0;
    memset(slot, 0, sizeof *slot);
    // Values above 255 are held at 255 before narrowing; a plain cast would turn 300 into 44,
    // which looks like a valid index.
    slot->stripe_index = static_cast<uint8_t>(stripe > 255 ? 255 : stripe);
    slot->stripe_type = static_cast<uint8_t>(type > 255 ? 255 : type);
    slot->server = static_cast<uint8_t>(server > 255 ? 255 : server);
    // The first three raw bytes are rebuilt from the numbers and the rest stay zero, so a later
    // tell_server_list_to_json has a raw field to write for this entry too.
    slot->raw[0] = slot->stripe_index;
    slot->raw[1] = slot->stripe_type;
    slot->raw[2] = slot->server;
    tell->server_count++;
  }
}

// ---- Storing and reading ----------------------------------------------------------

namespace {

// Binds the tell's stored columns from parameter `first` on: locker code,
// sender SN and denomination, type, server list, size, the manifest's five
// numbers and blob (0 and NULL without a manifest), timestamp, purpose.
void bind_tell_columns(sqlite3_stmt* st, int first, const TellRecord* tell, const char* servers, bool manifest,
                       const uint8_t* blob, int blob_len) {
  // Fills fourteen consecutive parameters, first to first + 13, so the SQL must list the columns
  // in this order. SQLITE_STATIC means that SQLite keeps the pointers without copying: the tell,
  // the server text and the manifest blob must stay unchanged until the statement has been
  // stepped.
  sqlite3_bind_blob(st, first, tell->locker_code, 16, SQLITE_STATIC);
  sqlite3_bind_int64(st, first + 1, tell->sender_sn);
  sqlite3_bind_int(st, first + 2, tell->sender_denomination);
  sqlite3_bind_int(st, first + 3, tell->tell_type);
  sqlite3_bind_text(st, first + 4, servers, -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, first + 5, tell->total_file_size);
  sqlite3_bind_int(st, first + 6, manifest ? tell->manifest_version : 0);
  sqlite3_bind_int(st, first + 7, manifest ? tell->manifest_file_count : 0);
  sqlite3_bind_int(st, first + 8, manifest ? tell->manifest_entry_size : 0);
  sqlite3_bind_int(st, first + 9, manifest ? tell->manifest_len : 0);
  sqlite3_bind_int(st, first + 10, manifest ? tell->manifest_flags : 0);
  if (manifest)
    sqlite3_bind_blob(st, first + 11, blob, blob_len, SQLITE_STATIC);
  else
    sqlite3_bind_null(st, first + 11);
  sqlite3_bind_int64(st, first + 12, tell->timestamp);
  sqlite3_bind_int(st, first + 13, tell->purpose);
}

}  // namespace

// Works in three stages: refuse a tell for one of our own messages, try to insert a new row, and
// otherwise update the existing row if the sender matches. Success does not prove that something
// was stored, since the ignored cases return it too.
CoreResult tell_insert(const TellRecord* tell) {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || tell == nullptr) return RESULT_INVALID_PARAM;
  char servers[TELL_SERVER_JSON_SIZE];
  if (tell_server_list_to_json(tell, servers, sizeof servers) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  const uint8_t* blob = nullptr;
  int blob_len = 0;
  // False here is not an error: the tell is stored without a manifest and gets its single entry
  // made up when it is read back.
  bool manifest = manifest_of(tell, &blob, &blob_len);

  // Held over all three stages, so that the ownership check, the insert and the sender check are
  // not separated by another user of the lock.
  MailDbLock hold;
  {
    // A tell naming one of our own sent or draft messages is never stored:
    // it would make the receive path overwrite the user's copy.
    MailDbKeptStmt own("SELECT 1 FROM ombrix_emails WHERE email_id = ? AND folder IN (1, 2) LIMIT 1");
    if (!own) return mail_sql_fail("tell_insert prepare", db);
    sql_bind_guid(own, 1, tell->file_guid);
    int rc = ombrix_db_step_retry(own);
    // A match is reported as success, so the caller treats the tell as dealt with and not as a
    // failure to be repeated.
    if (rc == SQLITE_ROW) {
      log_warn(LOG_GEN, "tell_insert: tell names a sent or draft message; ignored");
      return RESULT_SUCCESS;
    }
    if (rc != SQLITE_DONE) return mail_sql_fail("tell_insert step", db);
  }

  {
    // The literal 0 for downloaded takes no parameter, which leaves fifteen: the GUID as the first
    // and the shared columns from 2 to 15. Timestamp and purpose thus still follow the blob
    // directly in bind_tell_columns.
    MailDbKeptStmt insert(
        "INSERT OR IGNORE INTO ombrix_received_tells (file_guid, locker_code, sender_sn, "
        "sender_denomination, tell_type, server_list_json, total_file_size, manifest_version, "
        "manifest_file_count, manifest_entry_size, manifest_len, manifest_flags, manifest_blob, "
        "downloaded, timestamp, purpose) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,0,?,?)");
    if (!insert) return mail_sql_fail("tell_insert prepare", db);
    sql_bind_guid(insert, 1, tell->file_guid);
    bind_tell_columns(insert, 2, tell, servers, manifest, blob, blob_len);
    if (ombrix_db_step_retry(insert) != SQLITE_DONE) return mail_sql_fail("tell_insert step", db);
    // A changed row means that the tell was new. Zero means that OR IGNORE dropped the insert,
    // normally because the GUID is already stored, and the tell is then handled as a
    // re-announcement.
    if (sqlite3_changes(db) > 0) return RESULT_SUCCESS;
  }

  {
    // Only the sender who announced the message may re-announce it.
    SqlStmt known;
    if (known.prepare(db, "SELECT sender_sn, sender_denomination FROM ombrix_received_tells WHERE file_guid = ?") !=
        SQLITE_OK)
      return mail_sql_fail("tell_insert update prepare", db);
    sql_bind_guid(known, 1, tell->file_guid);
    int rc = ombrix_db_step_retry(known);
    // The insert was ignored and yet no row has this GUID, so there is nothing to update.
    if (rc == SQLITE_DONE) return RESULT_SUCCESS;
    if (rc != SQLITE_ROW) return mail_sql_fail("tell_insert update step", db);
    // Both the serial number and the denomination have to match. Without this test, anyone who
    // knows a GUID could replace the locker code and the server list of another sender's tell.
    if (static_cast<uint32_t>(sqlite3_column_int64(known, 0)) != tell->sender_sn ||
        sqlite3_column_int(known, 1) != tell->sender_denomination) {
      log_warn(LOG_GEN, "tell_insert: re-announcement from DN%d.%u does not match the stored sender; ignored",
               tell->sender_denomination, tell->sender_sn);
      return RESULT_SUCCESS;
    }
  }

  // The CASE tests read the row as it was before the update, even for columns set in the same
  // statement. A row not under claim goes back to pending when the new manifest has several files
  // and the stored one was absent or had one file: a downloaded legacy tell re-announced with 3
  // files is fetched again. State 1 is left alone, so a running download keeps its claim. A size
  // of 0 does not replace a known one, and the timestamp only moves forward.
  const char* sql_manifest =
      "UPDATE ombrix_received_tells SET locker_code = ?1, sender_sn = ?2, sender_denomination = ?3, "
      "tell_type = ?4, server_list_json = ?5, "
      "total_file_size = CASE WHEN ?6 > 0 THEN ?6 ELSE total_file_size END, "
      "downloaded = CASE WHEN COALESCE(download_state,0) <> 1 AND ?8 > 1 AND "
      "  (COALESCE(manifest_len,0) = 0 OR manifest_file_count = 1) THEN 0 ELSE downloaded END, "
      "download_state = CASE WHEN COALESCE(download_state,0) <> 1 AND ?8 > 1 AND "
      "  (COALESCE(manifest_len,0) = 0 OR manifest_file_count = 1) THEN 0 ELSE download_state END, "
      "manifest_version = ?7, manifest_file_count = ?8, manifest_entry_size = ?9, manifest_len = ?10, "
      "manifest_flags = ?11, manifest_blob = ?12, "
      "timestamp = CASE WHEN timestamp IS NULL OR ?13 > timestamp THEN ?13 ELSE timestamp END, purpose = ?14 "
      "WHERE file_guid = ?15";
  // Without a manifest the stored one is left in place and a downloaded row is not touched. The
  // numbering must match the other statement, because both are bound by the same calls; ?15 keeps
  // the unused numbers below it within the range SQLite accepts.
  const char* sql_plain =
      "UPDATE ombrix_received_tells SET locker_code = ?1, sender_sn = ?2, sender_denomination = ?3, "
      "tell_type = ?4, server_list_json = ?5, "
      "total_file_size = CASE WHEN ?6 > 0 THEN ?6 ELSE total_file_size END, "
      "timestamp = CASE WHEN timestamp IS NULL OR ?13 > timestamp THEN ?13 ELSE timestamp END, purpose = ?14 "
      "WHERE file_guid = ?15 AND downloaded = 0";
  SqlStmt update;
  if (update.prepare(db, manifest ? sql_manifest : sql_plain) != SQLITE_OK)
    return mail_sql_fail("tell_insert update prepare", db);
  // Without a manifest ?7..?12 stand unused in the statement.
  bind_tell_columns(update, 1, tell, servers, manifest, blob, blob_len);
  sql_bind_guid(update, 15, tell->file_guid);
  // The number of changed rows is not looked at, so a plain re-announcement of a downloaded tell
  // also ends in success.
  if (ombrix_db_step_retry(update) != SQLITE_DONE) return mail_sql_fail("tell_insert update step", db);
  return RESULT_SUCCESS;
}

// Writes *downloaded_out only on success. An unknown GUID gives RESULT_NOT_FOUND, which callers
// must keep apart from a stored tell that is not yet downloaded.
CoreResult tell_is_downloaded(const uint8_t guid[16], bool* downloaded_out) {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || guid == nullptr || downloaded_out == nullptr) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  MailDbKeptStmt stmt("SELECT downloaded FROM ombrix_received_tells WHERE file_guid = ?");
  if (!stmt) return mail_sql_fail("tell_is_downloaded prepare", db);
  sql_bind_guid(stmt, 1, guid);
  int rc = ombrix_db_step_retry(stmt);
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (rc != SQLITE_ROW) return mail_sql_fail("tell_is_downloaded step", db);
  *downloaded_out = sqlite3_column_int(stmt, 0) != 0;
  return RESULT_SUCCESS;
}

CoreResult tell_store_unless_downloaded(const TellRecord* tell, bool* downloaded_out) {
  // Set before the arguments are checked, so the flag is false on each failing path as well.
  if (downloaded_out != nullptr) *downloaded_out = false;
  if (tell == nullptr || downloaded_out == nullptr) return RESULT_INVALID_PARAM;
  // Keeps the check and the insert together. Both called functions take a MailDbLock of their own,
  // so this relies on the lock nesting within one thread.
  MailDbLock hold;
  bool downloaded = false;
  // Only a definite yes stops the store. A failed lookup counts like an unknown tell and goes on
  // to tell_insert, which reports a database error itself if it meets one.
  if (tell_is_downloaded(tell->file_guid, &downloaded) == RESULT_SUCCESS && downloaded) {
    *downloaded_out = true;
    return RESULT_SUCCESS;
  }
  return tell_insert(tell);
}

// Completes a tell without asking for a claim token, so it also ends a claim that someone else
// holds. That holder's later tell_finish_claim with success still returns success, because it
// finds the row downloaded. A GUID with no row is not reported.
CoreResult tell_mark_downloaded(const uint8_t guid[16]) {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || guid == nullptr) return RESULT_INVALID_PARAM;
  // snprintf cuts the text at the buffer size, so a longer kClearClaim calls for larger buffers
  // here, in tell_finish_claim and in tell_record_failed_attempt.
  char sql[256];
  snprintf(sql, sizeof sql,
           "UPDATE ombrix_received_tells SET download_state = 2, downloaded = 1, %s WHERE file_guid = ?", kClearClaim);
  SqlStmt stmt;
  if (stmt.prepare(db, sql) != SQLITE_OK) return mail_sql_fail("tell_mark_downloaded prepare", db);
  sql_bind_guid(stmt, 1, guid);
  if (ombrix_db_step_retry(stmt) != SQLITE_DONE) return mail_sql_fail("tell_mark_downloaded step", db);
  return RESULT_SUCCESS;
}

// Turns the current row of a statement into a whole record, not just its server list. The column
// numbers follow TELL_ROW_COLUMNS, so a change to that list has to be made here as well. The
// statement must stand on a row.
void tell_server_list_parse(sqlite3_stmt* stmt, TellRecord* out) {
  sql_column_guid(stmt, 0, out->file_guid);
  sql_column_guid(stmt, 1, out->locker_code);
  out->sender_sn = static_cast<uint32_t>(sqlite3_column_int64(stmt, 2));
  out->sender_denomination = static_cast<int8_t>(sqlite3_column_int(stmt, 3));
  out->tell_type = static_cast<uint8_t>(sqlite3_column_int(stmt, 4));
  tell_server_list_from_json(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 5)), out);
  out->total_file_size = static_cast<uint32_t>(sqlite3_column_int64(stmt, 6));
  int version = sqlite3_column_int(stmt, 7);
  if (version == 2) version = 1;  // written so by an older build
  int files = sqlite3_column_int(stmt, 8);
  int entry = sqlite3_column_int(stmt, 9);
  int length = sqlite3_column_int(stmt, 10);
  out->manifest_flags = static_cast<uint8_t>(sqlite3_column_int(stmt, 11));
  // The ranges are checked on the full integers before they are narrowed. A stored file count of
  // 257 would otherwise become 1 and could pass as valid.
  bool valid = version >= 0 && version <= 255 && files >= 0 && files <= 255 && entry >= 0 && entry <= 255 &&
               length >= 0 &&
               tell_manifest_fields_valid(static_cast<uint8_t>(version), static_cast<uint8_t>(files),
                                          static_cast<uint8_t>(entry), static_cast<uint32_t>(length));
  const void* blob = sqlite3_column_blob(stmt, 12);
  // The blob must be exactly as long as the stored length says, since that length drives the copy.
  // An empty blob reads as null in SQLite and so takes the legacy branch.
  if (valid && blob != nullptr && sqlite3_column_bytes(stmt, 12) == length) {
    out->manifest_version = static_cast<uint8_t>(version);
    out->manifest_file_count = static_cast<uint8_t>(files);
    out->manifest_entry_size = static_cast<uint8_t>(entry);
    out->manifest_len = static_cast<uint16_t>(length);
    // Uses the same choice of array as manifest_of, so a record read here can be handed back to
    // tell_insert. The other array is not written and keeps what the caller put there.
    memcpy(entry == TELL_LONG_ENTRY_SIZE ? &out->long_manifest[0][0] : &out->short_manifest[0][0], blob,
           static_cast<size_t>(length));
  } else {
    // No stored manifest: a legacy tell, read back with its one body entry
    // as the parser gave it.
    out->manifest_version = 0;
    // Needs total_file_size, which was read above, and also resets the manifest flags taken from
    // the row.
    synthesize_legacy(out);
  }
  out->timestamp = static_cast<uint32_t>(sqlite3_column_int64(stmt, 13));
  // Column reads turn NULL into 0, so the type is tested first to give a row without a purpose the
  // value TELL_PURPOSE_NONE.
  out->purpose = sqlite3_column_type(stmt, 14) == SQLITE_NULL ? static_cast<uint8_t>(TELL_PURPOSE_NONE)
                                                              : static_cast<uint8_t>(sqlite3_column_int(stmt, 14));
}

CoreResult tell_get_by_guid(const uint8_t guid[16], TellRecord* out) {
  // Cleared before anything can fail, so an error leaves an all-zero record.
  // tell_server_list_parse depends on this too, because it fills only one of the manifest arrays.
  if (out != nullptr) memset(out, 0, sizeof *out);
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || guid == nullptr || out == nullptr) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (stmt.prepare(db, "SELECT " TELL_ROW_COLUMNS " FROM ombrix_received_tells WHERE file_guid = ? LIMIT 1") !=
      SQLITE_OK)
    return mail_sql_fail("tell_get_by_guid prepare", db);
  sql_bind_guid(stmt, 1, guid);
  int rc = ombrix_db_step_retry(stmt);
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (rc != SQLITE_ROW) return mail_sql_fail("tell_get_by_guid step", db);
  tell_server_list_parse(stmt, out);
  return RESULT_SUCCESS;
}

CoreResult tell_get_for_email(const uint8_t email_id[16], TellRecord* out) {
  CoreResult rc = tell_get_by_guid(email_id, out);
  // Only a clean miss leads to the second lookup, with the GUID that email_self_copy_id derives
  // from the email id. Database errors are returned at once and not hidden behind another query.
  if (rc != RESULT_NOT_FOUND || email_id == nullptr) return rc;
  uint8_t guid[16];
  email_self_copy_id(email_id, guid);
  return tell_get_by_guid(guid, out);
}

CoreResult tell_get_pending(int64_t now, TellRecord** list_out, int* count_out) {
  if (list_out != nullptr) *list_out = nullptr;
  if (count_out != nullptr) *count_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || list_out == nullptr || count_out == nullptr) return RESULT_INVALID_PARAM;
  // Shared by the count and the select, so the array is sized for the same set of rows. A claimed
  // row is included once its lease has run out: claimed at 1000 for 60 seconds, it shows up again
  // from now = 1060. The test mirrors the one in tell_try_claim, so that what is listed can also
  // be claimed.
  static const char kWhere[] =
      " FROM ombrix_received_tells WHERE downloaded = 0 AND COALESCE(download_failed,0) = 0 AND "
      "COALESCE(is_trashed,0) = 0 AND (COALESCE(download_state,0) = 0 OR "
      "(download_state = 1 AND COALESCE(download_claim_expires_at,0) <= ?1))";
  // Covers both queries, so that rows are not added under the same lock between counting and
  // reading.
  MailDbLock hold;
  SqlStmt count_stmt;
  if (sql_prepare_bound(db, &count_stmt, (std::string("SELECT COUNT(*)") + kWhere).c_str(), now) != SQLITE_OK)
    return mail_sql_fail("tell_get_pending count prepare", db);
  if (ombrix_db_step_retry(count_stmt) != SQLITE_ROW) return mail_sql_fail("tell_get_pending count step", db);
  int count = sqlite3_column_int(count_stmt, 0);
  // Nothing pending is a success with a null list and a count of 0.
  if (count <= 0) return RESULT_SUCCESS;
  auto* list = static_cast<TellRecord*>(calloc(static_cast<size_t>(count), sizeof(TellRecord)));
  if (list == nullptr) {
    log_error(LOG_GEN, "tell_get_pending malloc failed");
    return RESULT_MEMORY_ERROR;
  }
  // Oldest tells come first, with the row id settling equal timestamps.
  SqlStmt stmt;
  if (stmt.prepare(db,
                   (std::string("SELECT " TELL_ROW_COLUMNS) + kWhere + " ORDER BY timestamp ASC, id ASC").c_str()) !=
      SQLITE_OK) {
    free(list);
    return mail_sql_fail("tell_get_pending prepare", db);
  }
  sqlite3_bind_int64(stmt, 1, now);
  // Bounded by the allocated count. Fewer rows, or an error in the middle, end the loop early, and
  // the rows read up to then are returned with their true number.
  int read = 0;
  while (read < count && ombrix_db_step_retry(stmt) == SQLITE_ROW) tell_server_list_parse(stmt, &list[read++]);
  // Frees the empty array so that a count of 0 goes with a null list on this path too.
  if (read == 0) {
    free(list);
    return RESULT_SUCCESS;
  }
  *list_out = list;
  *count_out = read;
  return RESULT_SUCCESS;
}

// Releases the array from tell_get_pending, which is one calloc block without inner allocations.
// Null is accepted, as free accepts it.
void tell_list_free(TellRecord* list) { free(list); }

// ---- The download claim ---------------------------------------------------------

CoreResult tell_try_claim(const uint8_t guid[16], const uint8_t token[TELL_CLAIM_TOKEN_SIZE], int64_t now,
                          int64_t lease_s, int* state_out) {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || guid == nullptr || token == nullptr || state_out == nullptr || !lease_args_ok(now, lease_s))
    return RESULT_INVALID_PARAM;
  *state_out = TELL_CLAIM_HELD;
  // Keeps the claim attempt and the read that explains a refusal together, so that the reported
  // state belongs to the attempt.
  MailDbLock hold;
  {
    // Tests and takes the claim in one UPDATE, so two downloaders cannot both win. The WHERE
    // clause does not compare tokens: a holder that claims again during its own lease gets
    // TELL_CLAIM_HELD and has to use tell_extend_claim. Taking over a lapsed claim replaces the
    // token, which shuts out the former holder.
    MailDbKeptStmt stmt(
        "UPDATE ombrix_received_tells SET download_state = 1, download_claim_token = ?1, "
        "download_claimed_at = ?2, download_claim_expires_at = ?3 "
        "WHERE file_guid = ?4 AND downloaded = 0 AND COALESCE(download_failed,0) = 0 AND "
        "COALESCE(is_trashed,0) = 0 AND (COALESCE(download_state,0) = 0 OR "
        "(download_state = 1 AND COALESCE(download_claim_expires_at,0) <= ?2)) RETURNING 1");
    if (!stmt) return kept_prepare_fail(db, "tell_try_claim prepare");
    sqlite3_bind_blob(stmt, 1, token, TELL_CLAIM_TOKEN_SIZE, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, now);
    sqlite3_bind_int64(stmt, 3, now + lease_s);
    sql_bind_guid(stmt, 4, guid);
    bool claimed = false;
    CoreResult code = step_returning(db, stmt, "tell_try_claim step", &claimed);
    if (code != RESULT_SUCCESS) return code;
    if (claimed) {
      *state_out = TELL_CLAIM_TAKEN;
      return RESULT_SUCCESS;
    }
  }
  // Nothing was claimed, so the row is read to find out why: no such tell, already downloaded,
  // given up or trashed, or held by a claim.
  MailDbKeptStmt read(
      "SELECT downloaded, download_state, download_failed, is_trashed FROM ombrix_received_tells "
      "WHERE file_guid = ?");
  if (!read) return kept_prepare_fail(db, "tell_try_claim prepare");
  sql_bind_guid(read, 1, guid);
  int rc = sqlite3_step(read);
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (sql_is_busy(rc)) return RESULT_BUSY;
  if (rc != SQLITE_ROW) return mail_sql_fail("tell_try_claim step", db);
  int state = sqlite3_column_int(read, 1);
  // Downloaded is tested first and so wins over the failed and trashed flags: a tell that was
  // fetched and later trashed is reported as already downloaded.
  if (sqlite3_column_int(read, 0) != 0 || state == TELL_DL_DOWNLOADED)
    *state_out = TELL_CLAIM_ALREADY_DOWNLOADED;
  else if (sqlite3_column_int(read, 2) != 0 || sqlite3_column_int(read, 3) != 0 || state == TELL_DL_FAILED)
    *state_out = TELL_CLAIM_UNAVAILABLE;
  else
    *state_out = TELL_CLAIM_HELD;
  return RESULT_SUCCESS;
}

CoreResult tell_extend_claim(const uint8_t guid[16], const uint8_t token[TELL_CLAIM_TOKEN_SIZE], int64_t now,
                             int64_t lease_s) {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || guid == nullptr || token == nullptr || !lease_args_ok(now, lease_s)) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  // Matches on the token and not on the old expiry, so a late holder can still renew as long as
  // nobody else has taken the claim over. The new expiry counts from now: at 1050 with a lease of
  // 60 it becomes 1110, whatever it was before.
  int rc = stmt.prepare(db,
                        "UPDATE ombrix_received_tells SET download_claim_expires_at = ?1 WHERE file_guid = ?2 AND "
                        "downloaded = 0 AND download_state = 1 AND download_claim_token = ?3 RETURNING 1");
  if (sql_is_busy(rc)) return RESULT_BUSY;
  if (rc != SQLITE_OK) return mail_sql_fail("tell_extend_claim prepare", db);
  sql_bind_row(stmt, now + lease_s, SqlGuid{guid});
  sqlite3_bind_blob(stmt, 3, token, TELL_CLAIM_TOKEN_SIZE, SQLITE_STATIC);
  bool renewed = false;
  CoreResult code = step_returning(db, stmt, "tell_extend_claim step", &renewed);
  if (code != RESULT_SUCCESS) return code;
  // RESULT_NOT_FOUND tells the holder that the claim is no longer its own, or that the row is gone
  // or already downloaded.
  return renewed ? RESULT_SUCCESS : RESULT_NOT_FOUND;
}

// Ends a claim with its token. Success marks the row downloaded; failure puts it back to pending,
// where it can be claimed again at once. Failure does not count an attempt; that is the job of
// tell_record_failed_attempt, called afterwards.
CoreResult tell_finish_claim(const uint8_t guid[16], const uint8_t token[TELL_CLAIM_TOKEN_SIZE], bool success) {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || guid == nullptr || token == nullptr) return RESULT_INVALID_PARAM;
  char sql[384];
  if (success)
    snprintf(sql, sizeof sql,
             "UPDATE ombrix_received_tells SET download_state = 2, downloaded = 1, %s WHERE file_guid = ?1 AND "
             "download_state = 1 AND download_claim_token = ?2 RETURNING 1",
             kClearClaim);
  else
    snprintf(sql, sizeof sql,
             "UPDATE ombrix_received_tells SET download_state = 0, %s WHERE file_guid = ?1 AND downloaded = 0 AND "
             "download_state = 1 AND download_claim_token = ?2 RETURNING 1",
             kClearClaim);
  MailDbLock hold;
  {
    MailDbKeptStmt stmt(sql);
    if (!stmt) return kept_prepare_fail(db, "tell_finish_claim prepare");
    sql_bind_guid(stmt, 1, guid);
    sqlite3_bind_blob(stmt, 2, token, TELL_CLAIM_TOKEN_SIZE, SQLITE_STATIC);
    bool matched = false;
    CoreResult code = step_returning(db, stmt, "tell_finish_claim step", &matched);
    if (code != RESULT_SUCCESS) return code;
    if (matched) return RESULT_SUCCESS;
    // A release that matches nothing means the claim has passed to someone else or has already
    // ended, so there is nothing to give back.
    if (!success) return RESULT_BUSY;
  }
  // A successful finish without a match is still fine if the row is already downloaded, as when
  // the call is repeated: the first call cleared the token, so the second cannot match it.
  // Otherwise the claim was lost and the answer is busy.
  bool downloaded = false;
  if (tell_is_downloaded(guid, &downloaded) == RESULT_SUCCESS && downloaded) return RESULT_SUCCESS;
  return RESULT_BUSY;
}

// Reports the stored state without judging the lease: a claim that has lapsed still reads as
// claimed until it is taken over or ended. A caller that cares compares *expires_out with its own
// clock.
CoreResult tell_claim_state(const uint8_t guid[16], int* state_out, int64_t* expires_out) {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || guid == nullptr || state_out == nullptr) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (!prepare_with_guid(
          db, &stmt, "SELECT download_state, download_claim_expires_at FROM ombrix_received_tells WHERE file_guid = ?",
          guid))
    return mail_sql_fail("tell_claim_state prepare", db);
  int rc = ombrix_db_step_retry(stmt);
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (rc != SQLITE_ROW) return mail_sql_fail("tell_claim_state step", db);
  // NULL reads as 0, and a number outside the known states is reported as pending.
  int state = sqlite3_column_int(stmt, 0);
  *state_out = state >= TELL_DL_PENDING && state <= TELL_DL_FAILED ? state : TELL_DL_PENDING;
  if (expires_out != nullptr) *expires_out = sqlite3_column_int64(stmt, 1);
  return RESULT_SUCCESS;
}

// ---- Failures and give-up ---------------------------------------------------------

CoreResult tell_record_failed_attempt(const uint8_t guid[16], int attempt_limit, int64_t age_cap_s, int64_t now,
                                      bool* gave_up_out) {
  if (gave_up_out != nullptr) *gave_up_out = false;
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || guid == nullptr) return RESULT_INVALID_PARAM;
  // Held until sqlite3_changes is read below, since that count belongs to the connection and
  // another write would replace it.
  MailDbLock hold;
  // Counts the attempt only while the row is pending, so the claim must be released with
  // tell_finish_claim first; under a claim this matches nothing and the count stays as it was. The
  // time of the first attempt is set once and is the start for the age limit.
  SqlStmt bump;
  if (sql_prepare_bound(
          db, &bump,
          "UPDATE ombrix_received_tells SET download_attempts = COALESCE(download_attempts,0) + 1, "
          "first_attempt_at = CASE WHEN COALESCE(first_attempt_at,0) = 0 THEN ?1 ELSE first_attempt_at END "
          "WHERE file_guid = ?2 AND downloaded = 0 AND COALESCE(download_failed,0) = 0 AND "
          "COALESCE(is_trashed,0) = 0 AND COALESCE(download_state,0) = 0",
          now, SqlGuid{guid}) != SQLITE_OK)
    return mail_sql_fail("tell_record_failed_attempt bump prepare", db);
  if (ombrix_db_step_retry(bump) != SQLITE_DONE) return mail_sql_fail("tell_record_failed_attempt bump step", db);
  bump.finalize();
  char sql[512];
  // Gives up on whichever limit is reached first. With a limit of 5 the fifth counted failure does
  // it; with an age cap of 86400 and a first attempt at 1000, a failure at 87400 or later does it
  // even if few attempts were made. State and flag are set together, as tell_reset_failure expects
  // to find them.
  snprintf(sql, sizeof sql,
           "UPDATE ombrix_received_tells SET download_state = 3, download_failed = 1, %s "
           "WHERE file_guid = ?1 AND downloaded = 0 AND COALESCE(download_failed,0) = 0 AND "
           "COALESCE(is_trashed,0) = 0 AND (COALESCE(download_attempts,0) >= ?2 OR "
           "(COALESCE(first_attempt_at,0) <> 0 AND ?3 - first_attempt_at >= ?4))",
           kClearClaim);
  SqlStmt give_up;
  if (give_up.prepare(db, sql) != SQLITE_OK) return mail_sql_fail("tell_record_failed_attempt giveup prepare", db);
  sql_bind_row(give_up, SqlGuid{guid}, attempt_limit, now, age_cap_s);
  if (ombrix_db_step_retry(give_up) != SQLITE_DONE) return mail_sql_fail("tell_record_failed_attempt giveup step", db);
  // Counts only the give-up statement, the last one run, so it is true just for the call that made
  // the change and not for later calls on the same tell.
  if (gave_up_out != nullptr) *gave_up_out = sqlite3_changes(db) > 0;
  return RESULT_SUCCESS;
}

// Sets only the unavailable flag and leaves the state alone, so tell_get_pending goes on listing
// the tell. Its effect here is that tell_reset_failure refuses the row and that the lists show the
// flag.
CoreResult tell_mark_unavailable(const uint8_t guid[16]) {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || guid == nullptr) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (!prepare_with_guid(db, &stmt,
                         "UPDATE ombrix_received_tells SET unavailable = 1 WHERE file_guid = ? AND downloaded = 0 "
                         "RETURNING 1",
                         guid))
    return mail_sql_fail("tell_mark_unavailable prepare", db);
  bool changed = false;
  CoreResult code = step_returning(db, stmt, "tell_mark_unavailable step", &changed);
  if (code != RESULT_SUCCESS) return code;
  return changed ? RESULT_SUCCESS : RESULT_NOT_FOUND;
}

CoreResult tell_get_attempts(const uint8_t guid[16], int* attempts_out, int64_t* first_attempt_out) {
  // The outputs are zeroed first, so an unknown tell or an error reads as no attempts made.
  if (attempts_out != nullptr) *attempts_out = 0;
  if (first_attempt_out != nullptr) *first_attempt_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || guid == nullptr || attempts_out == nullptr || first_attempt_out == nullptr)
    return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (!prepare_with_guid(
          db, &stmt, "SELECT download_attempts, first_attempt_at FROM ombrix_received_tells WHERE file_guid = ?", guid))
    return mail_sql_fail("tell_get_attempts prepare", db);
  int rc = ombrix_db_step_retry(stmt);
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (rc != SQLITE_ROW) return mail_sql_fail("tell_get_attempts step", db);
  *attempts_out = sqlite3_column_int(stmt, 0);
  *first_attempt_out = sqlite3_column_int64(stmt, 1);
  return RESULT_SUCCESS;
}

// Lets a tell that was given up be tried again. Clearing the first attempt time matters as much as
// clearing the count: with the old time kept, the next failure would exceed the age cap and give
// up at once. Trashed, downloaded and unavailable tells are not reset.
CoreResult tell_reset_failure(const uint8_t guid[16]) {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || guid == nullptr) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (!prepare_with_guid(
          db, &stmt,
          "UPDATE ombrix_received_tells SET download_failed = 0, download_attempts = 0, "
          "first_attempt_at = 0, download_state = CASE WHEN download_state = 3 THEN 0 ELSE download_state "
          "END WHERE file_guid = ? AND COALESCE(download_failed,0) <> 0 AND downloaded = 0 AND "
          "COALESCE(is_trashed,0) = 0 AND COALESCE(unavailable,0) = 0",
          guid))
    return mail_sql_fail("tell_reset_failure prepare", db);
  return ombrix_db_change_one_row(db, stmt, "tell_reset_failure");
}

// ---- Terminal and dismissed -------------------------------------------------------

namespace {

// Whether the tell was dismissed (once that table exists) or its received
// row matches `row_condition`: `fallback` without a database, a GUID or an
// answer; a failed prepare is logged under `what` when given.
bool tell_dismissed_or(const uint8_t guid[16], const char* row_condition, bool fallback, const char* what) {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || guid == nullptr) return fallback;
  std::string sql = "SELECT ";
  // The dismissed table is named only once it exists, because SQLite refuses to prepare a
  // statement that mentions a missing table.
  if (ombrix_db_dismissed_tells_ready()) sql += "EXISTS(SELECT 1 FROM ombrix_dismissed_tells WHERE file_guid = ?1) OR ";
  // The inner brackets keep an OR within row_condition tied to this GUID. The condition goes into
  // the SQL as text, so callers must pass a fixed fragment and no data.
  sql += "EXISTS(SELECT 1 FROM ombrix_received_tells WHERE file_guid = ?1 AND (";
  sql += row_condition;
  sql += "))";
  MailDbLock hold;
  MailDbKeptStmt stmt(sql.c_str());
  if (!stmt) {
    if (what != nullptr) log_error(LOG_GEN, "%s prepare: %s", what, sqlite3_errmsg(db));
    return fallback;
  }
  sql_bind_guid(stmt, 1, guid);
  if (ombrix_db_step_retry(stmt) != SQLITE_ROW) return fallback;
  return sqlite3_column_int(stmt, 0) != 0;
}

}  // namespace

// True for a tell that was given up, trashed or dismissed, and also when the database gives no
// answer, so a caller in doubt leaves the tell alone. A downloaded tell is not terminal by this
// test.
bool tell_is_terminal(const uint8_t guid[16]) {
  return tell_dismissed_or(guid, "COALESCE(download_failed,0) <> 0 OR COALESCE(is_trashed,0) <> 0", true,
                           "tell_is_terminal");
}

// Falls back to false, the opposite of tell_is_terminal: tell_trash_if_dismissed acts on a yes,
// and a message should not go to Trash because a query failed.
bool tell_is_dismissed(const uint8_t guid[16]) {
  return tell_dismissed_or(guid, "COALESCE(is_trashed,0) <> 0", false, nullptr);
}

// For the case where the message is stored under the tell's own GUID.
bool tell_trash_if_dismissed(const uint8_t guid[16]) { return tell_trash_if_dismissed(guid, guid); }

bool tell_trash_if_dismissed(const uint8_t guid[16], const uint8_t email_id[16]) {
  // The result says whether the tell was dismissed, not whether the move worked. A message that
  // does not exist is an ordinary case, and other errors are only logged.
  if (!tell_is_dismissed(guid)) return false;
  CoreResult rc = email_move(email_id, MAIL_FOLDER_TRASH);
  if (rc != RESULT_SUCCESS && rc != RESULT_NOT_FOUND)
    log_warn(LOG_GEN, "tell_trash_if_dismissed: could not move to Trash (%d)", rc);
  return true;
}

// ---- Trash of undownloaded tells --------------------------------------------------

CoreResult tell_trash_by_guid(const uint8_t guid[16]) {
  // Trashing sets is_trashed to 1, the value that the trash list, its count and tell_restore look
  // for. Downloaded rows are not excluded by this statement, although those three do leave them
  // out.
  if (ombrix_db_handle() == nullptr || guid == nullptr) return RESULT_INVALID_PARAM;
  return tell_dismiss(
      "UPDATE ombrix_received_tells SET is_trashed = 1, trashed_at = CAST(strftime('%s','now') AS INTEGER) "
      "WHERE file_guid = ? RETURNING file_guid",
      0, guid);
}

// Works by row id, as found in the listed rows. The GUID still reaches the dismissed table,
// because the statement returns it.
CoreResult tell_trash_by_id(int64_t id) {
  if (ombrix_db_handle() == nullptr) return RESULT_ERROR;
  return tell_dismiss(
      "UPDATE ombrix_received_tells SET is_trashed = 1, trashed_at = CAST(strftime('%s','now') AS INTEGER) "
      "WHERE id = ? RETURNING file_guid",
      id, nullptr);
}

// Moves a tell from 1 to 2, which removes it from the trash list and puts it beyond tell_restore.
// It still counts as dismissed, since tell_is_dismissed accepts each value but 0, so the message
// does not come back.
CoreResult tell_set_trashed(const uint8_t guid[16]) {
  if (ombrix_db_handle() == nullptr || guid == nullptr) return RESULT_INVALID_PARAM;
  return tell_dismiss(
      "UPDATE ombrix_received_tells SET is_trashed = 2, trashed_at = 0 "
      "WHERE file_guid = ? AND is_trashed = 1 AND downloaded = 0 RETURNING file_guid",
      0, guid);
}

CoreResult tell_restore(const uint8_t guid[16]) {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || guid == nullptr) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  if (!prepare_with_guid(db, &stmt,
                         "UPDATE ombrix_received_tells SET is_trashed = 0, trashed_at = 0 "
                         "WHERE file_guid = ? AND is_trashed = 1 AND downloaded = 0",
                         guid))
    return mail_sql_fail("tell_restore prepare", db);
  if (ombrix_db_step_retry(stmt) != SQLITE_DONE) return mail_sql_fail("tell_restore step", db);
  // Read before the next statement changes the count. Nothing changed means that the tell is
  // unknown, downloaded or not in state 1.
  if (sqlite3_changes(db) == 0) return RESULT_NOT_FOUND;
  stmt.finalize();
  // The dismissal must go as well, or tell_is_dismissed would still answer yes for a restored
  // tell. The failure fields are not touched, so a tell that was given up before trashing is still
  // given up afterwards.
  if (!ombrix_db_dismissed_tells_ready()) return RESULT_SUCCESS;
  SqlStmt drop;
  if (sql_prepare_bound(db, &drop, "DELETE FROM ombrix_dismissed_tells WHERE file_guid = ?", SqlGuid{guid}) !=
      SQLITE_OK)
    return mail_sql_fail("tell_restore prepare", db);
  if (ombrix_db_step_retry(drop) != SQLITE_DONE) return mail_sql_fail("tell_restore step", db);
  return RESULT_SUCCESS;
}

CoreResult tell_count_trashed(int* count_out) {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || count_out == nullptr) return RESULT_INVALID_PARAM;
  *count_out = 0;
  SqlStmt stmt;
  // Uses the same conditions as tell_list_trashed, so the number agrees with the full list.
  if (stmt.prepare(db,
                   "SELECT COUNT(*) FROM ombrix_received_tells WHERE is_trashed = 1 AND downloaded = 0 AND "
                   "file_guid IS NOT NULL") != SQLITE_OK)
    return mail_sql_fail("tell_count_trashed prepare", db);
  if (ombrix_db_step_retry(stmt) != SQLITE_ROW) return mail_sql_fail("tell_count_trashed step", db);
  *count_out = sqlite3_column_int(stmt, 0);
  return RESULT_SUCCESS;
}

namespace {

// Columns 0-6 and 8-12 of a tell list's row (7 differs by list).
void read_listed_tell(sqlite3_stmt* stmt, ListedTellRow* row) {
  // Both list queries must select their columns in this order. Column 7 is trashed_at in one and
  // downloaded in the other, and each caller reads it itself.
  row->id = sqlite3_column_int64(stmt, 0);
  sql_column_guid(stmt, 1, row->file_guid);
  row->sender_sn = static_cast<uint32_t>(sqlite3_column_int64(stmt, 2));
  row->sender_denomination = static_cast<uint8_t>(sqlite3_column_int(stmt, 3));
  row->tell_type = static_cast<uint8_t>(sqlite3_column_int(stmt, 4));
  row->total_file_size = static_cast<uint32_t>(sqlite3_column_int64(stmt, 5));
  row->timestamp = sqlite3_column_int64(stmt, 6);
  row->failed = sqlite3_column_int(stmt, 8) != 0;
  row->attempts = static_cast<uint32_t>(sqlite3_column_int(stmt, 9));
  sql_column_text(stmt, 10, row->first_name, sizeof row->first_name);
  sql_column_text(stmt, 11, row->last_name, sizeof row->last_name);
  row->unavailable = sqlite3_column_int(stmt, 12) != 0;
}

}  // namespace

CoreResult tell_list_trashed(TrashedTellRow** list_out, int* count_out, int limit, int offset, bool oldest_first) {
  if (list_out != nullptr) *list_out = nullptr;
  if (count_out != nullptr) *count_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || list_out == nullptr || count_out == nullptr) return RESULT_INVALID_PARAM;
  if (limit <= 0) limit = TELL_TRASH_LIST_DEFAULT_LIMIT;
  if (offset < 0) offset = 0;
  // The LEFT JOIN keeps tells whose sender is not among the contacts; their name columns are then
  // NULL.
  std::string sql =
      "SELECT t.id, t.file_guid, t.sender_sn, t.sender_denomination, t.tell_type, t.total_file_size, t.timestamp, "
      "t.trashed_at, t.download_failed, t.download_attempts, c.first_name, c.last_name, t.unavailable "
      "FROM ombrix_received_tells t LEFT JOIN ombrix_contacts c ON c.serial_number = t.sender_sn "
      "WHERE t.is_trashed = 1 AND t.downloaded = 0 AND t.file_guid IS NOT NULL ORDER BY ";
  // Rows without a trash time go last in both orders. Ascending, a missing time would sort first,
  // so the leading comparison, 0 for a real time and 1 for none, pushes it back; descending, the 0
  // falls to the end by itself.
  sql += oldest_first ? "(COALESCE(t.trashed_at,0) = 0) ASC, t.trashed_at ASC, t.timestamp ASC, t.id DESC"
                      : "COALESCE(t.trashed_at,0) DESC, t.timestamp DESC, t.id DESC";
  sql += " LIMIT ? OFFSET ?";
  SqlStmt stmt;
  if (stmt.prepare(db, sql.c_str()) != SQLITE_OK) return mail_sql_fail("tell_list_trashed prepare", db);
  sql_bind_row(stmt, limit, offset);
  // Sized for the whole limit, which also bounds the loop below. An empty trash therefore gives a
  // non-null list with a count of 0, and the caller still has to free it.
  auto* rows = static_cast<TrashedTellRow*>(calloc(static_cast<size_t>(limit), sizeof(TrashedTellRow)));
  if (rows == nullptr) return RESULT_MEMORY_ERROR;
  int count = 0;
  while (count < limit && ombrix_db_step_retry(stmt) == SQLITE_ROW) {
    if (sqlite3_column_bytes(stmt, 1) != 16) break;
    TrashedTellRow* row = &rows[count++];
    read_listed_tell(stmt, row);
    row->trashed_at = sqlite3_column_int64(stmt, 7);
  }
  *list_out = rows;
  *count_out = count;
  return RESULT_SUCCESS;
}

CoreResult tell_list_trashed_recent(TrashedTellRow** list_out, int* count_out, int limit, int offset) {
  return tell_list_trashed(list_out, count_out, limit, offset, false);
}

// ---- Lists ------------------------------------------------------------------------

CoreResult notifications_list(NotificationRow** list_out, int* count_out, int limit) {
  if (list_out != nullptr) *list_out = nullptr;
  if (count_out != nullptr) *count_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr || list_out == nullptr || count_out == nullptr) return RESULT_ERROR;
  if (limit <= 0) limit = TELL_LIST_DEFAULT_LIMIT;
  SqlStmt stmt;
  // Leaves out only trashed and downloaded tells, so those given up or unavailable still appear,
  // with their flags set. Newest come first.
  if (sql_prepare_bound(db, &stmt,
                        "SELECT t.id, t.file_guid, t.sender_sn, t.sender_denomination, t.tell_type, t.total_file_size, "
                        "t.timestamp, t.downloaded, t.download_failed, t.download_attempts, c.first_name, c.last_name, "
                        "t.unavailable FROM ombrix_received_tells t LEFT JOIN ombrix_contacts c ON "
                        "c.serial_number = t.sender_sn WHERE COALESCE(t.is_trashed,0) = 0 AND t.downloaded = 0 "
                        "ORDER BY t.timestamp DESC, t.id DESC LIMIT ?",
                        limit) != SQLITE_OK)
    return mail_sql_fail("notifications_list prepare", db);
  // Starts with 64 rows and grows as needed, so memory follows the rows found and not the limit
  // asked for.
  int capacity = 64;
  auto* rows = static_cast<NotificationRow*>(calloc(static_cast<size_t>(capacity), sizeof(NotificationRow)));
  if (rows == nullptr) return RESULT_ERROR;
  int count = 0;
  while (ombrix_db_step_retry(stmt) == SQLITE_ROW) {
    // If growing fails, the list ends there and is still returned as a success.
    if (count == capacity && !mail_array_grow(&rows, &capacity, capacity)) break;  // the rows read so far
    NotificationRow* row = &rows[count++];
    read_listed_tell(stmt, row);
    row->downloaded = sqlite3_column_int(stmt, 7) != 0;
  }
  *list_out = rows;
  *count_out = count;
  return RESULT_SUCCESS;
}
