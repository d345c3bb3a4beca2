/*
 * Stores, reads, moves, deletes, lists, searches and counts mail messages in the SQLite mail
 * database. Writers take the connection lock, and the insert and the delete also run in a
 * transaction, so a message and its participant rows change together. Readers build a condition
 * and an order, size the page from a row count, then turn rows into records through one shared row
 * reader and a second pass for participants. Records handed out own a heap body that the caller
 * must free. Deleting a message also removes its attachment files, but only those that resolve
 * into the mailbox's own folders, and only after the rows are gone.
 */
#include "mail/emails.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/sql.h"
#include "core/units.h"
#include "mail/attachments.h"
#include "mail/mail_db.h"
#include "mail/mail_db_migrate.h"

namespace {

// Folders of the data root whose files a message deletion may remove.
constexpr const char* kOwnedFolders[] = {"Ombrix_Attachments", "Ombrix_Documents", "Ombrix_Sent"};

// Picks the fee in units from the two stored columns: a positive unit value wins, otherwise the
// whole-coin value is converted. For example units 250 with whole 9 gives 250, and units 0 with
// whole 3 gives 3 * UNITS_PER_TK.
int64_t fee_units(int64_t units, int64_t whole) {
  if (units > 0) return units;
  if (whole <= 0) return 0;
  // Saturates before the multiplication, because a signed overflow would be undefined behaviour.
  if (whole > MAIL_UNITS_OVERFLOW_WHOLE) return INT64_MAX;
  return whole * static_cast<int64_t>(UNITS_PER_TK);
}

// Checks a full-text expression for an unclosed quote. An escaped quote is written twice and so
// keeps the count even: "say ""hi""" has six quotes and passes, "abc without its closing quote has
// one and fails. An empty text passes.
bool quotes_balanced(const char* text) {
  int quotes = 0;
  for (const char* c = text; *c; c++)
    if (*c == '"') quotes++;
  return quotes % 2 == 0;
}

// Maps a denomination outside 0 to 5 to -1, the stored mark for an unknown one.
int participant_class(int denomination) { return denomination >= 0 && denomination <= 5 ? denomination : -1; }

// Growable array of records for the readers.
struct RecordArray {
  // The struct has no destructor, so whoever fills it must free the items or hand them to the
  // caller.
  EmailRecord* items = nullptr;
  int count = 0;
  int capacity = 0;
  bool grow() { return mail_array_grow(&items, &capacity, 8); }
};

// Reads at most `limit` rows into a zeroed array of `limit` records.
// 5 when the array cannot be allocated.
CoreResult read_page(sqlite3* db, sqlite3_stmt* stmt, int limit, bool with_trashed_at, EmailRecord** list_out,
                     int* count_out) {
  // The limit must be above zero, which the callers ensure by returning early on an empty page.
  // The memory is zeroed, so a record that is not filled has a null body.
  auto* list = static_cast<EmailRecord*>(calloc(static_cast<size_t>(limit), sizeof(EmailRecord)));
  if (!list) return RESULT_MEMORY_ERROR;
  int count = 0;
  while (count < limit && sqlite3_step(stmt) == SQLITE_ROW) email_read_row(stmt, &list[count++], with_trashed_at);
  // Participants come from another table and are read once the rows are in place, with one
  // statement reused for the whole page.
  email_read_participants(db, list, count);
  // An empty page leaves the outputs as they were, so the caller gets no array to free.
  if (count == 0) {
    free(list);
    return RESULT_SUCCESS;
  }
  *list_out = list;
  *count_out = count;
  return RESULT_SUCCESS;
}

// The condition of a plain folder listing.
const char* folder_condition(int folder) {
  // The starred listing is a view across folders and has no placeholder, so code that binds the
  // folder must skip the bind for it. The other two conditions take the folder as their first
  // parameter.
  if (folder == MAIL_FOLDER_STARRED) return " WHERE is_starred = 1 AND is_trashed = 0";
  if (folder == MAIL_FOLDER_TRASH) return " WHERE folder = ? AND is_trashed = 1";
  return " WHERE folder = ? AND is_trashed = 0";
}

// Counts the folder's rows for a listing; -1 when the count cannot be prepared.
int64_t count_folder_rows(sqlite3* db, int folder, bool log_failure) {
  // Uses the same condition as the listing, so the page size derived from the count fits the rows
  // the listing will select.
  std::string sql = std::string("SELECT COUNT(*) FROM ombrix_emails") + folder_condition(folder);
  SqlStmt stmt;
  if (stmt.prepare(db, sql.c_str()) != SQLITE_OK) {
    if (log_failure) log_error(LOG_GEN, "email_list count prepare: %s", sqlite3_errmsg(db));
    return -1;
  }
  if (folder != MAIL_FOLDER_STARRED) sqlite3_bind_int(stmt, 1, folder);
  if (sqlite3_step(stmt) != SQLITE_ROW) return 0;
  return sqlite3_column_int64(stmt, 0);
}

// Page size of a listing: the limit (0 or less: all), at most count - offset.
int page_size(int64_t count, int limit, int offset) {
  // Worked in 64 bits so that a large count cannot wrap. With count 120, limit 50 and offset 100,
  // 50 are wanted and 20 are left, so the size is 20. Offset 130 leaves -10 and gives 0.
  int64_t wanted = limit > 0 ? limit : count;
  int64_t left = count - offset;
  int64_t size = wanted < left ? wanted : left;
  // The size is later bound as an int and used as the array length, so it must fit one.
  if (size > INT_MAX) size = INT_MAX;
  return size > 0 ? static_cast<int>(size) : 0;
}

// Shared by email_insert and email_contact_write, so both store participants in the same form. A
// row that collides with an existing unique key replaces it instead of failing.
constexpr const char* kContactWrite =
    "INSERT OR REPLACE INTO ombrix_email_contacts (email_id, serial_number, user_type, denomination) "
    "VALUES (?, ?, ?, ?)";

// Binds and steps one participant write; SQLite's answer.
int contact_step(sqlite3_stmt* stmt, const uint8_t guid[MAIL_GUID_SIZE], uint32_t serial_number, uint8_t user_type,
                 int denomination) {
  // The bind order follows the column list of kContactWrite; the denomination is normalised here,
  // so each caller stores -1 for an unknown one.
  sql_bind_row(stmt, SqlGuid{guid}, serial_number, user_type, participant_class(denomination));
  return ombrix_db_step_retry(stmt);
}

// One write unit of email_insert. Holds the connection mutex.
CoreResult insert_unit(const EmailRecord* record, bool received) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !record) return RESULT_INVALID_PARAM;
  // Taken before the transaction begins and held until return, so no other holder of the lock can
  // run statements inside this transaction.
  MailDbLock hold;
  SqlTx tx;
  int rc = ombrix_db_tx_begin(db, &tx, "email_insert");
  if (rc != SQLITE_OK) {
    log_error(LOG_GEN, "email_insert step: %s", sqlite3_errmsg(db));
    // Busy is reported apart from other errors, so a caller can tell a passing lock conflict from
    // a real failure.
    return sql_is_busy(rc) ? RESULT_BUSY : RESULT_ERROR;
  }
  // The check runs inside the transaction that writes, so the row it judged cannot change before
  // the upsert. email_receive_allowed takes the same lock again, which therefore has to be
  // reentrant.
  if (received) {
    bool allowed = false;
    CoreResult check =
        email_receive_allowed(record->email_id, record->sender_sn, record->sender_denomination, &allowed);
    if (check != RESULT_SUCCESS || !allowed) {
      sql_tx_rollback(db, &tx);
      // A failed check is returned as its own error; only a completed check that says no becomes
      // EMAIL_RECEIVE_REFUSED.
      if (check != RESULT_SUCCESS) return check;
      log_warn(LOG_GEN, "email_insert: received message refused: its GUID names a local message or another sender's");
      return EMAIL_RECEIVE_REFUSED;
    }
  }
  // Kept prepared: compiling the insert with its triggers costs more than
  // running it.
  MailDbKeptStmt stmt(
      "INSERT INTO ombrix_emails (email_id, subject, body, received_timestamp, sent_timestamp, "
      "is_read, is_starred, is_trashed, folder, sender_sn, sender_denomination, inbox_fee, "
      "inbox_fee_units) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(email_id) DO "
      "UPDATE SET subject = excluded.subject, body = excluded.body, sent_timestamp = "
      "excluded.sent_timestamp, sender_sn = excluded.sender_sn, sender_denomination = "
      "excluded.sender_denomination, inbox_fee = excluded.inbox_fee, inbox_fee_units = "
      "excluded.inbox_fee_units");
  if (!stmt) {
    log_error(LOG_GEN, "email_insert prepare: %s", sqlite3_errmsg(db));
    sql_tx_rollback(db, &tx);
    return RESULT_ERROR;
  }
  sql_bind_guid(stmt, 1, record->email_id);
  sqlite3_bind_text(stmt, 2, record->subject, -1, SQLITE_TRANSIENT);
  // SQLite takes the length as an int, so a body above INT_MAX is stored as NULL, like a missing
  // one. An empty but non-null body is stored as empty text and stays distinct from NULL.
  if (record->body && record->body_length <= static_cast<uint64_t>(INT_MAX))
    sqlite3_bind_text(stmt, 3, record->body, static_cast<int>(record->body_length), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(stmt, 3);
  sqlite3_bind_int64(stmt, 4, record->received_timestamp);
  sqlite3_bind_int64(stmt, 5, record->sent_timestamp);
  sqlite3_bind_int(stmt, 6, record->is_read ? 1 : 0);
  sqlite3_bind_int(stmt, 7, record->is_starred ? 1 : 0);
  sqlite3_bind_int(stmt, 8, record->is_trashed ? 1 : 0);
  sqlite3_bind_int(stmt, 9, record->folder);
  sqlite3_bind_int64(stmt, 10, record->sender_sn);
  sqlite3_bind_int(stmt, 11, record->sender_denomination);
  // The whole-coin column is derived from the units, so the two columns agree whatever else the
  // record holds.
  sqlite3_bind_int64(stmt, 12, units_to_whole_coins(static_cast<uint64_t>(record->inbox_fee_units)));
  sqlite3_bind_int64(stmt, 13, record->inbox_fee_units);
  rc = ombrix_db_step_retry(stmt);
  if (rc != SQLITE_DONE) {
    log_error(LOG_GEN, "email_insert step: %s", sqlite3_errmsg(db));
    sql_tx_rollback(db, &tx);
    return sql_is_busy(rc) ? RESULT_BUSY : RESULT_ERROR;
  }
  int participants = record->contact_count;
  // The count is clamped to the size of the contacts array, so a bad value in the record cannot
  // lead the loop past its end.
  if (participants < 0) participants = 0;
  if (participants > EMAIL_MAX_CONTACTS) participants = EMAIL_MAX_CONTACTS;
  MailDbKeptStmt contact(kContactWrite);
  for (int i = 0; i < participants; i++) {
    const EmailContactEntry& c = record->contacts[i];
    // The statement has to be reset before each new bind, since SQLite refuses to bind one that
    // has been stepped. Resetting a null statement does nothing, so a failed prepare is caught
    // just below.
    sqlite3_reset(contact);
    // A failed prepare is reported through the connection's error code and takes the same rollback
    // path as a failed step.
    rc = contact ? contact_step(contact, record->email_id, c.serial_number, c.user_type, c.denomination)
                 : sqlite3_errcode(db);
    if (rc != SQLITE_DONE) {
      log_error(LOG_GEN, "email_insert participant: %s", sqlite3_errmsg(db));
      sql_tx_rollback(db, &tx);
      return sql_is_busy(rc) ? RESULT_BUSY : RESULT_ERROR;
    }
  }
  rc = sql_tx_commit(db, &tx);
  if (rc != SQLITE_OK) {
    log_error(LOG_GEN, "email_insert step: %s", sqlite3_errmsg(db));
    return sql_is_busy(rc) ? RESULT_BUSY : RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

// Single-statement update of one message by GUID; 11 when no row changed.
CoreResult update_one(const uint8_t guid[MAIL_GUID_SIZE], const char* sql, int value, const char* tag) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  if (stmt.prepare(db, sql) != SQLITE_OK) {
    log_error(LOG_GEN, "%s prepare: %s", tag, sqlite3_errmsg(db));
    return RESULT_ERROR;
  }
  sql_bind_row(stmt, value, SqlGuid{guid});
  return ombrix_db_change_one_row(db, stmt, tag);
}

// Real path of one owned folder of the data root; false when it is missing.
bool owned_folder_real(const char* name, char* out, size_t size) {
  char root[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(root);
  if (!root[0]) return false;
  char joined[FS_PATH_SIZE + 64];
  snprintf(joined, sizeof joined, "%s/%s", root, name);
  return fs_realpath_into(joined, out, size);
}

// The real path of a stored file when it lies inside an owned folder.
bool owned_real_path(const char* absolute, char* out, size_t size) {
  char real[FS_PATH_SIZE];
  // Resolving first removes ".." parts and links, so a stored path that merely begins with an
  // owned folder's name but leads elsewhere does not match.
  if (!fs_realpath_into(absolute, real, sizeof real)) return false;
  for (const char* name : kOwnedFolders) {
    char folder[FS_PATH_SIZE];
    if (!owned_folder_real(name, folder, sizeof folder)) continue;
    size_t n = strlen(folder);
    // The slash after the prefix is required: without it /data/Ombrix_Sentinel/x would count as
    // inside /data/Ombrix_Sent. The folder itself does not match either, because its path ends
    // where the slash should be.
    if (strncmp(real, folder, n) == 0 && real[n] == '/') {
      str_copy_trunc(out, real, size);
      return true;
    }
  }
  return false;
}

// The files a deletion may remove: real paths inside the owned folders.
std::vector<std::string> collect_external_files(sqlite3* db, const uint8_t guid[MAIL_GUID_SIZE]) {
  std::vector<std::string> files;
  SqlStmt stmt;
  if (stmt.prepare(db,
                   "SELECT file_path, path_kind FROM ombrix_attachments WHERE email_id = ? AND storage_mode = 1 "
                   "AND file_path IS NOT NULL AND file_path <> ''") != SQLITE_OK) {
    log_warn(LOG_GEN, "external attachment cleanup prepare: %s", sqlite3_errmsg(db));
    return files;
  }
  sql_bind_guid(stmt, 1, guid);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* stored = sqlite3_column_text(stmt, 0);
    int kind = sqlite3_column_int(stmt, 1);
    if (!stored) continue;
    const char* path = reinterpret_cast<const char*>(stored);
    // A path stored as absolute is left alone without being resolved, since it points at a file
    // outside the data folder.
    if (kind == FS_STORED_ABSOLUTE) {
      log_warn(LOG_GEN, "external attachment cleanup left %s on disk: outside the data folder", path);
      continue;
    }
    char absolute[FS_PATH_SIZE];
    if (attachment_path_from_stored(path, kind, absolute, sizeof absolute) != RESULT_SUCCESS || !absolute[0]) {
      log_warn(LOG_GEN, "external attachment cleanup rejected path %s", path);
      continue;
    }
    // Keeps the resolved path, not the stored one, so the later removal acts on the very path that
    // was checked.
    char real[FS_PATH_SIZE];
    if (!owned_real_path(absolute, real, sizeof real)) {
      log_warn(LOG_GEN, "external attachment cleanup left %s on disk: not a file of this mailbox", path);
      continue;
    }
    files.emplace_back(real);
  }
  return files;
}

// Builds the WHERE text that the count and the page of a query share. Its placeholders come in a
// fixed order, the folder and then the match text, and bind_query must follow the same order and
// the same conditions.
void build_query_condition(const EmailQuery* q, std::string* where) {
  char buffer[128];
  snprintf(buffer, sizeof buffer, " WHERE e.is_trashed = %d", q->folder == MAIL_FOLDER_TRASH ? 1 : 0);
  *where = buffer;
  // Starred selects by flag across folders, and a folder of -1 adds no folder condition, which
  // leaves every message that is not in Trash.
  if (q->folder == MAIL_FOLDER_STARRED)
    *where += " AND e.is_starred = 1";
  else if (q->folder >= 0)
    *where += " AND e.folder = ?";
  // Each filter has three states: -1 adds nothing, 0 negates the condition, and another value
  // requires it. With read 0 and paid 1 the text gains " AND NOT (e.is_read = 1) AND
  // (e.inbox_fee_units > 0)". A condition must be in parentheses or a single EXISTS, or NOT would
  // cover only its first part.
  auto add = [where](int32_t value, const char* condition) {
    if (value == -1) return;
    *where += value != 0 ? " AND " : " AND NOT ";
    *where += condition;
  };
  add(q->read, "(e.is_read = 1)");
  add(q->starred, "(e.is_starred = 1)");
  add(q->has_attachments, "EXISTS (SELECT 1 FROM ombrix_attachments a WHERE a.email_id = e.email_id)");
  add(q->paid, "(e.inbox_fee_units > 0)");
  // In Sent and Drafts the filter looks for a known contact among the message's participants;
  // elsewhere it looks at the sender.
  if (q->folder == MAIL_FOLDER_SENT || q->folder == MAIL_FOLDER_DRAFTS)
    add(q->known_sender,
        "EXISTS (SELECT 1 FROM ombrix_email_contacts r JOIN ombrix_contacts c ON c.serial_number = r.serial_number "
        "WHERE r.email_id = e.email_id AND r.user_type IN (0,1,2,3))");
  else
    add(q->known_sender, "EXISTS (SELECT 1 FROM ombrix_contacts c WHERE c.serial_number = e.sender_sn)");
  // The match text is bound as a parameter and not pasted in. The full-text table shares its row
  // ids with the message table, which is what links the two here.
  if (q->match && q->match[0])
    *where += " AND e.rowid IN (SELECT rowid FROM ombrix_emails_fts WHERE ombrix_emails_fts MATCH ?)";
}

// Puts together the ORDER BY clause from fixed fragments only; sort values it does not know fall
// back to the date order. Each form ends in email_id, so rows with equal keys keep a stable order
// and do not repeat or vanish between pages.
std::string query_order(const EmailQuery* q) {
  const char* prefix = q->unread_first ? "e.is_read ASC, " : "";
  const char* direction = q->sort_direction == 1 ? "ASC" : "DESC";
  char order[512];
  // Sorts by the name of the sender's contact, ignoring ASCII case. A sender without a contact
  // yields NULL, which SQLite puts first ascending and last descending; the serial number then
  // orders such senders.
  if (q->sort_key == 2) {
    snprintf(order, sizeof order,
             " ORDER BY %s(SELECT c.last_name || ' ' || c.first_name FROM ombrix_contacts c "
             "WHERE c.serial_number = e.sender_sn) COLLATE NOCASE %s, e.sender_sn %s, e.email_id DESC",
             prefix, direction, direction);
  } else if (q->sort_key == 1 || q->sort_key == 3) {
    snprintf(order, sizeof order, " ORDER BY %s%s %s, e.email_id DESC", prefix,
             q->sort_key == 1 ? "e.inbox_fee_units" : "e.subject COLLATE NOCASE", direction);
  } else if (q->folder == MAIL_FOLDER_TRASH) {
    // The CASE has no direction, so messages with no recorded trash time come last whether the
    // sort is ascending or descending.
    snprintf(order, sizeof order,
             " ORDER BY %sCASE WHEN e.trashed_at > 0 THEN 0 ELSE 1 END, %s %s, CASE WHEN e.sent_timestamp > 0 THEN "
             "e.sent_timestamp ELSE e.received_timestamp END %s, e.email_id DESC",
             prefix, "COALESCE(e.trashed_at, 0)", direction, direction);
  } else {
    // The date is the sent time when there is one, otherwise the received time.
    snprintf(order, sizeof order, " ORDER BY %s%s %s, e.email_id DESC", prefix,
             "(CASE WHEN e.sent_timestamp > 0 THEN e.sent_timestamp ELSE e.received_timestamp END)", direction);
  }
  return order;
}

// Binds the folder (when one other than -1 and 4 is set) and the match text
// from index 1; answers the next free index.
int bind_query(sqlite3_stmt* stmt, const EmailQuery* q) {
  // Must mirror build_query_condition: an index is used up only where that function wrote a
  // placeholder. With folder 0 and a match text they take 1 and 2, and the answer 3 is where LIMIT
  // goes.
  int index = 1;
  if (q->folder >= 0 && q->folder != MAIL_FOLDER_STARRED) sqlite3_bind_int(stmt, index++, q->folder);
  if (q->match && q->match[0]) sqlite3_bind_text(stmt, index++, q->match, -1, SQLITE_TRANSIENT);
  return index;
}

}  // namespace

