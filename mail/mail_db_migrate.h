// Mail database migrations: the steps of the open sequence that change data
// or whose failure matters, in the order the open runs them:
//   1. the units migration (PRAGMA user_version 0 -> 1): every stored amount
//      moves from whole TK to Units once, in one transaction; later opens
//      compare and repair the triggers and index it installed. Its failure
//      refuses the open and leaves the file as it was;
//   2. the units consistency check (warnings only, once per file);
//   3. the sent-mail backfills (every open);
//   4. the named one-shot migrations recorded in ombrix_local_migrations;
//      the last one moves an older file's participants into the clustered
//      table (WITHOUT ROWID) a new file is created with.
// Every function runs on the connection it is given, inside the open
// sequence, which holds the connection mutex.
#pragma once

#include <sqlite3.h>

#include "core/result.h"

// Whole-TK amounts above this overflow Units; they become INT64_MAX units.
#define MAIL_UNITS_OVERFLOW_WHOLE 92233720368LL

// Units migration
// 0 when the file is at user version 1 with its triggers and index in
// place; 1 when the open must be refused (the transaction rolled back).
CoreResult units_migration_v1(sqlite3* db);
// Logs amount pairs left with units 0 and a whole-TK amount. Runs once per
// file (recorded in ombrix_local_migrations); later opens skip the scans.
void units_schema_check(sqlite3* db);

// Pieces of the migration, exposed for their tests. Table and column names
// are the system's own constants (lower-case letters and '_' only; anything
// else is refused).
bool table_has_column(sqlite3* db, const char* table, const char* column);
CoreResult units_migration_convert_column(sqlite3* db, const char* table, const char* whole_column,
                                          const char* units_column);
CoreResult units_migration_exec(sqlite3* db, const char* statement, const char* step_name);
CoreResult units_legacy_triggers_install(sqlite3* db);
// True when the stored SQL of the named trigger or index equals `statement`
// after white-space normalisation.
bool schema_object_matches(sqlite3* db, const char* type, const char* name, const char* statement);

// Open-sequence steps without results
void mail_db_sent_backfills(sqlite3* db);
void migrate_draft_recipient_class_v1(sqlite3* db);
void migrate_draft_exact_identity_v1(sqlite3* db);
// Rebuilds ombrix_email_contacts as the clustered table, keyed by (email_id,
// serial_number, user_type), in one transaction that keeps every row: a
// message's participants then cost one b-tree write instead of a table row
// and a key-index entry. A table it cannot hold unchanged (a NULL key part,
// other columns or key) keeps its layout, and the step is recorded either
// way; a failed rebuild rolls back whole and is tried again at the next open.
void migrate_participants_clustered_v1(sqlite3* db);
// Creates the message list's indexes when the file lacks them (a file from an
// older build): a folder's page in received and in shown-time order, the
// starred view, and folder counts read from an index rather than the rows.
// Also the small partial index that finds messages stored with an unreadable
// body, which the recovery pass looks for at every open. A file that has
// them all is left alone without taking the write lock. A failure rolls
// back, is logged and leaves the lists working unindexed.
void migrate_list_indexes(sqlite3* db);

#ifdef OMBRIX_FAILPOINTS
// Test builds only. Makes units_migration_exec fail at the step of that
// name (as if SQLite had refused it); nullptr disarms.
void units_migration_test_fail_step(const char* step_name);
#endif
