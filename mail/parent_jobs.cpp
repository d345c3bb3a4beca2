/*
 * Stores parent send jobs as database rows plus numbered write-once checkpoints, and answers
 * questions about them by combining job rows, checkpoint slots and send state records. Writing a
 * checkpoint hashes the payload, inserts it if the slot is free and the job is open, and otherwise
 * compares what is stored; reading hashes the payload again before copying it out. The lists start
 * from the open jobs and are narrowed in place by state and outcome. Creating a job and converting
 * a send to a draft each run in one transaction unit that is rolled back on failure. Functions
 * nest freely under the recursive database lock.
 */
#include "mail/parent_jobs.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/crypto.h"
#include "core/log.h"
#include "core/sql.h"
#include "mail/checkpoint_payload.h"
#include "mail/drafts.h"
#include "mail/funding_intents.h"
#include "mail/mail_db.h"

namespace {

enum { kShaSize = 32 };

#ifdef OMBRIX_FAILPOINTS
// One-shot switch shared by both draft conversions; it stays armed until an attachment row is
// about to be written, so a draft without attachments does not use it up.
bool g_fail_next_draft_attachment = false;
#endif

// An all-zero GUID counts as missing, like a null pointer; one non-zero byte is enough to pass.
bool guid_nonzero(const uint8_t* guid) {
  if (!guid) return false;
  for (int i = 0; i < MAIL_GUID_SIZE; i++)
    if (guid[i]) return true;
  return false;
}

// A stored payload is sound when it is 1 to CHECKPOINT_PAYLOAD_MAX bytes,
// its hash column is 32 bytes and the hash matches.
bool stored_payload_sound(const void* payload, size_t length, const void* hash, size_t hash_length) {
  // The size limits come before the hashing, so an oversized row costs no hash. SQLite gives a
  // null pointer for a NULL or zero-length blob, which the first test turns away.
  if (!payload || length == 0 || length > CHECKPOINT_PAYLOAD_MAX || !hash || hash_length != kShaSize) return false;
  uint8_t actual[kShaSize];
  // A hash that cannot be computed counts as unsound, so callers report damage rather than hand
  // out unchecked bytes.
  if (crypto_sha256(payload, length, actual) != RESULT_SUCCESS) return false;
  return memcmp(actual, hash, kShaSize) == 0;
}

// Prepares `sql` on one checkpoint slot: the job's GUID bound as ?1 and the
// slot as ?2. A failure is logged as `what`.
CoreResult prepare_on_slot(sqlite3* db, SqlStmt* stmt, const char* sql, const char* what, const uint8_t* guid,
                           int64_t slot) {
  // The caller owns the statement, because select_slot's callers go on using its column pointers
  // after this helper has returned.
  if (stmt->prepare(db, sql) != SQLITE_OK) return mail_sql_fail(what, db);
  sql_bind_guid(*stmt, 1, guid);
  sqlite3_bind_int64(*stmt, 2, slot);
  return RESULT_SUCCESS;
}

// *inserted tells whether the row is new (then it holds exactly these bytes).
CoreResult insert_checkpoint(sqlite3* db, const uint8_t* guid, int64_t slot, const void* payload, size_t length,
                             const uint8_t* hash, bool* inserted) {
  *inserted = false;
  // The open-job test and the insert are one statement, so no job can close between them. OR
  // IGNORE leaves a filled slot untouched. Zero changed rows can therefore mean a filled slot or
  // no open job; the caller tells them apart by reading the slot.
  SqlStmt stmt;
  const CoreResult prepared = prepare_on_slot(db, &stmt,
                                              "INSERT OR IGNORE INTO ombrix_parent_checkpoints (guid, slot, payload, "
                                              "sha256) SELECT ?1, ?2, ?3, ?4 WHERE EXISTS "
                                              "(SELECT 1 FROM ombrix_parent_jobs WHERE guid = ?1 AND handed_off = 0)",
                                              "parent_checkpoint_write prepare", guid, slot);
  if (prepared != RESULT_SUCCESS) return prepared;
  // The payload outlives the statement, so it is bound without a copy
  // (a checkpoint may be 128 MiB).
  sqlite3_bind_blob64(stmt, 3, payload, length, SQLITE_STATIC);
  // The hash is borrowed like the payload, so the caller's buffer must stay unchanged until this
  // function returns.
  sqlite3_bind_blob(stmt, 4, hash, kShaSize, SQLITE_STATIC);
  // sqlite3_changes belongs to the connection, not to the statement, so it must be read right
  // after this step and under the caller's lock. Another write in between would change the answer.
  if (ombrix_db_step_retry(stmt) != SQLITE_DONE) return mail_sql_fail("parent_checkpoint_write insert", db);
  *inserted = sqlite3_changes(db) == 1;
  return RESULT_SUCCESS;
}

// A stored slot's columns, valid while the statement that read them lives.
struct StoredSlot {
  // Null when the column is NULL or an empty blob; the length is then 0, so test the pointer
  // before comparing bytes.
  const void* payload;
  size_t length;
  const void* hash;
  size_t hash_length;
};

// Steps a select of the slot's payload and hash into `stmt`: RESULT_SUCCESS
// with its columns, RESULT_NOT_FOUND without a row, RESULT_ERROR on a
// failure (logged with `what`).
CoreResult select_slot(sqlite3* db, const uint8_t* guid, int64_t slot, SqlStmt* stmt, const char* what,
                       StoredSlot* out) {
  const CoreResult prepared = prepare_on_slot(
      db, stmt, "SELECT payload, sha256 FROM ombrix_parent_checkpoints WHERE guid = ? AND slot = ?", what, guid, slot);
  if (prepared != RESULT_SUCCESS) return prepared;
  const int rc = ombrix_db_step_retry(*stmt);
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (rc != SQLITE_ROW) return mail_sql_fail(what, db);
  // Each blob is fetched before its byte count, the order SQLite advises, so that the length
  // belongs to the pointer just returned.
  out->payload = sqlite3_column_blob(*stmt, 0);
  out->length = static_cast<size_t>(sqlite3_column_bytes(*stmt, 0));
  out->hash = sqlite3_column_blob(*stmt, 1);
  out->hash_length = static_cast<size_t>(sqlite3_column_bytes(*stmt, 1));
  return RESULT_SUCCESS;
}

// Compares the stored slot with the bytes just offered. The common outcome
// (the same bytes under the same hash) needs no second hash; any other
// outcome is decided as a full checked read would.
CoreResult compare_stored(sqlite3* db, const uint8_t* guid, int64_t slot, const void* payload, size_t length,
                          const uint8_t* hash) {
  SqlStmt stmt;
  StoredSlot stored;
  const CoreResult found = select_slot(db, guid, slot, &stmt, "parent_checkpoint_write read-back", &stored);
  // RESULT_NOT_FOUND here means that the insert was ignored although the slot is empty, which
  // leaves the missing open job as the reason. It is passed on to the writer as it is.
  if (found != RESULT_SUCCESS) return found;
  // The lengths are compared first so that memcmp stays inside both buffers. If 6 bytes are stored
  // and 4 are offered, the answer is false without looking at the content.
  const bool same_bytes = stored.payload && stored.length == length && memcmp(stored.payload, payload, length) == 0;
  // `hash` was just computed from the offered bytes, so equal bytes with an equal stored hash
  // prove the row sound. The length test must come before memcmp, since a damaged hash column may
  // be shorter than 32 bytes.
  if (same_bytes && stored.hash_length == kShaSize && memcmp(stored.hash, hash, kShaSize) == 0) return RESULT_SUCCESS;
  if (same_bytes) return RESULT_ERROR;  // our bytes under a hash that does not match them
  // Different bytes are a conflict only if the stored payload is itself sound. A damaged one
  // answers RESULT_ERROR, so the caller does not take it for a valid earlier write.
  return stored_payload_sound(stored.payload, stored.length, stored.hash, stored.hash_length) ? RESULT_BUSY
                                                                                              : RESULT_ERROR;
}

// Whether a slot row exists, without reading its payload.
CoreResult slot_exists(const uint8_t* guid, int64_t slot, bool* exists) {
  *exists = false;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_INVALID_PARAM;
  // Takes no lock of its own; parent_job_task_is_given_up calls it with the lock held. The payload
  // is not checked, so a slot with a damaged payload still counts as present.
  SqlStmt stmt;
  const CoreResult prepared =
      prepare_on_slot(db, &stmt, "SELECT 1 FROM ombrix_parent_checkpoints WHERE guid = ? AND slot = ?",
                      "parent slot lookup prepare", guid, slot);
  if (prepared != RESULT_SUCCESS) return prepared;
  const int rc = ombrix_db_step_retry(stmt);
  if (rc == SQLITE_ROW) *exists = true;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? RESULT_SUCCESS : RESULT_ERROR;
}

// Resets the caller's pointer and count along with the free, so a caller that frees the list again
// after a failure does no harm.
void list_discard(ParentJobRef** list, size_t* count) {
  free(*list);
  *list = nullptr;
  *count = 0;
}

// Keeps the entries for which keep() answers true, in order; the first
// failure of keep() discards the list and is answered.
template <typename Keep>
CoreResult list_filter(ParentJobRef** list, size_t* count, Keep keep) {
  // This early return leaves the list alone, unlike a failure of keep(), which frees it.
  if (!list || !count) return RESULT_INVALID_PARAM;
  size_t kept = 0;
  for (size_t i = 0; i < *count; i++) {
    bool keep_it = false;
    const CoreResult rc = keep((*list)[i], &keep_it);
    if (rc != RESULT_SUCCESS) {
      list_discard(list, count);
      return rc;
    }
    // Compacts in place: `kept` is at most `i`, so no entry is overwritten before it has been
    // read. With entries 0 and 2 of three kept, entry 2 moves to index 1 and the count becomes 2.
    // If nothing is kept, the array stays allocated with count 0 and the caller still frees it.
    if (keep_it) (*list)[kept++] = (*list)[i];
  }
  *count = kept;
  return RESULT_SUCCESS;
}

// Keeps every job of the given outcome class (see parent_jobs_filter_by_outcome).
CoreResult keep_outcome(const ParentJobRef& job, int outcome_class, bool* keep) {
  *keep = false;
  // Both reads come before the first decision, so an unreadable state fails the whole list even
  // for a job that would have been left out.
  SendStateRecord state;
  CoreResult rc = send_state_record_read(job.guid, &state);
  if (rc != RESULT_SUCCESS) return rc;
  bool given_up = false;
  rc = parent_job_task_is_given_up(job.task_id, &given_up);
  if (rc != RESULT_SUCCESS) return rc;
  // Stopped sends belong to none of the three classes, so they are dropped before the outcome is
  // looked at.
  if (state.state == SEND_STATE_STOPPED || state.state == SEND_STATE_STOPPED_DRAFT) return RESULT_SUCCESS;
  // The active class wants given_up false, the other two want it true. For example, a given-up job
  // asked for as active compares true with false and is left out.
  if (given_up != (outcome_class != PARENT_OUTCOME_ACTIVE)) return RESULT_SUCCESS;
  if (outcome_class == PARENT_OUTCOME_ACTIVE) {
    *keep = true;
    return RESULT_SUCCESS;
  }
  // A legacy give-up (slot 2, no state record) whose task was already marked
  // failed (slot 8) is no longer listed; one with a state record stays.
  const int64_t marker = outcome_class == PARENT_OUTCOME_GIVEN_UP ? PARENT_SLOT_DONE : PARENT_SLOT_ACKNOWLEDGED;
  uint8_t* payload = nullptr;
  size_t length = 0;
  // The payload is read just to have its hash checked and is freed at once. A damaged marker thus
  // answers an error and discards the list, instead of passing for present or absent.
  rc = parent_checkpoint_read(job.guid, marker, &payload, &length);
  free(payload);
  if (rc == RESULT_NOT_FOUND) {
    *keep = true;
    return RESULT_SUCCESS;
  }
  // From here on the marker exists. An acknowledged job leaves the unacknowledged list, while a
  // given-up job with the done marker stays listed if its state record has revision 1 or higher.
  if (rc != RESULT_SUCCESS) return rc;
  *keep = outcome_class == PARENT_OUTCOME_GIVEN_UP && state.revision >= 1;
  return RESULT_SUCCESS;
}

// The resumable step has already removed jobs saved as drafts. If it fails it has also released
// the list, so the early return has nothing to free.
CoreResult list_by_outcome(ParentJobRef** list_out, size_t* count_out, int outcome_class) {
  CoreResult rc = parent_jobs_list_resumable(list_out, count_out);
  if (rc != RESULT_SUCCESS) return rc;
  return parent_jobs_filter_by_outcome(list_out, count_out, outcome_class);
}

// Stops at the first failure and leaves the rows written so far in place; the caller must run it
// inside a transaction unit and roll back.
CoreResult insert_attachment_rows(const EmailRecord* message, const AttachmentRecord* attachments, int count) {
  for (int i = 0; i < count; i++) {
#ifdef OMBRIX_FAILPOINTS
    if (g_fail_next_draft_attachment) {
      // Cleared before failing, so a second try at the conversion can succeed.
      g_fail_next_draft_attachment = false;
      return RESULT_ERROR;
    }
#endif
    // Works on a copy because the caller's records are const and may carry another message's id.
    // Without the new id the row would not be attached to the draft.
    AttachmentRecord row = attachments[i];
    memcpy(row.email_id, message->email_id, MAIL_GUID_SIZE);  // the rows belong to the draft
    const CoreResult rc = attachment_replace_atomic(&row);
    if (rc != RESULT_SUCCESS) return rc;
  }
  return RESULT_SUCCESS;
}

// A null attachment array is accepted when the count is 0; a negative count is refused.
bool draft_arguments_ok(const EmailRecord* message, const AttachmentRecord* attachments, int count) {
  return message && count >= 0 && (count == 0 || attachments);
}

// Opens a conversion's write unit and looks the message up: RESULT_SUCCESS
// with its folder, RESULT_NOT_FOUND, or a failure (the unit may then be
// closed already; sql_tx_rollback is safe either way).
CoreResult draft_unit_begin(sqlite3* db, SqlTx* tx, const char* name, const EmailRecord* message, int* folder_out) {
  if (ombrix_db_tx_begin(db, tx, name) != SQLITE_OK) return mail_sql_fail(name, db);
  // Zeroed so that the folder and the body have defined values even when the lookup fills nothing
  // in. The folder handed back means something only with RESULT_SUCCESS.
  EmailRecord existing;
  memset(&existing, 0, sizeof existing);
  const CoreResult rc = email_get(message->email_id, &existing);
  // The body is released whatever the lookup answered, since only the folder is needed. The unit
  // stays open on return, so each caller must commit or roll back.
  email_record_free_body(&existing);
  *folder_out = existing.folder;
  return rc;
}

// The message as a read draft with its attachment rows.
CoreResult draft_insert_with_rows(const EmailRecord* message, const AttachmentRecord* attachments, int count) {
  // The message goes in before its attachment rows, and a failed insert skips them. Neither step
  // is undone here; that is left to the caller's rollback.
  const CoreResult rc = draft_insert(message);
  return rc == RESULT_SUCCESS ? insert_attachment_rows(message, attachments, count) : rc;
}

// Runs `use` (given the connection and the statement, answering the
// result) on `sql` prepared under the database lock; RESULT_INVALID_PARAM
// when the database is closed or `arguments_ok` is false. A failure to
// prepare is logged as "<what> prepare".
template <typename Use>
CoreResult run_statement(bool arguments_ok, const char* sql, const char* what, Use use) {
  // Held until `use` has returned, so the step and the column reads belong to one locked section.
  // The lock is declared before the statement, which is therefore destroyed first, while the lock
  // is still held.
  MailDbLock hold;
  sqlite3* db = ombrix_db_handle();
  if (!db || !arguments_ok) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (stmt.prepare(db, sql) != SQLITE_OK) {
    char text[64];
    snprintf(text, sizeof text, "%s prepare", what);
    return mail_sql_fail(text, db);
  }
  return use(db, stmt);
}

// run_statement on one cleanup row: the job's GUID bound as ?1 and the
// operation's as ?2.
template <typename Use>
CoreResult on_cleanup_row(const uint8_t* guid, const uint8_t* operation_id, const char* sql, const char* what,
                          Use use) {
  // The job GUID must be non-zero, but the operation id is only tested for null. Both are bound
  // before `use` runs, so a statement with a third parameter binds it there.
  return run_statement(guid_nonzero(guid) && operation_id, sql, what, [&](sqlite3* db, SqlStmt& stmt) {
    sql_bind_row(stmt, SqlGuid{guid}, SqlGuid{operation_id});
    return use(db, stmt);
  });
}

// The jobs the statement lists (GUID, task id), in a malloc'd array;
// RESULT_ERROR (nothing handed back) when a row cannot be listed.
CoreResult read_job_rows(sqlite3_stmt* stmt, ParentJobRef** list_out, size_t* count_out) {
  // Capacity doubles from 8 to 16 and so on up to 4096, exactly PARENT_LIST_MAX, so the last
  // growth fits the largest list accepted.
  size_t capacity = PARENT_LIST_FIRST, count = 0;
  auto* list = static_cast<ParentJobRef*>(calloc(capacity, sizeof(ParentJobRef)));
  if (!list) return RESULT_ERROR;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const char* task = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    // The type and length of the GUID are tested before the memcpy below, which copies a fixed
    // size. The count test lets 4096 rows in and refuses the next one.
    const bool row_ok = sqlite3_column_type(stmt, 0) == SQLITE_BLOB &&
                        sqlite3_column_bytes(stmt, 0) == MAIL_GUID_SIZE && mail_task_id_valid(task) &&
                        count < PARENT_LIST_MAX;
    // Leaving the loop here keeps rc at SQLITE_ROW, and the test after the loop takes that as
    // failure. The failed realloc below relies on the same thing, so rc must not be changed on the
    // way out.
    if (!row_ok) break;
    if (count == capacity) {
      auto* grown = static_cast<ParentJobRef*>(realloc(list, capacity * 2 * sizeof(ParentJobRef)));
      // On failure realloc leaves the old block valid; `list` still points to it and is freed
      // after the loop.
      if (!grown) break;
      list = grown;
      capacity *= 2;
    }
    memcpy(list[count].guid, sqlite3_column_blob(stmt, 0), MAIL_GUID_SIZE);
    // The text must be copied now, since SQLite's column pointers end with the next step.
    snprintf(list[count].task_id, sizeof list[count].task_id, "%s", task);
    count++;
  }
  // A partial list is not handed out, because a caller could take the absent jobs for finished
  // ones. An empty table does succeed, with a non-null array and count 0.
  if (rc != SQLITE_DONE) {
    log_error(LOG_GEN, "parent_jobs_list_open: a row could not be listed; list discarded");
    free(list);
    return RESULT_ERROR;
  }
  *list_out = list;
  *count_out = count;
  return RESULT_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Checkpoints

bool parent_slot_valid(int64_t slot) {
  // Tests two plain ranges, so the unused slots 9 and 99 pass. With the slot map's values, 356 is
  // accepted, 357 to 999 are refused and 1000, the first state revision, is accepted again.
  return (slot >= PARENT_SLOT_REQUEST && slot <= PARENT_SLOT_CREATED) ||
         (slot >= PARENT_SLOT_STATE_FIRST && slot <= PARENT_SLOT_STATE_LAST);
}

CoreResult parent_checkpoint_write(const uint8_t guid[MAIL_GUID_SIZE], int64_t slot, const void* payload,
                                   size_t length) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid_nonzero(guid) || !payload || !parent_slot_valid(slot) || length == 0 ||
      length > CHECKPOINT_PAYLOAD_MAX)
    return RESULT_INVALID_PARAM;
  uint8_t hash[kShaSize];
  // Hashing runs before the lock is taken, so a large payload does not hold up other database
  // users meanwhile.
  if (crypto_sha256(payload, length, hash) != RESULT_SUCCESS) return RESULT_ERROR;
  MailDbLock hold;
  bool inserted = false;
  const CoreResult rc = insert_checkpoint(db, guid, slot, payload, length, hash, &inserted);
  if (rc != RESULT_SUCCESS) return rc;
  // A row this call inserted holds these bytes; only a slot that was already
  // there (or no open job) needs the stored bytes compared.
  if (inserted) return RESULT_SUCCESS;
  // Writing the same bytes again therefore succeeds, which lets callers repeat a write after an
  // interruption. This also holds for a filled slot of a job that has since been handed off.
  return compare_stored(db, guid, slot, payload, length, hash);
}

