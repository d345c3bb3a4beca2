#include "mail/kwix_recovery.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/sql.h"
#include "kwix/kwix_body_text.h"
#include "kwix/kwix_decode.h"
#include "mail/mail_db.h"

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS ombrix_kwix_recovery (email_id BLOB PRIMARY KEY, original_subject TEXT NOT NULL, "
    "raw_body BLOB NOT NULL, recovered INTEGER NOT NULL);";
constexpr const char* kSelect =
    "SELECT email_id, CAST(body AS BLOB) FROM ombrix_emails e WHERE subject='(KWIX Parse Error)' AND NOT "
    "EXISTS(SELECT 1 FROM ombrix_kwix_recovery r WHERE r.email_id=e.email_id)";
constexpr const char* kInsert = "INSERT INTO ombrix_kwix_recovery VALUES(?,'(KWIX Parse Error)',?,?)";
constexpr const char* kUpdate = "UPDATE ombrix_emails SET subject=?,body=? WHERE email_id=?";

// Two meta pairs put in front of a body that lost its own (one starting with
// the field separator): Version 1 and Compression 1, as a document of this
// kind carried them.
constexpr uint8_t kMetaPrefix[8] = {0x02, 0x00, 0x1E, 0x01, 0x01, 0x1F, 0x01, 0x01};
constexpr uint8_t kFieldSeparator = 0x1C;
enum : size_t { kArenaBytes = 64 * 1024, kSubjectMax = 255 };

struct Statements {
  SqlStmt select, insert, update;
};

// What a second reading of one raw body gave.
struct Reading {
  bool readable = false;
  std::string subject = KWIX_RECOVERY_DEFAULT_SUBJECT;
  std::string body_text;
};

// The bytes to decode: the body, with the two meta pairs in front when it
// starts with the field separator.
std::vector<uint8_t> bytes_to_decode(const uint8_t* raw, size_t length) {
  std::vector<uint8_t> bytes;
  if (raw[0] == kFieldSeparator) bytes.assign(kMetaPrefix, kMetaPrefix + sizeof kMetaPrefix);
  bytes.insert(bytes.end(), raw, raw + length);
  return bytes;
}

// The Subject meta value (at most 255 bytes) of a fully decoded document.
void read_subject(const std::vector<uint8_t>& bytes, Reading* out) {
  KwixArena arena;
  if (kwix_arena_init(&arena, kArenaBytes) != KWIX_OK) return;
  KwixDocument document;
  memset(&document, 0, sizeof document);
  if (kwix_decode(bytes.data(), bytes.size(), nullptr, &document, &arena) == KWIX_OK) {
    KwixSlice value{};
    int32_t present = 0;
    if (kwix_meta_subject(&document.meta, &value, &present) == KWIX_OK && present && value.data && value.length > 0)
      out->subject.assign((const char*)value.data, value.length < kSubjectMax ? value.length : kSubjectMax);
  }
  kwix_arena_free(&arena);
}

Reading read_again(const uint8_t* raw, size_t length) {
  Reading out;
  if (raw == nullptr || length == 0 || length >= KWIX_RECOVERY_BODY_LIMIT) return out;
  const std::vector<uint8_t> bytes = bytes_to_decode(raw, length);
  char* text = nullptr;
  size_t text_length = 0;
  char message[256];
  const int rc = kwix_document_body_text(bytes.data(), bytes.size(), &text, &text_length, message, sizeof message);
  if (rc == KWIX_BODY_TEXT_READABLE && text != nullptr) {
    out.readable = true;
    out.body_text.assign(text, text_length);
    read_subject(bytes, &out);
  }
  free(text);
  return out;
}

bool prepare(sqlite3* db, Statements* s) {
  return s->select.prepare(db, kSelect) == SQLITE_OK && s->insert.prepare(db, kInsert) == SQLITE_OK &&
         s->update.prepare(db, kUpdate) == SQLITE_OK;
}

// Records the examination and, for a readable body, puts the message back.
bool recover_one(Statements* s, const void* id, int id_length, const uint8_t* raw, int raw_length) {
  const Reading reading = read_again(raw, (size_t)raw_length);
  sqlite3_reset(s->insert);
  sqlite3_clear_bindings(s->insert);
  // A NULL body is stored as an empty blob: the column is NOT NULL.
  if (sql_bind_row(s->insert, SqlBlob{id, (size_t)id_length}, SqlBlob{raw ? (const void*)raw : "", (size_t)raw_length},
                   reading.readable ? 1 : 0) != SQLITE_OK ||
      sqlite3_step(s->insert) != SQLITE_DONE)
    return false;
  if (!reading.readable) return true;
  sqlite3_reset(s->update);
  sqlite3_clear_bindings(s->update);
  return sql_bind_row(s->update, reading.subject.c_str(), reading.body_text.c_str(), SqlBlob{id, (size_t)id_length}) ==
             SQLITE_OK &&
         sqlite3_step(s->update) == SQLITE_DONE;
}

bool recover_all(Statements* s) {
  for (;;) {
    const int rc = sqlite3_step(s->select);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return false;
    const void* id = sqlite3_column_blob(s->select, 0);
    const int id_length = sqlite3_column_bytes(s->select, 0);
    const uint8_t* raw = (const uint8_t*)sqlite3_column_blob(s->select, 1);
    const int raw_length = sqlite3_column_bytes(s->select, 1);
    // The id and body are copied: binding the other statements may not
    // disturb the selection's current row.
    const std::vector<uint8_t> id_copy((const uint8_t*)id, (const uint8_t*)id + (id ? id_length : 0));
    const std::vector<uint8_t> raw_copy(raw, raw + (raw ? raw_length : 0));
    if (!recover_one(s, id_copy.data(), (int)id_copy.size(), raw ? raw_copy.data() : nullptr,
                     (int)raw_copy.size()))
      return false;
  }
}

}  // namespace

void kwix_recovery_run() {
  sqlite3* db = ombrix_db_handle();
  if (db == nullptr) return;
  if (sql_exec(db, kCreate) != SQLITE_OK || sql_exec(db, "SAVEPOINT kwix_recovery") != SQLITE_OK) return;
  bool ok;
  {
    Statements statements;
    ok = prepare(db, &statements) && recover_all(&statements);
  }  // finalized before the savepoint ends
  if (!ok) sql_exec(db, "ROLLBACK TO kwix_recovery");
  sql_exec(db, "RELEASE kwix_recovery");
}
