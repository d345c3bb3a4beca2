/*
 * Keeps the lasting record of a mail send: one notification row per recipient, the intent that
 * later becomes the Sent entry, and the task that owns it. A claim writes them in one transaction
 * and can be repeated, because an intent key leads back to the rows of the first claim. Delivery
 * results then move notifications from pending to sent or failed, finishing turns open intents
 * into Sent entries, and a task can be published once its intent is done and none of its
 * notifications is pending. The functions share one database handle and report failure through
 * their return codes.
 */
#include "mail/send_bookkeeping.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/mail_address.h"
#include "core/sql.h"
#include "mail/contacts.h"
#include "mail/emails.h"
#include "mail/mail_db.h"
#include "mail/send_state_record.h"
#include "mail/sent_projection.h"

namespace {

// Only the named statuses reach the table.
bool status_valid(const char* status) {
  // The match is exact, and a null status is refused, so callers may use strcmp on the status once
  // this has passed.
  return status && (strcmp(status, PENDING_TELL_TEXT_PENDING) == 0 || strcmp(status, PENDING_TELL_TEXT_SENT) == 0 ||
                    strcmp(status, PENDING_TELL_TEXT_FAILED) == 0);
}

// Gives -1 for a null or unknown text, which tell_outbox_get_or_create treats as a damaged row
// instead of assuming a state.
int status_number(const char* status) {
  if (!status) return -1;
  if (strcmp(status, PENDING_TELL_TEXT_PENDING) == 0) return PENDING_TELL_PENDING;
  if (strcmp(status, PENDING_TELL_TEXT_SENT) == 0) return PENDING_TELL_SENT;
  if (strcmp(status, PENDING_TELL_TEXT_FAILED) == 0) return PENDING_TELL_FAILED;
  return -1;
}

// Folds any other number to the primary node, both when a row is written and when it is listed.
// pending_tell_update_for_beacon repeats this rule in SQL, so the two must change together.
int stored_beacon(int beacon) { return beacon == TELL_BEACON_SECONDARY ? TELL_BEACON_SECONDARY : TELL_BEACON_PRIMARY; }

// The shape every outbox context must have: one recipient, at most 25
// servers, a manifest within bounds, a mail tell.
bool context_shape_ok(const TellContext& c) {
  // Has to pass before code reads recipients[0] or uses the server count and manifest length as
  // bounds. It is applied to contexts loaded from the database as well as to those of callers.
  return c.recipient_count == 1 && c.server_count >= 0 && c.server_count <= TELL_MAX_SERVERS &&
         c.manifest_length <= TELL_MANIFEST_MAX && c.tell_type == TELL_TYPE_MAIL;
}

// The stored context and the entry's describe the same notification
// (request time and the fields never stored aside).
bool same_notification(const TellContext& a, const TellContext& b) {
  // Both shapes come first because the counts and lengths compared below also limit the loop and
  // the last memcmp.
  if (!context_shape_ok(a) || !context_shape_ok(b)) return false;
  if (memcmp(a.file_guid, b.file_guid, 16) != 0) return false;
  if (a.sender_denomination != b.sender_denomination || a.sender_serial_number != b.sender_serial_number) return false;
  if (a.file_size != b.file_size || a.request_flag != b.request_flag) return false;
  const TellRecipient& ra = a.recipients[0];
  const TellRecipient& rb = b.recipients[0];
  if (ra.serial_number != rb.serial_number || ra.denomination != rb.denomination || ra.kind != rb.kind) return false;
  if (a.server_count != b.server_count) return false;
  for (int i = 0; i < a.server_count; i++) {
    // Server entries are compared byte by byte as a whole, so a difference anywhere in an entry
    // makes the notifications differ.
    if (memcmp(&a.servers[i], &b.servers[i], sizeof a.servers[i]) != 0) return false;
    if (memcmp(&a.servers_copy[i], &b.servers_copy[i], sizeof a.servers_copy[i]) != 0) return false;
  }
  // Leaves out the four header bytes at the time offset, since a repeated claim may be built at a
  // later moment and would then not match its own stored row. The bytes before and after them must
  // be equal.
  if (memcmp(a.header, b.header, TELL_HEADER_TIME_OFFSET) != 0 ||
      memcmp(a.header + TELL_HEADER_TIME_OFFSET + 4, b.header + TELL_HEADER_TIME_OFFSET + 4,
             TELL_HEADER_SIZE - TELL_HEADER_TIME_OFFSET - 4) != 0)
    return false;
  // Equal lengths are required here because the manifest comparison below uses the length of a for
  // both sides.
  if (a.manifest_version != b.manifest_version || a.manifest_file_count != b.manifest_file_count ||
      a.manifest_entry_size != b.manifest_entry_size || a.manifest_length != b.manifest_length ||
      a.manifest_flags != b.manifest_flags)
    return false;
  return memcmp(a.manifest, b.manifest, a.manifest_length) == 0;
}

// Binds the pending tell's last error, whether a new context blob is given,
// the blob (or NULL) and the attempt time to parameters first..first+3.
void bind_attempt(sqlite3_stmt* stmt, int first, const char* error_text, const uint8_t* blob, size_t blob_length) {
  // The statement must have these four parameters in a row, in this order. The flag lets one
  // UPDATE serve both cases: 1 replaces the stored context, 0 keeps it. SQLITE_TRANSIENT makes
  // SQLite take its own copy of the blob, so the caller's buffer need not outlive the call.
  sql_bind_text_or_null(stmt, first, error_text);
  sqlite3_bind_int(stmt, first + 1, blob ? 1 : 0);
  if (blob)
    sqlite3_bind_blob(stmt, first + 2, blob, static_cast<int>(blob_length), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(stmt, first + 2);
  sqlite3_bind_int64(stmt, first + 3, mail_now_seconds());
}

// A RETURNING update of one row: 0 when a row came back, 11 when none, 1.
CoreResult step_returning(sqlite3_stmt* stmt) {
  // A row means the WHERE clause matched and the change was made; SQLITE_DONE straight away means
  // it matched nothing. The inner loop runs the statement to its end, because an unfinished
  // statement stays active and holds its transaction open.
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    return RESULT_SUCCESS;
  }
  return rc == SQLITE_DONE ? RESULT_NOT_FOUND : RESULT_ERROR;
}

// A tell_id of 0 marks an entry as not claimed. The claim clears the ids before it starts and
// again after a rollback, so an entry does not keep the id of a row that was undone.
void clear_tell_ids(OutboxEntry* entries, int count) {
  for (int i = 0; i < count; i++) entries[i].tell_id = 0;
}

// The claim's last part: the sent intent, its links and the task owner.
CoreResult record_intent(sqlite3* db, const OutboxEntry* entries, int count, const SentIntentText* intent) {
  // Runs inside the claim's transaction once each entry has its tell_id. A repeat with the same
  // content succeeds without adding anything; a difference returns an error, and the claim then
  // rolls back all its work.
  if (!intent->subject || !intent->recipients || !intent->preview || !intent->body) return RESULT_INVALID_PARAM;
  // One intent describes one mail, so the entries must agree on file guid and sender, and the
  // first entry can then stand for all of them.
  const TellContext& first = entries[0].context;
  for (int i = 1; i < count; i++) {
    const TellContext& c = entries[i].context;
    if (memcmp(c.file_guid, first.file_guid, 16) != 0 || c.sender_denomination != first.sender_denomination ||
        c.sender_serial_number != first.sender_serial_number)
      return RESULT_INVALID_PARAM;
  }
  if (intent->task_id && !mail_task_id_valid(intent->task_id)) return RESULT_INVALID_PARAM;
  bool inserted = false;
  {
    SqlStmt stmt;
    if (sql_prepare_bound(
            db, &stmt,
            "INSERT INTO ombrix_sent_intents(guid,subject,recipients,preview,body,timestamp,recipient_count) "
            "VALUES(?,?,?,?,?,?,?) ON CONFLICT(guid) DO NOTHING",
            SqlGuid{first.file_guid}, intent->subject, intent->recipients, intent->preview, intent->body,
            intent->timestamp, count) != SQLITE_OK)
      return RESULT_ERROR;
    if (sqlite3_step(stmt) != SQLITE_DONE) return RESULT_ERROR;
    // With DO NOTHING an existing guid is not an error but changes no row, so the change count
    // tells a first claim from a repeat. It has to be read before another statement changes rows
    // on this connection.
    inserted = sqlite3_changes(db) == 1;
  }
  {
    SqlStmt stmt;
    if (stmt.prepare(db,
                     "SELECT subject,recipients,preview,body,recipient_count FROM ombrix_sent_intents WHERE guid=?") !=
        SQLITE_OK)
      return RESULT_ERROR;
    // The row is read back in both cases and must hold exactly the given texts and count. The
    // timestamp is not compared, so a repeat may carry a later one and the stored one stays.
    sql_bind_guid(stmt, 1, first.file_guid);
    if (sqlite3_step(stmt) != SQLITE_ROW) return RESULT_ERROR;
    const char* given[4] = {intent->subject, intent->recipients, intent->preview, intent->body};
    for (int i = 0; i < 4; i++) {
      const unsigned char* stored = sqlite3_column_text(stmt, i);
      if (!stored || strcmp(reinterpret_cast<const char*>(stored), given[i]) != 0) return RESULT_ERROR;
    }
    if (sqlite3_column_int(stmt, 4) != count) return RESULT_ERROR;
  }
  // A first claim writes one link per notification; a repeat requires each link to exist already.
  // As the counts are equal and the claim has rejected double ids, a repeat with one recipient
  // exchanged fails here.
  for (int i = 0; i < count; i++) {
    SqlStmt stmt;
    const char* sql = inserted ? "INSERT INTO ombrix_sent_intent_tells(guid,tell_id) VALUES(?,?)"
                               : "SELECT 1 FROM ombrix_sent_intent_tells WHERE guid=? AND tell_id=?";
    if (stmt.prepare(db, sql) != SQLITE_OK) return RESULT_ERROR;
    sql_bind_row(stmt, SqlGuid{first.file_guid}, entries[i].tell_id);
    if (sqlite3_step(stmt) != (inserted ? SQLITE_DONE : SQLITE_ROW)) return RESULT_ERROR;
  }
  // A mail has one owner. The insert gives way to an existing row without an error, and the check
  // after it passes only when that row names the same task, so a repeat by the owner succeeds.
  if (intent->task_id) {
    SqlStmt ins;
    if (ins.prepare(db, "INSERT INTO ombrix_send_task_owners(guid,task_id) VALUES(?,?) ON CONFLICT(guid) DO NOTHING") !=
        SQLITE_OK)
      return RESULT_ERROR;
    sql_bind_row(ins, SqlGuid{first.file_guid}, intent->task_id);
    if (sqlite3_step(ins) != SQLITE_DONE) return RESULT_ERROR;
    SqlStmt check;
    if (sql_prepare_bound(db, &check, "SELECT 1 FROM ombrix_send_task_owners WHERE guid=? AND task_id=?",
                          SqlGuid{first.file_guid}, intent->task_id) != SQLITE_OK)
      return RESULT_ERROR;
    if (sqlite3_step(check) != SQLITE_ROW) return RESULT_ERROR;  // owned by another task
  }
  return RESULT_SUCCESS;
}

// Finishes the oldest open intent inside the caller's transaction.
// *finished says whether there was one.
CoreResult finish_oldest_intent(sqlite3* db, bool* finished) {
  *finished = false;
  // Takes the open intent with the lowest rowid. This statement stays on its row until sent_insert
  // has used the texts, so it must not be stepped or reset before then.
  SqlStmt stmt;
  if (stmt.prepare(db,
                   "SELECT guid,subject,recipients,preview,body,timestamp,recipient_count FROM ombrix_sent_intents "
                   "WHERE done=0 ORDER BY rowid LIMIT 1") != SQLITE_OK)
    return RESULT_ERROR;
  int rc = sqlite3_step(stmt);
  // Having nothing to do is a success with *finished still false, which is how
  // sent_intents_finish_all knows when to stop.
  if (rc == SQLITE_DONE) return RESULT_SUCCESS;
  if (rc != SQLITE_ROW) return RESULT_ERROR;
  if (sqlite3_column_bytes(stmt, 0) != MAIL_GUID_SIZE) return RESULT_ERROR;
  uint8_t guid[MAIL_GUID_SIZE];
  sql_column_guid(stmt, 0, guid);
  int recipient_count = sqlite3_column_int(stmt, 6);
  // This range is what keeps found inside the fixed participants array, because the loop below
  // stops at recipient_count.
  if (recipient_count < 1 || recipient_count > OUTBOX_MAX_ENTRIES) return RESULT_ERROR;
  int64_t timestamp = sqlite3_column_int64(stmt, 5);

  EmailContactEntry participants[OUTBOX_MAX_ENTRIES];
  int found = 0;
  uint32_t sender_sn = 0;
  int sender_denomination = 0;
  {
    SqlStmt links;
    // The LEFT JOIN keeps a link whose notification row is gone. Its blob then reads as NULL and
    // the finish fails, where an inner join would quietly drop that recipient.
    if (sql_prepare_bound(db, &links,
                          "SELECT p.tell_context_blob FROM ombrix_sent_intent_tells l LEFT JOIN ombrix_pending_tells p "
                          "ON p.id=l.tell_id WHERE l.guid=? ORDER BY l.tell_id",
                          SqlGuid{guid}) != SQLITE_OK)
      return RESULT_ERROR;
    auto context = std::make_unique<TellContext>();
    while ((rc = sqlite3_step(links)) == SQLITE_ROW) {
      const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(links, 0));
      int length = sqlite3_column_bytes(links, 0);
      // The count is tested before anything is stored, so one link too many ends in an error and
      // not in a write past the expected recipients.
      if (!blob || length <= 0 || found >= recipient_count) return RESULT_ERROR;
      if (tell_context_blob_load(blob, static_cast<size_t>(length), context.get()) != RESULT_SUCCESS ||
          !context_shape_ok(*context) || memcmp(context->file_guid, guid, MAIL_GUID_SIZE) != 0)
        return RESULT_ERROR;
      // The Sent entry has a single sender: the first context sets it and each later one must
      // agree.
      if (found == 0) {
        sender_sn = context->sender_serial_number;
        sender_denomination = context->sender_denomination;
      } else if (context->sender_serial_number != sender_sn || context->sender_denomination != sender_denomination) {
        return RESULT_ERROR;
      }
      const TellRecipient& r = context->recipients[0];
      participants[found++] = {r.serial_number, static_cast<uint8_t>(r.denomination), r.kind};
    }
    // Too few links are an error as well: an intent for 3 recipients with 2 links leaves found at
    // 2 and stays open.
    if (rc != SQLITE_DONE || found != recipient_count) return RESULT_ERROR;
  }
  // Columns 1 to 4 are the four texts. A NULL among them would reach sent_insert as a null
  // pointer, so it is refused first.
  for (int i = 1; i <= 4; i++)
    if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return RESULT_ERROR;
  // The returned pointers belong to the statement and are valid only while it stays on this row.
  auto text = [&](int i) { return reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)); };
  CoreResult result = sent_insert(guid, text(1), text(2), text(3), text(4), timestamp, sender_sn, sender_denomination,
                                  participants, found);
  if (result != RESULT_SUCCESS) return result;
  // Records the send for each participant's contact in the same transaction. An address that
  // cannot be formatted is passed as an empty text and does not stop the work, but a failed
  // contact write does, and the caller then rolls back the Sent entry too.
  for (int i = 0; i < found; i++) {
    char address[MAIL_ADDRESS_SIZE];
    if (mail_address_format(participants[i].serial_number, static_cast<int8_t>(participants[i].denomination),
                            address) != RESULT_SUCCESS)
      address[0] = '\0';
    if (contact_record_send(participants[i].serial_number, static_cast<int8_t>(participants[i].denomination), address,
                            timestamp) != RESULT_SUCCESS)
      return RESULT_ERROR;
  }
  SqlStmt done;
  if (sql_prepare_bound(db, &done, "UPDATE ombrix_sent_intents SET done=1 WHERE guid=? AND done=0", SqlGuid{guid}) !=
      SQLITE_OK)
    return RESULT_ERROR;
  // Exactly one row must change from open to done. The mark is committed together with the Sent
  // entry, so an interruption cannot leave one without the other.
  if (sqlite3_step(done) != SQLITE_DONE || sqlite3_changes(db) != 1) return RESULT_ERROR;
  *finished = true;
  return RESULT_SUCCESS;
}

}  // namespace