// Reads columns by position, so the SELECT must list them in the order of EMAIL_COLUMNS, with the
// trash time as column 14 when asked for. The record gets a malloc'd body that its owner must
// free.
void email_read_row(sqlite3_stmt* stmt, EmailRecord* out, bool with_trashed_at) {
  // Overwrites the whole record without freeing anything, so one that still owns a body must be
  // released before it is reused.
  memset(out, 0, sizeof *out);
  sql_column_guid(stmt, 0, out->email_id);
  sql_column_text(stmt, 1, out->subject, sizeof out->subject);
  const unsigned char* body = sqlite3_column_text(stmt, 2);
  if (body) {
    // The byte count is asked for after the text, so it is the length of the UTF-8 form just
    // returned. The body is copied because SQLite's pointer dies with the next step.
    size_t length = static_cast<size_t>(sqlite3_column_bytes(stmt, 2));
    out->body = static_cast<char*>(malloc(length + 1));
    // When the allocation fails the record keeps a null body of length 0, and the rest of the row
    // is still read.
    if (out->body) {
      memcpy(out->body, body, length);
      out->body[length] = '\0';
      out->body_length = length;
    }
  }
  out->received_timestamp = sqlite3_column_int64(stmt, 3);
  out->sent_timestamp = sqlite3_column_int64(stmt, 4);
  out->is_read = sqlite3_column_int64(stmt, 5) != 0;
  out->is_starred = sqlite3_column_int64(stmt, 6) != 0;
  out->is_trashed = sqlite3_column_int64(stmt, 7) != 0;
  out->folder = sqlite3_column_int(stmt, 8);
  out->sender_sn = static_cast<uint32_t>(sqlite3_column_int64(stmt, 9));
  out->sender_denomination = static_cast<uint8_t>(sqlite3_column_int(stmt, 10));
  out->inbox_fee_units = fee_units(sqlite3_column_int64(stmt, 12), sqlite3_column_int64(stmt, 11));
  out->attachment_count = sqlite3_column_int(stmt, 13);
  if (with_trashed_at) out->trashed_at = sqlite3_column_int64(stmt, 14);
}

