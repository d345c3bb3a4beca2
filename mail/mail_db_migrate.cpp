/*
 * Brings an existing mail database up to the current layout, in place, through SQLite. The units
 * upgrade adds integer columns beside the whole amounts, converts the rows, and installs triggers
 * that keep the two in step; on files already at that version it compares stored schema text and
 * recreates what differs. That work runs in one immediate transaction, and a failure is returned
 * so that the open can be refused. The later draft, participant and index steps report nothing to
 * their caller: they roll back on failure and are tried again on a later call. One-off steps leave
 * their name in ombrix_local_migrations. The units columns must exist before the draft comparison,
 * which reads them.
 */
#include "mail/mail_db_migrate.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/coin_status.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/sql.h"
#include "mail/mail_db.h"
#include "mail/mail_sql.h"

namespace {

#ifdef OMBRIX_FAILPOINTS
// Step name at which units_migration_exec fails on purpose; while it is empty no failure is
// injected.
char g_fail_step[64];
#endif

// Compared with the file's user_version: a file at 0 gets the full migration, a file at 1 or
// higher only the schema repair.
constexpr int kUnitsVersion = 1;

// The full-text update trigger, as the migration and its repair create it.
constexpr const char* kFtsUpdateTrigger =
    "CREATE TRIGGER ombrix_emails_au AFTER UPDATE OF subject, body ON ombrix_emails BEGIN "
    "INSERT INTO ombrix_emails_fts(ombrix_emails_fts, rowid, subject, body) "
    "VALUES ('delete', old.rowid, old.subject, old.body); "
    "INSERT INTO ombrix_emails_fts(rowid, subject, body) VALUES (new.rowid, new.subject, new.body); "
    "END";

// This text is both executed and compared with the stored schema, so any edit beyond whitespace
// makes repair rebuild the index on files that already have it.
constexpr const char* kPoolIndex =
    "CREATE INDEX idx_locker_pool_avail ON ombrix_locker_pool(status, pool_type, funded_units)";

// One whole is 100000000 units. 92233720368 wholes give 9223372036800000000, which still fits a
// signed 64-bit integer; one more would not, and SQLite would carry on in floating point, so
// larger amounts are pinned to the maximum.
#define MAIL_CONVERTED(col) \
  "CASE WHEN new." col " > 92233720368 THEN 9223372036854775807 ELSE new." col " * 100000000 END"

// The legacy-amount triggers: a writer that sets only the whole-TK column
// keeps the units column right.
struct LegacyTrigger {
  // Used for the DROP and the schema lookup, so it must equal the name inside the create text.
  const char* name;
  const char* create;
};

// Insert triggers act when units are 0 and the whole amount is positive. Update triggers act when
// the whole amount changed and the units did not, so a writer that changes both keeps its own
// units. Changing funded_amount from 2 to 5 alone sets funded_units to 500000000. The triggers
// write only the units column, which is not in their own UPDATE OF list, so they do not fire
// themselves again.
constexpr LegacyTrigger kLegacyTriggers[] = {
    {"trg_locker_pool_legacy_ai",
     "CREATE TRIGGER trg_locker_pool_legacy_ai AFTER INSERT ON ombrix_locker_pool "
     "WHEN new.funded_units = 0 AND new.funded_amount > 0 BEGIN "
     "UPDATE ombrix_locker_pool SET funded_units = " MAIL_CONVERTED("funded_amount") " WHERE id = new.id; END"},
    {"trg_locker_pool_legacy_au",
     "CREATE TRIGGER trg_locker_pool_legacy_au AFTER UPDATE OF funded_amount ON ombrix_locker_pool "
     "WHEN new.funded_amount IS NOT old.funded_amount AND new.funded_units IS old.funded_units BEGIN "
     "UPDATE ombrix_locker_pool SET funded_units = " MAIL_CONVERTED("funded_amount") " WHERE id = new.id; END"},
    {"trg_contacts_legacy_ai",
     "CREATE TRIGGER trg_contacts_legacy_ai AFTER INSERT ON ombrix_contacts "
     "WHEN new.inbox_fee_units = 0 AND new.inbox_fee > 0 BEGIN "
     "UPDATE ombrix_contacts SET inbox_fee_units = " MAIL_CONVERTED(
         "inbox_fee") " "
                      "WHERE serial_number = new.serial_number; END"},
    {"trg_contacts_legacy_au",
     "CREATE TRIGGER trg_contacts_legacy_au AFTER UPDATE OF inbox_fee ON ombrix_contacts "
     "WHEN new.inbox_fee IS NOT old.inbox_fee AND new.inbox_fee_units IS old.inbox_fee_units BEGIN "
     "UPDATE ombrix_contacts SET inbox_fee_units = " MAIL_CONVERTED(
         "inbox_fee") " "
                      "WHERE serial_number = new.serial_number; END"},
    {"trg_emails_legacy_ai",
     "CREATE TRIGGER trg_emails_legacy_ai AFTER INSERT ON ombrix_emails "
     "WHEN new.inbox_fee_units = 0 AND new.inbox_fee > 0 BEGIN "
     "UPDATE ombrix_emails SET inbox_fee_units = " MAIL_CONVERTED("inbox_fee") " WHERE email_id = new.email_id; END"},
    {"trg_emails_legacy_au",
     "CREATE TRIGGER trg_emails_legacy_au AFTER UPDATE OF inbox_fee ON ombrix_emails "
     "WHEN new.inbox_fee IS NOT old.inbox_fee AND new.inbox_fee_units IS old.inbox_fee_units BEGIN "
     "UPDATE ombrix_emails SET inbox_fee_units = " MAIL_CONVERTED("inbox_fee") " WHERE email_id = new.email_id; END"},
};

// The amount pairs: table, whole-TK column, units column.
struct AmountPair {
  const char* table;
  const char* whole;
  const char* units;
};

// Drives both the conversion and the later consistency check. Names here must pass is_identifier,
// or the conversion fails and the whole migration is rolled back.
constexpr AmountPair kAmountPairs[] = {
    {"ombrix_locker_pool", "funded_amount", "funded_units"},
    {"ombrix_contacts", "inbox_fee", "inbox_fee_units"},
    {"ombrix_emails", "inbox_fee", "inbox_fee_units"},
};

// Names formatted into statements are the system's constants; anything else
// is refused so that no text can change a statement.
bool is_identifier(const char* name) {
  if (!name || !name[0]) return false;
  // Lower-case letters, digits and underscore only; an upper-case name is refused too.
  for (const char* c = name; *c; c++)
    if (!((*c >= 'a' && *c <= 'z') || *c == '_' || (*c >= '0' && *c <= '9'))) return false;
  return true;
}

// Makes two spellings of a statement comparable by turning each run of whitespace into one space.
// Letter case and punctuation still count, and quotes get no special treatment.
void normalise_sql(const char* text, std::string* out) {
  out->clear();
  bool pending_space = false;
  for (const char* c = text; *c; c++) {
    if (isspace(static_cast<unsigned char>(*c))) {
      // A space is owed only once something has been written, which drops leading whitespace.
      // Trailing whitespace goes too, because the owed space is written only when another
      // character follows: "  a \n b " becomes "a b".
      pending_space = !out->empty();
      continue;
    }
    if (pending_space) out->push_back(' ');
    pending_space = false;
    out->push_back(*c);
  }
  // Both sides of a comparison are cut at the same length, so only the first 4095 bytes decide.
  if (out->size() > 4095) out->resize(4095);
}

// Returns the first column of the first row. A failure also returns 0, so callers must read ok to
// tell an empty table from a failed query.
int64_t count_rows(sqlite3* db, const char* sql, bool* ok) {
  SqlStmt stmt;
  *ok = false;
  if (stmt.prepare(db, sql) != SQLITE_OK) return 0;
  if (sqlite3_step(stmt) != SQLITE_ROW) return 0;
  *ok = true;
  return sqlite3_column_int64(stmt, 0);
}

// Returns an error even when the rollback works, because the file is then still in its old state
// and must not be opened.
CoreResult rollback_refuse(sqlite3* db) {
  if (sql_exec(db, "ROLLBACK") == SQLITE_OK) {
    log_error(LOG_GEN, "Ombrix DB units migration rolled back; refusing open");
  } else {
    log_error(LOG_GEN, "units migration ROLLBACK failed: %s", sqlite3_errmsg(db));
    log_error(LOG_GEN, "Ombrix DB units migration failed and ROLLBACK also failed; refusing open");
  }
  return RESULT_ERROR;
}

// Runs inside the caller's transaction, so a failure between DROP and CREATE cannot leave the file
// without the trigger. The trigger passes the old subject and body with 'delete' before inserting
// the new ones, because the full-text index removes entries by the text it is given.
CoreResult recreate_fts_trigger(sqlite3* db) {
  if (units_migration_exec(db, "DROP TRIGGER IF EXISTS ombrix_emails_au", "DROP ombrix_emails_au") != RESULT_SUCCESS)
    return RESULT_ERROR;
  return units_migration_exec(db, kFtsUpdateTrigger, "CREATE ombrix_emails_au");
}

// The index covers funded_units, so that column must have been added first.
CoreResult rebuild_pool_index(sqlite3* db) {
  if (units_migration_exec(db, "DROP INDEX IF EXISTS idx_locker_pool_avail", "DROP idx_locker_pool_avail") !=
      RESULT_SUCCESS)
    return RESULT_ERROR;
  return units_migration_exec(db, kPoolIndex, "CREATE idx_locker_pool_avail");
}

// The column follows from the table: funded_units for the locker pool, inbox_fee_units for the
// other two. The step text only labels the log line and the injected failure.
CoreResult add_units_column(sqlite3* db, const char* table, const char* step) {
  const char* column = strcmp(table, "ombrix_locker_pool") == 0 ? "funded_units" : "inbox_fee_units";
  // A second ADD COLUMN of the same name would be an error, so a column already present counts as
  // success.
  if (table_has_column(db, table, column)) return RESULT_SUCCESS;
  char sql[160];
  // Existing rows start at 0, the value the conversion takes to mean "not converted yet".
  snprintf(sql, sizeof sql, "ALTER TABLE %s ADD COLUMN %s INTEGER NOT NULL DEFAULT 0", table, column);
  return units_migration_exec(db, sql, step);
}

// Expects the transaction opened by units_migration_v1 and commits it as its last step. Every
// error return leaves the transaction open for rollback_refuse.
CoreResult first_migration(sqlite3* db) {
  if (add_units_column(db, "ombrix_locker_pool", "ADD funded_units") != RESULT_SUCCESS ||
      add_units_column(db, "ombrix_contacts", "ADD contacts.inbox_fee_units") != RESULT_SUCCESS ||
      add_units_column(db, "ombrix_emails", "ADD emails.inbox_fee_units") != RESULT_SUCCESS)
    return RESULT_ERROR;
  // Needs all units columns in place; it fills them before the index over funded_units is rebuilt.
  for (const AmountPair& pair : kAmountPairs)
    if (units_migration_convert_column(db, pair.table, pair.whole, pair.units) != RESULT_SUCCESS) return RESULT_ERROR;
  if (rebuild_pool_index(db) != RESULT_SUCCESS) return RESULT_ERROR;
  if (units_legacy_triggers_install(db) != RESULT_SUCCESS) return RESULT_ERROR;
  if (recreate_fts_trigger(db) != RESULT_SUCCESS) return RESULT_ERROR;
  char sql[64];
  snprintf(sql, sizeof sql, "PRAGMA user_version = %d", kUnitsVersion);
  if (units_migration_exec(db, sql, "user_version") != RESULT_SUCCESS) return RESULT_ERROR;
  if (units_migration_exec(db, "COMMIT", "COMMIT") != RESULT_SUCCESS) return RESULT_ERROR;
  log_info(LOG_GEN, "Ombrix DB units migration complete (user_version=%d)", kUnitsVersion);
  return RESULT_SUCCESS;
}

// Compares the stored triggers and index with the constants above and recreates only the groups
// that differ. Amounts in existing rows are not converted here.
CoreResult repair(sqlite3* db) {
  // A missing object or a failed lookup also counts as a mismatch, so it leads to a recreate.
  bool fts = !schema_object_matches(db, "trigger", "ombrix_emails_au", kFtsUpdateTrigger);
  bool trigs = false;
  for (const LegacyTrigger& trigger : kLegacyTriggers) {
    if (strstr(trigger.name, "_au") == nullptr) continue;  // insert triggers are not compared
    if (!schema_object_matches(db, "trigger", trigger.name, trigger.create)) {
      // One differing update trigger is enough, because the install replaces all six triggers,
      // insert ones included.
      trigs = true;
      break;
    }
  }
  bool idx = !schema_object_matches(db, "index", "idx_locker_pool_avail", kPoolIndex);
  // Even with nothing to change, the caller's transaction is open and has to be ended.
  if (!fts && !trigs && !idx) return units_migration_exec(db, "COMMIT", "COMMIT repair no-op");
  if (fts && recreate_fts_trigger(db) != RESULT_SUCCESS) return RESULT_ERROR;
  if (trigs && units_legacy_triggers_install(db) != RESULT_SUCCESS) return RESULT_ERROR;
  if (idx && rebuild_pool_index(db) != RESULT_SUCCESS) return RESULT_ERROR;
  if (units_migration_exec(db, "COMMIT", "COMMIT repair") != RESULT_SUCCESS) return RESULT_ERROR;
  log_info(LOG_GEN, "Ombrix DB units schema repair complete (fts=%d trigs=%d idx=%d)", fts ? 1 : 0, trigs ? 1 : 0,
           idx ? 1 : 0);
  return RESULT_SUCCESS;
}

}  // namespace

