/*
 * Reads and writes attachment rows and the queue of pending downloads through SQL on the
 * connection that ombrix_db_handle returns. On the way in a path passes through stored_form, which
 * picks its kind. On the way out read_attachment hands it to attachment_path_from_stored, which
 * makes it absolute again. attachment_replace deletes and then inserts without opening a
 * transaction, so attachment_replace_atomic adds the lock and the savepoint. A queued download is
 * inserted, claimed, then released with a new due time or deleted; the in_flight column, not
 * memory, is what stops a second claim.
 */
#include "mail/attachments.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/sql.h"
#include "mail/mail_db.h"

namespace {

// read_attachment reads these columns by position, 0 to 10, so a change of order here needs the
// same change there. attachment_get appends data_blob and size_bytes after them as columns 11 and
// 12. The CASE reports the blob's length when size_bytes is zero, negative or null, so a list can
// show a size without loading the data.
#define ATTACHMENT_COLUMNS                                                                        \
  "attachment_id, email_id, file_type, name, extension, storage_mode, file_path, path_kind, "     \
  "CASE WHEN size_bytes > 0 THEN size_bytes ELSE COALESCE(length(data_blob), 0) END, comp_algo, " \
  "comp_original_size"

// Start of the last path component equal to Ombrix_Attachments, or null.
const char* attachments_component(const char* path) {
  // Both separators are accepted whatever the platform, since a stored path may come from a
  // Windows installation. For C:\Users\x\ombrix_attachments\m\a.txt the result points at
  // ombrix_attachments\m\a.txt, inside the caller's string.
  const char* found = nullptr;
  size_t name_length = strlen(ATTACHMENT_FOLDER_NAME);
  const char* start = path;
  for (const char* c = path;; c++) {
    if (*c == '/' || *c == '\\' || *c == '\0') {
      // The length test comes first so that a longer name with the same beginning does not match.
      // Case is ignored. A later match overwrites an earlier one, which is how the last component
      // wins.
      if (static_cast<size_t>(c - start) == name_length && strncasecmp(start, ATTACHMENT_FOLDER_NAME, name_length) == 0)
        found = start;
      // The check for the end comes after the comparison, so the final component is compared too.
      if (*c == '\0') break;
      start = c + 1;
    }
  }
  return found;
}

// A record's path in stored form: kind 1 inside the data root, 2 outside.
CoreResult stored_form(const char* path, char* stored, size_t size, int* kind_out) {
  // The path is normalized before it is converted, because normalizing is what decides the kind.
  // kind_out is written only on success, so a caller's default survives a failure.
  char normal[FS_PATH_SIZE];
  int kind = FS_STORED_ABSOLUTE;
  CoreResult rc = fs_normalize_in_data_root(path, normal, sizeof normal, &kind);
  if (rc != RESULT_SUCCESS) return rc;
  rc = fs_path_to_stored(normal, kind, stored, size);
  if (rc != RESULT_SUCCESS) return rc;
  *kind_out = kind;
  return RESULT_SUCCESS;
}

// Reads one row of ATTACHMENT_COLUMNS. False when its path was rejected.
bool read_attachment(sqlite3_stmt* stmt, AttachmentRecord* out, CoreResult* path_result) {
  // Clearing the record leaves data null and data_length 0, so a record read for a list owns no
  // heap memory.
  memset(out, 0, sizeof *out);
  out->attachment_id = sqlite3_column_int64(stmt, 0);
  sql_column_guid(stmt, 1, out->email_id);
  out->file_type = static_cast<uint8_t>(sqlite3_column_int(stmt, 2));
  sql_column_text(stmt, 3, out->name, sizeof out->name);
  sql_column_text(stmt, 4, out->extension, sizeof out->extension);
  out->storage_mode = sqlite3_column_int(stmt, 5);
  out->path_kind = sqlite3_column_int(stmt, 7);
  out->size_bytes = sqlite3_column_int64(stmt, 8);
  out->comp_algo = static_cast<uint8_t>(sqlite3_column_int(stmt, 9));
  out->comp_original_size = sqlite3_column_int64(stmt, 10);
  // The path is read last: when it is rejected, all the other fields are already filled and
  // attachment_list can still log the id and return the row. A null column is treated as an empty
  // path, which is not an error.
  const unsigned char* stored = sqlite3_column_text(stmt, 6);
  CoreResult rc = attachment_path_from_stored(stored ? reinterpret_cast<const char*>(stored) : "", out->path_kind,
                                              out->file_path, sizeof out->file_path);
  if (path_result) *path_result = rc;
  if (rc != RESULT_SUCCESS) {
    out->file_path[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace

CoreResult attachment_path_from_stored(const char* stored, int kind, char* out, size_t size) {
  if (!out || size == 0) return RESULT_INVALID_PARAM;
  out[0] = '\0';
  if (!stored || !stored[0]) return RESULT_SUCCESS;
  CoreResult rc = fs_path_from_stored(stored, kind, out, size);
  // Only a kind-0 path that does not exist on this machine goes on to the search below. Other
  // kinds return the converted path without a check that the file is there.
  if (rc != RESULT_SUCCESS || kind != FS_STORED_VERBATIM || platform_path_exists(out)) return rc;
  const char* component = attachments_component(stored);
  // With no attachments folder in the path there is nothing to map, so out keeps the path as
  // converted, even though no such file exists.
  if (!component) return RESULT_SUCCESS;
  char here[FS_PATH_SIZE];
  // The tail is converted as a data-relative path, so it passes through the same conversion as a
  // kind-1 row. Its result is not checked for existence.
  rc = fs_path_from_stored(component, FS_STORED_DATA_RELATIVE, here, sizeof here);
  if (rc != RESULT_SUCCESS) {
    // out still holds the first conversion here; it is emptied so that a failure never leaves a
    // usable-looking path behind.
    out[0] = '\0';
    return rc;
  }
  str_copy_trunc(out, here, size);
  return RESULT_SUCCESS;
}

// Size and path are checked before the first write, so a record refused for either leaves the old
// row in place. The delete and the insert are separate statements: without a transaction around
// them, a failed insert leaves the message with no row of this type.
CoreResult attachment_replace(const AttachmentRecord* record) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !record) return RESULT_INVALID_PARAM;
  int64_t size = record->size_bytes;
  bool inline_data = record->storage_mode == ATTACHMENT_INLINE && record->data && record->data_length > 0;
  // A size given by the caller wins; only a zero is replaced. Five inline bytes with size_bytes 0
  // are stored with size 5.
  if (size == 0 && inline_data) size = static_cast<int64_t>(record->data_length);
  // sqlite3_bind_blob takes its length as an int, so a longer buffer would not survive the cast
  // below.
  if (inline_data && record->data_length > static_cast<uint64_t>(INT_MAX)) return RESULT_INVALID_PARAM;

  char stored[FS_PATH_SIZE] = "";
  int kind = FS_STORED_VERBATIM;
  if (record->file_path[0]) {
    CoreResult rc = stored_form(record->file_path, stored, sizeof stored, &kind);
    if (rc != RESULT_SUCCESS) return rc;
  }
  // A placeholder is dropped, with RESULT_SUCCESS, when a row of another mode exists for the same
  // message and type. If only a placeholder is there, it is deleted and written again under a new
  // id.
  if (record->storage_mode == ATTACHMENT_NOT_DOWNLOADED) {
    SqlStmt kept;
    if (sql_prepare_bound(db, &kept,
                          "SELECT 1 FROM ombrix_attachments WHERE email_id = ? AND file_type = ? AND storage_mode <> ? "
                          "LIMIT 1",
                          SqlGuid{record->email_id}, record->file_type, ATTACHMENT_NOT_DOWNLOADED) != SQLITE_OK)
      return RESULT_ERROR;
    if (sqlite3_step(kept) == SQLITE_ROW) return RESULT_SUCCESS;  // a placeholder never replaces kept data
  }
  {
    SqlStmt del;
    if (sql_prepare_bound(db, &del, "DELETE FROM ombrix_attachments WHERE email_id = ? AND file_type = ?",
                          SqlGuid{record->email_id}, record->file_type) != SQLITE_OK)
      return mail_sql_fail("attachment_replace prepare", db);
    if (sqlite3_step(del) != SQLITE_DONE) return mail_sql_fail("attachment_replace step", db);
  }
  SqlStmt ins;
  // The call binds the first five parameters; 6 to 11 are bound by index below, so the column list
  // and those numbers must change together.
  if (sql_prepare_bound(
          db, &ins,
          "INSERT INTO ombrix_attachments (email_id, file_type, name, extension, storage_mode, data_blob, "
          "file_path, path_kind, size_bytes, comp_algo, comp_original_size) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          SqlGuid{record->email_id}, record->file_type, record->name, record->extension,
          record->storage_mode) != SQLITE_OK)
    return mail_sql_fail("attachment_insert prepare", db);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer need not outlive the
  // call. Data passed with any other storage mode is not stored.
  if (inline_data)
    sqlite3_bind_blob(ins, 6, record->data, static_cast<int>(record->data_length), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(ins, 6);
  sql_bind_text_or_null(ins, 7, stored);
  sqlite3_bind_int(ins, 8, kind);
  sqlite3_bind_int64(ins, 9, size);
  sqlite3_bind_int(ins, 10, record->comp_algo);
  sqlite3_bind_int64(ins, 11, record->comp_original_size);
  if (sqlite3_step(ins) != SQLITE_DONE) return mail_sql_fail("attachment_insert step", db);
  return RESULT_SUCCESS;
}

CoreResult attachment_replace_atomic(const AttachmentRecord* record) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !record) return RESULT_INVALID_PARAM;
  // The lock is taken before the savepoint and, being declared first, is destroyed last, so it
  // covers the whole transaction up to commit or rollback.
  MailDbLock hold;
  SqlTx tx;
  int rc = ombrix_db_tx_begin(db, &tx, "ombrix_attachment_replace");
  if (rc != SQLITE_OK) return sql_is_busy(rc) ? RESULT_BUSY : RESULT_ERROR;
  CoreResult result = attachment_replace(record);
  // Any failure undoes the delete as well, which brings the old row back. A skipped placeholder
  // counts as success and commits with nothing changed.
  if (result != RESULT_SUCCESS) {
    sql_tx_rollback(db, &tx);
    return result;
  }
  return sql_tx_commit(db, &tx) == SQLITE_OK ? RESULT_SUCCESS : RESULT_ERROR;
}

CoreResult attachment_list(const uint8_t guid[MAIL_GUID_SIZE], AttachmentRecord** list_out, int* count_out) {
  sqlite3* db = ombrix_db_handle();
  // mail_list_begin is the left operand, so it runs even when guid is null.
  if (!mail_list_begin(db, list_out, count_out) || !guid) return RESULT_INVALID_PARAM;
  int64_t total = 0;
  {
    SqlStmt count;
    if (sql_prepare_bound(db, &count, "SELECT COUNT(*) FROM ombrix_attachments WHERE email_id = ?", SqlGuid{guid}) !=
        SQLITE_OK)
      return RESULT_ERROR;
    if (sqlite3_step(count) == SQLITE_ROW) total = sqlite3_column_int64(count, 0);
  }
  if (total <= 0) return RESULT_SUCCESS;
  // The count goes back through an int, so the number of rows read is capped at INT_MAX.
  if (total > INT_MAX) total = INT_MAX;
  auto* list = static_cast<AttachmentRecord*>(calloc(static_cast<size_t>(total), sizeof(AttachmentRecord)));
  if (!list) return RESULT_MEMORY_ERROR;
  SqlStmt stmt;
  if (stmt.prepare(db, "SELECT " ATTACHMENT_COLUMNS " FROM ombrix_attachments WHERE email_id = ? "
                       "ORDER BY attachment_id") != SQLITE_OK) {
    free(list);
    return RESULT_ERROR;
  }
  sql_bind_guid(stmt, 1, guid);
  int count = 0;
  // The bound on count keeps the loop inside the array if rows were added after the COUNT query.
  // If rows went away, count ends up smaller than the allocation.
  while (count < total && sqlite3_step(stmt) == SQLITE_ROW) {
    AttachmentRecord& r = list[count++];
    // A rejected path does not end the list: the row stays in it with an empty file_path.
    if (!read_attachment(stmt, &r, nullptr))
      log_warn(LOG_GEN, "attachment_list rejected persisted path for id %lld", static_cast<long long>(r.attachment_id));
  }
  if (count == 0) {
    free(list);
    return RESULT_SUCCESS;
  }
  *list_out = list;
  *count_out = count;
  return RESULT_SUCCESS;
}

CoreResult attachment_get(int64_t attachment_id, AttachmentRecord* out) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !out || attachment_id <= 0) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt,
                        "SELECT " ATTACHMENT_COLUMNS ", data_blob, size_bytes FROM ombrix_attachments "
                        "WHERE attachment_id = ?",
                        attachment_id) != SQLITE_OK)
    return RESULT_ERROR;
  if (sqlite3_step(stmt) != SQLITE_ROW) return RESULT_NOT_FOUND;
  CoreResult path_result = RESULT_SUCCESS;
  // This return comes before any data is copied, so a rejected path leaves nothing for the caller
  // to free.
  if (!read_attachment(stmt, out, &path_result)) return path_result;
  // The blob pointer belongs to the statement and is valid only until it is stepped, reset or
  // finalized, hence the copy.
  const void* blob = sqlite3_column_blob(stmt, 11);
  int length = sqlite3_column_bytes(stmt, 11);
  if (blob && length > 0) {
    out->data = static_cast<uint8_t*>(malloc(static_cast<size_t>(length)));
    if (out->data) {
      memcpy(out->data, blob, static_cast<size_t>(length));
      out->data_length = static_cast<uint64_t>(length);
    }
  }
  // This replaces the size from the shared columns with the raw one. A non-zero stored size is
  // kept as it is; a zero falls back to the copied length.
  int64_t stored_size = sqlite3_column_int64(stmt, 12);
  out->size_bytes = stored_size != 0 ? stored_size : static_cast<int64_t>(out->data_length);
  return RESULT_SUCCESS;
}

