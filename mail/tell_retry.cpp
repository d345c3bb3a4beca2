/*
 * Runs the background worker that sends again the notifications left pending in the outbox. Each
 * round reconciles funding, takes the dispatch lock if it is free, publishes finished sends around
 * one tell_retry_pass, and sleeps. For each row the pass restores the saved context, checks the
 * sender, settles fee and locker, and dispatches; the row ends as sent, failed for good or still
 * pending. Changes to the context are stored before the dispatch that uses them. Threads share one
 * stop flag; a shutdown calls tell_retry_stop_request first and tell_retry_join after it.
 */
#include "mail/tell_retry.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "coins/key_coin.h"
#include "core/core_settings.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/units.h"
#include "core/wire_codec.h"
#include "directory/mail_identity.h"
#include "mail/dsend_queue.h"
#include "mail/funding_journal.h"
#include "mail/locker_funding.h"
#include "mail/locker_pool.h"
#include "mail/mail_db.h"
#include "mail/send_publish.h"
#include "mail/send_receipt.h"
#include "mail/tell_send.h"

namespace {

// Node statuses that ask for payment (on the wire).
constexpr uint8_t kPaymentStatuses[] = {153, 168, 169, 179, 182};
// Statuses that do not end a notification for one recipient (on the wire).
constexpr uint8_t kCoinNotFound = 8, kStatus40 = 40;

Mutex g_mutex;  // start and join
pthread_t g_thread OMBRIX_GUARDED_BY(g_mutex);
// True only after pthread_create succeeded, so the join never waits on a thread handle that was
// not filled.
bool g_started OMBRIX_GUARDED_BY(g_mutex) = false;
// Also handed to tell_send_to_beacon, so the code of an attempt under way can see a stop.
volatile bool g_stop = false;  // written by the stopping thread, read by the worker
// Borrowed: the table must live until the worker is joined. It and g_wallet are written before the
// thread is created and read there without the mutex.
const TransportOps* g_transport = nullptr;
char g_wallet[TELL_RETRY_WALLET_PATH_SIZE];

bool stopping() { return __atomic_load_n(&g_stop, __ATOMIC_ACQUIRE); }

// Brings the send receipt in line with the outbox. It is best effort: without a Mail wallet path
// nothing is written, and the outbox row alone decides what later passes do.
void receipt_mark(const PendingTellRecord* row, int32_t status, const char* text) {
  char wallet[TELL_RETRY_WALLET_PATH_SIZE];
  if (mail_wallet_path_get(wallet, sizeof wallet) != 0) return;
  ombrix_receipt_update_recipient(wallet, row->file_guid, row->recipient_sn, row->beacon, status, text);
}

// Ends the row: passes list only "pending" rows, so it is not tried again by this worker.
void fail_row(const PendingTellRecord* row, const char* text, TellRetryPassCounts* counts) {
  pending_tell_set_status(row->id, PENDING_TELL_TEXT_FAILED, text);
  counts->permanently_failed++;
}

// Puts the row off without an attempt and without storing the context again; only the reason is
// recorded.
void defer_row(const PendingTellRecord* row, const TellContext* context, const char* text,
               TellRetryPassCounts* counts) {
  tell_retry_checkpoint(row, context, false, text);
  counts->deferred++;
}

bool payment_status(uint8_t status) {
  for (uint8_t s : kPaymentStatuses)
    if (s == status) return true;
  return false;
}

// Reads and loads the row's context: false when the row ended for good.
bool load_context(const PendingTellRecord* row, TellContext* context, TellRetryPassCounts* counts) {
  uint8_t* blob = nullptr;
  size_t length = 0;
  if (pending_tell_get_context(row->id, &blob, &length) != RESULT_SUCCESS || !blob || length == 0) {
    free(blob);
    fail_row(row, TELL_RETRY_NO_BLOB_TEXT, counts);
    return false;
  }
  const CoreResult rc = tell_context_blob_load(blob, length, context);
  free(blob);
  if (rc != RESULT_SUCCESS) {
    fail_row(row, TELL_RETRY_BAD_BLOB_TEXT, counts);
    return false;
  }
  // Checked before the count is used as the length of `recipients` in the fee lookup.
  if (context->recipient_count < 1 || context->recipient_count > TELL_MAX_RECIPIENTS) {
    fail_row(row, TELL_RETRY_BAD_COUNT_TEXT, counts);
    return false;
  }
  return true;
}

// The Mail identity must still be the context's sender.
bool sender_matches(const TellContext* context, EncryptionKeyCoin* identity_key) {
  // A mismatch makes the caller defer the row, not fail it, so it can go out once the sender's
  // identity is the Mail identity again. The key may be filled even when the answer is false; the
  // caller clears it.
  MailIdentity identity;
  memset(&identity, 0, sizeof identity);
  if (mail_identity_get(nullptr, identity_key, &identity) != RESULT_SUCCESS || !identity_key->found) return false;
  return identity.valid && identity_key->denomination == context->sender_denomination &&
         identity_key->serial_number == context->sender_serial_number;
}

// The rules after a refused or failed attempt.
void settle_refusal(const PendingTellRecord* row, TellContext* context, const TellVerdict* verdict,
                    const char* payment_wallet, TellRetryPassCounts* counts) {
  // The number of the attempt just made: a row with retry_count 2 reports attempt 3.
  const int attempt = row->retry_count + 1;
  char text[PENDING_TELL_ERROR_SIZE];
  // A verdict marked permanent with status 236 is a permanent refusal; the same verdict with
  // status 8 or 40 is not, and the row goes back to pending below.
  const bool permanent_refusal =
      verdict->permanent && verdict->status != kCoinNotFound && verdict->status != kStatus40;
  if (verdict->validation != 0)
    snprintf(text, sizeof text, "Retry local validation failed: %.200s",
             verdict->detail[0] ? verdict->detail : "unknown reason");
  else if (permanent_refusal)
    snprintf(text, sizeof text, "Retry attempt %d via beacon %d: status 0x%02X (%s)", attempt, verdict->node,
             verdict->status, kaldu_status_name(verdict->status));
  else
    snprintf(text, sizeof text, "Retry attempt %d via beacon %d: status 0x%02X, res=%d", attempt, verdict->node,
             verdict->status, verdict->result);

  // An invalid context ends the row whatever its size. A permanent refusal does so only for a
  // single recipient; with two or more the row stays in play.
  if (verdict->validation == TELL_INVALID || (permanent_refusal && context->recipient_count == 1)) {
    fail_row(row, text, counts);
    receipt_mark(row, RECEIPT_RECIPIENT_FAILED, text);
    return;
  }
  // A payment refusal is cured by a fresh inbox-fee locker only while locker
  // funding is on and there is a fee to pay; otherwise it counts as an attempt.
  const bool asks_payment = verdict->validation == TELL_NEEDS_LOCKER || payment_status(verdict->status);
  if (asks_payment && core_locker_funding_enabled() && context->inbox_fee_units > 0) {
    char message[TELL_RETRY_MESSAGE_SIZE];
    if (tell_retry_fund_inbox_fee(context, payment_wallet, message, sizeof message) == RESULT_SUCCESS) {
      char note[PENDING_TELL_ERROR_SIZE];
      snprintf(note, sizeof note, "deferred: refreshed inbox-fee locker after payment rejection 0x%02X",
               verdict->status);
      // The new locker exists only in the context in memory, so the blob is stored with it. When
      // funding failed there is no new locker, and the other branch stores just the reason.
      tell_retry_checkpoint(row, context, true, note);
    } else {
      tell_retry_checkpoint(row, context, false, message);
    }
    log_write(LOG_WARN, LOG_GEN, "Tell retry: ID %lld payment rejected; %s", (long long)row->id, message);
    counts->deferred++;
    // Nothing is sent again here; a later pass dispatches the row.
    return;
  }
  // The ordinary failure: the row waits for the next pass with this text. It raises none of the
  // three counts, so a pass's totals can be lower than the number of rows it handled.
  pending_tell_set_status(row->id, PENDING_TELL_TEXT_PENDING, text);
  log_write(LOG_INFO, LOG_GEN, "Tell retry: ID %lld failed (%s)", (long long)row->id, text);
  receipt_mark(row, RECEIPT_RECIPIENT_RETRY_QUEUED, text);
}

void retry_row(const PendingTellRecord* row, const TransportOps* transport, const char* payment_wallet,
               TellRetryPassCounts* counts) {
  // Checked before any work. Since attempts are numbered retry_count + 1, the last one made has
  // the number TELL_RETRY_MAX_RETRIES.
  if (row->retry_count >= TELL_RETRY_MAX_RETRIES) {
    fail_row(row, TELL_RETRY_MAX_RETRIES_TEXT, counts);
    return;
  }
  TellContext* context = (TellContext*)calloc(1, sizeof(TellContext));
  // Out of memory changes nothing: the row is still pending and the next pass finds it.
  if (!context) return;
  EncryptionKeyCoin identity_key;
  memset(&identity_key, 0, sizeof identity_key);
  // The loop runs once. Each `break` leads to the cleanup below it, which a plain return would
  // skip, leaving the context allocated and the identity key uncleared.
  do {
    if (!load_context(row, context, counts)) break;
    // Stores the blob in its current versioned form.
    if (tell_retry_checkpoint(row, context, true, TELL_RETRY_PERSISTED_TEXT) != RESULT_SUCCESS) {
      // A row whose checkpoint cannot be written is not dispatched in this pass.
      counts->deferred++;
      break;
    }
    if (!sender_matches(context, &identity_key)) {
      defer_row(row, context, TELL_RETRY_SENDER_TEXT, counts);
      break;
    }
    if (!context->inbox_fee_known) {
      uint64_t fee = 0;
      const CoreResult rc = ombrix_inbox_fee_lookup(context->recipients, context->recipient_count, &fee);
      if (rc != RESULT_SUCCESS) {
        char text[PENDING_TELL_ERROR_SIZE];
        snprintf(text, sizeof text, "deferred: recipient fee lookup failed: %s", core_result_name(rc));
        defer_row(row, context, text, counts);
        break;
      }
      // Stored at once, so that later passes find the fee known and skip the lookup.
      context->inbox_fee_units = fee;
      context->inbox_fee_known = 1;
      if (tell_retry_checkpoint(row, context, true, TELL_RETRY_FEE_RESOLVED_TEXT) != RESULT_SUCCESS) {
        counts->deferred++;
        break;
      }
    }
    // The tell body names the sender's identity, so the beacon accepts it
    // only under that identity coin, as on the first attempt.
    context->enc_key = &identity_key;
    // Without locker funding a missing locker is left to the beacon's answer.
    if (core_locker_funding_enabled() && context->tell_type != TELL_TYPE_PAYMENT &&
        (bytes_all_zero(context->locker_code, 16) || bytes_all_zero(context->beacon_payment_locker, 16))) {
      char message[TELL_RETRY_MESSAGE_SIZE];
      if (tell_retry_fund_inbox_fee(context, payment_wallet, message, sizeof message) != RESULT_SUCCESS) {
        log_write(LOG_WARN, LOG_GEN, "Tell retry id=%lld: %s", (long long)row->id, message);
        defer_row(row, context, message, counts);
        break;
      }
      log_write(LOG_INFO, LOG_GEN, "Tell retry id=%lld: %s", (long long)row->id, message);
      // The locker is already taken from the pool, so it is stored before the dispatch. If the
      // process ended after this, the next run would find it in the blob and not draw another.
      if (tell_retry_checkpoint(row, context, true, message) != RESULT_SUCCESS) {
        counts->deferred++;
        break;
      }
    }
    TellVerdict verdict;
    memset(&verdict, 0, sizeof verdict);
    // The verdict names the node that answered, which is why the logs print verdict.node and not
    // row->beacon.
    const CoreResult rc = tell_send_to_beacon(context, row->beacon, identity_key.an, transport, &g_stop, &verdict);
    log_write(LOG_INFO, LOG_GEN, "Tell retry: ID %lld attempt via beacon %d: res=%d status=0x%02X accepted=%d",
              (long long)row->id, verdict.node, rc, verdict.status, verdict.accepted);
    if (verdict.accepted) {
      // The outbox comes before the receipt: if the process ended between the two, the receipt
      // would be behind, but the recipient would not be told again.
      pending_tell_set_status(row->id, PENDING_TELL_TEXT_SENT, nullptr);
      log_write(LOG_INFO, LOG_GEN, "Tell retry: ID %lld sent to beacon %d", (long long)row->id, verdict.node);
      receipt_mark(row, RECEIPT_RECIPIENT_SENT, nullptr);
      counts->sent++;
      break;
    }
    // Without this, a call that failed before filling the verdict would be recorded as "res=0".
    if (verdict.result == 0 && rc != RESULT_SUCCESS) verdict.result = rc;
    settle_refusal(row, context, &verdict, payment_wallet, counts);
  } while (false);
  // The context only borrows the local key. The key is cleared on each path through the loop; it
  // was zeroed at the top, so this also holds when it was never filled.
  context->enc_key = nullptr;
  free(context);
  encryption_key_result_clear(&identity_key);
}

void reconcile() {
  if (ombrix_db_is_open()) ombrix_funding_reconcile(1);
}

// Sleeps `seconds` one-second slices; `reconcile_every` > 0 reconciles
// before the slices numbered by it (0 included when `at_zero`).
void wait_slices(int seconds, int reconcile_every, bool at_zero) {
  // Sleeping one second at a time lets a stop be noticed after about a second, apart from the time
  // a reconcile takes. With 60 seconds and a reconcile every 25, it runs before slices 25 and 50,
  // and before slice 0 only with `at_zero`.
  for (int i = 0; i < seconds && !stopping(); i++) {
    if (reconcile_every > 0 && i % reconcile_every == 0 && (i > 0 || at_zero)) reconcile();
    platform_sleep_ms(1000);
  }
}

void* worker_main(void*) {
  log_write(LOG_INFO, LOG_GEN, "Tell retry worker started (interval=%ds, max_retries=%d)", TELL_RETRY_INTERVAL_S,
            TELL_RETRY_MAX_RETRIES);
  // Reconciles straight away, while the first pass still waits for the start delay.
  wait_slices(TELL_RETRY_START_DELAY_S, TELL_RETRY_RECONCILE_EVERY_S, true);
  while (!stopping()) {
    reconcile();
    // Only tries the lock: while a send is dispatching, this round is skipped and the worker
    // sleeps, so it stays able to see a stop.
    if (!stopping() && ombrix_db_is_open() && tell_dispatch_trylock()) {
      if (send_task_publish_pending() != RESULT_SUCCESS)
        log_write(LOG_WARN, LOG_GEN, "Sent finalization retry remains pending");
      // No counts are wanted here, as the pass logs its own totals. Publishing runs again after it
      // because the pass may have changed the state of rows.
      tell_retry_pass(g_transport, g_wallet, nullptr);
      if (send_task_publish_pending() != RESULT_SUCCESS)
        log_write(LOG_WARN, LOG_GEN, "Parent send task recovery remains pending");
      tell_dispatch_unlock();
    }
    // Slice 0 is left out because the loop reconciles at its top.
    wait_slices(TELL_RETRY_INTERVAL_S, TELL_RETRY_RECONCILE_EVERY_S, false);
  }
  log_write(LOG_INFO, LOG_GEN, "Tell retry worker stopped");
  return nullptr;
}

}  // namespace