bool table_has_column(sqlite3* db, const char* table, const char* column) {
  if (!db || !is_identifier(table) || !column) return false;
  char sql[128];
  snprintf(sql, sizeof sql, "PRAGMA table_info(%s)", table);
  SqlStmt stmt;
  if (stmt.prepare(db, sql) != SQLITE_OK) return false;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Column 1 of a table_info row is the column's name.
    const unsigned char* name = sqlite3_column_text(stmt, 1);
    if (name && strcmp(reinterpret_cast<const char*>(name), column) == 0) return true;
  }
  return false;
}

// Runs one step of the units migration and logs a failure under its step name. The same name
// selects the step for an injected failure, so renaming a step also changes what has to be set
// there.
CoreResult units_migration_exec(sqlite3* db, const char* statement, const char* step_name) {
#ifdef OMBRIX_FAILPOINTS
  // Returns before the statement runs. Failing "COMMIT" this way leaves the transaction open and
  // so exercises the rollback path.
  if (g_fail_step[0] && step_name && strcmp(g_fail_step, step_name) == 0) {
    log_error(LOG_GEN, "units migration %s failed: %s", step_name, "injected failure");
    return RESULT_ERROR;
  }
#endif
  char* error = nullptr;
  int rc = sqlite3_exec(db, statement, nullptr, nullptr, &error);
  if (rc == SQLITE_OK) {
    sqlite3_free(error);
    return RESULT_SUCCESS;
  }
  // Falls back to the connection's last message when sqlite3_exec supplied no text of its own.
  log_error(LOG_GEN, "units migration %s failed: %s", step_name ? step_name : "", error ? error : sqlite3_errmsg(db));
  sqlite3_free(error);
  return RESULT_ERROR;
}

