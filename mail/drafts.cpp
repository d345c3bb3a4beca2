#include "mail/drafts.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/sql.h"
#include "mail/mail_db.h"

namespace {

// 0 when the draft exists, 11 when not, 1 when the check cannot run.
CoreResult draft_exists(sqlite3* db, const uint8_t guid[MAIL_GUID_SIZE]) {
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt, "SELECT 1 FROM ombrix_emails WHERE email_id = ? AND folder = ?", SqlGuid{guid},
                        MAIL_FOLDER_DRAFTS) != SQLITE_OK)
    return RESULT_ERROR;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return RESULT_SUCCESS;
  return rc == SQLITE_DONE ? RESULT_NOT_FOUND : RESULT_ERROR;
}

}  // namespace

CoreResult draft_insert(const EmailRecord* record) {
  if (!record) return RESULT_INVALID_PARAM;
  EmailRecord copy = *record;
  copy.folder = MAIL_FOLDER_DRAFTS;
  copy.is_read = true;
  return email_insert(&copy);
}

CoreResult drafts_list(int limit, int offset, EmailRecord** list_out, int* count_out, int* total_out) {
  sqlite3* db = ombrix_db_handle();
  if (!mail_page_begin(db, list_out, count_out, total_out, &limit, &offset, DRAFT_LIST_MAX,
                       "SELECT COUNT(*) FROM ombrix_emails WHERE folder = 2 AND is_trashed = 0"))
    return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt,
                        "SELECT " EMAIL_COLUMNS " FROM ombrix_emails WHERE folder = ? AND is_trashed = 0 "
                        "ORDER BY sent_timestamp DESC LIMIT ? OFFSET ?",
                        MAIL_FOLDER_DRAFTS, limit, offset) != SQLITE_OK)
    return mail_sql_fail("drafts_list prepare", db);
  int capacity = 32, count = 0;
  auto* list = static_cast<EmailRecord*>(calloc(static_cast<size_t>(capacity), sizeof(EmailRecord)));
  if (!list) return RESULT_ERROR;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (count == capacity && !mail_array_grow(&list, &capacity, capacity)) break;
    email_read_row(stmt, &list[count++], false);
  }
  email_read_participants(db, list, count);
  *list_out = list;
  *count_out = count;
  return RESULT_SUCCESS;
}

CoreResult draft_update(const uint8_t guid[MAIL_GUID_SIZE], const char* subject, const char* body,
                        uint64_t body_length) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid) return RESULT_INVALID_PARAM;
  if (body && body_length > static_cast<uint64_t>(INT_MAX)) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  CoreResult exists = draft_exists(db, guid);
  if (exists != RESULT_SUCCESS) return exists;
  SqlStmt stmt;
  if (sql_prepare_bound(
          db, &stmt,
          "UPDATE ombrix_emails SET sent_timestamp = ?, subject = CASE WHEN ? = 1 THEN ? ELSE subject END, "
          "body = CASE WHEN ? = 1 THEN ? ELSE body END WHERE email_id = ? AND folder = ?",
          mail_now_seconds(), subject ? 1 : 0, subject, body ? 1 : 0) != SQLITE_OK)
    return RESULT_ERROR;
  if (body)
    sqlite3_bind_text(stmt, 5, body, static_cast<int>(body_length), SQLITE_TRANSIENT);
  else
    sqlite3_bind_text(stmt, 5, "", 0, SQLITE_STATIC);
  sql_bind_guid(stmt, 6, guid);
  sqlite3_bind_int(stmt, 7, MAIL_FOLDER_DRAFTS);
  return ombrix_db_change_one_row(db, stmt);
}

