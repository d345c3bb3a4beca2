/*
 * Drives the mail database through real SQLite files: its schema, its open-time migrations and
 * repairs, checkpoints, busy retries and closing. Most tests follow one path: close the module's
 * connection, change the file behind its back through a second plain connection, open it again,
 * then read back the rows, the schema and the captured log. The close has to come first, because
 * an open on an already open database keeps the first connection and runs no migration. Whole-file
 * text dumps prove that a failed step left nothing behind. Several tests set process-wide hooks (a
 * failing step, checkpoint limits, busy times, a close callback) and put them back before they
 * end.
 */
#include "mail/mail_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/sql_checkpoint_test_support.h"
#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/mail_db_migrate.h"
#include "mail/mail_test_support.h"
#include "testing/wait_test_support.h"
#include "transfer/transfer_store.h"

namespace {

using mailtest::MailDbTest;

std::vector<std::string> columns_of(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  std::string sql = "PRAGMA table_info(" + table + ")";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
    while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  sqlite3_finalize(stmt);
  return out;
}

// The comma goes in front of a part once the output holds something, so {"a", "b"} gives "a,b" and
// an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// Everything a file holds that a reader could see: schema, user version and
// every row of every table.
std::string dump_database(const std::string& path) {
  // Read-only, so that taking a dump cannot itself alter the content that two dumps are compared
  // for.
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // The user version lives in the file header and not in a table, so it is added by hand; without
  // it a migration that only moved the version would go unseen.
  std::string out = "version=" + std::to_string(MailDbTest::scalar_on(db, "PRAGMA user_version")) + "\n";
  std::vector<std::string> tables;
  sqlite3_stmt* stmt = nullptr;
  // Sorting by type and name keeps the text independent of the order in which objects were
  // created. COALESCE is needed because automatic indexes have a NULL sql, which cannot be
  // appended as a C string.
  sqlite3_prepare_v2(db, "SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name", -1, &stmt,
                     nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    out += type + " " + name + ": " + reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)) + "\n";
    if (type == "table") tables.push_back(name);
  }
  sqlite3_finalize(stmt);
  // Table names were collected first and the schema statement finalized, so the one statement
  // variable can be used again here. The shadow tables of the full-text index are ordinary tables
  // in sqlite_master and are dumped too.
  for (const auto& table : tables) {
    std::string sql = "SELECT * FROM \"" + table + "\"";
    // A failed prepare leaves the statement null, so skipping the table leaks nothing.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) continue;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out += table + ":";
      for (int i = 0; i < sqlite3_column_count(stmt); i++) {
        // NULL is written as a word, which keeps it apart from an empty string in the comparison.
        const unsigned char* text = sqlite3_column_text(stmt, i);
        out += std::string(" ") + (text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out += "\n";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// Uses a connection of its own, so none of the module's open steps run on the change. The ASSERT
// leaves only this helper, not the calling test. SQLite allocates the error text, so it goes back
// through sqlite3_free, which accepts null when there was no error.
void raw_exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

using MailDb = MailDbTest;

TEST_F(MailDb, FreshFileMatchesTheSchema) {
  // The expected text is in creation order. An older file that gained columns through ALTER TABLE
  // has them at the end instead, so this list holds for new files and not for upgraded ones.
  const std::map<std::string, std::string> expected = {
      {"ombrix_contacts",
       "serial_number,denomination,custom_sn,first_name,last_name,auto_address,description,class_name,beacon_kaldu,"
       "secondary_beacon_kaldu,inbox_fee,inbox_fee_units,is_favorite,trust_level,user_notes,send_count,last_sent_at,"
       "suppress_name_prompt,created_at,updated_at"},
      {"ombrix_emails",
       "email_id,subject,body,received_timestamp,sent_timestamp,is_read,is_starred,is_trashed,trashed_at,folder,"
       "sender_sn,sender_denomination,inbox_fee,inbox_fee_units"},
      {"ombrix_emails_fts", "subject,body"},
      {"ombrix_email_contacts", "email_id,serial_number,user_type,denomination"},
      {"ombrix_email_servers", "email_id,server_kaldu_index,stripe_index"},
      {"ombrix_attachments",
       "attachment_id,email_id,file_type,name,extension,storage_mode,data_blob,file_path,path_kind,size_bytes,"
       "comp_algo,comp_original_size"},
      {"ombrix_received_tells",
       "id,file_guid,locker_code,sender_sn,sender_denomination,tell_type,server_list_json,total_file_size,"
       "manifest_version,manifest_file_count,manifest_entry_size,manifest_len,manifest_flags,manifest_blob,"
       "downloaded,is_trashed,trashed_at,read_status,payment_status,purpose,payment_amount_units,"
       "download_attempts,download_failed,first_attempt_at,download_state,download_claim_token,"
       "download_claimed_at,download_claim_expires_at,timestamp,unavailable"},
      {"ombrix_sent_emails", "id,file_guid,subject,recipients,body_preview,timestamp"},
      {"ombrix_sent_payments",
       "payment_guid,recipient_sn,recipient_denomination,amount_units,purpose,locker_key,tell_status,timestamp"},
      {"ombrix_pending_tells",
       "id,file_guid,recipient_sn,recipient_denomination,beacon_kaldu,tell_context_blob,status,retry_count,"
       "last_error,created_at,last_attempt"},
      {"ombrix_tell_outbox_keys", "intent_key,tell_id"},
      {"ombrix_sent_intents", "guid,subject,recipients,preview,body,timestamp,recipient_count,done"},
      {"ombrix_sent_intent_tells", "guid,tell_id"},
      {"ombrix_send_task_owners", "guid,task_id,published"},
      {"ombrix_funding_intents",
       "locker_key,wallet_path,wallet_kind,pool_type,pool_status,units,coin_count,dispatched,done"},
      {"ombrix_parent_jobs", "guid,task_id,handed_off,last_attempt"},
      {"ombrix_parent_cleanup", "guid,operation_id,confirmed,note"},
      {"ombrix_parent_checkpoints", "guid,slot,payload,sha256"},
      {"ombrix_funding_coins", "locker_key,sn,dn"},
      {"ombrix_funding_owners", "parent_guid,pool_type,slot,locker_key"},
      {"ombrix_funding_path_jobs", "locker_key,last_attempt"},
      {"ombrix_funding_paths", "locker_key,sn,dn,source,quarantine,sha256,size,moved"},
      {"ombrix_funding_reservations", "locker_key,pool_id,wallet_path,wallet_kind,required_units,funded_units"},
      {"ombrix_pending_attachment_downloads",
       "attachment_id,file_guid,file_type,created_at,retry_count,next_attempt,in_flight,last_error"},
      {"ombrix_wallet_export_journals", "id,locker_code,state,created_at"},
      {"ombrix_wallet_export_journal_coins", "journal_id,serial_number,denomination,ordinal"},
      {"ombrix_servers", "server_id,kaldu_index,ip_address,port,is_available"},
      {"ombrix_locker_pool",
       "id,locker_key,pool_type,funded_amount,funded_units,status,created_at,consumed_at,file_guid"},
      {"ombrix_dismissed_tells", "file_guid,dismissed_at"},
      {"ombrix_local_migrations", "name"},
  };
  // Comparing one joined string makes a missing, an extra and a moved column fail alike. EXPECT
  // rather than ASSERT lets one run report each table that differs.
  for (const auto& [table, cols] : expected) EXPECT_EQ(join(columns_of(db(), table)), cols) << table;

  EXPECT_EQ(scalar("PRAGMA user_version"), 1);
  EXPECT_EQ(text_on(db(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
  // The first five triggers serve the full-text index and dismissed messages; the six named legacy
  // fill the units columns for writers that store whole TK.
  for (const char* name :
       {"ombrix_emails_ai", "ombrix_emails_ad", "ombrix_emails_au", "ombrix_dismissed_email_insert",
        "ombrix_dismissed_tell_insert", "trg_locker_pool_legacy_ai", "trg_locker_pool_legacy_au",
        "trg_contacts_legacy_ai", "trg_contacts_legacy_au", "trg_emails_legacy_ai", "trg_emails_legacy_au"})
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name='") + name + "'"), 1)
        << name;
  // The index has the same name in its older form over funded_amount, so its stored SQL has to be
  // read to tell the two apart.
  EXPECT_NE(text_on(db(), "SELECT sql FROM sqlite_master WHERE name='idx_locker_pool_avail'").find("funded_units"),
            std::string::npos);
  // A new file records its one-shot steps at the first open. The clustered participants step is
  // not among them, because the table is created in that layout and has nothing to move.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_local_migrations"), 3);
  EXPECT_TRUE(ombrix_db_dismissed_tells_ready());

  // Private files: the database and its write-ahead log.
  exec("INSERT INTO ombrix_servers (server_id) VALUES (1)");
  // The insert just above puts a commit into the write-ahead log, so both files exist to be
  // examined. The mask drops the file type bits of st_mode; 0600 leaves reading and writing to the
  // owner alone.
  for (const std::string& path : {db_path(), db_path() + "-wal"}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

TEST_F(MailDb, PathIsJoinedOnceAndASecondOpenKeepsTheFirst) {
  // The fixture has already opened the file, and a second open would not look at the new path.
  ombrix_db_close();
  char path[MAIL_DB_PATH_SIZE];
  // A directory with a trailing slash and one without must give the same path, with no doubled
  // separator.
  ASSERT_EQ(ombrix_db_open((dir_ + "/").c_str(), path, sizeof path), RESULT_SUCCESS);
  EXPECT_EQ(std::string(path), db_path());
  ombrix_db_close();
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), path, sizeof path), RESULT_SUCCESS);
  EXPECT_EQ(std::string(path), db_path());
  // The handle is kept so that the refused switch below can be proved by pointer: the second open
  // reports success, yet the connection is still this one.
  sqlite3* first = db();

  LogCapture log;
  TestDir other_tmp("maildb_other");
  const std::string other = other_tmp.path();
  EXPECT_EQ(ombrix_db_open(other.c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_TRUE(log.contains("Ombrix DB already open", LOG_WARN));
  EXPECT_EQ(db(), first);

  // The database is still open at this point, so these calls also show that bad parameters are
  // reported ahead of the already-open answer, which would have been a success. Eight bytes cannot
  // hold the joined path, and 600 characters are too long for a directory.
  char small[8];
  EXPECT_EQ(ombrix_db_open(dir_.c_str(), small, sizeof small), RESULT_INVALID_PARAM);
  EXPECT_EQ(ombrix_db_open("", nullptr, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(ombrix_db_open(std::string(600, 'a').c_str(), nullptr, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(ombrix_db_open_path(nullptr), RESULT_INVALID_PARAM);
  ombrix_db_close();
  // Missing parent directories are not created: the open fails as a file error and leaves the
  // module closed, not half open.
  EXPECT_EQ(ombrix_db_open((dir_ + "/missing/sub").c_str(), nullptr, 0), RESULT_FILE_ERROR);
  EXPECT_FALSE(ombrix_db_is_open());
}

// A file written by an older version: whole-TK amounts only, columns missing.
constexpr const char* kOldFile = R"SQL(
CREATE TABLE ombrix_contacts (serial_number INTEGER PRIMARY KEY, denomination INTEGER, custom_sn INTEGER,
  first_name TEXT, last_name TEXT, auto_address TEXT UNIQUE, description TEXT, class_name TEXT,
  is_favorite INTEGER DEFAULT 0, created_at INTEGER, updated_at INTEGER);
CREATE TABLE ombrix_emails (email_id BLOB PRIMARY KEY, subject TEXT, body TEXT, received_timestamp INTEGER,
  sent_timestamp INTEGER, is_read INTEGER DEFAULT 0, is_starred INTEGER DEFAULT 0, is_trashed INTEGER DEFAULT 0,
  folder INTEGER DEFAULT 0);
CREATE TABLE ombrix_email_contacts (email_id BLOB, serial_number INTEGER, user_type INTEGER,
  PRIMARY KEY (email_id, serial_number, user_type));
CREATE TABLE ombrix_attachments (attachment_id INTEGER PRIMARY KEY AUTOINCREMENT, email_id BLOB, name TEXT,
  extension TEXT, storage_mode INTEGER, data_blob BLOB, file_path TEXT, size_bytes INTEGER);
CREATE TABLE ombrix_received_tells (id INTEGER PRIMARY KEY AUTOINCREMENT, file_guid BLOB UNIQUE, locker_code BLOB,
  sender_sn INTEGER, tell_type INTEGER, server_list_json TEXT, total_file_size INTEGER DEFAULT 0,
  downloaded INTEGER DEFAULT 0, download_failed INTEGER DEFAULT 0, timestamp INTEGER);
CREATE TABLE ombrix_pending_attachment_downloads (attachment_id INTEGER PRIMARY KEY, file_guid BLOB NOT NULL,
  file_type INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE ombrix_locker_pool (id INTEGER PRIMARY KEY AUTOINCREMENT, locker_key TEXT NOT NULL,
  pool_type INTEGER NOT NULL, funded_amount INTEGER NOT NULL, status INTEGER DEFAULT 0, created_at INTEGER,
  consumed_at INTEGER);
CREATE INDEX idx_locker_pool_avail ON ombrix_locker_pool(status, pool_type, funded_amount);
INSERT INTO ombrix_contacts (serial_number, denomination, auto_address, first_name) VALUES (5, 1, '5@byte', 'Ann');
INSERT INTO ombrix_emails (email_id, subject, body, received_timestamp, folder)
  VALUES (x'0102030405060708090A0B0C0D0E0F10', 'old subject', 'old body words', 100, 0);
UPDATE ombrix_emails SET subject = subject;
INSERT INTO ombrix_locker_pool (locker_key, pool_type, funded_amount) VALUES ('K1', 0, 100000000000);
INSERT INTO ombrix_locker_pool (locker_key, pool_type, funded_amount) VALUES ('K2', 1, 2);
INSERT INTO ombrix_received_tells (file_guid, sender_sn, downloaded, download_failed)
  VALUES (x'11', 9, 1, 0), (x'12', 9, 0, 1);
PRAGMA user_version = 0;
)SQL";

TEST_F(MailDb, OlderFileGainsColumnsAndItsAmountsMoveToUnits) {
  ombrix_db_close();
  // The fixture's file already has the current schema, so it is removed and the old one is built
  // from nothing.
  std::filesystem::remove(db_path());
  raw_exec(db_path(), kOldFile);
  // The old tables have no fee column at all. Adding the whole-TK column without its units partner
  // gives amounts that only the migration can convert.
  raw_exec(db_path(),
           "ALTER TABLE ombrix_contacts ADD COLUMN inbox_fee INTEGER DEFAULT 0;"
           "ALTER TABLE ombrix_emails ADD COLUMN inbox_fee INTEGER DEFAULT 0;"
           "UPDATE ombrix_contacts SET inbox_fee = 5; UPDATE ombrix_emails SET inbox_fee = 3;");

  LogCapture log;
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(scalar("PRAGMA user_version"), 1);
  // One whole TK is 100,000,000 units, so a fee of 5 becomes 500,000,000 and one of 3 becomes
  // 300,000,000.
  EXPECT_EQ(scalar("SELECT inbox_fee_units FROM ombrix_contacts WHERE serial_number = 5"), 500000000);
  EXPECT_EQ(scalar("SELECT inbox_fee_units FROM ombrix_emails"), 300000000);
  // K1 holds 100,000,000,000 TK, above the limit of 92,233,720,368. Multiplying it would overflow
  // a signed 64-bit integer, so it is set to INT64_MAX; K2 with 2 TK converts normally to
  // 200,000,000.
  EXPECT_EQ(scalar("SELECT funded_units FROM ombrix_locker_pool WHERE locker_key = 'K1'"), INT64_MAX);
  EXPECT_EQ(scalar("SELECT funded_units FROM ombrix_locker_pool WHERE locker_key = 'K2'"), 200000000);
  // The space after the 1 keeps a count such as 10 or 12 from matching: just K1 was over the
  // limit.
  EXPECT_TRUE(log.contains("units migration: clamping 1 ", LOG_ERROR));
  EXPECT_TRUE(log.contains("Ombrix DB units migration complete (user_version=1)", LOG_INFO));

  // Added columns sit at the end; the download state is backfilled.
  auto cols = columns_of(db(), "ombrix_contacts");
  // In a new file this column stands before created_at and updated_at. Here it is last because
  // ALTER TABLE can only append, so code must address these columns by name and not by position.
  EXPECT_EQ(cols.back(), "suppress_name_prompt");
  // The old file had two flags instead of one state: the row with downloaded = 1 becomes state 2,
  // and the one with download_failed = 1 becomes state 3.
  EXPECT_EQ(scalar("SELECT download_state FROM ombrix_received_tells WHERE file_guid = x'11'"), 2);
  EXPECT_EQ(scalar("SELECT download_state FROM ombrix_received_tells WHERE file_guid = x'12'"), 3);
  EXPECT_EQ(join(columns_of(db(), "ombrix_pending_attachment_downloads")),
            "attachment_id,file_guid,file_type,created_at,retry_count,next_attempt,in_flight,last_error");
  // The full-text index was built from the stored message.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails_fts WHERE ombrix_emails_fts MATCH 'words'"), 1);

  // The legacy triggers keep a whole-TK-only writer right.
  exec("UPDATE ombrix_contacts SET inbox_fee = 2 WHERE serial_number = 5");
  // The update wrote the whole-TK column alone, so the trigger worked out the units: 2 TK gives
  // 200,000,000.
  EXPECT_EQ(scalar("SELECT inbox_fee_units FROM ombrix_contacts WHERE serial_number = 5"), 200000000);
  // A writer that sets both columns is taken at its word: the units stay 9 instead of being
  // recomputed to 400,000,000.
  exec("UPDATE ombrix_contacts SET inbox_fee = 4, inbox_fee_units = 9 WHERE serial_number = 5");
  EXPECT_EQ(scalar("SELECT inbox_fee_units FROM ombrix_contacts WHERE serial_number = 5"), 9);
  // The same rule for inserts: the units column is left out, and 7 TK arrives as 700,000,000.
  exec("INSERT INTO ombrix_locker_pool (locker_key, pool_type, funded_amount) VALUES ('K3', 0, 7)");
  EXPECT_EQ(scalar("SELECT funded_units FROM ombrix_locker_pool WHERE locker_key = 'K3'"), 700000000);
}

// A current-shape file put back to user version 0 with whole-TK amounts.
void make_v0_current_file(const std::string& path) {
  // Needs the module closed and an existing file of the current shape. The contact triggers are
  // dropped before the insert, since they would otherwise fill in the 0 units of contact 1.
  // Contact 2 already has 7 units beside a fee of 5, which shows whether the migration overwrites
  // a value that is there. The index is put back to its older columns so that the migration has to
  // rebuild it.
  raw_exec(path,
           "PRAGMA user_version = 0;"
           "DROP INDEX idx_locker_pool_avail;"
           "CREATE INDEX idx_locker_pool_avail ON ombrix_locker_pool(status, pool_type, funded_amount);"
           "DROP TRIGGER trg_contacts_legacy_ai; DROP TRIGGER trg_contacts_legacy_au;"
           "INSERT INTO ombrix_contacts (serial_number, auto_address, inbox_fee, inbox_fee_units) "
           "  VALUES (1, '1@bit', 5, 0), (2, '2@bit', 5, 7);"
           "INSERT INTO ombrix_locker_pool (locker_key, pool_type, funded_amount, funded_units) "
           "  VALUES ('L', 0, 3, 0);");
}

TEST_F(MailDb, FailureInsideTheUnitsMigrationLeavesTheFileUnchanged) {
  ombrix_db_close();
  make_v0_current_file(db_path());
  // Taken after the file was put back to version 0, so it holds what each refused open must leave:
  // the older index, the missing triggers, the unconverted rows and the version.
  std::string before = dump_database(db_path());
  ASSERT_NE(before.find("version=0"), std::string::npos);

  // Each name stops the migration at a different point, so a later failure has more finished work
  // to undo. The same dump is compared after each one, which also shows that no attempt leaves
  // something for the next to trip over.
  for (const char* step : {"units backfill", "CREATE idx_locker_pool_avail", "trigger install", "user_version"}) {
    units_migration_test_fail_step(step);
    LogCapture log;
    EXPECT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_ERROR) << step;
    EXPECT_FALSE(ombrix_db_is_open());
    EXPECT_TRUE(log.contains("Ombrix DB units migration rolled back; refusing open", LOG_ERROR)) << step;
    EXPECT_TRUE(log.contains("Ombrix DB open refused: units schema migration failed", LOG_ERROR)) << step;
    EXPECT_EQ(dump_database(db_path()), before) << step;
  }
  // The armed step stays armed until it is changed, so it is cleared here or the open below would
  // fail as well.
  units_migration_test_fail_step(nullptr);

  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(scalar("PRAGMA user_version"), 1);
  // Contact 1 had 0 units and is converted from its fee of 5. Contact 2 had 7 units and keeps
  // them, because the backfill fills only amounts not yet set.
  EXPECT_EQ(scalar("SELECT inbox_fee_units FROM ombrix_contacts WHERE serial_number = 1"), 500000000);
  EXPECT_EQ(scalar("SELECT inbox_fee_units FROM ombrix_contacts WHERE serial_number = 2"), 7);
  EXPECT_EQ(scalar("SELECT funded_units FROM ombrix_locker_pool"), 300000000);
}

// The user version stays 1 here, so the conversion does not run again; what is tested is the
// comparison that each later open makes of the installed triggers and index.
TEST_F(MailDb, LaterOpensRepairOnlyWhatDiffers) {
  ombrix_db_close();
  raw_exec(db_path(),
           "DROP INDEX idx_locker_pool_avail;"
           "CREATE INDEX idx_locker_pool_avail ON ombrix_locker_pool(status, pool_type, funded_amount);");
  LogCapture log;
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  // The three numbers tell what was rebuilt. Only the index was changed by hand, so the triggers
  // must be reported as untouched.
  EXPECT_TRUE(log.contains("Ombrix DB units schema repair complete (fts=0 trigs=0 idx=1)", LOG_INFO));
  EXPECT_NE(text_on(db(), "SELECT sql FROM sqlite_master WHERE name='idx_locker_pool_avail'").find("funded_units"),
            std::string::npos);
  ombrix_db_close();
  // The capture still holds the first repair message, which would make the check below fail.
  log.clear();
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_FALSE(log.contains("repair complete"));
}

// The consistency check scans whole tables: it runs once on a file (after
// its migration, or on a file checked before the check was recorded), then
// later opens skip it.
TEST_F(MailDb, UnitsConsistencyIsCheckedOnceOnAFile) {
  const std::string marker = "SELECT COUNT(*) FROM ombrix_local_migrations WHERE name = 'units_consistency_checked_v1'";
  EXPECT_EQ(scalar(marker), 1);  // a new file was checked at its first open
  ombrix_db_close();
  // A contact left at 0 units beside a whole-TK fee (only the units column
  // is written, so no legacy trigger fills it), in a file whose check was
  // never recorded.
  raw_exec(db_path(),
           "INSERT INTO ombrix_contacts (serial_number, auto_address, inbox_fee) VALUES (5, '5@bit', 5);"
           "UPDATE ombrix_contacts SET inbox_fee_units = 0 WHERE serial_number = 5;"
           "DELETE FROM ombrix_local_migrations WHERE name = 'units_consistency_checked_v1';");
  // The log keeps table and column names out of its text.
  const char* warning = "units consistency: [TEXT] has 1 row(s)";
  // Pairs each open with whether it should warn, and gives a failure a readable label.
  struct Open {
    const char* when;
    bool warned;
  };
  // The contact still has 0 units at the second and third open, since the check reports and does
  // not mend. Their silence therefore comes from the recorded marker and not from a corrected row.
  for (const Open& open : {Open{"first open after the upgrade", true}, Open{"second open", false},
                           Open{"third open", false}}) {
    // A new capture for each open, so that a warning of the first cannot be counted for the
    // second.
    LogCapture log;
    ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS) << open.when;
    EXPECT_EQ(log.contains(warning, LOG_WARN), open.warned) << open.when;
    EXPECT_EQ(scalar(marker), 1) << open.when;
    ombrix_db_close();
  }
  // A file migrated from whole TK is checked at that open (the migration
  // has filled the contact's units, so nothing is left to warn about).
  make_v0_current_file(db_path());
  // Removing the marker makes the check due again. It has to run after the conversion within the
  // same open: run before it, contact 5 with its fee of 5 and 0 units would raise the warning.
  raw_exec(db_path(), "DELETE FROM ombrix_local_migrations WHERE name = 'units_consistency_checked_v1';");
  LogCapture log;
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_TRUE(log.contains("Ombrix DB units migration complete (user_version=1)", LOG_INFO));
  EXPECT_FALSE(log.contains("units consistency"));
  EXPECT_EQ(scalar("SELECT inbox_fee_units FROM ombrix_contacts WHERE serial_number = 5"), 500000000);
  EXPECT_EQ(scalar(marker), 1);
}

TEST_F(MailDb, OpenReleasesClaimsAndBackfillsSentCopies) {
  // A download still marked in flight, as a process that ended in mid-download would leave it.
  // Unless the open clears the mark, nothing would show that its claim has lapsed.
  exec(
      "INSERT INTO ombrix_pending_attachment_downloads (attachment_id, file_guid, file_type, created_at, in_flight) "
      "VALUES (4, x'00112233445566778899AABBCCDDEEFF', 1, 5, 1)");
  // A sent record with no matching row in ombrix_emails; the open has to create that row under the
  // same GUID.
  exec(
      "INSERT INTO ombrix_sent_emails (file_guid, subject, recipients, body_preview, timestamp) "
      "VALUES (x'0102030405060708090A0B0C0D0E0F10', 'subj', '7@kilo, 8@bit', 'the preview', 1234)");
  // Unknown class is stored in two ways, as -1 and as NULL, and the backfill has to recognise
  // both.
  exec(
      "INSERT INTO ombrix_email_contacts (email_id, serial_number, user_type, denomination) VALUES "
      "(x'0102030405060708090A0B0C0D0E0F10', 7, 0, -1), (x'0102030405060708090A0B0C0D0E0F10', 8, 0, NULL)");
  ombrix_db_close();
  LogCapture log;
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT in_flight FROM ombrix_pending_attachment_downloads"), 0);
  // The sent record holds no full body, so the preview becomes the body. The copy lands in folder
  // 1, already read, with the record's timestamp 1234 as its received time.
  EXPECT_EQ(text_on(db(), "SELECT body FROM ombrix_emails WHERE folder = 1"), "the preview");
  EXPECT_EQ(scalar("SELECT is_read FROM ombrix_emails WHERE folder = 1"), 1);
  EXPECT_EQ(scalar("SELECT received_timestamp FROM ombrix_emails WHERE folder = 1"), 1234);
  // The first recipient's class goes to every participant of unknown class.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_email_contacts WHERE denomination = 2"), 2);
  EXPECT_TRUE(log.contains("Backfilled recipient denomination on 2 sent-mail rows", LOG_INFO));
}

TEST_F(MailDb, MessageOfADismissedTellLandsInTrash) {
  // Dismissed first, message second: the trigger on ombrix_emails moves the message to folder 3 as
  // it arrives and takes trashed_at from the dismissal, 777.
  exec("INSERT INTO ombrix_dismissed_tells (file_guid, dismissed_at) VALUES (x'AA', 777)");
  exec("INSERT INTO ombrix_emails (email_id, subject, body, folder) VALUES (x'AA', 's', 'b', 0)");
  EXPECT_EQ(scalar("SELECT folder FROM ombrix_emails WHERE email_id = x'AA'"), 3);
  EXPECT_EQ(scalar("SELECT is_trashed FROM ombrix_emails WHERE email_id = x'AA'"), 1);
  EXPECT_EQ(scalar("SELECT trashed_at FROM ombrix_emails WHERE email_id = x'AA'"), 777);
  // The opposite order: the message is already stored when its tell is dismissed, so the trigger
  // on ombrix_dismissed_tells has to find it. Both triggers are needed because either row can come
  // first.
  exec("INSERT INTO ombrix_emails (email_id, subject, body, folder) VALUES (x'BB', 's', 'b', 0)");
  exec("INSERT INTO ombrix_dismissed_tells (file_guid, dismissed_at) VALUES (x'BB', 888)");
  EXPECT_EQ(scalar("SELECT trashed_at FROM ombrix_emails WHERE email_id = x'BB'"), 888);
}

TEST_F(MailDb, DraftsStoredTwiceUnderOneGuidCollapseToTheNewerBlobCopy) {
  const std::string guid_hex = "41424344454647484950515253545556";  // "ABCDEFGHIPQRSTUV" as text
  // The fixture's first open recorded this step as done; with the record in place the next open
  // would skip it.
  exec("DELETE FROM ombrix_local_migrations WHERE name = 'draft_exact_identity_v1'");
  // SQLite never treats a text value and a blob as equal, even with the same bytes, and a BLOB
  // column converts neither. The primary key therefore accepts both rows. The text copy is from
  // time 10 and the blob copy from time 20.
  exec(
      "INSERT INTO ombrix_emails (email_id, subject, body, sent_timestamp, folder, is_read) VALUES "
      "('ABCDEFGHIPQRSTUV', 'draft', 'text', 10, 2, 1), (x'" +
      guid_hex + "', 'draft', 'text', 20, 2, 1)");
  exec(
      "INSERT INTO ombrix_email_contacts (email_id, serial_number, user_type, denomination) VALUES "
      "('ABCDEFGHIPQRSTUV', 5, 0, 1), (x'" +
      guid_hex + "', 5, 0, 1)");
  // A second pair that differs in its subject stays as it is.
  exec(
      "INSERT INTO ombrix_emails (email_id, subject, body, sent_timestamp, folder) VALUES "
      "('ZBCDEFGHIPQRSTUV', 'one', 'text', 10, 2), (CAST('ZBCDEFGHIPQRSTUV' AS BLOB), 'two', 'text', 20, 2)");
  ombrix_db_close();
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  // The cast matches either storage form, so a count of 1 proves that one copy is gone; the type
  // and the timestamp of 20 then show which one stayed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails WHERE CAST(email_id AS BLOB) = x'" + guid_hex + "'"), 1);
  EXPECT_EQ(
      text_on(db(), "SELECT typeof(email_id) FROM ombrix_emails WHERE CAST(email_id AS BLOB) = x'" + guid_hex + "'"),
      "blob");
  EXPECT_EQ(scalar("SELECT sent_timestamp FROM ombrix_emails WHERE email_id = x'" + guid_hex + "'"), 20);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_email_contacts WHERE email_id = x'" + guid_hex + "'"), 1);
  // Counted without a filter, so a participant left behind under the text form of the GUID would
  // show up as a second row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_email_contacts"), 1);
  // These two share a GUID but have the subjects 'one' and 'two'. Merging them would lose one
  // text, so both must remain.
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM ombrix_emails WHERE CAST(email_id AS BLOB) = CAST('ZBCDEFGHIPQRSTUV' AS BLOB)"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_local_migrations WHERE name = 'draft_exact_identity_v1'"), 1);
  // The full-text index still agrees with the table.
  exec("INSERT INTO ombrix_emails_fts(ombrix_emails_fts) VALUES ('integrity-check')");
}

// Participants of a file written before the clustered layout: a rowid table
// with a key index, rows of blob and text GUIDs, stored out of key order.
constexpr const char* kRowidParticipants = R"SQL(
DROP TABLE ombrix_email_contacts;
CREATE TABLE ombrix_email_contacts (email_id BLOB, serial_number INTEGER, user_type INTEGER,
  denomination INTEGER DEFAULT -1, PRIMARY KEY (email_id, serial_number, user_type));
INSERT INTO ombrix_emails (email_id, subject, body, folder) VALUES (x'0102030405060708090A0B0C0D0E0F10', 's', 'b', 0);
INSERT INTO ombrix_email_contacts VALUES (x'0102030405060708090A0B0C0D0E0F10', 9, 1, 3);
INSERT INTO ombrix_email_contacts VALUES (x'0102030405060708090A0B0C0D0E0F10', 7, 0, NULL);
INSERT INTO ombrix_email_contacts VALUES (x'0102030405060708090A0B0C0D0E0F10', 7, 1, -1);
INSERT INTO ombrix_email_contacts VALUES ('ABCDEFGHIPQRSTUV', 5, 0, 2);
INSERT INTO ombrix_email_contacts VALUES (x'FF', 4000000000, 2, 5);
)SQL";

// quote() shows the storage type as well as the value: a blob prints as X'..' and a text in plain
// quotes, so a GUID converted on the way would be noticed. It also turns NULL into a word; a bare
// NULL would make the whole joined row NULL, and group_concat would drop it. The inner ordering
// makes the text independent of the table's layout.
constexpr const char* kParticipantRows =
    "SELECT group_concat(quote(email_id) || ' ' || quote(serial_number) || ' ' || quote(user_type) || ' ' || "
    "quote(denomination), '; ') FROM (SELECT * FROM ombrix_email_contacts "
    "ORDER BY email_id, serial_number, user_type)";

bool participants_have_rowid(sqlite3* handle) {
  sqlite3_stmt* stmt = nullptr;
  // A WITHOUT ROWID table has no rowid column, so the statement does not even compile there.
  // Preparing it is enough and no row is read.
  bool has = sqlite3_prepare_v2(handle, "SELECT rowid FROM ombrix_email_contacts", -1, &stmt, nullptr) == SQLITE_OK;
  sqlite3_finalize(stmt);
  return has;
}

TEST_F(MailDb, OlderParticipantsMoveToTheClusteredLayoutKeepingEveryRow) {
  EXPECT_FALSE(participants_have_rowid(db()));  // a new file is created clustered
  ombrix_db_close();
  // The older table takes the place of the clustered one. The file has no record of the
  // participants step, so the next open still looks at the table.
  raw_exec(db_path(), kRowidParticipants);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
  // Read through a plain connection before the module opens the file, since that open would
  // already move the rows.
  const std::string before = text_on(raw, kParticipantRows);
  EXPECT_TRUE(participants_have_rowid(raw));
  sqlite3_close(raw);

  LogCapture log;
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_FALSE(participants_have_rowid(db()));
  // The same text after the move means that blob and text GUIDs, the NULL class and the serial
  // number above 32 bits all came through unchanged.
  EXPECT_EQ(text_on(db(), kParticipantRows), before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_local_migrations WHERE name = 'participants_clustered_v1'"), 1);
  EXPECT_TRUE(log.contains("moved 5 message participant row(s) to the clustered layout", LOG_INFO));
  EXPECT_EQ(join(columns_of(db(), "ombrix_email_contacts")), "email_id,serial_number,user_type,denomination");

  // The readers and writers see the same participants, in key order.
  uint8_t guid[16];
  // Bytes 1 to 16, the GUID x'0102..10' of the message that has three of the five participant
  // rows.
  for (int i = 0; i < 16; i++) guid[i] = static_cast<uint8_t>(i + 1);
  EmailRecord record;
  ASSERT_EQ(email_get(guid, &record), RESULT_SUCCESS);
  // The record owns an allocated body; only the participants are checked here, so it is released
  // at once.
  email_record_free_body(&record);
  ASSERT_EQ(record.contact_count, 3);
  // The row for 9 was inserted first, yet it comes last: the key order is (7, 0), (7, 1), (9, 1).
  EXPECT_EQ(record.contacts[0].serial_number, 7u);
  EXPECT_EQ(record.contacts[0].user_type, 0);
  EXPECT_EQ(record.contacts[1].user_type, 1);
  EXPECT_EQ(record.contacts[2].serial_number, 9u);
  // The key (guid, 9, 1) exists, so this write replaces class 3 with 4 instead of adding a row,
  // and the total stays at 5.
  EXPECT_EQ(email_contact_write(db(), guid, 9, 1, 4), SQLITE_DONE);
  EXPECT_EQ(scalar("SELECT denomination FROM ombrix_email_contacts WHERE serial_number = 9"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_email_contacts"), 5);

  ombrix_db_close();
  log.clear();
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  // A second open must not mention participants at all: neither moved again nor examined with a
  // message.
  EXPECT_FALSE(log.contains("participant"));
}

// A long run of commits is checkpointed while the connection stays open
// (the database file takes the pages over without a commit of the run doing
// it), and closing leaves no log file behind.
TEST_F(MailDb, LongRunsOfCommitsAreCheckpointedAndCloseLeavesNoLog) {
  const std::string file = dir_ + "/" + MAIL_DB_FILE_NAME;
  // Takes the error code form, so a file that is missing counts as size 0 instead of throwing.
  const auto size_of = [](const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? uintmax_t{0} : size;
  };
  const uintmax_t start = size_of(file);
  // 300 bodies of 16 KiB are 4,915,200 bytes, more than the 4 MiB (4,194,304) by which the
  // database file is expected to grow.
  const std::string body(16 * 1024, 'q');
  for (int i = 0; i < 300; i++) {
    EmailRecord record;
    memset(&record, 0, sizeof record);
    record.email_id[0] = 0x5C;
    // The counter goes past 255, so it needs two bytes: 299 is stored as 01 2B. With one byte the
    // ids would repeat and the count of 300 could not be reached.
    record.email_id[14] = static_cast<uint8_t>(i >> 8);
    record.email_id[15] = static_cast<uint8_t>(i);
    snprintf(record.subject, sizeof record.subject, "message %d", i);
    // The record's pointer is not const, hence the cast; the string outlives the loop, so no copy
    // is made for each message.
    record.body = const_cast<char*>(body.c_str());
    record.body_length = body.size();
    record.sender_sn = 4242;
    record.sender_denomination = 2;
    ASSERT_EQ(email_insert_received(&record), RESULT_SUCCESS) << i;
  }
  // More than 4 MiB went through the log; a checkpoint copies it back (a
  // hang check: the bound is generous).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Nothing is committed in this loop, so any growth seen here comes from a checkpoint made in the
  // background. If none happens, the loop ends after 30 seconds and the check below fails instead
  // of hanging.
  while (size_of(file) < start + 4 * 1024 * 1024 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(size_of(file), start + 4 * 1024 * 1024);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails"), 300);

  ombrix_db_close();
  // SQLite copies back and deletes the log when the last connection to a file closes, so a log
  // still there would mean that a connection was left open or the final checkpoint failed.
  EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  // Compares full bodies after the reopen, so it shows that the pages copied from the log are
  // complete and not just that the rows exist.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails WHERE body = '" + body + "'"), 300);
}

// ---- Checkpoints: one helper per file, a bounded log ------------------------------------

namespace {

// An inline attachment of 16 KiB: a commit of the same few pages of the
// log every time.
CoreResult insert_attachment(int n) {
  // Built once and shared by the calls, which is possible because a single thread inserts
  // attachments in these tests.
  static std::vector<uint8_t> data(16 * 1024, 0xA7);
  AttachmentRecord record;
  memset(&record, 0, sizeof record);
  record.email_id[0] = 0x5D;
  // The number is spread over the last three bytes so that no two inserts share an id; 1199
  // becomes 00 04 AF. The call below replaces an existing attachment, and repeated ids would spoil
  // the row count at the end of the test.
  record.email_id[13] = static_cast<uint8_t>(n >> 16);
  record.email_id[14] = static_cast<uint8_t>(n >> 8);
  record.email_id[15] = static_cast<uint8_t>(n);
  snprintf(record.name, sizeof record.name, "part %d", n);
  record.storage_mode = ATTACHMENT_INLINE;
  record.data = data.data();
  record.data_length = data.size();
  return attachment_replace_atomic(&record);
}

// A transfer record with four paths of 4000 characters (a few pages per
// commit).
CoreResult insert_transfer(int n) {
  // The record embeds four large path buffers, so it is kept on the heap and off the stack of the
  // writing thread.
  auto record = std::make_unique<ObjectTransfer>();
  memset(record.get(), 0, sizeof *record);
  record->operation_id[0] = 0x7E;
  record->operation_id[13] = static_cast<uint8_t>(n >> 16);
  record->operation_id[14] = static_cast<uint8_t>(n >> 8);
  record->operation_id[15] = static_cast<uint8_t>(n);
  record->object_id[0] = 1;
  record->direction = TRANSFER_DIRECTION_UPLOAD;
  record->max_parallel = 1;
  // 8 + 4000 = 4008 characters, four times per record: about 16 KB for each commit, similar to one
  // attachment.
  const std::string path = "/upload/" + std::string(4000, 's');
  for (char* each : {record->source_path, record->destination_path, record->temporary_path, record->wallet_path})
    str_copy_trunc(each, path.c_str(), TRANSFER_PATH_SIZE);
  return transfer_store_insert(record.get());
}

// Threads start and end a little after the call that causes it, so the count is polled for up to
// ten seconds. The real count is returned and not a yes or no, so a failing check prints how many
// helpers there were.
int helper_threads_after(const std::function<void()>& step, int expected) {
  step();
  test_wait_until([expected] { return checkpointtest::helper_threads() == expected; }, 10000, 2);
  return checkpointtest::helper_threads();
}

}  // namespace

// The helper thread exists from the open to the close, before any commit
// asks for it, and the transfer store's connection to the same file shares
// it: the last of the two to close ends it.
TEST_F(MailDb, CheckpointHelperRunsFromOpenToCloseForBothConnections) {
  // Closes the fixture's connection so that the baseline is counted without this file's helper.
  ombrix_db_close();
  const int before = checkpointtest::helper_threads();
  ASSERT_GE(before, 0) << "threads of this process cannot be listed";
  // The assertion sits in a lambda that returns nothing, as gtest requires of a function using
  // ASSERT.
  EXPECT_EQ(
      helper_threads_after([this] { ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS); }, before + 1),
      before + 1)
      << "no helper right after the open";
  EXPECT_EQ(
      helper_threads_after([this] { ASSERT_EQ(transfer_store_open(db_path().c_str()), RESULT_SUCCESS); }, before + 1),
      before + 1)
      << "the transfer store's connection should share the file's helper";
  // The count must not drop yet: ending the helper with the first connection would leave the
  // transfer store's commits with nobody to checkpoint them.
  EXPECT_EQ(helper_threads_after([] { ombrix_db_close(); }, before + 1), before + 1)
      << "the transfer store still writes the file";
  EXPECT_EQ(helper_threads_after([] { transfer_store_close(); }, before), before) << "the helper outlived the file";
  // A second round from the open shows that the helper can be started again after it has ended
  // once.
  EXPECT_EQ(
      helper_threads_after([this] { ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS); }, before + 1),
      before + 1);
  EXPECT_EQ(helper_threads_after([] { ombrix_db_close(); }, before), before);
  EXPECT_FALSE(std::filesystem::exists(db_path() + "-wal")) << "the last close leaves no log";
}

// Steady commits while a reader never pauses: no passive checkpoint can
// start the log over, so past the hard limit a truncating one must. The log
// file, measured by the writers after each commit and by the reader between
// its turns, never grows past the hard limit plus one commit of each writing
// connection (each commit here, one 16 KiB row, writes well under 32
// pages), whichever connections write. The limits are lowered for the test
// (64 and 256 pages); each case writes about twelve times the hard limit.
TEST_F(MailDb, LogStaysWithinTheHardLimitUnderANeverPausingReader) {
  // All page counts but the last, which is the number of commits each writer makes in a case. The
  // slack is the room allowed for one commit that began just under the hard limit.
  constexpr int kSoft = 64, kHard = 256, kCommitSlack = 32, kCommits = 400;
  // The limits are set before the transfer store opens and before any of the commits measured
  // here.
  sql_checkpoint_test_set_limits(kSoft, kHard);
  ASSERT_EQ(transfer_store_open(db_path().c_str()), RESULT_SUCCESS);
  const int page_size = static_cast<int>(scalar("PRAGMA page_size"));
  const struct {
    const char* name;
    bool mail, transfers;
  } cases[] = {
      {"the mail database's connection", true, false},
      {"the transfer store's connection", false, true},
      {"both connections at once", true, true},
  };
  // Offsets the numbers used for ids: the cases take 0 to 399, 400 to 799 and 800 to 1199, so a
  // later case does not write over an earlier one.
  int base = 0;
  for (const auto& c : cases) {
    const int writers = (c.mail ? 1 : 0) + (c.transfers ? 1 : 0);
    // One writer may reach 256 + 32 = 288 pages and two may reach 320, since each can have one
    // commit under way when the limit is crossed. The helper turns pages into the log's size in
    // bytes.
    const uintmax_t bound = checkpointtest::log_bytes_for(kHard + writers * kCommitSlack, page_size);
    checkpointtest::NeverPausingReader reader(db_path(), "SELECT COUNT(*) FROM ombrix_servers");
    reader.start();
    // Writing starts only after the first read. Otherwise early commits could be checkpointed with
    // no reader in the way, and the case would prove less.
    ASSERT_TRUE(test_wait_until([&reader] { return reader.transactions() > 0; }, 30000, 1))
        << c.name << ": the reader never read";
    std::atomic<uintmax_t> largest{0};
    const auto write = [&](CoreResult (*insert)(int)) {
      for (int i = 0; i < kCommits; i++) {
        ASSERT_EQ(insert(base + i), RESULT_SUCCESS) << c.name << ", commit " << i;
        uintmax_t now = checkpointtest::log_bytes(db_path()), seen = largest.load();
        // Keeps the largest size seen by either writer. A failed exchange reloads `seen`, so with
        // 7 to store against 5, and 9 put in by the other thread meanwhile, the loop sees 9 and
        // stops instead of lowering it.
        while (now > seen && !largest.compare_exchange_weak(seen, now)) {
        }
      }
    };
    std::thread transfers;
    // The transfers run on a thread of their own while this thread writes the attachments, so in
    // the third case the two connections really commit at the same time.
    if (c.transfers) transfers = std::thread([&] { write(insert_transfer); });
    if (c.mail) write(insert_attachment);
    // The thread exists only in cases with transfers. It must end before `base` and the reader
    // change, since its lambda uses both the counter and the maximum by reference.
    if (transfers.joinable()) transfers.join();
    const int64_t reads = reader.transactions();
    reader.stop();
    // The reader's own maximum is added after it has stopped and the writers are joined, so a
    // plain store is enough here.
    largest = std::max(largest.load(), reader.largest_log());
    RecordProperty(std::string("largest_log_bytes ") + c.name, std::to_string(largest.load()));
    EXPECT_LE(largest.load(), bound) << c.name << ": the log grew past the hard limit";
    EXPECT_GT(reads, 1) << c.name << ": the reader paused";
    base += kCommits;
  }
  // Attachments are written in the first and third case: 2 x 400 = 800, so no commit was lost
  // while the log was being truncated.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_attachments"), 2 * kCommits);
  transfer_store_close();
  // The limits are shared by the whole process, and the lowered ones must not reach the tests that
  // follow.
  sql_checkpoint_test_set_limits(0, 0);
}

// A file whose participants the clustered table cannot hold unchanged keeps
// its layout and every row; the decision is taken once.
TEST_F(MailDb, ParticipantsThatDoNotFitKeepTheirLayout) {
  // An ordinary SQLite table lets a primary key part be NULL, while a WITHOUT ROWID table refuses
  // it, so that row could not be moved. The second case has a `note` column for which the
  // clustered table has no place.
  const struct {
    const char* name;
    const char* change;
  } cases[] = {
      {"a NULL key part", "INSERT INTO ombrix_email_contacts VALUES (x'01', NULL, 0, 1);"},
      {"another column",
       "DROP TABLE ombrix_email_contacts;"
       "CREATE TABLE ombrix_email_contacts (email_id BLOB, serial_number INTEGER, user_type INTEGER,"
       "  denomination INTEGER DEFAULT -1, note TEXT, PRIMARY KEY (email_id, serial_number, user_type));"
       "INSERT INTO ombrix_email_contacts VALUES (x'01', 2, 0, 1, 'kept');"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new file: removed, created by an open with the current schema, then
    // closed again before the plain connection changes it.
    ombrix_db_close();
    std::filesystem::remove(db_path());
    ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
    ombrix_db_close();
    raw_exec(db_path(), std::string(kRowidParticipants) + c.change);
    const std::string before = dump_database(db_path());

    LogCapture log;
    ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS) << c.name;
    EXPECT_TRUE(participants_have_rowid(db())) << c.name;
    EXPECT_TRUE(log.contains("message participants keep their older layout", LOG_WARN)) << c.name;
    ombrix_db_close();
    std::string after = dump_database(db_path());
    // The record of the decision is the one difference allowed between the two dumps. It is cut
    // out, and the rest must match exactly, rows and schema alike.
    const std::string record = "ombrix_local_migrations: participants_clustered_v1\n";
    ASSERT_NE(after.find(record), std::string::npos) << c.name;
    after.erase(after.find(record), record.size());
    EXPECT_EQ(after, before) << c.name;

    log.clear();
    ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS) << c.name;
    // The table still does not fit, so without the record this open would examine it again and
    // repeat the warning.
    EXPECT_FALSE(log.contains("participant")) << c.name;
  }
}

// A rebuild that fails after the new table was filled (a view over the old
// table refuses its drop) rolls back whole; the next open finishes it.
TEST_F(MailDb, FailedParticipantsRebuildLeavesTheFileUnchanged) {
  ombrix_db_close();
  raw_exec(db_path(), std::string(kRowidParticipants) +
                          "CREATE VIEW participant_view AS SELECT serial_number FROM ombrix_email_contacts;");
  const std::string before = dump_database(db_path());

  LogCapture log;
  // Unlike a failed units migration, this failure does not refuse the open: the older layout holds
  // the same rows and stays usable.
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_TRUE(log.contains("participants layout rebuild rolled back", LOG_WARN));
  EXPECT_TRUE(participants_have_rowid(db()));
  ombrix_db_close();
  // Not even the record of the step was written. That is what makes the next open try again, where
  // a table that does not fit is recorded and left alone.
  EXPECT_EQ(dump_database(db_path()), before);

  // With the view gone nothing blocks the drop of the old table, and the same rebuild goes through
  // with its five rows.
  raw_exec(db_path(), "DROP VIEW participant_view;");
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_FALSE(participants_have_rowid(db()));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_email_contacts"), 5);
}

// Busy handling. The time-outs are shortened for the test through the
// test-only hook: 20 ms of connection busy time-out, 300 ms of retries.
TEST_F(MailDb, BusyStepRetriesForTheWindowThenReportsBusy) {
  ombrix_db_test_set_busy_times(20, 300);
  sqlite3* other = nullptr;
  // A second connection takes the write lock with BEGIN IMMEDIATE and keeps its insert
  // uncommitted, so the module's own write meets SQLITE_BUSY until that transaction ends.
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO ombrix_servers (server_id) VALUES (1);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);

  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db(), "INSERT INTO ombrix_servers (server_id) VALUES (2)", -1, &stmt, nullptr),
            SQLITE_OK);
  // The lock is never released during this call, so the retries run through their 300 ms and the
  // busy code reaches the caller.
  EXPECT_EQ(ombrix_db_step_retry(stmt), SQLITE_BUSY);

  // Released while the step retries: the step then finishes.
  ombrix_db_test_set_busy_times(20, 20000);
  // The statement has already been stepped and failed; it is reset before it is run again. The
  // window is now 20 seconds, so the release after 100 ms falls well inside it.
  sqlite3_reset(stmt);
  std::thread releaser([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  // The caller's single call finishes the insert: the wait for the lock is hidden inside the
  // retry.
  EXPECT_EQ(ombrix_db_step_retry(stmt), SQLITE_DONE);
  releaser.join();
  sqlite3_finalize(stmt);
  sqlite3_close(other);
  // The times belong to the process and not to this test, so they are put back for the tests that
  // follow.
  ombrix_db_test_set_busy_times(0, 0);
  // Row 1 from the other connection and row 2 from the retried step; a retry that inserted twice
  // or gave up would change the count.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_servers"), 2);
}

// The hook's lambda captures nothing, so the flag it sets has to live outside the test.
std::atomic<bool> g_hook_called{false};

TEST_F(MailDb, CloseWaitsForAnnouncedUsers) {
  g_hook_called = false;
  ombrix_db_set_close_hook([] { g_hook_called = true; });
  // Announces a user on this thread before closing from this same thread. The matching leave is
  // made by the other thread, as this one will be blocked inside the close.
  ASSERT_TRUE(ombrix_db_enter());
  // Starts as true so that the false expected later can only come from the call made during the
  // close.
  std::atomic<bool> entered_during_close{true};
  std::thread user([&] {
    // The hook tells that the close has begun. Entering before that moment would succeed and prove
    // nothing.
    EXPECT_TRUE(test_wait_until([] { return g_hook_called.load(); }, 30000, 1)) << "close never called its hook";
    // New users are turned away as soon as a close has begun, while those already in keep a
    // working connection until they leave.
    entered_during_close = ombrix_db_enter();
    EXPECT_TRUE(ombrix_db_is_open());  // still open: close is waiting for us
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Gives up the entry taken before the thread was started. Without this call the close would
    // wait on.
    ombrix_db_leave();
  });
  ombrix_db_close();
  // The thread writes `entered_during_close`, so it is joined before the value is checked.
  user.join();
  ombrix_db_set_close_hook(nullptr);
  EXPECT_FALSE(entered_during_close);
  EXPECT_FALSE(ombrix_db_is_open());
  EXPECT_FALSE(ombrix_db_enter());
  // The leave has no matching enter. The open and enter that follow show that the user count was
  // not upset by it.
  ombrix_db_leave();  // never below zero
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_TRUE(ombrix_db_enter());
  ombrix_db_leave();
}

}  // namespace