// The UPDATE does not touch data_blob, so inline bytes stay in the row after a switch to a file. A
// null or empty path overwrites the earlier one and sets the kind back to 0.
CoreResult attachment_update_storage(int64_t attachment_id, int32_t storage_mode, const char* path,
                                     int64_t size_bytes) {
  sqlite3* db = ombrix_db_handle();
  if (!db || attachment_id <= 0) return RESULT_INVALID_PARAM;
  char stored[FS_PATH_SIZE] = "";
  int kind = FS_STORED_VERBATIM;
  if (path && path[0]) {
    // The path is converted before the lock is taken, so a rejected one returns without having
    // held it.
    CoreResult rc = stored_form(path, stored, sizeof stored, &kind);
    if (rc != RESULT_SUCCESS) return rc;
  }
  MailDbLock hold;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt,
                        "UPDATE ombrix_attachments SET storage_mode = ?, file_path = ?, path_kind = ?, size_bytes = ? "
                        "WHERE attachment_id = ?",
                        storage_mode, SqlTextOrNull{stored}, kind, size_bytes, attachment_id) != SQLITE_OK)
    return mail_sql_fail("attachment_update_storage prepare", db);
  return ombrix_db_change_one_row(db, stmt, "attachment_update_storage");
}

void attachment_free_data(AttachmentRecord* record) {
  if (record) mail_buffer_free(&record->data, &record->data_length);
}