// Fills the participants of records whose email_id is already set. It has no error result: if the
// prepare fails, the records keep the count they came with, which is zero after email_read_row.
void email_read_participants(sqlite3* db, EmailRecord* records, int count) {
  if (!db || !records || count <= 0) return;
  SqlStmt stmt;
  if (stmt.prepare(db, "SELECT serial_number, user_type, denomination FROM ombrix_email_contacts WHERE email_id = ?") !=
      SQLITE_OK)
    return;
  for (int i = 0; i < count; i++) {
    EmailRecord& r = records[i];
    r.contact_count = 0;
    // The loop below can stop at EMAIL_MAX_CONTACTS with rows still unread, so the statement is
    // reset before it serves the next message.
    sqlite3_reset(stmt);
    sql_bind_guid(stmt, 1, r.email_id);
    while (r.contact_count < EMAIL_MAX_CONTACTS && sqlite3_step(stmt) == SQLITE_ROW) {
      EmailContactEntry& c = r.contacts[r.contact_count++];
      c.serial_number = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));
      c.user_type = static_cast<uint8_t>(sqlite3_column_int(stmt, 1));
      // A stored -1 becomes 255 in the cast; if it is written again, participant_class turns it
      // back into -1.
      c.denomination = static_cast<uint8_t>(sqlite3_column_int(stmt, 2));
    }
  }
}

