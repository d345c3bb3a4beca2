// Small definitions shared by the mail database's operations: the GUID size
// of the mail tables, the wall clock in seconds, the task-id rule. The SQLite
// helpers themselves are core/sql.h; write units on the mail database begin
// with ombrix_db_tx_begin (mail/mail_db.h) so they keep the mail retry
// window.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/result.h"
#include "core/sql.h"

enum { MAIL_GUID_SIZE = SQL_GUID_SIZE };

// Wall clock, Unix seconds.
int64_t mail_now_seconds();
// A task id: 1 to 63 ASCII letters, digits, '-' and '_'.
bool mail_task_id_valid(const char* text);

// Logs "<what>: <SQLite's message>" as an error; RESULT_ERROR.
CoreResult mail_sql_fail(const char* what, sqlite3* db);

// Runs `sql`, a statement without values, once; the number of rows it
// changed into `changed_out` when given. False when it fails.
bool mail_run_counted(sqlite3* db, const char* sql, int* changed_out);

// Frees a record's malloc'd buffer and clears the pointer and its length.
template <typename P, typename N>
void mail_buffer_free(P** data, N* length) {
  free(*data);
  *data = nullptr;
  *length = 0;
}

// Frees a malloc'd list of `count` records and the buffer each holds in `field`.
template <typename T, typename P>
void mail_list_free(T* list, int count, P* T::*field) {
  if (!list) return;
  for (int i = 0; i < count; i++) free(list[i].*field);
  free(list);
}

// Grows a malloc'd array of records, zeroing the new ones: `first` records
// when empty, doubling after. False (the array unchanged) without memory.
template <typename T>
bool mail_array_grow(T** items, int* capacity, int first) {
  const int next = *capacity == 0 ? first : *capacity * 2;
  auto* more = static_cast<T*>(realloc(*items, static_cast<size_t>(next) * sizeof(T)));
  if (!more) return false;
  memset(static_cast<void*>(more + *capacity), 0, static_cast<size_t>(next - *capacity) * sizeof(T));
  *items = more;
  *capacity = next;
  return true;
}

// Fills a grown array with one record per row the statement gives (`first`
// records to start with; the rows read so far when it cannot grow further).
// RESULT_ERROR when not even the first records can be had.
template <typename T, typename ReadRow>
CoreResult mail_collect_rows(sqlite3_stmt* stmt, int first, T** list_out, int* count_out, ReadRow read_row) {
  T* list = nullptr;
  int count = 0, capacity = 0;
  if (!mail_array_grow(&list, &capacity, first)) return RESULT_ERROR;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (count == capacity && !mail_array_grow(&list, &capacity, first)) break;
    read_row(stmt, &list[count++]);
  }
  *list_out = list;
  *count_out = count;
  return RESULT_SUCCESS;
}

// The opening of a list call: clears the outputs given (the list to null,
// the count to 0). False when the database is closed or an output is missing.
template <typename T, typename N>
bool mail_list_begin(sqlite3* db, T** list_out, N* count_out) {
  if (list_out) *list_out = nullptr;
  if (count_out) *count_out = 0;
  return db && list_out && count_out;
}

// The opening of a paged list call: clears the outputs given, brings `limit`
// (50 when 0 or less, at most `max_limit`) and `offset` (0 at least) into
// range and, with total_out, stores the number `count_sql` reads. False when
// the database is closed or the list or count output is missing.
bool mail_page_begin(sqlite3* db, bool have_list, int* count_out, int* total_out, int* limit, int* offset,
                     int max_limit, const char* count_sql);
template <typename T>
bool mail_page_begin(sqlite3* db, T** list_out, int* count_out, int* total_out, int* limit, int* offset, int max_limit,
                     const char* count_sql) {
  if (list_out) *list_out = nullptr;
  return mail_page_begin(db, list_out != nullptr, count_out, total_out, limit, offset, max_limit, count_sql);
}