// The member pointer tells the shared helper which field of each record holds heap data.
void attachment_list_free(AttachmentRecord* list, int count) { mail_list_free(list, count, &AttachmentRecord::data); }

CoreResult pending_attachment_download_insert(int64_t attachment_id, const uint8_t file_guid[MAIL_GUID_SIZE],
                                              uint8_t file_type) {
  sqlite3* db = ombrix_db_handle();
  if (!db || attachment_id <= 0 || !file_guid) return RESULT_INVALID_PARAM;
  // OR IGNORE makes queueing the same attachment twice harmless: the first row keeps its type,
  // retry count and due time, and the call still succeeds.
  return sql_run_bound(
      db,
      "INSERT OR IGNORE INTO ombrix_pending_attachment_downloads (attachment_id, file_guid, file_type, "
      "created_at) VALUES (?, ?, ?, ?)",
      attachment_id, SqlGuid{file_guid}, file_type, mail_now_seconds());
}

CoreResult pending_attachment_download_due_list(PendingAttachmentDownload** list_out, int* count_out) {
  sqlite3* db = ombrix_db_handle();
  if (!mail_list_begin(db, list_out, count_out)) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (stmt.prepare(db,
                   "SELECT attachment_id, file_guid, file_type, created_at,retry_count,next_attempt,in_flight,"
                   "last_error FROM ombrix_pending_attachment_downloads ORDER BY created_at, attachment_id") !=
      SQLITE_OK)
    return RESULT_ERROR;
  PendingAttachmentDownload* list = nullptr;
  int count = 0, capacity = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // One GUID of the wrong length fails the whole call rather than being skipped.
    if (sqlite3_column_bytes(stmt, 1) != MAIL_GUID_SIZE) {
      free(list);
      return RESULT_ERROR;
    }
    if (count == capacity && !mail_array_grow(&list, &capacity, 8)) {
      free(list);
      return RESULT_MEMORY_ERROR;
    }
    PendingAttachmentDownload& p = list[count++];
    memset(&p, 0, sizeof p);
    p.attachment_id = sqlite3_column_int64(stmt, 0);
    sql_column_guid(stmt, 1, p.file_guid);
    p.file_type = static_cast<uint8_t>(sqlite3_column_int(stmt, 2));
    p.created_at = sqlite3_column_int64(stmt, 3);
    p.retry_count = sqlite3_column_int(stmt, 4);
    p.next_attempt = sqlite3_column_int64(stmt, 5);
    p.in_flight = sqlite3_column_int(stmt, 6) != 0;
    sql_column_text(stmt, 7, p.last_error, sizeof p.last_error);
  }
  // The loop stops on any code but SQLITE_ROW, and only SQLITE_DONE means the list is complete;
  // otherwise the partial list is freed. An empty queue gives a null list, count 0 and success.
  if (rc != SQLITE_DONE) {
    free(list);
    return RESULT_ERROR;
  }
  *list_out = list;
  *count_out = count;
  return RESULT_SUCCESS;
}