// Adds a pending row with a retry count of 0 and the same time for creation and last attempt. It
// does not look for an earlier row; tell_outbox_get_or_create does that through the intent key
// before calling it. The length limit is there because SQLite takes the blob length as an int.
CoreResult pending_tell_insert(const uint8_t file_guid[MAIL_GUID_SIZE], uint32_t recipient_sn,
                               int recipient_denomination, int beacon, const uint8_t* blob, size_t blob_length,
                               const char* error_text) {
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_ERROR;
  if (!file_guid || blob_length > static_cast<size_t>(INT_MAX)) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (stmt.prepare(db,
                   "INSERT INTO ombrix_pending_tells (file_guid, recipient_sn, recipient_denomination, beacon_kaldu, "
                   "tell_context_blob, status, retry_count, last_error, created_at, last_attempt) "
                   "VALUES (?, ?, ?, ?, ?, 'pending', 0, ?, ?, ?)") != SQLITE_OK)
    return mail_sql_fail("pending_tell_insert prepare", db);
  int64_t now = mail_now_seconds();
  sql_bind_row(stmt, SqlGuid{file_guid}, recipient_sn, recipient_denomination, stored_beacon(beacon));
  // A missing or empty blob is stored as NULL, which pending_tell_get_context later reports as not
  // found.
  if (blob && blob_length > 0)
    sqlite3_bind_blob(stmt, 5, blob, static_cast<int>(blob_length), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(stmt, 5);
  sql_bind_text_or_null(stmt, 6, error_text);
  sqlite3_bind_int64(stmt, 7, now);
  sqlite3_bind_int64(stmt, 8, now);
  return sqlite3_step(stmt) == SQLITE_DONE ? RESULT_SUCCESS : RESULT_ERROR;
}

// Builds the text by which a repeated claim finds its row. Sender class 2 serial 300, recipient
// class 0 serial 5, kind 0 and beacon 11 give "v1:2:300:", the 32 hex digits of the file guid,
// then ":0:5:0:11:0" when the last field is 0. Keys are stored in the database, so another layout
// would no longer find the existing rows.
bool tell_outbox_intent_key(const OutboxEntry* entry, char out[OUTBOX_INTENT_KEY_SIZE]) {
  if (!entry || !out) return false;
  out[0] = '\0';
  const TellContext& c = entry->context;
  if (c.recipient_count < 1) return false;
  char hex[33];
  // Each pass writes two digits and a terminator, and the next pass overwrites that terminator.
  // The last one lands in hex[32], which is why the buffer has 33 bytes.
  for (int i = 0; i < 16; i++) snprintf(hex + i * 2, 3, "%02x", c.file_guid[i]);
  // The header byte distinguishes keys only for manifest version 1; for other versions the field
  // is 0.
  unsigned tail = c.manifest_version == 1 ? c.header[TELL_HEADER_OUTBOX_BYTE] : 0u;
  int n = snprintf(out, OUTBOX_INTENT_KEY_SIZE, "v1:%d:%u:%s:%d:%u:%u:%u:%u", c.sender_denomination,
                   c.sender_serial_number, hex, c.recipients[0].denomination, c.recipients[0].serial_number,
                   static_cast<unsigned>(c.recipients[0].kind), static_cast<unsigned>(entry->beacon), tail);
  // snprintf returns the length it needed, so a result at or above the size means a cut key. Such
  // a key could equal that of another notification and is refused.
  return n > 0 && n < OUTBOX_INTENT_KEY_SIZE;
}

// Finds the row of this notification or creates it, and fills in tell_id, status and context. The
// row and its key are two separate inserts, so the caller should hold a transaction that keeps or
// drops both, as send_task_owner_claim does.
CoreResult tell_outbox_get_or_create(OutboxEntry* entry) {
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_ERROR;
  if (!entry || !context_shape_ok(entry->context) ||
      (entry->beacon != TELL_BEACON_PRIMARY && entry->beacon != TELL_BEACON_SECONDARY))
    return RESULT_INVALID_PARAM;
  char key[OUTBOX_INTENT_KEY_SIZE];
  if (!tell_outbox_intent_key(entry, key)) return RESULT_INVALID_PARAM;
  // Held from the lookup to the key insert, so that no other holder of this lock can create the
  // same notification in between.
  MailDbLock hold;
  {
    SqlStmt stmt;
    if (stmt.prepare(db,
                     "SELECT k.tell_id,p.status,p.tell_context_blob FROM ombrix_tell_outbox_keys k "
                     "LEFT JOIN ombrix_pending_tells p ON p.id=k.tell_id WHERE k.intent_key=?") != SQLITE_OK)
      return RESULT_ERROR;
    sqlite3_bind_text(stmt, 1, key, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* status = sqlite3_column_text(stmt, 1);
      const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 2));
      int length = sqlite3_column_bytes(stmt, 2);
      // A key whose notification row is gone comes back with NULL columns through the LEFT JOIN.
      // That is an error, not a reason to create a second row.
      if (!status || !blob || length <= 0) return RESULT_ERROR;
      auto stored = std::make_unique<TellContext>();
      if (tell_context_blob_load(blob, static_cast<size_t>(length), stored.get()) != RESULT_SUCCESS)
        return RESULT_ERROR;
      // The key covers only the identifying fields. The same key with other servers, another file
      // size or another manifest is a conflict, and the stored row is not updated to fit.
      if (!same_notification(*stored, entry->context)) return RESULT_ERROR;
      int number = status_number(reinterpret_cast<const char*>(status));
      if (number < 0) return RESULT_ERROR;
      // The stored notification wins; the caller's in-memory secrets stay.
      const void* key_ref = entry->context.enc_key;
      // The struct assignment below replaces the whole context, so the key pointer and these 16
      // bytes have to be saved before it.
      uint8_t an[16];
      memcpy(an, entry->context.sender_an, sizeof an);
      entry->context = *stored;
      entry->context.enc_key = key_ref;
      memcpy(entry->context.sender_an, an, sizeof an);
      entry->tell_id = sqlite3_column_int64(stmt, 0);
      // This may be sent or failed as well as pending, so a repeated claim shows the caller how
      // far the earlier one got.
      entry->status = number;
      return RESULT_SUCCESS;
    }
    if (rc != SQLITE_DONE) return RESULT_ERROR;
  }
  {
    SqlStmt stmt;
    // Looks for notifications of this file that have no key. One of them might be for this same
    // recipient, and a keyed row beside it could lead to a second notification, so the claim is
    // refused.
    if (sql_prepare_bound(db, &stmt,
                          "SELECT 1 FROM ombrix_pending_tells p WHERE p.file_guid=? AND NOT EXISTS(SELECT 1 FROM "
                          "ombrix_tell_outbox_keys k WHERE k.tell_id=p.id) LIMIT 1",
                          SqlGuid{entry->context.file_guid}) != SQLITE_OK)
      return RESULT_ERROR;
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) return RESULT_ERROR;  // unkeyed rows exist (or the read failed)
  }
  std::vector<uint8_t> blob(TELL_CONTEXT_BLOB_SIZE);
  size_t length = 0;
  CoreResult result = tell_context_blob_store(&entry->context, blob.data(), blob.size(), &length);
  if (result != RESULT_SUCCESS) return result;
  const TellRecipient& r = entry->context.recipients[0];
  result = pending_tell_insert(entry->context.file_guid, r.serial_number, r.denomination, entry->beacon, blob.data(),
                               length, PENDING_TELL_PREPARED_TEXT);
  if (result != RESULT_SUCCESS) return result;
  // Has to be read before the key insert below, which sets a new last rowid on the same
  // connection.
  int64_t tell_id = sqlite3_last_insert_rowid(db);
  {
    SqlStmt stmt;
    if (stmt.prepare(db, "INSERT INTO ombrix_tell_outbox_keys(intent_key,tell_id) VALUES(?,?)") != SQLITE_OK)
      return RESULT_ERROR;
    sqlite3_bind_text(stmt, 1, key, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, tell_id);
    if (sqlite3_step(stmt) != SQLITE_DONE) return RESULT_ERROR;
  }
  entry->tell_id = tell_id;
  entry->status = PENDING_TELL_PENDING;
  const void* key_ref = entry->context.enc_key;
  uint8_t an[16];
  memcpy(an, entry->context.sender_an, sizeof an);
  // Reads the context back from the bytes just stored, so that a first claim gives the caller the
  // same stored form that a repeat would. The key pointer and sender_an are put back even when the
  // load fails.
  result = tell_context_blob_load(blob.data(), length, &entry->context);
  entry->context.enc_key = key_ref;
  memcpy(entry->context.sender_an, an, sizeof an);
  return result;
}

