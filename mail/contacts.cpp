/*
 * Reads and writes the rows of ombrix_contacts through the shared mail database handle. Full reads
 * select CONTACT_COLUMNS and go through read_contact, which picks fields by column position, so
 * the list, the reader and the insert in contact_add have to change together. A fee lives in two
 * columns: the writers that take a fee store the units and the whole coins derived from them, and
 * fee_units chooses between the two on reading. contact_sync builds on contact_get and
 * contact_add, while contact_record_send tries an update before it inserts.
 */
#include "mail/contacts.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/sql.h"
#include "core/units.h"
#include "mail/mail_db.h"
#include "mail/mail_db_migrate.h"
#include "mail/mail_sql.h"

namespace {

// The position in this list is the column index read_contact uses, from 0 for serial_number to 19
// for suppress_name_prompt. A column put in the middle shifts the later indexes and the VALUES
// list of contact_add.
#define CONTACT_COLUMNS                                                                                    \
  "serial_number, denomination, custom_sn, first_name, last_name, auto_address, description, class_name, " \
  "beacon_kaldu, is_favorite, created_at, updated_at, secondary_beacon_kaldu, inbox_fee, trust_level, "    \
  "user_notes, send_count, last_sent_at, inbox_fee_units, suppress_name_prompt"

// Units of a stored fee: the units column when set, else the whole-TK one.
int64_t fee_units(int64_t units, int64_t whole) {
  // Units win when positive: a row with 123 units reads as 123 whatever its whole column says.
  // With units 0 and 3 whole coins the result is 3 * UNITS_PER_TK, and a zero or negative whole
  // fee counts as no fee.
  if (units > 0) return units;
  if (whole <= 0) return 0;
  // Checked before the multiplication, since signed overflow is undefined; a fee too large for
  // int64_t becomes the largest value instead.
  if (whole > MAIL_UNITS_OVERFLOW_WHOLE) return INT64_MAX;
  return whole * static_cast<int64_t>(UNITS_PER_TK);
}

void read_contact(sqlite3_stmt* stmt, ContactRecord* out) {
  memset(out, 0, sizeof *out);
  out->serial_number = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));
  out->denomination = static_cast<int8_t>(sqlite3_column_int(stmt, 1));
  out->custom_sn = static_cast<uint32_t>(sqlite3_column_int64(stmt, 2));
  sql_column_text(stmt, 3, out->first_name, sizeof out->first_name);
  sql_column_text(stmt, 4, out->last_name, sizeof out->last_name);
  sql_column_text(stmt, 5, out->auto_address, sizeof out->auto_address);
  sql_column_text(stmt, 6, out->description, sizeof out->description);
  sql_column_text(stmt, 7, out->class_name, sizeof out->class_name);
  out->beacon = CONTACT_BEACON_PRIMARY;
  out->secondary_beacon = CONTACT_BEACON_SECONDARY;
  out->is_favorite = sqlite3_column_int64(stmt, 9) != 0;
  out->created_at = sqlite3_column_int64(stmt, 10);
  out->updated_at = sqlite3_column_int64(stmt, 11);
  out->inbox_fee_units = fee_units(sqlite3_column_int64(stmt, 18), sqlite3_column_int64(stmt, 13));
  out->trust_level = static_cast<uint8_t>(sqlite3_column_int(stmt, 14));
  sql_column_text(stmt, 15, out->user_notes, sizeof out->user_notes);
  out->send_count = static_cast<uint32_t>(sqlite3_column_int64(stmt, 16));
  out->last_sent_at = sqlite3_column_int64(stmt, 17);
  out->suppress_name_prompt = sqlite3_column_int64(stmt, 19) != 0;
}

int64_t whole_coins(int64_t units) { return units_to_whole_coins(static_cast<uint64_t>(units)); }