CoreResult parent_checkpoint_read(const uint8_t guid[MAIL_GUID_SIZE], int64_t slot, uint8_t** payload_out,
                                  size_t* length_out) {
  // The outputs are cleared before any check, so callers can free the pointer without looking at
  // the result.
  if (payload_out) *payload_out = nullptr;
  if (length_out) *length_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid_nonzero(guid) || !parent_slot_valid(slot) || !payload_out || !length_out)
    return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  StoredSlot stored;
  const CoreResult found = select_slot(db, guid, slot, &stmt, "parent_checkpoint_read", &stored);
  if (found != RESULT_SUCCESS) return found;
  if (!stored_payload_sound(stored.payload, stored.length, stored.hash, stored.hash_length)) {
    log_error(LOG_GEN, "parent checkpoint slot %" PRId64 " is damaged", slot);
    return RESULT_ERROR;
  }
  // The stored pointer ends with the statement when this function returns, so the caller gets its
  // own copy. The length is at least 1 here, so a null result does mean that memory ran out.
  auto* copy = static_cast<uint8_t*>(malloc(stored.length));
  if (!copy) return RESULT_MEMORY_ERROR;
  memcpy(copy, stored.payload, stored.length);
  *payload_out = copy;
  *length_out = stored.length;
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Parent jobs

