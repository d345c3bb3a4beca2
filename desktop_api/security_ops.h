// The security operations: they move the core between locked and running.
// Check the coin password (which completes the start), open the mailbox
// offline when the nodes cannot confirm the password, re-check an offline
// session in the background, lock the core again, and encrypt or decrypt
// every coin file of every registered wallet as one cancellable task with
// progress. Only one runs at a time: each takes the context's busy flag by
// compare-and-swap, and a second caller is refused (code 4) rather than made
// to wait. Cancel and progress may be called from another thread while an
// encryption run goes on.
#pragma once

#include <cstdint>

#include "desktop_api/desktop_api_context.h"

struct T10BulkCounts;

enum {
  DESKTOP_PASSWORD_SIZE = 256,        // a password of 256 characters or more is refused
  DESKTOP_OFFLINE_RECHECK_S = 30,     // between re-checks of an offline session
  DESKTOP_CRYPT_TASK_ID_SIZE = 64,
};

// Outcome of an encrypt or decrypt run (fields in this order).
struct CryptAllResult {
  int32_t outcome;  // 0 success, 9 cancelled, 1 incomplete, or the session's code that stopped the run
  int32_t files_processed;
  int32_t encrypted;
  int32_t decrypted;
  int32_t skipped;  // left as they were
  int32_t errors;
  int32_t already_converted;
  int32_t multi_coin_skipped;
  int32_t conflicts;
  char task_id[DESKTOP_CRYPT_TASK_ID_SIZE];
};

DesktopApiCode desktop_api_check_password(DesktopApiContext* context, const char* password, DesktopApiResult* result);
DesktopApiCode desktop_api_open_offline(DesktopApiContext* context, DesktopApiResult* result);
// Called each time the status snapshot is read; does nothing until due.
void desktop_api_offline_recheck(DesktopApiContext* context);
DesktopApiCode desktop_api_lock_now(DesktopApiContext* context, DesktopApiResult* result);
// Encrypts (non-zero) or decrypts every coin file; `out` optional.
DesktopApiCode desktop_api_crypt_all_wallets(DesktopApiContext* context, int encrypt, CryptAllResult* out,
                                             DesktopApiResult* result);
void desktop_api_security_op_cancel(DesktopApiContext* context);
uint32_t desktop_api_security_op_progress(DesktopApiContext* context);  // 0..99; 0 for null
// The per-file progress of the bulk runs; `user` is the context.
void crypt_all_progress(const char* task_id, const T10BulkCounts* counts, void* user);

bool desktop_api_security_op_try_begin(DesktopApiContext* context);
void desktop_api_security_op_end(DesktopApiContext* context);

#ifdef OMBRIX_FAILPOINTS
// Test builds: the clock of the offline re-check (Unix seconds; null
// restores the platform clock).
void desktop_api_test_set_recheck_clock(int64_t (*now_s)());
// Test builds: called on the run's thread after each progress report of an
// encrypt or decrypt run, with the files processed so far (null removes it).
typedef void (*DesktopCryptProgressHook)(DesktopApiContext* context, uint32_t processed);
void desktop_api_test_set_crypt_progress_hook(DesktopCryptProgressHook hook);
#endif