// Reads at most `capacity` rows of a prepared statement into one zeroed array, which passes to the
// caller. With no rows the array is freed and the outputs stay untouched, so mail_list_begin must
// have cleared them beforehand.
CoreResult list_rows(sqlite3* db, SqlStmt& stmt, int capacity, ContactRecord** list_out, int* count_out) {
  ContactRecord* list = static_cast<ContactRecord*>(calloc(static_cast<size_t>(capacity), sizeof(ContactRecord)));
  if (!list) return RESULT_MEMORY_ERROR;
  int count = 0;
  while (count < capacity && sqlite3_step(stmt) == SQLITE_ROW) read_contact(stmt, &list[count++]);
  (void)db;
  if (count == 0) {
    free(list);
    return RESULT_SUCCESS;
  }
  *list_out = list;
  *count_out = count;
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult contact_add(const ContactRecord* record) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !record) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  // REPLACE deletes the old row before it inserts, so a column left out would fall back to its
  // default. The subqueries fetch the three kept values from the old row while it still exists,
  // and COALESCE gives 0 for a new serial number.
  if (stmt.prepare(db, "INSERT OR REPLACE INTO ombrix_contacts (" CONTACT_COLUMNS
                       ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 11, ?9, ?10, ?11, 14, ?12, ?13, ?14, "
                       "COALESCE((SELECT send_count FROM ombrix_contacts WHERE serial_number = ?1), 0), "
                       "COALESCE((SELECT last_sent_at FROM ombrix_contacts WHERE serial_number = ?1), 0), ?15, "
                       "COALESCE((SELECT suppress_name_prompt FROM ombrix_contacts WHERE serial_number = ?1), 0))") !=
      SQLITE_OK)
    return mail_sql_fail("contact_add prepare", db);
  // The values follow ?1 to ?15 in order; the beacon constants and the three kept columns take
  // none, and ?1 is bound once though the subqueries use it again. Both fee columns come from the
  // same units, as a stale whole fee would reappear through fee_units once the units are 0.
  sql_bind_row(stmt, record->serial_number, record->denomination, record->custom_sn, record->first_name,
               record->last_name, record->auto_address, SqlTextOrNull{record->description}, record->class_name,
               record->is_favorite ? 1 : 0, record->created_at, record->updated_at,
               whole_coins(record->inbox_fee_units), record->trust_level, SqlTextOrNull{record->user_notes},
               record->inbox_fee_units);
  if (sqlite3_step(stmt) != SQLITE_DONE) return mail_sql_fail("contact_add step", db);
  return RESULT_SUCCESS;
}

CoreResult contact_insert_if_new(uint32_t serial_number, int8_t denomination, const char* address) {
  sqlite3* db = ombrix_db_handle();
  if (!db || serial_number == 0 || !address || !address[0]) return RESULT_INVALID_PARAM;
  // The conflict branch sets the flag alone, so an existing contact keeps its address,
  // denomination and times.
  return sql_run_bound(db,
                       "INSERT INTO ombrix_contacts (serial_number, denomination, auto_address, suppress_name_prompt, "
                       "created_at, updated_at) VALUES (?, ?, ?, 1, CAST(strftime('%s','now') AS INTEGER), "
                       "CAST(strftime('%s','now') AS INTEGER)) "
                       "ON CONFLICT(serial_number) DO UPDATE SET suppress_name_prompt = 1",
                       serial_number, denomination, address);
}

CoreResult contact_get(uint32_t serial_number, ContactRecord* out) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !out) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt, "SELECT " CONTACT_COLUMNS " FROM ombrix_contacts WHERE serial_number = ?",
                        serial_number) != SQLITE_OK)
    return mail_sql_fail("contact_get prepare", db);
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    read_contact(stmt, out);
    return RESULT_SUCCESS;
  }
  // Not found, busy and failed stay apart because contact_sync adds a row on not found: a busy
  // database taken for a missing contact would lead contact_add to replace the row and blank its
  // names.
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (sql_is_busy(rc)) return RESULT_BUSY;
  log_error(LOG_GEN, "contact_get step failed: %s", sqlite3_errmsg(db));
  return RESULT_ERROR;
}

