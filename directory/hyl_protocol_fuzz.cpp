// libFuzzer target: the directory reply readers. Input: one selector byte,
// then the reply body. Selector mod 4: 0 a CHANGES page, 1 a selector-3
// server page (role and cursor from the next bytes), 2 a run of user
// records, 3 a run of server descriptors. Every reader must stay inside the
// body and keep its promises (positions move forward, counts fit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "directory/hyl_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0] % 4;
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