// Claims all entries or none: any failure rolls the transaction back and clears the ids. With a
// null intent only the notifications are written.
CoreResult send_task_owner_claim(OutboxEntry* entries, int count, const SentIntentText* intent) {
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_ERROR;
  if (!entries || count < 1 || count > OUTBOX_MAX_ENTRIES) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  clear_tell_ids(entries, count);
  // Autocommit being off means a transaction is already open on this connection. The claim needs
  // its own, because its rollback would otherwise undo the work of somebody else.
  if (!sqlite3_get_autocommit(db)) return RESULT_ERROR;
  SqlTx tx;
  if (ombrix_db_tx_begin(db, &tx, "send_task_owner_claim") != SQLITE_OK) return RESULT_ERROR;
  CoreResult result = RESULT_SUCCESS;
  for (int i = 0; i < count && result == RESULT_SUCCESS; i++) {
    SendStateRecord state;
    // The send state is read inside the transaction, before the entry gets a row. A stopped send
    // gives RESULT_BUSY, and rows made for earlier entries are undone with it.
    result = send_state_record_read(entries[i].context.file_guid, &state);
    if (result != RESULT_SUCCESS) break;
    if (state.state == SEND_STATE_STOPPED || state.state == SEND_STATE_STOPPED_DRAFT) {
      result = RESULT_BUSY;
      break;
    }
    result = tell_outbox_get_or_create(&entries[i]);
    if (result != RESULT_SUCCESS) break;
    // Two entries with the same intent key receive the same row, because the second lookup finds
    // what the first created. Listing one recipient twice with the same kind and beacon is
    // therefore refused as a bad parameter.
    for (int j = 0; j < i; j++)
      if (entries[j].tell_id == entries[i].tell_id) result = RESULT_INVALID_PARAM;
  }
  if (result == RESULT_SUCCESS && intent) result = record_intent(db, entries, count, intent);
  // The commit comes last, and a failed commit takes the same rollback path as any other failure.
  if (result == RESULT_SUCCESS && sql_tx_commit(db, &tx) != SQLITE_OK) result = RESULT_ERROR;
  if (result != RESULT_SUCCESS) {
    sql_tx_rollback(db, &tx);
    clear_tell_ids(entries, count);
  }
  return result;
}

