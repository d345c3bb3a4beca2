/*
 * Stores drafts as rows of ombrix_emails in the Drafts folder, repairs drafts left by stopped
 * sends, and keeps journals of wallet exports. The edit functions check the folder with
 * draft_exists before they write, and draft_update_full joins them in one transaction. The repair
 * lists the drafts without a received time, makes the document and attachment files of each, and
 * sets that time last, which takes the draft off the list. A journal and its coins are written in
 * one transaction and read back as an array of entries that own their coins.
 */
#include "mail/drafts.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/sql.h"
#include "kwix/kwix_compose.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_meta.h"
#include "kwix/kwix_store.h"
#include "mail/mail_db.h"
#include "mail/sent_archive.h"

namespace {

// 0 when the draft exists, 11 when not, 1 when the check cannot run.
CoreResult draft_exists(sqlite3* db, const uint8_t guid[MAIL_GUID_SIZE]) {
  SqlStmt stmt;
  // The folder is part of the match, so an email that exists in another folder counts as not found
  // and the draft functions leave it alone.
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
  // The caller's record is const, so folder and read flag are forced on a shallow copy; the body
  // still belongs to the caller.
  EmailRecord copy = *record;
  copy.folder = MAIL_FOLDER_DRAFTS;
  copy.is_read = true;
  return email_insert(&copy);
}

CoreResult drafts_list(int limit, int offset, EmailRecord** list_out, int* count_out, int* total_out) {
  sqlite3* db = ombrix_db_handle();
  // The folder 2 in the count has to agree with MAIL_FOLDER_DRAFTS in the query below, or total
  // and page would describe different rows. limit and offset go in by address, so they are bound
  // only after this call.
  if (!mail_page_begin(db, list_out, count_out, total_out, &limit, &offset, DRAFT_LIST_MAX,
                       "SELECT COUNT(*) FROM ombrix_emails WHERE folder = 2 AND is_trashed = 0"))
    return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt,
                        "SELECT " EMAIL_COLUMNS " FROM ombrix_emails WHERE folder = ? AND is_trashed = 0 "
                        "ORDER BY sent_timestamp DESC LIMIT ? OFFSET ?",
                        MAIL_FOLDER_DRAFTS, limit, offset) != SQLITE_OK)
    return mail_sql_fail("drafts_list prepare", db);
  // The array is allocated before the first row, so an empty page still hands over a list, with
  // count 0, that the caller frees.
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

// A null subject or body leaves that column alone, while a non-null body with length 0 empties it.
// sent_timestamp is set in either case, so even a call with both null moves the draft up in
// drafts_list.
CoreResult draft_update(const uint8_t guid[MAIL_GUID_SIZE], const char* subject, const char* body,
                        uint64_t body_length) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid) return RESULT_INVALID_PARAM;
  if (body && body_length > static_cast<uint64_t>(INT_MAX)) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  CoreResult exists = draft_exists(db, guid);
  if (exists != RESULT_SUCCESS) return exists;
  SqlStmt stmt;
  // Binds the first four parameters: time, subject flag, subject, body flag. Parameters 5 to 7
  // follow by hand because the body goes in by length and needs no terminator.
  if (sql_prepare_bound(
          db, &stmt,
          "UPDATE ombrix_emails SET sent_timestamp = ?, subject = CASE WHEN ? = 1 THEN ? ELSE subject END, "
          "body = CASE WHEN ? = 1 THEN ? ELSE body END WHERE email_id = ? AND folder = ?",
          mail_now_seconds(), subject ? 1 : 0, subject, body ? 1 : 0) != SQLITE_OK)
    return RESULT_ERROR;
  // SQLITE_TRANSIENT makes SQLite copy the body. The empty text of the other branch is not stored,
  // as the flag in parameter 4 is then 0.
  if (body)
    sqlite3_bind_text(stmt, 5, body, static_cast<int>(body_length), SQLITE_TRANSIENT);
  else
    sqlite3_bind_text(stmt, 5, "", 0, SQLITE_STATIC);
  sql_bind_guid(stmt, 6, guid);
  sqlite3_bind_int(stmt, 7, MAIL_FOLDER_DRAFTS);
  return ombrix_db_change_one_row(db, stmt);
}

// Replaces the whole participant list: the old rows go first, then the entries are written in
// order. A null list just clears it. No transaction is opened here; draft_update_full supplies one
// when the change has to be all or nothing.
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

