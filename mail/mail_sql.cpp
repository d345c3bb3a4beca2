/*
 * Supplies the mail database code with its clock, its task-id check, error logging, one-shot
 * statements and the preparation of paged lists.
 */
#include "mail/mail_sql.h"

#include <cstddef>

#include "core/log.h"
#include "core/platform.h"

int64_t mail_now_seconds() { return platform_wall_ms() / 1000; }

bool mail_task_id_valid(const char* text) {
  if (!text) return false;
  size_t n = 0;
  for (; text[n]; n++) {
    char c = text[n];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The length test comes before the character is counted: the 63rd is read at n = 62 and
    // passes, the 64th at n = 63 is refused.
    if (!ok || n >= 63) return false;
  }
  return n >= 1;
}

CoreResult mail_sql_fail(const char* what, sqlite3* db) {
  log_error(LOG_GEN, "%s: %s", what, sqlite3_errmsg(db));
  return RESULT_ERROR;
}

bool mail_run_counted(sqlite3* db, const char* sql, int* changed_out) {
  SqlStmt stmt;
  // A statement that yields a row counts as failed, since its first step must finish it.
  if (stmt.prepare(db, sql) != SQLITE_OK || sqlite3_step(stmt) != SQLITE_DONE) return false;
  if (changed_out) *changed_out = sqlite3_changes(db);
  return true;
}

bool mail_page_begin(sqlite3* db, bool have_list, int* count_out, int* total_out, int* limit, int* offset,
                     int max_limit, const char* count_sql) {
  if (count_out) *count_out = 0;
  if (total_out) *total_out = 0;
  if (!db || !have_list || !count_out) return false;
  if (*limit <= 0) *limit = 50;
  if (*limit > max_limit) *limit = max_limit;
  if (*offset < 0) *offset = 0;
  if (total_out) *total_out = sql_count(db, count_sql);
  return true;
}