// Claims notifications alone, so no Sent entry is prepared and no task becomes the owner.
CoreResult tell_outbox_claim(OutboxEntry* entries, int count) { return send_task_owner_claim(entries, count, nullptr); }

// Counts the rows, allocates once and then reads at most that many, newest first. Rows added
// between the two statements cannot overrun the array, and rows removed only make the count
// smaller. The array comes from calloc and passes to the caller; with no rows nothing is
// allocated.
CoreResult pending_tell_list(const char* status, PendingTellRecord** list_out, int* count_out) {
  sqlite3* db = ombrix_db_handle();
  if (!mail_list_begin(db, list_out, count_out)) return RESULT_ERROR;
  // A null or empty status selects every row, and then neither statement has a parameter to bind.
  bool all = !status || !status[0];
  int64_t total = 0;
  {
    SqlStmt stmt;
    if (stmt.prepare(db, all ? "SELECT COUNT(*) FROM ombrix_pending_tells"
                             : "SELECT COUNT(*) FROM ombrix_pending_tells WHERE status = ?") != SQLITE_OK)
      return RESULT_ERROR;
    if (!all) sql_bind_text(stmt, 1, status);
    if (sqlite3_step(stmt) != SQLITE_ROW) return RESULT_ERROR;
    total = sqlite3_column_int64(stmt, 0);
  }
  if (total <= 0) return RESULT_SUCCESS;
  // The count is handed out as an int, so a larger total is cut to what that can hold.
  if (total > INT_MAX) total = INT_MAX;
  SqlStmt stmt;
  std::string sql =
      "SELECT id, file_guid, recipient_sn, recipient_denomination, beacon_kaldu, status, retry_count, last_error, "
      "created_at, last_attempt FROM ombrix_pending_tells";
  sql += all ? " ORDER BY created_at DESC" : " WHERE status = ? ORDER BY created_at DESC";
  if (stmt.prepare(db, sql.c_str()) != SQLITE_OK) return RESULT_ERROR;
  if (!all) sql_bind_text(stmt, 1, status);
  auto* list = static_cast<PendingTellRecord*>(calloc(static_cast<size_t>(total), sizeof(PendingTellRecord)));
  if (!list) return RESULT_ERROR;
  int count = 0;
  while (count < total && sqlite3_step(stmt) == SQLITE_ROW) {
    PendingTellRecord& r = list[count++];
    r.id = sqlite3_column_int64(stmt, 0);
    sql_column_guid(stmt, 1, r.file_guid);
    r.recipient_sn = static_cast<uint32_t>(sqlite3_column_int64(stmt, 2));
    r.recipient_denomination = static_cast<int8_t>(sqlite3_column_int(stmt, 3));
    r.beacon = static_cast<uint8_t>(stored_beacon(sqlite3_column_int(stmt, 4)));
    sql_column_text(stmt, 5, r.status, sizeof r.status);
    r.retry_count = sqlite3_column_int(stmt, 6);
    sql_column_text(stmt, 7, r.last_error, sizeof r.last_error);
    r.created_at = sqlite3_column_int64(stmt, 8);
    r.last_attempt = sqlite3_column_int64(stmt, 9);
  }
  *list_out = list;
  *count_out = count;
  return RESULT_SUCCESS;
}