CoreResult contact_get_by_address(const char* address, ContactRecord* out) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !address || !out) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt, "SELECT " CONTACT_COLUMNS " FROM ombrix_contacts WHERE auto_address = ?", address) !=
      SQLITE_OK)
    return mail_sql_fail("contact_get_by_address prepare", db);
  if (sqlite3_step(stmt) != SQLITE_ROW) return RESULT_NOT_FOUND;
  read_contact(stmt, out);
  return RESULT_SUCCESS;
}

CoreResult contact_sync(const ContactRecord* record) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !record) return RESULT_INVALID_PARAM;
  ContactRecord existing;
  CoreResult rc = contact_get(record->serial_number, &existing);
  if (rc == RESULT_NOT_FOUND) {
    // The caller's record is const, so names and description are blanked on a copy. Other fields,
    // such as notes and trust level, go in as given.
    ContactRecord copy = *record;
    copy.first_name[0] = '\0';
    copy.last_name[0] = '\0';
    copy.description[0] = '\0';
    return contact_add(&copy);
  }
  if (rc != RESULT_SUCCESS) return rc;
  SqlStmt stmt;
  // created_at, favourite flag, trust level and description are not part of the update, so those
  // fields of the record have no effect on a contact that already exists.
  if (sql_prepare_bound(db, &stmt,
                        "UPDATE ombrix_contacts SET denomination = ?, custom_sn = ?, auto_address = ?, class_name = ?, "
                        "beacon_kaldu = 11, secondary_beacon_kaldu = 14, inbox_fee = ?, inbox_fee_units = ?, "
                        "updated_at = ? WHERE serial_number = ?",
                        record->denomination, record->custom_sn, record->auto_address, record->class_name,
                        whole_coins(record->inbox_fee_units), record->inbox_fee_units, record->updated_at,
                        record->serial_number) != SQLITE_OK)
    return mail_sql_fail("contact_sync prepare", db);
  if (sqlite3_step(stmt) != SQLITE_DONE) return mail_sql_fail("contact_sync step", db);
  return RESULT_SUCCESS;
}

CoreResult contact_delete(uint32_t serial_number) {
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_INVALID_PARAM;
  // Declared before the statement and so destroyed after it: the lock covers the step, the change
  // count and the end of the statement.
  MailDbLock hold;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt, "DELETE FROM ombrix_contacts WHERE serial_number = ?", serial_number) != SQLITE_OK)
    return mail_sql_fail("contact_delete prepare", db);
  return ombrix_db_change_one_row(db, stmt, "contact_delete");
}

CoreResult contact_set_favorite(uint32_t serial_number, int flag) {
  sqlite3* db = ombrix_db_handle();
  if (!db || serial_number == 0) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  if (stmt.prepare(db, "UPDATE ombrix_contacts SET is_favorite = ?, updated_at = ? WHERE serial_number = ?") !=
      SQLITE_OK)
    return mail_sql_fail("contact_set_favorite prepare", db);
  // Only the low byte is stored, and read_contact takes a nonzero value as starred. The new
  // updated_at also counts as the last sort key of contact_list_popular.
  sql_bind_row(stmt, flag & 0xFF, mail_now_seconds(), serial_number);
  return ombrix_db_change_one_row(db, stmt, "contact_set_favorite");
}

namespace {

// The update of contact_record_send. -1 on failure (logged), else the
// number of rows changed.
int record_send_update(sqlite3* db, uint32_t serial_number, int64_t sent_at) {
  SqlStmt stmt;
  if (stmt.prepare(db,
                   "UPDATE ombrix_contacts SET send_count = send_count + 1, last_sent_at = ? "
                   "WHERE serial_number = ?") != SQLITE_OK) {
    log_error(LOG_GEN, "contact_record_send update prepare: %s", sqlite3_errmsg(db));
    return -1;
  }
  sql_bind_row(stmt, sent_at, serial_number);
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    log_error(LOG_GEN, "contact_record_send update step: %s", sqlite3_errmsg(db));
    return -1;
  }
  // The count belongs to the last finished write on the connection, so it is read before another
  // statement runs; 0 means that no such contact exists and is not an error.
  return sqlite3_changes(db);
}

}  // namespace

