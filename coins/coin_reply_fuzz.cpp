// libFuzzer target: the readers of node reply bodies after the frame was
// opened (the frame itself is node_response_fuzz's). Input: a selector byte,
// the status byte, a coin count (two bytes, big-endian, mod 1,770 plus 1),
// then the body. Selector mod 5: 0 Detect and DetectHash, 1 Get Ticket,
// 2 Get Encrypt Ticket, 3 POWN, 4 a locker Peek (the count picks how many
// nodes give this answer; the others did not answer) and a download list.
// The body lies in a buffer of its own size so any read past it is seen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_pown.h"
#include "coins/locker.h"
#include "coins/locker_download.h"
#include "coins/node_repair.h"
#include "coins/ticket_batch.h"
#include "core/executor.h"
#include "core/fuzz_test_support.h"
#include "core/wire_codec.h"

namespace {

using fuzz_scratch::check;

void fuzz_detect(const NodeResponse& r, int count) {
  std::vector<uint8_t> flags(count, 7);
  const CoreResult rc = detect_parse_response(&r, count, flags.data());
  for (int i = 0; i < count; i++) check(flags[i] <= 1);
  if (rc != RESULT_SUCCESS) {
    for (int i = 0; i < count; i++) check(flags[i] == 0);
  }
}

void fuzz_ticket(const NodeResponse& r, int count) {
  std::vector<TicketEntry> entries(count);
  const CoreResult rc = get_ticket_parse_checked(&r, count, 7, entries.data());
  for (int i = 0; i < count; i++) {
    check(entries[i].node_index == 7 && entries[i].valid <= 1);
    if (rc != RESULT_SUCCESS) check(entries[i].valid == 0);
    if (entries[i].valid) check(r.body_len >= TICKET_SIZE);
  }
}

void fuzz_encrypt_ticket(const NodeResponse& r) {
  uint8_t ticket[ENCRYPT_TICKET_SIZE];
  if (get_encrypt_ticket_parse(r.status, r.body, r.body_len, ticket) == RESULT_SUCCESS)
    check(r.body_len >= ENCRYPT_TICKET_SIZE && memcmp(ticket, r.body, ENCRYPT_TICKET_SIZE) == 0);
}

void fuzz_pown(const NodeResponse& r, int count) {
  // Kept between inputs: 1,770 coin records are too large to allocate each time.
  static std::vector<CoinRecord> coins(1770);
  for (int i = 0; i < count; i++) {
    memset(&coins[i], 0, sizeof coins[i]);
    coins[i].denomination = 1;
    coins[i].serial_number = (uint32_t)(i + 1);
  }
  pown_apply_answer(coins.data(), count, 3, &r);
  for (int i = 0; i < count; i++)
    for (int n = 0; n < COIN_NODE_COUNT; n++)
      if (n != 3) check(coins[i].node_status[n] == 0);
}

void fuzz_locker_peek(const NodeResponse& r, int count) {
  ExecutorResults* results = static_cast<ExecutorResults*>(calloc(1, sizeof(ExecutorResults)));
  if (!results) return;
  const int answering = count % (COIN_NODE_COUNT + 1);
  for (int n = 0; n < answering; n++) {
    NodeResult& nr = results->nodes[n];
    nr.node_index = (uint8_t)n;
    nr.sent = nr.answered = nr.parsed = nr.authenticated = nr.response_held = 1;
    nr.status = r.status;
    nr.response = r;
  }
  LockerPeekResult peek;
  memset(&peek, 0, sizeof peek);
  locker_peek_parse(results, &peek);
  for (int n = 0; n < COIN_NODE_COUNT; n++) {
    const LockerPeekNode& e = peek.nodes[n];
    check(e.token_count >= 0 && e.token_count <= LOCKER_MAX_TOKENS);
    check((size_t)e.token_count * LOCKER_TOKEN_SIZE <= r.body_len);
  }
  check(peek.consensus_count >= 0 && peek.consensus_count <= LOCKER_MAX_TOKENS);
  locker_peek_result_free(&peek);
  free(results);
  // The same body as a download answer's list.
  std::vector<LockerToken> listed;
  locker_token_list_parse(r.body, r.body_len, &listed);
  check(listed.size() <= LOCKER_MAX_TOKENS && listed.size() * LOCKER_TOKEN_SIZE <= r.body_len);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t which = data[0] % 5;
  const int count = (int)(be_get16(data + 2) % 1770) + 1;
  std::vector<uint8_t> body(data + 4, data + size);
  NodeResponse r;
  memset(&r, 0, sizeof r);
  r.node_index = 3;
  r.status = data[1];
  r.body = body.empty() ? nullptr : body.data();
  r.body_len = body.size();
  r.body_length = body.size();
  r.authenticated = 1;
  switch (which) {
    case 0:
      fuzz_detect(r, count);
      break;
    case 1:
      fuzz_ticket(r, count);
      break;
    case 2:
      fuzz_encrypt_ticket(r);
      break;
    case 3:
      fuzz_pown(r, count);
      break;
    default:
      fuzz_locker_peek(r, count);
      break;
  }
  return 0;
}
