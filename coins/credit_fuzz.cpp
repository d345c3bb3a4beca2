// libFuzzer target: what a convert-credit session reads from outside. Input:
// a selector byte, then per selector mod 4:
//   0 a credit journal file: read from disk (plain, or sealed while locked),
//     then decoded as plain and opened as sealed under the key of the seed
//     journals;
//   1 the 176 replies, 2 the 177 replies, 3 the 178 replies: a status byte, a
//     byte giving how many nodes answer (mod 26, at most 13), two bytes (big-endian) of
//     coin count mod 1,411 plus 1 (177: mod 64 plus 1; 178: the wanted-slot
//     mask and a start serial number byte), then the body every answering
//     node gives.
// Bodies lie in buffers of their own size so any read past them is seen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coins/credit_journal.h"
#include "coins/credit_wire.h"
#include "core/coin_record.h"
#include "core/coin_status.h"
#include "core/fuzz_test_support.h"
#include "core/wire_codec.h"

namespace {

using fuzz_scratch::check;

const uint8_t* seed_key() {
  static uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

void check_targets(const std::vector<CoinRecord>& targets, size_t plain_length) {
  check(targets.size() <= CREDIT_JOURNAL_MAX_TARGETS);
  check(plain_length >= CREDIT_JOURNAL_HEADER_SIZE + targets.size() * CREDIT_JOURNAL_RECORD_SIZE);
}

void fuzz_journal(const uint8_t* data, size_t size) {
  const std::string file = fuzz_scratch::path("Wallet/Recovery/b.cjournal");
  CreditTxn txn;
  std::vector<CoinRecord> targets;
  if (fuzz_scratch::write(file, data, size)) {
    const CoreResult rc = credit_journal_read(file.c_str(), &txn, &targets);
    if (rc == RESULT_SUCCESS) check_targets(targets, size);
    // Sealed journals open only in a confirmed session; this one is locked.
    if (size >= 4 && memcmp(data, CREDIT_JOURNAL_SEALED_MAGIC, 4) == 0) check(rc == RESULT_LOCKED);
  }
  if (credit_journal_decode(data, size, &txn, &targets) == RESULT_SUCCESS) check_targets(targets, size);
  std::vector<uint8_t> plain;
  if (credit_journal_unseal(data, size, seed_key(), &plain) == RESULT_SUCCESS) {
    check(plain.size() + CREDIT_JOURNAL_SEAL_OVERHEAD == size);
    if (credit_journal_decode(plain.data(), plain.size(), &txn, &targets) == RESULT_SUCCESS)
      check_targets(targets, plain.size());
  }
}

void fuzz_authenticate(const ExecutorResults& r, int count) {
  static AuthenticateResult* const a = new AuthenticateResult;  // kept between inputs, as the others
  *a = AuthenticateResult{};
  credit_authenticate_tally(&r, count, a);
  check(a->count == count && a->credited_count <= count);
  for (int i = 0; i < count; ++i)
    check(a->accepts[i] <= a->bodies && a->credited[i] == (a->accepts[i] >= COIN_NODE_QUORUM));
  check(a->bodies + a->errors + a->timeouts + a->skipped == COIN_NODE_COUNT);
}

// A pickup copies each target's record (with its 25 numbers) and marks it
// per node; 64 targets reach what 1,411 do.
constexpr int kMaxPickupTargets = 64;

void fuzz_pickup(const ExecutorResults& r, int count) {
  count = (count - 1) % kMaxPickupTargets + 1;
  static std::vector<CoinRecord> targets(kMaxPickupTargets);
  static PickupResult p;  // its coins (up to 1,411 records) keep their room between inputs
  credit_pickup_tally(&r, targets.data(), count, &p);
  check(p.count == count && (int)p.targets.size() == count && p.minted_count <= count);
  for (const CoinRecord& t : p.targets)
    for (int n = 0; n < COIN_NODE_COUNT; ++n) {
      const uint8_t s = t.node_status[n];
      check(s == 1 || s == 2 || s == 3 || s == 10 || s == 15);
    }
}

void fuzz_get_sns(const ExecutorResults& r, uint8_t mask, uint8_t start_byte) {
  uint8_t request[CREDIT_SLOTS];
  uint32_t start[CREDIT_SLOTS];
  for (int s = 0; s < CREDIT_SLOTS; ++s) {
    request[s] = (mask >> s) & 1;
    start[s] = (uint32_t)start_byte * 1000u * (uint32_t)s;
  }
  static SerialNumberOffer* const o = new SerialNumberOffer;
  *o = SerialNumberOffer{};
  credit_get_sns_tally(&r, request, start, o);
  for (int s = 0; s < CREDIT_SLOTS; ++s) {
    check(o->sn_count[s] >= 0 && o->sn_count[s] <= CREDIT_SLOT_LIST_MAX);
    if (!request[s]) check(o->sn_count[s] == 0 && !o->has_none[s]);
    for (int k = 0; k < o->sn_count[s]; ++k) check(o->sns[s][k] != 0);
  }
}

}  // namespace

// A 16 MiB quarantine rather than 256 MiB: a serial-number tally allocates
// and frees thousands of small entries an input, so with the default the
// early inputs of a run keep faulting in fresh pages. The frees of the last
// inputs stay poisoned. An ASAN_OPTIONS setting overrides it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 4;
  if (which == 0) {
    fuzz_journal(data + 1, size - 1);
    return 0;
  }
  if (size < 5) return 0;
  const uint8_t status = data[1];
  // Every answering node gives the same body, so past a quorum more nodes
  // only repeat its work: 14 to 25 answer as 13.
  const int answering = std::min(data[2] % (COIN_NODE_COUNT + 1), (int)COIN_NODE_QUORUM);
  const int count = (int)(be_get16(data + 3) % CREDIT_MAX_COINS) + 1;
  std::vector<uint8_t> body(data + 5, data + size);
  static ExecutorResults* const r = new ExecutorResults;  // cleared by answer_nodes
  fuzz_scratch::answer_nodes(r, status, answering, body.data(), body.size());
  if (which == 1)
    fuzz_authenticate(*r, count);
  else if (which == 2)
    fuzz_pickup(*r, count);
  else
    fuzz_get_sns(*r, data[3], data[4]);
  return 0;
}