// Hands out a malloc copy that the caller must free, since the column pointer ends with the
// statement. A row without a stored context gives the same RESULT_NOT_FOUND as a missing row.
CoreResult pending_tell_get_context(int64_t id, uint8_t** bytes_out, size_t* size_out) {
  // The outputs are cleared before any check, so each failing return leaves a null pointer and a
  // size of 0.
  if (bytes_out) *bytes_out = nullptr;
  if (size_out) *size_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_ERROR;
  if (!bytes_out || !size_out || id <= 0) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt, "SELECT tell_context_blob FROM ombrix_pending_tells WHERE id = ?", id) != SQLITE_OK)
    return RESULT_ERROR;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (rc != SQLITE_ROW) return RESULT_ERROR;
  const void* blob = sqlite3_column_blob(stmt, 0);
  int length = sqlite3_column_bytes(stmt, 0);
  if (!blob || length <= 0) return RESULT_NOT_FOUND;
  auto* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(length)));
  if (!copy) return RESULT_MEMORY_ERROR;
  memcpy(copy, blob, static_cast<size_t>(length));
  *bytes_out = copy;
  *size_out = static_cast<size_t>(length);
  return RESULT_SUCCESS;
}

// Changes only rows that are still pending, so a late result cannot overwrite a sent or failed
// one; the caller gets RESULT_NOT_FOUND instead. Setting pending on a pending row counts as a
// retry and adds one to retry_count.
CoreResult pending_tell_set_status(int64_t id, const char* status, const char* error_text) {
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_ERROR;
  if (id <= 0 || !status_valid(status)) return RESULT_INVALID_PARAM;
  bool retry = strcmp(status, PENDING_TELL_TEXT_PENDING) == 0;
  SqlStmt stmt;
  const char* sql = retry
                        ? "UPDATE ombrix_pending_tells SET status = ?, last_error = ?, retry_count = retry_count + 1, "
                          "last_attempt = ? WHERE id = ? AND status = 'pending' RETURNING id"
                        : "UPDATE ombrix_pending_tells SET status = ?, last_error = ?, last_attempt = ? "
                          "WHERE id = ? AND status = 'pending' RETURNING id";
  if (stmt.prepare(db, sql) != SQLITE_OK) return RESULT_ERROR;
  // Both statements take the same four parameters in the same order, so one bind call serves
  // either.
  sql_bind_row(stmt, status, SqlTextOrNull{error_text}, mail_now_seconds(), id);
  return step_returning(stmt);
}