// Keeps a row pending with a reason and, if asked, the context as it is now. A null row or context
// is refused even when no blob is wanted. Callers that have changed the context must pass
// `with_blob` and must not dispatch on an error.
CoreResult tell_retry_checkpoint(const PendingTellRecord* row, const TellContext* context, bool with_blob,
                                 const char* text) {
  if (!row || !context) return RESULT_INVALID_PARAM;
  uint8_t* blob = nullptr;
  size_t length = 0;
  if (with_blob) {
    blob = (uint8_t*)malloc(TELL_CONTEXT_BLOB_SIZE);
    // Out of memory and a failed serialization share this exit; the outbox has not been touched
    // yet, and freeing a null blob does nothing.
    if (!blob || tell_context_blob_store(context, blob, TELL_CONTEXT_BLOB_SIZE, &length) != RESULT_SUCCESS) {
      free(blob);
      log_write(LOG_WARN, LOG_GEN, "Tell retry: failed to serialize context for defer");
      return RESULT_ERROR;
    }
  }
  const CoreResult rc = pending_tell_keep_pending(row->id, text, blob, length);
  free(blob);
  if (rc != RESULT_SUCCESS) {
    log_write(LOG_WARN, LOG_GEN, "Tell retry: could not persist retry checkpoint for id=%lld", (long long)row->id);
    return rc;
  }
  // Marked only after the outbox took the row, so the receipt never shows a checkpoint that
  // failed.
  receipt_mark(row, RECEIPT_RECIPIENT_RETRY_QUEUED, text);
  return RESULT_SUCCESS;
}

