// Uptime history of the hosted content server: which seconds of the last 30
// days the server was up, kept at one-second resolution in two tables of
// hosting.sqlite (the last sample, and one 60-bit mask per minute), and the
// whole percentage made from it. The state load feeds it one sample per tick
// or command; gaps longer than two minutes, a new server process, another
// identity or a clock set back credit nothing (the last two clear the
// history).
//
// Works on the caller's connection, inside or outside the caller's
// transaction; one connection belongs to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>

enum : int64_t {
  UPTIME_WINDOW_S = 2592000,      // 30 days
  UPTIME_PERCENT_S = 25920,       // one percent of the window
  UPTIME_MAX_CREDIT_GAP_S = 120,  // a longer gap between samples counts as down
  UPTIME_QUIET_S = 9,             // an unchanged sample this soon writes nothing
};

// Records one sample and gives the percentage (0..100). 1 on success (also
// when nothing needed writing); 0 on a database error or for `now` at or
// before the window's length. *percent_out is 0 unless set.
int hosting_uptime_update(sqlite3* db, int32_t dn, uint32_t sn, int32_t pid, uint64_t start_time, int running,
                          int64_t now, int32_t* percent_out);
// Stores (old mask | set) & keep for the minute starting at `minute`, with
// its bit count. 1 when stored, 0 otherwise.
int hosting_uptime_minute_merge(sqlite3* db, int64_t minute, uint64_t set, uint64_t keep);