CoreResult parent_create(const uint8_t guid[MAIL_GUID_SIZE], const char* task_id, const void* request, size_t length) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid_nonzero(guid) || !mail_task_id_valid(task_id) || !request || length == 0)
    return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlTx tx;
  if (ombrix_db_tx_begin(db, &tx, "parent_create") != SQLITE_OK) return mail_sql_fail("parent_create begin", db);
  CoreResult rc = RESULT_ERROR;
  {
    // The inner scope ends the statement's life before the checkpoints are written and the unit is
    // committed.
    SqlStmt stmt;
    // A plain INSERT rather than OR IGNORE: an existing job must make the creation fail, not be
    // taken over silently.
    if (stmt.prepare(db, "INSERT INTO ombrix_parent_jobs (guid, task_id) VALUES (?, ?)") == SQLITE_OK) {
      sql_bind_row(stmt, SqlGuid{guid}, task_id);
      if (ombrix_db_step_retry(stmt) == SQLITE_DONE) rc = RESULT_SUCCESS;
    }
  }
  // Must follow the job row, because a checkpoint is inserted only for a job that is already there
  // and open. In the other order this write would answer RESULT_NOT_FOUND.
  if (rc == RESULT_SUCCESS) rc = parent_checkpoint_write(guid, PARENT_SLOT_REQUEST, request, length);
  if (rc == RESULT_SUCCESS) {
    char created[32];
    const int n = snprintf(created, sizeof created, "%lld", static_cast<long long>(time(nullptr)));
    // The extra byte stores the NUL: a ten-digit time gives n = 10 and an 11-byte payload.
    rc = parent_checkpoint_write(guid, PARENT_SLOT_CREATED, created, static_cast<size_t>(n) + 1);
  }
  if (rc == RESULT_SUCCESS && sql_tx_commit(db, &tx) == SQLITE_OK) return RESULT_SUCCESS;
  // Logged before the rollback, whose own database calls could replace the message that
  // sqlite3_errmsg gives.
  log_warn(LOG_GEN, "parent_create %s failed: %s", task_id, sqlite3_errmsg(db));
  sql_tx_rollback(db, &tx);
  return RESULT_ERROR;
}

