/*
 * Fetches one page of a striped file from several nodes at once and sorts the replies by stripe
 * index. parallel_page_download turns the targets into a stack array of records indexed by node
 * and hands it to the executor, which calls parallel_page_task to encode each node's body. Once
 * the run is over, page_download_take_answers walks the targets again and copies the page bytes
 * out of the replies. Results are keyed by stripe and records by node, so one reply can fill
 * several slots. The records must stay in place until the run ends and are wiped on each exit
 * after they are filled.
 */
#include "mail/page_download.h"

#include <cstdlib>
#include <cstring>

#include "core/crypto.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/node_choice.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "core/wire_codec.h"
#include "mail/mailreq_check.h"
#include "mail/receive_deadline.h"

namespace {

constexpr const char* kName = "DOWNLOAD-parallel";
// The paged-download checks every mail request passes (logged there).
CoreResult check_record(const PageDownloadNodeRecord* r) {
  // A null record goes through the same check as a bad field, so the caller gets its result code
  // from one place.
  if (!r) return mailreq_check_page_request(kName, nullptr);
  MailReqPage q;
  memset(&q, 0, sizeof q);
  memcpy(q.file_guid, r->file_guid, 16);
  memcpy(q.locker_code, r->locker_code, 16);
  q.page_number = r->page;
  q.denomination = r->denomination;
  q.serial_number = r->serial_number;
  // A key that is present but not marked found is passed as no key, which the check refuses.
  q.enc_key = (r->key && r->key->found) ? r->key : nullptr;
  return mailreq_check_page_request(kName, &q);
}

// Frees whatever the slots point at before zeroing, so the struct must have been zeroed or filled
// by this code before its first use; uninitialised pointers would be freed.
void clear_results(PageDownloadResults* results) {
  for (auto& s : results->slots) {
    free(s.data);
  }
  memset(results, 0, sizeof *results);
}

}  // namespace

// ---- Builder ---------------------------------------------------------------------

CoreResult page_download_body_encode(const PageDownloadNodeRecord* record, uint8_t out[PAGE_DOWNLOAD_BODY_SIZE]) {
  if (!out) return RESULT_INVALID_PARAM;
  CoreResult rc = check_record(record);
  if (rc != RESULT_SUCCESS) return rc;
  // Bytes 0 to 7 and the gap at 65 and 66 are not written below and stay zero.
  memset(out, 0, PAGE_DOWNLOAD_BODY_SIZE);
  be_put16(out + PAGE_BODY_COIN_ID, PAGE_DOWNLOAD_COIN_ID_VALUE);
  out[PAGE_BODY_DENOMINATION] = (uint8_t)record->denomination;
  be_put32(out + PAGE_BODY_SERIAL, record->serial_number);
  out[PAGE_BODY_MODE] = PAGE_DOWNLOAD_MODE;
  memcpy(out + PAGE_BODY_AN, record->an, 16);
  memcpy(out + PAGE_BODY_GUID, record->file_guid, 16);
  memcpy(out + PAGE_BODY_LOCKER, record->locker_code, 16);
  out[PAGE_BODY_FILE_TYPE] = record->file_type;
  // The narrowing loses nothing because check_record has refused pages of 65,536 and up; 65,535
  // becomes FF FF.
  be_put16(out + PAGE_BODY_PAGE, (uint16_t)record->page);
  return RESULT_SUCCESS;
}

