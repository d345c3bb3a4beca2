/*
 * Keeps one row in directory_debt for each identity (dn, sn) whose directory registration may
 * still have to be withdrawn. Registering stores the row as not pending; hosting_debt_refresh
 * turns it pending once hosting or advertising is off or the identity has changed, and copies a
 * summary into HostingState. hosting_debt_retry_one then claims one due row, sends the withdrawal
 * and collects the nodes that are cleared until the row can be deleted. hosting_debt_schema has to
 * run on a file before the functions that write the table. The lists open the database read-only,
 * and abandonment removes a pending row under the lock file, leaving an audit entry.
 */
#include "hosting/directory_debt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/sql.h"
#include "core/unique_fd.h"
#include "hosting/directory_publish.h"
#include "hosting/identity_keys.h"
#include "hosting/state_load.h"
#include "hosting/update_maintenance.h"

namespace {

// Takes dn, sn, the number of nodes still owing and the row's last error, in that order.
#define MSG_PENDING                                                                                 \
  "Withdrawal of %d.%u pending on %d nodes; %s Retry with backoff up to 24 hours. Abandon only if " \
  "the coin is permanently lost."
#define MSG_CONFIRM_LOSS \
  "Confirm that this identity coin is permanently lost. Abandonment stops retries; remote entries may remain."
#define MSG_MAINTENANCE "Debt cannot be abandoned during update or migration maintenance."
#define MSG_NOT_ABANDONED                                                                                        \
  "Debt was not abandoned: identity is not pending, storage failed, or a directory request is running. Refresh " \
  "and retry."
#define MSG_ABANDONED \
  "Abandoned local withdrawal debt for %d.%u: coin permanently lost. Remote directory entries may remain."

// The dn bounds match the BETWEEN 3 AND 5 of the import in hosting_debt_schema. kMaxDoublings
// limits the shift in hosting_debt_retry_delay.
enum : int32_t { kMinDn = 3, kMaxDn = 5, kMaxDoublings = 5 };

// Each set bit is a node already cleared. Bits outside the mask are dropped first so they cannot
// lower the count: none set gives 25, three set give 22.
int owing(uint32_t cleared) { return 25 - __builtin_popcount(cleared & HOSTING_ALL_NODES_MASK); }

// 1 when the table is there, 0 when it is not, -1 when the file cannot be
// read as a database (which is no "nothing owed").
int table_exists(sqlite3* db, const char* name) {
  SqlStmt s;
  if (sql_prepare_bound(db, &s, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", name) != SQLITE_OK)
    return -1;
  const int rc = sqlite3_step(s.stmt);
  return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

bool origin_known(const char* origin) {
  // The comparison is case-sensitive, and a null origin counts as unknown.
  return origin && (strcmp(origin, "GUI") == 0 || strcmp(origin, "CLI") == 0 || strcmp(origin, "API") == 0);
}

// Finds the first pending row strictly after (dn, sn) in dn, sn order. After 3.50, both 3.51 and
// 4.1 qualify but 3.50 itself does not. Returns 1 with the outputs set, 0 when none is left and -1
// on failure; the outputs are written only for 1.
int pending_after(const char* folder, int32_t dn, uint32_t sn, int32_t* dn_out, uint32_t* sn_out) {
  if (!dn_out || !sn_out) return -1;
  sqlite3* db = nullptr;
  if (hosting_db_open(folder, 0, &db) != 0) return -1;
  int result = -1;
  {
    // Scoped so the statement is gone before sqlite3_close, which refuses to close a connection
    // that still has statements.
    SqlStmt s;
    if (sql_prepare_bound(db, &s,
                          "SELECT dn,sn FROM directory_debt WHERE pending=1 AND (dn>? OR (dn=? AND sn>?)) ORDER BY "
                          "dn,sn LIMIT 1",
                          (int64_t)dn, (int64_t)dn, (int64_t)sn) == SQLITE_OK) {
      int rc = sqlite3_step(s.stmt);
      if (rc == SQLITE_ROW) {
        *dn_out = sqlite3_column_int(s, 0);
        *sn_out = (uint32_t)sqlite3_column_int64(s, 1);
        result = 1;
      } else if (rc == SQLITE_DONE) {
        result = 0;
      }
    }
  }
  sqlite3_close(db);
  return result;
}

// The lists' common start: -1 for bad arguments, else as
// hosting_db_open_existing (1 opened, 0 no file).
int open_for_list(const char* folder, const void* rows, int capacity, sqlite3** db) {
  // A capacity of 0 may come with null rows; nothing is written then.
  if (capacity < 0 || (capacity > 0 && !rows)) return -1;
  return hosting_db_open_existing(folder, db);
}

}  // namespace

// ---------------------------------------------------------------------------
// Schema and registration

int hosting_debt_schema(sqlite3* db) {
  // Returns 1 or 0, unlike the folder-based functions below, where -1 is the failure. The hosting
  // table must already exist, because the import reads and updates it.
  if (!db) return 0;
  if (sql_exec(db,
               "CREATE TABLE IF NOT EXISTS directory_debt(dn INTEGER NOT NULL,sn INTEGER NOT NULL,wallets TEXT NOT "
               "NULL,pending INTEGER NOT NULL DEFAULT 0,cleared INTEGER NOT NULL DEFAULT 0,attempts INTEGER NOT NULL "
               "DEFAULT 0,retry INTEGER NOT NULL DEFAULT 0,PRIMARY KEY(dn,sn))") != SQLITE_OK)
    return 0;
  // Both fail quietly on a file that already has the column.
  sql_exec(db,
           "ALTER TABLE directory_debt ADD COLUMN last_error TEXT NOT NULL DEFAULT 'withdrawal awaiting "
           "acknowledgment'");
  // This flag makes the import below a one-time step. Without it, a debt that was withdrawn or
  // abandoned later would come back from the old columns on the next call. A live registration is
  // taken from the registration columns; otherwise directory votes alone are enough, and the row's
  // own identity is used: registration_live 0, directory_votes 4, dn 3 and sn 500 give a debt for
  // 3.500 with wallets_root. OR IGNORE leaves a debt already stored for that identity as it is.
  sql_exec(db, "ALTER TABLE hosting ADD COLUMN directory_migrated INTEGER NOT NULL DEFAULT 0");
  // Older versions kept one registration in the hosting row.
  if (sql_exec(db,
               "INSERT OR IGNORE INTO directory_debt(dn,sn,wallets,pending) SELECT CASE WHEN registration_live THEN "
               "registration_dn ELSE dn END,CASE WHEN registration_live THEN registration_sn ELSE sn END,CASE WHEN "
               "registration_live THEN registration_wallets ELSE wallets_root END,withdraw_pending FROM hosting "
               "WHERE directory_migrated=0 AND (registration_live=1 OR directory_votes>0) AND (CASE WHEN "
               "registration_live THEN registration_sn ELSE sn END)>0 AND (CASE WHEN registration_live THEN "
               "registration_dn ELSE dn END) BETWEEN 3 AND 5") != SQLITE_OK ||
      sql_exec(db, "UPDATE hosting SET directory_migrated=1 WHERE directory_migrated=0") != SQLITE_OK)
    return 0;
  return 1;
}

int hosting_debt_record_registration(sqlite3* db, const HostingState* st) {
  if (!db || !st) return 0;
  SqlStmt s;
  // Registering an identity again reuses its row and forgets earlier withdrawal progress: the
  // nodes cleared before may hold the entry again, so their bits no longer count.
  return sql_prepare_bound(db, &s,
                           "INSERT INTO directory_debt(dn,sn,wallets) VALUES(?,?,?) ON CONFLICT(dn,sn) DO UPDATE SET "
                           "wallets=excluded.wallets,pending=0,cleared=0,attempts=0,retry=0",
                           (int64_t)st->dn, (int64_t)st->sn, (const char*)st->wallets_root) == SQLITE_OK &&
                 sqlite3_step(s.stmt) == SQLITE_DONE
             ? 1
             : 0;
}

int hosting_debt_refresh(sqlite3* db, HostingState* st) {
  if (!db || !st) return 0;
  {
    SqlStmt s;
    // A row stays quiet only while hosting is enabled, advertised and using that same identity.
    // With 3.100 current, a row for 3.90 turns pending and 3.100 does not. Setting retry to 0
    // makes the new debt due at once; rows already pending are left out so their backoff survives.
    // Nothing here sets pending back to 0; hosting_debt_record_registration does that.
    if (sql_prepare_bound(db, &s,
                          "UPDATE directory_debt SET pending=1,retry=0 WHERE pending=0 AND (?=0 OR ?=0 OR dn<>? OR "
                          "sn<>?)",
                          (int64_t)st->enabled, (int64_t)st->advertise, (int64_t)st->dn,
                          (int64_t)st->sn) != SQLITE_OK ||
        sqlite3_step(s.stmt) != SQLITE_DONE)
      return 0;
  }
  // Both flags are rebuilt from the rows, so they end as 0 when the table is empty. The
  // registration_dn, registration_sn and wallets fields keep their old values in that case.
  st->withdraw_pending = 0;
  st->registration_live = 0;
  SqlStmt s;
  // Pending rows come first, by earliest retry, in the same order hosting_debt_retry_one picks
  // them. The first row therefore describes the debt that is next in line, and fills the
  // registration fields.
  if (s.prepare(db,
                "SELECT dn,sn,wallets,pending,cleared,last_error FROM directory_debt ORDER BY pending DESC,retry,"
                "dn,sn") != SQLITE_OK)
    return 0;
  bool first = true;
  int rc;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    const int32_t dn = sqlite3_column_int(s, 0);
    const uint32_t sn = (uint32_t)sqlite3_column_int64(s, 1);
    if (first) {
      st->registration_dn = dn;
      st->registration_sn = sn;
      sql_column_text(s, 2, st->registration_wallets, sizeof st->registration_wallets);
      first = false;
    }
    st->registration_live = 1;
    // Only the first pending row writes the message. With nothing pending, service_message is left
    // alone.
    if (sqlite3_column_int(s, 3) == 1 && !st->withdraw_pending) {
      st->withdraw_pending = 1;
      char last_error[HOSTING_DEBT_ERROR_SIZE];
      sql_column_text(s, 5, last_error, sizeof last_error);
      // A long last error is cut to the message's room; the rest of the text still reads.
      const int n = snprintf(st->service_message, sizeof st->service_message, MSG_PENDING, dn, sn,
                             owing((uint32_t)sqlite3_column_int64(s, 4)), last_error);
      if (n < 0) st->service_message[0] = '\0';
    }
  }
  st->reply_withdraw_pending = st->withdraw_pending;
  st->reply_registration_live = st->registration_live;
  // A read error ends the loop too; the state may then be partly filled, and 0 tells the caller
  // not to rely on it.
  return rc == SQLITE_DONE ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Withdrawal attempts

int hosting_debt_due(sqlite3* db) {
  if (!db) return 0;
  SqlStmt s;
  // Uses the same condition as the selection in hosting_debt_retry_one, so 1 means that call has a
  // row to try. A failed query also reads as nothing due.
  return sql_prepare_bound(db, &s, "SELECT 1 FROM directory_debt WHERE pending=1 AND retry<=? LIMIT 1",
                           (int64_t)time(nullptr)) == SQLITE_OK &&
                 sqlite3_step(s.stmt) == SQLITE_ROW
             ? 1
             : 0;
}

int64_t hosting_debt_retry_delay(int32_t attempts_read) {
  // Doubles the first delay once per earlier attempt, up to kMaxDoublings: 0 attempts give the
  // first delay, 3 give eight times it, and 5 or more give 32 times it, each subject to the
  // maximum below. Clamping before the shift keeps a negative or huge stored count from producing
  // an invalid shift.
  int32_t doublings = attempts_read < 0 ? 0 : attempts_read > kMaxDoublings ? kMaxDoublings : attempts_read;
  int64_t delay = HOSTING_DEBT_FIRST_DELAY_S << doublings;
  return delay < HOSTING_DEBT_MAX_DELAY_S ? delay : HOSTING_DEBT_MAX_DELAY_S;
}

// Handles at most one due row per call: select, claim, send, record. The claim is written before
// the slow network step, so a crash or failure after it only delays the next try until the stored
// retry time.
void hosting_debt_retry_one(sqlite3* db, HostingState* st) {
  if (!db || !st) return;
  const int64_t now = time(nullptr);
  int32_t dn = 0, attempts = 0;
  uint32_t sn = 0, cleared = 0;
  char wallets[HOSTING_DEBT_WALLETS_SIZE];
  {
    SqlStmt s;
    if (sql_prepare_bound(db, &s,
                          "SELECT dn,sn,wallets,cleared,attempts FROM directory_debt WHERE pending=1 AND retry<=? "
                          "ORDER BY retry,dn,sn LIMIT 1",
                          now) != SQLITE_OK ||
        sqlite3_step(s.stmt) != SQLITE_ROW)
      return;
    dn = sqlite3_column_int(s, 0);
    sn = (uint32_t)sqlite3_column_int64(s, 1);
    sql_column_text(s, 2, wallets, sizeof wallets);
    cleared = (uint32_t)sqlite3_column_int64(s, 3);
    attempts = sqlite3_column_int(s, 4);
  }
  // Claimed before sending, so one due row is never withdrawn twice in a period.
  const int32_t claimed = (attempts < HOSTING_DEBT_MAX_ATTEMPTS - 1 ? attempts : HOSTING_DEBT_MAX_ATTEMPTS - 1) + 1;
  {
    SqlStmt s;
    // The condition on pending and retry is repeated here because another connection may have
    // claimed the row since the SELECT. In that case no row changes and this call gives up without
    // sending. The count stops at HOSTING_DEBT_MAX_ATTEMPTS, while the delay is worked out from
    // the count before this attempt: with attempts 0 at time 1000, the row gets attempts 1 and
    // retry 1000 plus the first delay.
    if (sql_prepare_bound(
            db, &s, "UPDATE directory_debt SET attempts=?,retry=? WHERE dn=? AND sn=? AND pending=1 AND retry<=?",
            (int64_t)claimed, now + hosting_debt_retry_delay(attempts), (int64_t)dn, (int64_t)sn, now) != SQLITE_OK ||
        sqlite3_step(s.stmt) != SQLITE_DONE || sqlite3_changes(db) != 1)
      return;
  }
  HostingStatePtr copy = hosting_state_new();
  if (!copy) return;
  // Works on a copy because the debt may belong to an earlier identity with another wallets
  // folder; the caller's wallets_root must stay that of the current one.
  memcpy(copy.get(), st, sizeof *st);
  snprintf(copy->wallets_root, sizeof copy->wallets_root, "%s", wallets);
  char message[HOSTING_MESSAGE_SIZE] = "";
  uint32_t mask = 0;
  // The return value is not used: progress is judged by the node bits in `mask`, so a partly
  // successful attempt still counts.
  hosting_directory_publish(dn, sn, copy.get(), 0, 1, nullptr, nullptr, &mask, message, sizeof message);
  // Cleared nodes add up over attempts: 0b0011 stored and 0b0110 from this attempt give 0b0111.
  // The debt ends when every node has been cleared at some time, not necessarily in the same
  // attempt.
  const uint32_t all = (cleared | mask) & HOSTING_ALL_NODES_MASK;
  SqlStmt s;
  if (all == HOSTING_ALL_NODES_MASK)
    sql_prepare_bound(db, &s, "DELETE FROM directory_debt WHERE dn=? AND sn=?", (int64_t)dn, (int64_t)sn);
  else
    sql_prepare_bound(db, &s, "UPDATE directory_debt SET cleared=?,last_error=? WHERE dn=? AND sn=?", (int64_t)all,
                      (const char*)message, (int64_t)dn, (int64_t)sn);
  if (s.stmt) sqlite3_step(s.stmt);  // a failure keeps the claim: repeated on schedule
  snprintf(st->service_message, sizeof st->service_message, "%s", message);
}

// ---------------------------------------------------------------------------
// Reading

int hosting_db_open_existing(const char* folder, sqlite3** out) {
  if (!out) return -1;
  *out = nullptr;
  if (!folder) return -1;
  char path[HOSTING_DB_PATH_MAX];
  int n = snprintf(path, sizeof path, "%s/%s", folder, HOSTING_DB_FILE_NAME);
  // A cut path could name some other file, so it is refused.
  if (n < 0 || (size_t)n >= sizeof path) return -1;
  if (access(path, F_OK) != 0) return 0;
  sqlite3* db = nullptr;
  // Read-only, so listing cannot create or change the database. SQLite may hand back a handle even
  // when opening fails, which is why the error branch closes it too.
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_busy_timeout(db, HOSTING_DB_BUSY_MS);
  *out = db;
  return 1;
}

int hosting_debt_first_pending(const char* folder, int32_t* dn_out, uint32_t* sn_out) {
  // (0, 0) sorts before any row with a positive dn, so the search starts at the beginning.
  return pending_after(folder, 0, 0, dn_out, sn_out);
}

int hosting_debt_next_pending(const char* folder, int32_t dn, uint32_t sn, int32_t* dn_out, uint32_t* sn_out) {
  // Pass the identity from the previous call. The position is a value rather than an offset, so
  // the walk goes on correctly even if that row was deleted in between.
  return pending_after(folder, dn, sn, dn_out, sn_out);
}

int hosting_debt_list(const char* folder, DirectoryDebtRow* rows, int capacity) {
  sqlite3* db = nullptr;
  // A missing file gives 0, the same as an empty list; -1 is kept for bad arguments or a database
  // that cannot be read.
  const int opened = open_for_list(folder, rows, capacity, &db);
  if (opened <= 0) return opened;
  int count = 0;
  bool ok = true;
  const int table = table_exists(db, "directory_debt");
  if (table <= 0) {
    sqlite3_close(db);
    return table;
  }
  bool have_last_error;
  {
    SqlStmt probe;
    // Preparing alone shows whether the column exists. A file from before last_error cannot be
    // upgraded over this read-only connection, so the query below puts '' in its place and the
    // column numbers stay the same.
    have_last_error = probe.prepare(db, "SELECT last_error FROM directory_debt LIMIT 0") == SQLITE_OK;
  }
  // Stays 0.0 without a hosting row, and the sn test below then marks no debt as current.
  int64_t current_dn = 0, current_sn = 0;
  {
    SqlStmt s;
    if (s.prepare(db, "SELECT dn,sn FROM hosting WHERE id=1") == SQLITE_OK && sqlite3_step(s.stmt) == SQLITE_ROW) {
      current_dn = sqlite3_column_int64(s, 0);
      current_sn = sqlite3_column_int64(s, 1);
    }
  }
  {
    SqlStmt s;
    const char* sql = have_last_error ? "SELECT dn,sn,wallets,cleared,attempts,retry,last_error FROM directory_debt "
                                        "WHERE pending=1 ORDER BY dn,sn"
                                      : "SELECT dn,sn,wallets,cleared,attempts,retry,'' FROM directory_debt WHERE "
                                        "pending=1 ORDER BY dn,sn";
    if (s.prepare(db, sql) != SQLITE_OK) {
      ok = false;
    } else {
      // Rows beyond `capacity` are left out without notice, so a full array may mean there are
      // more.
      while (count < capacity) {
        int rc = sqlite3_step(s.stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
          ok = false;
          break;
        }
        DirectoryDebtRow& r = rows[count++];
        memset(&r, 0, sizeof r);
        r.dn = sqlite3_column_int(s, 0);
        r.sn = (uint32_t)sqlite3_column_int64(s, 1);
        sql_column_text(s, 2, r.wallets, sizeof r.wallets);
        r.cleared = (uint32_t)sqlite3_column_int64(s, 3) & HOSTING_ALL_NODES_MASK;
        r.nodes_owing = owing(r.cleared);
        r.attempts = sqlite3_column_int(s, 4);
        r.retry = sqlite3_column_int64(s, 5);
        sql_column_text(s, 6, r.last_error, sizeof r.last_error);
        r.is_current = current_sn != 0 && current_dn == r.dn && current_sn == (int64_t)r.sn;
      }
    }
  }
  sqlite3_close(db);
  // Rows may already have been filled at this point; after -1 their contents do not count.
  if (!ok) return -1;
  // Outside the database: the presence check reads wallet folders.
  for (int i = 0; i < count; i++)
    rows[i].coin_present = hosting_identity_coin_present(rows[i].wallets, rows[i].dn, rows[i].sn);
  return count;
}

int hosting_debt_audit_list(const char* folder, DirectoryAbandonAuditRow* rows, int capacity) {
  sqlite3* db = nullptr;
  const int opened = open_for_list(folder, rows, capacity, &db);
  if (opened <= 0) return opened;
  int count = 0;
  const int table = table_exists(db, "directory_abandon_audit");
  bool ok = table >= 0;
  if (table > 0) {
    SqlStmt s;
    // Newest first; rowid settles the order of entries written within the same second.
    if (sql_prepare_bound(db, &s,
                          "SELECT dn,sn,utc,origin FROM directory_abandon_audit ORDER BY utc DESC,rowid DESC LIMIT ?",
                          (int64_t)capacity) != SQLITE_OK) {
      ok = false;
    } else {
      int rc;
      while (count < capacity && (rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        DirectoryAbandonAuditRow& r = rows[count++];
        memset(&r, 0, sizeof r);
        r.dn = sqlite3_column_int(s, 0);
        r.sn = (uint32_t)sqlite3_column_int64(s, 1);
        r.utc = sqlite3_column_int64(s, 2);
        sql_column_text(s, 3, r.origin, sizeof r.origin);
      }
      // `rc` has a value only if the loop stepped at least once. With capacity 0, or a full array,
      // the first test is false and `rc` is not read.
      if (count < capacity && rc != SQLITE_DONE) ok = false;
    }
  }
  sqlite3_close(db);
  return ok ? count : -1;
}

// ---------------------------------------------------------------------------
// Abandonment

// The migration gate: an older daemon configuration still to be merged.
static bool migration_pending(const char* folder) {
  std::unique_ptr<HostingState> gate(new (std::nothrow) HostingState());
  // Without memory for the check, the merge counts as pending, so abandonment is refused rather
  // than allowed unchecked.
  if (!gate) return true;
  snprintf(gate->data_folder, sizeof gate->data_folder, "%s", folder);
  hosting_migration_gate(gate.get());
  return gate->migration_message[0] != '\0';
}

int hosting_debt_abandon(const char* folder, int32_t dn, uint32_t sn, int confirmation, const char* origin,
                         char* message, size_t size) {
  // Stays empty on success. The text about the abandoned debt goes into the hosting row's
  // service_message instead.
  if (message && size) message[0] = '\0';
  auto say = [&](const char* text) {
    if (message && size) snprintf(message, size, "%s", text);
  };
  if (!folder || dn < kMinDn || dn > kMaxDn || sn == 0 || confirmation != 1) {
    say(MSG_CONFIRM_LOSS);
    return -1;
  }
  if (hosting_update_maintenance_active() || migration_pending(folder)) {
    say(MSG_MAINTENANCE);
    return -1;
  }
  // An unknown origin fails without a message, unlike the refusals above.
  if (!origin_known(origin)) return -1;

  const int lock = hosting_hyl_lock_try(folder);
  sqlite3* db = nullptr;
  bool in_tx = false;
  // Each step runs only if the one before it succeeded, so `ok` here means that the lock is held
  // and a transaction is open.
  bool ok = lock != 0 && hosting_db_open(folder, 0, &db) == 0 && hosting_db_begin(db) == SQLITE_OK;
  in_tx = ok;
  if (ok) {
    SqlStmt s;
    // Exactly one row must go. A missing debt or a registration that is not pending changes none,
    // and the whole operation is rolled back.
    ok = sql_prepare_bound(db, &s, "DELETE FROM directory_debt WHERE dn=? AND sn=? AND pending=1", (int64_t)dn,
                           (int64_t)sn) == SQLITE_OK &&
         sqlite3_step(s.stmt) == SQLITE_DONE && sqlite3_changes(db) == 1;
  }
  if (ok) {
    SqlStmt s;
    // Created inside the transaction, so a rollback removes a new audit table along with the
    // entry, and no debt disappears without its audit record.
    ok = sql_exec(db,
                  "CREATE TABLE IF NOT EXISTS directory_abandon_audit(dn INTEGER NOT NULL,sn INTEGER NOT NULL,utc "
                  "INTEGER NOT NULL,origin TEXT NOT NULL)") == SQLITE_OK &&
         sql_prepare_bound(db, &s, "INSERT INTO directory_abandon_audit VALUES(?,?,?,?)", (int64_t)dn, (int64_t)sn,
                           (int64_t)time(nullptr), origin) == SQLITE_OK &&
         sqlite3_step(s.stmt) == SQLITE_DONE;
  }
  if (ok) {
    HostingStatePtr st = hosting_state_new();
    // Refreshed after the delete, so the hosting row no longer reports this debt but does pick up
    // any other pending one.
    ok = st && hosting_row_read(db, st.get()) && hosting_debt_refresh(db, st.get());
    if (ok) {
      // Must follow the refresh, which may have put another debt's pending message in the same
      // field.
      snprintf(st->service_message, sizeof st->service_message, MSG_ABANDONED, dn, sn);
      ok = hosting_row_write(db, st.get()) && sql_exec(db, "COMMIT") == SQLITE_OK;
    }
  }
  // Rollback and close come before the lock is released, so the next holder does not meet this
  // transaction still open.
  if (!ok && in_tx) sql_exec(db, "ROLLBACK");
  if (db) sqlite3_close(db);
  hosting_hyl_lock_release(lock);
  if (!ok) {
    say(MSG_NOT_ABANDONED);
    return -1;
  }
  return 0;
}

int hosting_debt_abandon_api(const char* folder, int32_t dn, uint32_t sn, int confirmation, char* message,
                             size_t size) {
  return hosting_debt_abandon(folder, dn, sn, confirmation, "API", message, size);
}

// ---------------------------------------------------------------------------
// Lock

int hosting_hyl_lock_try(const char* folder) {
  if (!folder) return 0;
  char path[HOSTING_DB_PATH_MAX];
  int n = snprintf(path, sizeof path, "%s/%s", folder, HOSTING_HYL_LOCK_FILE);
  if (n < 0 || (size_t)n >= sizeof path) return 0;
  // O_NOFOLLOW refuses a symbolic link at the lock path. LOCK_NB makes a busy lock fail at once
  // instead of waiting, and the descriptor is then closed on return.
  UniqueFd fd(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return 0;
  // Shifted by one so that 0 can mean failure even though 0 is a valid descriptor: descriptor 7
  // becomes handle 8.
  return fd.release() + 1;  // hosting_hyl_lock_release closes it
}

void hosting_hyl_lock_release(int handle) {
  // Accepts the 0 of a failed attempt, so callers can release without checking.
  if (handle <= 0) return;
  // Unlocked explicitly because closing alone would leave the lock held if a child process still
  // had a copy of the descriptor.
  flock(handle - 1, LOCK_UN);
  close(handle - 1);
}
