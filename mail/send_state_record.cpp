/*
 * Turns a send's state into checkpoint bytes and back, and stores each revision in its own slot of
 * the parent job. A write takes the database lock, reads the latest revision, applies the revision
 * and stop rules, then encodes and hands the bytes to the checkpoint store. A read finds the
 * highest state slot and decodes its payload against that slot number. The lock is taken again by
 * the read nested in a write, so it has to stay recursive.
 */
#include "mail/send_state_record.h"

#include <cstdlib>
#include <cstring>

#include "core/sql.h"
#include "mail/checkpoint_payload.h"
#include "mail/mail_db.h"
#include "mail/parent_jobs.h"
#include "mail/send_bookkeeping.h"

namespace {

// The search for a NUL keeps later string calls on the text inside its 512 bytes; encoding relies
// on it because the text is appended without a length.
bool record_valid(const SendStateRecord* record) {
  return record->revision >= 1 && record->revision <= SEND_STATE_MAX_REVISION && record->state >= SEND_STATE_QUEUED &&
         record->state <= SEND_STATE_STOPPED_DRAFT && memchr(record->text, 0, sizeof record->text) != nullptr;
}

// Revision 1 maps to slot 1000 and revision 2 to 1001; the largest revision, 2147482647, maps to
// 2147483646, which still fits in 32 bits.
int64_t slot_of(int32_t revision) { return PARENT_SLOT_STATE_FIRST - 1 + revision; }

// The slot of the latest revision, or 0 when none is stored.
CoreResult latest_slot(sqlite3* db, const uint8_t guid[16], int64_t* slot_out) {
  *slot_out = 0;
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt, "SELECT MAX(slot) FROM ombrix_parent_checkpoints WHERE guid = ? AND slot >= ?",
                        SqlGuid{guid}, PARENT_SLOT_STATE_FIRST) != SQLITE_OK)
    return RESULT_ERROR;
  const int rc = ombrix_db_step_retry(stmt);
  if (rc == SQLITE_DONE) return RESULT_SUCCESS;
  if (rc != SQLITE_ROW) return RESULT_ERROR;
  // MAX over no matching rows still gives one row, holding NULL, so an empty history arrives here
  // and leaves the slot at 0.
  if (sqlite3_column_type(stmt, 0) != SQLITE_NULL) *slot_out = sqlite3_column_int64(stmt, 0);
  return RESULT_SUCCESS;
}

CoreResult read_slot(const uint8_t guid[16], int64_t slot, SendStateRecord* out) {
  uint8_t* payload = nullptr;
  size_t length = 0;
  const CoreResult rc = parent_checkpoint_read(guid, slot, &payload, &length);
  if (rc != RESULT_SUCCESS) return rc;
  const CoreResult parsed = send_state_checkpoint_decode(payload, length, slot, out);
  free(payload);
  return parsed;
}

}  // namespace

CoreResult send_state_checkpoint_encode(const SendStateRecord* record, PayloadBuilder* builder) {
  if (!record || !builder || !record_valid(record)) return RESULT_INVALID_PARAM;
  payload_append_head(builder, CHECKPOINT_KIND_SEND_STATE);
  payload_append_u64(builder, static_cast<uint64_t>(record->revision));
  payload_append_u64(builder, static_cast<uint64_t>(record->state));
  payload_append_u64(builder, static_cast<uint64_t>(record->due_time));
  payload_append_text(builder, record->text);
  payload_append_bytes(builder, record->token, SEND_STATE_TOKEN_SIZE);
  // The appends are not checked one by one; a failure in any of them shows in the builder's ok
  // flag, tested once here.
  return builder->ok ? RESULT_SUCCESS : RESULT_MEMORY_ERROR;
}

CoreResult send_state_checkpoint_decode(const uint8_t* payload, size_t length, int64_t slot, SendStateRecord* out) {
  if (!out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  PayloadReader reader;
  payload_reader_init(&reader, payload, length);
  SendStateRecord record;
  // Parsing fills a local copy, so the caller's record stays zeroed unless every check passes.
  // Zeroing it first also clears the text bytes behind a short text.
  memset(&record, 0, sizeof record);
  payload_read_head(&reader, CHECKPOINT_KIND_SEND_STATE);
  const uint64_t revision = payload_read_u64(&reader);
  const uint64_t state = payload_read_u64(&reader);
  record.due_time = static_cast<int64_t>(payload_read_u64(&reader));
  payload_read_text(&reader, record.text, sizeof record.text);
  payload_read_bytes(&reader, record.token, sizeof record.token);
  // The range checks run on the full 64-bit values before they are narrowed. A stored revision of
  // 2^40 + 1 would otherwise shrink to 1 and match slot 1000.
  if (!payload_reader_done(&reader) || revision < 1 || revision > SEND_STATE_MAX_REVISION ||
      static_cast<int64_t>(revision) != slot - (PARENT_SLOT_STATE_FIRST - 1) || state < SEND_STATE_QUEUED ||
      state > SEND_STATE_STOPPED_DRAFT)
    return RESULT_CORRUPT_FILE;
  record.revision = static_cast<int32_t>(revision);
  record.state = static_cast<int32_t>(state);
  *out = record;
  return RESULT_SUCCESS;
}

CoreResult send_state_record_read(const uint8_t guid[16], SendStateRecord* out) {
  if (out) memset(out, 0, sizeof *out);
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid || !out) return RESULT_INVALID_PARAM;
  // Held over both steps, so the slot found is still the latest one when its payload is read.
  MailDbLock hold;
  int64_t slot = 0;
  if (latest_slot(db, guid, &slot) != RESULT_SUCCESS) return RESULT_ERROR;
  if (slot == 0) return RESULT_SUCCESS;
  if (slot > PARENT_SLOT_STATE_LAST) return RESULT_CORRUPT_FILE;  // no writer stores such a slot
  return read_slot(guid, slot, out);
}

CoreResult send_state_record_read_revision(const uint8_t guid[16], int32_t revision, SendStateRecord* out) {
  if (out) memset(out, 0, sizeof *out);
  if (!ombrix_db_handle() || !guid || !out || revision < 1 || revision > SEND_STATE_MAX_REVISION)
    return RESULT_INVALID_PARAM;
  MailDbLock hold;
  return read_slot(guid, slot_of(revision), out);
}

CoreResult send_state_record_write(const uint8_t guid[16], const SendStateRecord* record) {
  if (!ombrix_db_handle() || !guid || !record || !record_valid(record)) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SendStateRecord latest;
  CoreResult rc = send_state_record_read(guid, &latest);
  if (rc != RESULT_SUCCESS) return rc;
  // Only the stored revision (the same bytes again) or the next one.
  if (record->revision != latest.revision + 1 && (latest.revision == 0 || record->revision != latest.revision))
    return RESULT_BUSY;
  if (record->state == SEND_STATE_STOPPED) {
    bool told = false;
    rc = sent_intent_exists(guid, &told);
    if (rc != RESULT_SUCCESS) return rc;
    if (told) return RESULT_BUSY;  // the tell side owns the send; it can no longer be stopped
  }
  PayloadBuilder builder;
  payload_builder_init(&builder);
  rc = send_state_checkpoint_encode(record, &builder);
  // With revision 3 stored, 3 and 4 get this far while 2 and 5 were refused above. For a repeated
  // 3 the checkpoint store decides: equal bytes succeed, different bytes do not.
  if (rc == RESULT_SUCCESS) rc = parent_checkpoint_write(guid, slot_of(record->revision), builder.data, builder.length);
  payload_builder_free(&builder);
  return rc;
}