CoreResult contact_record_send(uint32_t serial_number, int8_t denomination, const char* address, int64_t sent_at) {
  sqlite3* db = ombrix_db_handle();
  if (!db || serial_number == 0) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  // For a known contact this update is the whole job. Only a count of 0 leads to the insert, whose
  // send_count of 1 already includes this send.
  int changed = record_send_update(db, serial_number, sent_at);
  if (changed < 0) return RESULT_ERROR;
  if (changed > 0) return RESULT_SUCCESS;
  SqlStmt stmt;
  if (sql_prepare_bound(
          db, &stmt,
          "INSERT OR IGNORE INTO ombrix_contacts (serial_number, denomination, auto_address, beacon_kaldu, "
          "secondary_beacon_kaldu, send_count, last_sent_at, created_at, updated_at) "
          "VALUES (?, ?, ?, 11, 14, 1, ?, ?, ?)",
          serial_number, denomination, SqlTextOrNull{address}, sent_at, sent_at, sent_at) != SQLITE_OK)
    return mail_sql_fail("contact_record_send insert prepare", db);
  if (sqlite3_step(stmt) != SQLITE_DONE) return mail_sql_fail("contact_record_send insert step", db);
  // An ignored insert means a row clashed. If this serial number has got a row since the first
  // update, the second update counts the send on it. If another contact holds the address, as when
  // 42 sends with the address of 41, nothing changes and the call still succeeds.
  if (sqlite3_changes(db) == 0) record_send_update(db, serial_number, sent_at);
  return RESULT_SUCCESS;
}

CoreResult contact_list(ContactRecord** list_out, int* count_out) {
  sqlite3* db = ombrix_db_handle();
  if (!mail_list_begin(db, list_out, count_out)) return RESULT_INVALID_PARAM;
  int64_t total = 0;
  {
    // The count sizes the array before the rows are read, and the inner block ends this statement
    // before the list query starts. Rows added in between are cut off by the capacity in
    // list_rows.
    SqlStmt count;
    if (count.prepare(db, "SELECT COUNT(*) FROM ombrix_contacts") != SQLITE_OK)
      return mail_sql_fail("contact_list count prepare", db);
    if (sqlite3_step(count) != SQLITE_ROW) return RESULT_SUCCESS;
    total = sqlite3_column_int64(count, 0);
  }
  if (total <= 0) return RESULT_SUCCESS;
  if (total > INT32_MAX) total = INT32_MAX;
  SqlStmt stmt;
  if (stmt.prepare(db, "SELECT " CONTACT_COLUMNS " FROM ombrix_contacts ORDER BY last_name, first_name") != SQLITE_OK)
    return mail_sql_fail("contact_list prepare", db);
  CoreResult rc = list_rows(db, stmt, static_cast<int>(total), list_out, count_out);
  if (rc == RESULT_MEMORY_ERROR) log_error(LOG_GEN, "contact_list malloc failed");
  return rc;
}

CoreResult contact_list_popular(int maximum, ContactRecord** list_out, int* count_out) {
  sqlite3* db = ombrix_db_handle();
  // mail_list_begin runs first, so the outputs are cleared for a refused maximum too.
  if (!mail_list_begin(db, list_out, count_out) || maximum <= 0) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt,
                        "SELECT " CONTACT_COLUMNS
                        " FROM ombrix_contacts ORDER BY is_favorite DESC, send_count DESC, last_sent_at DESC, "
                        "updated_at DESC LIMIT ?",
                        maximum) != SQLITE_OK)
    return mail_sql_fail("contact_list_popular prepare", db);
  // The array has room for `maximum` records even when fewer contacts exist; LIMIT uses the same
  // number, so no selected row is dropped.
  return list_rows(db, stmt, maximum, list_out, count_out);
}

void contact_list_free(ContactRecord* list) { free(list); }

int contact_count() { return sql_count(ombrix_db_handle(), "SELECT COUNT(*) FROM ombrix_contacts"); }
