/*
 * Turns a request to delete a sent message into deletion transfers for its stored stripes, waits
 * for them, and then removes the local row. The entry point checks the context and loads the
 * receipt, start_pass starts or picks up the transfers, and wait_pass polls them. Both passes
 * share a Run whose entries point into the loaded receipt, so a result is recorded by changing the
 * receipt in memory and then saving it. Saving between the passes lets a later request carry on
 * from the recorded transfers. The local row goes last, once the deleted count equals a nonzero
 * stored count.
 */
#include "desktop_api/sent_object_deletion.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "desktop_api/desktop_request_rules.h"
#include "desktop_api/facade_values.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/inproc_message.h"
#include "mail/emails.h"
#include "mail/mail_db.h"
#include "mail/send_receipt.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_start.h"

namespace {

// Loaded again on each polling round, so a changed bound also applies to a wait that is already
// running.
std::atomic<uint32_t> g_idle_bound_ms{SENT_DELETE_IDLE_BOUND_MS};

const char kArgsText[] = "delete sent objects args";
const char kNotReadyText[] = "object deletion is not ready";

// One stored stripe of the receipt and what this request knows of it.
struct Entry {
  // Points into the receipt's own arrays: writes through it are what save() stores, and the
  // receipt must outlive the Run.
  SendReceiptStripe* stripe;
  bool settled = false;  // deleted or failed in this request
  bool resumed = false;  // this request resumed its paused deletion
  // Starts at -1 so that the first state read counts as a change and restarts the idle clock.
  int32_t last_state = -1;
};

struct Run {
  DesktopApiContext* ctx;
  SendReceipt* receipt;
  std::vector<Entry> entries;
  int32_t deleted = 0;
  int32_t failures = 0;
  char first_error[160] = {};

