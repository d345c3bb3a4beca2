/*
 * Sends the notifications for one uploaded mail and records how each recipient fared. The
 * recipients and the inbox fee are settled first; then, under the tell dispatch mutex, the receipt
 * is marked, one outbox entry is built per recipient, and the sent intent is stored together with
 * the claim on those entries. Dispatch starts only after that claim succeeds, and the status it
 * leaves in an entry decides whether the entry is sent now, counts as accepted earlier or is
 * reported as failed earlier. A TellRun on the heap carries the shared state, with recipients,
 * entries and accepted flags matched by index. Once the mutex is released, the inbox reservation
 * is consumed and the pending send results are published.
 */
#include "mail/tell_recipients.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include <unistd.h>
#include <string>
#include <vector>

#include "coins/key_coin.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/mail_address.h"
#include "core/wire_codec.h"
#include "mail/locker_pool.h"
#include "mail/recipient_list.h"
#include "mail/send_bookkeeping.h"
#include "mail/send_publish.h"
#include "mail/sent_archive.h"
#include "mail/tell_send.h"
#include "mail/upload_servers.h"

namespace {

constexpr int kProgressResolving = 91;
constexpr int kProgressBuilding = 93;
constexpr int kProgressBeaconSpan = 6;  // 93 + 6 x (beacons done) / beacons
constexpr int kProgressDone = 100;
constexpr uint16_t kCoinId = 6;  // TellHeader bytes 16-17 (on the wire)
constexpr uint8_t kHeaderMark = 2;  // TellHeader byte 50 (on the wire)
constexpr uint8_t kRequestFlag = 1;

#define TELL_INTENT_FAILED_TEXT "Unable to persist/adopt notification intent; no Tell dispatched"

#ifdef OMBRIX_FAILPOINTS
// Countdown of stored "sent" rows: 2 ends the process right after the second one, 0 turns the
// failpoint off.
int g_exit_after_sent = 0;
void sent_failpoint() {
  // _exit skips destructors and stdio flushing, so only what was already written out survives,
  // much as in a crash.
  if (g_exit_after_sent > 0 && --g_exit_after_sent == 0) _exit(FS_FAILPOINT_EXIT_CODE);
}
#else
void sent_failpoint() {}
#endif

// The whole state of one tell step; large, so it lives on the heap.
struct TellRun {
  const TellSendJob* job;
  // Borrowed like the job, but written to: the settled inbox fee and the reservation's state go
  // back into it.
  UploadResult* upload;
  const TransportOps* transport;
  TellSendResult* result;
  RecipientEntry recipients[TELL_MAX_RECIPIENTS];
  int count;
  // Distinct beacon nodes in the order first seen; `unique` says how many are filled.
  int beacons[TELL_SEND_MAX_BEACONS];
  int unique;
  EncryptionKeyCoin key;  // the sender identity coin; cleared at the end
  // Null when there is no Mail wallet or the receipt could not be loaded; the later receipt steps
  // then do nothing.
  std::unique_ptr<SendReceipt> receipt;
  uint8_t header[TELL_HEADER_SIZE];
  // Entry i belongs to recipients[i] and accepted[i], so none of the three may be reordered once
  // they are built.
  std::vector<OutboxEntry> entries;
  std::vector<uint8_t> accepted;  // per entry: accepted now or sent by an earlier run
};

void set_error(TellSendResult* r, const char* text) { snprintf(r->error_text, sizeof r->error_text, "%s", text); }

int64_t now_seconds() { return (int64_t)time(nullptr); }

// Does nothing without a wallet path.
void refill_pool(const TellSendJob* job) {
  if (job->wallet_path && job->wallet_path[0]) pool_replenish_start_background(job->wallet_path);
}

// A mailbox named twice gets one notification: two rows under one outbox
// key could never be claimed, and a send saved before it was checked at
// queueing would then never be told.
void keep_one_per_mailbox(TellRun* run) {
  const int before = run->count;
  run->count = recipient_entries_unique(run->recipients, run->count);
  if (run->count != before)
    log_info(LOG_GEN, "Ombrix Tell: %d recipient(s) named a mailbox already listed; told once", before - run->count);
}

// Resolved entries as given, or the to, cc and bcc texts parsed.
CoreResult resolve_recipients(TellRun* run) {
  const TellSendJob* job = run->job;
  if (job->recipients) {
    // Checked before the copy, because the run's array holds exactly TELL_MAX_RECIPIENTS entries.
    if (job->recipient_count < 1 || job->recipient_count > TELL_MAX_RECIPIENTS) {
      set_error(run->result, "recipient_count out of range");
      return RESULT_INVALID_PARAM;
    }
    memcpy(run->recipients, job->recipients, sizeof(RecipientEntry) * (size_t)job->recipient_count);
    run->count = job->recipient_count;
    keep_one_per_mailbox(run);
    return RESULT_SUCCESS;
  }
  task_progressf(job->task_id, kProgressResolving, "Resolving recipients");
  // The position in this array is the recipient kind, 0 to, 1 cc and 2 bcc, as recipient_kind_name
  // reads it. Each list is appended behind the previous one with only the remaining room offered,
  // and a full array skips the lists that are left.
  const char* lists[3] = {job->to, job->cc, job->bcc};
  for (int kind = 0; kind < 3; kind++)
    if (run->count < TELL_MAX_RECIPIENTS)
      run->count += recipient_list_parse(lists[kind], kind, run->recipients + run->count,
                                         TELL_MAX_RECIPIENTS - run->count);
  keep_one_per_mailbox(run);
  if (run->count > 0) return RESULT_SUCCESS;
  log_warn(LOG_GEN, "Ombrix Tell: no recipients resolved");
  // No notification will go out, so the inbox part of the reservation is released here, where
  // finish() would consume it.
  locker_reservation_release_inbox(&run->upload->reservation);
  refill_pool(job);
  set_error(run->result, TELL_SEND_NO_RECIPIENTS_TEXT);
  return RESULT_INVALID_PARAM;
}

TellRecipient tell_recipient_of(const RecipientEntry& e) {
  return TellRecipient{e.serial_number, (int8_t)e.denomination, e.kind, e.beacon_pair};
}

// Keeps a fee that the upload already carries, so a second run with the same upload does not look
// it up again. Otherwise the looked-up fee is stored in the upload, from where build_context
// copies it into each context. On failure inbox_fee_set stays unset and the send ends before the
// receipt or the outbox is touched.
CoreResult settle_inbox_fee(TellRun* run) {
  UploadResult* u = run->upload;
  if (u->inbox_fee_set) return RESULT_SUCCESS;
  TellRecipient list[TELL_MAX_RECIPIENTS];
  for (int i = 0; i < run->count; i++) list[i] = tell_recipient_of(run->recipients[i]);
  uint64_t units = 0;
  const CoreResult rc = ombrix_inbox_fee_lookup(list, run->count, &units);
  if (rc != RESULT_SUCCESS) {
    snprintf(run->result->error_text, sizeof run->result->error_text, "Unable to determine recipient inbox fee: %s",
             core_result_name(rc));
    return rc;
  }
  u->inbox_fee_units = units;
  u->inbox_fee_set = 1;
  return RESULT_SUCCESS;
}

// Relies on `unique` starting at 0, which the value-initialized TellRun provides.
void collect_beacons(TellRun* run) {
  for (int i = 0; i < run->count; i++) {
    const int b = recipient_beacon_node(&run->recipients[i]);
    bool seen = false;
    for (int j = 0; j < run->unique && !seen; j++) seen = run->beacons[j] == b;
    if (!seen && run->unique < TELL_SEND_MAX_BEACONS) run->beacons[run->unique++] = b;
  }
}

// The recipient's receipt row text: as typed, else its formatted address.
void receipt_address(const RecipientEntry& e, char* out, size_t size) {
  // Cleared first, so a recipient without text whose address cannot be formatted yields an empty
  // string.
  out[0] = '\0';
  if (e.text[0]) {
    snprintf(out, size, "%s", e.text);
    return;
  }
  char address[MAIL_ADDRESS_SIZE];
  if (e.serial_number != 0 && e.denomination < 5 &&
      mail_address_format(e.serial_number, e.denomination, address) == RESULT_SUCCESS)
    snprintf(out, size, "%s", address);
}

void receipt_row_fill(SendReceiptRecipient* row, const RecipientEntry& e, int64_t now) {
  memset(row, 0, sizeof *row);
  receipt_address(e, row->address, sizeof row->address);
  snprintf(row->kind, sizeof row->kind, "%s", recipient_kind_name(e.kind));
  row->serial_number = e.serial_number;
  row->denomination = (int8_t)e.denomination;
  // Must be one of the two known beacons, since recipient_matches_row rejects a row with any other
  // value.
  row->beacon = TELL_BEACON_PRIMARY;
  row->status = RECEIPT_RECIPIENT_SENDING;
  row->started_at = now;
  row->tell_command_code = RECEIPT_TELL_COMMAND_CODE;
}

// Loads the send's receipt from the Mail wallet and marks every recipient
// "sending". No Mail wallet or no receipt: the step goes on without one.
void receipt_begin(TellRun* run) {
  char wallet[RECEIPT_PATH_SIZE];
  if (mail_wallet_path_get(wallet, sizeof wallet) != 0) return;
  auto receipt = std::make_unique<SendReceipt>();
  const CoreResult rc = ombrix_receipt_load(wallet, run->upload->file_guid, receipt.get());
  if (rc != RESULT_SUCCESS) {
    // A missing receipt is an ordinary case and passes silently; other load errors are logged.
    // Either way the send continues.
    if (rc != RESULT_NOT_FOUND)
      log_warn(LOG_GEN, "Ombrix Tell: receipt load failed (%s) — proceeding without receipt update",
               core_result_name(rc));
    return;
  }
  const int64_t now = now_seconds();
  SendReceipt* r = receipt.get();
  snprintf(r->tell_status, sizeof r->tell_status, "%s", RECEIPT_TELL_IN_PROGRESS);
  r->tell_started_at = now;
  r->tell_finished_at = 0;
  // An empty receipt gets a new row per recipient. One that has rows is updated in place, and
  // recipients it does not list are appended while there is room.
  if (r->recipient_count == 0) {
    for (int i = 0; i < run->count && r->recipient_count < RECEIPT_MAX_RECIPIENTS; i++)
      receipt_row_fill(&r->recipients[r->recipient_count++], run->recipients[i], now);
  } else {
    for (int i = 0; i < run->count; i++) {
      bool found = false;
      for (int k = 0; k < r->recipient_count; k++) {
        SendReceiptRecipient* row = &r->recipients[k];
        if (!recipient_matches_row(row, &run->recipients[i])) continue;
        found = true;
        // A row already sent keeps its status and times when the send is run again. Other matching
        // rows go back to "sending", keeping their first start time but losing their finish time.
        if (row->status == RECEIPT_RECIPIENT_SENT) continue;
        row->status = RECEIPT_RECIPIENT_SENDING;
        if (row->started_at == 0) row->started_at = now;
        row->finished_at = 0;
      }
      if (!found && r->recipient_count < RECEIPT_MAX_RECIPIENTS)
        receipt_row_fill(&r->recipients[r->recipient_count++], run->recipients[i], now);
    }
  }
  send_receipt_recount(r);
  const CoreResult saved = ombrix_receipt_save(r);
  if (saved != RESULT_SUCCESS) log_warn(LOG_GEN, "Ombrix Tell: receipt save failed (%s)", core_result_name(saved));
  // Kept even when the save failed, so receipt_finish can try to save it again with the outcomes.
  run->receipt = std::move(receipt);
}

// Guards the later copies: build_context copies manifest_length bytes into the context, so the
// upper limit is tested first. A length of 0 passes and means a mail without a manifest. Otherwise
// the length must equal entry size times file count, so three 16-byte entries need exactly 48
// bytes.
bool manifest_ok(const UploadResult* u, TellSendResult* result) {
  if (u->manifest_length > TELL_MANIFEST_MAX) {
    set_error(result, "Tell manifest is too large");
    return false;
  }
  if (u->manifest_length != 0 && (u->manifest_version != 1 || !tell_manifest_entry_size_ok(u->manifest_entry_size) ||
                                  u->file_count < 1 || u->file_count > (int32_t)UPLOAD_MAX_FILES ||
                                  u->manifest_length != (uint16_t)(u->manifest_entry_size * u->file_count))) {
    set_error(result, "Tell manifest metadata is invalid");
    return false;
  }
  return true;
}

// After manifest_ok has passed, a nonzero length already implies version 1.
bool has_manifest(const UploadResult* u) { return u->manifest_version == 1 && u->manifest_length != 0; }

// Builds the one header that is copied into every recipient's context. Multi-byte numbers are
// big-endian, so the sender serial takes bytes 19 to 22 with its highest byte first. The offsets
// are the wire layout and must not move. Bytes that are not set here, including 51 to 56 when
// there is no manifest, stay zero from the memset.
void build_header(TellRun* run) {
  const UploadResult* u = run->upload;
  uint8_t* h = run->header;
  memset(h, 0, TELL_HEADER_SIZE);
  memcpy(h, u->file_guid, 16);
  be_put16(h + 16, kCoinId);
  h[18] = (uint8_t)u->sender_denomination;
  be_put32(h + 19, u->sender_serial);
  h[23] = kRequestFlag;
  be_put32(h + TELL_HEADER_TIME_OFFSET, (uint32_t)now_seconds());
  h[28] = TELL_TYPE_MAIL;
  h[29] = (uint8_t)u->tell_server_count;
  memcpy(h + 30, u->locker_codes[0], 16);
  be_put32(h + 46, (uint32_t)u->total_bytes);
  h[50] = kHeaderMark;
  if (has_manifest(u)) {
    h[51] = u->manifest_version;
    h[52] = (uint8_t)u->file_count;
    h[53] = u->manifest_entry_size;
    be_put16(h + 54, u->manifest_length);
    h[56] = u->manifest_flags;
  }
}

void build_context(const TellRun* run, const RecipientEntry& e, TellContext* c) {
  const UploadResult* u = run->upload;
  // Also leaves enc_key null; dispatch_entry sets it just for the duration of a send.
  memset(c, 0, sizeof *c);
  memcpy(c->file_guid, u->file_guid, 16);
  // An inbox locker serves as both the recipient's locker code and the beacon payment. Without
  // one, the first upload locker code is used and the payment locker stays zero. The header
  // carries the first upload locker code in both cases.
  if (u->has_inbox_locker) {
    // Copies up to the terminator or 16 characters, whichever comes first; a shorter code is
    // followed by the zeros of the memset.
    memcpy(c->locker_code, u->inbox_locker_code, strnlen(u->inbox_locker_code, 16));
    memcpy(c->beacon_payment_locker, c->locker_code, 16);
  } else {
    memcpy(c->locker_code, u->locker_codes[0], 16);
  }
  c->file_size = (uint32_t)u->total_bytes;
  c->timestamp = (uint32_t)now_seconds();
  c->tell_type = TELL_TYPE_MAIL;
  c->sender_denomination = u->sender_denomination;
  c->sender_serial_number = u->sender_serial;
  c->request_flag = kRequestFlag;
  c->inbox_fee_units = u->inbox_fee_units;
  c->inbox_fee_known = u->inbox_fee_set;
  // One recipient per context, so each outbox entry can be accepted, fail or be retried
  // independently of the others.
  c->recipient_count = 1;
  c->recipients[0] = tell_recipient_of(e);
  c->server_count = u->tell_server_count;
  for (int s = 0; s < u->tell_server_count; s++) {
    memcpy(c->servers[s].bytes, u->tell_servers[s].bytes, TELL_SERVER_ITEM_SIZE);
    memcpy(c->servers_copy[s].bytes, u->tell_servers[s].bytes, TELL_SERVER_ITEM_SIZE);
  }
  memcpy(c->header, run->header, TELL_HEADER_SIZE);
  if (has_manifest(u)) {
    c->manifest_version = u->manifest_version;
    c->manifest_file_count = (uint8_t)u->file_count;
    c->manifest_entry_size = u->manifest_entry_size;
    c->manifest_length = u->manifest_length;
    c->manifest_flags = u->manifest_flags;
    memcpy(c->manifest, u->manifest, u->manifest_length);
  }
}

CoreResult build_entries(TellRun* run) {
  try {
    run->entries.resize((size_t)run->count);
    run->accepted.assign((size_t)run->count, 0);
  } catch (...) {
    return RESULT_MEMORY_ERROR;
  }
  for (int i = 0; i < run->count; i++) {
    OutboxEntry& e = run->entries[(size_t)i];
    // Has to come from the same function that collect_beacons uses: dispatch_beacon picks its
    // entries by this value, and an entry whose beacon is not in the list would never be sent.
    e.beacon = (uint8_t)recipient_beacon_node(&run->recipients[i]);
    build_context(run, run->recipients[i], &e.context);
  }
  return RESULT_SUCCESS;
}

// Stores the Sent copy once and claims every notification in the outbox,
// with the sent intent and the task owner, in one transaction.
CoreResult persist_intent(TellRun* run) {
  const TellSendJob* job = run->job;
  // Missing lists become empty text but keep their labels: to "a", cc "b" and no bcc give "a ;
  // cc:b ; bcc:".
  std::string line = std::string(job->to ? job->to : "") + " ; cc:" + (job->cc ? job->cc : "") +
                     " ; bcc:" + (job->bcc ? job->bcc : "");
  // The limit applies to the joined line, labels included, and is tested before anything is
  // stored.
  if (line.size() > RECIPIENT_LIST_MAX_LENGTH) return RESULT_INVALID_PARAM;
  const char* preview = job->preview ? job->preview : "";
  std::string body;
  // A body_length of 0 means the body ends at its terminator. Any other value is an upper limit,
  // and an earlier zero byte still ends the text. Without a body the preview stands in for it.
  if (job->body)
    body.assign(job->body, job->body_length ? strnlen(job->body, job->body_length) : strlen(job->body));
  else
    body = preview;
  bool exists = false;
  CoreResult rc = sent_intent_exists(run->upload->file_guid, &exists);
  if (rc != RESULT_SUCCESS) return rc;
  // When an intent for this file guid is already stored, the Sent copy is not written again.
  // Otherwise all attachment paths must pass the check before archiving begins, and a positive
  // count with no path list is refused.
  if (!exists) {
    for (int i = 0; i < job->attachment_count; i++)
      if (!job->attachment_paths || !sent_snapshot_path_check(run->upload->file_guid, job->attachment_paths[i]))
        return RESULT_INVALID_PARAM;
    rc = sent_archive(run->upload->file_guid, body.c_str(), body.size(), job->document, job->document_length,
                      job->attachment_paths, job->attachment_count);
    if (rc != RESULT_SUCCESS) return rc;
  }
  // Holds pointers into `line` and `body`, so both must outlive the claim below.
  SentIntentText intent{job->subject ? job->subject : "", line.c_str(), preview, body.c_str(), now_seconds(),
                        job->task_id && job->task_id[0] ? job->task_id : nullptr};
  // The claim gives each entry the status and tell_id that dispatch works from.
  return send_task_owner_claim(run->entries.data(), run->count, &intent);
}

// Names the failure of a verdict that was not accepted. The order matters: a completed exchange
// with a nonzero status is a rejection whatever the validation field says, and whatever matches
// neither test counts as a transport failure.
const char* verdict_label(const TellVerdict& v) {
  if (v.result == RESULT_SUCCESS && v.status != 0) return "REJECTED";
  if (v.validation != 0) return "local-validation-failed";
  return "transport-failed";
}

// One notification claimed "send now". Fills `text`; answers whether it was
// accepted and whether it stays queued for retry.
void dispatch_entry(TellRun* run, OutboxEntry& e, int beacon, bool* accepted, bool* queued, uint8_t* status,
                    uint8_t* node, char* text, size_t size) {
  // The key is lent for this one call and taken back right after, so the entry keeps no pointer
  // into the run.
  e.context.enc_key = &run->key;
  TellVerdict v;
  tell_send_to_beacon(&e.context, beacon, run->upload->sender_ans, run->transport, nullptr, &v);
  e.context.enc_key = nullptr;
  *status = v.status;
  *node = v.node;
  CoreResult stored;
  if (v.accepted) {
    // The outcome goes to the outbox before it is reported: accepted becomes sent, a permanent
    // refusal becomes failed, and anything else stays pending with the reason as its text.
    stored = pending_tell_set_status(e.tell_id, PENDING_TELL_TEXT_SENT, nullptr);
    if (stored == RESULT_SUCCESS) sent_failpoint();
    *accepted = true;
    *queued = false;
    text[0] = '\0';
  } else {
    snprintf(text, size, "Tell KALDU %u: %s (status 0x%02X)", (unsigned)v.node, verdict_label(v), v.status);
    *accepted = false;
    *queued = !v.permanent;
    stored = v.permanent ? pending_tell_set_status(e.tell_id, PENDING_TELL_TEXT_FAILED, text)
                         : pending_tell_keep_pending(e.tell_id, text, nullptr, 0);
  }
  // An outcome that could not be stored is reported as not accepted and still queued, even if the
  // beacon took the notification, so the report does not run ahead of the outbox.
  if (stored != RESULT_SUCCESS) {
    snprintf(text, size, "%s", TELL_SEND_NOT_PERSISTED_TEXT);
    *accepted = false;
    *queued = true;
  }
}

// Writes one entry's outcome to each receipt row that matches the recipient. `claim` is the
// entry's status from the claim, not the outcome of this run.
void receipt_record(TellRun* run, const RecipientEntry& r, int claim, bool accepted, bool queued, int beacon,
                    uint8_t node, const char* text) {
  if (!run->receipt) return;
  const int64_t now = now_seconds();
  SendReceipt* receipt = run->receipt.get();
  for (int k = 0; k < receipt->recipient_count; k++) {
    SendReceiptRecipient* row = &receipt->recipients[k];
    if (!recipient_matches_row(row, &r)) continue;
    // Only an entry that was pending was really dispatched now; one settled by an earlier run adds
    // no attempt.
    if (claim == PENDING_TELL_PENDING) row->attempts++;
    if (row->started_at == 0) row->started_at = now;
    if (accepted) {
      row->status = RECEIPT_RECIPIENT_SENT;
      // A row sent by an earlier run keeps the beacon recorded then.
      if (claim != PENDING_TELL_SENT) row->beacon = node;
      row->finished_at = now;
      row->last_error[0] = '\0';
    } else {
      row->status = queued ? RECEIPT_RECIPIENT_RETRY_QUEUED : RECEIPT_RECIPIENT_FAILED;
      if (claim != PENDING_TELL_SENT) row->beacon = beacon;
      // A queued row is not finished yet, so its finish time stays 0.
      row->finished_at = queued ? 0 : now;
      snprintf(row->last_error, sizeof row->last_error, "%s", text);
    }
  }
}

void dispatch_beacon(TellRun* run, int j) {
  TellSendResult* result = run->result;
  const int b = run->beacons[j];
  TellBeaconRecord* rec = &result->beacons[j];
  rec->node = (uint8_t)b;
  // Assumed complete until one of the beacon's entries turns out not accepted.
  rec->complete = 1;
  bool retry = false;
  for (int i = 0; i < run->count; i++) {
    OutboxEntry& e = run->entries[(size_t)i];
    if (e.beacon != b) continue;
    // Counts the beacon's entries, including those that an earlier run already settled and that
    // are not sent again.
    rec->attempts++;
    bool accepted = false, queued = false;
    uint8_t status = 0, node = (uint8_t)b;
    char text[TELL_SEND_BEACON_TEXT_SIZE] = "";
    // An entry that failed for good earlier is only reported. It makes the beacon incomplete but
    // does not ask for a retry.
    if (e.status == PENDING_TELL_FAILED) {
      snprintf(text, sizeof text, "%s", TELL_SEND_PREVIOUSLY_FAILED_TEXT);
    } else if (e.status == PENDING_TELL_SENT) {
      accepted = true;
    } else {
      dispatch_entry(run, e, b, &accepted, &queued, &status, &node, text, sizeof text);
    }
    run->accepted[(size_t)i] = accepted;
    if (!accepted) {
      rec->complete = 0;
      // The last failing entry's text stays in the beacon record, while the result's error text
      // below keeps the first incomplete beacon's reason.
      snprintf(rec->text, sizeof rec->text, "%s", text);
    }
    if (e.status == PENDING_TELL_PENDING) rec->last_status = status;
    retry = retry || queued;
    receipt_record(run, run->recipients[i], e.status, accepted, queued, b, node, text);
  }
  if (!rec->complete) {
    result->incomplete++;
    if (!result->error_text[0])
      snprintf(result->error_text, sizeof result->error_text, "Tell to KALDU %u incomplete: %s", (unsigned)b,
               rec->text);
  } else {
    result->fully_accepted++;
  }
  if (retry) result->retry_beacons++;
  // Integer arithmetic: with two beacons the first reports 93 + 6 x 1 / 2 = 96 and the second 99,
  // leaving 100 to finish().
  task_progressf(run->job->task_id, kProgressBuilding + (kProgressBeaconSpan * (j + 1)) / run->unique,
                 "Tell beacon %u: %s", (unsigned)b, rec->complete ? "accepted" : "incomplete");
}

void receipt_finish(TellRun* run) {
  if (!run->receipt) return;
  SendReceipt* r = run->receipt.get();
  send_receipt_recount(r);
  r->tell_finished_at = now_seconds();
  int sent = 0, failed = 0, retry = 0;
  for (int k = 0; k < r->recipient_count; k++) {
    sent += r->recipients[k].status == RECEIPT_RECIPIENT_SENT;
    failed += r->recipients[k].status == RECEIPT_RECIPIENT_FAILED;
    retry += r->recipients[k].status == RECEIPT_RECIPIENT_RETRY_QUEUED;
  }
  // With three rows, three sent is success, three failed is failed, and two sent with one queued
  // is partial. All three queued is partial too; "in progress" remains only when no row is sent,
  // failed or queued.
  const char* status = RECEIPT_TELL_IN_PROGRESS;
  if (r->recipient_count > 0 && sent == r->recipient_count)
    status = RECEIPT_TELL_SUCCESS;
  else if (r->recipient_count > 0 && failed == r->recipient_count)
    status = RECEIPT_TELL_FAILED;
  else if (sent + failed + retry > 0)
    status = RECEIPT_TELL_PARTIAL;
  snprintf(r->tell_status, sizeof r->tell_status, "%s", status);
  // Without a subject or preview in the job, the receipt keeps the text it already has.
  if (run->job->subject) snprintf(r->subject, sizeof r->subject, "%s", run->job->subject);
  if (run->job->preview) utf8_truncate_copy(run->job->preview, strlen(run->job->preview), r->body_preview,
                                            sizeof r->body_preview);
  const CoreResult rc = ombrix_receipt_save(r);
  if (rc != RESULT_SUCCESS) log_warn(LOG_GEN, "Ombrix Tell: receipt save failed (%s)", core_result_name(rc));
}

void key_from_upload(TellRun* run) {
  memset(&run->key, 0, sizeof run->key);
  run->key.denomination = run->upload->sender_denomination;
  run->key.serial_number = run->upload->sender_serial;
  memcpy(run->key.an, run->upload->sender_ans, sizeof run->key.an);
  run->key.found = 1;
}

// Steps under the tell dispatch mutex: receipt, contexts, intent and claim,
// dispatch, receipt outcome.
CoreResult dispatch_locked(TellRun* run) OMBRIX_REQUIRES(tell_dispatch_mutex) {
  TellSendResult* result = run->result;
  collect_beacons(run);
  char hex[33];
  hex_encode_upper(run->upload->file_guid, 16, hex);
  log_info(LOG_GEN, "Ombrix Tell: %d unique beacon(s), email_id=%s", run->unique, hex);
  task_progressf(run->job->task_id, kProgressBuilding, "Building Tell notification for %d beacon(s)", run->unique);
  receipt_begin(run);
  if (!manifest_ok(run->upload, result)) return RESULT_INVALID_PARAM;
  build_header(run);
  CoreResult rc = build_entries(run);
  if (rc != RESULT_SUCCESS) return rc;
  // Must succeed before the dispatch loop: each dispatched entry needs its claimed outbox row to
  // record the outcome in.
  rc = persist_intent(run);
  if (rc != RESULT_SUCCESS) {
    set_error(result, TELL_INTENT_FAILED_TEXT);
    return rc;
  }
  // Set only once the intent is stored, so an earlier failure reports 0 beacons.
  result->unique_beacons = run->unique;
  for (int j = 0; j < run->unique; j++) dispatch_beacon(run, j);
  result->all_accepted = result->fully_accepted == result->unique_beacons;
  receipt_finish(run);
  return RESULT_SUCCESS;
}

// Runs after the mutex is released and only when dispatch_locked succeeded. One accepted entry is
// enough for success: with three recipients on one beacon and one accepted, 0 of 1 beacons are
// fully accepted, yet the result is RESULT_SUCCESS.
CoreResult finish(TellRun* run) {
  TellSendResult* result = run->result;
  bool any = false;
  for (uint8_t a : run->accepted) any = any || a;
  // Consumed whether or not any entry was accepted, since entries queued for retry can still carry
  // the inbox locker code.
  locker_reservation_consume_inbox(&run->upload->reservation);
  if (!any && run->unique > 0) {
    // The result keeps the incomplete beacon's reason when there is one.
    char failed[TELL_SEND_ERROR_SIZE];
    snprintf(failed, sizeof failed, "Tell failed: 0/%d beacons accepted", run->unique);
    if (!result->error_text[0]) set_error(result, failed);
    log_error(LOG_GEN, "Ombrix Tell: %s", failed);
    task_progressf(run->job->task_id, kProgressDone, "%s", failed);
    // Publishing is tried on this path too, and its result does not change the error returned.
    send_task_publish_pending();
    return RESULT_ERROR;
  }
  refill_pool(run->job);
  task_progressf(run->job->task_id, kProgressDone, TELL_SEND_STATUS_FORMAT, result->fully_accepted,
                 result->unique_beacons);
  // A failure here is logged only; the notifications are already out, so the send still counts as
  // successful.
  if (send_task_publish_pending() != RESULT_SUCCESS)
    log_warn(LOG_GEN, "Ombrix Tell: local send finalization remains queued for recovery");
  return RESULT_SUCCESS;
}

}  // namespace

