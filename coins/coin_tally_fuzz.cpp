// libFuzzer target: how locker, make-change and POWN runs tally the 25
// nodes' answers. Input: a coin count byte (1 to 250), then per node a kind
// byte (mod 4: not asked, timed out, network error, answered), a status
// byte, a body length (two bytes, big-endian, cut to what is left) and the
// body; nodes past the end of the input were not asked. Each body lies in a
// buffer of its own size so any read past it is seen. The same answers go
// through the locker download tally and its recovery's list merge, both
// locker puts, the make-change tally and POWN; each must keep its counts
// within the 25 nodes and the coins asked.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coins/coin_pown.h"
#include "coins/locker.h"
#include "coins/locker_download.h"
#include "coins/make_change.h"
#include "core/coin_status.h"
#include "core/executor.h"
#include "core/fuzz_test_support.h"
#include "core/wire_codec.h"

namespace {

using fuzz_scratch::check;

constexpr int kNodes = EXECUTOR_NODE_COUNT;

template <size_t N>
bool ends(const char (&text)[N]) {
  return memchr(text, 0, N) != nullptr;
}

// The answers of one input; bodies owned here, borrowed by the results.
struct Answers {
  ExecutorResults results;
  std::vector<uint8_t> bodies[kNodes];
};

void read_answers(const uint8_t* data, size_t size, Answers* a) {
  a->results = ExecutorResults{};
  size_t at = 0;
  for (int n = 0; n < kNodes; n++) {
    NodeResult& r = a->results.nodes[n];
    r.node_index = (uint8_t)n;
    a->bodies[n].clear();
    if (at + 4 > size) {
      a->results.not_asked_count++;
      continue;
    }
    const uint8_t kind = data[at] % 4;
    const uint8_t status = data[at + 1];
    size_t length = be_get16(data + at + 2);
    at += 4;
    if (length > size - at) length = size - at;
    a->bodies[n].assign(data + at, data + at + length);
    at += length;
    if (kind == 0) {
      a->results.not_asked_count++;
      continue;
    }
    r.sent = 1;
    if (kind == 1) {
      r.timed_out = 1;
      a->results.timeout_count++;
    } else if (kind == 2) {
      // The transport's text, as long as it may be.
      const size_t text = length < sizeof r.error - 1 ? length : sizeof r.error - 1;
      memcpy(r.error, data + at - length, text);
      a->results.error_count++;
    } else {
      r.answered = r.parsed = r.authenticated = r.response_held = 1;
      r.status = r.response.status = status;
      r.response.node_index = (uint8_t)n;
      r.response.body = length == 0 ? nullptr : a->bodies[n].data();
      r.response.body_len = r.response.body_length = length;
    }
  }
}

void download(const ExecutorResults& results) {
  static LockerDownloadResult result;
  memset(&result, 0, sizeof result);
  std::vector<LockerToken> listed;
  int failed = 0;
  locker_download_tally(&results, &result, &listed, &failed);
  check(result.success_count >= 0 && failed >= 0 && result.success_count + failed <= kNodes);
  check(listed.size() <= LOCKER_MAX_TOKENS);
  int lists_all = 0;  // nodes whose answer names every listed coin: at least the one it came from
  for (int n = 0; n < kNodes; n++) {
    check(ends(result.nodes[n].message));
    if (!result.nodes[n].success) continue;
    bool all = true;
    for (const LockerToken& t : listed)
      all = all && locker_answer_lists(&results.nodes[n].response, t.denomination, t.serial_number);
    lists_all += all ? 1 : 0;
  }
  check(listed.empty() || lists_all >= 1);

  // The recovery's merge of every successful node's list.
  std::vector<LockerToken> merged(listed.begin(), listed.begin() + (long)(listed.size() / 2));
  const size_t before = merged.size();
  int ok = 0, refused = 0;
  const size_t left_out = locker_download_merge_lists(&results, &merged, &ok, &refused);
  check(ok == result.success_count && ok + refused <= kNodes);
  check(merged.size() >= before && merged.size() <= LOCKER_DOWNLOAD_JOURNAL_MAX);
  // Each appended coin once, named by a successful node, those more nodes
  // list first.
  int last_named = kNodes;
  for (size_t i = before; i < merged.size(); i++) {
    int named = 0;
    for (int n = 0; n < kNodes; n++)
      named += result.nodes[n].success &&
               locker_answer_lists(&results.nodes[n].response, merged[i].denomination, merged[i].serial_number);
    check(named >= 1 && named <= last_named);
    last_named = named;
    for (size_t k = 0; k < i; k++)
      check(merged[k].denomination != merged[i].denomination || merged[k].serial_number != merged[i].serial_number);
  }
  // Nothing left out: every coin a successful node lists is merged.
  for (int n = 0; n < kNodes && left_out == 0; n++) {
    if (!result.nodes[n].success) continue;
    std::vector<LockerToken> all;
    const NodeResponse& r = results.nodes[n].response;
    for (size_t t = 0; r.body != nullptr && t + LOCKER_TOKEN_SIZE <= r.body_len; t += LOCKER_TOKEN_SIZE)
      all.push_back({(int8_t)r.body[t], be_get32(r.body + t + 1)});
    for (const LockerToken& t : all) {
      bool in = false;
      for (const LockerToken& m : merged)
        in = in || (m.denomination == t.denomination && m.serial_number == t.serial_number);
      check(in);
    }
  }
}

void put(const ExecutorResults& results) {
  static LockerPutResult result;
  memset(&result, 0, sizeof result);
  locker_put_tally(&results, &result);
  check(result.success_count >= 0 && result.success_count <= kNodes);
  for (const LockerPutNode& e : result.nodes) check(ends(e.message) && e.success <= 1);
}

void put_coins(const ExecutorResults& results, const std::vector<CoinRecord>& coins) {
  const int count = (int)coins.size();
  std::vector<uint8_t> pass_counts((size_t)count), node_mask((size_t)count * kNodes);
  LockerPutCoinsResult result{};
  result.coin_count = count;
  result.pass_counts = pass_counts.data();
  result.node_mask = node_mask.data();
  locker_put_coins_tally(&results, coins.data(), false, &result);
  check(result.verdict_nodes >= 0 && result.verdict_nodes <= kNodes);
  check(result.accepted_count >= 0 && result.accepted_count <= count);
  for (int c = 0; c < count; c++) {
    int marked = 0;
    for (int n = 0; n < kNodes; n++) marked += node_mask[(size_t)c * kNodes + n];
    check(marked == pass_counts[c] && pass_counts[c] <= result.verdict_nodes);
  }
}

void make_change(const ExecutorResults& results) {
  MakeChangeResult result{};
  make_change_tally_answers(&results, &result);
  check(result.success_count + result.other_status_count + result.conflict_count + result.no_reply_count +
            result.skipped_count ==
        kNodes);
}

void pown(const ExecutorResults& results, std::vector<CoinRecord>* coins) {
  const int count = (int)coins->size();
  for (int n = 0; n < kNodes; n++)
    if (results.nodes[n].answered) pown_apply_answer(coins->data(), count, n, &results.nodes[n].response);
  PownResult result;
  pown_result_init(&result);
  if (pown_result_alloc(&result, count) != RESULT_SUCCESS) return;
  pown_result_tally(&result, coins->data(), count);
  check(result.bank + result.fracked + result.counterfeit + result.limbo == count);
  for (int c = 0; c < count; c++)
    check(result.coins[c].passes + result.coins[c].fails <= kNodes && ends(result.coins[c].status_letters));
  pown_result_free(&result);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Kept between inputs: the results hold 25 nodes' request headers.
  static Answers answers;
  read_answers(data + 1, size - 1, &answers);
  const int count = data[0] % LOCKER_PUT_MAX + 1;
  static std::vector<CoinRecord> coins;
  coins.resize((size_t)count);
  memset(coins.data(), 0, sizeof(CoinRecord) * coins.size());
  for (int c = 0; c < count; c++) {
    coins[(size_t)c].denomination = (int8_t)(c % 3);
    coins[(size_t)c].serial_number = (uint32_t)(c + 1);
  }
  download(answers.results);
  put(answers.results);
  put_coins(answers.results, coins);
  make_change(answers.results);
  pown(answers.results, &coins);
  return 0;
}