CoreResult parent_jobs_list_open(ParentJobRef** list_out, size_t* count_out) {
  return run_statement(mail_list_begin(ombrix_db_handle(), list_out, count_out),
                       "SELECT guid, task_id FROM ombrix_parent_jobs WHERE handed_off = 0", "parent_jobs_list_open",
                       [&](sqlite3*, SqlStmt& stmt) { return read_job_rows(stmt, list_out, count_out); });
}

CoreResult parent_jobs_filter_resumable(ParentJobRef** list, size_t* count) {
  // A job in the plain stopped state stays in the list here; just the one already saved as a draft
  // is dropped. A state that cannot be read discards the whole list.
  return list_filter(list, count, [](const ParentJobRef& job, bool* keep) {
    SendStateRecord state;
    const CoreResult rc = send_state_record_read(job.guid, &state);
    *keep = rc == RESULT_SUCCESS && state.state != SEND_STATE_STOPPED_DRAFT;
    return rc;
  });
}

CoreResult parent_jobs_filter_by_outcome(ParentJobRef** list, size_t* count, int outcome_class) {
  // A class outside the range is refused before the list is touched, so the caller still owns it
  // and must free it.
  if (outcome_class < PARENT_OUTCOME_ACTIVE || outcome_class > PARENT_OUTCOME_UNACKNOWLEDGED)
    return RESULT_INVALID_PARAM;
  MailDbLock hold;
  return list_filter(list, count, [outcome_class](const ParentJobRef& job, bool* keep) {
    return keep_outcome(job, outcome_class, keep);
  });
}

