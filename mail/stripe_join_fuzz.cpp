// libFuzzer target: the striped download of a message object from the
// answers nodes give, page by page (the page answers' reader, the stripes'
// growth and limits, the parity rebuild and the join). Input:
//   a file type byte, a flags byte (bit 0: CRC given, bit 1: size given),
//   the size (four bytes, big-endian), the CRC (four bytes), an entry count
//   byte (mod 26), then per server entry three bytes: node, stripe index,
//   stripe type (bit 0) and kind (bit 1);
//   then the answers, taken in order as each page asks its targets: a kind
//   byte (mod 4: not asked, timed out, network error, answered; bit 7 makes
//   the body a full page of its first byte), a status byte, a body length
//   (two bytes, big-endian, cut to what is left) and the body, the page's
//   reply head included (at most one full page an input).
// Targets past the end of the input are not asked. An object that comes
// back must have the size asked for (or the stripes' size) and pass its CRC.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/executor.h"
#include "core/fuzz_test_support.h"
#include "core/wire_codec.h"
#include "mail/page_download.h"
#include "mail/striped_download.h"

namespace {

using fuzz_scratch::check;

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at;
  int pages;
  int full_pages;  // at most kFullPages per input: each is 256 KiB to copy
};

constexpr int kFullPages = 1;

// One page's answers from the input, read by the page download's reader.
CoreResult fetch(const PageDownloadRequest* request, PageDownloadResults* results, void* user) {
  Input* in = static_cast<Input*>(user);
  check(request->count >= 1 && request->count <= PAGE_DOWNLOAD_SLOTS);
  check(request->page == (uint32_t)in->pages);
  in->pages++;
  // Kept between calls: 25 nodes' results are large.
  static ExecutorResults runs;
  static std::vector<uint8_t> bodies[EXECUTOR_NODE_COUNT];
  runs = ExecutorResults{};
  for (int i = 0; i < request->count; i++) {
    const PageDownloadTarget& t = request->targets[i];
    check(t.node < PAGE_DOWNLOAD_SLOTS && t.stripe_index < PAGE_DOWNLOAD_SLOTS);
    NodeResult& r = runs.nodes[t.node];
    if (r.sent || in->at + 4 > in->size) continue;  // one request per node
    const uint8_t kind = in->data[in->at];
    const uint8_t status = in->data[in->at + 1];
    size_t length = be_get16(in->data + in->at + 2);
    in->at += 4;
    if (length > in->size - in->at) length = in->size - in->at;
    std::vector<uint8_t>& body = bodies[t.node];
    if ((kind & 0x80) != 0 && in->full_pages < kFullPages) {
      in->full_pages++;
      body.assign(PAGE_DOWNLOAD_REPLY_HEAD + PAGE_DOWNLOAD_PAGE_BYTES, length > 0 ? in->data[in->at] : 0);
    } else {
      body.assign(in->data + in->at, in->data + in->at + length);
    }
    in->at += length;
    if (kind % 4 == 0) continue;
    r.sent = 1;
    if (kind % 4 == 1) {
      r.timed_out = 1;
    } else if (kind % 4 == 3) {
      r.answered = r.parsed = r.authenticated = r.response_held = 1;
      r.status = r.response.status = status;
      r.response.body = body.empty() ? nullptr : body.data();
      r.response.body_len = r.response.body_length = body.size();
    }
  }
  page_download_take_answers(request, &runs, results);
  check(results->successes + results->timeouts + results->errors + results->skipped <= request->count);
  return RESULT_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 11) return 0;
  const uint8_t file_type = data[0];
  const bool crc_flag = (data[1] & 1) != 0;
  const uint64_t expected_size = (data[1] & 2) != 0 ? be_get32(data + 2) : 0;
  const uint32_t crc = be_get32(data + 6);
  static TellRecord tell;
  memset(&tell, 0, sizeof tell);
  tell.server_count = data[10] % (TELL_MAX_SERVERS + 1);
  size_t at = 11;
  for (int i = 0; i < tell.server_count; i++, at += 3) {
    if (at + 3 > size) {
      tell.server_count = i;
      break;
    }
    TellServerEntryDecoded& e = tell.servers[i];
    e.server = data[at];
    e.stripe_index = data[at + 1];
    e.stripe_type = data[at + 2] & 1;
    e.kind = (data[at + 2] >> 1) & 1;
  }
  static EncryptionKeyCoin key;
  key.found = 1;
  Input in{data, size, at, 0, 0};
  uint8_t* object = nullptr;
  size_t object_size = 0;
  int fetched = 0, rebuilt = 0;
  char message[160];
  const CoreResult rc = receive_striped_join(&tell, &key, file_type, expected_size, crc_flag, crc, fetch, &in, &object,
                                             &object_size, &fetched, &rebuilt, message, sizeof message);
  check(memchr(message, 0, sizeof message) != nullptr);
  if (rc == RESULT_SUCCESS) {
    check(object != nullptr && object_size > 0 && fetched >= 1 && fetched <= tell.server_count && rebuilt <= 1);
    if (expected_size != 0) check(object_size == expected_size);
    if (crc_flag) check(crc32(object, object_size) == crc);
  } else {
    check(object == nullptr && object_size == 0);
  }
  receive_striped_download_free(object);
  return 0;
}
