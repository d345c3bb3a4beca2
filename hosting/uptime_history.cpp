/*
 * Turns single up-or-down samples into a percentage of the last 30 days. An update compares the
 * new sample with the stored one, marks the seconds between them as up if both belong to one
 * running process, drops what has left the window, sums the rest and stores the sample last. All
 * mask changes go through the minute merge, which keeps the second count equal to the bits set. An
 * update makes several writes and opens no transaction, so they stand or fall together only inside
 * the caller's.
 */
#include "hosting/uptime_history.h"

#include <cstdio>
#include <cstring>

#include "core/sql.h"

namespace {

// The CHECK on `id` allows a single sample row. `minute` is the Unix second at which the minute
// starts, and bit n of `mask` stands for second n of it.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS hosting_uptime_state(id INTEGER PRIMARY KEY CHECK(id=1),dn INTEGER,sn INTEGER,pid "
    "INTEGER,born TEXT,running INTEGER,seen INTEGER,percent INTEGER);"
    "CREATE TABLE IF NOT EXISTS hosting_uptime_minutes(minute INTEGER PRIMARY KEY,mask INTEGER NOT NULL,seconds "
    "INTEGER NOT NULL CHECK(seconds BETWEEN 0 AND 60));";

// The defaults stand for an empty table; `seen` 0 means there is no earlier sample to credit from.
struct LastSample {
  int64_t dn = 0, sn = 0, pid = 0;
  char born[32] = "";
  int64_t running = 0, seen = 0, percent = 0;
};

// SQLITE_ROW or SQLITE_DONE read; anything else fails.
bool read_last(sqlite3* db, LastSample* last) {
  SqlStmt s;
  if (s.prepare(db, "SELECT dn,sn,pid,born,running,seen,percent FROM hosting_uptime_state WHERE id=1") != SQLITE_OK)
    return false;
  int rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_ROW) return false;
  last->dn = sqlite3_column_int64(s, 0);
  last->sn = sqlite3_column_int64(s, 1);
  last->pid = sqlite3_column_int64(s, 2);
  sql_column_text(s, 3, last->born, sizeof last->born);
  last->running = sqlite3_column_int64(s, 4);
  last->seen = sqlite3_column_int64(s, 5);
  last->percent = sqlite3_column_int64(s, 6);
  return true;
}

// Bits from..to-1 of a minute (0 <= from < to <= 60).
uint64_t bit_range(int64_t from, int64_t to) {
  // `to` may be 60, so the shift stays within 64 bits. For 10 and 40 this is bits 0..39 without
  // bits 0..9, thus 10..39.
  uint64_t upto = to >= 64 ? ~0ULL : ((1ULL << to) - 1);
  uint64_t below = (1ULL << from) - 1;
  return upto & ~below;
}

// Every second of [from, to) counted as up, minute by minute.
bool credit(sqlite3* db, int64_t from, int64_t to) {
  int64_t second = from;
  while (second < to) {
    int64_t minute = second - second % 60;
    // Cuts at the minute's end: 50 to 70 becomes 50..59 in one minute and 0..9 in the next.
    int64_t end = to < minute + 60 ? to : minute + 60;
    if (!hosting_uptime_minute_merge(db, minute, bit_range(second - minute, end - minute), ~0ULL)) return false;
    second = end;
  }
  return true;
}

bool prune(sqlite3* db, int64_t now) {
  // Start of the window. The caller has made sure it is not negative, which the remainder and
  // shift below rely on.
  const int64_t w = now - UPTIME_WINDOW_S;
  SqlStmt s;
  if (sql_prepare_bound(db, &s, "DELETE FROM hosting_uptime_minutes WHERE minute+60<=?", w) != SQLITE_OK ||
      sqlite3_step(s.stmt) != SQLITE_DONE)
    return false;
  if (w % 60 == 0) return true;
  // The window starts inside this minute, so only its later seconds stay: with a remainder of 20,
  // bits 0..19 are cleared. A minute without a row gets one with an empty mask.
  return hosting_uptime_minute_merge(db, w - w % 60, 0, ~0ULL << (w % 60)) == 1;
}