// Answers a SQLite code, where success is SQLITE_DONE, and not a CoreResult. It takes no lock and
// opens no transaction of its own.
int email_contact_write(sqlite3* db, const uint8_t guid[MAIL_GUID_SIZE], uint32_t serial_number, uint8_t user_type,
                        int denomination) {
  SqlStmt stmt;
  int rc = stmt.prepare(db, kContactWrite);
  if (rc != SQLITE_OK) return rc;
  return contact_step(stmt, guid, serial_number, user_type, denomination);
}

// Decides whether a received message may be stored under this GUID. An unused GUID is free; one in
// Sent or Drafts is refused; elsewhere both serial number and denomination must match the stored
// sender. With 4242 of denomination 2 stored, a message from 4242 of denomination 3 is refused.
CoreResult email_receive_allowed(const uint8_t guid[MAIL_GUID_SIZE], uint32_t sender_sn, uint8_t sender_denomination,
                                 bool* allowed) {
  // Set before anything can fail, so a caller that overlooks the error still reads a refusal.
  if (allowed) *allowed = false;
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid || !allowed) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  MailDbKeptStmt stmt("SELECT folder, sender_sn, sender_denomination FROM ombrix_emails WHERE email_id = ?");
  if (!stmt) return RESULT_ERROR;
  sql_bind_guid(stmt, 1, guid);
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) {
    *allowed = true;
    return RESULT_SUCCESS;
  }
  if (rc != SQLITE_ROW) return sql_is_busy(rc) ? RESULT_BUSY : RESULT_ERROR;
  int folder = sqlite3_column_int(stmt, 0);
  bool same_sender = static_cast<uint32_t>(sqlite3_column_int64(stmt, 1)) == sender_sn &&
                     sqlite3_column_int(stmt, 2) == static_cast<int>(sender_denomination);
  *allowed = folder != MAIL_FOLDER_SENT && folder != MAIL_FOLDER_DRAFTS && same_sender;
  return RESULT_SUCCESS;
}