// Gives the context a locker for its inbox fee, looking the fee up first if it is unknown. Past
// the parameter check each path fills `message`, which callers log or store. Only the context in
// memory changes, so the caller must checkpoint it.
CoreResult tell_retry_fund_inbox_fee(TellContext* context, const char* payment_wallet, char* message, size_t size) {
  if (!context || !message || size == 0) return RESULT_INVALID_PARAM;
  if (!context->inbox_fee_known) {
    uint64_t fee = 0;
    const CoreResult rc = ombrix_inbox_fee_lookup(context->recipients, context->recipient_count, &fee);
    if (rc != RESULT_SUCCESS) {
      snprintf(message, size, "waiting for recipient fee lookup: %s", core_result_name(rc));
      return rc;
    }
    context->inbox_fee_units = fee;
    context->inbox_fee_known = 1;
  }
  char amount[64];
  units_format(context->inbox_fee_units, amount, sizeof amount);
  if (context->inbox_fee_units == 0) {
    // Clears what an earlier funding may have left, so no old code goes out with a tell that owes
    // nothing.
    memset(context->locker_code, 0, sizeof context->locker_code);
    memset(context->beacon_payment_locker, 0, sizeof context->beacon_payment_locker);
    snprintf(message, size, "inbox fee is 0 TK — proceeding without a payment locker");
    return RESULT_SUCCESS;
  }
  if (!payment_wallet || !payment_wallet[0]) {
    snprintf(message, size, "waiting for configured retry payment wallet");
    return RESULT_NOT_FOUND;
  }
  LockerReservation reservation;
  memset(&reservation, 0, sizeof reservation);
  CoreResult rc = ombrix_pool_acquire_for_send(payment_wallet, 0, nullptr, context->inbox_fee_units, &reservation);
  // Success alone is not enough: the reservation must also carry a non-empty inbox code. If it
  // does not, the return below turns the success into RESULT_ERROR, so that callers do not
  // dispatch unfunded.
  if (rc != RESULT_SUCCESS || !reservation.has_inbox || !reservation.inbox_code[0]) {
    if (reservation.message[0])
      snprintf(message, size, "waiting for inbox-fee funds: %s", reservation.message);
    else
      snprintf(message, size, "waiting for inbox-fee funds: need %s TK in %s wallet", amount, payment_wallet);
    return rc != RESULT_SUCCESS ? rc : RESULT_ERROR;
  }
  memset(context->locker_code, 0, sizeof context->locker_code);
  memset(context->beacon_payment_locker, 0, sizeof context->beacon_payment_locker);
  // The length is capped at the size of the field. A code that fills it has no terminator, and a
  // shorter one is followed by the zeros written above.
  const size_t n = strnlen(reservation.inbox_code, sizeof context->locker_code);
  memcpy(context->locker_code, reservation.inbox_code, n);
  memcpy(context->beacon_payment_locker, reservation.inbox_code, n);
  // The code is in the context before the reservation is tied to the file and consumed.
  locker_reservation_stamp_file_guid(&reservation, context->file_guid);
  locker_reservation_consume_inbox(&reservation);
  snprintf(message, size, "funded inbox-fee locker for retry (%s TK)", amount);
  return RESULT_SUCCESS;
}