// Notes an attempt and its error without raising retry_count, unlike pending_tell_set_status with
// the pending status. A blob and a length must be given together or both left out; without them
// the stored context stays.
CoreResult pending_tell_keep_pending(int64_t id, const char* error_text, const uint8_t* blob, size_t blob_length) {
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_ERROR;
  if (id <= 0 || (blob == nullptr) != (blob_length == 0) || blob_length > static_cast<size_t>(INT_MAX))
    return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (stmt.prepare(db,
                   "UPDATE ombrix_pending_tells SET status = 'pending', last_error = ?, tell_context_blob = "
                   "CASE WHEN ? = 1 THEN ? ELSE tell_context_blob END, last_attempt = ? "
                   "WHERE id = ? AND status = 'pending' RETURNING id") != SQLITE_OK)
    return RESULT_ERROR;
  bind_attempt(stmt, 1, error_text, blob, blob_length);
  // bind_attempt has filled parameters 1 to 4, which makes the id number 5.
  sqlite3_bind_int64(stmt, 5, id);
  return step_returning(stmt);
}

// Applies one result to all notifications of a file at one beacon, whoever the recipient is.
// Failed rows are included and can become pending or sent again, while sent rows are left alone.
// Matching no row is still a success, and changed_out then holds 0.
CoreResult pending_tell_update_for_beacon(const uint8_t file_guid[MAIL_GUID_SIZE], int beacon, const char* status,
                                          const uint8_t* blob, size_t blob_length, const char* error_text,
                                          int* changed_out) {
  if (changed_out) *changed_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (!db || !file_guid || !status_valid(status)) return RESULT_INVALID_PARAM;
  if (blob && (blob_length == 0 || blob_length > static_cast<size_t>(INT_MAX))) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  // The status is bound as parameter 1 here, bind_attempt takes 2 to 5, then come the guid and the
  // beacon. The CASE folds stored beacon numbers the way stored_beacon folds the argument, so a
  // row holding some other number counts as primary.
  if (sql_prepare_bound(db, &stmt,
                        "UPDATE ombrix_pending_tells SET status = ?, last_error = ?, tell_context_blob = "
                        "CASE WHEN ? = 1 THEN ? ELSE tell_context_blob END, last_attempt = ? WHERE file_guid = ? "
                        "AND (CASE WHEN beacon_kaldu = 14 THEN 14 ELSE 11 END) = ? "
                        "AND status IN ('pending', 'failed')",
                        status) != SQLITE_OK)
    return RESULT_ERROR;
  bind_attempt(stmt, 2, error_text, blob, blob_length);
  sql_bind_guid(stmt, 6, file_guid);
  sqlite3_bind_int(stmt, 7, stored_beacon(beacon));
  if (sqlite3_step(stmt) != SQLITE_DONE) return RESULT_ERROR;
  if (changed_out) *changed_out = sqlite3_changes(db);
  return RESULT_SUCCESS;
}

// Gives a failed notification another chance. Only the status changes: the retry count, last error
// and last attempt time keep the history of the earlier tries. A row that is pending or sent does
// not match.
CoreResult pending_tell_requeue_failed(int64_t id) {
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_ERROR;
  if (id <= 0) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  if (stmt.prepare(db, "UPDATE ombrix_pending_tells SET status = 'pending' WHERE id = ? AND status = 'failed'") !=
      SQLITE_OK)
    return RESULT_ERROR;
  sqlite3_bind_int64(stmt, 1, id);
  return ombrix_db_change_one_row(db, stmt);
}

// Removes sent notifications that have no outbox key. Keyed rows stay even when sent, because a
// repeated claim follows the key to its row and fails when that row is gone.
CoreResult pending_tell_purge_sent(int* removed_out) {
  if (removed_out) *removed_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_ERROR;
  MailDbLock hold;
  return mail_run_counted(db,
                          "DELETE FROM ombrix_pending_tells WHERE status = 'sent' AND NOT EXISTS "
                          "(SELECT 1 FROM ombrix_tell_outbox_keys k WHERE k.tell_id = ombrix_pending_tells.id)",
                          removed_out)
             ? RESULT_SUCCESS
             : RESULT_ERROR;
}

// Answers true for finished intents as well as open ones, since the done mark is not looked at.
CoreResult sent_intent_exists(const uint8_t guid[MAIL_GUID_SIZE], bool* exists_out) {
  if (exists_out) *exists_out = false;
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid || !exists_out) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (stmt.prepare(db, "SELECT 1 FROM ombrix_sent_intents WHERE guid = ?") != SQLITE_OK) return RESULT_ERROR;
  sql_bind_guid(stmt, 1, guid);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return RESULT_ERROR;
  *exists_out = rc == SQLITE_ROW;
  return RESULT_SUCCESS;
}

// A task counts as known when it owns a send or appears among the parent jobs. A null or empty id
// is answered with false and success before the database is needed.
CoreResult send_task_owner_exists(const char* task_id, bool* exists_out) {
  if (exists_out) *exists_out = false;
  if (!exists_out) return RESULT_INVALID_PARAM;
  if (!task_id || !task_id[0]) return RESULT_SUCCESS;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt,
                        "SELECT EXISTS(SELECT 1 FROM ombrix_send_task_owners WHERE task_id = ?1) "
                        "OR EXISTS(SELECT 1 FROM ombrix_parent_jobs WHERE task_id = ?1)",
                        task_id) != SQLITE_OK)
    return RESULT_ERROR;
  if (sqlite3_step(stmt) != SQLITE_ROW) return RESULT_ERROR;
  *exists_out = sqlite3_column_int(stmt, 0) != 0;
  return RESULT_SUCCESS;
}