// The WHERE clause tests and the SET takes the row in one UPDATE, so two callers cannot both claim
// it. At now = 1000 either form sets next_attempt to 1030. The scheduled form adds 1 to the retry
// count; the manual form ignores the due time and the limit and clears the last error.
CoreResult pending_attachment_download_claim(int64_t attachment_id, bool scheduled, int64_t now) {
  sqlite3* db = ombrix_db_handle();
  if (!db || attachment_id <= 0 || now < 0) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  const char* sql =
      scheduled ? "UPDATE ombrix_pending_attachment_downloads SET in_flight=1,retry_count=retry_count+1,"
                  "next_attempt=?1+30 WHERE attachment_id=?2 AND in_flight=0 AND retry_count<8 AND next_attempt<=?1"
                : "UPDATE ombrix_pending_attachment_downloads SET in_flight=1,retry_count=1,next_attempt=?1+30,"
                  "last_error='' WHERE attachment_id=?2 AND in_flight=0";
  if (stmt.prepare(db, sql) != SQLITE_OK) return RESULT_ERROR;
  sql_bind_row(stmt, now, attachment_id);
  if (sqlite3_step(stmt) != SQLITE_DONE) return RESULT_ERROR;
  // sqlite3_changes reports the last change on the connection, so the lock must span the step and
  // this call. An id that is not queued also gives RESULT_BUSY.
  return sqlite3_changes(db) == 1 ? RESULT_SUCCESS : RESULT_BUSY;
}

