/*
 * Reads and updates the payment columns of received tells and records sent payments, with each
 * query running on the shared mail database handle. The reads turn NULL columns into the "unknown"
 * values -1 and 255. The two status updates hold MailDbLock and keep their rule in the WHERE
 * clause: a claimed row is never changed again by either, while a refunded one can still be
 * claimed.
 */
#include "mail/tell_payments.h"

#include <cstdlib>
#include <cstring>

#include "core/sql.h"
#include "mail/mail_db.h"

CoreResult tell_get_payment_status(const uint8_t guid[MAIL_GUID_SIZE], uint8_t locker_out[TELL_LOCKER_CODE_SIZE],
                                   int32_t* status_out) {
  return tell_get_payment_details(guid, locker_out, status_out, nullptr, nullptr);
}

CoreResult tell_get_payment_details(const uint8_t guid[MAIL_GUID_SIZE], uint8_t locker_out[TELL_LOCKER_CODE_SIZE],
                                    int32_t* status_out, int64_t* amount_out, int32_t* purpose_out) {
  // Defaults come before the first check, so a failing call still leaves defined outputs. Status 0
  // is also TELL_PAYMENT_UNCLAIMED, so look at the result code before the status.
  if (locker_out) memset(locker_out, 0, TELL_LOCKER_CODE_SIZE);
  if (status_out) *status_out = 0;
  if (amount_out) *amount_out = -1;
  if (purpose_out) *purpose_out = 255;
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt,
                        "SELECT locker_code, payment_status, payment_amount_units, purpose FROM ombrix_received_tells "
                        "WHERE file_guid = ?",
                        SqlGuid{guid}) != SQLITE_OK)
    return RESULT_ERROR;
  int rc = sqlite3_step(stmt);
  // The first step separates the outcomes: done at once means no row has this GUID, and anything
  // else but a row is a database error.
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (rc != SQLITE_ROW) return RESULT_ERROR;
  if (locker_out) sql_column_guid(stmt, 0, locker_out);
  if (status_out) *status_out = sqlite3_column_int(stmt, 1);
  // SQLite reads NULL as 0, which would pass for a real amount or purpose. The type check keeps
  // the default instead.
  if (amount_out && sqlite3_column_type(stmt, 2) != SQLITE_NULL) *amount_out = sqlite3_column_int64(stmt, 2);
  if (purpose_out && sqlite3_column_type(stmt, 3) != SQLITE_NULL) *purpose_out = sqlite3_column_int(stmt, 3);
  return RESULT_SUCCESS;
}

CoreResult tell_set_payment_refunded(const uint8_t guid[MAIL_GUID_SIZE]) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid) return RESULT_INVALID_PARAM;
  // Declared before the statement, so it is destroyed after it and covers the whole update.
  MailDbLock hold;
  SqlStmt stmt;
  // Testing the status inside the UPDATE makes check and write one step. The cost is that a
  // missing row and a claimed one give the same result.
  if (sql_prepare_bound(db, &stmt,
                        "UPDATE ombrix_received_tells SET payment_status = ? WHERE file_guid = ? AND payment_status != ?",
                        TELL_PAYMENT_REFUNDED, SqlGuid{guid}, TELL_PAYMENT_CLAIMED) != SQLITE_OK)
    return RESULT_ERROR;
  return ombrix_db_change_one_row(db, stmt);
}

CoreResult tell_list_payments(PaymentTellRow** list_out, int* count_out, int limit) {
  if (list_out) *list_out = nullptr;
  if (count_out) *count_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (!db || !list_out || !count_out) return RESULT_INVALID_PARAM;
  if (limit <= 0) limit = 50;
  SqlStmt stmt;
  // The id breaks ties between equal timestamps, so the order is stable from call to call.
  if (sql_prepare_bound(db, &stmt,
                        "SELECT file_guid, sender_sn, sender_denomination, timestamp, purpose, payment_status, "
                        "payment_amount_units FROM ombrix_received_tells WHERE tell_type = 3 "
                        "ORDER BY timestamp DESC, id DESC LIMIT ?",
                        limit) != SQLITE_OK)
    return RESULT_ERROR;
  // Sized for the full limit before the number of rows is known, so a large limit costs memory
  // even for few rows. It comes from calloc because the caller uses free(). With no rows the
  // caller still gets a non-null array to free and a count of 0.
  PaymentTellRow* rows = static_cast<PaymentTellRow*>(calloc((size_t)limit, sizeof(PaymentTellRow)));
  if (rows == nullptr) return RESULT_ERROR;
  int count = 0;
  // The count is tested first, so a full array ends the loop without another step.
  while (count < limit && ombrix_db_step_retry(stmt) == SQLITE_ROW) {
    PaymentTellRow& r = rows[count++];
    sql_column_guid(stmt, 0, r.guid);
    // Read as 64 bits because an unsigned 32-bit value can exceed the range of int.
    r.sender_sn = (uint32_t)sqlite3_column_int64(stmt, 1);
    r.sender_denomination = sqlite3_column_int(stmt, 2);
    r.timestamp = sqlite3_column_int64(stmt, 3);
    r.purpose = sqlite3_column_type(stmt, 4) == SQLITE_NULL ? 255 : sqlite3_column_int(stmt, 4);
    r.status = sqlite3_column_int(stmt, 5);
    r.amount_units = sqlite3_column_type(stmt, 6) == SQLITE_NULL ? -1 : sqlite3_column_int64(stmt, 6);
  }
  *list_out = rows;
  *count_out = count;
  return RESULT_SUCCESS;
}

CoreResult tell_set_payment(const uint8_t guid[MAIL_GUID_SIZE], int64_t amount_units) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid || amount_units < 0) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  // Status and amount change in one statement, so a row is not marked claimed without its amount.
  // Of the two TELL_PAYMENT_CLAIMED arguments the first is the new status and the last the guard.
  // A repeated claim changes nothing and keeps the first amount.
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
  // REPLACE deletes the old row and inserts a new one, so a column not listed here would fall back
  // to its default.
  if (stmt.prepare(db,
                   "INSERT OR REPLACE INTO ombrix_sent_payments (payment_guid, recipient_sn, recipient_denomination, "
                   "amount_units, purpose, locker_key, tell_status, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?)") !=
      SQLITE_OK)
    return RESULT_ERROR;
  // Binds parameters 1 to 5; the rest are numbered by hand below and must be renumbered if a
  // column is added before them.
  sql_bind_row(stmt, SqlGuid{payment_guid}, recipient_sn, recipient_denomination, amount_units, purpose);
  // SQLITE_TRANSIENT makes SQLite copy the key, so the caller's buffer need not outlive the call.
  sqlite3_bind_blob(stmt, 6, locker_key, TELL_LOCKER_CODE_SIZE, SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 7, tell_status);
  sqlite3_bind_int64(stmt, 8, timestamp);
  return sqlite3_step(stmt) == SQLITE_DONE ? RESULT_SUCCESS : RESULT_ERROR;
}
