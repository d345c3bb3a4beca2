// libFuzzer target: the directory reply readers. Input: one selector byte,
// then the reply body. Selector mod 5: 0 a CHANGES page, 1 a selector-3
// server page (role and cursor from the next bytes), 2 a run of user
// records, 3 a run of server descriptors, 4 two nodes' replies as a
// consensus read compares them (a comparator byte, both statuses, the first
// reply's length in two bytes, then both bodies) and logs them. Every reader
// must stay inside the body and keep its promises (positions move forward,
// counts fit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/executor.h"
#include "core/wire_codec.h"
#include "directory/hyl_client.h"
#include "directory/hyl_protocol.h"

namespace {

// Two replies compared both ways round as a consensus read does: a reply
// that equals another equals itself, and the differing parts named fit.
void fuzz_consensus(const uint8_t* body, size_t length) {
  if (length < 5) return;
  const uint8_t which = body[0] % 4;
  static ExecutorResults results;  // large: kept between inputs
  results = ExecutorResults{};
  size_t first = be_get16(body + 3);
  const size_t rest = length - 5;
  if (first > rest) first = rest;
  // Each body in a buffer of its own size so any read past it is seen.
  std::vector<uint8_t> k_body(body + 5, body + 5 + first), m_body(body + 5 + first, body + length);
  NodeResult* k = &results.nodes[4];
  NodeResult* m = &results.nodes[9];
  std::vector<uint8_t>* bodies[] = {&k_body, &m_body};
  NodeResult* replies[] = {k, m};
  for (int i = 0; i < 2; i++) {
    NodeResult* r = replies[i];
    r->sent = r->answered = r->parsed = r->authenticated = r->response_held = 1;
    r->status = r->response.status = body[1 + i];
    r->response.body = bodies[i]->empty() ? nullptr : bodies[i]->data();
    r->response.body_len = r->response.body_length = bodies[i]->size();
  }
  HylUsersCompare users{};
  users.is_search = which == 1;
  users.denomination = 1;
  users.serial_number = 1234;
  const HylCompareFn compare[] = {hyl_users_compare, hyl_users_compare, hyl_lists_compare, hyl_servers_compare};
  HylDiffers differs;
  memset(&differs, 0, sizeof differs);
  const bool km = compare[which](k, m, &users, &differs);
  compare[which](m, k, &users, &differs);
  if (km && !compare[which](k, k, &users, &differs)) abort();
  if (memchr(differs.text, 0, sizeof differs.text) == nullptr) abort();
  static HylNodeLog log;
  hyl_node_results_log(&results, "fuzz", &log);
  if (log.pass_count + log.fail_count + log.no_response_count + log.not_asked_count != HYL_NODE_COUNT) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0] % 5;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  switch (selector) {
    case 0: {
      HylChangesPage page;
      memset(&page, 0, sizeof page);
      HylChangesFault fault;
      CoreResult rc = hyl_changes_page_parse(body, length, &page, &fault);
      if ((rc == RESULT_SUCCESS) != (fault.kind == HYL_CHANGES_FAULT_NONE)) abort();
      if (rc != RESULT_SUCCESS && (page.count != 0 || page.entries)) abort();
      for (int32_t i = 0; i < page.count; i++) {
        if (strlen(page.entries[i].user.first_name) > HYL_NAME_MAX) abort();
        if (strlen(page.entries[i].user.description) > HYL_DESCRIPTION_MAX) abort();
      }
      hyl_changes_page_free(&page);
      break;
    }
    case 1: {
      if (length < 2) return 0;
      const uint8_t role = body[0] % 5;
      const uint8_t flag = body[1] & 1;
      HylServerRecord records[HYL_SERVER_PAGE_MAX];
      HylServerPage page;
      CoreResult rc =
          hyl_server_page_parse(250, body + 2, length - 2, role, flag, 0, 0, HYL_SERVER_PAGE_MAX, records, &page);
      if (rc == RESULT_SUCCESS && page.count > HYL_SERVER_PAGE_MAX) abort();
      if (rc != RESULT_SUCCESS && page.count != 0) abort();
      break;
    }
    case 2: {
      size_t pos = 0;
      HylUserRecord r;
      while (hyl_user_record_read(body, length, &pos, &r) == RESULT_SUCCESS) {
        if (pos > length) abort();
        uint8_t again[HYL_USER_RECORD_FIXED + 2 * HYL_NAME_MAX + HYL_DESCRIPTION_MAX];
        size_t written = 0;
        if (hyl_user_record_write(&r, again, sizeof again, &written) != RESULT_SUCCESS) abort();
      }
      break;
    }
    case 4:
      fuzz_consensus(body, length);
      break;
    default: {
      size_t pos = 0;
      HylServerRecord r;
      while (pos < length) {
        const size_t before = pos;
        if (hyl_server_record_read(body, length, &pos, &r) != RESULT_SUCCESS) break;
        if (pos <= before || pos > length) abort();
        if (strlen(r.ipv4) >= sizeof r.ipv4 || strlen(r.endpoint_url) > HYL_SERVER_URL_MAX) abort();
      }
      break;
    }
  }
  return 0;
}