// Null participants or attachments mean keep what is stored, unlike in draft_set_contacts, where
// null clears the list. To remove them all, pass a non-null pointer with count 0.
CoreResult draft_update_full(const uint8_t guid[MAIL_GUID_SIZE], const char* subject, const char* body,
                             uint64_t body_length, const EmailContactEntry* participants, int participant_count,
                             const AttachmentRecord* attachments, int attachment_count) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid) return RESULT_INVALID_PARAM;
  if (participant_count < 0 || participant_count > EMAIL_MAX_CONTACTS) return RESULT_INVALID_PARAM;
  if (attachment_count < 0 || attachment_count > DRAFT_MAX_ATTACHMENTS) return RESULT_INVALID_PARAM;
  // draft_update and draft_set_contacts lock again on this thread, so MailDbLock has to stay
  // recursive.
  MailDbLock hold;
  SqlTx tx;
  if (ombrix_db_tx_begin(db, &tx, "draft_update_full") != SQLITE_OK) return RESULT_ERROR;
  // Runs first, so a missing draft yields RESULT_NOT_FOUND before contacts or attachments are
  // touched.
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
    // The first failure ends the loop, and the rollback below then brings the deleted rows back.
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

// ---------------------------------------------------------------------------
// Drafts of stopped sends

namespace {

constexpr uint8_t kFirstAttachmentType = 10;  // attachment n has file type 10 + n (on disk)
constexpr size_t kDocumentArenaBytes = 64 * 1024;

// Whether the stored document is one Compose can load: a version-1 document
// whose styles and text read.
bool document_editable(const char* path) {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  // An unreadable file counts as not editable, which makes stopped_draft_repair write a new
  // document.
  if (!compose_file_read(path, &bytes, &length)) return false;
  KwixArena arena;
  bool editable = false;
  if (kwix_arena_init(&arena, kDocumentArenaBytes) == KWIX_OK) {
    KwixDocument doc;
    uint8_t version = 0;
    int32_t present = 0;
    // version has a meaning only when present is set, hence the order. doc is read before
    // kwix_arena_free, since it was decoded into that arena.
    editable = kwix_decode(bytes, length, nullptr, &doc, &arena) == KWIX_OK &&
               kwix_meta_version(&doc.meta, &version, &present) == KWIX_OK && present && version == 1 &&
               doc.styles_parsed && doc.text_parsed;
    kwix_arena_free(&arena);
  }
  free(bytes);
  return editable;
}

struct StoppedDraftRow {
  uint8_t guid[MAIL_GUID_SIZE];
  std::string subject, body;
};

// The drafts the earlier stopped-send writer left: they alone have no list
// time (every other writer sets it).
bool stopped_drafts_list(std::vector<StoppedDraftRow>* out) {
  sqlite3* db = ombrix_db_handle();
  if (!db) return false;
  MailDbLock hold;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt,
                        "SELECT email_id, subject, body FROM ombrix_emails WHERE folder = ? AND "
                        "received_timestamp = 0",
                        MAIL_FOLDER_DRAFTS) != SQLITE_OK)
    return false;
  int rc;
  // Rows are gathered in memory and repaired after this statement and the lock are gone, so the
  // repair's own updates cannot disturb the query.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    StoppedDraftRow row{};
    if (sqlite3_column_bytes(stmt, 0) != MAIL_GUID_SIZE) continue;
    memcpy(row.guid, sqlite3_column_blob(stmt, 0), MAIL_GUID_SIZE);
    const unsigned char* subject = sqlite3_column_text(stmt, 1);
    const unsigned char* body = sqlite3_column_text(stmt, 2);
    row.subject = subject ? reinterpret_cast<const char*>(subject) : "";
    // The byte count keeps a body with zero bytes whole; it is asked for after
    // sqlite3_column_text, whose conversion could change it.
    row.body = body ? std::string(reinterpret_cast<const char*>(body), size_t(sqlite3_column_bytes(stmt, 2))) : "";
    out->push_back(row);
  }
  // A step error gives false, and the caller then repairs nothing from the partial list.
  return rc == SQLITE_DONE;
}