// Handles each row that is pending at the start, once. The worker calls it with the dispatch lock
// held. `counts` may be null and is otherwise written on each return. Success means that the list
// was read, not that any row was delivered.
CoreResult tell_retry_pass(const TransportOps* transport, const char* payment_wallet, TellRetryPassCounts* counts) {
  TellRetryPassCounts local;
  memset(&local, 0, sizeof local);
  PendingTellRecord* rows = nullptr;
  int count = 0;
  CoreResult rc = pending_tell_list(PENDING_TELL_TEXT_PENDING, &rows, &count);
  // A failed read and an empty list leave together with zero counts; the returned code tells them
  // apart.
  if (rc != RESULT_SUCCESS || count == 0) {
    free(rows);
    if (counts) *counts = local;
    return rc;
  }
  log_write(LOG_INFO, LOG_GEN, "Tell retry worker: %d pending tell(s) to process", count);
  // A stop takes effect between rows; those not reached stay pending.
  for (int i = 0; i < count && !stopping(); i++) retry_row(&rows[i], transport, payment_wallet, &local);
  free(rows);
  if (local.sent || local.permanently_failed || local.deferred)
    log_write(LOG_INFO, LOG_GEN, "Tell retry worker: %d sent, %d permanently failed, %d deferred", local.sent,
              local.permanently_failed, local.deferred);
  if (counts) *counts = local;
  return RESULT_SUCCESS;
}