CoreResult parent_jobs_list_resumable(ParentJobRef** list_out, size_t* count_out) {
  // Held over both steps, so the states are read against the same set of jobs that was listed.
  MailDbLock hold;
  CoreResult rc = parent_jobs_list_open(list_out, count_out);
  if (rc != RESULT_SUCCESS) return rc;
  return parent_jobs_filter_resumable(list_out, count_out);
}

CoreResult parent_jobs_list_active(ParentJobRef** list_out, size_t* count_out) {
  return list_by_outcome(list_out, count_out, PARENT_OUTCOME_ACTIVE);
}

CoreResult parent_jobs_list_given_up(ParentJobRef** list_out, size_t* count_out) {
  return list_by_outcome(list_out, count_out, PARENT_OUTCOME_GIVEN_UP);
}

CoreResult parent_jobs_list_unacknowledged(ParentJobRef** list_out, size_t* count_out) {
  return list_by_outcome(list_out, count_out, PARENT_OUTCOME_UNACKNOWLEDGED);
}

CoreResult parent_job_find_by_task(const char* task_id, uint8_t guid_out[MAIL_GUID_SIZE]) {
  if (guid_out) memset(guid_out, 0, MAIL_GUID_SIZE);
  return run_statement(task_id && guid_out && mail_task_id_valid(task_id),
                       "SELECT guid FROM ombrix_parent_jobs WHERE task_id = ? AND handed_off = 0",
                       "parent_job_find_by_task", [&](sqlite3* db, SqlStmt& stmt) -> CoreResult {
                         sql_bind_text(stmt, 1, task_id);
                         const int rc = ombrix_db_step_retry(stmt);
                         if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
                         if (rc != SQLITE_ROW) return mail_sql_fail("parent_job_find_by_task", db);
                         // The length is checked before the fixed-size copy. The output was zeroed
                         // at entry, so a failed lookup leaves no earlier GUID in it.
                         if (sqlite3_column_bytes(stmt, 0) != MAIL_GUID_SIZE) return RESULT_ERROR;
                         memcpy(guid_out, sqlite3_column_blob(stmt, 0), MAIL_GUID_SIZE);
                         return RESULT_SUCCESS;
                       });
}