// The attachments a stopped send's draft named by the send's snapshots
// ("<data>/Ombrix_Sent/<send>/snapshots/<random>/file-<name>") get files of
// their own under their names.
CoreResult stopped_attachments_repair(const uint8_t guid[MAIL_GUID_SIZE]) {
  AttachmentRecord* rows = nullptr;
  int count = 0;
  CoreResult rc = attachment_list(guid, &rows, &count);
  const size_t prefix = strlen(SENT_SNAPSHOT_PREFIX);
  for (int i = 0; rc == RESULT_SUCCESS && i < count; i++) {
    const AttachmentRecord& old = rows[i];
    const char* base = fs_basename(old.file_path);
    // All three marks are needed: the prefix on the file name, the archive folder in the path and
    // an attachment's file type. A file whose own name starts with that prefix is thus left alone
    // outside the archive.
    if (strncmp(base, SENT_SNAPSHOT_PREFIX, prefix) != 0 || !strstr(old.file_path, "/" SENT_ARCHIVE_FOLDER "/") ||
        old.file_type < kFirstAttachmentType)
      continue;
    AttachmentRecord row;
    // Type 12 with file-plan.txt gives n = 2 and the name plan.txt; staging turns n back into type
    // 12, so the new row has the same file type as the old one.
    rc = draft_attachment_stage(guid, old.file_type - kFirstAttachmentType, old.file_path, base + prefix, &row);
    if (rc == RESULT_SUCCESS) rc = attachment_replace_atomic(&row);
  }
  attachment_list_free(rows, count);
  return rc;
}

CoreResult stopped_draft_repair(const StoppedDraftRow& draft) {
  char document[ATTACHMENT_PATH_SIZE];
  if (kwix_document_path(draft.guid, document, sizeof document) != 1) return RESULT_FILE_ERROR;
  CoreResult rc = RESULT_SUCCESS;
  // A document Compose can load is kept with its styles; only otherwise is a plain one made from
  // the stored subject and body.
  if (!document_editable(document)) rc = draft_document_store_plain(draft.guid, draft.subject.c_str(), draft.body.c_str());
  if (rc == RESULT_SUCCESS) rc = stopped_attachments_repair(draft.guid);
  if (rc != RESULT_SUCCESS) return rc;
  // Last, so that a draft whose files could not be made is tried again.
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  // A sent time of 500 becomes the received time 500, and a sent time of 0 gives the current time.
  // The last condition leaves alone a draft that got a time meanwhile, and zero rows changed still
  // counts as success.
  if (sql_prepare_bound(db, &stmt,
                        "UPDATE ombrix_emails SET received_timestamp = CASE WHEN sent_timestamp > 0 THEN "
                        "sent_timestamp ELSE ? END WHERE email_id = ? AND folder = ? AND received_timestamp = 0",
                        mail_now_seconds(), SqlGuid{draft.guid}, MAIL_FOLDER_DRAFTS) != SQLITE_OK)
    return RESULT_ERROR;
  return sqlite3_step(stmt) == SQLITE_DONE ? RESULT_SUCCESS : RESULT_ERROR;
}

}  // namespace