// Fills the units column from the whole amounts. Only rows whose units are still 0 are touched, so
// running it again leaves converted rows alone. A whole amount of 3 becomes 300000000; zero and
// negative amounts keep units 0.
CoreResult units_migration_convert_column(sqlite3* db, const char* table, const char* whole_column,
                                          const char* units_column) {
  if (!is_identifier(table) || !is_identifier(whole_column) || !is_identifier(units_column)) return RESULT_ERROR;
  char sql[512];
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s WHERE %s = 0 AND %s > %lld", table, units_column, whole_column,
           MAIL_UNITS_OVERFLOW_WHOLE);
  bool ok = false;
  // The count serves the log line only; if it fails, the conversion still goes ahead.
  int64_t clamped = count_rows(db, sql, &ok);
  if (ok && clamped > 0)
    log_error(LOG_GEN, "units migration: clamping %d %s rows where %s exceeds INT64_MAX/1e8", static_cast<int>(clamped),
              table, whole_column);
  // Rows too large to multiply get the largest 64-bit value instead of an overflowed product.
  snprintf(sql, sizeof sql, "UPDATE %s SET %s = %lld WHERE %s = 0 AND %s > %lld", table, units_column,
           static_cast<long long>(INT64_MAX), units_column, whole_column, MAIL_UNITS_OVERFLOW_WHOLE);
  if (units_migration_exec(db, sql, "overflow clamp") != RESULT_SUCCESS) return RESULT_ERROR;
  // The upper bound leaves out the rows clamped above, so the multiplication sees only amounts
  // below the overflow limit.
  snprintf(sql, sizeof sql, "UPDATE %s SET %s = %s * 100000000 WHERE %s = 0 AND %s > 0 AND %s <= %lld", table,
           units_column, whole_column, units_column, whole_column, whole_column, MAIL_UNITS_OVERFLOW_WHOLE);
  return units_migration_exec(db, sql, "units backfill");
}

