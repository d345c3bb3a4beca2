#include "mail/tell_payments.h"

#include <cstring>

#include "core/sql.h"
#include "mail/mail_db.h"

CoreResult tell_get_payment_status(const uint8_t guid[MAIL_GUID_SIZE], uint8_t locker_out[TELL_LOCKER_CODE_SIZE],
                                   int32_t* status_out) {
  if (locker_out) memset(locker_out, 0, TELL_LOCKER_CODE_SIZE);
  if (status_out) *status_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt,
                        "SELECT locker_code, payment_status, payment_amount_units, purpose FROM ombrix_received_tells "
                        "WHERE file_guid = ?",
                        SqlGuid{guid}) != SQLITE_OK)
    return RESULT_ERROR;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (rc != SQLITE_ROW) return RESULT_ERROR;
  if (locker_out) sql_column_guid(stmt, 0, locker_out);
  if (status_out) *status_out = sqlite3_column_int(stmt, 1);
  return RESULT_SUCCESS;
}

CoreResult tell_set_payment(const uint8_t guid[MAIL_GUID_SIZE], int64_t amount_units) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid || amount_units < 0) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt,
                        "UPDATE ombrix_received_tells SET payment_status = ?, payment_amount_units = ? "
                        "WHERE file_guid = ? AND payment_status != ?",
                        TELL_PAYMENT_CLAIMED, amount_units, SqlGuid{guid}, TELL_PAYMENT_CLAIMED) != SQLITE_OK)
    return RESULT_ERROR;
  return ombrix_db_change_one_row(db, stmt);
}

CoreResult sent_payment_insert(const uint8_t payment_guid[MAIL_GUID_SIZE], uint32_t recipient_sn,
                               int recipient_denomination, int64_t amount_units, int purpose,
                               const uint8_t locker_key[TELL_LOCKER_CODE_SIZE], int tell_status, int64_t timestamp) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !payment_guid || !locker_key || amount_units < 0) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (stmt.prepare(db,
                   "INSERT OR REPLACE INTO ombrix_sent_payments (payment_guid, recipient_sn, recipient_denomination, "
                   "amount_units, purpose, locker_key, tell_status, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?)") !=
      SQLITE_OK)
    return RESULT_ERROR;
  sql_bind_row(stmt, SqlGuid{payment_guid}, recipient_sn, recipient_denomination, amount_units, purpose);
  sqlite3_bind_blob(stmt, 6, locker_key, TELL_LOCKER_CODE_SIZE, SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 7, tell_status);
  sqlite3_bind_int64(stmt, 8, timestamp);
  return sqlite3_step(stmt) == SQLITE_DONE ? RESULT_SUCCESS : RESULT_ERROR;
}
