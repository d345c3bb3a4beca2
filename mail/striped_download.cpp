#include "mail/striped_download.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/str_format.h"
#include "core/wire_codec.h"
#include "mail/receive_deadline.h"
#include "mail/tell_query.h"
#include "transfer/stripe.h"

namespace {

constexpr int kSlots = PAGE_DOWNLOAD_SLOTS;
constexpr size_t kFirstCapacity = 4096;

// One stripe index's bytes as they arrive, page by page.
struct StripeBuffer {
  uint8_t* data;
  size_t length;
  size_t capacity;
  bool has_data;
  bool absent;      // the node answered 202 on page 0
  bool incomplete;  // a later page failed: the bytes held are not the whole stripe
  int page_seen;    // the last page whose slot was applied, -1 for none
  size_t limit;     // most bytes the stripe can hold when the object's size is known, else 0
};

struct State {
  StripeBuffer stripes[kSlots];
  bool active[TELL_MAX_SERVERS];
  bool delivered[TELL_MAX_SERVERS];
  PageDownloadResults results;
};

void state_free(State* s) {
  for (auto& b : s->stripes) free(b.data);
  parallel_page_results_free(&s->results);
}

// Appends with doubling growth. 5 when the length overflows or memory runs out.
CoreResult append(StripeBuffer* b, const uint8_t* data, size_t n) {
  if (n == 0) return RESULT_SUCCESS;
  if (!data) return RESULT_INVALID_PARAM;
  if (b->length > SIZE_MAX - n) return RESULT_MEMORY_ERROR;
  const size_t need = b->length + n;
  if (need > b->capacity) {
    size_t cap = b->capacity ? b->capacity : kFirstCapacity;
    while (cap < need) {
      if (cap > SIZE_MAX / 2) {
        cap = need;
        break;
      }
      cap *= 2;
    }
    if (b->limit && cap > b->limit && need <= b->limit) cap = b->limit;
    uint8_t* grown = static_cast<uint8_t*>(realloc(b->data, cap));
    if (!grown) return RESULT_MEMORY_ERROR;
    b->data = grown;
    b->capacity = cap;
  }
  memcpy(b->data + b->length, data, n);
  b->length = need;
  return RESULT_SUCCESS;
}

int server_entries(const TellRecord* tell) {
  int n = tell->server_count;
  if (n < 0) return 0;
  return n > TELL_MAX_SERVERS ? TELL_MAX_SERVERS : n;
}

// Frees the state and every buffer it holds on each way out.
struct StateHolder {
  State* s = static_cast<State*>(calloc(1, sizeof(State)));
  StateHolder() = default;
  StateHolder(const StateHolder&) = delete;
  StateHolder& operator=(const StateHolder&) = delete;
  ~StateHolder() {
    if (!s) return;
    state_free(s);
    free(s);
  }
};

// What one striped download works with.
struct StripedFetch {
  const TellRecord* tell = nullptr;
  const EncryptionKeyCoin* key = nullptr;
  uint8_t file_type = 0;
  int n = 0;               // server entries used
  int parity_entries = 0;  // 1 when the list names a parity stripe
  int parity_index = -1;   // the lowest parity stripe index
  char* message = nullptr;
  size_t message_size = 0;
  StripedPageFetchFn fetch = nullptr;
  void* fetch_user = nullptr;
};

void find_parity(StripedFetch* f) {
  for (int i = 0; i < f->n; i++) {
    const TellServerEntryDecoded& e = f->tell->servers[i];
    if (e.stripe_type == TELL_STRIPE_PARITY && e.stripe_index < kSlots) {
      f->parity_entries = 1;
      if (f->parity_index < 0 || e.stripe_index < f->parity_index) f->parity_index = e.stripe_index;
    }
  }
}

// Entries the download asks: node entries with a valid server and stripe.
int mark_active_entries(const StripedFetch& f, State* s) {
  int active = 0;
  for (int i = 0; i < f.n; i++) {
    const TellServerEntryDecoded& e = f.tell->servers[i];
    if (e.server >= kSlots) {
      log_warn(LOG_CMD, "Ombrix download: invalid server_id %d at position %d, skipping", e.server, i);
      continue;
    }
    // An independent content server's entry names no node: its server byte
    // is a key id, and asking the node of that number would fetch another
    // stripe under this one's index.
    if (e.kind != TELL_ENTRY_KIND_NODE) continue;
    if (e.stripe_index >= kSlots) continue;  // refused by the decoder
    s->active[i] = true;
    active++;
  }
  return active;
}

// Adds one page's answers to the stripes. *more when some entry sent a
// full page (its stripe may go on).
CoreResult apply_page(const StripedFetch& f, State* s, uint32_t page, bool* more) {
  *more = false;
  for (int i = 0; i < f.n; i++) {
    if (!s->active[i]) continue;
    const TellServerEntryDecoded& e = f.tell->servers[i];
    if (e.stripe_index >= kSlots || e.server >= kSlots) {
      s->active[i] = false;
      continue;
    }
    StripeBuffer& b = s->stripes[e.stripe_index];
    const PageDownloadSlot& slot = s->results.slots[e.stripe_index];
    // Two entries naming one stripe read one slot: its bytes go in once.
    const bool first_for_stripe = b.page_seen != (int)page;
    b.page_seen = (int)page;
    if (slot.ok) {
      if (first_for_stripe) {
        if (!slot.data && slot.length) return RESULT_INVALID_PARAM;
        if (b.limit && slot.length > b.limit - b.length) {
          // Longer than the known size allows: the stripe counts as missing,
          // and its node is asked no further.
          log_warn(LOG_CMD, "Ombrix download stripe %d type=0x%02X from KALDU %2d exceeds %llu bytes; dropped",
                   e.stripe_index, f.file_type, e.server, (unsigned long long)b.limit);
          b.incomplete = true;
          s->active[i] = false;
          continue;
        }
        CoreResult rc = append(&b, slot.data, (size_t)slot.length);
        if (rc != RESULT_SUCCESS) return rc;
        b.has_data = true;
      }
      s->delivered[i] = true;
      if (slot.length < PAGE_DOWNLOAD_PAGE_BYTES)
        s->active[i] = false;
      else
        *more = true;
    } else {
      if (page == 0 && slot.status == PAGE_DOWNLOAD_STATUS_NOT_FOUND) b.absent = true;
      if (!s->delivered[i]) {
        log_warn(LOG_CMD, "Ombrix download stripe %d type=0x%02X from KALDU %2d failed on page %u: status=0x%02X",
                 e.stripe_index, f.file_type, e.server, page, slot.status);
      } else if (!kaldu_status_is_success(slot.status) && slot.status != PAGE_DOWNLOAD_STATUS_NOT_FOUND) {
        // Every page so far was full, so an empty page or "not found" ends
        // the stripe; any other failure cut it short.
        b.incomplete = true;
      }
      s->active[i] = false;
    }
  }
  return RESULT_SUCCESS;
}

// Asks every active entry page by page until each stripe ended, the
// deadline passed, too many stripes are absent, or the page limit is hit.
CoreResult fetch_pages(const StripedFetch& f, State* s) {
  char* message = f.message;
  const size_t message_size = f.message_size;
  CoreResult rc = RESULT_SUCCESS;
  bool more = false;
  for (uint32_t page = 0; page < PAGE_DOWNLOAD_PAGE_LIMIT; page++) {
    if (receive_deadline_remaining_ms() == 0) {
      str_format_trunc(message, message_size, STRIPED_TEXT_DEADLINE);
      return RESULT_TIMEOUT;
    }
    PageDownloadTarget targets[TELL_MAX_SERVERS];
    int count = 0;
    for (int i = 0; i < f.n; i++) {
      if (!s->active[i]) continue;
      const TellServerEntryDecoded& e = f.tell->servers[i];
      targets[count++] = PageDownloadTarget{e.server, e.stripe_index, e.stripe_type};
    }
    if (count == 0) {
      more = false;
      break;
    }
    PageDownloadRequest request;
    request.targets = targets;
    request.count = count;
    request.file_guid = f.tell->file_guid;
    request.locker_code = f.tell->locker_code;
    request.file_type = f.file_type;
    request.page = page;
    request.key = f.key;
    CoreResult page_rc = f.fetch(&request, &s->results, f.fetch_user);
    if (page_rc != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "Ombrix download file_type=0x%02X page=%u fan-out failed (%s)", f.file_type, page,
               core_result_name(page_rc));
    }
    rc = apply_page(f, s, page, &more);
    if (rc != RESULT_SUCCESS) {
      if (rc == RESULT_INVALID_PARAM)
        str_format_trunc(message, message_size, "Stripe page data missing for file_type 0x%02X", f.file_type);
      return rc;
    }
    int absent = 0;
    for (auto& b : s->stripes) absent += b.absent ? 1 : 0;
    if (absent > f.parity_entries) {
      log_warn(LOG_CMD, "Ombrix download file_type=0x%02X: %d stripe(s) absent on the servers; not available",
               f.file_type, absent);
      str_format_trunc(message, message_size, STRIPED_TEXT_NOT_AVAILABLE);
      return RESULT_NOT_FOUND;
    }
    parallel_page_results_free(&s->results);
    if (page == PAGE_DOWNLOAD_PAGE_LIMIT - 1) {
      for (int i = 0; i < f.n; i++) more = more || s->active[i];
    }
  }
  if (more) {
    str_format_trunc(message, message_size, "Download exceeded Ombrix page limit (%u pages of %u bytes)",
                     (unsigned)PAGE_DOWNLOAD_PAGE_LIMIT, (unsigned)PAGE_DOWNLOAD_PAGE_BYTES);
    log_error(LOG_CMD, "Ombrix download file_type=0x%02X exceeded page limit (%u pages)", f.file_type,
              (unsigned)PAGE_DOWNLOAD_PAGE_LIMIT);
    return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

// A stripe cut short counts as missing, so parity may stand in for it.
void drop_incomplete_stripes(State* s) {
  for (auto& b : s->stripes) {
    if (b.incomplete) {
      free(b.data);
      b.data = nullptr;
      b.length = b.capacity = 0;
      b.has_data = false;
    }
  }
}

// Rebuilds at most one missing data stripe from parity; parts and lengths
// then name it too.
CoreResult rebuild_missing_stripe(const StripedFetch& f, State* s, int d, const uint8_t* parts[], size_t lengths[],
                                  int* rebuilt) {
  char* message = f.message;
  const size_t message_size = f.message_size;
  int missing_count = 0;
  int missing = -1;
  for (int i = 0; i < d; i++) {
    if (!s->stripes[i].has_data) {
      missing_count++;
      if (missing < 0) missing = i;
    }
  }
  if (missing_count == 0) return RESULT_SUCCESS;
  if (missing_count > 1) {
    str_format_trunc(message, message_size, "Missing %d data stripes for file_type 0x%02X", missing_count, f.file_type);
    return RESULT_ERROR;
  }
  // A parity entry inside 0..d-1 is a malformed list: never XOR with a data stripe.
  const bool have_parity = f.parity_index >= d && s->stripes[f.parity_index].has_data;
  if (!have_parity) {
    str_format_trunc(message, message_size, "Missing data stripe %d and no parity for file_type 0x%02X", missing,
                     f.file_type);
    return RESULT_ERROR;
  }
  uint8_t* out = nullptr;
  size_t out_length = 0;
  const StripeBuffer& p = s->stripes[f.parity_index];
  if (stripe_rebuild_missing(parts, lengths, d, p.data, p.length, missing, &out, &out_length) != RESULT_SUCCESS) {
    str_format_trunc(message, message_size, "Failed to recover missing stripe %d for file_type 0x%02X", missing,
                     f.file_type);
    return RESULT_ERROR;
  }
  StripeBuffer& m = s->stripes[missing];
  free(m.data);
  m.data = out;
  m.length = m.capacity = out_length;
  m.has_data = true;
  parts[missing] = out;
  lengths[missing] = out_length;
  if (rebuilt) *rebuilt = 1;
  log_info(LOG_CMD, "Ombrix: recovered missing stripe %d for file_type=0x%02X", missing, f.file_type);
  return RESULT_SUCCESS;
}

}  // namespace

void receive_striped_download_free(uint8_t* data) { stripe_buffer_free(data); }

namespace {

CoreResult fetch_from_nodes(const PageDownloadRequest* request, PageDownloadResults* results, void*) {
  return parallel_page_download(request, results);
}

}  // namespace

CoreResult receive_striped_download(const TellRecord* tell, const EncryptionKeyCoin* key, uint8_t file_type,
                                    uint64_t expected_size, bool crc_flag, uint32_t crc, uint8_t** data_out,
                                    size_t* size_out, int* stripes_fetched, int* rebuilt, char* message,
                                    size_t message_size) {
  return receive_striped_join(tell, key, file_type, expected_size, crc_flag, crc, fetch_from_nodes, nullptr, data_out,
                              size_out, stripes_fetched, rebuilt, message, message_size);
}

CoreResult receive_striped_join(const TellRecord* tell, const EncryptionKeyCoin* key, uint8_t file_type,
                                uint64_t expected_size, bool crc_flag, uint32_t crc, StripedPageFetchFn fetch,
                                void* fetch_user, uint8_t** data_out, size_t* size_out, int* stripes_fetched,
                                int* rebuilt, char* message, size_t message_size) {
  if (data_out) *data_out = nullptr;
  if (size_out) *size_out = 0;
  if (stripes_fetched) *stripes_fetched = 0;
  if (rebuilt) *rebuilt = 0;
  if (message && message_size) message[0] = '\0';
  if (!tell || !key || !fetch || !data_out || !size_out) return RESULT_INVALID_PARAM;

  StripedFetch f;
  f.tell = tell;
  f.key = key;
  f.file_type = file_type;
  f.n = server_entries(tell);
  f.message = message;
  f.message_size = message_size;
  f.fetch = fetch;
  f.fetch_user = fetch_user;
  if (f.n == 0) {
    str_format_trunc(message, message_size, STRIPED_TEXT_NO_SERVERS);
    return RESULT_ERROR;
  }
  const int d = tell_data_stripe_count(tell);
  find_parity(&f);

  // With the size known every stripe is ceil(size / d) bytes: a node that
  // sends more cannot grow its buffer towards the page limit.
  uint64_t stripe_limit = 0;
  if (expected_size > 0 && d >= 1 && d <= STRIPE_MAX_DATA &&
      (stripe_size_for(expected_size, d, &stripe_limit) != RESULT_SUCCESS || stripe_limit > SIZE_MAX))
    stripe_limit = 0;

  StateHolder holder;
  State* s = holder.s;
  if (!s) return RESULT_MEMORY_ERROR;
  for (auto& b : s->stripes) {
    b.page_seen = -1;
    b.limit = static_cast<size_t>(stripe_limit);
  }
  if (mark_active_entries(f, s) == 0) {
    str_format_trunc(message, message_size, STRIPED_TEXT_NO_VALID);
    return RESULT_ERROR;
  }
  CoreResult rc = fetch_pages(f, s);
  if (rc != RESULT_SUCCESS) return rc;

  drop_incomplete_stripes(s);
  int fetched = 0;
  for (int i = 0; i < f.n; i++) {
    const TellServerEntryDecoded& e = tell->servers[i];
    if (e.stripe_index < kSlots && s->stripes[e.stripe_index].has_data) fetched++;
  }
  if (stripes_fetched) *stripes_fetched = fetched;
  if (d < 1 || d > STRIPE_MAX_DATA || fetched < d) {
    str_format_trunc(message, message_size, "Insufficient stripes for file_type 0x%02X: %d/%d downloaded", file_type,
                     fetched, d);
    return RESULT_ERROR;
  }

  const uint8_t* parts[STRIPE_MAX_DATA] = {};
  size_t lengths[STRIPE_MAX_DATA] = {};
  for (int i = 0; i < d; i++) {
    parts[i] = s->stripes[i].data;
    lengths[i] = s->stripes[i].length;
  }
  if ((rc = rebuild_missing_stripe(f, s, d, parts, lengths, rebuilt)) != RESULT_SUCCESS) return rc;

  uint64_t size = expected_size ? expected_size : (uint64_t)s->stripes[0].length * (uint64_t)d;
  uint8_t* joined = nullptr;
  size_t joined_length = 0;
  if (size == 0 || size > SIZE_MAX ||
      stripe_join(parts, lengths, d, (size_t)size, &joined, &joined_length) != RESULT_SUCCESS || !joined) {
    str_format_trunc(message, message_size, "Stripe reassembly failed for file_type 0x%02X", file_type);
    return RESULT_ERROR;
  }
  if (crc_flag && crc32(joined, joined_length) != crc) {
    str_format_trunc(message, message_size, "CRC mismatch for file_type 0x%02X", file_type);
    stripe_buffer_free(joined);
    return RESULT_ERROR;
  }
  *data_out = joined;
  *size_out = joined_length;
  return RESULT_SUCCESS;
}

CoreResult receive_striped_download_checked(const TellRecord* tell, const TransportOps* transport,
                                            const EncryptionKeyCoin* key, uint8_t file_type, uint64_t expected_size,
                                            bool crc_flag, uint32_t crc, uint8_t** data_out, size_t* size_out,
                                            int* stripes_fetched, int* rebuilt, char* message, size_t message_size) {
  if (!tell || !transport || !key || !key->found || !data_out || !size_out || !stripes_fetched || !rebuilt) {
    if (data_out) *data_out = nullptr;
    if (size_out) *size_out = 0;
    return RESULT_INVALID_PARAM;
  }
  return receive_striped_download(tell, key, file_type, expected_size, crc_flag, crc, data_out, size_out,
                                  stripes_fetched, rebuilt, message, message_size);
}