// Derives a second id for the same message, needed because email_id is the conflict key and a copy
// under the same id would overwrite the first row. XOR makes it reversible: 0x3C becomes 0x99, and
// 0x99 becomes 0x3C again. Both arguments may be the same buffer.
void email_self_copy_id(const uint8_t guid[MAIL_GUID_SIZE], uint8_t out[MAIL_GUID_SIZE]) {
  constexpr uint8_t kSelfCopyMask = 0xA5;  // on disk: the ids of stored Inbox copies
  for (int i = 0; i < MAIL_GUID_SIZE; i++) out[i] = guid[i] ^ kSelfCopyMask;
}

// Skips the sender check, so an existing message with the same GUID is updated whoever sent it.
CoreResult email_insert(const EmailRecord* record) { return insert_unit(record, false); }

CoreResult email_insert_received(const EmailRecord* record) { return insert_unit(record, true); }

// On success the caller owns the body in the record; when no row is found the record is left
// untouched.
CoreResult email_get(const uint8_t guid[MAIL_GUID_SIZE], EmailRecord* out) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid || !out) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt, "SELECT " EMAIL_COLUMNS " FROM ombrix_emails WHERE email_id = ?", SqlGuid{guid}) !=
      SQLITE_OK)
    return mail_sql_fail("email_get prepare", db);
  if (sqlite3_step(stmt) != SQLITE_ROW) return RESULT_NOT_FOUND;
  email_read_row(stmt, out, false);
  email_read_participants(db, out, 1);
  return RESULT_SUCCESS;
}

// Deletes in a fixed order: collect the file paths, delete the rows in one transaction, and remove
// the files only after the commit. Removing files earlier would leave a message without its
// attachments if the transaction were rolled back.
CoreResult email_delete(const uint8_t guid[MAIL_GUID_SIZE]) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid) return RESULT_INVALID_PARAM;
  std::vector<std::string> files;
  {
    MailDbLock hold;
    files = collect_external_files(db, guid);
    SqlTx tx;
    int rc = ombrix_db_tx_begin(db, &tx, "email_delete");
    if (rc != SQLITE_OK) {
      log_error(LOG_GEN, "email_delete savepoint: %s", sqlite3_errmsg(db));
      return sql_is_busy(rc) ? RESULT_BUSY : RESULT_ERROR;
    }
    // The message row goes last, because its change count tells whether the message existed. The
    // loop bound 4 and the index 3 below depend on this order and must follow any change to the
    // list.
    static const char* const kDeletes[] = {
        "DELETE FROM ombrix_email_contacts WHERE email_id = ?",
        "DELETE FROM ombrix_email_servers WHERE email_id = ?",
        "DELETE FROM ombrix_attachments WHERE email_id = ?",
        "DELETE FROM ombrix_emails WHERE email_id = ?",
    };
    CoreResult result = RESULT_SUCCESS;
    for (int i = 0; i < 4 && result == RESULT_SUCCESS; i++) {
      SqlStmt stmt;
      if (stmt.prepare(db, kDeletes[i]) != SQLITE_OK) {
        log_error(LOG_GEN, "email_delete prepare[%d]: %s", i, sqlite3_errmsg(db));
        result = RESULT_ERROR;
        break;
      }
      sql_bind_guid(stmt, 1, guid);
      rc = sqlite3_step(stmt);
      if (rc != SQLITE_DONE) {
        log_error(LOG_GEN, "email_delete step[%d]: %s", i, sqlite3_errmsg(db));
        result = sql_is_busy(rc) ? RESULT_BUSY : RESULT_ERROR;
        break;
      }
      // Dependent tables may well hold no rows for the message, so only the last delete decides. A
      // missing message rolls back the others too.
      if (i == 3 && sqlite3_changes(db) == 0) result = RESULT_NOT_FOUND;
    }
    if (result != RESULT_SUCCESS) {
      sql_tx_rollback(db, &tx);
      return result;
    }
    if (sql_tx_commit(db, &tx) != SQLITE_OK) return mail_sql_fail("email_delete release", db);
  }
  // Runs after the lock is released, so slow disk work does not hold up the database. A file that
  // cannot be removed is only logged, since the message is already gone.
  for (const std::string& file : files)
    if (os_unlink(file.c_str()) != 0)
      log_warn(LOG_GEN, "external attachment cleanup could not remove %s", file.c_str());
  return RESULT_SUCCESS;
}

