// The withdrawal debt: every identity whose directory entry may still be
// listed on some node, kept in the table `directory_debt` of hosting.sqlite
// until all 25 nodes confirmed its withdrawal. A row is registered (pending
// 0) while its identity is published, owed (pending 1) once hosting, the
// directory registration or the identity changed, and retried with a delay
// doubling from one hour up to a day for as long as it takes. Only an
// explicit, audited abandonment (the identity coin is lost for good) drops
// an owed row without the nodes' confirmation.
//
// Directory work and abandonments exclude each other through the lock file
// "hosting-hyl.lock" in the data folder, never waited for. Row changes that
// must agree with the `hosting` row run inside the caller's (or, for the
// abandonment, their own) BEGIN IMMEDIATE.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "hosting/hosting_state.h"

// File name in the data folder (on disk).
#define HOSTING_HYL_LOCK_FILE "hosting-hyl.lock"

enum : int64_t {
  HOSTING_DEBT_FIRST_DELAY_S = 3600,
  HOSTING_DEBT_MAX_DELAY_S = 86400,
};
enum : int32_t {
  HOSTING_DEBT_MAX_ATTEMPTS = 10,  // the count stops here; the attempts never do
  HOSTING_DEBT_WALLETS_SIZE = 512,
  HOSTING_DEBT_ERROR_SIZE = 256,
  HOSTING_AUDIT_ORIGIN_SIZE = 8,
};

// One owed withdrawal, as the abandon dialog shows it.
struct DirectoryDebtRow {
  int32_t dn;
  uint32_t sn;
  uint32_t cleared;     // nodes that confirmed, bits 0..24
  int32_t nodes_owing;  // clear bits among 0..24
  int32_t attempts;
  int64_t retry;  // Unix seconds
  char wallets[HOSTING_DEBT_WALLETS_SIZE];
  char last_error[HOSTING_DEBT_ERROR_SIZE];
  int32_t is_current;    // the hosting row's identity
  int32_t coin_present;  // 1 present, 0 absent, -1 could not tell
};

struct DirectoryAbandonAuditRow {
  int32_t dn;
  uint32_t sn;
  int64_t utc;
  char origin[HOSTING_AUDIT_ORIGIN_SIZE];
};

// ---------------------------------------------------------------------------
// Schema and registration

// Creates the table and its later column, adds `directory_migrated` to
// `hosting` and copies an older single registration into the table once.
// 1, or 0 when the table cannot be made or the copy fails.
int hosting_debt_schema(sqlite3* db);
// The state's identity (dn, sn, wallets_root) as registered again. 1 / 0.
int hosting_debt_record_registration(sqlite3* db, const HostingState* state);
// Registrations no longer wanted become owed withdrawals, due at once; the
// state gets the debt summary (registration fields, withdraw_pending,
// service_message, the reply copies). 1, or 0 on a database error.
int hosting_debt_refresh(sqlite3* db, HostingState* state);

// ---------------------------------------------------------------------------
// Withdrawal attempts

// 1 when an owed row is due now, else 0 (also on error).
int hosting_debt_due(sqlite3* db);
// One withdrawal attempt for the most overdue owed row, claimed before
// anything is sent; the outcome goes into the state's `service_message`.
void hosting_debt_retry_one(sqlite3* db, HostingState* state);
// The delay after an attempt, from the attempts read before it.
int64_t hosting_debt_retry_delay(int32_t attempts_read);

// ---------------------------------------------------------------------------
// Reading the owed rows (never creating the file)

// 1 opened read-only, 0 no such file, -1 error.
int hosting_db_open_existing(const char* folder, sqlite3** out);
// The owed row with the smallest (dn, sn), or the first after (dn, sn).
// 1 found, 0 none, -1 error or missing output.
int hosting_debt_first_pending(const char* folder, int32_t* dn_out, uint32_t* sn_out);
int hosting_debt_next_pending(const char* folder, int32_t dn, uint32_t sn, int32_t* dn_out, uint32_t* sn_out);
// Up to `capacity` owed rows in (dn, sn) order; the count, 0 without file or
// table, -1 on error or a negative capacity.
int hosting_debt_list(const char* folder, DirectoryDebtRow* rows, int capacity);
// Up to `capacity` audit rows, newest first; as above.
int hosting_debt_audit_list(const char* folder, DirectoryAbandonAuditRow* rows, int capacity);

// ---------------------------------------------------------------------------
// Abandonment

// Drops the owed row of dn.sn and records it in the audit table. Needs
// confirmation exactly 1 and origin "GUI", "CLI" or "API". 0, or -1 with a
// message (an empty one for an unknown origin).
int hosting_debt_abandon(const char* folder, int32_t dn, uint32_t sn, int confirmation, const char* origin,
                         char* message, size_t size);
int hosting_debt_abandon_api(const char* folder, int32_t dn, uint32_t sn, int confirmation, char* message, size_t size);

// ---------------------------------------------------------------------------
// Directory-job lock

// The lock handle (descriptor plus one), or 0 when busy or not opened.
int hosting_hyl_lock_try(const char* folder);
void hosting_hyl_lock_release(int handle);