  // Settles the entry as failed and keeps its own error in the receipt. The overall text is kept
  // for the first failure that supplies one; with nullptr the failure is counted but adds nothing
  // to the summary.
  void fail(Entry* e, const char* entry_error, const char* overall) {
    text_copy_bounded(e->stripe->delete_error, sizeof e->stripe->delete_error, entry_error);
    if (first_error[0] == '\0' && overall != nullptr) text_copy_bounded(first_error, sizeof first_error, overall);
    e->settled = true;
    ++failures;
  }
  // Also clears an error left by an earlier request, so a deleted stripe does not keep a stale
  // reason.
  void done(Entry* e) {
    e->stripe->deleted = 1;
    e->stripe->delete_error[0] = '\0';
    e->settled = true;
    ++deleted;
  }
  bool shutting_down() const { return std::atomic_ref<uint64_t>(ctx->shutting_down).load() != 0; }
};

bool id_set(const uint8_t id[16]) { return guid_is_set(id); }

void save(SendReceipt* receipt) {
  const CoreResult rc = ombrix_receipt_save(receipt);
  if (rc != RESULT_SUCCESS) log_warn(LOG_GEN, "Server deletion: receipt could not be saved (%s)", core_result_name(rc));
}

// The upload transfer of a stored stripe, when it can name what to delete.
bool upload_of(const SendReceiptStripe& s, ObjectTransfer* up) {
  // The generation limit matters because start_deletion adds one to it: UINT64_MAX would wrap
  // round to 0.
  return transfer_get(s.operation_id, up) == RESULT_SUCCESS && up->direction == TRANSFER_DIRECTION_UPLOAD &&
         id_set(up->object_id) && up->generation != UINT64_MAX;
}

void start_deletion(Run* run, Entry* e, const ObjectTransfer& up, const char* wallet) {
  DeleteRequest q;
  memset(&q, 0, sizeof q);
  q.wallet_path = wallet;
  q.kaldu_id = up.kaldu_id;
  q.file_type = up.file_type;
  q.object_id = up.object_id;
  q.expected_generation = up.generation;
  // The deletion names the generation the upload recorded and the one that follows it, for example
  // expected 7 and target 8.
  q.target_generation = up.generation + 1;
  q.endpoint = up.has_endpoint ? &up.endpoint : nullptr;
  std::unique_ptr<ObjectTransfer> record(new (std::nothrow) ObjectTransfer());
  if (record && transfer_start_delete(&q, record.get()) == RESULT_SUCCESS) {
    // This id is what wait_pass polls and what a later request looks up, so it must be in the
    // receipt before the save that follows start_pass.
    memcpy(e->stripe->delete_operation_id, record->operation_id, 16);
    e->stripe->delete_error[0] = '\0';
    return;
  }
  char overall[96];
  snprintf(overall, sizeof overall, "Could not start deletion on Ombrix server %d", (int)e->stripe->server_id);
  run->fail(e, "Could not start deletion", overall);
}

// Starts or follows the deletion of every stored stripe.
void start_pass(Run* run, const char* wallet) {
  for (Entry& e : run->entries) {
    SendReceiptStripe& s = *e.stripe;
    // Stripes deleted by an earlier request are counted again. With 2 of 3 already gone, finishing
    // the last one gives 3 of 3, which the final comparison needs.
    if (s.deleted) {
      run->done(&e);
      continue;
    }
    std::unique_ptr<ObjectTransfer> up(new (std::nothrow) ObjectTransfer());
    if (!up || !upload_of(s, up.get())) {
      run->fail(&e, "Upload record unavailable", "An upload record needed for deletion is unavailable");
      continue;
    }
    if (id_set(s.delete_operation_id)) {
      std::unique_ptr<ObjectTransfer> del(new (std::nothrow) ObjectTransfer());
      const CoreResult got = del ? transfer_get(s.delete_operation_id, del.get()) : RESULT_MEMORY_ERROR;
      // A deletion record that cannot be read gives -1 and, like a cancelled or failed one, falls
      // through to a new deletion below.
      const int32_t state = got == RESULT_SUCCESS ? del->state : -1;
      if (state == TRANSFER_STATE_COMPLETED) {
        run->done(&e);
        continue;
      }
      if (state == TRANSFER_STATE_PAUSED) {
        // An earlier request's deletion goes on (a retry already running
        // refuses the resume and goes on by itself).
        transfer_resume(s.delete_operation_id);
        // Remembered because the record may still read as paused when wait_pass first looks at it;
        // without this mark it would be taken for a deletion that has stopped.
        e.resumed = true;
        continue;
      }
      if (got == RESULT_SUCCESS && state != TRANSFER_STATE_CANCELLED && state != TRANSFER_STATE_FAILED)
        continue;  // still running: followed by the wait
    }
    start_deletion(run, &e, *up, wallet);
  }
}

// Follows the deletions until none is pending, shut-down, or nothing moved
// for the idle bound. Pending entries are left unsettled.
void wait_pass(Run* run) {
  // One clock serves all entries, so a single stripe changing state extends the wait for the
  // others too.
  int64_t last_change = platform_monotonic_ms();
  for (;;) {
    bool pending = false;
    for (Entry& e : run->entries) {
      if (e.settled || !id_set(e.stripe->delete_operation_id)) continue;
      std::unique_ptr<ObjectTransfer> del(new (std::nothrow) ObjectTransfer());
      if (!del || transfer_get(e.stripe->delete_operation_id, del.get()) != RESULT_SUCCESS) {
        run->fail(&e, "Deletion record unavailable", nullptr);
        continue;
      }
      if (del->state != e.last_state) {
        e.last_state = del->state;
        last_change = platform_monotonic_ms();
      }
      // Paused but about to run again: a worker holds it, or this request
      // resumed it (the resume clears the error text) and it has not run yet.
      const bool waking = del->state == TRANSFER_STATE_PAUSED &&
                          (transfer_is_active(del->operation_id) || (e.resumed && del->error_message[0] == '\0'));
      if (waking) {
        pending = true;
        continue;
      }
      switch (del->state) {
        case TRANSFER_STATE_COMPLETED:
          run->done(&e);
          // Saved at once, so that an interruption during the remaining wait does not lose this
          // completion.
          save(run->receipt);
          break;
        case TRANSFER_STATE_PAUSED:
        case TRANSFER_STATE_CANCELLED:
        case TRANSFER_STATE_FAILED: {
          const char* why = del->error_message[0] != '\0' ? del->error_message : "Deletion did not complete";
          char overall[160];
          // The reason is cut to 120 characters so the line fits: 14 for the prefix, at most 11
          // for the number, 2 for the separator and 120 make 147, below the 160 of the buffer.
          snprintf(overall, sizeof overall, "Ombrix server %d: %.120s", (int)e.stripe->server_id, why);
          run->fail(&e, why, overall);
          break;
        }
        // Any other state, cancelling included, counts as pending. If it never changes, the idle
        // bound is what ends the wait.
        default:
          pending = true;
      }
    }
    // Checked after a full round, so deletions that finished before a shut-down are still
    // recorded.
    if (!pending || run->shutting_down()) return;
    if (platform_monotonic_ms() - last_change >= (int64_t)g_idle_bound_ms.load()) {
      if (run->first_error[0] == '\0') text_copy_bounded(run->first_error, sizeof run->first_error, "deletion still pending");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(SENT_DELETE_POLL_MS));
  }
}

DesktopApiCode refuse(DesktopApiResult* result, DesktopApiCode code, const char* text) {
  return desktop_api_result_set(result, code, text);
}

}  // namespace