// Starts the dsend worker and then the retry thread. A path as long as the buffer is refused,
// because the copy below would cut it short. A second start without a join in between gets
// RESULT_BUSY.
CoreResult tell_retry_start(const TransportOps* transport, const char* wallet_path) {
  if (!transport || !wallet_path || !wallet_path[0] || strlen(wallet_path) >= TELL_RETRY_WALLET_PATH_SIZE)
    return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (g_started) return RESULT_BUSY;
  snprintf(g_wallet, sizeof g_wallet, "%s", wallet_path);
  g_transport = transport;
  // Cleared before the thread exists; a stop left from an earlier run would end it at once.
  __atomic_store_n(&g_stop, false, __ATOMIC_RELEASE);
  CoreResult rc = dsend_worker_start(transport);
  if (rc != RESULT_SUCCESS) return rc;
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) {
    pthread_attr_setstacksize(&attr, TELL_RETRY_STACK_SIZE);
    err = pthread_create(&g_thread, &attr, worker_main, nullptr);
    pthread_attr_destroy(&attr);
  }
  // Also reached when the attributes could not be set up. The dsend worker already runs, so it is
  // stopped and joined before the error is returned.
  if (err != 0) {
    dsend_worker_stop();
    dsend_worker_join();
    log_error(LOG_GEN, "Failed to start tell retry thread");
    return RESULT_ERROR;
  }
  g_started = true;
  return RESULT_SUCCESS;
}