CoreResult parent_job_task_is_given_up(const char* task_id, bool* flag_out) {
  if (flag_out) *flag_out = false;
  if (!flag_out) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  uint8_t guid[MAIL_GUID_SIZE];
  CoreResult rc = parent_job_find_by_task(task_id, guid);
  // No open job, whether unknown or already handed off, is an answer of false rather than an
  // error.
  if (rc == RESULT_NOT_FOUND) return RESULT_SUCCESS;
  if (rc != RESULT_SUCCESS) return rc;
  SendStateRecord state;
  rc = send_state_record_read(guid, &state);
  if (rc != RESULT_SUCCESS) return rc;
  // Once a state record exists it decides alone, even if slot 2 is filled. A job with give-up text
  // but a later state other than given up is therefore not given up.
  if (state.revision >= 1) {
    *flag_out = state.state == SEND_STATE_GIVEN_UP;
    return RESULT_SUCCESS;
  }
  return slot_exists(guid, PARENT_SLOT_GIVE_UP_TEXT, flag_out);
}

CoreResult send_task_has_sent_intent(const char* task_id, bool* flag_out) {
  if (flag_out) *flag_out = false;
  return run_statement(task_id && flag_out,
                       "SELECT EXISTS (SELECT 1 FROM ombrix_send_task_owners o JOIN ombrix_sent_intents s "
                       "ON s.guid = o.guid WHERE o.task_id = ?)",
                       "send_task_has_sent_intent", [&](sqlite3* db, SqlStmt& stmt) -> CoreResult {
                         sql_bind_text(stmt, 1, task_id);
                         // SELECT EXISTS yields one row whether or not anything matched, so the
                         // end of the rows is a failure here and not an answer of false.
                         if (ombrix_db_step_retry(stmt) != SQLITE_ROW)
                           return mail_sql_fail("send_task_has_sent_intent", db);
                         *flag_out = sqlite3_column_int(stmt, 0) != 0;
                         return RESULT_SUCCESS;
                       });
}

CoreResult parent_job_touch_attempt(const uint8_t guid[MAIL_GUID_SIZE]) { return parent_job_set_flag(guid, 0); }

CoreResult parent_job_mark_handed_off(const uint8_t guid[MAIL_GUID_SIZE]) { return parent_job_set_flag(guid, 1); }