CoreResult parallel_page_task(int node_index, uint8_t** body_out, size_t* length_out, void* records) {
  if (!body_out || !length_out) return RESULT_INVALID_PARAM;
  *body_out = nullptr;
  *length_out = 0;
  if (!records || node_index < 0 || node_index >= PAGE_DOWNLOAD_SLOTS) return RESULT_INVALID_PARAM;
  // Plain pointer arithmetic: the array must hold PAGE_DOWNLOAD_SLOTS records, whatever the number
  // of targets.
  const PageDownloadNodeRecord* r = static_cast<const PageDownloadNodeRecord*>(records) + node_index;
  if (!r->used) return RESULT_INVALID_PARAM;
  uint8_t* body = static_cast<uint8_t*>(malloc(PAGE_DOWNLOAD_BODY_SIZE));
  if (!body) return RESULT_MEMORY_ERROR;
  // The body belongs to this function until encoding succeeds. On failure it is freed here and the
  // caller's pointer stays null.
  CoreResult rc = page_download_body_encode(r, body);
  if (rc != RESULT_SUCCESS) {
    free(body);
    return rc;
  }
  log_debug(LOG_CMD, "%s: KALDU %2d sn=%u type=%d page=%u", kName, node_index, r->serial_number, r->file_type, r->page);
  *body_out = body;
  *length_out = PAGE_DOWNLOAD_BODY_SIZE;
  return RESULT_SUCCESS;
}

// ---- Download ----------------------------------------------------------------------

void parallel_page_results_free(PageDownloadResults* results) {
  if (!results) return;
  // Slots are zeroed after the free, so a second call finds null pointers and does nothing. The
  // time-out, error and skip counts are kept.
  for (auto& s : results->slots) {
    free(s.data);
    memset(&s, 0, sizeof s);
  }
  results->successes = 0;
}

void page_download_take_answers(const PageDownloadRequest* request, const ExecutorResults* runs,
                                PageDownloadResults* results) {
  clear_results(results);
  // Walks targets rather than nodes: a node holding two stripes is visited twice and its reply is
  // copied into both slots. The counts are therefore per target.
  for (int i = 0; i < request->count; i++) {
    const PageDownloadTarget& t = request->targets[i];
    // The same range test as when sending; such a target enters none of the counts.
    if (t.node >= PAGE_DOWNLOAD_SLOTS || t.stripe_index >= PAGE_DOWNLOAD_SLOTS) continue;
    const NodeResult& nr = runs->nodes[t.node];
    PageDownloadSlot& slot = results->slots[t.stripe_index];
    slot.status = nr.answered ? nr.status : 0;
    // Covers targets whose node was not usable and so never got a record.
    if (!nr.sent) {
      results->skipped++;
      continue;
    }
    const NodeResponse& resp = nr.response;
    // The comparison is strict: a 108-byte body gives 100 bytes of data, while a body of exactly 8
    // is a success status without data and counts as an error.
    if (nr.answered && kaldu_status_is_success(nr.status) && resp.body && resp.body_len > PAGE_DOWNLOAD_REPLY_HEAD) {
      size_t n = resp.body_len - PAGE_DOWNLOAD_REPLY_HEAD;
      // The reply buffers go away with the executor results, so the slot needs its own copy.
      uint8_t* copy = static_cast<uint8_t*>(malloc(n));
      if (!copy) {
        results->errors++;
        continue;
      }
      memcpy(copy, resp.body + PAGE_DOWNLOAD_REPLY_HEAD, n);
      // Two targets may name the same stripe index; the later page replaces the earlier one, which
      // would otherwise leak.
      free(slot.data);
      slot.data = copy;
      slot.length = n;
      slot.ok = 1;
      results->successes++;
    } else if (nr.timed_out) {
      results->timeouts++;
    } else {
      results->errors++;
    }
  }
}