CoreResult draft_set_contacts(const uint8_t guid[MAIL_GUID_SIZE], const EmailContactEntry* participants, int count) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  CoreResult exists = draft_exists(db, guid);
  if (exists != RESULT_SUCCESS) return exists;
  {
    SqlStmt del;
    if (del.prepare(db, "DELETE FROM ombrix_email_contacts WHERE email_id = ?") != SQLITE_OK) return RESULT_ERROR;
    sql_bind_guid(del, 1, guid);
    if (sqlite3_step(del) != SQLITE_DONE) return RESULT_ERROR;
  }
  if (!participants) return RESULT_SUCCESS;
  for (int i = 0; i < count; i++) {
    const EmailContactEntry& p = participants[i];
    if (email_contact_write(db, guid, p.serial_number, p.user_type, p.denomination) != SQLITE_DONE) return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

CoreResult draft_update_full(const uint8_t guid[MAIL_GUID_SIZE], const char* subject, const char* body,
                             uint64_t body_length, const EmailContactEntry* participants, int participant_count,
                             const AttachmentRecord* attachments, int attachment_count) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid) return RESULT_INVALID_PARAM;
  if (participant_count < 0 || participant_count > EMAIL_MAX_CONTACTS) return RESULT_INVALID_PARAM;
  if (attachment_count < 0 || attachment_count > DRAFT_MAX_ATTACHMENTS) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlTx tx;
  if (ombrix_db_tx_begin(db, &tx, "draft_update_full") != SQLITE_OK) return RESULT_ERROR;
  CoreResult result = draft_update(guid, subject, body, body_length);
  if (result == RESULT_SUCCESS && participants) result = draft_set_contacts(guid, participants, participant_count);
  if (result == RESULT_SUCCESS && attachments) {
    SqlStmt del;
    if (del.prepare(db, "DELETE FROM ombrix_attachments WHERE email_id=?") != SQLITE_OK) {
      result = RESULT_ERROR;
    } else {
      sql_bind_guid(del, 1, guid);
      if (sqlite3_step(del) != SQLITE_DONE) result = RESULT_ERROR;
    }
    for (int i = 0; result == RESULT_SUCCESS && i < attachment_count; i++) {
      AttachmentRecord copy = attachments[i];
      memcpy(copy.email_id, guid, MAIL_GUID_SIZE);  // the draft's own rows only
      result = attachment_replace_atomic(&copy);
    }
  }
  if (result != RESULT_SUCCESS) {
    sql_tx_rollback(db, &tx);
    return result;
  }
  return sql_tx_commit(db, &tx) == SQLITE_OK ? RESULT_SUCCESS : RESULT_ERROR;
}

CoreResult draft_delete(const uint8_t guid[MAIL_GUID_SIZE]) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  CoreResult exists = draft_exists(db, guid);
  if (exists != RESULT_SUCCESS) return exists;
  return email_delete(guid);
}

CoreResult wallet_export_journal_insert(const char* locker_code, const WalletExportCoin* coins, int count,
                                        int64_t* id_out) {
  return wallet_export_journal_insert_state(locker_code, coins, count, WALLET_EXPORT_STATE_EXPORT, id_out);
}

CoreResult wallet_export_journal_insert_state(const char* locker_code, const WalletExportCoin* coins, int count,
                                              int32_t state, int64_t* id_out) {
  if (id_out) *id_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (!db || !locker_code || !locker_code[0] || strlen(locker_code) >= WALLET_EXPORT_LOCKER_SIZE || !coins ||
      count <= 0)
    return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlTx tx;
  if (ombrix_db_tx_begin(db, &tx, "wallet_export_journal") != SQLITE_OK) return RESULT_ERROR;
  int64_t id = 0;
  bool ok;
  {
    SqlStmt stmt;
    ok = stmt.prepare(db,
                      "INSERT INTO ombrix_wallet_export_journals (locker_code, state, created_at) VALUES (?, ?, ?)") ==
         SQLITE_OK;
    if (ok) {
      sql_bind_row(stmt, locker_code, state, mail_now_seconds());
      ok = sqlite3_step(stmt) == SQLITE_DONE;
      id = sqlite3_last_insert_rowid(db);
    }
  }
  if (ok) {
    SqlStmt stmt;
    ok = stmt.prepare(db,
                      "INSERT INTO ombrix_wallet_export_journal_coins (journal_id, serial_number, denomination, "
                      "ordinal) VALUES (?, ?, ?, ?)") == SQLITE_OK;
    for (int i = 0; ok && i < count; i++) {
      sqlite3_reset(stmt);
      sql_bind_row(stmt, id, coins[i].serial_number, coins[i].denomination, i);
      ok = sqlite3_step(stmt) == SQLITE_DONE;
    }
  }
  if (!ok || sql_tx_commit(db, &tx) != SQLITE_OK) {
    sql_tx_rollback(db, &tx);
    return RESULT_ERROR;
  }
  if (id_out) *id_out = id;
  return RESULT_SUCCESS;
}