// ---------------------------------------------------------------------------
// Markers

CoreResult parent_failed_attempts_record(const uint8_t guid[MAIL_GUID_SIZE], bool mark, int* count_out) {
  if (count_out) *count_out = 0;
  if (!ombrix_db_handle() || !guid_nonzero(guid) || !count_out) return RESULT_INVALID_PARAM;
  // Reading a free slot and filling it must share one lock. Otherwise two callers could pick the
  // same slot, and since both write the same bytes both would succeed, with two failures counted
  // as one.
  MailDbLock hold;
  int count = 0;
  // Slots fill from the lowest up, so the first missing one ends the count. With slots 3 and 4
  // present and `mark` set, the loop counts 2, writes slot 5 and answers 3. Without `mark` it
  // answers 2.
  for (int64_t slot = PARENT_SLOT_FAILED_FIRST; slot <= PARENT_SLOT_FAILED_LAST; slot++) {
    uint8_t* payload = nullptr;
    size_t length = 0;
    const CoreResult rc = parent_checkpoint_read(guid, slot, &payload, &length);
    free(payload);
    if (rc == RESULT_SUCCESS) {
      *count_out = ++count;
      continue;
    }
    // Lack of memory keeps its own code, so it is not mistaken for a damaged marker. In both error
    // cases the count holds the markers read so far.
    if (rc == RESULT_MEMORY_ERROR) return rc;
    if (rc != RESULT_NOT_FOUND) return RESULT_ERROR;
    if (!mark) return RESULT_SUCCESS;
    const CoreResult written = parent_checkpoint_write(guid, slot, PARENT_MARKER_FAILED, strlen(PARENT_MARKER_FAILED));
    if (written == RESULT_SUCCESS) *count_out = ++count;
    // If the write fails, the count still tells how many markers were there before.
    return written;
  }
  return RESULT_SUCCESS;
}

CoreResult dsend_acknowledge_failure(const char* task_id) {
  if (!ombrix_db_handle() || !task_id) return RESULT_INVALID_PARAM;
  // Keeps the given-up check, the lookup and the write together, so the job cannot be handed off
  // in between.
  MailDbLock hold;
  bool given_up = false;
  CoreResult rc = parent_job_task_is_given_up(task_id, &given_up);
  if (rc != RESULT_SUCCESS) return rc;
  if (!given_up) return RESULT_INVALID_PARAM;
  uint8_t guid[MAIL_GUID_SIZE];
  rc = parent_job_find_by_task(task_id, guid);
  if (rc != RESULT_SUCCESS) return rc;
  // Write-once slots make a repeated acknowledgement succeed without change. After this the job no
  // longer appears among the unacknowledged ones.
  return parent_checkpoint_write(guid, PARENT_SLOT_ACKNOWLEDGED, PARENT_MARKER_DONE, strlen(PARENT_MARKER_DONE));
}

// ---------------------------------------------------------------------------
// Cleanup ledger

CoreResult parent_cleanup_register(const uint8_t guid[MAIL_GUID_SIZE], const uint8_t operation_id[MAIL_GUID_SIZE]) {
  return on_cleanup_row(guid, operation_id,
                        "INSERT OR IGNORE INTO ombrix_parent_cleanup (guid, operation_id) VALUES (?, ?)",
                        "parent_cleanup_register", [](sqlite3* db, SqlStmt& stmt) -> CoreResult {
                          // An ignored duplicate also ends with SQLITE_DONE, so registering the
                          // pair again succeeds and leaves a confirmation already recorded as it
                          // was.
                          if (ombrix_db_step_retry(stmt) != SQLITE_DONE)
                            return mail_sql_fail("parent_cleanup_register", db);
                          return RESULT_SUCCESS;
                        });
}

CoreResult parent_cleanup_is_confirmed(const uint8_t guid[MAIL_GUID_SIZE], const uint8_t operation_id[MAIL_GUID_SIZE],
                                       bool* confirmed_out) {
  if (confirmed_out) *confirmed_out = false;
  if (!confirmed_out) return RESULT_INVALID_PARAM;
  return on_cleanup_row(guid, operation_id,
                        "SELECT confirmed FROM ombrix_parent_cleanup WHERE guid = ? AND operation_id = ?",
                        "parent_cleanup_is_confirmed", [confirmed_out](sqlite3* db, SqlStmt& stmt) -> CoreResult {
                          const int rc = ombrix_db_step_retry(stmt);
                          // An unregistered pair is kept apart from a registered but unconfirmed
                          // one, which succeeds with false.
                          if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
                          if (rc != SQLITE_ROW) return mail_sql_fail("parent_cleanup_is_confirmed", db);
                          *confirmed_out = sqlite3_column_int(stmt, 0) != 0;
                          return RESULT_SUCCESS;
                        });
}