CoreResult tell_retry_start_default(const TransportOps* transport) {
  char data[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data);
  if (!data[0]) return RESULT_INVALID_PARAM;
  char path[TELL_RETRY_WALLET_PATH_SIZE];
  // A data folder of /data/app gives /data/app/Wallets/Default.
  const int n = snprintf(path, sizeof path, "%s%c%s%c%s", data, '/', "Wallets", '/', "Default");
  // snprintf returns the length it needed, so a value equal to the size already means that the
  // path was cut.
  if (n < 0 || size_t(n) >= sizeof path) return RESULT_INVALID_PARAM;
  return tell_retry_start(transport, path);
}

// Only asks and does not wait; tell_retry_join does the waiting. A later start clears the flag
// again.
void tell_retry_stop_request() {
  __atomic_store_n(&g_stop, true, __ATOMIC_RELEASE);
  dsend_worker_stop();
}

void tell_retry_join() {
  dsend_worker_join();
  // Held during the join, so a start from another thread waits until the old worker has ended.
  // Without an earlier stop request this would block, as the worker loops until the flag is set. A
  // second join finds g_started false and returns.
  MutexLock lock(g_mutex);
  if (g_started) pthread_join(g_thread, nullptr);
  g_started = false;
}

#ifdef OMBRIX_FAILPOINTS
// After a stop, tell_retry_pass would handle no row, since its loop checks the flag first; this
// lets a test call it directly again.
void tell_retry_test_reset() { __atomic_store_n(&g_stop, false, __ATOMIC_RELEASE); }
#endif
