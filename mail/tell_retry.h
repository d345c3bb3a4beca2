// The tell-retry worker: notifications the tell step of a send left pending
// in the outbox (send_bookkeeping.h) are sent again from their stored
// TellContext blobs by one background thread. It keeps the funding journal
// reconciled, funds a missing inbox-fee locker while locker funding is on,
// and publishes the send tasks whose outbox has settled (send_publish.h). It
// starts and stops together with the durable send worker (dsend_queue.h).
//
// Every row of a pass ends in one of three outcomes: failed for good (the
// reason as last error), deferred (reason stored, retry count unchanged) or
// pending with one more retry; the fifth failed attempt ends the row
// "Max retries exceeded".
//
// Threads: the worker thread runs the passes; start, stop and join come from
// the core's start-up and shut-down. A pass runs only under the tell dispatch
// mutex (tried, never waited for), so it never overlaps the tell step of a
// send. The stop flag is read before each row and between the two nodes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "core/transport.h"
#include "mail/send_bookkeeping.h"
#include "mail/send_publish.h"
#include "mail/tell_context.h"

enum {
  TELL_RETRY_MAX_RETRIES = 5,
  TELL_RETRY_INTERVAL_S = 300,
  TELL_RETRY_START_DELAY_S = 60,
  TELL_RETRY_RECONCILE_EVERY_S = 15,
  TELL_RETRY_WALLET_PATH_SIZE = 512,  // the path: fewer characters than this
  TELL_RETRY_MESSAGE_SIZE = 256,
  TELL_RETRY_STACK_SIZE = 8 * 1024 * 1024,
};

// Last-error texts (on disk, in the outbox rows).
#define TELL_RETRY_MAX_RETRIES_TEXT "Max retries exceeded"
#define TELL_RETRY_NO_BLOB_TEXT "No tell context blob available for retry"
#define TELL_RETRY_BAD_BLOB_TEXT "Tell context blob unreadable"
#define TELL_RETRY_BAD_COUNT_TEXT "Tell context recipient count is invalid"
#define TELL_RETRY_PERSISTED_TEXT "persisted retry context without sender credentials"
#define TELL_RETRY_SENDER_TEXT "deferred: original sender identity unavailable in Mail wallet"
#define TELL_RETRY_FEE_RESOLVED_TEXT "resolved and persisted recipient inbox fee"

// What one pass did.
struct TellRetryPassCounts {
  int32_t sent;
  int32_t permanently_failed;
  int32_t deferred;
};

// Worker
// RESULT_INVALID_PARAM without a transport or with an empty or too long path;
// RESULT_BUSY when already started; the durable send worker's start code;
// RESULT_ERROR when the thread cannot be created (the durable send worker is
// then stopped and joined again).
CoreResult tell_retry_start(const TransportOps* transport, const char* wallet_path);
// With "<data folder>/Wallets/Default".
CoreResult tell_retry_start_default(const TransportOps* transport);
// Sets the stop flag and asks the durable send worker to stop.
void tell_retry_stop_request();
// Joins the durable send worker, then the retry thread.
void tell_retry_join();

// One pass over the pending rows (the caller holds the tell dispatch mutex).
// `payment_wallet` may be null (no funding possible); `counts` optional.
CoreResult tell_retry_pass(const TransportOps* transport, const char* payment_wallet, TellRetryPassCounts* counts)
    OMBRIX_REQUIRES(tell_dispatch_mutex);

// Keeps the row pending with `text` (the retry count untouched), storing the
// context in its current blob form when `with_blob`; then marks the
// recipient's receipt rows on that beacon "retry_queued". RESULT_ERROR when
// the context cannot be stored; else pending_tell_keep_pending's code.
CoreResult tell_retry_checkpoint(const PendingTellRecord* row, const TellContext* context, bool with_blob,
                                 const char* text);
// Funds the context's inbox fee: a decided fee of 0 clears both lockers and
// succeeds; else an inbox-fee locker from `payment_wallet` goes into both
// locker fields. `message` (TELL_RETRY_MESSAGE_SIZE) says what happened.
// RESULT_SUCCESS; the fee lookup's or the acquisition's code; RESULT_NOT_FOUND
// without a payment wallet.
CoreResult tell_retry_fund_inbox_fee(TellContext* context, const char* payment_wallet, char* message,
                                     size_t size);

#ifdef OMBRIX_FAILPOINTS
// Test builds only: clears the stop flag a stopped worker left.
void tell_retry_test_reset();
#endif