CoreResult wallet_export_journal_list(WalletExportJournal** list_out, int* count_out) {
  sqlite3* db = ombrix_db_handle();
  if (!mail_list_begin(db, list_out, count_out)) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  if (stmt.prepare(db,
                   "SELECT id, locker_code, state, created_at FROM ombrix_wallet_export_journals "
                   "ORDER BY created_at, id") != SQLITE_OK)
    return RESULT_ERROR;
  SqlStmt coins;
  if (coins.prepare(db,
                    "SELECT serial_number, denomination FROM ombrix_wallet_export_journal_coins "
                    "WHERE journal_id = ? ORDER BY ordinal") != SQLITE_OK)
    return RESULT_ERROR;
  WalletExportJournal* list = nullptr;
  int count = 0, capacity = 0;
  CoreResult result = RESULT_SUCCESS;
  int rc;
  while (result == RESULT_SUCCESS && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (count == capacity && !mail_array_grow(&list, &capacity, 8)) {
      result = RESULT_MEMORY_ERROR;
      break;
    }
    WalletExportJournal& j = list[count++];
    memset(&j, 0, sizeof j);
    j.id = sqlite3_column_int64(stmt, 0);
    sql_column_text(stmt, 1, j.locker_code, sizeof j.locker_code);
    j.state = sqlite3_column_int(stmt, 2);
    j.created_at = sqlite3_column_int64(stmt, 3);
    sqlite3_reset(coins);
    sqlite3_bind_int64(coins, 1, j.id);
    int coin_capacity = 0;
    int crc;
    while ((crc = sqlite3_step(coins)) == SQLITE_ROW) {
      if (j.coin_count == coin_capacity && !mail_array_grow(&j.coins, &coin_capacity, 8)) {
        result = RESULT_MEMORY_ERROR;
        break;
      }
      j.coins[j.coin_count].serial_number = static_cast<uint32_t>(sqlite3_column_int64(coins, 0));
      j.coins[j.coin_count].denomination = static_cast<uint8_t>(sqlite3_column_int(coins, 1));
      j.coin_count++;
    }
    if (result == RESULT_SUCCESS && crc != SQLITE_DONE) result = RESULT_ERROR;
  }
  if (result == RESULT_SUCCESS && rc != SQLITE_DONE) result = RESULT_ERROR;
  if (result != RESULT_SUCCESS) {
    wallet_export_journal_list_free(list, count);
    return result;
  }
  if (count == 0) {
    free(list);
    return RESULT_SUCCESS;
  }
  *list_out = list;
  *count_out = count;
  return RESULT_SUCCESS;
}

CoreResult wallet_export_journal_delete(int64_t id) {
  sqlite3* db = ombrix_db_handle();
  if (!db || id <= 0) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  if (stmt.prepare(db, "DELETE FROM ombrix_wallet_export_journals WHERE id = ?") != SQLITE_OK) return RESULT_ERROR;
  sqlite3_bind_int64(stmt, 1, id);
  return ombrix_db_change_one_row(db, stmt);
}

void wallet_export_journal_list_free(WalletExportJournal* list, int count) {
  mail_list_free(list, count, &WalletExportJournal::coins);
}