CoreResult draft_document_store_plain(const uint8_t guid[MAIL_GUID_SIZE], const char* subject, const char* body) {
  if (!guid || !subject || !body) return RESULT_INVALID_PARAM;
  // Plain text, as a new Compose form starts.
  std::unique_ptr<ComposeStyles> styles(new (std::nothrow) ComposeStyles());
  if (!styles) return RESULT_MEMORY_ERROR;
  compose_styles_init(styles.get());
  styles->body_format = KWIX_BODY_PLAIN;
  uint8_t* bytes = nullptr;
  size_t length = 0;
  char message[256];
  // The compose and document calls answer 1 for success, so their results cannot be compared with
  // RESULT_SUCCESS.
  if (compose_build_kwix(subject, body, styles.get(), &bytes, &length, message, sizeof message) != 1) {
    free(bytes);
    log_warn(LOG_GEN, "draft_document_store_plain: %s", message);
    return RESULT_FILE_ERROR;
  }
  const int stored = kwix_document_save(guid, bytes, length);
  free(bytes);
  return stored == 1 ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

CoreResult draft_attachment_stage(const uint8_t guid[MAIL_GUID_SIZE], int n, const char* source, const char* name,
                                  AttachmentRecord* row) {
  // Cleared before the checks, so a refused or failed call leaves no old data in the row.
  if (row) memset(row, 0, sizeof *row);
  // name becomes one path component under the draft's folder, so separators, . and .. are refused,
  // as is a name too long for the row.
  if (!guid || !source || !name || !row || n < 0 || n >= DRAFT_MAX_ATTACHMENTS || !name[0] ||
      strchr(name, '/') || strchr(name, '\\') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
      strlen(name) >= sizeof row->name)
    return RESULT_INVALID_PARAM;
  char document[ATTACHMENT_PATH_SIZE], folder[ATTACHMENT_PATH_SIZE], target[ATTACHMENT_PATH_SIZE];
  if (kwix_document_path(guid, document, sizeof document) != 1) return RESULT_FILE_ERROR;
  // With document D, n = 2 and name plan.txt the target is D.attach-2/plan.txt. The folder per n
  // lets two attachments share a name.
  const int f = snprintf(folder, sizeof folder, "%s.attach-%d", document, n);
  const int t = snprintf(target, sizeof target, "%s/%s", folder, name);
  // snprintf returns the length it wanted, so a value at or over the size means a cut path.
  if (f <= 0 || size_t(f) >= sizeof folder || t <= 0 || size_t(t) >= sizeof target) return RESULT_INVALID_PARAM;
  uint64_t size = 0, have = 0;
  if (!fs_file_size(source, &size) || file_io_make_dir(folder, true) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  // A target of the same size is taken as the result of an earlier run, which lets a repeated
  // repair succeed; only sizes are compared. A target of another size is not overwritten: link
  // fails with EEXIST and the call gives RESULT_FILE_ERROR.
  if (!fs_file_size(target, &have) || have != size) {
    // A link costs nothing whatever the size; another file system gets a copy.
    if (link(source, target) != 0) {
      bool existed = false;
      if (errno == EEXIST || fs_copy_file_noreplace(source, target, &existed) != RESULT_SUCCESS || existed)
        return RESULT_FILE_ERROR;
    }
    // The directory entry has to reach the disk before the caller stores a row naming this path.
    if (fs_fsync_parents(target) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  }
  memcpy(row->email_id, guid, MAIL_GUID_SIZE);
  row->file_type = uint8_t(kFirstAttachmentType + n);
  snprintf(row->name, sizeof row->name, "%s", name);
  row->storage_mode = ATTACHMENT_FILE;
  snprintf(row->file_path, sizeof row->file_path, "%s", target);
  row->size_bytes = int64_t(size);
  return RESULT_SUCCESS;
}

void drafts_repair_stopped() {
  std::vector<StoppedDraftRow> drafts;
  if (!stopped_drafts_list(&drafts)) {
    log_warn(LOG_GEN, "drafts_repair_stopped: the drafts could not be listed");
    return;
  }
  // One failure does not stop the rest. A draft that failed before its time was set is listed
  // again on the next run.
  for (const StoppedDraftRow& draft : drafts) {
    const CoreResult rc = stopped_draft_repair(draft);
    if (rc != RESULT_SUCCESS) log_warn(LOG_GEN, "drafts_repair_stopped: a draft stays as it was (%d)", int(rc));
  }
}

CoreResult wallet_export_journal_insert(const char* locker_code, const WalletExportCoin* coins, int count,
                                        int64_t* id_out) {
  return wallet_export_journal_insert_state(locker_code, coins, count, WALLET_EXPORT_STATE_EXPORT, id_out);
}

CoreResult wallet_export_journal_insert_state(const char* locker_code, const WalletExportCoin* coins, int count,
                                              int32_t state, int64_t* id_out) {
  // Cleared first and set after the commit, so a nonzero id stands for a stored journal.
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
      // Read at once, because the coin inserts below change the connection's last row id.
      id = sqlite3_last_insert_rowid(db);
    }
  }
  if (ok) {
    SqlStmt stmt;
    ok = stmt.prepare(db,
                      "INSERT INTO ombrix_wallet_export_journal_coins (journal_id, serial_number, denomination, "
                      "ordinal) VALUES (?, ?, ?, ?)") == SQLITE_OK;
    for (int i = 0; ok && i < count; i++) {
      // SQLite refuses new bindings on a stepped statement until it is reset. The index i is
      // stored as ordinal, so listing returns the coins in the given order.
      sqlite3_reset(stmt);
      sql_bind_row(stmt, id, coins[i].serial_number, coins[i].denomination, i);
      ok = sqlite3_step(stmt) == SQLITE_DONE;
    }
  }
  // A failed commit also comes here, so the rollback closes the transaction on both paths.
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
    // The entry is counted before its coins are read, so wallet_export_journal_list_free also
    // reaches the coins of an entry that failed halfway. The reference is valid until the next
    // growth, which may move the array.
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
  // All or nothing: a partial list is freed with its coins, and the outputs stay as
  // mail_list_begin left them.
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
  // Each entry owns its coins array, so count has to be the one that came with the list.
  mail_list_free(list, count, &WalletExportJournal::coins);
}