// Deletes only a message whose trashed flag is set; one outside Trash gives RESULT_INVALID_PARAM
// and stays as it is.
CoreResult email_delete_permanent(const uint8_t guid[MAIL_GUID_SIZE]) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid) return RESULT_INVALID_PARAM;
  int trashed = 0;
  {
    // The inner block ends this read statement before email_delete opens its transaction on the
    // same connection.
    SqlStmt stmt;
    if (stmt.prepare(db, "SELECT is_trashed FROM ombrix_emails WHERE email_id = ?") != SQLITE_OK) return RESULT_ERROR;
    sql_bind_guid(stmt, 1, guid);
    if (sqlite3_step(stmt) != SQLITE_ROW) return RESULT_NOT_FOUND;
    trashed = sqlite3_column_int(stmt, 0);
  }
  if (trashed != 0) return email_delete(guid);
  log_warn(LOG_GEN, "email_delete_permanent: email not in trash");
  return RESULT_INVALID_PARAM;
}

// Only the low byte of the flag is stored, so 256 counts as 0.
CoreResult email_mark_read(const uint8_t guid[MAIL_GUID_SIZE], int flag) {
  return update_one(guid, "UPDATE ombrix_emails SET is_read = ? WHERE email_id = ?", flag & 0xFF, "email_mark_read");
}

CoreResult email_mark_star(const uint8_t guid[MAIL_GUID_SIZE], int flag) {
  return update_one(guid, "UPDATE ombrix_emails SET is_starred = ? WHERE email_id = ?", flag & 0xFF, "email_mark_star");
}

// Sets the folder, the trashed flag and the trash time in one statement, so the listings, which
// test folder and flag together, never see them disagree. Moving a message out of Trash sets its
// trash time back to 0.
CoreResult email_move(const uint8_t guid[MAIL_GUID_SIZE], int folder) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  if (stmt.prepare(db,
                   "UPDATE ombrix_emails SET folder = ?, is_trashed = ?, trashed_at = CASE WHEN ? = 1 THEN "
                   "CAST(strftime('%s','now') AS INTEGER) ELSE 0 END WHERE email_id = ?") != SQLITE_OK)
    return mail_sql_fail("email_move prepare", db);
  int trash = folder == MAIL_FOLDER_TRASH ? 1 : 0;
  // The trash value is bound twice, once for the flag and once for the CASE that picks the time.
  sql_bind_row(stmt, folder, trash, trash, SqlGuid{guid});
  return ombrix_db_change_one_row(db, stmt);
}

CoreResult email_move_to_trash(const uint8_t guid[MAIL_GUID_SIZE]) { return email_move(guid, MAIL_FOLDER_TRASH); }

namespace {

// One page of a folder's messages.
struct FolderPage {
  int folder;
  // Zero or less asks for all rows from the offset on.
  int limit;
  int offset;
  // Pasted straight after the condition, so it must begin with a space, and it must be fixed text.
  const char* order;    // the ORDER BY clause
  bool trashed_column;  // trashed_at follows the message columns
  bool log_failures;    // a failed count or allocation is logged
  const char* what;     // names the prepare in a failure
};

// Counts first, so the array is allocated for the rows that exist and not for whatever limit was
// asked. An offset past the end is a success with an empty list.
CoreResult read_folder_page(const FolderPage& page, EmailRecord** list_out, int* count_out) {
  sqlite3* db = ombrix_db_handle();
  if (!mail_list_begin(db, list_out, count_out)) return RESULT_INVALID_PARAM;
  const int offset = page.offset < 0 ? 0 : page.offset;
  int64_t count = count_folder_rows(db, page.folder, page.log_failures);
  if (count < 0) return RESULT_ERROR;
  int size = page_size(count, page.limit, offset);
  if (size <= 0) return RESULT_SUCCESS;
  std::string sql = std::string("SELECT " EMAIL_COLUMNS) + (page.trashed_column ? ", COALESCE(trashed_at, 0)" : "") +
                    " FROM ombrix_emails" + folder_condition(page.folder) + page.order + " LIMIT ? OFFSET ?";
  SqlStmt stmt;
  if (stmt.prepare(db, sql.c_str()) != SQLITE_OK) return mail_sql_fail(page.what, db);
  int index = 1;
  // The starred condition has no folder placeholder, so LIMIT and OFFSET are parameters 1 and 2
  // there and 2 and 3 otherwise.
  if (page.folder != MAIL_FOLDER_STARRED) sqlite3_bind_int(stmt, index++, page.folder);
  sqlite3_bind_int(stmt, index++, size);
  sqlite3_bind_int(stmt, index, offset);
  CoreResult rc = read_page(db, stmt, size, page.trashed_column, list_out, count_out);
  if (rc == RESULT_MEMORY_ERROR && page.log_failures) log_error(LOG_GEN, "email_list malloc failed");
  return rc;
}

}  // namespace