// Drops each trigger before creating it, so that one with older text is replaced. Both callers run
// it inside their transaction, so a failure halfway is undone with the rest.
CoreResult units_legacy_triggers_install(sqlite3* db) {
  for (const LegacyTrigger& trigger : kLegacyTriggers) {
    char drop[128];
    snprintf(drop, sizeof drop, "DROP TRIGGER IF EXISTS %s", trigger.name);
    if (units_migration_exec(db, drop, "trigger install") != RESULT_SUCCESS) return RESULT_ERROR;
    if (units_migration_exec(db, trigger.create, "trigger install") != RESULT_SUCCESS) return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

// Compares the CREATE text that SQLite keeps in sqlite_master with the expected one, ignoring
// differences in whitespace. False means different, absent or unreadable.
bool schema_object_matches(sqlite3* db, const char* type, const char* name, const char* statement) {
  if (!db || !type || !name || !statement) return false;
  SqlStmt stmt;
  if (stmt.prepare(db, "SELECT sql FROM sqlite_master WHERE type = ? AND name = ?") != SQLITE_OK) return false;
  sqlite3_bind_text(stmt, 1, type, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, name, -1, SQLITE_TRANSIENT);
  if (sqlite3_step(stmt) != SQLITE_ROW) return false;
  const unsigned char* stored = sqlite3_column_text(stmt, 0);
  // SQLite stores no text for indexes it makes itself, such as those behind a UNIQUE constraint.
  if (!stored) return false;
  std::string a, b;
  normalise_sql(reinterpret_cast<const char*>(stored), &a);
  normalise_sql(statement, &b);
  return a == b;
}

namespace {

constexpr const char* kUnitsChecked = "units_consistency_checked_v1";

// -1 when the lookup fails, else whether the migration name is recorded.
int migration_recorded(sqlite3* db, const char* name) {
  // Creating the table here lets callers insert their name later without checking for it. The
  // migrations go on only at 0, so a failed lookup skips them for now instead of risking a second
  // run.
  if (sql_exec(db, "CREATE TABLE IF NOT EXISTS ombrix_local_migrations (name TEXT PRIMARY KEY)") != SQLITE_OK)
    return -1;
  SqlStmt stmt;
  if (stmt.prepare(db, "SELECT 1 FROM ombrix_local_migrations WHERE name = ?") != SQLITE_OK) return -1;
  sqlite3_bind_text(stmt, 1, name, -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return 1;
  return rc == SQLITE_DONE ? 0 : -1;
}

}  // namespace

// Entry point of the units upgrade. Success means the transaction was committed; on an error the
// caller must not use the file.
CoreResult units_migration_v1(sqlite3* db) {
  MailDbLock hold;
  int version = 0;
  {
    // The inner scope ends this statement's life before the transaction below begins.
    SqlStmt stmt;
    int rc = stmt.prepare(db, "PRAGMA user_version");
    if (rc != SQLITE_OK) {
      log_error(LOG_GEN, "PRAGMA user_version prepare failed: %s", sqlite3_errmsg(db));
      log_error(LOG_GEN, "Ombrix DB open refused: cannot read user_version");
      return RESULT_ERROR;
    }
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
      log_error(LOG_GEN, "PRAGMA user_version step failed: rc=%d %s", rc, sqlite3_errmsg(db));
      log_error(LOG_GEN, "Ombrix DB open refused: cannot read user_version");
      return RESULT_ERROR;
    }
    version = sqlite3_column_int(stmt, 0);
  }
  bool first = version < kUnitsVersion;
  // IMMEDIATE takes the write lock at once, so a competing writer makes this step fail before
  // anything has changed. No transaction is open after that failure, so there is nothing to roll
  // back.
  if (units_migration_exec(db, "BEGIN IMMEDIATE", first ? "BEGIN" : "BEGIN repair") != RESULT_SUCCESS)
    return RESULT_ERROR;
  CoreResult result = first ? first_migration(db) : repair(db);
  if (result != RESULT_SUCCESS) return rollback_refuse(db);
  return RESULT_SUCCESS;
}

// Only reports; it changes no amounts.
void units_schema_check(sqlite3* db) {
  // Each pair is a scan of its whole table, the messages among them: a file
  // is checked once, after its migration, and the check recorded.
  MailDbLock hold;
  // Only a recorded name stops the check; after a failed lookup (-1) the scans still run.
  if (migration_recorded(db, kUnitsChecked) == 1) return;
  for (const AmountPair& pair : kAmountPairs) {
    char sql[256];
    // A match is a row that neither the conversion nor a legacy trigger has reached.
    snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s WHERE %s = 0 AND %s > 0", pair.table, pair.units, pair.whole);
    bool ok = false;
    int64_t count = count_rows(db, sql, &ok);
    if (ok && count > 0)
      log_warn(LOG_GEN, "units consistency: %s has %d row(s) with %s=0 and %s>0 (expected 0 after migration)",
               pair.table, static_cast<int>(count), pair.units, pair.whole);
  }
  SqlStmt record;
  // The name is recorded whatever the counts were, so a warning is not repeated on each open.
  if (record.prepare(db, "INSERT OR IGNORE INTO ombrix_local_migrations VALUES (?)") == SQLITE_OK) {
    sqlite3_bind_text(record, 1, kUnitsChecked, -1, SQLITE_STATIC);
    sqlite3_step(record);
  }
}

// Two passes over the sent records: the first gives each one with a guid a row in ombrix_emails,
// the second fills in missing recipient denominations from the recipients text. Neither is
// recorded as done; they can run repeatedly because existing rows are skipped and known
// denominations are left alone.
void mail_db_sent_backfills(sqlite3* db) {
  {
    SqlStmt stmt;
    // OR IGNORE keeps an email row that already holds the key. The single timestamp serves as both
    // received and sent time, and the new row counts as read.
    if (stmt.prepare(db,
                     "INSERT OR IGNORE INTO ombrix_emails (email_id, subject, body, received_timestamp, "
                     "sent_timestamp, is_read, is_starred, is_trashed, folder, sender_sn, sender_denomination, "
                     "inbox_fee) SELECT file_guid, COALESCE(subject, ''), COALESCE(body_preview, ''), "
                     "COALESCE(timestamp, 0), COALESCE(timestamp, 0), 1, 0, 0, ?, 0, ?, 0 "
                     "FROM ombrix_sent_emails WHERE file_guid IS NOT NULL") != SQLITE_OK) {
      log_warn(LOG_GEN, "sent backfill prepare: %s", sqlite3_errmsg(db));
    } else {
      // The two placeholders are folder and sender_denomination, in that order.
      sql_bind_row(stmt, MAIL_FOLDER_SENT, 2);
      if (sqlite3_step(stmt) != SQLITE_DONE) log_warn(LOG_GEN, "sent backfill step: %s", sqlite3_errmsg(db));
    }
  }

  SqlStmt rows;
  if (rows.prepare(db,
                   "SELECT file_guid, recipients FROM ombrix_sent_emails "
                   "WHERE recipients IS NOT NULL AND instr(recipients, '@') > 0") != SQLITE_OK) {
    log_warn(LOG_GEN, "recipient-denom backfill prepare: %s", sqlite3_errmsg(db));
    return;
  }
  int total = 0;
  while (sqlite3_step(rows) == SQLITE_ROW) {
    // The key is bound below with a fixed length of MAIL_GUID_SIZE, so any other length must be
    // skipped here or the bind would read the wrong number of bytes.
    if (sqlite3_column_bytes(rows, 0) != MAIL_GUID_SIZE) continue;
    const unsigned char* recipients = sqlite3_column_text(rows, 1);
    if (!recipients) continue;
    const char* at = strchr(reinterpret_cast<const char*>(recipients), '@');
    if (!at) continue;
    char word[16];
    size_t n = 0;
    // Copies the word after the first '@' up to a tab, space, comma, semicolon or the end:
    // "7@abc;8@def" gives "abc". Stopping at 15 characters leaves room for the terminator.
    for (const char* c = at + 1; *c && *c != '\t' && *c != ' ' && *c != ',' && *c != ';' && n < 15; c++) word[n++] = *c;
    word[n] = '\0';
    int denomination = 0;
    // A word that names no known class leaves the recipient rows as they are.
    if (!coin_class_parse(word, &denomination)) continue;
    SqlStmt update;
    if (sql_prepare_bound(db, &update,
                          "UPDATE ombrix_email_contacts SET denomination = ? WHERE email_id = ? "
                          "AND (denomination IS NULL OR denomination = -1)",
                          denomination) != SQLITE_OK)
      continue;
    // The blob pointer belongs to the current row of the outer query, so SQLite is told to take
    // its own copy.
    sqlite3_bind_blob(update, 2, sqlite3_column_blob(rows, 0), MAIL_GUID_SIZE, SQLITE_TRANSIENT);
    if (sqlite3_step(update) == SQLITE_DONE) total += sqlite3_changes(db);
  }
  if (total > 0) log_info(LOG_GEN, "Backfilled recipient denomination on %d sent-mail rows", total);
}

namespace {

// Two drafts under the same 16 GUID bytes, one keyed by text and one by
// blob: `a` is the older copy when everything compared is equal.
// "The rows of email a are the rows of email b": neither side holds a row
// the other lacks. `rows_of` selects one email's rows, `@` standing for the
// side's alias.
std::string same_rows_sql(const char* rows_of) {
  // Puts the alias in place of the first '@' only, so rows_of needs exactly one: "@.email_id"
  // becomes "a.email_id". With none, replace throws std::out_of_range.
  auto of = [rows_of](const char* side) {
    std::string select = rows_of;
    select.replace(select.find('@'), 1, side);
    return select;
  };
  // EXCEPT in one direction would only prove that one side is contained in the other, so both are
  // tested. EXCEPT treats two NULLs as equal.
  return "NOT EXISTS (" + of("a") + " EXCEPT " + of("b") + ") AND NOT EXISTS (" + of("b") + " EXCEPT " + of("a") + ")";
}

// Lists drafts that have a later identical twin under the same 16 bytes; casting to BLOB lets text
// and blob keys match. With equal sent times the higher rowid survives: of rowids 4 and 9, 4 is
// listed. IS makes two NULL fields count as equal. EXCEPT drops repeated rows, so attachments are
// grouped with COUNT(*) to tell one copy from two. Drafts with server rows or a parent job are
// left out on either side, except that the job is tested only once, since both share its guid.
std::string draft_duplicates_sql() {
  return R"SQL(
CREATE TEMP TABLE draft_duplicates AS
SELECT a.rowid AS id, a.email_id AS email_id FROM ombrix_emails a
WHERE a.folder = 2 AND length(CAST(a.email_id AS BLOB)) = 16
  AND NOT EXISTS (SELECT 1 FROM ombrix_email_servers s WHERE s.email_id = a.email_id)
  AND NOT EXISTS (SELECT 1 FROM ombrix_parent_jobs j WHERE j.guid = CAST(a.email_id AS BLOB))
  AND EXISTS (
    SELECT 1 FROM ombrix_emails b
    WHERE b.folder = 2 AND b.rowid <> a.rowid
      AND CAST(b.email_id AS BLOB) = CAST(a.email_id AS BLOB)
      AND (COALESCE(b.sent_timestamp, 0) > COALESCE(a.sent_timestamp, 0)
           OR (COALESCE(b.sent_timestamp, 0) = COALESCE(a.sent_timestamp, 0) AND b.rowid > a.rowid))
      AND b.subject IS a.subject AND b.body IS a.body AND b.is_read IS a.is_read
      AND b.is_starred IS a.is_starred AND b.is_trashed IS a.is_trashed AND b.trashed_at IS a.trashed_at
      AND b.sender_sn IS a.sender_sn AND b.sender_denomination IS a.sender_denomination
      AND b.inbox_fee IS a.inbox_fee AND b.inbox_fee_units IS a.inbox_fee_units
      AND NOT EXISTS (SELECT 1 FROM ombrix_email_servers s WHERE s.email_id = b.email_id)
      AND )SQL" +
         same_rows_sql(
             "SELECT serial_number, user_type, denomination FROM ombrix_email_contacts WHERE email_id = @.email_id") +
         "\n      AND " +
         same_rows_sql(
             "SELECT file_type, name, extension, storage_mode, data_blob, file_path, path_kind, size_bytes, comp_algo, "
             "comp_original_size, COUNT(*) FROM ombrix_attachments WHERE email_id = @.email_id "
             "GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9, 10") +
         ");\n";
}

// The deletes match email_id with its type, so they remove only the older copy's rows. They must
// come before the casts: a survivor keyed by text would otherwise take the older copy's blob key,
// and its recipients and attachments would be deleted as well. Afterwards the survivor has a blob
// key in all three tables. The name is recorded before the COMMIT, so the work and its record land
// together.
constexpr const char* kDraftCollapse = R"SQL(
DELETE FROM ombrix_email_contacts WHERE email_id IN (SELECT email_id FROM temp.draft_duplicates);
DELETE FROM ombrix_attachments WHERE email_id IN (SELECT email_id FROM temp.draft_duplicates);
DELETE FROM ombrix_emails WHERE rowid IN (SELECT id FROM temp.draft_duplicates);
UPDATE ombrix_email_contacts SET email_id = CAST(email_id AS BLOB)
  WHERE typeof(email_id) = 'text'
    AND CAST(email_id AS BLOB) IN (SELECT CAST(email_id AS BLOB) FROM temp.draft_duplicates);
UPDATE ombrix_attachments SET email_id = CAST(email_id AS BLOB)
  WHERE typeof(email_id) = 'text'
    AND CAST(email_id AS BLOB) IN (SELECT CAST(email_id AS BLOB) FROM temp.draft_duplicates);
UPDATE ombrix_emails SET email_id = CAST(email_id AS BLOB)
  WHERE typeof(email_id) = 'text'
    AND CAST(email_id AS BLOB) IN (SELECT CAST(email_id AS BLOB) FROM temp.draft_duplicates);
DROP TABLE temp.draft_duplicates;
INSERT INTO ombrix_local_migrations VALUES ('draft_exact_identity_v1');
COMMIT;
)SQL";

}  // namespace

// Resets draft recipients stored with denomination 0 or -1 to the one in their contact entry, or
// to -1 when no contact has a value from 0 to 5. A stored 0 becomes 3 if the contact says 3, and
// -1 if there is no contact.
void migrate_draft_recipient_class_v1(sqlite3* db) {
  MailDbLock hold;
  // Any non-zero answer stops here: 1 means done, -1 means the lookup failed.
  if (migration_recorded(db, "draft_recipient_class_v1") != 0) return;
  if (sql_exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) return;
  bool ok = sql_exec(db,
                     "UPDATE ombrix_email_contacts SET denomination = COALESCE("
                     "(SELECT c.denomination FROM ombrix_contacts c "
                     "WHERE c.serial_number = ombrix_email_contacts.serial_number "
                     "AND c.denomination BETWEEN 0 AND 5), -1) "
                     "WHERE denomination IN (0, -1) "
                     "AND email_id IN (SELECT email_id FROM ombrix_emails WHERE folder = 2)") == SQLITE_OK &&
            sql_exec(db, "INSERT INTO ombrix_local_migrations VALUES ('draft_recipient_class_v1')") == SQLITE_OK;
  // A rollback also takes back the recorded name, so the next call tries again.
  if (!ok || sql_exec(db, "COMMIT") != SQLITE_OK) sql_exec(db, "ROLLBACK");
}

void migrate_draft_exact_identity_v1(sqlite3* db) {
  MailDbLock hold;
  if (migration_recorded(db, "draft_exact_identity_v1") != 0) return;
  if (sql_exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) return;
  // Temp tables last as long as the connection, so one left from an earlier attempt would make the
  // CREATE fail.
  sql_exec(db, "DROP TABLE IF EXISTS temp.draft_duplicates");
  if (sql_exec(db, draft_duplicates_sql().c_str()) != SQLITE_OK || sql_exec(db, kDraftCollapse) != SQLITE_OK) {
    // Some SQLite errors end the transaction by themselves; autocommit being off shows that one is
    // still open.
    if (!sqlite3_get_autocommit(db)) sql_exec(db, "ROLLBACK");
    sql_exec(db, "DROP TABLE IF EXISTS temp.draft_duplicates");
  }
}

namespace {

// The same name is spelled out in kParticipantsSwap and in the INSERT for tables that do not fit;
// all three must agree, or the step would not be seen as done.
constexpr const char* kParticipantsClustered = "participants_clustered_v1";

// The participants table as a new file has it, under a temporary name.
constexpr const char* kParticipantsRebuild = R"SQL(
CREATE TABLE ombrix_email_contacts_clustered (
  email_id BLOB, serial_number INTEGER, user_type INTEGER, denomination INTEGER DEFAULT -1,
  PRIMARY KEY (email_id, serial_number, user_type)) WITHOUT ROWID;
INSERT INTO ombrix_email_contacts_clustered (email_id, serial_number, user_type, denomination)
  SELECT email_id, serial_number, user_type, denomination FROM ombrix_email_contacts;
)SQL";

// The old table has to go first to free its name for the rename. The COMMIT comes last, so other
// connections see either the old table or the finished new one.
constexpr const char* kParticipantsSwap = R"SQL(
DROP TABLE ombrix_email_contacts;
ALTER TABLE ombrix_email_contacts_clustered RENAME TO ombrix_email_contacts;
INSERT INTO ombrix_local_migrations VALUES ('participants_clustered_v1');
COMMIT;
)SQL";

