/*
 * Stores the summary of a finished send together with its copy in the Sent folder, and reads both
 * back. The insert puts the summary, the message copy and the participants into one transaction,
 * so a failure in one of them undoes the others. The read functions clear or check their outputs
 * first, then run one bound query each. The two list functions hand their rows to a shared
 * collector, which fills each record through a small callback.
 */
#include "mail/sent_projection.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/sql.h"
#include "mail/mail_db.h"

// Can be called again for the same GUID: both inserts ignore a row that conflicts with an existing
// one, and SQLite still reports such a step as done. A repeat therefore succeeds without changing
// the stored text or time.
CoreResult sent_insert(const uint8_t guid[MAIL_GUID_SIZE], const char* subject, const char* recipients,
                       const char* preview, const char* body, int64_t timestamp, uint32_t sender_sn,
                       int sender_denomination, const EmailContactEntry* participants, int participant_count) {
  sqlite3* db = ombrix_db_handle();
  // The count is checked against the list before the transaction starts, so a null list is
  // accepted only with a count of 0.
  if (!db || !guid || participant_count < 0 || participant_count > EMAIL_MAX_CONTACTS ||
      (participant_count > 0 && !participants))
    return RESULT_INVALID_PARAM;
  // Taken before the transaction begins and held until the function returns, so the lock covers
  // the commit or rollback too.
  MailDbLock hold;
  SqlTx tx;
  if (ombrix_db_tx_begin(db, &tx, "ombrix_sent_projection") != SQLITE_OK) return RESULT_ERROR;
  bool ok = true;
  {
    // The inner block ends the statement's lifetime before the second insert and before the
    // transaction is closed.
    SqlStmt stmt;
    if (stmt.prepare(db,
                     "INSERT OR IGNORE INTO ombrix_sent_emails (file_guid, subject, recipients, body_preview, "
                     "timestamp) VALUES (?, ?, ?, ?, ?)") != SQLITE_OK) {
      log_error(LOG_GEN, "sent_insert prepare: %s", sqlite3_errmsg(db));
      ok = false;
    } else {
      sql_bind_row(stmt, SqlGuid{guid}, subject, recipients, preview, timestamp);
      if (sqlite3_step(stmt) != SQLITE_DONE) {
        log_error(LOG_GEN, "sent_insert step: %s", sqlite3_errmsg(db));
        ok = false;
      }
    }
  }
  if (ok) {
    SqlStmt stmt;
    ok = stmt.prepare(db,
                      "INSERT OR IGNORE INTO ombrix_emails (email_id, subject, body, received_timestamp, "
                      "sent_timestamp, is_read, is_starred, is_trashed, folder, sender_sn, sender_denomination, "
                      "inbox_fee) VALUES (?, ?, ?, ?, ?, 1, 0, 0, 1, ?, ?, 0)") == SQLITE_OK;
    if (ok) {
      // The timestamp is bound twice, as received and as sent time. Without a body the preview
      // stands in for it, and a sender class outside 0 to 5 is stored as 2, so 7 becomes 2.
      sql_bind_row(stmt, SqlGuid{guid}, subject, body ? body : preview, timestamp, timestamp, sender_sn,
                   sender_denomination >= 0 && sender_denomination <= 5 ? sender_denomination : 2);
      ok = sqlite3_step(stmt) == SQLITE_DONE;
    }
  }
  // The loop stops at the first participant that cannot be written. The rollback below then also
  // removes the two rows inserted above.
  for (int i = 0; ok && i < participant_count; i++) {
    const EmailContactEntry& p = participants[i];
    ok = email_contact_write(db, guid, p.serial_number, p.user_type, p.denomination) == SQLITE_DONE;
  }
  if (!ok) {
    sql_tx_rollback(db, &tx);
    return RESULT_ERROR;
  }
  return sql_tx_commit(db, &tx) == SQLITE_OK ? RESULT_SUCCESS : RESULT_ERROR;
}

// The output is set to 0 before the arguments are checked, so it reads 0 after a failure. Folder 1
// is the value sent_insert writes; a copy of the same message in another folder does not match.
CoreResult email_sent_rowid(const uint8_t guid[MAIL_GUID_SIZE], int64_t* rowid_out) {
  if (rowid_out) *rowid_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid || !rowid_out) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt, "SELECT rowid FROM ombrix_emails WHERE email_id = ? AND folder = 1",
                        SqlGuid{guid}) != SQLITE_OK)
    return RESULT_ERROR;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (rc != SQLITE_ROW) return RESULT_ERROR;
  *rowid_out = sqlite3_column_int64(stmt, 0);
  return RESULT_SUCCESS;
}

// The total counts the whole table, not the page, so a caller can work out how many pages there
// are. The id breaks ties between equal timestamps, which keeps the order fixed from one page to
// the next.
CoreResult sent_list(int limit, int offset, SentEmailRecord** list_out, int* count_out, int* total_out) {
  sqlite3* db = ombrix_db_handle();
  if (!mail_page_begin(db, list_out, count_out, total_out, &limit, &offset, SENT_LIST_MAX,
                       "SELECT COUNT(*) FROM ombrix_sent_emails"))
    return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt,
                        "SELECT file_guid, subject, recipients, body_preview, timestamp FROM ombrix_sent_emails "
                        "ORDER BY timestamp DESC, id DESC LIMIT ? OFFSET ?",
                        limit, offset) != SQLITE_OK)
    return mail_sql_fail("sent_list prepare", db);
  return mail_collect_rows(stmt, 32, list_out, count_out, [](sqlite3_stmt* row, SentEmailRecord* r) {
    // The column numbers follow the order of the SELECT above, so a change to one needs the same
    // change to the other.
    sql_column_guid(row, 0, r->file_guid);
    sql_column_text(row, 1, r->subject, sizeof r->subject);
    sql_column_text(row, 2, r->recipients, sizeof r->recipients);
    sql_column_text(row, 3, r->body_preview, sizeof r->body_preview);
    r->timestamp = sqlite3_column_int64(row, 4);
  });
}

// Lists the lockers in the order they were consumed, with the id deciding between equal times.
CoreResult pool_list_consumed(const uint8_t guid[MAIL_GUID_SIZE], ConsumedLockerRecord** list_out, int* count_out) {
  sqlite3* db = ombrix_db_handle();
  if (!mail_list_begin(db, list_out, count_out) || !guid) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(
          db, &stmt,
          "SELECT locker_key, pool_type, funded_amount, funded_units, consumed_at FROM ombrix_locker_pool "
          "WHERE file_guid = ? AND status = ? ORDER BY consumed_at ASC, id ASC",
          SqlGuid{guid}) != SQLITE_OK)
    return mail_sql_fail("pool_list_consumed prepare", db);
  // The prepare call bound only the GUID, so the second placeholder is filled here, before the
  // first step.
  sqlite3_bind_int(stmt, 2, 2);  // consumed
  return mail_collect_rows(stmt, 8, list_out, count_out, [](sqlite3_stmt* row, ConsumedLockerRecord* r) {
    sql_column_text(row, 0, r->locker_key, sizeof r->locker_key);
    r->pool_type = sqlite3_column_int(row, 1);
    r->funded_amount = sqlite3_column_int(row, 2);
    const int64_t units = sqlite3_column_int64(row, 3);
    r->funded_units = units < 0 ? 0 : units;
    r->consumed_at = sqlite3_column_int64(row, 4);
  });
}