CoreResult parallel_page_download(const PageDownloadRequest* request, PageDownloadResults* results) {
  if (!request || !results || !request->targets || !request->file_guid || !request->locker_code || !request->key ||
      request->count < 1 || request->count > PAGE_DOWNLOAD_SLOTS) {
    return RESULT_INVALID_PARAM;
  }
  // Comes after the argument check: an invalid request leaves earlier results untouched, while any
  // later failure leaves them empty.
  clear_results(results);
  const TransportOps* transport = core_transport();
  if (!transport) {
    log_error(LOG_CMD, "%s: no transport", kName);
    return RESULT_ERROR;
  }

  // Per-node records hold an authenticity number: wiped before return.
  PageDownloadNodeRecord records[PAGE_DOWNLOAD_SLOTS];
  memset(records, 0, sizeof records);
  ExecutorOptions options;
  executor_options_init(&options);
  for (int i = 0; i < request->count; i++) {
    const PageDownloadTarget& t = request->targets[i];
    if (t.node >= PAGE_DOWNLOAD_SLOTS || t.stripe_index >= PAGE_DOWNLOAD_SLOTS) {
      log_warn(LOG_CMD, "%s: bad target kaldu=%d stripe_index=%d, skipping", kName, t.node, t.stripe_index);
      continue;
    }
    if (!node_is_usable(t.node)) continue;
    PageDownloadNodeRecord& r = records[t.node];
    if (r.used) continue;  // one request per node; its answer serves each stripe it holds
    r.used = 1;
    memcpy(r.file_guid, request->file_guid, 16);
    memcpy(r.locker_code, request->locker_code, 16);
    r.file_type = request->file_type;
    r.page = request->page;
    r.denomination = request->key->denomination;
    r.serial_number = request->key->serial_number;
    // Only the number for this node goes into its record, not the whole table.
    memcpy(r.an, request->key->an[t.node], 16);
    r.key = request->key;
    options.node_filter[options.node_filter_count++] = t.node;
  }
  CoreResult rc = RESULT_SUCCESS;
  if (options.node_filter_count == 0) {
    rc = RESULT_ERROR;
  } else {
    uint32_t timeout = policy_timeout_ms(POLICY_OP_OMBRIX_DOWNLOAD);
    uint32_t left = receive_deadline_remaining_ms();
    // The wait is the smaller of the policy time-out and the time left: 30,000 ms against 800 ms
    // left gives 800. With nothing left the call ends before sending.
    if (left == 0)
      rc = RESULT_TIMEOUT;
    else if (left < timeout)
      timeout = left;
    options.timeout_ms = timeout;
    options.transport = transport;
    // Every stripe of the page is needed: never stop waiting early.
    options.early_finish_count = 0;
    if (rc == RESULT_SUCCESS &&
        executor_options_set_coin_material(&options, request->key->denomination, request->key->serial_number,
                                           request->key->an, request->key->found != 0) != RESULT_SUCCESS) {
      rc = RESULT_INVALID_PARAM;
    }
  }
  // From here on, each way out wipes the records and passes the options to
  // executor_options_refuse_encryption; a new return needs both.
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(records, sizeof records);
    executor_options_refuse_encryption(&options);
    return rc;
  }

  log_info(LOG_CMD, "%s: file_type=0x%02X page=%u from %d servers", kName, request->file_type, request->page,
           (int)options.node_filter_count);
  ExecutorResults* runs = static_cast<ExecutorResults*>(malloc(sizeof(ExecutorResults)));
  if (!runs) {
    crypto_wipe(records, sizeof records);
    executor_options_refuse_encryption(&options);
    return RESULT_MEMORY_ERROR;
  }
  executor_results_init(runs);
  CoreResult run_rc =
      executor_run(PAGE_DOWNLOAD_GROUP, PAGE_DOWNLOAD_COMMAND, parallel_page_task, records, &options, runs);
  // A failed run is logged but not returned. Nodes may have answered all the same, so the caller
  // has to judge by the slots and counts.
  if (run_rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "%s: executor_run file_type=0x%02X page=%u failed (%s)", kName, request->file_type, request->page,
             core_result_name(run_rc));
  }

  // Must come before the release below, since it reads the reply bodies held by runs.
  page_download_take_answers(request, runs, results);
  log_info(LOG_CMD, "%s: %d success, %d timeout, %d error, %d skipped (%ums)", kName, results->successes,
           results->timeouts, results->errors, results->skipped, runs->elapsed_ms);
  executor_results_release(runs);
  free(runs);
  crypto_wipe(records, sizeof records);
  executor_options_refuse_encryption(&options);
  return RESULT_SUCCESS;
}