namespace {

enum class OwnerFilter { UNPUBLISHED, PUBLISHED, TASK };

// Owners with the state of their notifications, filtered by `filter` (TASK:
// the owner of `task_id`, published or not).
CoreResult owner_query(OwnerFilter filter, const char* task_id, SendTaskOwnerRecord** list_out, int* count_out) {
  // Shared by the list functions and send_task_owner_get. On success the list belongs to the
  // caller, who releases it with free; on failure the outputs stay null and 0.
  if (list_out) *list_out = nullptr;
  if (count_out) *count_out = 0;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_ERROR;
  if (!list_out || !count_out) return RESULT_INVALID_PARAM;
  // The clause is one of three fixed texts, and the task id is bound as ?1 instead of being
  // written into the SQL. Only the TASK clause has that parameter.
  const char* where = filter == OwnerFilter::UNPUBLISHED ? "o.published=0"
                      : filter == OwnerFilter::PUBLISHED ? "o.published=1"
                                                         : "o.task_id=?1";
  char sql[1024];
  // The LEFT JOINs keep an owner whose intent or notifications are missing, so that the loop can
  // report it. COUNT(l.tell_id) skips NULLs, which gives such an owner 0 links where COUNT(*)
  // would give 1.
  snprintf(sql, sizeof sql,
           "SELECT o.task_id,o.guid,s.recipient_count,s.done,COUNT(l.tell_id), "
           "SUM(CASE WHEN p.status='sent' THEN 1 ELSE 0 END), "
           "SUM(CASE WHEN p.status='failed' THEN 1 ELSE 0 END), "
           "SUM(CASE WHEN p.status='pending' THEN 1 ELSE 0 END), o.published "
           "FROM ombrix_send_task_owners o LEFT JOIN ombrix_sent_intents s ON s.guid=o.guid "
           "LEFT JOIN ombrix_sent_intent_tells l ON l.guid=o.guid "
           "LEFT JOIN ombrix_pending_tells p ON p.id=l.tell_id "
           "WHERE %s GROUP BY o.guid ORDER BY o.rowid",
           where);
  MailDbLock hold;
  SqlStmt stmt;
  if (stmt.prepare(db, sql) != SQLITE_OK) return RESULT_ERROR;
  if (filter == OwnerFilter::TASK) sql_bind_text(stmt, 1, task_id ? task_id : "");
  SendTaskOwnerRecord* list = nullptr;
  int count = 0, capacity = 0;
  int rc;
  CoreResult result = RESULT_SUCCESS;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* task = sqlite3_column_text(stmt, 0);
    int recipients = sqlite3_column_int(stmt, 2);
    int links = sqlite3_column_int(stmt, 4);
    int sent = sqlite3_column_int(stmt, 5), failed = sqlite3_column_int(stmt, 6), pending = sqlite3_column_int(stmt, 7);
    // The numbers must add up: 3 recipients need 3 links, and sent, failed and pending together
    // must make 3. A link to a missing notification is in none of the sums, so 2 against 3 is
    // caught. One inconsistent owner fails the whole query.
    if (!task || !mail_task_id_valid(reinterpret_cast<const char*>(task)) ||
        sqlite3_column_bytes(stmt, 1) != MAIL_GUID_SIZE || recipients < 1 || recipients > OUTBOX_MAX_ENTRIES ||
        links != recipients || sent + failed + pending != links) {
      result = RESULT_ERROR;
      break;
    }
    if (count == capacity && !mail_array_grow(&list, &capacity, 8)) {
      result = RESULT_MEMORY_ERROR;
      break;
    }
    SendTaskOwnerRecord& r = list[count++];
    memset(&r, 0, sizeof r);
    sql_column_text(stmt, 0, r.task_id, sizeof r.task_id);
    sql_column_guid(stmt, 1, r.guid);
    r.recipient_count = recipients;
    r.done = sqlite3_column_int(stmt, 3) == 1;
    r.sent = sent;
    r.failed = failed;
    r.pending = pending;
    r.published = sqlite3_column_int(stmt, 8) != 0;
  }
  // Tells the normal end of the rows from a read error; a loop left by break already has its own
  // result.
  if (result == RESULT_SUCCESS && rc != SQLITE_DONE) result = RESULT_ERROR;
  if (result != RESULT_SUCCESS) {
    free(list);
    return result;
  }
  *list_out = list;
  *count_out = count;
  return RESULT_SUCCESS;
}

}  // namespace

// Lists owners still to be published, by rowid. A record with done set and pending at 0 meets the
// conditions of send_task_owner_publish.
CoreResult send_task_owner_list(SendTaskOwnerRecord** list_out, int* count_out) {
  return owner_query(OwnerFilter::UNPUBLISHED, nullptr, list_out, count_out);
}

// The counterpart for owners already published, with the same record layout, order and ownership
// of the list.
CoreResult send_task_owner_list_published(SendTaskOwnerRecord** list_out, int* count_out) {
  return owner_query(OwnerFilter::PUBLISHED, nullptr, list_out, count_out);
}

namespace {

// Appends `part` to text[size] after ", " unless it is first; false (text
// unchanged) when it does not fit.
bool list_append(char* text, size_t size, const char* part) {
  // A null text counts as success, which lets the caller leave out either list. Otherwise text
  // must already hold a terminated string within size. Appending "77@byte" to "5@bit" gives
  // "5@bit, 77@byte".
  if (text == nullptr) return true;
  const size_t used = strlen(text);
  const int n = snprintf(text + used, size - used, "%s%s", used > 0 ? ", " : "", part);
  // The length must stay below the free space because the terminator needs a byte too. When it
  // does not fit, snprintf has already written a cut part, and resetting the old end removes it.
  if (n >= 0 && static_cast<size_t>(n) < size - used) return true;
  text[used] = '\0';
  return false;
}

// A beacon's refusal in the user's words, by its status (stored as
// "REJECTED (status 0xNN)"); null for a status without words of its own.
const char* refusal_words(const char* reason) {
  static const struct {
    const char* stored;
    const char* words;
  } kWords[] = {
      {"REJECTED (status 0x08)", "no such mailbox"},                            // coin not found
      {"REJECTED (status 0x28)", "no such mailbox"},                            // invalid SN or denomination
      {"REJECTED (status 0xEC)", "the recipient blocks mail from this sender"},  // sender blacklisted
      {"REJECTED (status 0xED)", "the recipient does not take mail from this coin class"},
  };
  // The whole text has to match, capital hex digits included; a reason with anything added to it
  // gets no words here and is shown as stored.
  for (const auto& w : kWords)
    if (strcmp(reason, w.stored) == 0) return w.words;
  return nullptr;
}

// A notification's stored error without the node it came from
// ("Tell KALDU 11: refused (status 0x13)" gives "refused (status 0x13)"), in
// the user's words where the status has them.
const char* refusal_reason(const char* error) {
  // The prefix goes only when the text starts with these 11 characters and also has a colon and
  // blank. "Tell KALDU 11: REJECTED (status 0x08)" becomes "no such mailbox". The result points
  // either into error or to a fixed text, so error must outlive its use.
  const char* colon = strstr(error, ": ");
  const char* reason = strncmp(error, "Tell KALDU ", 11) == 0 && colon != nullptr ? colon + 2 : error;
  const char* words = refusal_words(reason);
  return words != nullptr ? words : reason;
}

}  // namespace