CoreResult ombrix_db_email_list(int folder, int limit, int offset, EmailRecord** list_out, int* count_out) {
  const bool trash = folder == MAIL_FOLDER_TRASH;
  const char* order =
      trash ? " ORDER BY COALESCE(trashed_at, 0) DESC, email_id DESC" : " ORDER BY received_timestamp DESC";
  return read_folder_page({folder, limit, offset, order, trash, true, "email_list prepare"}, list_out, count_out);
}

CoreResult email_list_sorted(int folder, int limit, int offset, int sort_kind, EmailRecord** list_out, int* count_out) {
  const bool trash = folder == MAIL_FOLDER_TRASH;
  const char* order;
  // Fee and star order are tested first and apply in Trash too; the remaining kinds have a Trash
  // form that sorts by trash time, with messages lacking one at the end.
  if (sort_kind == EMAIL_SORT_HIGHEST_FEE)
    order = " ORDER BY inbox_fee_units DESC, received_timestamp DESC";
  else if (sort_kind == EMAIL_SORT_STARRED)
    order = " ORDER BY is_starred DESC, received_timestamp DESC";
  else if (sort_kind == EMAIL_SORT_UNREAD_FIRST && trash)
    order =
        " ORDER BY is_read ASC, CASE WHEN trashed_at > 0 THEN 0 ELSE 1 END, COALESCE(trashed_at, 0) DESC, "
        "CASE WHEN sent_timestamp > 0 THEN sent_timestamp ELSE received_timestamp END DESC, email_id DESC";
  else if (trash)
    order =
        " ORDER BY CASE WHEN trashed_at > 0 THEN 0 ELSE 1 END, COALESCE(trashed_at, 0) DESC, "
        "CASE WHEN sent_timestamp > 0 THEN sent_timestamp ELSE received_timestamp END DESC, email_id DESC";
  else if (sort_kind == EMAIL_SORT_UNREAD_FIRST)
    order = " ORDER BY is_read ASC, received_timestamp DESC";
  else
    order = " ORDER BY received_timestamp DESC";
  return read_folder_page({folder, limit, offset, order, true, false, "email_list_sorted prepare"}, list_out,
                          count_out);
}

void email_query_init(EmailQuery* query) {
  if (!query) return;
  memset(query, 0, sizeof *query);
  query->folder = MAIL_FOLDER_INBOX;
  query->limit = 50;
  // Zero would mean "must not" to the query builder, so after the memset each filter has to be set
  // to -1 to be off.
  query->read = query->starred = query->has_attachments = query->known_sender = query->paid = -1;
}

// Answers one page of the matching messages and, through total_out, the number of all matches
// before paging. Invalid input is refused before any SQL runs, with the total already set to 0.
CoreResult ombrix_db_email_query(const EmailQuery* query, EmailRecord** list_out, int* count_out, int* total_out) {
  if (total_out) *total_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (!mail_list_begin(db, list_out, count_out) || !query) return RESULT_INVALID_PARAM;
  if (query->match && !quotes_balanced(query->match)) return RESULT_INVALID_PARAM;
  // -1 stands for all folders outside Trash.
  if (query->folder < -1 || query->folder > 5) return RESULT_INVALID_PARAM;

  std::string where;
  build_query_condition(query, &where);
  int64_t count = 0;
  {
    std::string sql = "SELECT COUNT(*) FROM ombrix_emails e" + where;
    SqlStmt stmt;
    if (stmt.prepare(db, sql.c_str()) != SQLITE_OK) return mail_sql_fail("email_query count prepare", db);
    bind_query(stmt, query);
    if (sqlite3_step(stmt) != SQLITE_ROW) return RESULT_SUCCESS;  // e.g. a malformed full-text expression
    count = sqlite3_column_int64(stmt, 0);
  }
  if (total_out) *total_out = count > INT_MAX ? INT_MAX : static_cast<int>(count);
  int offset = query->offset < 0 ? 0 : query->offset;
  // An offset at or past the end still reports the total, with an empty page.
  if (count <= 0 || offset >= count) return RESULT_SUCCESS;
  int size = page_size(count, query->limit, offset);
  if (size <= 0) return RESULT_SUCCESS;

  // Reuses the condition text of the count, so the total and the page are about the same set of
  // messages.
  std::string sql = "SELECT " EMAIL_COLUMNS_E ", COALESCE(e.trashed_at, 0) FROM ombrix_emails e" + where +
                    query_order(query) + " LIMIT ? OFFSET ?";
  SqlStmt stmt;
  if (stmt.prepare(db, sql.c_str()) != SQLITE_OK) return mail_sql_fail("email_query prepare", db);
  int index = bind_query(stmt, query);
  sqlite3_bind_int(stmt, index++, size);
  sqlite3_bind_int(stmt, index, offset);
  CoreResult rc = read_page(db, stmt, size, true, list_out, count_out);
  if (rc == RESULT_MEMORY_ERROR) log_error(LOG_GEN, "email_query malloc failed");
  return rc;
}

// Searches all folders, Trash included, best match first. No count is made beforehand, so the
// array grows as rows arrive.
CoreResult email_search(const char* match, int maximum, EmailRecord** list_out, int* count_out) {
  sqlite3* db = ombrix_db_handle();
  if (!mail_list_begin(db, list_out, count_out) || !match) return RESULT_INVALID_PARAM;
  if (!quotes_balanced(match)) return RESULT_INVALID_PARAM;
  if (maximum <= 0) maximum = EMAIL_SEARCH_DEFAULT;
  SqlStmt stmt;
  if (stmt.prepare(db,
                   "SELECT " EMAIL_COLUMNS_E " FROM ombrix_emails e JOIN ombrix_emails_fts fts ON e.rowid = fts.rowid "
                   "WHERE ombrix_emails_fts MATCH ? ORDER BY rank LIMIT ?") != SQLITE_OK)
    return mail_sql_fail("email_search prepare", db);
  sqlite3_bind_text(stmt, 1, match, -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 2, maximum);
  RecordArray rows;
  // Starts with at most 64 records: a maximum of 10 allocates 10, and one of 1000 allocates 64 and
  // grows only if that many rows match.
  rows.capacity = maximum < 64 ? maximum : 64;
  rows.items = static_cast<EmailRecord*>(calloc(static_cast<size_t>(rows.capacity), sizeof(EmailRecord)));
  if (!rows.items) return RESULT_MEMORY_ERROR;
  while (rows.count < maximum && sqlite3_step(stmt) == SQLITE_ROW) {
    // If the array cannot grow, the rows read so far are still returned as a success.
    if (rows.count == rows.capacity && !rows.grow()) break;
    email_read_row(stmt, &rows.items[rows.count++], false);
  }
  if (rows.count == 0) {
    free(rows.items);
    return RESULT_SUCCESS;
  }
  email_read_participants(db, rows.items, rows.count);
  *list_out = rows.items;
  *count_out = rows.count;
  return RESULT_SUCCESS;
}

