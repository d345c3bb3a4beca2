/*
 * Keeps prepaid lockers as rows whose status column decides what may happen to them next.
 * Reserving moves rows from 0 to 1 in one transaction and hands out their codes; a
 * LockerReservation then carries the codes until the helpers at the end of a send consume or
 * release them row by row. Database access here takes MailDbLock before using the shared handle,
 * and the status conditions sit inside the SQL, so test and change are one step. The statistics
 * read the same table through scalar and add the wallet's coins with saturating sums, while the
 * inbox fee lookup reads contacts instead.
 */
#include "mail/locker_pool.h"

#include <sqlite3.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/core_settings.h"
#include "core/log.h"
#include "core/sql.h"
#include "core/units.h"
#include "mail/contacts.h"
#include "mail/mail_db.h"
#include "mail/tell_context.h"

namespace {

// Prepares; a failure is logged under `what` when one is given.
bool prepare(SqlStmt* st, sqlite3* db, const char* sql, const char* what = nullptr) {
  if (st->prepare(db, sql) == SQLITE_OK) return true;
  if (what) log_error(LOG_GEN, "%s prepare: %s", what, sqlite3_errmsg(db));
  return false;
}

// One UPDATE/DELETE bound with the code: RESULT_SUCCESS when it changed a
// row, RESULT_NOT_FOUND when none.
CoreResult by_code(const char* code, const char* sql, bool with_time = false) {
  // The statement must use ?1 for the code, and ?2 for the current time exactly when with_time is
  // set.
  if (!code || !code[0]) return RESULT_INVALID_PARAM;
  MailDbLock lock;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_INVALID_PARAM;
  SqlStmt st;
  if (!prepare(&st, db, sql)) return RESULT_ERROR;
  sql_bind_text(st, 1, code);
  if (with_time) sqlite3_bind_int64(st, 2, (sqlite3_int64)time(nullptr));
  return sql_change_one_row(db, st, ombrix_db_retry_window_ms());
}

// A closed database, a failed prepare and a failed step all give 0, so callers cannot tell them
// from an empty result. The SQL must take pool type, status and, with with_units, the amount as
// its parameters in that order.
int64_t scalar(const char* sql, int pool_type, int status, int64_t units, bool with_units) {
  MailDbLock lock;
  sqlite3* db = ombrix_db_handle();
  if (!db) return 0;
  SqlStmt st;
  if (!prepare(&st, db, sql)) return 0;
  sql_bind_row(st, pool_type, status);
  if (with_units) sqlite3_bind_int64(st, 3, units);
  return ombrix_db_step_retry(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
}

// Keeps a locked database apart from other failures, so that a caller can try the reservation
// again.
CoreResult busy_or_error(int rc) { return sql_is_busy(rc) ? RESULT_BUSY : RESULT_ERROR; }

// Results of op are dropped: a row that refuses the change does not stop the remaining codes.
void each_code(const LockerReservation* r, bool uploads, bool inbox, CoreResult (*op)(const char*)) {
  if (!r) return;
  if (uploads) {
    // Clamps the count to the array, so a slot_count of 40 visits 25 slots and -1 visits none.
    const int n =
        r->slot_count < 0 ? 0 : (r->slot_count > LOCKER_POOL_MAX_SLOTS ? LOCKER_POOL_MAX_SLOTS : r->slot_count);
    for (int i = 0; i < n; i++)
      if (r->upload_codes[i][0]) op(r->upload_codes[i]);
  }
  if (inbox && r->has_inbox && r->inbox_code[0]) op(r->inbox_code);
}

}  // namespace

// Stores the status as given and does not look for an existing row with the same code;
// locker_pool_reserve is where a shared code is refused.
CoreResult locker_pool_insert(const char* code, int pool_type, int32_t funded_amount, uint64_t funded_units,
                              int status) {
  if (!code || !code[0]) return RESULT_INVALID_PARAM;
  MailDbLock lock;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_INVALID_PARAM;
  SqlStmt st;
  if (!prepare(&st, db,
               "INSERT INTO ombrix_locker_pool(locker_key,pool_type,funded_amount,funded_units,status,created_at) "
               "VALUES(?,?,?,?,?,?)",
               "locker_pool_insert"))
    return RESULT_ERROR;
  sql_bind_row(st, code, pool_type, funded_amount, (sqlite3_int64)funded_units, status, (sqlite3_int64)time(nullptr));
  return ombrix_db_step_retry(st) == SQLITE_DONE ? RESULT_SUCCESS : RESULT_ERROR;
}

CoreResult locker_pool_stamp_file_guid(const char* code, const uint8_t* guid16) {
  if (!code || !code[0]) return RESULT_INVALID_PARAM;
  MailDbLock lock;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_INVALID_PARAM;
  SqlStmt st;
  if (!prepare(&st, db, "UPDATE ombrix_locker_pool SET file_guid=?2 WHERE locker_key=?1",
               "locker_pool_stamp_file_guid"))
    return RESULT_ERROR;
  sql_bind_text(st, 1, code);
  // A null guid clears an earlier stamp instead of leaving it in place.
  if (guid16)
    sqlite3_bind_blob(st, 2, guid16, 16, SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(st, 2);
  return sql_change_one_row(db, st, ombrix_db_retry_window_ms());
}

// Only a reserved row matches, so a second consume of the same code finds nothing. The time
// written here is what locker_pool_purge_consumed later compares.
CoreResult locker_pool_consume(const char* code) {
  return by_code(code, "UPDATE ombrix_locker_pool SET status=2, consumed_at=?2 WHERE locker_key=?1 AND status=1", true);
}

// A reserved row whose code is listed in ombrix_funding_owners stays reserved, and the caller gets
// the same RESULT_NOT_FOUND as for an unknown code.
CoreResult locker_pool_release(const char* code) {
  return by_code(code,
                 "UPDATE ombrix_locker_pool SET status=0 WHERE locker_key=?1 AND status=1 AND NOT EXISTS(SELECT 1 "
                 "FROM ombrix_funding_owners o WHERE o.locker_key=?1)");
}

// Has no status condition: a consumed row moves too, which brings its units back into the sums and
// puts it out of reach of the purge.
CoreResult locker_pool_mark_limbo(const char* code) {
  return by_code(code, "UPDATE ombrix_locker_pool SET status=3 WHERE locker_key=?1");
}

// Unlike locker_pool_release this ignores funding owners, so owned rows move as well. Having no
// reserved rows is still a success, with a count of 0.
CoreResult locker_pool_move_reserved_to_limbo(int* count_out) {
  if (count_out) *count_out = 0;
  MailDbLock lock;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_INVALID_PARAM;
  SqlStmt st;
  if (!prepare(&st, db, "UPDATE ombrix_locker_pool SET status=3 WHERE status=1", "locker_pool_move_reserved_to_limbo"))
    return RESULT_ERROR;
  if (ombrix_db_step_retry(st) != SQLITE_DONE) return RESULT_ERROR;
  // The change count belongs to the connection's latest statement, so it is read while the lock is
  // still held.
  if (count_out) *count_out = sqlite3_changes(db);
  return RESULT_SUCCESS;
}

int locker_pool_count(int pool_type, int status) {
  return (int)scalar("SELECT COUNT(*) FROM ombrix_locker_pool WHERE pool_type=? AND status=?", pool_type, status, 0,
                     false);
}

int locker_pool_count_min_units(int pool_type, int status, uint64_t units) {
  return (int)scalar("SELECT COUNT(*) FROM ombrix_locker_pool WHERE pool_type=? AND status=? AND funded_units>=?",
                     pool_type, status, (int64_t)units, true);
}

// SUM over no rows is NULL in SQL, which COALESCE turns into 0.
uint64_t locker_pool_sum_units(int pool_type, int status) {
  return (uint64_t)scalar("SELECT COALESCE(SUM(funded_units),0) FROM ombrix_locker_pool WHERE pool_type=? AND status=?",
                          pool_type, status, 0, false);
}

// The comparison is strict: with age_seconds 3600, a row consumed exactly an hour ago stays and
// one second older goes. Deleting nothing is also a success.
CoreResult locker_pool_purge_consumed(int64_t age_seconds) {
  MailDbLock lock;
  sqlite3* db = ombrix_db_handle();
  if (!db) return RESULT_INVALID_PARAM;
  SqlStmt st;
  if (!prepare(&st, db, "DELETE FROM ombrix_locker_pool WHERE status=2 AND consumed_at < ?")) return RESULT_ERROR;
  sqlite3_bind_int64(st, 1, (sqlite3_int64)time(nullptr) - age_seconds);
  return ombrix_db_step_retry(st) == SQLITE_DONE ? RESULT_SUCCESS : RESULT_ERROR;
}

// Selects the candidates, checks them, marks them reserved and commits; only then are codes and
// count written. A failure at any step therefore leaves the caller with empty codes and a count of
// 0, never with a code whose row was not reserved.
CoreResult locker_pool_reserve(int pool_type, int64_t units, bool exact, int wanted,
                               char codes_out[][LOCKER_POOL_CODE_SIZE], int* count_out) {
  // Outputs are cleared before the arguments are checked. All 25 entries are touched, so codes_out
  // needs full size even when wanted is 1.
  if (count_out) *count_out = 0;
  if (codes_out)
    for (int i = 0; i < LOCKER_POOL_MAX_SLOTS; i++) codes_out[i][0] = 0;
  MailDbLock lock;
  sqlite3* db = ombrix_db_handle();
  if (!db || !codes_out || !count_out || wanted < 1 || pool_type < 0 || pool_type >= 2 || units < 0)
    return RESULT_INVALID_PARAM;
  if (wanted > LOCKER_POOL_MAX_SLOTS) wanted = LOCKER_POOL_MAX_SLOTS;
  SqlTx tx;
  int rc = ombrix_db_tx_begin(db, &tx, "locker_pool_reserve");
  if (rc != SQLITE_OK) return busy_or_error(rc);
  auto rollback = [&](CoreResult r) {
    sql_tx_rollback(db, &tx);
    return r;
  };
  // Rows are gathered first and updated afterwards, so the select does not walk a table that is
  // changing under it.
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    SqlStmt sel;
    // The two queries differ only in = against >= on funded_units. Besides id and code they return
    // the code's length in bytes and the number of rows sharing it, whatever their status or type.
    // Owned codes are left out, and id order gives oldest first.
    if (!prepare(&sel, db,
                 exact ? "SELECT p.id,p.locker_key,length(CAST(p.locker_key AS BLOB)),(SELECT COUNT(*) FROM "
                         "ombrix_locker_pool q WHERE q.locker_key=p.locker_key) FROM ombrix_locker_pool p WHERE "
                         "p.status=0 AND p.pool_type=?1 AND p.funded_units=?2 AND NOT EXISTS(SELECT 1 FROM "
                         "ombrix_funding_owners o WHERE o.locker_key=p.locker_key) ORDER BY p.id LIMIT ?3"
                       : "SELECT p.id,p.locker_key,length(CAST(p.locker_key AS BLOB)),(SELECT COUNT(*) FROM "
                         "ombrix_locker_pool q WHERE q.locker_key=p.locker_key) FROM ombrix_locker_pool p WHERE "
                         "p.status=0 AND p.pool_type=?1 AND p.funded_units>=?2 AND NOT EXISTS(SELECT 1 FROM "
                         "ombrix_funding_owners o WHERE o.locker_key=p.locker_key) ORDER BY p.id LIMIT ?3"))
      return rollback(RESULT_ERROR);
    sql_bind_row(sel, pool_type, units, wanted);
    while ((rc = ombrix_db_step_retry(sel)) == SQLITE_ROW) {
      const char* key = (const char*)sqlite3_column_text(sel, 1);
      const int64_t stored_len = sqlite3_column_int64(sel, 2), same = sqlite3_column_int64(sel, 3);
      const size_t len = key ? strlen(key) : 0;
      // A code must fit 16 bytes with its terminator, hold no embedded zero byte (strlen would
      // then fall short of the stored length) and be unique. Consume and release address rows by
      // code, so a shared code would change several rows at once. One bad row fails the whole
      // reservation instead of being skipped.
      if (!key || len < 1 || len > 15 || (int64_t)len != stored_len || same != 1) return rollback(RESULT_ERROR);
      rows.emplace_back(sqlite3_column_int64(sel, 0), key);
    }
    // The loop also ends on an error, and a partial list must not be reserved.
    if (rc != SQLITE_DONE) return rollback(busy_or_error(rc));
  }
  {
    SqlStmt upd;
    if (!prepare(&upd, db, "UPDATE ombrix_locker_pool SET status=1 WHERE id=? AND status=0"))
      return rollback(RESULT_ERROR);
    for (const auto& row : rows) {
      sqlite3_reset(upd);
      sqlite3_bind_int64(upd, 1, row.first);
      // The status condition must hit exactly one row each time; otherwise the rows already marked
      // are rolled back too.
      if (ombrix_db_step_retry(upd) != SQLITE_DONE || sqlite3_changes(db) != 1) return rollback(RESULT_ERROR);
    }
  }
  rc = sql_tx_commit(db, &tx);
  if (rc != SQLITE_OK) return busy_or_error(rc);
  for (size_t i = 0; i < rows.size(); i++) {
    strncpy(codes_out[i], rows[i].second.c_str(), LOCKER_POOL_CODE_SIZE - 1);
    codes_out[i][LOCKER_POOL_CODE_SIZE - 1] = 0;
  }
  *count_out = (int)rows.size();
  return RESULT_SUCCESS;
}

CoreResult locker_pool_reserve_exact_units(int pool_type, int64_t units, int wanted,
                                           char codes_out[][LOCKER_POOL_CODE_SIZE], int* count_out) {
  return locker_pool_reserve(pool_type, units, true, wanted, codes_out, count_out);
}

CoreResult locker_pool_reserve_min_units(int pool_type, int64_t units, int wanted,
                                         char codes_out[][LOCKER_POOL_CODE_SIZE], int* count_out) {
  return locker_pool_reserve(pool_type, units, false, wanted, codes_out, count_out);
}

// Loops by itself because each_code can pass only a code to its operation. A null guid16 clears
// the stamps.
void locker_reservation_stamp_file_guid(const LockerReservation* r, const uint8_t* guid16) {
  if (!r) return;
  const int n = r->slot_count < 0 ? 0 : (r->slot_count > LOCKER_POOL_MAX_SLOTS ? LOCKER_POOL_MAX_SLOTS : r->slot_count);
  for (int i = 0; i < n; i++)
    if (r->upload_codes[i][0]) locker_pool_stamp_file_guid(r->upload_codes[i], guid16);
  if (r->has_inbox && r->inbox_code[0]) locker_pool_stamp_file_guid(r->inbox_code, guid16);
}
void locker_reservation_consume_uploads(const LockerReservation* r) { each_code(r, true, false, locker_pool_consume); }
void locker_reservation_consume_inbox(const LockerReservation* r) { each_code(r, false, true, locker_pool_consume); }
void locker_reservation_release_inbox(const LockerReservation* r) { each_code(r, false, true, locker_pool_release); }
// Each code is its own statement, not part of a common transaction, so some rows may change while
// others do not.
void locker_reservation_consume(const LockerReservation* r) { each_code(r, true, true, locker_pool_consume); }
void locker_reservation_release(const LockerReservation* r) { each_code(r, true, true, locker_pool_release); }

namespace {

// Compares against the room left, since a + b itself could wrap: with b = 5, any a above
// UINT64_MAX - 5 gives UINT64_MAX.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

uint64_t ombrix_pool_default_inbox_fee() {
  const uint64_t fee = core_settings_inbox_fee();
  return fee > LOCKER_POOL_INBOX_FEE_CAP ? LOCKER_POOL_INBOX_FEE_CAP : fee;
}

CoreResult ombrix_pool_stats(const char* wallet, PoolStats* out) {
  if (!out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  out->upload_fee_per_mb = core_settings_upload_fee_per_mb();
  out->default_inbox_fee = ombrix_pool_default_inbox_fee();
  out->available_upload = locker_pool_count(0, LOCKER_POOL_AVAILABLE);
  // Depends on default_inbox_fee having been set just above.
  out->available_inbox_fee = locker_pool_count_min_units(1, LOCKER_POOL_AVAILABLE, out->default_inbox_fee);
  for (int type = 0; type <= 1; type++) {
    for (int status : {LOCKER_POOL_AVAILABLE, LOCKER_POOL_RESERVED, LOCKER_POOL_LIMBO}) {
      const uint64_t sum = locker_pool_sum_units(type, status);
      // Each sum is added once by status, once by type and once to the total: 200 reserved units
      // of type 0 go to reserved_units, upload_units and total_units.
      uint64_t& by_status = status == LOCKER_POOL_AVAILABLE  ? out->available_units
                            : status == LOCKER_POOL_RESERVED ? out->reserved_units
                                                             : out->limbo_units;
      by_status = add_sat(by_status, sum);
      uint64_t& by_type = type == 0 ? out->upload_units : out->inbox_fee_units;
      by_type = add_sat(by_type, sum);
      out->total_units = add_sat(out->total_units, sum);
    }
  }
  if (wallet) {
    out->spendable_units = wallet_spendable_total(wallet);
    const uint64_t fee = out->default_inbox_fee;
    // The balance counts as low below ten default fees, or below one TK when the fee is 0. A fee
    // of 300000000 units gives a floor of 3000000000.
    const uint64_t floor = fee == 0 ? (uint64_t)UNITS_PER_TK : (fee > UINT64_MAX / 10 ? UINT64_MAX : fee * 10);
    out->balance_low = out->spendable_units < floor ? 1 : 0;
  }
  return RESULT_SUCCESS;
}

// The closed database is tested before the arguments, so it wins over a null wallet. The output is
// already zeroed on every error.
CoreResult ombrix_pool_status_record(const char* wallet, PoolStats* out) {
  if (out) memset(out, 0, sizeof *out);
  if (!ombrix_db_is_open()) return RESULT_ERROR;
  if (!wallet || !out) return RESULT_INVALID_PARAM;
  if (wallet_is_mail_wallet(wallet)) {
    log_warn(LOG_GEN, "ombrix_pool_status: Mail wallet not allowed (%s)", wallet);
    return RESULT_INVALID_PARAM;
  }
  return ombrix_pool_stats(wallet, out);
}

uint64_t ombrix_pool_status(const char* wallet) {
  if (!wallet || wallet_is_mail_wallet(wallet)) return 0;
  PoolStats stats;
  // If the pool cannot be read, the coins alone are still reported.
  if (!ombrix_db_is_open() || ombrix_pool_stats(wallet, &stats) != RESULT_SUCCESS)
    return wallet_spendable_total(wallet);
  return add_sat(stats.spendable_units, stats.total_units);
}

double ombrix_pool_wallet_total(const char* wallet) {
  if (!wallet || wallet_is_mail_wallet(wallet)) return 0.0;
  const uint64_t units = ombrix_pool_status(wallet);
  // Dividing as integers first keeps the whole TK exact: 100010000000700 units become 1000100 plus
  // 700 / 100000000, or 1000100.000007.
  return (double)(units / UNITS_PER_TK) + (double)(units % UNITS_PER_TK) / (double)UNITS_PER_TK;
}

// Takes the maximum, not the sum. Bad arguments leave units_out untouched, while a failed contact
// lookup leaves it at 0.
CoreResult ombrix_inbox_fee_lookup(const TellRecipient* recipients, int count, uint64_t* units_out) {
  if (!recipients || !units_out || count < 1 || count > 50) return RESULT_INVALID_PARAM;
  *units_out = 0;
  const uint64_t fallback = ombrix_pool_default_inbox_fee();
  uint64_t highest = 0;
  for (int i = 0; i < count; i++) {
    ContactRecord contact;
    const CoreResult rc = contact_get(recipients[i].serial_number, &contact);
    uint64_t fee = fallback;
    // A contact with fee 0 and a missing contact both keep the default; any other failure ends the
    // lookup rather than guess a fee.
    if (rc == RESULT_SUCCESS) {
      if (contact.inbox_fee_units > 0) fee = (uint64_t)contact.inbox_fee_units;
    } else if (rc != RESULT_NOT_FOUND) {
      log_warn(LOG_GEN, "Inbox fee lookup failed for recipient SN %u: %s", recipients[i].serial_number,
               core_result_name(rc));
      return rc;
    }
    if (fee > highest) highest = fee;
  }
  *units_out = highest ? highest : fallback;
  return RESULT_SUCCESS;
}