// A WITHOUT ROWID table has no rowid column, so preparing the statement is the whole test and it
// is never stepped. A missing table also gives false, and the migration is then skipped.
bool participants_have_rowid(sqlite3* db) {
  SqlStmt stmt;
  return stmt.prepare(db, "SELECT rowid FROM ombrix_email_contacts LIMIT 0") == SQLITE_OK;
}

// True when the old table holds exactly the columns and key of the clustered
// one and no key part is NULL, so that every row moves over unchanged.
bool participants_fit_clustered(sqlite3* db) {
  SqlStmt info;
  if (info.prepare(db, "SELECT name, pk FROM pragma_table_info('ombrix_email_contacts') ORDER BY cid") != SQLITE_OK)
    return false;
  static const char* const kNames[] = {"email_id", "serial_number", "user_type", "denomination"};
  // Positions in the primary key as table_info reports them, counted from 1; 0 marks a column
  // outside the key.
  static const int kKeyPosition[] = {1, 2, 3, 0};
  size_t column = 0;
  for (; sqlite3_step(info) == SQLITE_ROW; column++) {
    const unsigned char* name = sqlite3_column_text(info, 0);
    // The bound comes first so that a fifth column is refused before the arrays are read past
    // their end.
    if (column >= 4 || !name || strcmp(reinterpret_cast<const char*>(name), kNames[column]) != 0 ||
        sqlite3_column_int(info, 1) != kKeyPosition[column])
      return false;
  }
  // Catches a table with too few columns.
  if (column != 4) return false;
  SqlStmt nulls;
  if (nulls.prepare(db,
                    "SELECT 1 FROM ombrix_email_contacts "
                    "WHERE email_id IS NULL OR serial_number IS NULL OR user_type IS NULL LIMIT 1") != SQLITE_OK)
    return false;
  // SQLite lets ordinary tables hold NULL in such key columns but a WITHOUT ROWID table refuses
  // it, so one NULL would fail the copy. Only a completed search that found nothing passes; an
  // error counts as not fitting.
  return sqlite3_step(nulls) == SQLITE_DONE;
}

}  // namespace