// Frees the body only; the record belongs to the caller.
void email_record_free_body(EmailRecord* record) {
  if (record) mail_buffer_free(&record->body, &record->body_length);
}

// Frees a list from one of the listing, query or search functions; the member pointer names the
// buffer each record owns.
void email_list_free(EmailRecord* list, int count) { mail_list_free(list, count, &EmailRecord::body); }

namespace {

// The two columns of the first row `sql` reads (a count and its unread part)
// into pair[0] and pair[1], left as they are without a row; false when the
// statement does not prepare.
bool read_count_pair(sqlite3* db, const char* sql, int32_t* pair) {
  SqlStmt stmt;
  if (stmt.prepare(db, sql) != SQLITE_OK) return false;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    pair[0] = sqlite3_column_int(stmt, 0);
    pair[1] = sqlite3_column_int(stmt, 1);
  }
  return true;
}

// The untrashed total and unread count of each folder value, NULL first, then
// the values in ascending order, as a GROUP BY folder would give them. An
// index seek finds each distinct value and counts its rows; the unread part is
// counted in the partial index of unread messages instead of testing is_read
// on every row.
constexpr const char* kFolderPairs =
    "WITH RECURSIVE f(v) AS ("
    "SELECT (SELECT MIN(folder) FROM ombrix_emails) "
    "UNION ALL SELECT (SELECT MIN(folder) FROM ombrix_emails WHERE folder > f.v) FROM f WHERE f.v IS NOT NULL) "
    "SELECT NULL, COUNT(*), COALESCE(SUM(CASE WHEN is_read = 0 THEN 1 ELSE 0 END), 0) FROM ombrix_emails "
    "WHERE folder IS NULL AND is_trashed = 0 "
    "UNION ALL SELECT v, (SELECT COUNT(*) FROM ombrix_emails WHERE folder = f.v AND is_trashed = 0), "
    "(SELECT COUNT(*) FROM ombrix_emails WHERE folder = f.v AND is_trashed = 0 AND is_read = 0) "
    "FROM f WHERE v IS NOT NULL";

}  // namespace

// Fills pairs of total and unread count, with folder n at 2n and 2n + 1: Inbox at 0 and 1, Trash
// at 6 and 7, starred at 8 and 9. The order of steps matters, because the Trash and starred reads
// overwrite their pairs while the tells are added on top.
CoreResult folder_counts(FolderCounts* out) {
  if (out) memset(out, 0, sizeof *out);
  sqlite3* db = ombrix_db_handle();
  if (!db || !out) return RESULT_INVALID_PARAM;
  int32_t* c = out->counts;
  {
    SqlStmt stmt;
    if (stmt.prepare(db, kFolderPairs) != SQLITE_OK) return RESULT_ERROR;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // A folder value whose messages are all in Trash has no pair, as in a
      // GROUP BY over the untrashed rows.
      if (sqlite3_column_int64(stmt, 1) == 0) continue;
      int folder = sqlite3_column_int(stmt, 0);
      // Keeps an unexpected folder value in the database from writing outside the pairs for
      // folders 0 to 5.
      if (folder < 0 || folder > 5) continue;
      c[folder * 2] = sqlite3_column_int(stmt, 1);
      c[folder * 2 + 1] = sqlite3_column_int(stmt, 2);
    }
  }
  // Trash is counted by its flag alone, whatever folder value the row carries.
  if (!read_count_pair(db,
                       "SELECT COUNT(*), COALESCE(SUM(CASE WHEN is_read = 0 THEN 1 ELSE 0 END), 0) FROM ombrix_emails "
                       "WHERE is_trashed = 1",
                       &c[6]))
    return RESULT_ERROR;
  c[6] += sql_count(db, "SELECT COUNT(*) FROM ombrix_received_tells WHERE is_trashed = 1 AND downloaded = 0");
  const int pending =
      sql_count(db, "SELECT COUNT(*) FROM ombrix_received_tells WHERE downloaded = 0 AND is_trashed = 0");
  // A message announced but not yet downloaded counts as unread Inbox mail. With 12 messages, 3 of
  // them unread, and 2 pending, the pair becomes 14 and 5.
  c[0] += pending;
  c[1] += pending;
  read_count_pair(db,
                  "SELECT COUNT(*), COALESCE(SUM(CASE WHEN is_read = 0 THEN 1 ELSE 0 END), 0) FROM ombrix_emails "
                  "WHERE is_starred = 1 AND is_trashed = 0",
                  &c[8]);
  return RESULT_SUCCESS;
}

int email_count_folder(int folder) {
  sqlite3* db = ombrix_db_handle();
  if (folder == MAIL_FOLDER_STARRED)
    return sql_count(db, "SELECT COUNT(*) FROM ombrix_emails WHERE is_starred = 1 AND is_trashed = 0");
  // Counts by folder value alone and does not test the trashed flag, which works for Trash as well
  // because email_move sets both.
  return sql_count(db, "SELECT COUNT(*) FROM ombrix_emails WHERE folder = ?", folder);
}

// Counts across all folders, Trash included, so it can exceed the Inbox figure of folder_counts.
int email_count_unread() {
  return sql_count(ombrix_db_handle(), "SELECT COUNT(*) FROM ombrix_emails WHERE is_read = 0");
}