DesktopApiCode desktop_api_delete_sent_objects(DesktopApiContext* ctx, const uint8_t guid[16], int32_t* deleted_out,
                                               int32_t* stored_out, char* text, size_t text_size,
                                               DesktopApiResult* result) {
  // The outputs are reset before the first check, so a refused request reports zero counts and an
  // empty text rather than leftovers from an earlier call.
  if (deleted_out != nullptr) *deleted_out = 0;
  if (stored_out != nullptr) *stored_out = 0;
  text_copy_bounded(text, text_size, "");
  desktop_api_result_clear(result);
  if (ctx == nullptr || guid == nullptr) return refuse(result, DESKTOP_API_BAD_ARGUMENTS, kArgsText);
  if (!ctx->ready || !ctx->mail_db_open || !ctx->transfer_manager_running)
    return refuse(result, DESKTOP_API_NOT_READY, kNotReadyText);

  char id[33];
  guid_to_hex(guid, id);
  EmailRecord message;
  memset(&message, 0, sizeof message);
  const InprocResult got = inproc_message_get(id, &message);
  if (got != INPROC_OK) return desktop_api_result_from_inproc(result, got, "sent message not found");
  // The folder is copied out because the record is released before the check.
  const int32_t folder = message.folder;
  inproc_message_free(&message);
  if (folder != MAIL_FOLDER_SENT)
    return refuse(result, DESKTOP_API_BAD_ARGUMENTS, "server objects can only be deleted from Sent");
  const char* mail_wallet = inproc_paths()->mail_wallet;
  if (mail_wallet[0] == '\0') return refuse(result, DESKTOP_API_NOT_READY, "mail wallet is unavailable");
  std::unique_ptr<SendReceipt> receipt(new (std::nothrow) SendReceipt());
  if (!receipt) return refuse(result, DESKTOP_API_RESOURCES, "out of memory");
  if (ombrix_receipt_load(mail_wallet, guid, receipt.get()) != RESULT_SUCCESS)
    return refuse(result, DESKTOP_API_NOT_FOUND, "the send receipt needed for server deletion was not found");

  Run run{ctx, receipt.get(), {}};
  // The loops stop at the array capacities as well as at the stored counts, so an oversized count
  // in a receipt cannot lead past the arrays. Stripes without the ok mark were not stored and are
  // left out.
  for (int f = 0; f < receipt->file_count && f < RECEIPT_MAX_FILES; ++f)
    for (int s = 0; s < receipt->files[f].stripe_count && s < RECEIPT_MAX_STRIPES; ++s)
      if (receipt->files[f].stripes[s].ok) run.entries.push_back(Entry{&receipt->files[f].stripes[s]});
  const int32_t stored = (int32_t)run.entries.size();
  const char* wallet = receipt->wallet_path[0] != '\0' ? receipt->wallet_path : mail_wallet;

  start_pass(&run, wallet);
  // Records the transfer ids before the long wait; otherwise a request cut short there would leave
  // the next one nothing to follow.
  save(receipt.get());
  wait_pass(&run);
  save(receipt.get());
  if (deleted_out != nullptr) *deleted_out = run.deleted;
  if (stored_out != nullptr) *stored_out = stored;

  const bool stopping = run.shutting_down();
  // A receipt with no stored stripe is a failure too, since 0 equals 0 would otherwise delete the
  // message. A shut-down keeps the message even if all stripes are gone; the next request counts
  // them as done and removes it.
  if (stopping || run.failures > 0 || run.deleted != stored || stored == 0) {
    char summary[DESKTOP_API_MESSAGE_SIZE];
    snprintf(summary, sizeof summary, "%d of %d server objects deleted%s%s", (int)run.deleted, (int)stored,
             run.first_error[0] != '\0' ? "; " : "", run.first_error);
    text_copy_bounded(text, text_size, summary);
    return refuse(result, stopping ? DESKTOP_API_NOT_READY : DESKTOP_API_FAILED, summary);
  }
  // If this fails, a repeated request finds the stripes marked deleted and goes straight on to
  // removing the row.
  if (email_delete(guid) != RESULT_SUCCESS)
    return refuse(result, DESKTOP_API_FAILED, "server objects were deleted but the local Sent row could not be removed");
  text_copy_bounded(text, text_size, "Deleted from Ombrix servers and Sent");
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_delete_sent_objects_guarded(DesktopApiContext* ctx, const uint8_t guid[16],
                                                       int32_t* deleted_out, int32_t* stored_out, char* text,
                                                       size_t text_size, DesktopApiResult* result) {
  // The outputs are reset here too, because the inner function that normally does it is not
  // reached.
  if (desktop_request_locked(ctx, true)) {
    if (deleted_out != nullptr) *deleted_out = 0;
    if (stored_out != nullptr) *stored_out = 0;
    text_copy_bounded(text, text_size, "");
    return refuse(result, DESKTOP_API_NOT_READY, DESKTOP_API_LOCKED_TEXT);
  }
  return desktop_api_delete_sent_objects(ctx, guid, deleted_out, stored_out, text, text_size, result);
}

#ifdef OMBRIX_FAILPOINTS
void sent_delete_test_set_idle_bound_ms(uint32_t ms) { g_idle_bound_ms.store(ms == 0 ? SENT_DELETE_IDLE_BOUND_MS : ms); }
#endif