// Copies the participants into a table stored in key order without a rowid, then swaps it in under
// the old name, all in one transaction.
void migrate_participants_clustered_v1(sqlite3* db) {
  MailDbLock hold;
  if (!participants_have_rowid(db)) return;  // created clustered
  if (migration_recorded(db, kParticipantsClustered) != 0) return;
  if (sql_exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) return;
  if (!participants_fit_clustered(db)) {
    // A table that does not fit is recorded as handled, so later opens do not test it again.
    if (sql_exec(db, "INSERT INTO ombrix_local_migrations VALUES ('participants_clustered_v1')") != SQLITE_OK ||
        sql_exec(db, "COMMIT") != SQLITE_OK) {
      sql_exec(db, "ROLLBACK");
      return;
    }
    log_warn(LOG_GEN, "Ombrix DB: message participants keep their older layout (a row or column does not fit)");
    return;
  }
  bool counted = false;
  // Counted under the write lock, so no other connection can change the number before the copy.
  int64_t rows = count_rows(db, "SELECT COUNT(*) FROM ombrix_email_contacts", &counted);
  // The INSERT is the last statement of the rebuild, so the change count is the number of rows
  // copied. It must equal the count and be read before the swap, which drops the original.
  bool ok = counted && sql_exec(db, kParticipantsRebuild) == SQLITE_OK && sqlite3_changes64(db) == rows &&
            sql_exec(db, kParticipantsSwap) == SQLITE_OK;
  if (!ok) {
    char text[256];
    // Copied before the ROLLBACK, which would replace the connection's error message.
    str_copy_trunc(text, sqlite3_errmsg(db), sizeof text);
    if (!sqlite3_get_autocommit(db)) sql_exec(db, "ROLLBACK");
    log_warn(LOG_GEN, "Ombrix DB: participants layout rebuild rolled back (%s); retrying on the next start", text);
    return;
  }
  log_info(LOG_GEN, "Ombrix DB: moved %lld message participant row(s) to the clustered layout",
           static_cast<long long>(rows));
}

