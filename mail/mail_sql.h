// Small definitions shared by the mail database's operations: the GUID size
// of the mail tables, the wall clock in seconds, the task-id rule. The SQLite
// helpers themselves are core/sql.h; write units on the mail database begin
// with ombrix_db_tx_begin (mail/mail_db.h) so they keep the mail retry
// window.
#pragma once

#include <cstdint>

#include "core/sql.h"

enum { MAIL_GUID_SIZE = SQL_GUID_SIZE };

// Wall clock, Unix seconds.
int64_t mail_now_seconds();
// A task id: 1 to 63 ASCII letters, digits, '-' and '_'.
bool mail_task_id_valid(const char* text);