CoreResult pending_attachment_download_release(int64_t attachment_id, int64_t now, const char* error) {
  sqlite3* db = ombrix_db_handle();
  if (!db || attachment_id <= 0 || now < 0) return RESULT_INVALID_PARAM;
  // Retry count 1 waits 30 s, 4 waits 30 x 8 = 240 s, and 8 gives 30 x 128 = 3840 s, cut to 3600.
  // The inner MIN and MAX keep the shift between 0 and 7. A row that is not in flight is left
  // alone, and the call still succeeds.
  return sql_run_bound(db,
                       "UPDATE ombrix_pending_attachment_downloads SET in_flight=0,"
                       "next_attempt=?+MIN(3600,30*(1 << MIN(7,MAX(0,retry_count-1)))),last_error=? "
                       "WHERE attachment_id=? AND in_flight=1",
                       now, error, attachment_id);
}

CoreResult pending_attachment_download_delete(int64_t attachment_id) {
  sqlite3* db = ombrix_db_handle();
  if (!db || attachment_id <= 0) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt, "DELETE FROM ombrix_pending_attachment_downloads WHERE attachment_id = ?",
                        attachment_id) != SQLITE_OK)
    return RESULT_ERROR;
  return ombrix_db_change_one_row(db, stmt);
}

CoreResult pending_attachment_download_cleanup(int* removed_out) {
  // Set before the database check, so the caller reads 0 even when the database is closed.
  if (removed_out) *removed_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  // attachment_replace gives a rewritten attachment a new id, so a queued download can lose its
  // attachment even while the message still exists.
  if (!mail_run_counted(db,
                        "DELETE FROM ombrix_pending_attachment_downloads WHERE NOT EXISTS "
                        "(SELECT 1 FROM ombrix_attachments a WHERE a.attachment_id = "
                        "ombrix_pending_attachment_downloads.attachment_id)",
                        removed_out))
    return mail_sql_fail("pending attachment orphan cleanup", db);
  return RESULT_SUCCESS;
}