// Lists the failed recipients of one send, in the order of their notification ids, as addresses,
// as addresses with reasons, or both. Either output may be null, but a given buffer needs room for
// at least the terminator. When a list is full the call returns an error and leaves the complete
// entries that fitted.
CoreResult send_refused_recipients(const uint8_t guid[MAIL_GUID_SIZE], char* addresses, size_t addresses_size,
                                   char* reasons, size_t reasons_size) {
  if (!guid || (addresses && addresses_size == 0) || (reasons && reasons_size == 0)) return RESULT_INVALID_PARAM;
  if (addresses) addresses[0] = '\0';
  if (reasons) reasons[0] = '\0';
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_ERROR;
  MailDbLock hold;
  SqlStmt stmt;
  if (stmt.prepare(db,
                   "SELECT p.recipient_sn, p.recipient_denomination, COALESCE(p.last_error, '') "
                   "FROM ombrix_sent_intent_tells l JOIN ombrix_pending_tells p ON p.id = l.tell_id "
                   "WHERE l.guid = ? AND p.status = 'failed' ORDER BY p.id") != SQLITE_OK)
    return RESULT_ERROR;
  sql_bind_blob(stmt, 1, guid, MAIL_GUID_SIZE);
  CoreResult result = RESULT_SUCCESS;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    char address[MAIL_ADDRESS_SIZE];
    // A mailbox that has no address form is left out of both lists and does not fail the call.
    if (mail_address_format(static_cast<uint32_t>(sqlite3_column_int64(stmt, 0)), sqlite3_column_int(stmt, 1),
                            address) != RESULT_SUCCESS)
      continue;
    char error[256];
    sql_column_text(stmt, 2, error, sizeof error);
    char with_reason[MAIL_ADDRESS_SIZE + 270];
    // A stored error gives a text such as "5@bit (no such mailbox)"; without one the address
    // stands alone.
    if (error[0] != '\0') snprintf(with_reason, sizeof with_reason, "%s (%s)", address, refusal_reason(error));
    else snprintf(with_reason, sizeof with_reason, "%s", address);
    // The address may fit while the longer text with the reason does not. Cutting addresses back
    // to this length keeps the same recipients in both lists.
    const size_t kept = addresses ? strlen(addresses) : 0;
    if (!list_append(addresses, addresses_size, address) || !list_append(reasons, reasons_size, with_reason)) {
      if (addresses) addresses[kept] = '\0';
      result = RESULT_ERROR;
      break;
    }
  }
  if (result == RESULT_SUCCESS && rc != SQLITE_DONE) result = RESULT_ERROR;
  return result;
}

// Copies the first match and frees the list, so the caller has nothing to release. *out is written
// only when an owner was found.
CoreResult send_task_owner_get(const char* task_id, SendTaskOwnerRecord* out) {
  if (!task_id || !out) return RESULT_INVALID_PARAM;
  SendTaskOwnerRecord* list = nullptr;
  int count = 0;
  const CoreResult rc = owner_query(OwnerFilter::TASK, task_id, &list, &count);
  if (rc != RESULT_SUCCESS) return rc;
  if (count > 0) *out = list[0];
  free(list);
  return count > 0 ? RESULT_SUCCESS : RESULT_NOT_FOUND;
}

// Publishes a task only when its intent is done, the links match the recipient count and each
// linked notification exists and is sent or failed. With 3 recipients, 2 sent and 1 pending,
// nothing changes. Conditions and change are one UPDATE, so no other write can come between them.
CoreResult send_task_owner_publish(const char* task_id) {
  sqlite3* db = ombrix_db_handle();
  if (!db || !mail_task_id_valid(task_id)) return RESULT_INVALID_PARAM;
  SqlStmt stmt;
  if (sql_prepare_bound(
          db, &stmt,
          "UPDATE ombrix_send_task_owners SET published=1 WHERE task_id=? AND published=0 AND EXISTS ("
          "SELECT 1 FROM ombrix_sent_intents s WHERE s.guid=ombrix_send_task_owners.guid AND s.done=1 "
          "AND s.recipient_count=(SELECT COUNT(*) FROM ombrix_sent_intent_tells l WHERE l.guid=s.guid) "
          "AND NOT EXISTS (SELECT 1 FROM ombrix_sent_intent_tells l LEFT JOIN ombrix_pending_tells p "
          "ON p.id=l.tell_id WHERE l.guid=s.guid AND (p.id IS NULL OR p.status NOT IN ('sent','failed')))) "
          "RETURNING task_id",
          task_id) != SQLITE_OK)
    return RESULT_ERROR;
  // No matching row becomes RESULT_ERROR here, so an unknown task, one already published and one
  // not yet ready all look the same to the caller.
  return step_returning(stmt) == RESULT_SUCCESS ? RESULT_SUCCESS : RESULT_ERROR;
}

// Finishes open intents one by one, each in its own transaction. When one fails, those before it
// stay finished, and the failing one remains open and is the first tried on the next call.
CoreResult sent_intents_finish_all() {
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_ERROR;
  MailDbLock hold;
  // Each round begins and may roll back its own transaction, so the call is refused while another
  // one is open on the connection.
  if (!sqlite3_get_autocommit(db)) return RESULT_ERROR;
  for (;;) {
    SqlTx tx;
    if (ombrix_db_tx_begin(db, &tx, "sent_intents_finish") != SQLITE_OK) return RESULT_ERROR;
    bool finished = false;
    CoreResult result = finish_oldest_intent(db, &finished);
    // The commit also runs in the last round, where no intent was found, so the function does not
    // return with a transaction still open.
    if (result == RESULT_SUCCESS && sql_tx_commit(db, &tx) != SQLITE_OK) result = RESULT_ERROR;
    if (result != RESULT_SUCCESS) {
      sql_tx_rollback(db, &tx);
      return result;
    }
    if (!finished) return RESULT_SUCCESS;
  }
}