bool sum_percent(sqlite3* db, int64_t* percent) {
  SqlStmt s;
  if (s.prepare(db, "SELECT COALESCE(SUM(seconds),0) FROM hosting_uptime_minutes") != SQLITE_OK ||
      sqlite3_step(s.stmt) != SQLITE_ROW)
    return false;
  // Whole percents, rounded down: 1296000 seconds divided by 25920 give 50.
  int64_t p = sqlite3_column_int64(s, 0) / UPTIME_PERCENT_S;
  *percent = p > 100 ? 100 : p;
  return true;
}

}  // namespace

int hosting_uptime_minute_merge(sqlite3* db, int64_t minute, uint64_t set, uint64_t keep) {
  if (!db) return 0;
  uint64_t mask = 0;
  {
    SqlStmt s;
    if (sql_prepare_bound(db, &s, "SELECT mask FROM hosting_uptime_minutes WHERE minute=?", minute) != SQLITE_OK)
      return 0;
    int rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_ROW)
      mask = (uint64_t)sqlite3_column_int64(s, 0);
    else if (rc != SQLITE_DONE)
      return 0;
  }
  // `keep` is applied last, so it also removes bits that `set` has just added.
  mask = (mask | set) & keep;
  SqlStmt w;
  // The table's CHECK refuses more than 60 seconds, so a mask with more bits set fails here and
  // gives 0.
  if (sql_prepare_bound(db, &w, "INSERT OR REPLACE INTO hosting_uptime_minutes(minute,mask,seconds) VALUES(?,?,?)",
                        minute, (int64_t)mask, (int64_t)__builtin_popcountll(mask)) != SQLITE_OK)
    return 0;
  return sqlite3_step(w.stmt) == SQLITE_DONE ? 1 : 0;
}

int hosting_uptime_update(sqlite3* db, int32_t dn, uint32_t sn, int32_t pid, uint64_t start_time, int running,
                          int64_t now, int32_t* percent_out) {
  if (percent_out) *percent_out = 0;
  if (!db || now <= UPTIME_WINDOW_S - 1) return 0;
  if (sql_exec(db, kSchema) != SQLITE_OK) return 0;
  LastSample last;
  if (!read_last(db, &last)) return 0;

  // Another identity or a clock set back: the history no longer fits.
  if (last.dn != dn || last.sn != (int64_t)sn || now < last.seen) {
    if (sql_exec(db, "DELETE FROM hosting_uptime_minutes") != SQLITE_OK) return 0;
    last.seen = 0;
    last.percent = 0;
  }
  const bool live = running && pid != 0;
  const int64_t value = live && sn != 0 ? 1 : 0;
  char born[32];
  snprintf(born, sizeof born, "%llu", (unsigned long long)start_time);
  // A pid can be reused, so the start time must match too.
  const bool same_process = last.pid == pid && strcmp(last.born, born) == 0;

  if (same_process && last.seen != 0) {
    // `seen` is left alone on this path, so no time is lost: after samples at 40 and 45, a sample
    // at 55 is credited from 40.
    if (value == last.running && now - last.seen <= UPTIME_QUIET_S) {
      if (percent_out) *percent_out = (int32_t)last.percent;
      return 1;
    }
    // Both ends must be up and at most 120 s apart. Otherwise nothing is credited and the gap
    // stays down, but the new sample is still stored.
    if (last.running == 1 && value == 1 && last.seen < now && now - last.seen <= UPTIME_MAX_CREDIT_GAP_S &&
        !credit(db, last.seen, now))
      return 0;
  }
  int64_t percent = 0;
  // Pruning comes first, or seconds that have left the window would be summed.
  if (!prune(db, now) || !sum_percent(db, &percent)) return 0;
  SqlStmt s;
  if (sql_prepare_bound(db, &s, "INSERT OR REPLACE INTO hosting_uptime_state VALUES(1,?,?,?,?,?,?,?)", (int64_t)dn,
                        (int64_t)sn, (int64_t)pid, (const char*)born, value, now, percent) != SQLITE_OK ||
      sqlite3_step(s.stmt) != SQLITE_DONE)
    return 0;
  if (percent_out) *percent_out = (int32_t)percent;
  return 1;
}
