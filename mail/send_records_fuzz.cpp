// libFuzzer target: the readers of a durable send's own records. The first
// byte picks the reader, the rest is its input:
//   0  the send receipt loader (a receipt file's text);
//   1  the send request record (slot 0), decoded for the send GUID and task
//      id below, without re-hashing files;
//   2  the head of a send plan (slot 1);
//   3  a server-list revision (slots 11 to 98); its first byte picks n;
//   4  the head of a file staging record (slots 100 to 355); its first two
//      bytes pick the file type and n;
//   5  a whole file staging record.
// Every accepted record must respect the limits its reader promises.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/fuzz_test_support.h"
#include "mail/send_progress.h"
#include "mail/send_receipt.h"
#include "mail/send_request.h"

namespace {

using fuzz_scratch::check;

// The send the request records name (as the seeds do).
constexpr uint8_t kGuid[16] = {0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
constexpr const char* kTask = "Jan-01-26_01-02-03-pm-abcd";

void fuzz_receipt(const uint8_t* data, size_t size) {
  static SendReceipt* record = new SendReceipt();
  if (send_receipt_parse(reinterpret_cast<const char*>(data), size, record) != RESULT_SUCCESS) return;
  check(record->file_count >= 0 && record->file_count <= RECEIPT_MAX_FILES);
  check(record->recipient_count >= 0 && record->recipient_count <= RECEIPT_MAX_RECIPIENTS);
  check(record->manifest_file_count <= RECEIPT_MANIFEST_MAX_FILES);
  check(record->manifest_length <= RECEIPT_MANIFEST_MAX_LENGTH);
  for (int i = 0; i < record->file_count; i++)
    check(record->files[i].stripe_count >= 0 && record->files[i].stripe_count <= RECEIPT_MAX_STRIPES);
  // Whatever was read can be written again.
  char* text = nullptr;
  size_t length = 0;
  check(send_receipt_to_json(record, &text, &length) == RESULT_SUCCESS && text && strlen(text) == length);
  free(text);
}

void fuzz_request(const uint8_t* data, size_t size) {
  SendRequest* request = nullptr;
  const CoreResult r = send_request_decode_payload(kGuid, kTask, data, size, &request, false);
  if (r != RESULT_SUCCESS) {
    check(request == nullptr);
    return;
  }
  check(request->recipient_count >= 1 && request->recipient_count <= SEND_REQUEST_MAX_RECIPIENTS);
  check(request->file_count >= 0 && request->file_count <= SEND_REQUEST_MAX_FILES);
  check(request->document_length > 0 && request->document[request->document_length] == 0);
  check(memchr(request->subject, 0, request->subject_length) == nullptr);
  for (int i = 0; i < request->file_count; i++)
    check(strlen(request->files[i].snapshot_path) < SEND_REQUEST_FILE_PATH_SIZE - 1);
  send_request_free(request);
}

void fuzz_plan(const uint8_t* data, size_t size) {
  static SendPlanHead* head = new SendPlanHead();
  if (send_plan_head_parse(data, size, head) != RESULT_SUCCESS) return;
  check(head->n >= SEND_PLAN_MIN_SLOTS && head->n <= SEND_PLAN_MAX_SLOTS && head->tail_offset <= size);
  if (head->kind == SEND_PLAN_KIND_NODES)
    for (int i = 0; i < head->n; i++) check(head->nodes[i] < ENDPOINT_NODE_COUNT);
}

void fuzz_revision(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const int n = 1 + data[0] % SEND_PLAN_MAX_SLOTS;
  ServerEndpoint endpoints[SEND_PLAN_MAX_SLOTS];
  static uint8_t(*stored)[ENDPOINT_RECORD_SIZE] = new uint8_t[SEND_PLAN_MAX_SLOTS][ENDPOINT_RECORD_SIZE];
  if (send_server_list_revision_parse(data + 1, size - 1, n, endpoints, stored) == RESULT_SUCCESS)
    check(size - 1 == 16 + 8 + size_t(n) * ENDPOINT_RECORD_SIZE);
}

void fuzz_staging(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const int n = 2 + data[1] % (SEND_PLAN_MAX_SLOTS - 1);
  int d = 0;
  if (send_staging_stripes_parse(data + 2, size - 2, data[0], n, &d) == RESULT_SUCCESS) check(d >= 1 && d < n);
}

void fuzz_staging_record(const uint8_t* data, size_t size) {
  static FileStagingRecord* record = new FileStagingRecord();
  if (file_staging_record_decode(data, size, record) != RESULT_SUCCESS) return;
  check(record->n >= SEND_PLAN_MIN_SLOTS && record->n <= SEND_PLAN_MAX_SLOTS && record->d >= 1 &&
        record->d < record->n);
  for (int i = 0; i < record->n; i++)
    check(strlen(record->slots[i].stored_path) < SEND_STAGING_PATH_SIZE &&
          strlen(record->slots[i].locker_code) < SEND_STAGING_LOCKER_SIZE);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init_in_scratch(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz_scratch::Case cases[] = {fuzz_receipt,  fuzz_request, fuzz_plan,
                                             fuzz_revision, fuzz_staging, fuzz_staging_record};
  return fuzz_scratch::dispatch(cases, data, size);
}