// Any value other than 1 or 2 reads as "to".
const char* recipient_kind_name(int kind) {
  if (kind == 1) return "cc";
  if (kind == 2) return "bcc";
  return "to";
}

// Ignores the recipient and answers the primary beacon, so at present a run has a single beacon
// for all its recipients.
int recipient_beacon_node(const RecipientEntry* recipient) {
  (void)recipient;
  return TELL_BEACON_PRIMARY;
}

// The kind is part of the match, so the same mailbox listed as "to" and as "cc" belongs to
// different rows. A null argument matches nothing.
bool recipient_matches_row(const SendReceiptRecipient* row, const RecipientEntry* r) {
  if (!row || !r) return false;
  if (row->serial_number != r->serial_number || row->denomination != (int8_t)r->denomination) return false;
  if (row->beacon != TELL_BEACON_PRIMARY && row->beacon != TELL_BEACON_SECONDARY) return false;
  return strcmp(row->kind, recipient_kind_name(r->kind)) == 0;
}

CoreResult tell_send_all(const TellSendJob* job, const TransportOps* transport, TellSendResult* result) {
  if (!result) return RESULT_INVALID_PARAM;
  // Cleared before the job is checked, so the caller can read the result after any later failure.
  memset(result, 0, sizeof *result);
  if (!job || !job->upload) return RESULT_INVALID_PARAM;
  // The count also bounds the copy loop over the servers in build_context, so it is checked before
  // any work starts.
  if (job->upload->tell_server_count < 1 || job->upload->tell_server_count > TELL_MAX_SERVERS) {
    set_error(result, "Tell server count is invalid");
    return RESULT_INVALID_PARAM;
  }
  // The parentheses value-initialize the run, which zeroes the counts that the resolving and
  // collecting steps add to.
  std::unique_ptr<TellRun> run(new (std::nothrow) TellRun());
  if (!run) return RESULT_MEMORY_ERROR;
  run->job = job;
  run->upload = job->upload;
  run->transport = transport;
  run->result = result;
  CoreResult rc = resolve_recipients(run.get());
  if (rc != RESULT_SUCCESS) return rc;
  rc = settle_inbox_fee(run.get());
  if (rc != RESULT_SUCCESS) return rc;
  log_info(LOG_GEN, "Ombrix Tell: %d recipient(s) resolved", run->count);
  key_from_upload(run.get());
  // Resolving and the fee lookup are done by now, so the mutex is not held during them.
  tell_dispatch_lock();
  rc = dispatch_locked(run.get());
  tell_dispatch_unlock();
  // Comes before the result check so that the sender's secret is wiped on failure as well.
  memset(run->key.an, 0, sizeof run->key.an);
  if (rc != RESULT_SUCCESS) return rc;
  return finish(run.get());
}

// Unlike tell_send_all, refuses a null transport, and leaves the result untouched when it refuses.
CoreResult tell_send_run(const TellSendJob* job, const TransportOps* transport, TellSendResult* result) {
  if (!job || !job->upload || !transport || !result) return RESULT_INVALID_PARAM;
  return tell_send_all(job, transport, result);
}

#ifdef OMBRIX_FAILPOINTS
void tell_send_test_exit_after_sent(int rows) { g_exit_after_sent = rows; }
#endif
