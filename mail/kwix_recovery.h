// Recovery of messages the mail store once saved without being able to read
// their KWIX body: they carry the subject "(KWIX Parse Error)" and the raw
// bytes as body. Each such message is read once more with the current codec;
// when that works its real subject and readable body text are put back.
//
// Every message examined gets one row in ombrix_kwix_recovery (its id, the
// subject it had, its raw body as it was, and whether it was recovered), so
// it is examined once only and its raw body is never lost. A run is one
// savepoint: any failure rolls it back whole and reports nothing.
//
// Runs on the opening thread as the mail database open's last step, while the
// open holds the connection mutex and before others can reach the database.
#pragma once

#include <cstddef>

#include "mail/mail_db.h"

// On disk: the subject the store gave an unreadable message, and the subject
// of a recovered message whose document names none.
#define KWIX_RECOVERY_PARSE_ERROR_SUBJECT "(KWIX Parse Error)"
#define KWIX_RECOVERY_DEFAULT_SUBJECT "(Recovered message; subject unavailable)"
// Bodies of this many bytes or more are never decoded.
enum : size_t { KWIX_RECOVERY_BODY_LIMIT = 524280 };

// Works on the open mail database handle (ombrix_db_handle).
void kwix_recovery_run() OMBRIX_REQUIRES(mail_db_connection_mutex);