namespace {

// The time a list shows and sorts by; the query's ORDER BY spells the same
// expression so that these indexes serve it.
#define MAIL_SHOWN_TIME "(CASE WHEN sent_timestamp > 0 THEN sent_timestamp ELSE received_timestamp END)"

// is_read closes the shown-time indexes so that counts with their unread
// part never read a message row.
constexpr const char* kListIndexes =
    "BEGIN IMMEDIATE;"
    "CREATE INDEX IF NOT EXISTS idx_ombrix_emails_folder_time "
    "ON ombrix_emails(folder, is_trashed, received_timestamp);"
    "CREATE INDEX IF NOT EXISTS idx_ombrix_emails_folder_shown "
    "ON ombrix_emails(folder, is_trashed, " MAIL_SHOWN_TIME ", email_id, is_read);"
    "CREATE INDEX IF NOT EXISTS idx_ombrix_emails_starred_shown "
    "ON ombrix_emails(is_starred, is_trashed, " MAIL_SHOWN_TIME ", email_id, is_read);"
    "CREATE INDEX IF NOT EXISTS idx_ombrix_emails_parse_error "
    "ON ombrix_emails(email_id) WHERE subject = '(KWIX Parse Error)';"
    // The folder counters count unread and trashed messages in these. Being
    // partial, only a statement that says is_read = 0 or is_trashed = 1 can
    // use them, so the plans of the sorted listings stay as they were.
    "CREATE INDEX IF NOT EXISTS idx_ombrix_emails_unread "
    "ON ombrix_emails(folder, is_trashed, is_read) WHERE is_read = 0;"
    "CREATE INDEX IF NOT EXISTS idx_ombrix_emails_trashed "
    "ON ombrix_emails(is_trashed, is_read) WHERE is_trashed = 1;"
    "COMMIT;";

// These must be the names that kListIndexes creates; one that the script does not create would
// make every open run the script again.
constexpr const char* const kListIndexNames[] = {"idx_ombrix_emails_folder_time",   "idx_ombrix_emails_folder_shown",
                                                 "idx_ombrix_emails_starred_shown", "idx_ombrix_emails_parse_error",
                                                 "idx_ombrix_emails_unread",        "idx_ombrix_emails_trashed"};
constexpr int kListIndexCount = sizeof kListIndexNames / sizeof kListIndexNames[0];

bool list_indexes_present(sqlite3* db) {
  SqlStmt stmt;
  if (stmt.prepare(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN (?, ?, ?, ?, ?, ?)") !=
      SQLITE_OK)
    return false;
  // Parameters count from 1, and the query has six placeholders to match the six names. A new
  // index needs a name, a placeholder and a line in the script.
  for (int i = 0; i < kListIndexCount; i++) sqlite3_bind_text(stmt, i + 1, kListIndexNames[i], -1, SQLITE_STATIC);
  return sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == kListIndexCount;
}

}  // namespace

// Presence is judged by name alone, so changing an index's definition under its old name has no
// effect on files that already have it. IF NOT EXISTS lets the script add just the ones that are
// absent.
void migrate_list_indexes(sqlite3* db) {
  MailDbLock hold;
  // Every open asks; only a file that lacks one takes the write lock.
  if (list_indexes_present(db)) return;
  char* error = nullptr;
  if (sqlite3_exec(db, kListIndexes, nullptr, nullptr, &error) == SQLITE_OK) {
    sqlite3_free(error);
    return;
  }
  char text[256];
  // The text is copied out before it is freed and before the ROLLBACK can change the connection's
  // message.
  str_copy_trunc(text, error ? error : sqlite3_errmsg(db), sizeof text);
  sqlite3_free(error);
  // A failure after BEGIN leaves the transaction open; if BEGIN itself failed, there is nothing to
  // undo.
  if (!sqlite3_get_autocommit(db)) sql_exec(db, "ROLLBACK");
  log_warn(LOG_GEN, "Ombrix DB: message list indexes not created (%s); retrying on the next start", text);
}

#ifdef OMBRIX_FAILPOINTS
// A null name clears the injected failure. The name must match a step name exactly, and one longer
// than the buffer is cut and so cannot match.
void units_migration_test_fail_step(const char* step_name) {
  str_copy_trunc(g_fail_step, step_name ? step_name : "", sizeof g_fail_step);
}
#endif
