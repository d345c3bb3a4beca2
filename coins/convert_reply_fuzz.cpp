// libFuzzer target: the readers of the legacy conversion replies. Input: a
// selector byte, the status byte, a legacy count and a new count (one byte
// each, plus 1), then the body. Selector even: the body is one node's GetSNs
// reply, read into a tally that then chooses coins (bodies whose ranges name
// more than 1,024 numbers are skipped); odd: it is one node's
// SwitchShardNoSum reply, judged and added to a tally that concludes. The
// body lies in a buffer of its own size so any read past it is seen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coins/convert_cmd.h"
#include "core/executor.h"
#include "core/fuzz_test_support.h"
#include "core/wire_codec.h"

namespace {

using fuzz_scratch::check;

// Numbers a GetSNs body names through ranges the reader accepts, walked in
// its layout (groups of denomination, range count, single count). Each is
// a tally entry: a range of 100,001 numbers costs a hundred thousand of
// them and reaches no branch a range of three numbers misses, save the
// per-node offer limit, which the unit tests hold.
constexpr uint64_t kMaxRangeNumbers = 1024;

uint64_t range_numbers(const std::vector<uint8_t>& body) {
  uint64_t numbers = 0;
  size_t p = 0;
  while (body.size() - p >= 3) {
    const int ranges = body[p + 1], singles = body[p + 2];
    p += 3;
    for (int r = 0; r < ranges && body.size() - p >= 8; ++r, p += 8) {
      const uint32_t first = be_get32(body.data() + p), last = be_get32(body.data() + p + 4);
      if (last >= first && last - first <= (uint32_t)CONVERT_SN_RANGE_MAX_SPAN) numbers += last - first + 1;
    }
    p += std::min((size_t)singles * 4, (body.size() - p) / 4 * 4);
  }
  return numbers;
}

void fuzz_get_sns(const std::vector<uint8_t>& body, int wanted) {
  if (range_numbers(body) > kMaxRangeNumbers) return;
  ConvertSnTally tally;
  if (convert_get_sns_parse_body(3, body.empty() ? nullptr : body.data(), body.size(), &tally) != RESULT_SUCCESS)
    return;
  check(tally.used == tally.order.size());
  for (uint64_t key : tally.order)
    check(convert_sn_tally_count(&tally, (uint8_t)((key >> 32) - 1), (uint32_t)key) == 1);
  uint32_t counts[CONVERT_GET_SNS_DENOMINATIONS] = {0};
  counts[wanted % CONVERT_GET_SNS_DENOMINATIONS] = (uint32_t)(wanted / CONVERT_GET_SNS_DENOMINATIONS + 1);
  CoinRecord* coins = nullptr;
  int count = 0;
  if (convert_get_sns_select(&tally, 1, counts, &coins, &count) == RESULT_SUCCESS) {
    check(count > 0 && (uint32_t)count == counts[wanted % CONVERT_GET_SNS_DENOMINATIONS]);
    for (int i = 0; i < count; ++i)
      check(convert_sn_tally_count(&tally, (uint8_t)coins[i].denomination, coins[i].serial_number) == 1);
  } else {
    check(coins == nullptr && count == 0);
  }
  convert_new_coins_free(coins, count);
}

void fuzz_switch(uint8_t status, std::vector<uint8_t>& body, int legacy_count, int new_count) {
  NodeResult r;
  memset(&r, 0, sizeof r);
  r.sent = r.answered = r.parsed = r.authenticated = 1;
  r.status = status;
  r.response.body = body.empty() ? nullptr : body.data();
  r.response.body_len = body.size();
  r.response_held = !body.empty();
  ConvertSwitchReply reply;
  convert_switch_read_reply(3, &r, legacy_count, new_count, &reply);
  check(reply.allocated >= 0 && reply.allocated <= new_count);
  if (reply.bitmap != nullptr) check(body.size() >= (size_t)(legacy_count + 7) / 8 + 2);
  ConvertSwitchTally tally;
  if (convert_switch_tally_init(&tally, legacy_count, new_count) != RESULT_SUCCESS) return;
  for (int n = 0; n < CONVERT_NODE_COUNT; ++n) convert_switch_tally_add(&tally, &reply);
  int32_t quorum = -1;
  std::vector<uint8_t> authentic((size_t)legacy_count, 7), unanimous((size_t)legacy_count, 7);
  const CoreResult rc = convert_switch_conclude(&tally, &quorum, authentic.data(), unanimous.data());
  for (int i = 0; i < legacy_count; ++i) check(unanimous[(size_t)i] <= 1);
  if (rc == RESULT_SUCCESS) check(quorum == reply.allocated);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::vector<uint8_t> body(data + 4, data + size);
  if (data[0] % 2 == 0)
    fuzz_get_sns(body, data[2]);
  else
    fuzz_switch(data[1], body, data[2] + 1, data[3] + 1);
  return 0;
}