CoreResult parent_cleanup_confirm(const uint8_t guid[MAIL_GUID_SIZE], const uint8_t operation_id[MAIL_GUID_SIZE]) {
  return on_cleanup_row(
      guid, operation_id,
      "UPDATE ombrix_parent_cleanup SET confirmed = 1, note = ?3 WHERE guid = ?1 AND operation_id = ?2",
      "parent_cleanup_confirm", [](sqlite3* db, SqlStmt& stmt) -> CoreResult {
        sql_bind_text(stmt, 3, PARENT_CLEANUP_CONFIRMED_NOTE);
        // Every failure becomes RESULT_ERROR, including a pair that was not registered. Confirming
        // twice still succeeds, as SQLite counts a matched row as changed even when its values
        // stay the same.
        return ombrix_db_change_one_row(db, stmt, "parent_cleanup_confirm") == RESULT_SUCCESS ? RESULT_SUCCESS
                                                                                              : RESULT_ERROR;
      });
}

// ---------------------------------------------------------------------------
// Draft conversions

CoreResult stopped_draft(const uint8_t guid[MAIL_GUID_SIZE], const EmailRecord* message,
                         const AttachmentRecord* attachments, int count, const SendStateRecord* state) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid_nonzero(guid) || !state || !draft_arguments_ok(message, attachments, count))
    return RESULT_INVALID_PARAM;
  // The draft takes the id the stop drew (the state-5 token).
  if (state->state != SEND_STATE_STOPPED_DRAFT || memcmp(state->token, message->email_id, MAIL_GUID_SIZE) != 0)
    return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlTx tx;
  int folder = 0;
  CoreResult rc = draft_unit_begin(db, &tx, "stopped_draft", message, &folder);
  if (rc == RESULT_SUCCESS) {
    // Any existing message with this id blocks the conversion, whatever its folder, unlike
    // failed_draft, which accepts one already among the drafts.
    rc = RESULT_BUSY;
  } else if (rc == RESULT_NOT_FOUND) {
    rc = draft_insert_with_rows(message, attachments, count);
    // Shares the unit with the draft rows. If the state were committed alone, the job would leave
    // the resumable list with no draft to show for it.
    if (rc == RESULT_SUCCESS) rc = send_state_record_write(guid, state);
    if (rc == RESULT_SUCCESS) {
      if (sql_tx_commit(db, &tx) == SQLITE_OK) return RESULT_SUCCESS;
      rc = RESULT_ERROR;
    }
  }
  log_warn(LOG_GEN, "stopped_draft: the draft was not saved (%d)", (int)rc);
  // Reached by every failure after the argument checks, including one where the unit never opened.
  sql_tx_rollback(db, &tx);
  return rc;
}

CoreResult failed_draft(const EmailRecord* message, const AttachmentRecord* attachments, int count) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !draft_arguments_ok(message, attachments, count)) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlTx tx;
  int folder = 0;
  const CoreResult rc = draft_unit_begin(db, &tx, "failed_draft", message, &folder);
  bool done = false;
  if (rc == RESULT_SUCCESS)
    done = folder == MAIL_FOLDER_DRAFTS;
  else if (rc == RESULT_NOT_FOUND)
    done = draft_insert_with_rows(message, attachments, count) == RESULT_SUCCESS;
  // When the draft already existed this commits a unit that wrote nothing, which simply closes it.
  if (done && sql_tx_commit(db, &tx) == SQLITE_OK) return RESULT_SUCCESS;
  sql_tx_rollback(db, &tx);
  return RESULT_ERROR;
}

// ---------------------------------------------------------------------------
// Transfer manager hooks

int parent_task_send_state(const char* task_id) {
  // Covers both reads, so the state belongs to the job just found.
  MailDbLock hold;
  uint8_t guid[MAIL_GUID_SIZE];
  if (parent_job_find_by_task(task_id, guid) != RESULT_SUCCESS) return -1;
  SendStateRecord state;
  if (send_state_record_read(guid, &state) != RESULT_SUCCESS) return -1;
  return state.state;
}

CoreResult parent_task_ids_open(char (**ids_out)[PARENT_TASK_ID_SIZE], size_t* count_out) {
  if (ids_out) *ids_out = nullptr;
  if (count_out) *count_out = 0;
  if (!ids_out || !count_out) return RESULT_INVALID_PARAM;
  ParentJobRef* jobs = nullptr;
  size_t count = 0;
  const CoreResult rc = parent_jobs_list_open(&jobs, &count);
  if (rc != RESULT_SUCCESS) return rc;
  // Asks for at least one element, because calloc may answer null for a size of zero and an empty
  // list would then look like a lack of memory.
  auto* ids = static_cast<char(*)[PARENT_TASK_ID_SIZE]>(calloc(count ? count : 1, PARENT_TASK_ID_SIZE));
  if (!ids) {
    free(jobs);
    return RESULT_MEMORY_ERROR;
  }
  // Copies the whole fixed-size field, terminator included; both sides are PARENT_TASK_ID_SIZE
  // bytes.
  for (size_t i = 0; i < count; i++) memcpy(ids[i], jobs[i].task_id, PARENT_TASK_ID_SIZE);
  free(jobs);
  *ids_out = ids;
  *count_out = count;
  return RESULT_SUCCESS;
}

#ifdef OMBRIX_FAILPOINTS
void parent_test_fail_next_draft_attachment() { g_fail_next_draft_attachment = true; }
#endif
